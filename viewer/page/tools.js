// The tools beside the view: the readout of the pixel under the mouse (pinned
// by a click), levels and threshold, the histogram with its markers to drag,
// the row and column profiles under the cursor, the runs of a 1-bit row, and
// measuring a box or a segment.
import * as cache from "./cache.js";
import { model, paneFrames } from "./timeline.js";
import { view, display, mouse, setDisplay, scheduleDraw, toImage, displayTable, visiblePanes } from "./view.js";
import { bitAt, shadeOf } from "./raster.js";
import { autoLevels, maps } from "./levels.js";
import * as histogram from "./histogram.js";
import * as profiles from "./profiles.js";
import { runs } from "./runs.js";
import { shapeAt } from "./shapes.js";

const $ = id => document.getElementById(id);
const hex = (n, digits) => "0x" + n.toString(16).toUpperCase().padStart(digits, "0");

export const tools = {
  pinned: null,            // { pane, x, y } in image pixels, or null to follow the mouse
  scope: "frame",          // what the histogram counts: frame, visible or box
  log: false, sums: false, // histogram log scale; profiles as the frame's row and column sums
  measure: null,           // { kind: "box" | "segment", a: [x, y], b: [x, y] } in image pixels
  measuring: false,        // a drag measures instead of panning
};
let counts = null, countsKey = "";

// The picture under the readout: the pinned pixel's or the mouse's.
function spot() {
  if (tools.pinned) return tools.pinned;
  if (!mouse.pane || !mouse.pane.shown) return null;
  const [wx, wy] = toImage(mouse.x, mouse.y);
  return { pane: mouse.pane, x: Math.floor(wx), y: Math.floor(wy), wx, wy };
}

const rasterOf = f => (f && f.picture ? cache.decodedNow(f.picture.id) : null);

export function readout() {
  const out = $("readout");
  const m = spot();
  if (!m || !m.pane.shown) {
    out.replaceChildren("\u00a0");
    delete out.dataset.x; delete out.dataset.y; delete out.dataset.value; delete out.dataset.shape;
    return;
  }
  const { x, y } = m;
  const parts = [(tools.pinned ? "pinned " : "") + "x " + x + "  y " + y];
  out.dataset.x = x; out.dataset.y = y;
  delete out.dataset.value; delete out.dataset.shape; delete out.dataset.bit;
  const values = [];
  const lut = displayTable();
  paneFrames().forEach((f, i) => {
    if (!f || !f.picture) return;
    const p = f.picture, r = rasterOf(f);
    const px = x - p.x, py = y - p.y;
    const tag = model.compare ? (i ? "B " : "A ") : "";
    if (r && r.format === 1 && px >= r.width && px < r.stride * 8 && py >= 0 && py < r.height) {
      const b = bitAt(r, px, py);
      parts.push("  " + tag + "padding bit " + (b.set ? 1 : 0) + "  byte +" + b.offset + " " + hex(b.byte, 2) + " mask " + hex(b.mask, 2));
      out.dataset.bit = (b.set ? 1 : 0) + " " + b.offset + " " + hex(b.mask, 2) + " " + hex(b.byte, 2);
      return;
    }
    if (!r || px < 0 || py < 0 || px >= p.width || py >= p.height) { parts.push("  " + tag + "outside"); return; }
    const value = r.values[py * r.width + px], shade = shadeOf(r, value), c = lut[shade];
    values.push(value);
    const swatch = document.createElement("span");
    swatch.className = "swatch";
    swatch.style.background = "rgb(" + (c & 255) + "," + ((c >>> 8) & 255) + "," + ((c >>> 16) & 255) + ")";
    parts.push("  " + tag + "value " + value + (p.format === 1 ? " (1-bit)" : "") + " ", swatch, " shade " + shade);
    if (r.format === 1) {
      const b = bitAt(r, px, py);
      parts.push("  byte +" + b.offset + " " + hex(b.byte, 2) + " mask " + hex(b.mask, 2));
      out.dataset.bit = value + " " + b.offset + " " + hex(b.mask, 2) + " " + hex(b.byte, 2);
    }
  });
  if (values.length) out.dataset.value = values.join(" ");
  if (values.length === 2) parts.push(values[0] === values[1] ? "  same" : "  differ");
  const f = m.pane.shown;
  if (f.figure && display.overlays && !tools.pinned) {
    const hit = shapeAt(cache.shapes(f.figure), m.wx, m.wy, view.scale);
    if (hit !== mouse.shape) { mouse.shape = hit; scheduleDraw(); }
    if (hit) { parts.push("  \u2014 call " + (hit.index + 1) + ": " + hit.describe); out.dataset.shape = hit.call; }
  } else if (mouse.shape) { mouse.shape = null; }
  out.replaceChildren(...parts);
}

// What an empty page says: how a host reaches this viewer.
export function emptyNote() {
  return "No frames yet. Run a host that draws to this viewer's engine port: 8000 (PlotBridge's, and " +
         "pbview's unless started with --port). Its frames open here as they arrive.";
}

export function pin(pane, sx, sy) {
  const [wx, wy] = toImage(sx, sy), x = Math.floor(wx), y = Math.floor(wy);
  const same = tools.pinned && tools.pinned.x === x && tools.pinned.y === y;
  tools.pinned = same ? null : { pane, x, y, wx, wy };
  update();
}

export function copyReadout() {
  const text = $("readout").textContent.replace(/^pinned /, "").trim();
  if (navigator.clipboard) navigator.clipboard.writeText(text).catch(() => {});
  return text;
}

// ---- levels ------------------------------------------------------------------

export function setLevels(lo, hi) {
  lo = Math.max(0, Math.min(254, Math.round(lo))); hi = Math.max(lo + 1, Math.min(255, Math.round(hi)));
  setDisplay({ lo, hi });
  syncInputs();
}

export function setThreshold(t) {
  setDisplay({ threshold: t == null ? null : Math.max(0, Math.min(256, Math.round(t))) });
  syncInputs();
}

export function setMap(map) { if (maps.includes(map)) { setDisplay({ map }); syncInputs(); } }

// From the least to the greatest value of the frame, or of what is visible
// when the histogram counts the visible part.
export function autoLevel() {
  const c = currentCounts();
  if (!c) return;
  const f = paneFrames()[0], r = rasterOf(f);
  const [lo, hi] = autoLevels(c.counts);
  if (r && r.format === 1) return; // two values: nothing to stretch
  setLevels(lo, Math.max(lo + 1, hi));
}

function syncInputs() {
  $("lo").value = display.lo; $("hi").value = display.hi;
  $("threshold-on").checked = display.threshold != null;
  $("threshold").value = display.threshold != null ? display.threshold : 128;
  $("map").value = display.map;
}

// ---- histogram -----------------------------------------------------------------

function visibleRect(pane, p) {
  const [x0, y0] = toImage(0, 0), [x1, y1] = toImage(pane.el.clientWidth, pane.el.clientHeight);
  return { x: Math.floor(x0) - p.x, y: Math.floor(y0) - p.y,
           w: Math.ceil(x1) - Math.floor(x0), h: Math.ceil(y1) - Math.floor(y0) };
}

function boxRect(p) {
  const m = tools.measure;
  if (!m || m.kind !== "box") return null;
  const x0 = Math.min(m.a[0], m.b[0]), y0 = Math.min(m.a[1], m.b[1]);
  return { x: x0 - p.x, y: y0 - p.y, w: Math.abs(m.b[0] - m.a[0]) + 1, h: Math.abs(m.b[1] - m.a[1]) + 1 };
}

// { counts, scope, rect } of the first pane's raster, counted again only
// when the raster or the part counted changed.
export function currentCounts() {
  const pane = visiblePanes()[0], f = pane && pane.shown, r = rasterOf(f);
  if (!r) { counts = null; countsKey = ""; return null; }
  const p = f.picture;
  const rect = tools.scope === "visible" ? visibleRect(pane, p) : tools.scope === "box" ? boxRect(p) : null;
  const key = r.id + ":" + r.values.length + ":" + tools.scope + ":" + JSON.stringify(rect);
  if (key !== countsKey) { counts = { counts: histogram.counts(r, rect), scope: rect ? tools.scope : "frame", rect, bit: r.format === 1 }; countsKey = key; }
  return counts;
}

const histW = 256, histH = 90;
function drawHistogram() {
  const c = $("histogram"), cx = sized(c, histW, histH);
  cx.clearRect(0, 0, histW, histH);
  const h = currentCounts();
  const note = $("histogram-note");
  if (!h) { note.textContent = "no raster"; return; }
  const bars = histogram.bars(h.counts, tools.log), lut = displayTable();
  // Bars in one light colour over a strip of the colours the values are shown
  // in; 1-bit: two wide bars, for 0 and 1.
  const spanOf = v => (h.bit ? [v ? histW / 2 : 0, histW / 2] : [v, 1]);
  const n = h.bit ? 2 : 256, strip = 6, top = histH - strip - 1;
  for (let v = 0; v < n; ++v) {
    const [x, w] = spanOf(v), bh = Math.round(bars[v] * (top - 1));
    cx.fillStyle = "#9ab4d0";
    cx.fillRect(x, top - bh, w, bh);
    const col = lut[h.bit ? v * 255 : v];
    cx.fillStyle = "rgb(" + (col & 255) + "," + ((col >>> 8) & 255) + "," + ((col >>> 16) & 255) + ")";
    cx.fillRect(x, histH - strip, w, strip);
  }
  if (!h.bit) {
    const mark = (v, colour) => { cx.fillStyle = colour; cx.fillRect(Math.min(histW - 2, v), 0, 2, histH); };
    if (display.threshold != null) mark(display.threshold, "#f44");
    else { mark(display.lo, "#fc3"); mark(display.hi, "#fc3"); }
  }
  const s = histogram.summary(h.counts);
  note.textContent = h.scope + ": " + s.count + " px, min " + s.min + " max " + s.max +
    " mean " + (s.count ? s.mean.toFixed(2) : "\u2013") + (h.bit ? ", " + h.counts[0] + " black, " + h.counts[1] + " white" : "");
}

function sized(c, w, h) {
  const ratio = window.devicePixelRatio || 1;
  if (c.width !== w * ratio || c.height !== h * ratio) { c.width = w * ratio; c.height = h * ratio; }
  const cx = c.getContext("2d");
  cx.setTransform(ratio, 0, 0, ratio, 0, 0);
  return cx;
}

// Levels and threshold dragged on the histogram: the nearest marker moves.
function bindHistogram() {
  const c = $("histogram");
  let which = null;
  const valueAt = e => Math.max(0, Math.min(255, Math.floor(e.clientX - c.getBoundingClientRect().left)));
  c.addEventListener("pointerdown", e => {
    const v = valueAt(e);
    const marks = display.threshold != null ? [["threshold", display.threshold]] : [["lo", display.lo], ["hi", display.hi]];
    marks.sort((a, b) => Math.abs(a[1] - v) - Math.abs(b[1] - v));
    which = marks[0][0];
    c.setPointerCapture(e.pointerId);
    move(v);
  });
  const move = v => {
    if (which === "threshold") setThreshold(v);
    else if (which === "lo") setLevels(Math.min(v, display.hi - 1), display.hi);
    else if (which === "hi") setLevels(display.lo, Math.max(v, display.lo + 1));
  };
  c.addEventListener("pointermove", e => { if (which) move(valueAt(e)); });
  c.addEventListener("pointerup", () => { which = null; });
}

// ---- profiles and runs -----------------------------------------------------------

const profW = 256, profH = 60;
function plot(id, values, at, max, label) {
  const c = $(id), cx = sized(c, profW, profH);
  cx.clearRect(0, 0, profW, profH);
  $(id + "-note").textContent = label;
  if (!values || !values.length) return;
  const n = values.length, yOf = v => profH - 2 - (v / (max || 1)) * (profH - 4);
  cx.strokeStyle = "#8cf"; cx.lineWidth = 1;
  cx.beginPath();
  // Many values to a screen pixel: the pixel's least and greatest, joined.
  for (let px = 0; px < profW; ++px) {
    const a = Math.floor(px * n / profW), b = Math.max(a + 1, Math.floor((px + 1) * n / profW));
    let lo = Infinity, hi = -Infinity;
    for (let i = a; i < b && i < n; ++i) { lo = Math.min(lo, values[i]); hi = Math.max(hi, values[i]); }
    if (lo === Infinity) continue;
    if (px === 0) cx.moveTo(px + .5, yOf(lo)); else cx.lineTo(px + .5, yOf(lo));
    if (hi !== lo) cx.lineTo(px + .5, yOf(hi));
  }
  cx.stroke();
  if (at != null && at >= 0 && at < n) {
    cx.fillStyle = "#fc6";
    cx.fillRect(Math.floor(at * profW / n), 0, 1, profH);
  }
}

function drawProfiles() {
  const m = spot(), pane = m && m.pane, f = pane && pane.shown, r = rasterOf(f);
  const seg = tools.measure && tools.measure.kind === "segment" ? tools.measure : null;
  if (!r) { plot("row-profile", null, null, 1, "row: \u2013"); plot("column-profile", null, null, 1, "column: \u2013"); drawRuns(null); return; }
  const p = f.picture, max = r.format === 1 ? 1 : 255;
  if (tools.sums) {
    if (!r.sums) r.sums = profiles.sums(r);
    const mx = a => a.reduce((x, y) => Math.max(x, y), 0);
    plot("row-profile", r.sums.columns, m ? m.x - p.x : null, mx(r.sums.columns), "column sums (left to right)");
    plot("column-profile", r.sums.rows, m ? m.y - p.y : null, mx(r.sums.rows), "row sums (top to bottom)");
  } else {
    const vr = visibleRect(pane, p);
    const x = m.x - p.x, y = m.y - p.y;
    const x0 = Math.max(0, vr.x), y0 = Math.max(0, vr.y);
    plot("row-profile", profiles.row(r, y, x0, vr.x + vr.w), x - x0, max, "row " + y + " from x " + x0);
    if (seg) {
      const pts = profiles.line(r, seg.a[0] - p.x, seg.a[1] - p.y, seg.b[0] - p.x, seg.b[1] - p.y);
      plot("column-profile", pts.map(q => q.v || 0), null, max, "segment, " + pts.length + " px");
    } else {
      plot("column-profile", profiles.column(r, x, y0, vr.y + vr.h), y - y0, max, "column " + x + " from y " + y0);
    }
  }
  drawRuns(r.format === 1 && m ? { r, y: m.y - p.y, x: m.x - p.x } : null);
}

// The row under the cursor as its runs: a strip of the visible runs, and the
// run under the cursor with its neighbours as colour, start and length.
function drawRuns(at) {
  const box = $("runs-box");
  box.hidden = !at;
  if (!at) return;
  const list = runs(at.r, at.y);
  const c = $("runs"), cx = sized(c, profW, 14);
  cx.fillStyle = "#555"; cx.fillRect(0, 0, profW, 14);
  const w = at.r.width;
  for (const k of list) {
    cx.fillStyle = k.value ? "#fff" : "#000";
    cx.fillRect(k.start * profW / w, 1, Math.max(1, k.length * profW / w), 12);
  }
  cx.fillStyle = "#f44";
  cx.fillRect(Math.floor(at.x * profW / w), 0, 1, 14);
  const i = list.findIndex(k => at.x >= k.start && at.x < k.start + k.length);
  const near = list.slice(Math.max(0, i - 2), Math.max(0, i - 2) + 5);
  $("runs-note").textContent = "row " + at.y + ": " + list.length + " runs" + (near.length ? "; " : "") +
    near.map(k => (k === list[i] ? "\u25b8" : "") + (k.value ? "white " : "black ") + k.start + "+" + k.length).join(", ");
  $("runs-note").dataset.runs = JSON.stringify(list.slice(0, 64).map(k => [k.value, k.start, k.length]));
}

// ---- measuring ----------------------------------------------------------------

export function measureText() {
  const m = tools.measure;
  if (!m) return "";
  const dx = m.b[0] - m.a[0], dy = m.b[1] - m.a[1];
  if (m.kind === "segment") {
    return "segment " + m.a.join(",") + " \u2192 " + m.b.join(",") + ": length " + Math.hypot(dx, dy).toFixed(2) +
           " px, angle " + (Math.atan2(-dy, dx) * 180 / Math.PI).toFixed(1) + "\u00b0";
  }
  const f = paneFrames()[0], r = rasterOf(f);
  let text = "box " + Math.min(m.a[0], m.b[0]) + "," + Math.min(m.a[1], m.b[1]) + " " + (Math.abs(dx) + 1) + "\u00d7" + (Math.abs(dy) + 1);
  if (r) {
    const c = histogram.counts(r, boxRect(f.picture)), s = histogram.summary(c);
    text += ": min " + s.min + " max " + s.max + " mean " + (s.count ? s.mean.toFixed(2) : "\u2013");
    if (r.format === 1) text += ", " + c[0] + " black, " + c[1] + " white";
  }
  return text;
}

export function drawMeasure(cx, pane) {
  const m = tools.measure;
  if (!m || pane !== visiblePanes()[0]) return;
  const s = view.scale, X = x => x * s + view.ox, Y = y => y * s + view.oy;
  cx.strokeStyle = "#ff0"; cx.lineWidth = 1; cx.setLineDash([4, 3]);
  if (m.kind === "box") {
    const x0 = Math.min(m.a[0], m.b[0]), y0 = Math.min(m.a[1], m.b[1]);
    cx.strokeRect(Math.round(X(x0)) + .5, Math.round(Y(y0)) + .5,
                  Math.round((Math.abs(m.b[0] - m.a[0]) + 1) * s) - 1, Math.round((Math.abs(m.b[1] - m.a[1]) + 1) * s) - 1);
  } else {
    cx.beginPath(); cx.moveTo(X(m.a[0] + .5), Y(m.a[1] + .5)); cx.lineTo(X(m.b[0] + .5), Y(m.b[1] + .5)); cx.stroke();
  }
  cx.setLineDash([]);
}

// ---- the panel ---------------------------------------------------------------------

export function update() {
  readout();
  drawHistogram();
  drawProfiles();
  $("measure-note").textContent = measureText();
}

let updatePending = false;
export function scheduleUpdate() {
  if (!updatePending) { updatePending = true; requestAnimationFrame(() => { updatePending = false; update(); }); }
}

export function bind() {
  $("lo").onchange = () => setLevels(+$("lo").value, display.hi);
  $("hi").onchange = () => setLevels(display.lo, +$("hi").value);
  $("auto").onclick = autoLevel;
  $("threshold-on").onchange = e => setThreshold(e.target.checked ? +$("threshold").value : null);
  $("threshold").onchange = () => { if (display.threshold != null) setThreshold(+$("threshold").value); };
  $("map").replaceChildren(...maps.map(m => { const o = document.createElement("option"); o.value = o.text = m; return o; }));
  $("map").onchange = e => setMap(e.target.value);
  $("scope").onchange = e => { tools.scope = e.target.value; scheduleUpdate(); };
  $("log").onchange = e => { tools.log = e.target.checked; scheduleUpdate(); };
  $("sums").onchange = e => { tools.sums = e.target.checked; scheduleUpdate(); };
  $("copy-readout").onclick = e => { e.currentTarget.blur(); copyReadout(); };
  bindHistogram();
  syncInputs();
}

export const resetForRun = () => { tools.pinned = null; tools.measure = null; counts = null; countsKey = ""; };
