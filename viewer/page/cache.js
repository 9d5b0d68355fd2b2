// Pixels and calls, fetched as the view needs them and ahead of where the
// user steps. Bytes are kept as sent until their frame is shown, and decoded
// then: a frame passed over costs a fetch at most, never a decode.
//
// Following live, at most one raster is in flight for the screen: a newer
// frame waits for it and only the newest waiting is fetched after it, so a
// fast host never queues fetches the page would not show.
import * as routes from "./routes.js";
import { decode, halve, baseLevel } from "./raster.js";
import { toShape, shapeBounds } from "./shapes.js";

// Set by the wiring: whether a picture is on screen now, and what to do when
// something on screen arrived.
export const hooks = { onScreen: () => false, arrived: () => {}, landedAhead: () => {}, decoded: () => {} };

let run = null;
const decoded = new Map();  // picture id -> raster, most recently used last
const sent = new Map();     // picture id -> bytes fetched, not yet decoded
const inFlight = new Map(); // picture id -> { abort, screen }
const figures = new Map();  // figure id -> { shapes, count, bounds }
const figuresLoading = new Set();
let decodedBytes = 0, sentBytes = 0, nextLive = null, batches = 0;

// Decoded within this many bytes (never fewer than the frames on screen);
// sent bytes ahead within their own budget.
const keepBytes = 160 << 20, keepAtLeast = 3, aheadBytes = 96 << 20;
const decodedSize = r => r.width * r.height * 2;

export function reset(newRun) {
  for (const f of inFlight.values()) f.abort();
  run = newRun;
  decoded.clear(); sent.clear(); inFlight.clear(); figures.clear(); figuresLoading.clear();
  decodedBytes = 0; sentBytes = 0; nextLive = null;
}

function keepSent(p, bytes) {
  sent.set(p.id, { p, bytes });
  sentBytes += bytes.length;
  for (const [id, old] of sent) {
    if (sentBytes <= aheadBytes) break;
    sent.delete(id); sentBytes -= old.bytes.length;
  }
}

function keepDecoded(r) {
  decoded.set(r.id, r);
  hooks.decoded(r);
  decodedBytes += decodedSize(r);
  for (const [id, old] of decoded) {
    if (decodedBytes <= keepBytes || decoded.size <= keepAtLeast) break;
    if (hooks.onScreen(id)) continue;
    decoded.delete(id); decodedBytes -= decodedSize(old);
  }
}

function landed(p, bytes) {
  if (hooks.onScreen(p.id)) { keepDecoded(decode(p, bytes)); hooks.arrived(); }
  else { keepSent(p, bytes); hooks.landedAhead(); }
}

// One picture by itself. screen: wanted for the screen now; stepping, the
// fetches of frames no longer on screen are let go (following live they are
// not: the newest waits for the one in flight, see live()).
function fetchOne(p, screen, letGo) {
  if (letGo) {
    for (const [id, f] of inFlight) if (f.screen && !hooks.onScreen(id)) { f.abort(); inFlight.delete(id); }
  }
  const control = new AbortController(), forRun = run;
  const entry = { abort: () => control.abort(), screen };
  inFlight.set(p.id, entry);
  routes.picture(p.id, run, control.signal)
    .then(bytes => { if (forRun === run) landed(p, bytes); })
    .catch(() => {})
    .finally(() => {
      if (inFlight.get(p.id) === entry) inFlight.delete(p.id);
      if (screen && forRun === run) followNext();
    });
}

const screenBusy = () => [...inFlight.values()].some(f => f.screen);
const has = id => decoded.has(id) || sent.has(id) || inFlight.has(id);

// The newest picture's bytes, asked for as soon as the push tells of it:
// fetched now when nothing is in flight for the screen, else after it, unless
// a newer one comes first.
export function live(p) {
  if (has(p.id)) return;
  if (screenBusy()) nextLive = p;
  else fetchOne(p, true, false);
}

function followNext() {
  const p = nextLive;
  if (!p || screenBusy()) return;
  nextLive = null;
  if (!has(p.id)) fetchOne(p, true, false);
}

// The decoded raster of picture p, or null while it is on its way (then it
// is fetched, and hooks.arrived is called when it is on screen).
export function raster(p, following) {
  const have = decoded.get(p.id);
  if (have) { decoded.delete(p.id); decoded.set(p.id, have); return have; }
  const bytes = sent.get(p.id);
  if (bytes) {
    sent.delete(p.id); sentBytes -= bytes.bytes.length;
    const r = decode(p, bytes.bytes);
    keepDecoded(r);
    return r;
  }
  if (!inFlight.has(p.id)) {
    if (following) live(p);
    else fetchOne(p, true, true);
  }
  return null;
}

// What a thumbnail is made from: the decoded raster, or one decoded from the
// bytes fetched ahead (not kept, so a scroll through the list evicts nothing);
// null while none is in, and then it is asked for.
export function thumbSource(p) {
  const have = decoded.get(p.id);
  if (have) return have;
  const bytes = sent.get(p.id);
  return bytes ? decode(p, bytes.bytes) : null;
}

export const ready = p => decoded.has(p.id) || sent.has(p.id);
export const decodedNow = id => decoded.get(id) || null;

// Level k of a raster's pyramid (0: itself in shades, each next one half the size).
export function level(r, k) {
  if (!r.pyramid) r.pyramid = [baseLevel(r)];
  while (r.pyramid.length <= k) {
    const top = r.pyramid[r.pyramid.length - 1];
    if (top.width === 1 && top.height === 1) return top;
    r.pyramid.push(halve(top));
  }
  return r.pyramid[k];
}

// Pictures ahead of where the user steps, nearest first: small ones in one
// request (one round trip for dozens), large ones one by one, two at a time,
// all within the ahead budget.
const batchMax = 64, batchBytes = 16 << 20, largeAtOnce = 2;
export function ahead(pictures) {
  let budget = aheadBytes - sentBytes;
  const small = [], large = [];
  for (const p of pictures) {
    if (has(p.id)) continue;
    const size = p.height * (p.format === 1 ? ((p.width + 31) >>> 5) * 4 : (p.width + 3) & ~3);
    if (size > budget) break;
    budget -= size;
    if (size <= batchBytes / batchMax) { if (small.length < batchMax) small.push(p); }
    else large.push(p);
  }
  let largeBusy = [...inFlight.values()].filter(f => !f.screen).length;
  for (const p of large) if (largeBusy++ < largeAtOnce) fetchOne(p, false);
  const urgent = pictures.slice(0, 4).some(p => small.includes(p));
  if (!urgent && small.length < batchMax / 2) return;
  if (small.length < 2) { for (const p of small) fetchOne(p, false); return; }
  // Two batches at most on their way: a list scrolled fast asks for every
  // page of rows it passes.
  if (batches >= 2) return;
  ++batches;
  const forRun = run, entry = { abort: () => {}, screen: false };
  for (const p of small) inFlight.set(p.id, entry);
  routes.pictures(small.map(p => p.id), run)
    .then(([sizes, bytes]) => {
      if (forRun !== run) return;
      let at = 0, shown = false;
      small.forEach((p, i) => {
        const n = sizes[i] || 0;
        if (inFlight.get(p.id) === entry) inFlight.delete(p.id);
        if (n) { keepSent(p, bytes.subarray(at, at + n)); shown = shown || hooks.onScreen(p.id); }
        at += n;
      });
      if (shown) hooks.arrived();
      hooks.landedAhead();
    })
    .catch(() => {})
    .finally(() => {
      --batches;
      for (const p of small) if (inFlight.get(p.id) === entry) inFlight.delete(p.id);
    });
}

// A figure's calls as shapes ([] until fetched; fetched again when it grew).
export function shapes(g) {
  const have = figures.get(g.id);
  if ((!have || have.count !== g.shapes) && !figuresLoading.has(g.id)) {
    figuresLoading.add(g.id);
    const forRun = run;
    routes.figure(g.id)
      .then(j => {
        if (!j || forRun !== run) return;
        const list = j.shapes.map(toShape);
        figures.set(g.id, { shapes: list, count: g.shapes, bounds: shapeBounds(list) });
        hooks.arrived();
      })
      .catch(() => {})
      .finally(() => figuresLoading.delete(g.id));
  }
  return have ? have.shapes : [];
}

export const figure = id => figures.get(id) || null;

// Figures ahead, like pictures: a step then shows its overlays at once.
export function aheadFigures(list) {
  let n = figuresLoading.size;
  for (const g of list) {
    if (n >= 4) break;
    if (!figures.has(g.id) && !figuresLoading.has(g.id)) { shapes(g); ++n; }
  }
}
