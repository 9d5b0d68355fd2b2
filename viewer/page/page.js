// The inspector: one large view of a frame (a raster and the vector calls that
// follow it), zoomed and panned by the user alone, with the value of the pixel
// under the mouse, and two frames side by side with their differences.
//
// Everything is drawn into canvases from what the timeline lists: the raster's
// bytes as sent (/picture/<id>.raw, no PNG on the way) and the calls of its
// figure (/figure/<id>.json), drawn as vectors at the screen's resolution.
// Only the visible part of a raster is drawn, so large frames pan smoothly.
//
// The viewer pushes a note on /events whenever anything changes; the page then
// asks /timeline for the items after the last it has, so it holds every kept
// frame (in arrival order) and fetches pixels only for the frames it shows.
"use strict";

const minScale = 1 / 64, maxScale = 256;
const valueFrom = 32; // screen pixels per raster pixel from which values are written in it
const formats = { 1: "1-bit", 2: "8-bit grey" };
const $ = id => document.getElementById(id);

const state = {
  run: null, status: null, sessions: new Map(),
  frames: [], byKey: new Map(),  // every kept frame, in arrival order
  shown: [],                     // the frames that pass the filters, in order
  last: 0, first: 0, removals: -1, // what the page has of the timeline
  heading: -1,                   // the way the user last stepped
  selected: null, follow: true, overlays: true,
  compare: false, diff: false, pick: { a: null, b: null },
  view: { scale: 1, ox: 0, oy: 0, placed: false },
  mouse: null,                   // { pane, x, y } in canvas pixels
};

// ---- frames from /status ---------------------------------------------------

function frameName(f) {
  return (f.picture ? "picture " + f.picture.id : "figure " + f.figure.id) +
         (f.label ? " \u201c" + f.label + "\u201d" : "");
}

// Milliseconds since the frame's session began, as "+1.234 s".
function since(f) {
  const s = state.sessions.get(f.session);
  const ms = Math.max(0, f.time - (s ? s.start_ms : f.time));
  return "+" + (ms / 1000).toFixed(3) + " s";
}

// ---- loading pixels and calls ----------------------------------------------

const rasters = new Map();   // picture id -> raster, or a promise while loading
const figures = new Map();   // figure id -> { shapes, count }, the newest fetched
const loadingFigures = new Set();
// Decoded rasters kept, most recently used last: within this many bytes, and
// never fewer than the frames on screen and the neighbours fetched ahead.
const keepBytes = 96 << 20, keepAtLeast = 3;
let keptBytes = 0;
const rasterBytes = r => r.width * r.height * 5; // values and the RGBA canvas

// Grey value -> opaque RGBA pixel (little-endian ABGR), looked up: a table
// read is faster than building the word from shifts for every pixel.
const greyRGBA = new Uint32Array(256).map((_, v) => (0xff000000 | (v << 16) | (v << 8) | v) >>> 0);

function decodeRaster(p, bytes) {
  const w = p.width, h = p.height, bit = p.format === 1;
  const stride = bit ? ((w + 31) >>> 5) * 4 : (w + 3) & ~3;
  const values = new Uint8Array(w * h);
  const image = new ImageData(Math.max(1, w), Math.max(1, h));
  const rgba = new Uint32Array(image.data.buffer);
  for (let y = 0; y < h; ++y) {
    const row = (h - 1 - y) * stride; // rows arrive bottom-up
    const o = y * w;
    if (bit) {
      for (let x = 0; x < w; ++x) {
        const v = (bytes[row + (x >>> 3)] >>> (7 - (x & 7))) & 1;
        values[o + x] = v;
        rgba[o + x] = greyRGBA[v * 255];
      }
    } else {
      values.set(bytes.subarray(row, row + w), o);
      for (let x = 0; x < w; ++x) rgba[o + x] = greyRGBA[bytes[row + x]];
    }
  }
  // A large raster gets a canvas of its own, so panning it copies nothing;
  // small ones share one when drawn: thousands of canvases would cost the
  // page more than putting a few thousand pixels each time.
  let canvas = null;
  if (w * h > smallRaster) {
    canvas = document.createElement("canvas");
    canvas.width = w; canvas.height = h;
    canvas.getContext("2d").putImageData(image, 0, 0);
  }
  return { id: p.id, width: w, height: h, format: p.format, values, image: canvas ? null : image, canvas };
}

const smallRaster = 1 << 16;
const scratch = { canvas: document.createElement("canvas"), id: null };

// Something to draw the raster from: its canvas, or the shared one with its pixels.
function source(r) {
  if (r.canvas) return r.canvas;
  if (scratch.id !== r) {
    scratch.canvas.width = r.width; scratch.canvas.height = r.height;
    scratch.canvas.getContext("2d").putImageData(r.image, 0, 0);
    scratch.id = r;
  }
  return scratch.canvas;
}

// Keeps a decoded raster, most recently used last, within keepBytes.
function keep(p, bytes) {
  const r = decodeRaster(p, bytes);
  rasters.set(p.id, r);
  keptBytes += rasterBytes(r);
  for (const [id, old] of rasters) {
    if (keptBytes <= keepBytes || rasters.size <= keepAtLeast) break;
    if (old instanceof Promise) continue;
    rasters.delete(id);
    keptBytes -= rasterBytes(old);
  }
  // Fetched ahead, it waits; on screen, it is drawn.
  if (paneFrames().some(f => f && f.picture && f.picture.id === p.id)) scheduleDraw();
}

// Bytes fetched ahead, decoded only when their frame is shown: decoding a
// whole batch at once would stall the step it lands in.
const fetchedAhead = new Map(); // picture id -> bytes
const fetchedAheadMax = 256;

function raster(p) {
  const ahead = fetchedAhead.get(p.id);
  if (ahead) { fetchedAhead.delete(p.id); rasters.delete(p.id); keep(p, ahead); }
  const have = rasters.get(p.id);
  if (have && !(have instanceof Promise)) {
    rasters.delete(p.id); rasters.set(p.id, have); // most recently used last
    return have;
  }
  if (!have) {
    const run = state.run;
    const loading = fetch("/picture/" + p.id + ".raw?run=" + run)
      .then(r => { if (!r.ok) throw new Error(r.status); return r.arrayBuffer(); })
      .then(b => { if (run === state.run) keep(p, new Uint8Array(b)); })
      .catch(() => { if (rasters.get(p.id) === loading) rasters.delete(p.id); });
    rasters.set(p.id, loading);
  }
  return null;
}

// Small rasters ahead of where the user steps, fetched in one request: one
// round trip for dozens of frames, so stepping never waits on the network.
const aheadWindow = 192, aheadBatch = 64, aheadPixels = 1 << 18;
function fetchAhead(pictures) {
  const have = p => rasters.has(p.id) || fetchedAhead.has(p.id);
  const want = pictures.filter(p => !have(p) && p.width * p.height <= aheadPixels).slice(0, aheadBatch);
  // Asked for in batches of half a batch or more, or at once for a neighbour.
  const urgent = pictures.slice(0, 4).some(p => !have(p));
  if (!urgent && want.length < aheadBatch / 2) return;
  if (want.length < 2) { for (const p of want) raster(p); return; }
  const run = state.run;
  const loading = fetch("/pictures.raw?run=" + run + "&ids=" + want.map(p => p.id).join(","))
    .then(r => {
      if (!r.ok) throw new Error(r.status);
      const sizes = (r.headers.get("X-Sizes") || "").split(",").map(Number);
      return r.arrayBuffer().then(b => [sizes, new Uint8Array(b)]);
    })
    .then(([sizes, bytes]) => {
      let at = 0;
      want.forEach((p, i) => {
        const n = sizes[i] || 0;
        if (rasters.get(p.id) === loading) rasters.delete(p.id);
        if (run === state.run && n) fetchedAhead.set(p.id, bytes.subarray(at, at + n));
        at += n;
      });
      for (const id of fetchedAhead.keys()) {
        if (fetchedAhead.size <= fetchedAheadMax) break;
        fetchedAhead.delete(id);
      }
      if (paneFrames().some(f => f && f.picture && fetchedAhead.has(f.picture.id))) scheduleDraw();
    })
    .catch(() => { for (const p of want) if (rasters.get(p.id) === loading) rasters.delete(p.id); });
  for (const p of want) rasters.set(p.id, loading);
}

function shapes(g) {
  const have = figures.get(g.id);
  if ((!have || have.count !== g.shapes) && !loadingFigures.has(g.id)) {
    loadingFigures.add(g.id);
    const run = state.run;
    fetch("/figure/" + g.id + ".json", { cache: "no-store" })
      .then(r => r.ok ? r.json() : null)
      .then(j => {
        if (j && run === state.run) {
          const list = j.shapes.map(toShape);
          figures.set(g.id, { shapes: list, count: g.shapes, bounds: shapeBounds(list) });
          scheduleDraw();
        }
      })
      .catch(() => {})
      .finally(() => loadingFigures.delete(g.id));
  }
  return have ? have.shapes : [];
}

// ---- the calls as shapes ---------------------------------------------------

function css(colorref) {
  const c = colorref >>> 0;
  return "rgb(" + (c & 255) + "," + ((c >>> 8) & 255) + "," + ((c >>> 16) & 255) + ")";
}

// A call's values in a form to draw and to hit: segments (between pixel
// centres), rectangles, circles, pixels, texts.
function toShape(s, index) {
  const v = s.values, out = { index, call: s.call, text: s.text || "", segs: [], rects: [],
                              circle: null, pixels: [], width: 1, colour: "#fff", fill: null };
  const pairs = (from, step) => { const r = []; for (let i = from; i + step - 1 < v.length; i += step) r.push(v.slice(i, i + step)); return r; };
  switch (s.call) {
    case "DrawLine": out.segs = [v.slice(0, 4)]; out.width = v[4]; out.colour = css(v[5]); break;
    case "DrawLines": {
      const p = pairs(3, 2);
      for (let i = 1; i < p.length; ++i) out.segs.push([p[i - 1][0], p[i - 1][1], p[i][0], p[i][1]]);
      if (p.length === 1) out.pixels = p;
      out.width = v[1]; out.colour = css(v[2]); break;
    }
    case "DrawLines2": out.segs = pairs(3, 4); out.width = v[1]; out.colour = css(v[2]); break;
    case "DrawRect": out.rects = [v.slice(0, 4)]; out.colour = css(v[5]); if (v[4]) out.fill = css(v[6]); break;
    case "DrawRects": out.rects = pairs(4, 4); out.colour = css(v[2]); if (v[1]) out.fill = css(v[3]); break;
    case "DrawCircle": out.circle = [v[0], v[1], Math.max(0, v[2])]; out.width = v[3]; out.colour = css(v[4]); break;
    case "DrawPoint": out.pixels = [[v[0], v[1]]]; out.colour = css(v[2]); break;
    case "DrawPoints": out.pixels = pairs(2, 2); out.colour = css(v[1]); break;
    case "DrawString": out.label = [v[0], v[1]]; out.colour = css(v[2]); break;
    case "DrawFileImage": out.label = [v[0], v[1]]; out.text = "[file] " + out.text; out.colour = "#888"; break;
  }
  out.width = Math.max(1, out.width | 0);
  out.rects = out.rects.map(r => [Math.min(r[0], r[2]), Math.min(r[1], r[3]), Math.max(r[0], r[2]), Math.max(r[1], r[3])]);
  out.box = shapeBounds([out]) || { x: 0, y: 0, w: 0, h: 0 };
  out.describe = s.call + "(" + v.slice(0, 8).join(",") + (v.length > 8 ? ",\u2026" : "") + ")" +
                 (s.text ? " \u201c" + s.text.slice(0, 40) + "\u201d" : "");
  return out;
}

function shapeBounds(list) {
  let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
  const add = (x, y, m = 0) => { x0 = Math.min(x0, x - m); y0 = Math.min(y0, y - m);
                                 x1 = Math.max(x1, x + 1 + m); y1 = Math.max(y1, y + 1 + m); };
  for (const s of list) {
    for (const g of s.segs) { add(g[0], g[1]); add(g[2], g[3]); }
    for (const r of s.rects) { add(r[0], r[1]); add(r[2], r[3]); }
    for (const p of s.pixels) add(p[0], p[1]);
    if (s.circle) add(s.circle[0], s.circle[1], s.circle[2]);
    if (s.label) { add(s.label[0], s.label[1]); add(s.label[0] + 7 * s.text.length, s.label[1] + 14); }
  }
  return x1 > x0 ? { x: x0, y: y0, w: x1 - x0, h: y1 - y0 } : null;
}

// The frame's extent in its coordinates: the raster where it sits, and all
// its calls, inside or outside it.
function extent(f) {
  if (f.figure) shapes(f.figure);
  const calls = f.figure ? figures.get(f.figure.id) : null;
  const b = calls ? calls.bounds : null;
  if (!f.picture) return b || { x: 0, y: 0, w: 1, h: 1 };
  const p = f.picture, r = { x: p.x, y: p.y, w: p.width, h: p.height };
  if (!b) return r;
  const x0 = Math.min(r.x, b.x), y0 = Math.min(r.y, b.y);
  return { x: x0, y: y0, w: Math.max(r.x + r.w, b.x + b.w) - x0, h: Math.max(r.y + r.h, b.y + b.h) - y0 };
}

// Distance in frame units from (x, y) to what the shape draws.
function distance(s, x, y) {
  let d = Infinity;
  const seg = (ax, ay, bx, by) => {
    ax += .5; ay += .5; bx += .5; by += .5;
    const dx = bx - ax, dy = by - ay, len = dx * dx + dy * dy;
    const t = len ? Math.max(0, Math.min(1, ((x - ax) * dx + (y - ay) * dy) / len)) : 0;
    return Math.hypot(x - ax - t * dx, y - ay - t * dy);
  };
  for (const g of s.segs) d = Math.min(d, seg(g[0], g[1], g[2], g[3]) - s.width / 2);
  for (const r of s.rects) {
    if (s.fill && x >= r[0] && x <= r[2] + 1 && y >= r[1] && y <= r[3] + 1) d = 0;
    d = Math.min(d, seg(r[0], r[1], r[2], r[1]), seg(r[2], r[1], r[2], r[3]),
                 seg(r[2], r[3], r[0], r[3]), seg(r[0], r[3], r[0], r[1]));
  }
  for (const p of s.pixels) d = Math.min(d, Math.hypot(x - p[0] - .5, y - p[1] - .5) - .5);
  if (s.circle) d = Math.min(d, Math.abs(Math.hypot(x - s.circle[0] - .5, y - s.circle[1] - .5) - s.circle[2]));
  if (s.label) {
    const [lx, ly] = s.label;
    if (x >= lx && x <= lx + 7 * s.text.length && y >= ly && y <= ly + 14) d = 0;
  }
  return Math.max(0, d);
}

function shapeAt(list, x, y, scale) {
  const reach = 5 / scale; // five screen pixels
  let best = null, bestD = Infinity;
  for (const s of list) {
    const b = s.box;
    if (x < b.x - reach - s.width || x > b.x + b.w + reach + s.width ||
        y < b.y - reach - s.width || y > b.y + b.h + reach + s.width) continue;
    const d = distance(s, x, y);
    if (d <= reach && d <= bestD) { best = s; bestD = d; } // the later call is on top
  }
  return best;
}

// ---- the view ---------------------------------------------------------------

const panes = []; // { el, canvas, label, frame }

function paneFrames() {
  if (!state.compare) return [state.byKey.get(state.selected)].filter(Boolean);
  return [state.byKey.get(state.pick.a), state.byKey.get(state.pick.b)];
}

function ensurePanes(n) {
  while (panes.length < n) {
    const el = document.createElement("div");
    el.className = "pane";
    const canvas = document.createElement("canvas");
    const label = document.createElement("div");
    label.className = "label";
    el.append(canvas, label);
    $("panes").append(el);
    const pane = { el, canvas, label, frame: null };
    bindPane(pane);
    panes.push(pane);
  }
  panes.forEach((p, i) => { p.el.style.display = i < n ? "" : "none"; });
}

let drawPending = false;
function scheduleDraw() {
  if (!drawPending) { drawPending = true; requestAnimationFrame(draw); }
}

function setScale(scale, cx, cy) {
  const v = state.view;
  scale = Math.min(maxScale, Math.max(minScale, scale));
  const wx = (cx - v.ox) / v.scale, wy = (cy - v.oy) / v.scale;
  v.scale = scale; v.ox = cx - wx * scale; v.oy = cy - wy * scale;
  v.placed = true;
  scheduleDraw();
}

function paneSize() {
  const p = panes.find(p => p.el.style.display !== "none") || panes[0];
  return p ? { w: p.el.clientWidth, h: p.el.clientHeight } : { w: 1, h: 1 };
}

function fit() {
  const all = paneFrames().filter(Boolean).map(extent);
  if (!all.length) return;
  const x0 = Math.min(...all.map(e => e.x)), y0 = Math.min(...all.map(e => e.y));
  const e = { x: x0, y: y0, w: Math.max(...all.map(e => e.x + e.w)) - x0,
              h: Math.max(...all.map(e => e.y + e.h)) - y0 };
  const size = paneSize(), v = state.view;
  let scale = Math.min(size.w / e.w, size.h / e.h) * 0.96;
  if (scale >= 1) scale = Math.floor(scale); // whole screen pixels per pixel when it can
  v.scale = Math.min(maxScale, Math.max(minScale, scale));
  v.ox = Math.round((size.w - e.w * v.scale) / 2 - e.x * v.scale);
  v.oy = Math.round((size.h - e.h * v.scale) / 2 - e.y * v.scale);
  v.placed = true;
  scheduleDraw();
}

function oneToOne() {
  const size = paneSize();
  setScale(1, size.w / 2, size.h / 2);
  state.view.ox = Math.round(state.view.ox); state.view.oy = Math.round(state.view.oy);
}

// Keys zoom around the mouse when it is over a pane, buttons around the centre.
function zoomBy(factor) {
  const size = paneSize(), m = state.mouse;
  setScale(state.view.scale * factor, m ? m.x : size.w / 2, m ? m.y : size.h / 2);
}

// Differences between the rasters of the two compared frames, aligned at
// their top-left corners: a mask canvas and a count, kept until either changes.
let diffCache = null;
function differences(a, b) {
  if (diffCache && diffCache.a === a && diffCache.b === b) return diffCache;
  const w = Math.min(a.width, b.width), h = Math.min(a.height, b.height);
  const canvas = document.createElement("canvas");
  canvas.width = Math.max(1, w); canvas.height = Math.max(1, h);
  const image = canvas.getContext("2d").createImageData(canvas.width, canvas.height);
  const rgba = new Uint32Array(image.data.buffer);
  const shade = r => r.format === 1 ? 255 : 1;
  const ka = shade(a), kb = shade(b);
  let count = 0;
  for (let y = 0; y < h; ++y) {
    for (let x = 0; x < w; ++x) {
      if (a.values[y * a.width + x] * ka !== b.values[y * b.width + x] * kb) {
        rgba[y * canvas.width + x] = 0xc0ff00ff; // magenta, three quarters opaque
        ++count;
      }
    }
  }
  canvas.getContext("2d").putImageData(image, 0, 0);
  diffCache = { a, b, canvas, count, w, h, sameSize: a.width === b.width && a.height === b.height };
  return diffCache;
}

function draw() {
  drawPending = false;
  const frames = paneFrames();
  ensurePanes(Math.max(1, frames.length));
  // The first frame shown is fitted once its pixels and calls are in; after
  // that only the user moves the view.
  const first = frames[0];
  if (!state.view.placed && first && (!first.picture || raster(first.picture)) &&
      (!first.figure || figures.has(first.figure.id))) fit();
  const v = state.view;
  let diff = null;
  if (state.compare && state.diff && frames[0] && frames[1] && frames[0].picture && frames[1].picture) {
    const a = raster(frames[0].picture), b = raster(frames[1].picture);
    if (a && b) diff = differences(a, b);
  }
  panes.forEach((pane, i) => {
    if (pane.el.style.display === "none") return;
    const f = frames[i] || null;
    pane.frame = f;
    drawPane(pane, f, v, diff);
  });
  $("zoom").textContent = (v.scale >= 1 ? Math.round(v.scale * 100) : (v.scale * 100).toFixed(1)) + "%";
  caption(frames, diff);
  readout();
}

function drawPane(pane, f, v, diff) {
  const c = pane.canvas, cw = pane.el.clientWidth, ch = pane.el.clientHeight;
  const ratio = window.devicePixelRatio || 1;
  if (c.width !== Math.round(cw * ratio) || c.height !== Math.round(ch * ratio)) {
    c.width = Math.round(cw * ratio); c.height = Math.round(ch * ratio);
  }
  const cx = c.getContext("2d");
  cx.setTransform(ratio, 0, 0, ratio, 0, 0);
  cx.imageSmoothingEnabled = false;
  cx.fillStyle = "#111";
  cx.fillRect(0, 0, cw, ch);
  pane.label.textContent = f ? (state.compare ? (pane === panes[0] ? "A: " : "B: ") : "") + frameName(f) : "no frame";
  delete pane.el.dataset.drawn;
  if (!f) return;
  const s = v.scale;
  let r = null;
  if (f.picture) {
    r = raster(f.picture);
    const p = f.picture;
    // The part of the raster that is on screen, in whole pixels.
    const i0 = Math.max(0, Math.floor(-v.ox / s - p.x)), j0 = Math.max(0, Math.floor(-v.oy / s - p.y));
    const i1 = Math.min(p.width, Math.ceil((cw - v.ox) / s - p.x));
    const j1 = Math.min(p.height, Math.ceil((ch - v.oy) / s - p.y));
    if (r && i1 > i0 && j1 > j0) {
      // Edges on whole screen pixels: a screen pixel shows the raster pixel
      // under its centre, and no edge is blended with the ground.
      const X = i => Math.ceil((p.x + i) * s + v.ox - .5), Y = j => Math.ceil((p.y + j) * s + v.oy - .5);
      const part = (image, i1, j1) =>
        cx.drawImage(image, i0, j0, i1 - i0, j1 - j0, X(i0), Y(j0), X(i1) - X(i0), Y(j1) - Y(j0));
      part(source(r), i1, j1);
      if (diff && i0 < diff.w && j0 < diff.h) part(diff.canvas, Math.min(i1, diff.w), Math.min(j1, diff.h));
      if (s * ratio >= valueFrom) writeValues(cx, r, p, i0, j0, i1, j1, v);
    }
    if (!r) return;
  }
  let list = [];
  if (f.figure) list = shapes(f.figure);
  if (state.overlays && list.length) {
    const hover = state.mouse && state.mouse.pane === pane ? state.mouse.shape : null;
    drawShapes(cx, list, v, cw, ch, null);
    if (hover && list.includes(hover)) { // a white halo under the call in its own colour
      drawShapes(cx, [hover], v, cw, ch, "#fff");
      drawShapes(cx, [hover], v, cw, ch, null);
    }
  }
  // Drawn whole: the raster, and every call the status listed.
  const calls = f.figure ? figures.get(f.figure.id) : null;
  if (!f.figure || (calls && calls.count === f.figure.shapes)) {
    pane.el.dataset.drawn = f.key;
    if (pane === panes[0]) noteDrawn(f.key);
  }
}

// Values in their cells, black on light shades and white on dark ones.
function writeValues(cx, r, p, i0, j0, i1, j1, v) {
  const s = v.scale;
  cx.font = Math.min(14, Math.floor(s / 3)) + "px monospace";
  cx.textAlign = "center";
  cx.textBaseline = "middle";
  for (let j = j0; j < j1; ++j) {
    for (let i = i0; i < i1; ++i) {
      const value = r.values[j * r.width + i];
      const shade = r.format === 1 ? value * 255 : value;
      cx.fillStyle = shade >= 128 ? "#000" : "#fff";
      cx.fillText(String(value), (p.x + i + .5) * s + v.ox, (p.y + j + .5) * s + v.oy);
    }
  }
}

// Lines one screen pixel wide sit on the screen pixel under their pixel's
// centre, so they stay crisp and inside that pixel at every zoom.
function drawShapes(cx, list, v, cw, ch, highlight) {
  const s = v.scale;
  const X = x => (x + .5) * s + v.ox, Y = y => (y + .5) * s + v.oy;
  const snap = t => Math.floor(t) + .5;
  // What is on screen, in frame coordinates: calls wholly outside are skipped.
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
    const s = state.sessions.get(f.session);
    const who = "session " + f.session + (s ? " (" + s.client + ")" : "") + " " + since(f);
    const calls = f.figure ? f.figure.shapes + " calls" : "no calls";
    if (!f.picture) return frameName(f) + " \u2014 " + who + " \u2014 " + calls;
    const p = f.picture;
    return frameName(f) + " \u2014 " + who + " \u2014 " + p.width + "\u00d7" + p.height + " " +
           (formats[p.format] || p.format) + " at " + p.x + "," + p.y + " \u2014 " + calls + " \u2014 ";
  };
  const parts = [];
  frames.forEach((f, i) => {
    if (state.compare) parts.push(i ? "  B: " : "A: ");
    parts.push(describe(f));
    if (f && f.picture) {
      const a = document.createElement("a");
      a.href = "/picture/" + f.picture.id + ".png?run=" + state.run + "&download";
      a.textContent = "PNG";
      parts.push(a);
    }
  });
  if (diff) {
    const note = document.createElement("span");
    note.id = "difference";
    note.dataset.count = diff.count;
    note.textContent = "  \u2014 " + diff.count + " pixels differ" + (diff.sameSize ? "" :
      " (sizes differ: aligned at the top-left corner, compared over " + diff.w + "\u00d7" + diff.h + ")");
    parts.push(note);
  } else if (state.compare && state.diff) {
    parts.push("  \u2014 differences need two rasters");
  }
  c.replaceChildren(...parts);
}

// ---- pixel inspector -------------------------------------------------------

function readout() {
  const out = $("readout");
  const m = state.mouse;
  if (!m || !m.pane.frame) { out.replaceChildren("\u00a0"); delete out.dataset.x; return; }
  const v = state.view;
  const wx = (m.x - v.ox) / v.scale, wy = (m.y - v.oy) / v.scale;
  const x = Math.floor(wx), y = Math.floor(wy);
  const parts = ["x " + x + "  y " + y];
  out.dataset.x = x; out.dataset.y = y;
  delete out.dataset.value; delete out.dataset.shape;
  const values = [];
  paneFrames().forEach((f, i) => {
    if (!f || !f.picture) return;
    const p = f.picture, r = raster(p);
    const px = x - p.x, py = y - p.y;
    const tag = state.compare ? (i ? "B " : "A ") : "";
    if (!r || px < 0 || py < 0 || px >= p.width || py >= p.height) { parts.push("  " + tag + "outside"); return; }
    const value = r.values[py * r.width + px], shade = p.format === 1 ? value * 255 : value;
    values.push(value);
    const swatch = document.createElement("span");
    swatch.className = "swatch";
    swatch.style.background = "rgb(" + shade + "," + shade + "," + shade + ")";
    parts.push("  " + tag + "value " + value + (p.format === 1 ? " (1-bit)" : "") + " ", swatch, " shade " + shade);
  });
  if (values.length) out.dataset.value = values.join(" ");
  if (values.length === 2) parts.push(values[0] === values[1] ? "  same" : "  differ");
  const f = m.pane.frame;
  if (f.figure && state.overlays) {
    const hit = shapeAt(shapes(f.figure), wx, wy, v.scale);
    if (hit !== m.shape) { m.shape = hit; scheduleDraw(); }
    if (hit) { parts.push("  \u2014 call " + (hit.index + 1) + ": " + hit.describe); out.dataset.shape = hit.call; }
  } else if (m.shape) { m.shape = null; }
  out.replaceChildren(...parts);
}

function bindPane(pane) {
  const c = pane.canvas;
  let drag = null;
  const at = e => { const b = c.getBoundingClientRect(); return { x: e.clientX - b.left, y: e.clientY - b.top }; };
  c.addEventListener("wheel", e => {
    e.preventDefault();
    const p = at(e);
    const steps = e.deltaMode === 1 ? e.deltaY / 3 : e.deltaY / 100;
    setScale(state.view.scale * Math.pow(2, -steps / 2), p.x, p.y);
  }, { passive: false });
  c.addEventListener("pointerdown", e => {
    if (e.button !== 0) return;
    c.setPointerCapture(e.pointerId);
    drag = { x: e.clientX, y: e.clientY, ox: state.view.ox, oy: state.view.oy };
  });
  c.addEventListener("pointermove", e => {
    if (drag) {
      state.view.ox = drag.ox + e.clientX - drag.x;
      state.view.oy = drag.oy + e.clientY - drag.y;
      state.view.placed = true;
    }
    const p = at(e);
    state.mouse = { pane, x: p.x, y: p.y, shape: state.mouse && state.mouse.pane === pane ? state.mouse.shape : null };
    if (drag) scheduleDraw(); else readout();
  });
  const end = () => { drag = null; };
  c.addEventListener("pointerup", end);
  c.addEventListener("pointercancel", end);
  c.addEventListener("pointerleave", () => { if (!drag) { state.mouse = null; readout(); scheduleDraw(); } });
}

// ---- the timeline ----------------------------------------------------------------
//
// Every kept frame, oldest first, as a virtual list: only the rows in sight
// exist, so 100,000 frames scroll as smoothly as ten.

const rowHeight = 22;
const byPicture = new Map(); // picture id -> its frame
const byFigure = new Map();  // figure id -> the figure object of a frame

function addItem(item) {
  if (item[0] === "p") {
    const [, seq, id, session, time, label, width, height, format, x, y] = item;
    const f = { key: "p" + id, seq, session, time, label,
                picture: { id, session, width, height, format, x, y }, figure: null };
    byPicture.set(id, f);
    state.frames.push(f);
    state.byKey.set(f.key, f);
    return;
  }
  const [, seq, id, session, time, label, picture, shapes] = item;
  const g = { id, session, picture, shapes };
  byFigure.set(id, g);
  const owner = picture ? byPicture.get(picture) : null;
  if (owner && owner.session === session && !owner.figure) { owner.figure = g; return; }
  const f = { key: "f" + id, seq, session, time, label, picture: null, figure: g };
  state.frames.push(f);
  state.byKey.set(f.key, f);
}

function forgetAll() {
  state.frames = []; state.byKey = new Map(); state.shown = [];
  byPicture.clear(); byFigure.clear();
  state.last = 0; state.first = 0; state.removals = -1;
}

// The frames that pass the session and label filters.
function applyFilters() {
  const session = $("session-filter").value, label = $("label-filter").value.trim().toLowerCase();
  state.shown = !session && !label ? state.frames : state.frames.filter(f =>
    (!session || String(f.session) === session) && (!label || f.label.toLowerCase().includes(label)));
  state.position = new Map(state.shown.map((f, i) => [f.key, i]));
}

function positionOf(key) {
  const i = state.position.get(key);
  return i === undefined ? -1 : i;
}

// The unfiltered list grows in place: index only what is new.
function applyFiltersIndex() {
  for (let i = state.position.size; i < state.shown.length; ++i) state.position.set(state.shown[i].key, i);
}

state.position = new Map();

const list = () => $("frames");
const rowPool = [];

function makeRow() {
  const li = document.createElement("li");
  const what = document.createElement("span");
  what.className = "what";
  const a = document.createElement("button"), b = document.createElement("button");
  a.textContent = "A"; b.textContent = "B";
  a.title = "Compare: this frame on the left"; b.title = "Compare: this frame on the right";
  a.onclick = e => { e.stopPropagation(); pickFor("a", li.dataset.key); };
  b.onclick = e => { e.stopPropagation(); pickFor("b", li.dataset.key); };
  li.onclick = () => select(li.dataset.key, false);
  li.append(what, a, b);
  return li;
}

function rowText(f) {
  return frameName(f) + " \u00b7 " + since(f) + " \u00b7 " +
         (f.picture ? f.picture.width + "\u00d7" + f.picture.height + " " + (f.picture.format === 1 ? "1-bit" : "grey") : "vector") +
         (f.figure ? " \u00b7 " + f.figure.shapes + " calls" : "");
}

// Draws the rows in sight of the scrolled list. Row i is always the pool's
// element i modulo its size, so scrolling by one row rewrites one row.
function renderList() {
  const box = $("timeline"), ol = list();
  const n = state.shown.length;
  $("spacer").style.height = n * rowHeight + "px";
  const top = box.scrollTop, height = box.clientHeight || 400;
  const from = Math.max(0, Math.floor(top / rowHeight) - 5);
  const to = Math.min(n, Math.ceil((top + height) / rowHeight) + 5);
  const size = Math.ceil(height / rowHeight) + 12;
  if (rowPool.length !== size) {
    while (rowPool.length < size) rowPool.push(makeRow());
    rowPool.length = size;
    ol.replaceChildren(...rowPool);
  }
  const used = new Set();
  for (let i = from; i < to; ++i) {
    const f = state.shown[i], li = rowPool[i % size];
    used.add(li);
    if (li.dataset.key !== f.key) li.dataset.key = f.key;
    const y = i * rowHeight + "px";
    if (li.style.top !== y) li.style.top = y;
    if (li.hidden) li.hidden = false;
    const text = rowText(f);
    if (li.firstChild.textContent !== text) li.firstChild.textContent = text;
    li.classList.toggle("selected", !state.compare && f.key === state.selected);
    li.children[1].classList.toggle("on", state.compare && state.pick.a === f.key);
    li.children[2].classList.toggle("on", state.compare && state.pick.b === f.key);
  }
  for (const li of rowPool) {
    if (!used.has(li) && !li.hidden) { li.hidden = true; delete li.dataset.key; }
  }
}

// Scrolls the list just enough to show row i.
function reveal(i) {
  const box = $("timeline"), y = i * rowHeight;
  if (y < box.scrollTop) box.scrollTop = y;
  else if (y + rowHeight > box.scrollTop + box.clientHeight) box.scrollTop = y + rowHeight - box.clientHeight;
}

function renderControls() {
  const n = state.shown.length, i = positionOf(state.selected);
  const scrub = $("scrub");
  // Paused, nothing moves: the scrubber keeps its range until the user acts.
  if (state.follow || state.scrubMax === undefined || state.acted) {
    state.scrubMax = Math.max(0, n - 1);
    state.acted = false;
  }
  scrub.max = state.scrubMax;
  if (i >= 0) scrub.value = i;
  const live = $("live");
  live.textContent = state.follow ? "\u25cf LIVE" : "\u275a\u275a PAUSED";
  live.className = state.follow ? "live" : "paused";
  $("position").textContent = (i >= 0 ? i + 1 : "\u2013") + " / " + n +
    (state.shown !== state.frames ? " (of " + state.frames.length + ")" : "");
}

// Opens a frame. follow: stay on the newest frame as new ones arrive.
function select(key, follow) {
  state.selected = key;
  state.follow = follow;
  state.acted = true;
  const i = positionOf(key);
  if (i >= 0) {
    reveal(i);
    // The neighbours' pixels are fetched ahead, most of them the way the
    // user is going: stepping then waits for nothing.
    const ahead = [];
    for (const j of [i - 1, i + 1, i - 2, i + 2]) if (state.shown[j] && state.shown[j].picture) ahead.push(state.shown[j].picture);
    for (let k = 3; k <= aheadWindow; ++k) {
      const f = state.shown[i + k * state.heading];
      if (f && f.picture) ahead.push(f.picture);
    }
    fetchAhead(ahead);
  }
  renderList();
  renderControls();
  // Stepping draws at once when the pixels are in (they were fetched ahead):
  // waiting for the next animation frame would add up to 16 ms a step.
  const f = state.byKey.get(key);
  if (!state.compare && f && (!f.picture || raster(f.picture)) && (!f.figure || figures.has(f.figure.id))) draw();
  else scheduleDraw();
}

function step(by) {
  state.heading = by;
  const n = state.shown.length;
  if (!n) return;
  const i = positionOf(state.selected);
  const next = state.shown[Math.max(0, Math.min(n - 1, (i < 0 ? n - 1 : i) + by))];
  select(next.key, false);
}

function goEnd(end) {
  const n = state.shown.length;
  if (n) select(state.shown[end ? n - 1 : 0].key, end && state.follow);
}

function setFollow(on) {
  state.follow = on;
  if (on && state.shown.length) select(state.shown[state.shown.length - 1].key, true);
  else renderControls();
}

function pickFor(which, key) {
  state.pick[which] = key;
  if (!state.compare) setCompare(true); else { renderList(); scheduleDraw(); }
}

function setCompare(on) {
  state.compare = on;
  $("compare").checked = on;
  if (on) {
    const i = positionOf(state.selected);
    if (!state.byKey.has(state.pick.a)) state.pick.a = state.selected;
    if (!state.byKey.has(state.pick.b) || state.pick.b === state.pick.a) {
      const other = state.shown[i - 1] || state.shown[i + 1];
      state.pick.b = other ? other.key : state.pick.a;
    }
  }
  renderList();
  scheduleDraw();
}

function goTo(text) {
  const t = text.trim().toLowerCase();
  const key = /^\d+$/.test(t) ? "p" + t : /^[pf]\d+$/.test(t) ? t : null;
  const note = $("goto-note");
  if (!key || !state.byKey.has(key)) { note.textContent = key ? "not kept" : "an id: 12, p12 or f3"; return; }
  if (positionOf(key) < 0) { // filtered out: the filters go, the frame is what was asked for
    $("session-filter").value = ""; $("label-filter").value = "";
    applyFilters();
  }
  note.textContent = "";
  select(key, false);
}

function renderSessions(s) {
  state.sessions = new Map(s.sessions.map(x => [x.id, x]));
  const box = $("sessions");
  box.replaceChildren(...s.sessions.map(x => {
    const d = document.createElement("div");
    let text = "session " + x.id + " " + x.client + (x.title ? " \u201c" + x.title + "\u201d" : "") + " \u2014 " +
               (x.open ? "open" : "closed") + ", " + x.pictures + " pictures, " + x.shapes + " calls";
    if (x.dropped_calls) text += ", " + x.dropped_calls + " calls dropped by the client";
    if (x.dropped_bytes) text += " (" + x.dropped_bytes + " bytes)";
    d.textContent = text;
    return d;
  }));
  const filter = $("session-filter"), chosen = filter.value;
  const options = [["", "all sessions"], ...s.sessions.map(x => [String(x.id), "session " + x.id + " " + x.client])];
  if (filter.options.length !== options.length || options.some(([v, t], i) => filter.options[i].value !== v || filter.options[i].text !== t)) {
    filter.replaceChildren(...options.map(([v, t]) => { const o = document.createElement("option"); o.value = v; o.text = t; return o; }));
    filter.value = chosen;
  }
  // Every counter that is not zero, whatever its name: each one is news.
  const quiet = new Set(["version", "items", "history_bytes", "history_limit"]);
  const lines = [];
  const walk = (o, prefix) => {
    for (const [k, val] of Object.entries(o)) {
      if (quiet.has(k) || Array.isArray(val)) continue;
      if (typeof val === "number" && val !== 0) lines.push((prefix + k).replace(/_/g, " ") + ": " + val);
      else if (val && typeof val === "object") walk(val, prefix + k + " ");
    }
  };
  walk(s, "");
  $("counters").textContent = lines.join("; ");
}

// ---- what is new, pushed ----------------------------------------------------------

function applyTimeline(t, s, after) {
  if (t.run !== state.run) {
    // Another pbview run: ids start again and name other pixels.
    rasters.clear(); fetchedAhead.clear(); keptBytes = 0; figures.clear(); diffCache = null;
    state.selected = null;
    forgetAll();
    for (const p of panes) delete p.el.dataset.drawn;
    if (after !== 0) return false; // asked again from the start
    state.run = t.run;
  } else if (t.removals !== state.removals && state.removals !== -1) {
    forgetAll(); // a clear took items from the middle: all again
    return false;
  }
  state.removals = t.removals;
  state.status = s;
  renderSessions(s);
  const grew = t.items.length > 0;
  for (const item of t.items) addItem(item);
  if (t.items.length) state.last = t.items[t.items.length - 1][1];
  for (const [id, shapes] of t.growing) { const g = byFigure.get(id); if (g) g.shapes = shapes; }
  // Dropped for room: the oldest go first.
  let dropped = 0;
  while (dropped < state.frames.length && state.frames[dropped].seq < t.first) ++dropped;
  if (dropped) {
    for (const f of state.frames.slice(0, dropped)) {
      state.byKey.delete(f.key);
      if (f.picture) byPicture.delete(f.picture.id);
      if (f.figure) byFigure.delete(f.figure.id);
    }
    state.frames = state.frames.slice(dropped);
  }
  if (dropped || state.shown !== state.frames) applyFilters();
  else if (grew) applyFiltersIndex();
  if (state.follow || !state.byKey.has(state.selected)) {
    state.selected = state.shown.length ? state.shown[state.shown.length - 1].key : null;
    if (state.selected) reveal(state.shown.length - 1);
  }
  if (state.compare && !(state.byKey.has(state.pick.a) && state.byKey.has(state.pick.b))) setCompare(false);
  renderList();
  renderControls();
  const st = $("state");
  st.className = "";
  st.textContent = s.items + " pictures and figures, " + state.frames.length + " frames";
  scheduleDraw();
  return true;
}

let syncing = false, again = false;
async function sync() {
  if (syncing) { again = true; return; }
  syncing = true;
  try {
    do {
      again = false;
      const after = state.last;
      const [t, s] = await Promise.all([
        fetch("/timeline?after=" + after, { cache: "no-store" }).then(r => r.json()),
        fetch("/status?newest=0", { cache: "no-store" }).then(r => r.json())]);
      if (!applyTimeline(t, s, after)) again = true;
    } while (again);
  } catch (e) {
    $("state").className = "bad";
    $("state").textContent = "viewer not reachable";
  } finally {
    syncing = false;
  }
}

function listen() {
  const events = new EventSource("/events");
  events.onmessage = e => {
    // Following live, the newest picture's pixels are fetched at once, while
    // the timeline that lists it is on its way.
    const d = JSON.parse(e.data);
    if (d.picture && state.follow && d.run === state.run) {
      const [id, session, width, height, format, x, y] = d.picture;
      raster({ id, session, width, height, format, x, y });
    }
    sync();
  };
  events.onerror = () => { $("state").className = "bad"; $("state").textContent = "viewer not reachable"; };
}

// ---- controls ------------------------------------------------------------------

$("fit").onclick = fit;
$("one").onclick = oneToOne;
$("in").onclick = () => zoomBy(2);
$("out").onclick = () => zoomBy(0.5);
$("overlays").onchange = e => { state.overlays = e.target.checked; scheduleDraw(); readout(); };
$("live").onclick = e => { e.currentTarget.blur(); setFollow(!state.follow); }; // Space is ours
$("compare").onchange = e => setCompare(e.target.checked);
$("diff").onchange = e => { state.diff = e.target.checked; if (state.diff && !state.compare) setCompare(true); scheduleDraw(); };
$("scrub").oninput = e => { const f = state.shown[+e.target.value]; if (f) select(f.key, false); };
$("goto").onkeydown = e => { if (e.key === "Enter") { e.preventDefault(); goTo(e.target.value); } };
$("session-filter").onchange = () => { applyFilters(); if (state.follow) setFollow(true); else { renderList(); renderControls(); } };
$("label-filter").oninput = $("session-filter").onchange;
$("timeline").addEventListener("scroll", () => renderList(), { passive: true });
document.addEventListener("keydown", e => {
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  const t = e.target;
  if ((t.tagName === "INPUT" && t.type !== "checkbox" && t.type !== "range") || t.tagName === "SELECT") return;
  const toggle = (id) => { const box = $(id); box.checked = !box.checked; box.dispatchEvent(new Event("change")); };
  const keys = {
    "f": fit, "1": oneToOne, "+": () => zoomBy(2), "=": () => zoomBy(2), "-": () => zoomBy(0.5),
    "o": () => toggle("overlays"), " ": () => setFollow(!state.follow), "n": () => setFollow(!state.follow),
    "c": () => toggle("compare"), "d": () => toggle("diff"),
    "a": () => pickFor("a", state.selected), "b": () => pickFor("b", state.selected),
    "ArrowLeft": () => step(-1), "ArrowUp": () => step(-1), "k": () => step(-1),
    "ArrowRight": () => step(1), "ArrowDown": () => step(1), "j": () => step(1),
    "Home": () => goEnd(false), "End": () => goEnd(true),
    "g": () => { $("goto").focus(); $("goto").select(); },
  };
  const act = keys[e.key];
  if (act) { e.preventDefault(); act(); }
});
window.addEventListener("resize", () => { renderList(); scheduleDraw(); });

// When each frame was first drawn whole (performance.now()), for the tests.
const drawnAt = new Map();
const drawnWaiters = new Map();
function noteDrawn(key) {
  if (!drawnAt.has(key)) drawnAt.set(key, performance.now());
  const waiters = drawnWaiters.get(key);
  if (waiters) { drawnWaiters.delete(key); for (const w of waiters) w(); }
}

// For the browser tests and for scripts: where the view is, and what it shows.
window.pbInspector = {
  view: () => Object.assign({}, state.view),
  panes: () => panes.filter(p => p.el.style.display !== "none").map(p => {
    const b = p.canvas.getBoundingClientRect();
    return { left: b.left, top: b.top, width: b.width, height: b.height,
             frame: p.frame ? p.frame.key : null, drawn: p.el.dataset.drawn || null };
  }),
  frames: () => state.shown.map(f => f.key), // in arrival order, as filtered
  selected: () => state.selected,
  open: key => select(key, false),
  following: () => state.follow,
  run: () => state.run,
  // The value of pixel (x, y) of the shown raster, top row first, once loaded.
  value: (x, y) => {
    const f = state.byKey.get(state.selected), r = f && f.picture ? rasters.get(f.picture.id) : null;
    return r && !(r instanceof Promise) ? r.values[y * r.width + x] : null;
  },
  // Resolves when the first pane has drawn frame key whole.
  whenDrawn: key => new Promise(resolve => {
    const p = panes[0];
    if (p && p.el.dataset.drawn === key) { resolve(); return; }
    if (!drawnWaiters.has(key)) drawnWaiters.set(key, []);
    drawnWaiters.get(key).push(resolve);
  }),
  drawnAt: key => drawnAt.get(key),
};

applyFilters();
renderControls();
listen();
