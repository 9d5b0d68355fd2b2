// Exact counts of the values of a raster in a rectangle, and what a
// histogram's bars are drawn from. Pure: tested under Node.

// Counts of each value 0..255 over rect { x, y, w, h } (clipped to the raster).
export function counts(r, rect) {
  const out = new Uint32Array(256);
  const x0 = Math.max(0, rect ? rect.x : 0), y0 = Math.max(0, rect ? rect.y : 0);
  const x1 = Math.min(r.width, rect ? rect.x + rect.w : r.width);
  const y1 = Math.min(r.height, rect ? rect.y + rect.h : r.height);
  if (x1 <= x0 || y1 <= y0) return out;
  const v = r.values, w = r.width;
  if (x0 === 0 && x1 === w) {
    for (let i = y0 * w, end = y1 * w; i < end; ++i) ++out[v[i]];
    return out;
  }
  for (let y = y0; y < y1; ++y) for (let i = y * w + x0, end = y * w + x1; i < end; ++i) ++out[v[i]];
  return out;
}

// Bar heights 0..1 for each value, linear or log (log(1 + n)), against the
// tallest bar.
export function bars(c, log) {
  const f = log ? n => Math.log1p(n) : n => n;
  let top = 0;
  for (const n of c) top = Math.max(top, f(n));
  return Array.from(c, n => top ? f(n) / top : 0);
}

// min, max, mean and count of the values counted.
export function summary(c) {
  let n = 0, sum = 0, min = -1, max = -1;
  c.forEach((k, v) => { if (k) { n += k; sum += k * v; if (min < 0) min = v; max = v; } });
  return { count: n, min, max, mean: n ? sum / n : NaN };
}
