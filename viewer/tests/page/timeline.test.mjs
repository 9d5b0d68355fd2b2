// The timeline model filled the way the page fills it on opening: the newest
// items first, then older ones in pieces, newest piece first. Whatever the
// cuts, the frames come out as from all items in one go.
import test from "node:test";
import assert from "node:assert/strict";
import { model, addItem, addOlder, forgetAll, positionOf, applyFilters } from "../../page/timeline.js";

const p = (seq, id, session) => ["p", seq, id, session, 1000 + seq, "", 16, 16, 8, 0, 0];
const f = (seq, id, session, picture) => ["f", seq, id, session, 1000 + seq, "", picture, 3];
// Two sessions interleaved: calls that join their picture's frame at once and
// far from it, a second figure on one picture, calls alone, and calls on a
// picture no longer kept.
const items = [p(1, 1, 1), f(2, 1, 1, 1), p(3, 2, 2), f(4, 2, 2, 0), f(5, 3, 1, 1), p(6, 3, 1),
               f(7, 4, 2, 2), p(8, 4, 2), f(9, 5, 1, 3), f(10, 6, 2, 99), p(11, 5, 1)];

const frames = () => model.frames.map(x => [x.key, x.figure ? x.figure.id : null]);

function whole() {
  forgetAll();
  for (const item of items) addItem(item);
  return frames();
}

test("opening on the newest items, then older pieces: the same frames as all at once", () => {
  const want = whole();
  assert.deepEqual(want, [["p1", 1], ["p2", 4], ["f2", 2], ["f3", 3], ["p3", 5], ["p4", null], ["f6", 6], ["p5", null]]);
  for (let tail = 1; tail <= items.length; ++tail) {
    for (const piece of [1, 2, 3, 5]) {
      forgetAll();
      for (const item of items.slice(items.length - tail)) addItem(item);
      const joined = [];
      for (let end = items.length - tail; end > 0; end -= piece) joined.push(...addOlder(items.slice(Math.max(0, end - piece), end)));
      applyFilters();
      const at = `tail ${tail}, pieces of ${piece}`;
      assert.deepEqual(frames(), want, at);
      model.frames.forEach((x, i) => assert.equal(positionOf(x.key), i, at + ": place of " + x.key));
      assert.equal(model.byKey.size, want.length, at + ": keys");
      // A frame of calls shown alone until its picture came is named as joined.
      for (const [was, is] of joined) {
        assert.ok(!model.byKey.has(was) && model.byKey.get(is).figure.id === +was.slice(1), at + ": " + was + " into " + is);
      }
    }
  }
});

test("new items after older pieces keep their places", () => {
  const want = whole();
  forgetAll();
  for (const item of items.slice(6, 9)) addItem(item);
  addOlder(items.slice(0, 6));
  for (const item of items.slice(9)) addItem(item);
  applyFilters();
  assert.deepEqual(frames(), want);
  model.frames.forEach((x, i) => assert.equal(positionOf(x.key), i));
});
