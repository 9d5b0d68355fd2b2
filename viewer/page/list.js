// The timeline as a virtual list: only the rows in sight exist, so 100,000
// frames scroll as smoothly as ten. Row i is always the pool's element i
// modulo its size, so scrolling by one row rewrites one row.
import { model, frameName, since } from "./timeline.js";

const $ = id => document.getElementById(id);
export const rowHeight = 22;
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
  li.append(what, a, b);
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
}

// Scrolls the list just enough to show row i.
export function reveal(i) {
  const box = $("timeline"), y = i * rowHeight;
  // The spacer first: a row past the list's old end cannot be scrolled to.
  $("spacer").style.height = model.shown.length * rowHeight + "px";
  const h = box.clientHeight || 400;
  if (y < box.scrollTop) box.scrollTop = y;
  else if (y + rowHeight > box.scrollTop + h) box.scrollTop = y + rowHeight - h;
}
