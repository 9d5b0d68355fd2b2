// A picture's bytes as sent (rows bottom-up, each padded to 4 bytes; 1-bit
// rows most significant bit first) turned into values top row first, and
// the coarser levels a zoomed-out view is drawn from. Pure: tested under Node.

export const formats = { 1: "1-bit", 2: "8-bit grey" };

export function strideOf(format, width) {
  return format === 1 ? ((width + 31) >>> 5) * 4 : (width + 3) & ~3;
}

// { id, width, height, format, stride, values, bytes (1-bit only), padded }:
// values are as sent (0/1 for 1-bit, 0..255 grey), top row first; padded
// tells that some bit past the width of a 1-bit row is set.
export function decode(p, bytes) {
  const w = p.width, h = p.height, bit = p.format === 1;
  const stride = strideOf(p.format, w);
  const values = new Uint8Array(w * h);
  let padded = false;
  for (let y = 0; y < h; ++y) {
    const row = (h - 1 - y) * stride, o = y * w;
    if (!bit) { values.set(bytes.subarray(row, row + w), o); continue; }
    const whole = w >>> 3;
    for (let b = 0; b < whole; ++b) {
      const byte = bytes[row + b], x = o + b * 8;
      values[x] = byte >>> 7; values[x + 1] = (byte >>> 6) & 1;
      values[x + 2] = (byte >>> 5) & 1; values[x + 3] = (byte >>> 4) & 1;
      values[x + 4] = (byte >>> 3) & 1; values[x + 5] = (byte >>> 2) & 1;
      values[x + 6] = (byte >>> 1) & 1; values[x + 7] = byte & 1;
    }
    for (let x = whole * 8; x < w; ++x) values[o + x] = (bytes[row + (x >>> 3)] >>> (7 - (x & 7))) & 1;
    if (!padded) padded = paddingSet(bytes, row, w, stride);
  }
  // 1-bit bytes are kept for the bit view, copied: a view into a batch's
  // buffer would keep all of the batch alive with it.
  return { id: p.id, width: w, height: h, format: p.format, stride, values,
           bytes: bit ? bytes.slice(0, stride * h) : null, padded };
}

function paddingSet(bytes, row, w, stride) {
  if (w & 7 && bytes[row + (w >>> 3)] & (0xff >>> (w & 7))) return true;
  for (let b = (w + 7) >>> 3; b < stride; ++b) if (bytes[row + b]) return true;
  return false;
}

// The bit of (x, y), top row first, in the host's buffer (which it keeps top
// row first, rows padded as sent): x may run past the width into the padding.
export function bitAt(r, x, y) {
  const offset = y * r.stride + (x >>> 3), mask = 0x80 >>> (x & 7);
  const byte = r.bytes[(r.height - 1 - y) * r.stride + (x >>> 3)];
  return { offset, mask, byte, set: (byte & mask) !== 0, padding: x >= r.width };
}

// The shade a value is shown as before levels: 1-bit values are 0 or 255.
export const shadeOf = (r, v) => r.format === 1 ? v * 255 : v;

// Level 0 is the raster in shades; each next level averages 2 x 2 pixels of
// the one before (an odd edge averages what it has), so a page of 1-bit text
// zoomed out shows grey strokes instead of a nearest-pixel sample's noise.
// A level's shades are its values times its scale (1, or 255 for the bits
// of a 1-bit raster, which are averaged without being made shades first).
export function halve(level) {
  const w = Math.max(1, (level.width + 1) >> 1), h = Math.max(1, (level.height + 1) >> 1);
  const src = level.shades, sw = level.width, sh = level.height, k = level.scale || 1;
  const out = new Uint8Array(w * h);
  for (let y = 0; y < h; ++y) {
    const y0 = 2 * y, y1 = Math.min(sh - 1, y0 + 1);
    for (let x = 0; x < w; ++x) {
      const x0 = 2 * x, x1 = Math.min(sw - 1, x0 + 1);
      out[y * w + x] = ((src[y0 * sw + x0] + src[y0 * sw + x1] + src[y1 * sw + x0] + src[y1 * sw + x1]) * k + 2) >> 2;
    }
  }
  return { width: w, height: h, shades: out };
}

// Level 0 of a raster's pyramid: its values, with the scale that makes them shades.
export const baseLevel = r => ({ width: r.width, height: r.height, shades: r.values, scale: r.format === 1 ? 255 : 1 });

export function shadeLevel(r) {
  if (r.format !== 1) return { width: r.width, height: r.height, shades: r.values };
  const shades = new Uint8Array(r.values.length);
  for (let i = 0; i < shades.length; ++i) shades[i] = r.values[i] * 255;
  return { width: r.width, height: r.height, shades };
}

// A small picture of the raster for the timeline: its levels halved until it
// is at most twice w x h, so the last step down is a smoothed one and a 1-bit
// page's text stays grey strokes.
export function thumbnail(r, w, h) {
  let level = baseLevel(r);
  while (level.width > 2 * w || level.height > 2 * h) level = halve(level);
  return (level.scale || 1) === 1 ? level : shadeLevel(r);
}
