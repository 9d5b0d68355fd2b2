// The wiring: the push of news and the timeline fetched after it, what
// opening, stepping and comparing do across the modules, the view kept in the
// address's fragment, and the hook the browser tests read the page through.
import * as routes from "./routes.js";
import * as cache from "./cache.js";
import * as timeline from "./timeline.js";
import { model, paneFrames, positionOf } from "./timeline.js";
import * as view from "./view.js";
import * as list from "./list.js";
import * as tools from "./tools.js";
import * as controls from "./controls.js";
import * as link from "./link.js";
import { firstDifference } from "./runs.js";
import * as histogram from "./histogram.js";

const $ = id => document.getElementById(id);

// ---- opening, stepping, comparing -------------------------------------------

// Frames fetched ahead of a step: both neighbours, then most of them the way
// the user is going, pixels and calls.
const aheadWindow = 192;
function fetchAhead(i) {
  const pictures = [], figures = [];
  const add = f => { if (f && f.picture) pictures.push(f.picture); if (f && f.figure) figures.push(f.figure); };
  for (const j of [i - 1, i + 1, i - 2, i + 2]) add(model.shown[j]);
  for (let k = 3; k <= aheadWindow; ++k) add(model.shown[i + k * model.heading]);
  cache.ahead(pictures);
  cache.aheadFigures(figures.slice(0, 8));
}

// Opens a frame. follow: stay on the newest frame as new ones arrive.
function open(key, follow) {
  model.selected = key;
  model.follow = follow;
  model.acted = true;
  const i = positionOf(key);
  if (i >= 0) { list.reveal(i); fetchAhead(i); }
  list.render();
  renderControls();
  // Stepping draws at once when the pixels are in (they were fetched ahead):
  // waiting for the next animation frame would add up to 16 ms a step.
  const f = model.byKey.get(key);
  if (!model.compare && view.ready(f, follow)) view.draw(); else view.scheduleDraw();
  tools.scheduleUpdate();
  saveLink();
}

function step(by) {
  model.heading = by;
  const n = model.shown.length;
  if (!n) return;
  const i = positionOf(model.selected);
  const next = model.shown[Math.max(0, Math.min(n - 1, (i < 0 ? n - 1 : i) + by))];
  open(next.key, false);
}

function goEnd(end) {
  const n = model.shown.length;
  if (n) open(model.shown[end ? n - 1 : 0].key, end && model.follow);
}

function setFollow(on) {
  model.follow = on;
  if (on && model.shown.length) open(model.shown[model.shown.length - 1].key, true);
  else renderControls();
}

// Clicking the newest row while following live keeps following.
function clickRow(key) {
  const newest = timeline.newest();
  open(key, model.follow && newest !== null && newest.key === key);
}

function pickFor(which, key) {
  model.pick[which] = key;
  if (!model.compare) setCompare(true); else { list.render(); view.scheduleDraw(); saveLink(); }
}

function setCompare(on) {
  model.compare = on;
  $("compare").checked = on;
  if (on) {
    const i = positionOf(model.selected);
    if (!model.byKey.has(model.pick.a)) model.pick.a = model.selected;
    if (!model.byKey.has(model.pick.b) || model.pick.b === model.pick.a) {
      const other = model.shown[i - 1] || model.shown[i + 1];
      model.pick.b = other ? other.key : model.pick.a;
    }
  } else setBlink(false);
  list.render();
  view.scheduleDraw();
  saveLink();
}

let blinkTimer = null;
function setBlink(on) {
  $("blink").checked = on;
  clearInterval(blinkTimer);
  blinkTimer = null;
  view.setDisplay({ blink: on, blinkB: false });
  if (on) {
    if (!model.compare) setCompare(true);
    blinkTimer = setInterval(() => view.setDisplay({ blinkB: !view.display.blinkB }), 500);
  }
}

// Compare: centres the view on the first differing pixel, and names the
// first differing row and run of A.
function jumpToDifference() {
  const [a, b] = paneFrames().map(f => (f && f.picture ? cache.raster(f.picture) : null));
  if (!a || !b) return;
  const d = firstDifference(a, b);
  const note = $("note");
  if (!d) { note.textContent = "A and B agree over their common part"; return; }
  view.centreOn(d.x + .5, d.y + .5, Math.max(view.view.scale, 16));
  note.textContent = "first difference: row " + d.y + ", x " + d.x +
    (d.run ? "; A's run there: " + (a.format === 1 ? (d.run.value ? "white " : "black ") : "value " + d.run.value + " ") + d.run.start + "+" + d.run.length : "");
}

function goTo(text) {
  const t = text.trim().toLowerCase();
  const key = /^\d+$/.test(t) ? "p" + t : /^[pf]\d+$/.test(t) ? t : null;
  const note = $("goto-note");
  if (!key || !model.byKey.has(key)) { note.textContent = key ? "not kept" : "an id: 12, p12 or f3"; return; }
  if (positionOf(key) < 0) { // filtered out: the filters go, the frame is what was asked for
    $("session-filter").value = ""; $("label-filter").value = "";
    readFilters();
  }
  note.textContent = "";
  open(key, false);
}

function readFilters() {
  model.filter = { session: $("session-filter").value, label: $("label-filter").value };
  timeline.applyFilters();
}

function filtersChanged() {
  readFilters();
  if (model.follow) setFollow(true); else { list.render(); renderControls(); }
}

function renderControls() {
  const n = model.shown.length, i = positionOf(model.selected);
  const scrub = $("scrub");
  // Paused, nothing moves: the scrubber keeps its range until the user acts.
  if (model.follow || model.scrubMax === undefined || model.acted) {
    model.scrubMax = Math.max(0, n - 1);
    model.acted = false;
  }
  scrub.max = model.scrubMax;
  if (i >= 0) scrub.value = i;
  const live = $("live");
  live.textContent = model.follow ? "\u25cf LIVE" : "\u275a\u275a PAUSED";
  live.className = model.follow ? "live" : "paused";
  $("position").textContent = (i >= 0 ? i + 1 : "\u2013") + " / " + n +
    (model.shown !== model.frames ? " (of " + model.frames.length + ")" : "");
}

// ---- links and export ---------------------------------------------------------

function linkState() {
  const [x, y] = view.centre(), d = view.display;
  const s = { frame: model.selected, zoom: view.view.scale, at: [x, y], levels: [d.lo, d.hi],
              threshold: d.threshold, map: d.map };
  if (model.compare) s.compare = [model.pick.a, model.pick.b];
  return s;
}

// The fragment follows the view, without a new history entry for each move.
let linkPending = null;
function saveLink() {
  if (wanted || !model.selected) return;
  clearTimeout(linkPending);
  linkPending = setTimeout(() => {
    const hash = link.format(linkState());
    if (location.hash !== hash) history.replaceState(null, "", hash);
  }, 150);
}

// A link's view waits for its frame: opened (paused) once the timeline lists it.
let wanted = null;
function takeLink(hash) {
  const s = link.parse(hash);
  if (!s.frame) { wanted = null; return; }
  wanted = s;
  if (s.levels) view.setDisplay({ lo: s.levels[0], hi: s.levels[1] });
  view.setDisplay({ threshold: s.threshold != null ? s.threshold : null, map: s.map || "grey" });
  tools.setLevels(view.display.lo, view.display.hi);
  applyWanted();
}

function applyWanted() {
  const s = wanted;
  if (!s) return;
  if (!model.byKey.has(s.frame)) {
    // Not kept (dropped for room, or the link is from another run): the page
    // says so and goes on live, rather than wait for it for ever.
    if (model.run !== null && model.complete) { wanted = null; $("note").textContent = "the link's frame " + s.frame + " is not kept here"; }
    return;
  }
  if (positionOf(s.frame) < 0) { $("session-filter").value = ""; $("label-filter").value = ""; readFilters(); }
  wanted = null;
  if (s.compare && model.byKey.has(s.compare[0]) && model.byKey.has(s.compare[1])) {
    model.pick.a = s.compare[0]; model.pick.b = s.compare[1];
    model.compare = true; $("compare").checked = true;
  }
  open(s.frame, false);
  if (s.zoom) {
    view.view.locked = true; $("lock").checked = true; // the link's zoom, whatever the frame's size
    const size = view.paneSize();
    const at = s.at || [size.w / 2 / s.zoom, size.h / 2 / s.zoom];
    view.centreOn(at[0], at[1], s.zoom);
    view.view.fitted = null;
  }
  saveLink();
}

function copyLink() {
  const url = location.origin + location.pathname + link.format(linkState());
  if (navigator.clipboard) navigator.clipboard.writeText(url).catch(() => {});
  $("note").textContent = "link copied: " + url;
  return url;
}

// The first pane as shown, as a PNG data URL; without overlays, the frame
// drawn once more without its calls for the picture.
function viewPng(withOverlays) {
  const pane = view.visiblePanes()[0];
  if (!pane || !pane.shown) return null;
  if (withOverlays) return pane.canvas.toDataURL("image/png");
  const keep = view.display.overlays;
  view.display.overlays = false; view.draw();
  const url = pane.canvas.toDataURL("image/png");
  view.display.overlays = keep; view.draw();
  return url;
}

function savePng(withOverlays) {
  const url = viewPng(withOverlays);
  if (!url) return;
  const a = document.createElement("a");
  a.href = url;
  a.download = "pbview-" + view.visiblePanes()[0].shown.key + (withOverlays ? "" : "-raster") + ".png";
  a.click();
}

// ---- what is new, pushed -----------------------------------------------------------

function renderSessions(s) {
  model.sessions = new Map(s.sessions.map(x => [x.id, x]));
  $("sessions").replaceChildren(...s.sessions.map(x => {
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

function applyTimeline(t, s, after) {
  if (t.run !== model.run) {
    // Another pbview run: ids start again and name other pixels.
    cache.reset(t.run);
    list.forgetThumbs();
    view.resetForRun();
    tools.resetForRun();
    model.selected = null;
    timeline.forgetAll();
    if (after !== 0) return false; // asked again from the start
    model.run = t.run;
  } else if (t.removals !== model.removals && model.removals !== -1) {
    timeline.forgetAll(); // a clear took items from the middle: all again
    return false;
  }
  model.removals = t.removals;
  renderSessions(s);
  for (const item of t.items) timeline.addItem(item);
  if (after === 0) {
    // The first answer is the newest items only: the rest comes in pieces
    // once the newest frame is drawn.
    model.oldest = t.items.length ? t.items[0][1] : 0;
    model.complete = !t.items.length || model.oldest <= t.first;
    if (!model.complete) { olderWanted = true; setTimeout(loadOlderSoon, 500); }
  }
  if (t.items.length) model.last = t.items[t.items.length - 1][1];
  for (const [id, shapes] of t.growing) timeline.growFigure(id, shapes);
  const dropped = timeline.dropBefore(t.first);
  if (dropped || model.shown !== model.frames) timeline.applyFilters();
  applyWanted();
  if (model.follow || !model.byKey.has(model.selected)) {
    const newest = timeline.newest();
    model.selected = newest ? newest.key : null;
    if (newest) list.reveal(model.shown.length - 1);
    saveLink();
  }
  if (model.compare && !(model.byKey.has(model.pick.a) && model.byKey.has(model.pick.b))) setCompare(false);
  list.render();
  renderControls();
  itemsKept = s.items;
  renderState();
  view.scheduleDraw();
  return true;
}

// ---- the older part of the timeline, in pieces -----------------------------------------

// The page opens on the newest items; older ones follow newest first, a piece
// at a time, without holding up the view or the list.
const openingItems = 256, olderPiece = 10000;
let olderWanted = false, olderLoading = false;

function loadOlderSoon() {
  if (!olderWanted || olderLoading) return;
  olderWanted = false;
  olderLoading = true;
  setTimeout(loadOlder, 0);
}

async function loadOlder() {
  try {
    while (!model.complete) {
      const run = model.run, removals = model.removals, oldest = model.oldest;
      const t = await routes.timeline(0, oldest, olderPiece);
      // Another run, a clear, or all asked again meanwhile: the sync that
      // noticed starts from the newest again.
      if (t.run !== run || t.removals !== removals || model.run !== run ||
          model.removals !== removals || model.oldest !== oldest) return;
      if (!t.items.length) { model.complete = true; renderState(); break; }
      olderArrived(t.items, t.first);
      await new Promise(r => setTimeout(r, 0));
    }
    applyWanted();
  } catch (e) {
    setTimeout(() => { olderWanted = true; loadOlderSoon(); }, 1000); // the viewer may be back
  } finally {
    olderLoading = false;
  }
}

function olderArrived(items, first) {
  // The list keeps showing the rows it showed.
  const box = $("timeline"), rowH = list.rowHeight;
  const top = model.shown[Math.floor(box.scrollTop / rowH)];
  const offset = box.scrollTop % rowH;
  const joined = timeline.addOlder(items);
  for (const [was, is] of joined) {
    if (model.selected === was) model.selected = is;
    if (model.pick.a === was) model.pick.a = is;
    if (model.pick.b === was) model.pick.b = is;
  }
  model.oldest = items[0][1];
  model.complete = model.oldest <= first;
  timeline.applyFilters();
  if (top) {
    const i = positionOf(top.key);
    $("spacer").style.height = model.shown.length * rowH + "px";
    if (i >= 0) box.scrollTop = i * rowH + offset;
  }
  model.acted = true; // the places moved: the scrubber takes the new range
  list.render();
  renderControls();
  renderState();
  applyWanted();
}

let itemsKept = 0;
function renderState() {
  const st = $("state");
  st.className = "";
  st.textContent = itemsKept + " pictures and figures, " + model.frames.length + " frames" +
                   (model.complete ? "" : ", older ones on their way");
}

let syncing = false, again = false;
async function sync() {
  if (syncing) { again = true; return; }
  syncing = true;
  try {
    do {
      again = false;
      const after = model.last;
      const [t, s] = await Promise.all([routes.timeline(after, 0, after === 0 ? openingItems : 0), routes.status()]);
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
  routes.events(d => {
    // Following live, the newest picture's pixels are asked for at once, while
    // the timeline that lists it is on its way.
    if (d.picture && model.follow && d.run === model.run) {
      const [id, session, width, height, format, x, y] = d.picture;
      cache.live({ id, session, width, height, format, x, y });
    }
    sync();
  }, () => { $("state").className = "bad"; $("state").textContent = "viewer not reachable"; });
}

// ---- wiring -------------------------------------------------------------------------

cache.hooks.onScreen = id => paneFrames().some(f => f && f.picture && f.picture.id === id);
cache.hooks.arrived = () => { view.scheduleDraw(); list.render(); };
cache.hooks.landedAhead = () => { if (list.thumbsOn()) list.render(); };
// A 1-bit raster with padding bits set is flagged in the list once decoded.
let listPending = false;
cache.hooks.decoded = r => {
  if (!r.padded || listPending) return;
  listPending = true;
  requestAnimationFrame(() => { listPending = false; list.render(); });
};
view.hooks.drawn = () => {
  tools.scheduleUpdate(); saveLink();
  const pane = view.visiblePanes()[0];
  if (olderWanted && pane && pane.el.dataset.drawn === model.selected) loadOlderSoon();
};
view.hooks.decorate = tools.drawMeasure;
view.hooks.empty = () => (model.frames.length ? "no frame" : tools.emptyNote());
list.hooks.open = clickRow;
list.hooks.pick = pickFor;
list.flags.padded = f => { const r = f.picture && f.picture.format === 1 ? cache.decodedNow(f.picture.id) : null; return Boolean(r && r.padded); };
Object.assign(controls.actions, { setThumbs: list.setThumbs, open, step, goEnd, setFollow, pickFor, setCompare, setBlink, goTo,
  filtersChanged, copyLink, savePng, firstDifference: jumpToDifference });
controls.bind();
tools.bind();
$("timeline").addEventListener("scroll", () => list.render(), { passive: true });
window.addEventListener("resize", () => list.render());
// The panes change size with the window, and with the caption or the tools
// beside them: the view keeps its centre whichever it is.
new ResizeObserver(() => view.resized()).observe($("panes"));
window.addEventListener("hashchange", () => takeLink(location.hash));

// For the browser tests and for scripts: where the view is, and what it shows.
window.pbInspector = {
  view: () => Object.assign({}, view.view),
  panes: () => view.visiblePanes().map(p => {
    const b = p.canvas.getBoundingClientRect();
    return { left: b.left, top: b.top, width: b.width, height: b.height,
             frame: p.frame ? p.frame.key : null, drawn: p.el.dataset.drawn || null };
  }),
  frames: () => model.shown.map(f => f.key), // in arrival order, as filtered
  selected: () => model.selected,
  open: key => open(key, false),
  following: () => model.follow,
  complete: () => model.complete, // every kept frame listed, older pieces too
  run: () => model.run,
  // The value of pixel (x, y) of the shown raster, top row first, once loaded.
  value: (x, y) => {
    const f = model.byKey.get(model.selected), r = f && f.picture ? cache.decodedNow(f.picture.id) : null;
    return r ? r.values[y * r.width + x] : null;
  },
  whenDrawn: view.whenDrawn,
  drawnAt: view.firstDrawn,
  display: () => Object.assign({}, view.display),
  // The histogram as counted for the first pane: { scope, rect, counts[256] }.
  histogram: () => { const h = tools.currentCounts(); return h ? { scope: h.scope, rect: h.rect, counts: Array.from(h.counts) } : null; },
  // Counted from scratch in the page, timed: for the benchmark.
  timeHistogram: () => {
    const f = model.byKey.get(model.selected), r = f && f.picture ? cache.decodedNow(f.picture.id) : null;
    if (!r) return null;
    const t = performance.now(); histogram.counts(r, null); return performance.now() - t;
  },
  // A levels change drawn at once, timed: for the benchmark.
  // (Reading a pixel back makes the canvas carry out what it deferred.)
  timeRepaint: (lo, hi) => {
    const t = performance.now();
    view.setDisplay({ lo, hi }); view.draw();
    view.visiblePanes()[0].canvas.getContext("2d").getImageData(0, 0, 1, 1);
    return performance.now() - t;
  },
  // The readout, histogram and profiles brought up to date for the mouse at
  // (x, y) in the first pane, timed: what each mouse move costs.
  timeFollow: (x, y) => {
    const pane = view.visiblePanes()[0];
    Object.assign(view.mouse, { pane, x, y });
    const t = performance.now(); tools.update(); return performance.now() - t;
  },
  link: () => link.format(linkState()),
  png: withOverlays => viewPng(withOverlays),
  // The thumbnail of a row in sight, as drawn: [width, height, grey at the centre], or null.
  thumb: key => {
    const c = document.querySelector("#frames li[data-key=" + key + "] canvas.thumb");
    if (!c || c.dataset.key !== key) return null;
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let sum = 0, n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i + 3]) { sum += d[i]; ++n; }
    return { mean: n ? sum / n : null, painted: n };
  },
  tools: () => ({ pinned: tools.tools.pinned && [tools.tools.pinned.x, tools.tools.pinned.y], measure: tools.tools.measure }),
};

readFilters();
renderControls();
tools.update();
takeLink(location.hash);
// The timeline is asked for at once, not when the push first speaks: that
// would add its connection to every open.
sync();
listen();
