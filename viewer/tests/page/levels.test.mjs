// Levels, threshold, colour maps, histogram counts and automatic levels.
import test from "node:test";
import assert from "node:assert/strict";
import { stretch, table, autoLevels, colour, maps } from "../../page/levels.js";
import { counts, bars, summary } from "../../page/histogram.js";

const grey = w => w & 255;

test("the display window: clamp((v - lo) / (hi - lo), 0, 1) x 255, rounded", () => {
  for (const [v, lo, hi, want] of [[0, 0, 255, 0], [255, 0, 255, 255], [10, 10, 20, 0], [15, 10, 20, 128],
                                   [20, 10, 20, 255], [9, 10, 20, 0], [21, 10, 20, 255], [11, 10, 20, 26],
                                   [100, 100, 101, 0], [101, 100, 101, 255]]) {
    assert.equal(stretch(v, lo, hi), want, `${v} in ${lo}..${hi}`);
    assert.equal(grey(table({ lo, hi, threshold: null, map: "grey" })[v]), want);
  }
});

test("threshold: v >= t white, else black, whatever the levels", () => {
  const t = table({ lo: 50, hi: 60, threshold: 128, map: "grey" });
  assert.equal(grey(t[127]), 0); assert.equal(grey(t[128]), 255); assert.equal(grey(t[0]), 0); assert.equal(grey(t[255]), 255);
  assert.equal(grey(table({ lo: 0, hi: 255, threshold: 256, map: "grey" })[255]), 0);
});

test("colour maps: inverted, opaque, and the distinct map sets every neighbouring value apart", () => {
  const inv = table({ lo: 0, hi: 255, threshold: null, map: "inverted" });
  assert.equal(grey(inv[0]), 255); assert.equal(grey(inv[200]), 55);
  const rgb = w => [w & 255, (w >>> 8) & 255, (w >>> 16) & 255];
  for (const m of maps) for (let g = 0; g < 256; ++g) assert.equal(colour(m, g) >>> 24, 255, `${m} ${g} opaque`);
  for (let g = 1; g < 256; ++g) {
    const a = rgb(colour("distinct", g - 1)), b = rgb(colour("distinct", g));
    assert.ok(Math.abs(a[0] - b[0]) + Math.abs(a[1] - b[1]) + Math.abs(a[2] - b[2]) >= 60, `${g - 1} and ${g} too alike`);
  }
  // The perceptual map grows in lightness from end to end.
  const light = w => { const [r, g, b] = rgb(w); return 0.3 * r + 0.59 * g + 0.11 * b; };
  for (let g = 8; g < 256; g += 8) assert.ok(light(colour("viridis", g)) > light(colour("viridis", g - 8)));
});

test("histogram counts are exact over the frame and over a clipped rectangle", () => {
  const w = 50, h = 40, values = new Uint8Array(w * h).map((_, i) => (i % w) ^ Math.floor(i / w));
  const r = { width: w, height: h, values };
  const count = rect => {
    const want = new Uint32Array(256);
    for (let y = 0; y < h; ++y) for (let x = 0; x < w; ++x) {
      if (!rect || (x >= rect.x && y >= rect.y && x < rect.x + rect.w && y < rect.y + rect.h)) ++want[values[y * w + x]];
    }
    return want;
  };
  for (const rect of [null, { x: 3, y: 5, w: 10, h: 7 }, { x: -5, y: 30, w: 100, h: 100 }, { x: 60, y: 0, w: 5, h: 5 }]) {
    assert.deepEqual(counts(r, rect), count(rect), JSON.stringify(rect));
  }
  assert.equal(summary(counts(r, null)).count, w * h);
});

test("automatic levels span the least to the greatest value counted", () => {
  const c = new Uint32Array(256); c[17] = 3; c[90] = 1; c[201] = 8;
  assert.deepEqual(autoLevels(c), [17, 201]);
  assert.deepEqual(summary(c), { count: 12, min: 17, max: 201, mean: (17 * 3 + 90 + 201 * 8) / 12 });
  const b = bars(c, true);
  assert.equal(b[201], 1); assert.ok(b[90] > 0.3 && b[90] < 0.4); // log(2) / log(9)
  assert.equal(bars(c, false)[90], 1 / 8);
});
