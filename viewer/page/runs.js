// A row as runs of equal values, and where two rasters first differ: what a
// bilevel decoder's developer reads a row as. Pure: tested under Node.

// [{ value, start, length }] for row y.
export function runs(r, y) {
  const out = [];
  if (y < 0 || y >= r.height) return out;
  const o = y * r.width;
  for (let x = 0; x < r.width;) {
    const v = r.values[o + x];
    let e = x + 1;
    while (e < r.width && r.values[o + e] === v) ++e;
    out.push({ value: v, start: x, length: e - x });
    x = e;
  }
  return out;
}

// The first row (top first) where a and b differ over their common width, and
// in it the first run of a that b does not share, or null when they agree.
export function firstDifference(a, b) {
  const w = Math.min(a.width, b.width), h = Math.min(a.height, b.height);
  for (let y = 0; y < h; ++y) {
    for (let x = 0; x < w; ++x) {
      if (a.values[y * a.width + x] === b.values[y * b.width + x]) continue;
      const run = runs(a, y).find(k => k.start + k.length > x);
      return { y, x, run };
    }
  }
  return null;
}
