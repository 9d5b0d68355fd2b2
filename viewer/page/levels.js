// How values are shown: a display window lo..hi stretched over 0..255, or a
// threshold (v >= t white, else black), then a colour map. The result is a
// table of 256 opaque RGBA words (little-endian, as ImageData holds them).
// Pure: tested under Node.

export const maps = ["grey", "inverted", "viridis", "distinct"];

// The shown grey of value v in the window lo..hi.
export function stretch(v, lo, hi) {
  if (hi <= lo) return v >= hi ? 255 : 0;
  return Math.round(Math.min(1, Math.max(0, (v - lo) / (hi - lo))) * 255);
}

const rgba = (r, g, b) => (0xff000000 | (b << 16) | (g << 8) | r) >>> 0;

// A perceptually even map from dark blue through green to yellow, by linear
// steps between these nine points.
const viridisStops = [[68, 1, 84], [71, 44, 122], [59, 81, 139], [44, 113, 142], [33, 144, 141],
                      [39, 173, 129], [92, 200, 99], [170, 220, 50], [253, 231, 37]];

function viridis(g) {
  const t = g / 255 * (viridisStops.length - 1), i = Math.min(viridisStops.length - 2, Math.floor(t));
  const f = t - i, a = viridisStops[i], b = viridisStops[i + 1];
  return rgba(Math.round(a[0] + (b[0] - a[0]) * f), Math.round(a[1] + (b[1] - a[1]) * f),
              Math.round(a[2] + (b[2] - a[2]) * f));
}

// Neighbouring values far apart in hue (steps of the golden angle) and
// alternating in lightness, so a one-level step is plain to see.
function distinct(g) {
  const h = (g * 0.6180339887) % 1, l = g & 1 ? 0.38 : 0.62, s = 0.9;
  const k = n => (n + h * 12) % 12, a = s * Math.min(l, 1 - l);
  const c = n => Math.round(255 * (l - a * Math.max(-1, Math.min(k(n) - 3, 9 - k(n), 1))));
  return rgba(c(0), c(8), c(4));
}

export function colour(map, g) {
  switch (map) {
    case "inverted": return rgba(255 - g, 255 - g, 255 - g);
    case "viridis": return viridis(g);
    case "distinct": return distinct(g);
    default: return rgba(g, g, g);
  }
}

// { lo, hi, threshold (null for none), map } -> Uint32Array(256).
export function table(d) {
  const out = new Uint32Array(256);
  for (let v = 0; v < 256; ++v) {
    const g = d.threshold != null ? (v >= d.threshold ? 255 : 0) : stretch(v, d.lo, d.hi);
    out[v] = colour(d.map, g);
  }
  return out;
}


// The window from the least to the greatest value counted.
export function autoLevels(counts) {
  let lo = 0, hi = counts.length - 1;
  while (lo < hi && !counts[lo]) ++lo;
  while (hi > lo && !counts[hi]) --hi;
  return [lo, hi];
}
