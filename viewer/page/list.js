// The timeline as a virtual list: only the rows in sight exist, so 100,000
// frames scroll as smoothly as ten. Row i is always the pool's element i
// modulo its size, so scrolling by one row rewrites one row.
import { model, frameName, since, positionOf } from "./timeline.js";
import * as cache from "./cache.js";
import { thumbnail } from "./raster.js";

const $ = id => document.getElementById(id);
const plainRow = 22, thumbRow = 48, thumbW = 64, thumbH = 44;
export let rowHeight = plainRow;
let thumbs = false;
const pool = [];
export const hooks = { open: () => {}, pick: () => {} };

function makeRow() {
  const li = document.createElement("li");
  const what = document.createElement("span");
  what.className = "what";
  const a = document.createElement("button"), b = document.createElement("button");
  a.textContent = "A"; b.textContent = "B";
  a.title = "Compare: this frame on the left"; b.title = "Compare: this frame on the right";
  a.onclick = e => { e.stopPropagation(); hooks.pick("a", li.dataset.key); };
  b.onclick = e => { e.stopPropagation(); hooks.pick("b", li.dataset.key); };
  li.onclick = () => hooks.open(li.dataset.key);
  const thumb = document.createElement("canvas");
  thumb.className = "thumb";
  thumb.width = thumbW; thumb.height = thumbH;
  li.append(what, a, b, thumb);
  return li;
}

function rowText(f) {
  const p = f.picture;
  return frameName(f) + " \u00b7 " + since(f) + " \u00b7 " +
         (p ? p.width + "\u00d7" + p.height + " " + (p.format === 1 ? "1-bit" : "grey") : "vector") +
         (f.figure ? " \u00b7 " + f.figure.shapes + " calls" : "");
}

// Set by the wiring: whether a frame's 1-bit padding is known to be set.
export const flags = { padded: () => false };

export function render() {
  const box = $("timeline"), ol = $("frames");
  const n = model.shown.length;
  $("spacer").style.height = n * rowHeight + "px";
  const top = box.scrollTop, height = box.clientHeight || 400;
  const from = Math.max(0, Math.floor(top / rowHeight) - 5);
  const to = Math.min(n, Math.ceil((top + height) / rowHeight) + 5);
  const size = Math.ceil(height / rowHeight) + 12;
  if (pool.length !== size) {
    while (pool.length < size) pool.push(makeRow());
    pool.length = size;
    ol.replaceChildren(...pool);
  }
  const used = new Set();
  for (let i = from; i < to; ++i) {
    const f = model.shown[i], li = pool[i % size];
    used.add(li);
    if (li.dataset.key !== f.key) li.dataset.key = f.key;
    const y = i * rowHeight + "px";
    if (li.style.top !== y) li.style.top = y;
    if (li.hidden) li.hidden = false;
    const text = rowText(f);
    if (li.firstChild.textContent !== text) li.firstChild.textContent = text;
    li.classList.toggle("selected", !model.compare && f.key === model.selected);
    li.classList.toggle("padded", flags.padded(f));
    li.title = flags.padded(f) ? "Padding bits past the width are set in some row" : "";
    li.children[1].classList.toggle("on", model.compare && model.pick.a === f.key);
    li.children[2].classList.toggle("on", model.compare && model.pick.b === f.key);
  }
  for (const li of pool) {
    if (!used.has(li) && !li.hidden) { li.hidden = true; delete li.dataset.key; }
  }
  if (thumbs) drawThumbs(from, to, size);
}

// Thumbnails, made as their rows come in sight and kept (the newest few
// thousand); the pixels they need are fetched like those fetched ahead.
const made = new Map(); // picture id -> canvas
const madeMax = 4000;
function drawThumbs(from, to, size) {
  const want = [];
  for (let i = from; i < to; ++i) {
    const f = model.shown[i], c = pool[i % size].lastChild;
    if (c.dataset.key === f.key) continue;
    const cx = c.getContext("2d");
    cx.clearRect(0, 0, thumbW, thumbH);
    if (!f.picture) { c.dataset.key = f.key; continue; }
    let t = made.get(f.picture.id);
    if (!t) {
      const r = cache.thumbSource(f.picture);
      if (!r) { want.push(f.picture); delete c.dataset.key; continue; }
      t = makeThumb(r);
      made.set(f.picture.id, t);
      if (made.size > madeMax) made.delete(made.keys().next().value);
    }
    const k = Math.min(thumbW / t.width, thumbH / t.height);
    cx.imageSmoothingEnabled = true; cx.imageSmoothingQuality = "high";
    cx.drawImage(t, (thumbW - t.width * k) / 2, (thumbH - t.height * k) / 2, t.width * k, t.height * k);
    c.dataset.key = f.key;
  }
  if (want.length) cache.ahead(want);
}

function makeThumb(r) {
  const level = thumbnail(r, thumbW, thumbH);
  const canvas = document.createElement("canvas");
  canvas.width = level.width; canvas.height = level.height;
  const image = new ImageData(level.width, level.height), out = new Uint32Array(image.data.buffer);
  for (let i = 0; i < out.length; ++i) { const g = level.shades[i]; out[i] = (0xff000000 | (g << 16) | (g << 8) | g) >>> 0; }
  canvas.getContext("2d").putImageData(image, 0, 0);
  return canvas;
}

// Thumbnails on or off: the rows grow to hold them, the open one stays in sight.
export function setThumbs(on) {
  thumbs = on;
  rowHeight = on ? thumbRow : plainRow;
  $("frames").classList.toggle("thumbs", on);
  for (const li of pool) delete li.lastChild.dataset.key;
  const i = positionOf(model.selected);
  render();
  if (i >= 0) { reveal(i); render(); }
}
export const thumbsOn = () => thumbs;
export const forgetThumbs = () => made.clear();

// Scrolls the list just enough to show row i.
export function reveal(i) {
  const box = $("timeline"), y = i * rowHeight;
  // The spacer first: a row past the list's old end cannot be scrolled to.
  $("spacer").style.height = model.shown.length * rowHeight + "px";
  const h = box.clientHeight || 400;
  if (y < box.scrollTop) box.scrollTop = y;
  else if (y + rowHeight > box.scrollTop + h) box.scrollTop = y + rowHeight - h;
}
