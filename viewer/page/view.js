// The view: one pane (or two, compared) showing frames through one shared
// transform (scale: screen pixels per image pixel; ox, oy: where image point
// 0,0 is on screen). Only the visible part of a raster is painted, through
// the display table (levels, threshold, colour map); zoomed out, it is painted
// from the raster's averaged levels, so thin strokes turn grey, not to noise.
//
// A pane keeps what it shows until the next frame's pixels and calls are in:
// stepping never blanks the view.
import * as cache from "./cache.js";
import { model, paneFrames, frameName, since } from "./timeline.js";
import { bitAt, formats, shadeOf } from "./raster.js";
import { table } from "./levels.js";
import * as routes from "./routes.js";

export const minScale = 1 / 64, maxScale = 256;
const valueFrom = 32; // screen pixels per image pixel from which values are written in it
const bitsFrom = 6;   // ... from which a 1-bit row's padding bits are drawn
const $ = id => document.getElementById(id);

export const view = { scale: 1, ox: 0, oy: 0, placed: false, locked: false, fitted: null, w: 0, h: 0 };
export const display = { lo: 0, hi: 255, threshold: null, map: "grey", overlays: true,
                         diff: false, tolerance: 0, blink: false, blinkB: false, mix: false };
export const mouse = { pane: null, x: 0, y: 0, shape: null };
export const hooks = { drawn: () => {}, paneEvents: () => {}, decorate: () => {}, empty: () => "no frame" };

let lut = table(display), bitLut = new Uint32Array([lut[0], lut[255]]), lutVersion = 0;
export function setDisplay(changes) {
  Object.assign(display, changes);
  lut = table(display);
  bitLut = new Uint32Array([lut[0], lut[255]]);
  ++lutVersion;
  scheduleDraw();
}
export const displayTable = () => lut;

export const panes = []; // { el, canvas, label, frame, shown }

export function ensurePanes(n) {
  while (panes.length < n) {
    const el = document.createElement("div");
    el.className = "pane";
    const canvas = document.createElement("canvas");
    const label = document.createElement("div");
    label.className = "label";
    el.append(canvas, label);
    $("panes").append(el);
    const pane = { el, canvas, label, frame: null, shown: null, window: null };
    hooks.paneEvents(pane);
    panes.push(pane);
  }
  panes.forEach((p, i) => { p.el.style.display = i < n ? "" : "none"; });
}

export const visiblePanes = () => panes.filter(p => p.el.style.display !== "none");

let pending = false;
export function scheduleDraw() {
  if (!pending) { pending = true; requestAnimationFrame(() => draw()); }
}

export function paneSize() {
  const p = visiblePanes()[0] || panes[0];
  return p ? { w: p.el.clientWidth, h: p.el.clientHeight } : { w: 1, h: 1 };
}

export function setScale(scale, cx, cy) {
  scale = Math.min(maxScale, Math.max(minScale, scale));
  const wx = (cx - view.ox) / view.scale, wy = (cy - view.oy) / view.scale;
  view.scale = scale; view.ox = cx - wx * scale; view.oy = cy - wy * scale;
  view.placed = true;
  scheduleDraw();
}

// Image point (x, y) at the pane's centre, at this scale.
export function centreOn(x, y, scale) {
  const size = paneSize();
  view.scale = Math.min(maxScale, Math.max(minScale, scale));
  view.ox = size.w / 2 - x * view.scale; view.oy = size.h / 2 - y * view.scale;
  view.placed = true;
  view.w = size.w; view.h = size.h;
  scheduleDraw();
}

export function centre() {
  const size = paneSize();
  return [(size.w / 2 - view.ox) / view.scale, (size.h / 2 - view.oy) / view.scale];
}

// The frame's extent in its coordinates: the raster where it sits and all its
// calls, inside or outside it.
export function extent(f) {
  if (f.figure) cache.shapes(f.figure);
  const calls = f.figure ? cache.figure(f.figure.id) : null;
  const b = calls ? calls.bounds : null;
  if (!f.picture) return b || { x: 0, y: 0, w: 1, h: 1 };
  const p = f.picture, r = { x: p.x, y: p.y, w: p.width, h: p.height };
  if (!b) return r;
  const x0 = Math.min(r.x, b.x), y0 = Math.min(r.y, b.y);
  return { x: x0, y: y0, w: Math.max(r.x + r.w, b.x + b.w) - x0, h: Math.max(r.y + r.h, b.y + b.h) - y0 };
}

export function fit() {
  const all = paneFrames().filter(Boolean).map(extent);
  if (!all.length) return;
  const x0 = Math.min(...all.map(e => e.x)), y0 = Math.min(...all.map(e => e.y));
  const e = { x: x0, y: y0, w: Math.max(...all.map(e => e.x + e.w)) - x0, h: Math.max(...all.map(e => e.y + e.h)) - y0 };
  const size = paneSize();
  let scale = Math.min(size.w / e.w, size.h / e.h) * 0.96;
  if (scale >= 1) scale = Math.floor(scale); // whole screen pixels per pixel when it can
  view.scale = Math.min(maxScale, Math.max(minScale, scale));
  view.ox = Math.round((size.w - e.w * view.scale) / 2 - e.x * view.scale);
  view.oy = Math.round((size.h - e.h * view.scale) / 2 - e.y * view.scale);
  view.placed = true;
  view.w = size.w; view.h = size.h;
  scheduleDraw();
}

export function oneToOne() {
  const size = paneSize();
  setScale(1, size.w / 2, size.h / 2);
  view.ox = Math.round(view.ox); view.oy = Math.round(view.oy);
}

// Keys zoom around the mouse when it is over a pane, buttons around the centre.
export function zoomBy(factor) {
  const size = paneSize();
  setScale(view.scale * factor, mouse.pane ? mouse.x : size.w / 2, mouse.pane ? mouse.y : size.h / 2);
}

// A resized window (or panes resized by the page's own layout: the header
// wrapping, the caption, compare) keeps the image point at the view's centre.
function keepCentre() {
  const size = paneSize();
  if (!size.w || !size.h) return; // hidden for a moment (a screenshot's resize): nothing to keep
  if (view.w && view.h && (size.w !== view.w || size.h !== view.h)) {
    view.ox += (size.w - view.w) / 2; view.oy += (size.h - view.h) / 2;
  }
  view.w = size.w; view.h = size.h;
}

export function resized() {
  keepCentre();
  scheduleDraw();
}

// Ready to show: its pixels decoded and its calls fetched once.
export function ready(f, following) {
  if (!f) return false;
  const r = f.picture ? cache.raster(f.picture, following) : true;
  const calls = f.figure ? (cache.shapes(f.figure), cache.figure(f.figure.id)) : true;
  return Boolean(r && calls);
}

// Differences between the rasters of the two compared frames, aligned at
// their top-left corners, beyond the tolerance: a mask and a count, kept
// until either raster or the tolerance changes.
let diffCache = null;
export function differences(a, b, tolerance) {
  if (diffCache && diffCache.a === a && diffCache.b === b && diffCache.tolerance === tolerance) return diffCache;
  const w = Math.min(a.width, b.width), h = Math.min(a.height, b.height);
  const canvas = document.createElement("canvas");
  canvas.width = Math.max(1, w); canvas.height = Math.max(1, h);
  const image = canvas.getContext("2d").createImageData(canvas.width, canvas.height);
  const rgba = new Uint32Array(image.data.buffer);
  let count = 0, first = null;
  for (let y = 0; y < h; ++y) {
    for (let x = 0; x < w; ++x) {
      if (Math.abs(shadeOf(a, a.values[y * a.width + x]) - shadeOf(b, b.values[y * b.width + x])) > tolerance) {
        rgba[y * canvas.width + x] = 0xc0ff00ff; // magenta, three quarters opaque
        if (!count++) first = [x, y];
      }
    }
  }
  canvas.getContext("2d").putImageData(image, 0, 0);
  diffCache = { a, b, tolerance, canvas, count, first, w, h, sameSize: a.width === b.width && a.height === b.height };
  return diffCache;
}
export const forgetDifferences = () => { diffCache = null; };

export function draw() {
  pending = false;
  let frames = paneFrames();
  // Blinking shows A and B in turn in one pane, at the same place.
  // Blinking shows A and B in turn in one pane; mixing shows B over A, half
  // transparent, in one pane.
  if (model.compare && display.blink) frames = [frames[display.blinkB ? 1 : 0]];
  else if (model.compare && display.mix) frames = [frames[0]];
  ensurePanes(Math.max(1, frames.length));
  keepCentre();
  const first = frames[0];
  // A frame is fitted when it is the first, or its size differs from the one
  // fitted before, unless the user locked the zoom.
  if (first && ready(first, model.follow)) {
    const e = extent(first), size = e.w + "x" + e.h;
    if (!view.placed || (!view.locked && view.fitted !== size)) fit();
    view.fitted = size;
  }
  let diff = null;
  const all = paneFrames();
  if (model.compare && display.diff && all[0] && all[1] && all[0].picture && all[1].picture) {
    const a = cache.raster(all[0].picture), b = cache.raster(all[1].picture);
    if (a && b) diff = differences(a, b, display.tolerance);
  }
  visiblePanes().forEach((pane, i) => drawPane(pane, frames[i] || null, diff));
  $("zoom").textContent = (view.scale >= 1 ? Math.round(view.scale * 100) : (view.scale * 100).toFixed(1)) + "%" +
                          (view.locked ? " locked" : "");
  caption(all, diff);
  hooks.drawn();
}

function drawPane(pane, f, diff) {
  pane.frame = f;
  const c = pane.canvas, cw = pane.el.clientWidth, ch = pane.el.clientHeight;
  const ratio = window.devicePixelRatio || 1;
  if (!f) {
    pane.shown = null;
    delete pane.el.dataset.drawn;
    pane.label.textContent = hooks.empty();
    sizeCanvas(c, cw, ch, ratio).clearRect(0, 0, cw, ch);
    return;
  }
  // Not in yet: what the pane shows stays.
  if (!ready(f, model.follow)) { delete pane.el.dataset.drawn; return; }
  pane.shown = f;
  const cx = sizeCanvas(c, cw, ch, ratio);
  cx.fillStyle = "#111";
  cx.fillRect(0, 0, cw, ch);
  const mixed = model.compare && display.mix && !display.blink ? paneFrames()[1] : null;
  pane.label.textContent = (model.compare ? (display.blink ? (display.blinkB ? "B: " : "A: ") : pane === panes[0] ? "A: " : "B: ") : "") +
                           frameName(f) + (mixed ? " with B: " + frameName(mixed) + " over it, half transparent" : "");
  const s = view.scale;
  let r = null;
  if (f.picture) {
    r = cache.raster(f.picture);
    paint(cx, pane, r, f.picture, cw, ch, ratio, "window");
    const rb = mixed && mixed.picture ? cache.raster(mixed.picture) : null;
    if (rb) { cx.globalAlpha = 0.5; paint(cx, pane, rb, mixed.picture, cw, ch, ratio, "windowB"); cx.globalAlpha = 1; }
    if (diff && !display.blink) drawDiff(cx, diff, f.picture, cw, ch);
    if (r.format === 1 && s * ratio >= bitsFrom) drawPadding(cx, r, f.picture, cw, ch);
  }
  const list = f.figure ? cache.shapes(f.figure) : [];
  if (display.overlays && list.length) {
    const hover = mouse.pane === pane ? mouse.shape : null;
    drawShapes(cx, list, cw, ch, null);
    if (hover && list.includes(hover)) { // a faint halo, then the call in its own colour
      cx.globalAlpha = 0.45;
      drawShapes(cx, [hover], cw, ch, "#fff");
      cx.globalAlpha = 1;
      drawShapes(cx, [hover], cw, ch, null);
    }
  }
  hooks.decorate(cx, pane);
  // Values last: the halo of a call never hides them.
  if (r && s * ratio >= valueFrom) writeValues(cx, r, f.picture, cw, ch);
  const calls = f.figure ? cache.figure(f.figure.id) : null;
  if (!f.figure || (calls && calls.count === f.figure.shapes)) {
    pane.el.dataset.drawn = f.key;
    if (pane === panes[0]) noteDrawn(f.key);
  } else {
    delete pane.el.dataset.drawn;
  }
}

function sizeCanvas(c, cw, ch, ratio) {
  if (c.width !== Math.round(cw * ratio) || c.height !== Math.round(ch * ratio)) {
    c.width = Math.round(cw * ratio); c.height = Math.round(ch * ratio);
  }
  const cx = c.getContext("2d");
  cx.setTransform(ratio, 0, 0, ratio, 0, 0);
  cx.imageSmoothingEnabled = false;
  return cx;
}

// The visible part of a raster's pyramid level, through the display table,
// in a canvas the pane keeps while nothing it depends on changed.
function paint(cx, pane, r, p, cw, ch, ratio, slot) {
  const s = view.scale;
  const k = s * ratio >= 1 ? 0 : Math.min(30, Math.floor(Math.log2(1 / (s * ratio))));
  const L = cache.level(r, k), f = r.width / L.width; // image pixels per level pixel
  const ls = s * f, lx = p.x * s + view.ox, ly = p.y * s + view.oy;
  const i0 = Math.max(0, Math.floor(-lx / ls)), j0 = Math.max(0, Math.floor(-ly / ls));
  const i1 = Math.min(L.width, Math.ceil((cw - lx) / ls)), j1 = Math.min(L.height, Math.ceil((ch - ly) / ls));
  if (i1 <= i0 || j1 <= j0) return;
  const key = [r.id, r.values.length, k, lutVersion, i0, j0, i1, j1].join();
  let w = pane[slot];
  if (!w || w.r !== r || w.key !== key) {
    const ww = i1 - i0, wh = j1 - j0;
    if (!w) w = pane[slot] = { canvas: document.createElement("canvas") };
    if (w.canvas.width < ww || w.canvas.height < wh) {
      w.canvas.width = Math.max(w.canvas.width, ww); w.canvas.height = Math.max(w.canvas.height, wh);
    }
    // The pixels' buffer is kept while the window's size stays: a new one of
    // a few megabytes for every repaint costs as much as filling it.
    if (!w.image || w.image.width !== ww || w.image.height !== wh) {
      w.image = new ImageData(ww, wh); w.words = new Uint32Array(w.image.data.buffer);
    }
    const image = w.image, out = w.words;
    const bit = L.scale === 255, src = L.shades, t = bit ? bitLut : lut; // 1-bit values, not yet shades
    for (let j = j0, o = 0; j < j1; ++j) {
      for (let i = j * L.width + i0, end = j * L.width + i1; i < end; ++i) out[o++] = t[src[i]];
    }
    w.canvas.getContext("2d").putImageData(image, 0, 0);
    w.r = r; w.key = key;
  }
  // Zoomed in, edges sit on whole screen pixels: a screen pixel shows the
  // image pixel under its centre. Zoomed out, the level is smoothed down.
  const crisp = k === 0 && s * ratio >= 1;
  const X = i => (crisp ? Math.ceil(lx + i * ls - .5) : lx + i * ls), Y = j => (crisp ? Math.ceil(ly + j * ls - .5) : ly + j * ls);
  cx.imageSmoothingEnabled = !crisp;
  cx.imageSmoothingQuality = "high";
  cx.drawImage(w.canvas, 0, 0, i1 - i0, j1 - j0, X(i0), Y(j0), X(i1) - X(i0), Y(j1) - Y(j0));
  cx.imageSmoothingEnabled = false;
}

function drawDiff(cx, diff, p, cw, ch) {
  const s = view.scale, lx = p.x * s + view.ox, ly = p.y * s + view.oy;
  const i0 = Math.max(0, Math.floor(-lx / s)), j0 = Math.max(0, Math.floor(-ly / s));
  const i1 = Math.min(diff.w, Math.ceil((cw - lx) / s)), j1 = Math.min(diff.h, Math.ceil((ch - ly) / s));
  if (i1 <= i0 || j1 <= j0) return;
  const X = i => Math.ceil(lx + i * s - .5), Y = j => Math.ceil(ly + j * s - .5);
  cx.drawImage(diff.canvas, i0, j0, i1 - i0, j1 - j0, X(i0), Y(j0), X(i1) - X(i0), Y(j1) - Y(j0));
}

// The bits past a 1-bit row's width, as the host sent them: clear ones slate
// blue, set ones orange, each with a dot so they never pass for pixels.
export const paddingColours = { clear: "#2e3a66", set: "#ff8c1a" };
function drawPadding(cx, r, p, cw, ch) {
  const s = view.scale, bits = r.stride * 8;
  if (bits === r.width) return;
  const lx = p.x * s + view.ox, ly = p.y * s + view.oy;
  const i0 = Math.max(r.width, Math.floor(-lx / s)), i1 = Math.min(bits, Math.ceil((cw - lx) / s));
  const j0 = Math.max(0, Math.floor(-ly / s)), j1 = Math.min(r.height, Math.ceil((ch - ly) / s));
  const X = i => Math.ceil(lx + i * s - .5), Y = j => Math.ceil(ly + j * s - .5);
  for (let j = j0; j < j1; ++j) {
    for (let i = i0; i < i1; ++i) {
      const set = bitAt(r, i, j).set;
      cx.fillStyle = set ? paddingColours.set : paddingColours.clear;
      cx.fillRect(X(i), Y(j), X(i + 1) - X(i), Y(j + 1) - Y(j));
      if (s >= 12) {
        cx.fillStyle = set ? "#000" : "#8896c8";
        const d = Math.max(1, Math.floor(s / 8));
        cx.fillRect(Math.floor((X(i) + X(i + 1) - d) / 2), Math.floor((Y(j) + Y(j + 1) - d) / 2), d, d);
      }
    }
  }
}

// Values in their cells, dark on light shown colours and light on dark ones.
function writeValues(cx, r, p, cw, ch) {
  const s = view.scale, lx = p.x * s + view.ox, ly = p.y * s + view.oy;
  const i0 = Math.max(0, Math.floor(-lx / s)), j0 = Math.max(0, Math.floor(-ly / s));
  const i1 = Math.min(r.width, Math.ceil((cw - lx) / s)), j1 = Math.min(r.height, Math.ceil((ch - ly) / s));
  cx.font = Math.min(14, Math.floor(s / 3)) + "px monospace";
  cx.textAlign = "center";
  cx.textBaseline = "middle";
  for (let j = j0; j < j1; ++j) {
    for (let i = i0; i < i1; ++i) {
      const value = r.values[j * r.width + i], c = lut[shadeOf(r, value)];
      const light = (c & 255) * 0.3 + ((c >>> 8) & 255) * 0.59 + ((c >>> 16) & 255) * 0.11 >= 128;
      cx.fillStyle = light ? "#000" : "#fff";
      cx.fillText(String(value), lx + (i + .5) * s, ly + (j + .5) * s);
    }
  }
}

// Lines one screen pixel wide sit on the screen pixel under their pixel's
// centre, so they stay crisp and inside that pixel at every zoom.
export function drawShapes(cx, list, cw, ch, highlight, v = view) {
  const s = v.scale;
  const X = x => (x + .5) * s + v.ox, Y = y => (y + .5) * s + v.oy;
  const snap = t => Math.floor(t) + .5;
  const vx0 = -v.ox / s - 1, vy0 = -v.oy / s - 1, vx1 = (cw - v.ox) / s + 1, vy1 = (ch - v.oy) / s + 1;
  for (const sh of list) {
    const b = sh.box, pad = sh.width + (sh.label ? 1e9 : 0); // text may be wider than guessed
    if (b.x + b.w + pad < vx0 || b.y + b.h + pad < vy0 || b.x - pad > vx1 || b.y - pad > vy1) continue;
    const colour = highlight || sh.colour;
    const own = sh.width > 1 ? Math.max(1, sh.width * s) : 1;
    const lw = highlight ? own + 4 : own;
    const thin = lw === 1 ? snap : t => t;
    cx.strokeStyle = colour; cx.lineWidth = lw; cx.lineCap = "square";
    if (sh.segs.length) {
      cx.beginPath();
      for (const g of sh.segs) { cx.moveTo(thin(X(g[0])), thin(Y(g[1]))); cx.lineTo(thin(X(g[2])), thin(Y(g[3]))); }
      cx.stroke();
    }
    for (const r of sh.rects) {
      const x0 = thin(X(r[0])), y0 = thin(Y(r[1])), x1 = thin(X(r[2])), y1 = thin(Y(r[3]));
      if (sh.fill && !highlight) { cx.fillStyle = sh.fill; cx.fillRect(x0, y0, x1 - x0, y1 - y0); }
      cx.strokeRect(x0, y0, x1 - x0, y1 - y0);
    }
    if (sh.circle) {
      cx.beginPath();
      cx.arc(X(sh.circle[0]), Y(sh.circle[1]), Math.max(.5, sh.circle[2] * s), 0, 2 * Math.PI);
      cx.stroke();
    }
    if (sh.pixels.length) {
      cx.fillStyle = colour;
      const size = Math.max(1, s);
      for (const p of sh.pixels) {
        const x = p[0] * s + v.ox, y = p[1] * s + v.oy;
        if (x > -size && y > -size && x < cw && y < ch) cx.fillRect(Math.floor(x), Math.floor(y), size, size);
      }
    }
    if (sh.label) {
      cx.fillStyle = colour;
      cx.font = Math.max(1, 12 * s) + "px monospace";
      cx.textAlign = "left"; cx.textBaseline = "hanging";
      cx.fillText(sh.text, sh.label[0] * s + v.ox, sh.label[1] * s + v.oy);
    }
  }
}

function caption(frames, diff) {
  const c = $("caption");
  const describe = f => {
    if (!f) return "no frame";
    const s = model.sessions.get(f.session);
    const who = "session " + f.session + (s ? " (" + s.client + ")" : "") + " " + since(f);
    const calls = f.figure ? f.figure.shapes + " calls" : "no calls";
    if (!f.picture) return frameName(f) + " \u2014 " + who + " \u2014 " + calls;
    const p = f.picture;
    return frameName(f) + " \u2014 " + who + " \u2014 " + p.width + "\u00d7" + p.height + " " +
           (formats[p.format] || p.format) + " at " + p.x + "," + p.y + " \u2014 " + calls + " \u2014 ";
  };
  const parts = [];
  // The count first: it stays in sight however long the names are.
  if (diff) {
    const note = document.createElement("span");
    note.id = "difference";
    note.dataset.count = diff.count;
    note.textContent = diff.count + " pixels differ" + (display.tolerance ? " by more than " + display.tolerance : "") +
      (diff.sameSize ? "" : " (sizes differ: aligned at the top-left corner, compared over " + diff.w + "\u00d7" + diff.h + ")") +
      (diff.first ? "; first at " + diff.first.join(",") : "") + " \u2014 ";
    parts.push(note);
  } else if (model.compare && display.diff) {
    parts.push("differences need two rasters \u2014 ");
  }
  frames.forEach((f, i) => {
    const span = document.createElement("span");
    span.className = "frame";
    span.append((model.compare ? (i ? "B: " : "A: ") : "") + describe(f));
    if (f && f.picture) {
      const a = document.createElement("a");
      a.href = routes.pngHref(f.picture.id, model.run);
      a.textContent = "PNG";
      span.append(a);
    }
    parts.push(span);
  });
  c.replaceChildren(...parts);
}

// Screen point in a pane -> image point.
export const toImage = (x, y) => [(x - view.ox) / view.scale, (y - view.oy) / view.scale];

// When each frame was first drawn whole (performance.now()), for the tests.
const drawnAt = new Map(), drawnWaiters = new Map();
function noteDrawn(key) {
  if (!drawnAt.has(key)) drawnAt.set(key, performance.now());
  const waiters = drawnWaiters.get(key);
  if (waiters) { drawnWaiters.delete(key); for (const w of waiters) w(); }
}
export const firstDrawn = key => drawnAt.get(key);
export const whenDrawn = key => new Promise(resolve => {
  const p = panes[0];
  if (p && p.el.dataset.drawn === key) { resolve(); return; }
  if (!drawnWaiters.has(key)) drawnWaiters.set(key, []);
  drawnWaiters.get(key).push(resolve);
});

export function resetForRun() {
  diffCache = null;
  for (const p of panes) { delete p.el.dataset.drawn; p.window = null; p.windowB = null; p.shown = null; }
}
