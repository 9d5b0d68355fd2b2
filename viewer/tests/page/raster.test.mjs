// Decoding the bytes as sent, the bit view's offsets, and the averaged levels.
import test from "node:test";
import assert from "node:assert/strict";
import { decode, bitAt, halve, shadeLevel, baseLevel, strideOf, thumbnail } from "../../page/raster.js";

// Builds the bytes a host sends: rows bottom-up, padded to 4 bytes, 1-bit
// rows most significant bit first; pad(x, y) sets bits past the width.
function bytesOf(format, w, h, value, pad = () => 0) {
  const stride = strideOf(format, w), out = new Uint8Array(stride * h);
  for (let y = 0; y < h; ++y) {
    const row = (h - 1 - y) * stride;
    for (let x = 0; x < (format === 1 ? stride * 8 : w); ++x) {
      const v = x < w ? value(x, y) : pad(x, y);
      if (format === 2) out[row + x] = v;
      else if (v) out[row + (x >> 3)] |= 0x80 >> (x & 7);
    }
  }
  return out;
}

test("strides: grey rows to 4 bytes, 1-bit rows to 32 bits", () => {
  for (const [format, w, stride] of [[2, 1, 4], [2, 4, 4], [2, 5, 8], [1, 1, 4], [1, 32, 4], [1, 33, 8], [1, 1728, 216]]) {
    assert.equal(strideOf(format, w), stride, `format ${format} width ${w}`);
  }
});

test("grey and 1-bit rasters decode top row first, every pixel", () => {
  for (const [format, w, h, value] of [[2, 7, 5, (x, y) => (x * 31 + y * 7) & 255], [1, 37, 23, (x, y) => (x + y) % 2],
                                       [1, 8, 3, (x, y) => (x * y) % 3 === 1 ? 1 : 0], [2, 1, 1, () => 200]]) {
    const r = decode({ id: 1, width: w, height: h, format }, bytesOf(format, w, h, value));
    for (let y = 0; y < h; ++y) for (let x = 0; x < w; ++x) {
      assert.equal(r.values[y * w + x], value(x, y), `format ${format} ${w}x${h} at ${x},${y}`);
    }
    assert.equal(r.padded, false);
  }
});

test("a set padding bit anywhere past the width is flagged, and read back as sent", () => {
  const cases = [[37, 3, 37, true], [37, 3, 63, true], [37, 0, 40, true], [33, 1, 63, true], [32, 0, 0, false], [64, 0, 0, false]];
  for (const [w, py, px, flagged] of cases) {
    const pad = (x, y) => (flagged && x === px && y === py ? 1 : 0);
    const r = decode({ id: 1, width: w, height: 4, format: 1 }, bytesOf(1, w, 4, () => 0, pad));
    assert.equal(r.padded, flagged, `width ${w}, bit ${px} of row ${py}`);
    if (flagged) assert.equal(bitAt(r, px, py).set, true);
  }
});

test("bit addresses: byte offset in the host's buffer (top row first), mask and byte", () => {
  const w = 37, h = 5;
  const r = decode({ id: 1, width: w, height: h, format: 1 }, bytesOf(1, w, h, (x, y) => (x === 9 && y === 2 ? 1 : 0)));
  assert.deepEqual(bitAt(r, 9, 2), { offset: 2 * 8 + 1, mask: 0x40, byte: 0x40, set: true, padding: false });
  assert.deepEqual(bitAt(r, 0, 0), { offset: 0, mask: 0x80, byte: 0, set: false, padding: false });
  assert.equal(bitAt(r, 40, 4).offset, 4 * 8 + 5);
  assert.equal(bitAt(r, 40, 4).padding, true);
});

test("each level averages 2x2 pixels: a 1-bit checkerboard turns mid grey, odd edges keep what they have", () => {
  const r = decode({ id: 1, width: 9, height: 6, format: 1 }, bytesOf(1, 9, 6, (x, y) => (x + y) % 2));
  const l1 = halve(shadeLevel(r));
  assert.equal(l1.width, 5); assert.equal(l1.height, 3);
  for (let x = 0; x < 4; ++x) assert.equal(l1.shades[x], 128);
  assert.equal(l1.shades[4], 128); // last column: one pixel wide, two rows of it
  // The bits averaged as they are give the same level as their shades would.
  const odd = decode({ id: 2, width: 13, height: 7, format: 1 }, bytesOf(1, 13, 7, (x, y) => (x * y + x) % 3 === 0 ? 1 : 0));
  assert.deepEqual(halve(baseLevel(odd)), halve(shadeLevel(odd)));
  const solid = halve({ width: 3, height: 1, shades: Uint8Array.from([10, 20, 30]) });
  assert.deepEqual(Array.from(solid.shades), [15, 30]);
});

test("a thumbnail is the first level within twice its size, averaged all the way", () => {
  const r = decode({ id: 1, width: 1728, height: 2200, format: 1 }, bytesOf(1, 1728, 2200, (x, y) => (x >> 2) % 2 ^ (y >> 2) % 2));
  const t = thumbnail(r, 64, 44);
  assert.deepEqual([t.width, t.height], [54, 69]); // halved five times: 138 rows were still over 2 x 44
  const mean = t.shades.reduce((a, b) => a + b, 0) / t.shades.length;
  assert.ok(Math.abs(mean - 127.5) < 3, `mean ${mean}`);
  const small = decode({ id: 2, width: 16, height: 16, format: 2 }, bytesOf(2, 16, 16, () => 63));
  assert.deepEqual([thumbnail(small, 64, 44).width, thumbnail(small, 64, 44).shades[0]], [16, 63]);
});
