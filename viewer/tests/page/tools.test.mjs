// Profiles, runs, hit tests of the calls, and the view in the address.
import test from "node:test";
import assert from "node:assert/strict";
import { row, column, line, sums } from "../../page/profiles.js";
import { runs, firstDifference } from "../../page/runs.js";
import { toShape, shapeAt, shapeBounds } from "../../page/shapes.js";
import { parse, format } from "../../page/link.js";

const raster = (w, h, f) => ({ width: w, height: h, values: Uint8Array.from({ length: w * h }, (_, i) => f(i % w, Math.floor(i / w))) });

test("row and column profiles, clipped to the raster; sums of every row and column", () => {
  const r = raster(6, 4, (x, y) => x * 10 + y);
  assert.deepEqual(Array.from(row(r, 2)), [2, 12, 22, 32, 42, 52]);
  assert.deepEqual(Array.from(row(r, 1, -3, 2)), [1, 11]);
  assert.deepEqual(Array.from(column(r, 3, 1, 9)), [31, 32, 33]);
  assert.equal(row(r, 4).length, 0);
  const s = sums(r);
  assert.deepEqual(Array.from(s.rows), [150, 156, 162, 168]);
  assert.deepEqual(Array.from(s.columns), [6, 46, 86, 126, 166, 206]);
});

test("a segment's profile visits one pixel per step along its longer side, ends included", () => {
  const r = raster(10, 10, (x, y) => x + 10 * y);
  assert.deepEqual(line(r, 1, 1, 4, 1).map(p => p.v), [11, 12, 13, 14]);
  assert.deepEqual(line(r, 0, 0, 3, 3).map(p => p.v), [0, 11, 22, 33]);
  assert.deepEqual(line(r, 2, 0, 2, 2).map(p => p.v), [2, 12, 22]);
  assert.deepEqual(line(r, 8, 8, 11, 8).map(p => p.v), [88, 89, null, null]);
});

test("runs of a row, and the first row and run where two rasters differ", () => {
  const a = raster(12, 3, (x, y) => (y === 1 ? (x >= 3 && x < 8 ? 1 : 0) : x >= 6 ? 1 : 0));
  assert.deepEqual(runs(a, 1), [{ value: 0, start: 0, length: 3 }, { value: 1, start: 3, length: 5 }, { value: 0, start: 8, length: 4 }]);
  assert.deepEqual(runs(a, 0).map(k => k.length), [6, 6]);
  const b = raster(12, 3, (x, y) => (y === 1 && x === 9 ? 1 : a.values[y * 12 + x]));
  assert.deepEqual(firstDifference(a, b), { y: 1, x: 9, run: { value: 0, start: 8, length: 4 } });
  assert.equal(firstDifference(a, a), null);
  // Other sizes: compared over the common part only.
  assert.equal(firstDifference(a, raster(5, 2, (x, y) => a.values[y * 12 + x])), null);
});

test("hit tests find the call drawn nearest, the later one on a tie", () => {
  const list = [
    toShape({ call: "DrawRect", values: [10, 10, 20, 20, 0, 0xff, 0] }, 0),
    toShape({ call: "DrawLine", values: [0, 15, 40, 15, 1, 0xff00] }, 1),
    toShape({ call: "DrawCircle", values: [60, 60, 5, 1, 0xff0000] }, 2),
    toShape({ call: "DrawRect", values: [30, 30, 35, 35, 1, 0xff, 0xff] }, 3),
  ];
  for (const [x, y, want] of [[10.5, 12, 0], [15, 15.5, 1], [65.5, 60.5, 2], [60.5, 60.5, null], [32, 32, 3], [100, 100, null]]) {
    const hit = shapeAt(list, x, y, 4);
    assert.equal(hit ? hit.index : null, want, `at ${x},${y}`);
  }
  assert.deepEqual(shapeBounds(list), { x: 0, y: 10, w: 66, h: 56 });
  assert.equal(list[0].colour, "rgb(255,0,0)");
});

test("the link keeps frame, zoom, centre, levels, threshold, map and compare, and drops junk", () => {
  const s = { frame: "p12", zoom: 4, at: [120.5, 80], levels: [10, 90], threshold: 128, map: "viridis", compare: ["p3", "f4"] };
  const hash = format(s);
  assert.equal(hash, "#frame=p12&zoom=4&at=120.5,80&levels=10,90&threshold=128&map=viridis&compare=p3,f4");
  assert.deepEqual(parse(hash), s);
  assert.deepEqual(parse("#frame=7&zoom=0.25&at=1,2"), { frame: "p7", zoom: 0.25, at: [1, 2] });
  assert.equal(format({ frame: "p1", levels: [0, 255], threshold: null, map: "grey" }), "#frame=p1");
  for (const junk of ["#frame=x1", "#zoom=-2", "#at=1", "#levels=90,10", "#levels=0,300", "#threshold=abc", "#compare=p1", "#map=<b>", "#=&&frame"]) {
    assert.deepEqual(parse(junk), {}, junk);
  }
});
