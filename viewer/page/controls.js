// The controls: the toolbar, the keys, and what the mouse does in a pane
// (wheel zooms, drag pans or measures, a click pins the readout).
import { model } from "./timeline.js";
import { view, display, mouse, setScale, fit, oneToOne, zoomBy, scheduleDraw, setDisplay, toImage, hooks as viewHooks } from "./view.js";
import { tools, pin, copyReadout, autoLevel, setThreshold, setMap, scheduleUpdate, update } from "./tools.js";
import { maps } from "./levels.js";

const $ = id => document.getElementById(id);

// Set by the wiring: what opening, stepping and comparing do.
export const actions = {};

// Every key, with what it does; the help (?) lists them from here.
export const keys = [
  ["f", "fit the frame in the view", () => fit()],
  ["1", "one screen pixel per image pixel", () => oneToOne()],
  ["+ =", "zoom in (around the mouse)", () => zoomBy(2)],
  ["-", "zoom out", () => zoomBy(0.5)],
  ["l", "lock the zoom: frames of another size are not fitted", () => { view.locked = !view.locked; $("lock").checked = view.locked; scheduleDraw(); }],
  ["o", "overlays: the frame's calls drawn over it", () => toggle("overlays")],
  ["i", "thumbnails in the timeline", () => toggle("thumbs")],
  ["Space n", "follow live, or pause", () => actions.setFollow(!model.follow)],
  ["\u2190 \u2191 k", "previous frame", () => actions.step(-1)],
  ["\u2192 \u2193 j", "next frame", () => actions.step(1)],
  ["Home End", "first frame, newest frame", null],
  ["g", "go to a frame by id", () => { $("goto").focus(); $("goto").select(); }],
  ["c", "compare two frames side by side", () => toggle("compare")],
  ["a b", "compare: this frame on the left (a) or right (b)", null],
  ["d", "compare: mark the pixels that differ", () => toggle("diff")],
  ["x", "compare: blink A and B in one pane", () => toggle("blink")],
  ["w", "compare: B over A, half transparent, in one pane", () => toggle("mix")],
  ["r", "compare: jump to the first difference", () => actions.firstDifference()],
  ["v", "auto levels (frame, or the visible part)", () => autoLevel()],
  ["0", "reset levels, threshold and colour map", () => { setDisplay({ lo: 0, hi: 255, threshold: null, map: "grey" }); resetInputs(); }],
  ["t", "threshold preview on or off", () => setThreshold(display.threshold == null ? +$("threshold").value : null)],
  ["[ ]", "threshold (or both levels) down or up by one", null],
  ["p", "next colour map", () => setMap(maps[(maps.indexOf(display.map) + 1) % maps.length])],
  ["h", "histogram of the frame, the visible part, or the box", () => { const s = $("scope"); s.selectedIndex = (s.selectedIndex + 1) % s.options.length; s.dispatchEvent(new Event("change")); }],
  ["m", "measure: a drag draws a box (Shift: a segment) instead of panning", () => toggle("measure")],
  ["Esc", "unpin the readout, drop the measure", () => { tools.pinned = null; tools.measure = null; scheduleDraw(); update(); }],
  ["y", "copy the readout", () => copyReadout()],
  ["s", "copy a link to this view", () => actions.copyLink()],
  ["e", "save this view as PNG (Shift+E without overlays)", () => actions.savePng(true)],
  ["?", "this help", () => help()],
];

function toggle(id) { const box = $(id); box.checked = !box.checked; box.dispatchEvent(new Event("change")); }

function resetInputs() { $("lo").value = 0; $("hi").value = 255; $("threshold-on").checked = false; $("map").value = "grey"; scheduleUpdate(); }

function help() {
  const box = $("help");
  if (!box.hidden) { box.hidden = true; return; }
  const rows = keys.map(([k, what]) => { const tr = document.createElement("tr"); const a = document.createElement("td"), b = document.createElement("td"); a.textContent = k; b.textContent = what; tr.append(a, b); return tr; });
  $("help-keys").replaceChildren(...rows);
  box.hidden = false;
}

function onKey(e) {
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  if (!$("help").hidden && e.key !== "Shift") { $("help").hidden = true; e.preventDefault(); return; }
  const t = e.target;
  if ((t.tagName === "INPUT" && t.type !== "checkbox" && t.type !== "range") || t.tagName === "SELECT") return;
  const k = e.key;
  let act = null;
  if (k === "Home") act = () => actions.goEnd(false);
  else if (k === "End") act = () => actions.goEnd(true);
  else if (k === "a" || k === "b") act = () => actions.pickFor(k, model.selected);
  else if (k === "E") act = () => actions.savePng(false);
  else if (k === "Escape") act = () => { $("help").hidden = true; keys.find(x => x[0] === "Esc")[2](); };
  else if (k === "[" || k === "]") {
    const by = k === "[" ? -1 : 1;
    act = () => {
      if (display.threshold != null) setThreshold(display.threshold + by);
      else { setDisplay({ lo: Math.max(0, Math.min(display.hi - 1, display.lo + by)), hi: Math.min(255, Math.max(display.lo + 1, display.hi + by)) }); $("lo").value = display.lo; $("hi").value = display.hi; }
    };
  } else {
    for (const [names, , fn] of keys) {
      if (!fn) continue;
      const list = names.split(" ").map(n => ({ "\u2190": "ArrowLeft", "\u2191": "ArrowUp", "\u2192": "ArrowRight", "\u2193": "ArrowDown", Space: " " }[n] || n));
      if (list.includes(k)) { act = fn; break; }
    }
  }
  if (act) { e.preventDefault(); act(); }
}

// Wheel zooms around the cursor; a drag pans (or measures); a click without
// a drag pins the readout to the pixel, or unpins it.
export function bindPane(pane) {
  const c = pane.canvas;
  let drag = null;
  const at = e => { const b = c.getBoundingClientRect(); return { x: e.clientX - b.left, y: e.clientY - b.top }; };
  c.addEventListener("wheel", e => {
    e.preventDefault();
    const p = at(e);
    const steps = e.deltaMode === 1 ? e.deltaY / 3 : e.deltaY / 100;
    setScale(view.scale * Math.pow(2, -steps / 2), p.x, p.y);
  }, { passive: false });
  c.addEventListener("pointerdown", e => {
    if (e.button !== 0) return;
    c.setPointerCapture(e.pointerId);
    const p = at(e);
    drag = { x: e.clientX, y: e.clientY, ox: view.ox, oy: view.oy, moved: false, sx: p.x, sy: p.y };
    if (tools.measuring) {
      const [wx, wy] = toImage(p.x, p.y), a = [Math.floor(wx), Math.floor(wy)];
      drag.measure = { kind: e.shiftKey ? "segment" : "box", a, b: a };
    }
  });
  c.addEventListener("pointermove", e => {
    const p = at(e);
    if (drag) {
      if (Math.abs(e.clientX - drag.x) + Math.abs(e.clientY - drag.y) > 2) drag.moved = true;
      if (drag.measure) {
        const [wx, wy] = toImage(p.x, p.y);
        drag.measure.b = [Math.floor(wx), Math.floor(wy)];
        if (drag.moved) tools.measure = drag.measure;
      } else {
        view.ox = drag.ox + e.clientX - drag.x;
        view.oy = drag.oy + e.clientY - drag.y;
        view.placed = true;
      }
    }
    mouse.pane = pane; mouse.x = p.x; mouse.y = p.y;
    if (drag) scheduleDraw();
    update();
  });
  const end = () => {
    if (drag && !drag.moved) pin(pane, drag.sx, drag.sy);
    if (drag && (drag.moved || drag.measure)) scheduleDraw();
    drag = null;
  };
  c.addEventListener("pointerup", end);
  c.addEventListener("pointercancel", () => { drag = null; });
  c.addEventListener("pointerleave", () => { if (!drag) { mouse.pane = null; mouse.shape = null; update(); scheduleDraw(); } });
}

export function bind() {
  viewHooks.paneEvents = bindPane;
  $("fit").onclick = () => fit();
  $("one").onclick = () => oneToOne();
  $("in").onclick = () => zoomBy(2);
  $("out").onclick = () => zoomBy(0.5);
  $("thumbs").onchange = e => actions.setThumbs(e.target.checked);
  $("lock").onchange = e => { view.locked = e.target.checked; scheduleDraw(); };
  $("overlays").onchange = e => { setDisplay({ overlays: e.target.checked }); update(); };
  $("live").onclick = e => { e.currentTarget.blur(); actions.setFollow(!model.follow); }; // Space is ours
  $("compare").onchange = e => actions.setCompare(e.target.checked);
  $("diff").onchange = e => { setDisplay({ diff: e.target.checked }); if (display.diff && !model.compare) actions.setCompare(true); };
  $("blink").onchange = e => actions.setBlink(e.target.checked);
  $("mix").onchange = e => { setDisplay({ mix: e.target.checked }); if (display.mix && !model.compare) actions.setCompare(true); };
  $("tolerance").onchange = e => setDisplay({ tolerance: Math.max(0, Math.min(255, +e.target.value | 0)) });
  $("measure").onchange = e => { tools.measuring = e.target.checked; if (!tools.measuring) { tools.measure = null; scheduleDraw(); update(); } };
  $("copy-link").onclick = e => { e.currentTarget.blur(); actions.copyLink(); };
  $("save-png").onclick = e => { e.currentTarget.blur(); actions.savePng(true); };
  $("help-button").onclick = e => { e.currentTarget.blur(); help(); };
  $("help").onclick = () => { $("help").hidden = true; };
  $("scrub").oninput = e => { const f = model.shown[+e.target.value]; if (f) actions.open(f.key, false); };
  $("goto").onkeydown = e => { if (e.key === "Enter") { e.preventDefault(); actions.goTo(e.target.value); } };
  $("session-filter").onchange = () => actions.filtersChanged();
  $("label-filter").oninput = () => actions.filtersChanged();
  document.addEventListener("keydown", onKey);
}
