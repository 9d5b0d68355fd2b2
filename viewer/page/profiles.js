// Values along a row, a column or a drawn segment, and the sums of every row
// and column. Pure: tested under Node.

export function row(r, y, x0 = 0, x1 = r.width) {
  x0 = Math.max(0, x0); x1 = Math.min(r.width, x1);
  if (y < 0 || y >= r.height || x1 <= x0) return new Uint8Array(0);
  return r.values.subarray(y * r.width + x0, y * r.width + x1);
}

export function column(r, x, y0 = 0, y1 = r.height) {
  y0 = Math.max(0, y0); y1 = Math.min(r.height, y1);
  if (x < 0 || x >= r.width || y1 <= y0) return new Uint8Array(0);
  const out = new Uint8Array(y1 - y0);
  for (let y = y0; y < y1; ++y) out[y - y0] = r.values[y * r.width + x];
  return out;
}

// The pixels a segment from (ax, ay) to (bx, by) crosses, one per step along
// its longer side, both ends included: [{ x, y, v }], v null off the raster.
export function line(r, ax, ay, bx, by) {
  const n = Math.max(Math.abs(bx - ax), Math.abs(by - ay));
  const out = [];
  for (let i = 0; i <= n; ++i) {
    const x = Math.round(ax + (n ? (bx - ax) * i / n : 0)), y = Math.round(ay + (n ? (by - ay) * i / n : 0));
    const inside = x >= 0 && y >= 0 && x < r.width && y < r.height;
    out.push({ x, y, v: inside ? r.values[y * r.width + x] : null });
  }
  return out;
}

// { rows, columns }: the sum of each row's and each column's values.
export function sums(r) {
  const rows = new Float64Array(r.height), columns = new Float64Array(r.width);
  for (let y = 0; y < r.height; ++y) {
    let s = 0;
    for (let x = 0, o = y * r.width; x < r.width; ++x) { const v = r.values[o + x]; s += v; columns[x] += v; }
    rows[y] = s;
  }
  return { rows, columns };
}
