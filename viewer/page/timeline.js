// The timeline model: every kept frame in arrival order (a raster and the
// calls that follow it, or calls alone), the ones the filters pass, and which
// frame is open. Filled from /timeline: the newest items first, new ones
// after them as they come, and older ones before them in pieces.

export const model = {
  run: null, sessions: new Map(),
  frames: [], byKey: new Map(),  // every kept frame, in arrival order
  shown: [], position: null,      // the frames that pass the filters; their places when filtered
  last: 0, removals: -1,          // what the page has of the timeline
  oldest: 0, complete: false,     // the oldest seq it has; whether none older is kept
  filter: { session: "", label: "" },
  // What is open: one frame, or two compared; follow keeps the newest open.
  selected: null, follow: true, heading: -1,
  compare: false, pick: { a: null, b: null },
};

const byFigure = new Map();  // figure id -> the figure object of a frame
// Each frame's number in arrival order: unfiltered, a frame's place is its
// number less the first kept frame's, with no map of 100,000 places to build.
let numbered = 0;
// Frames of calls alone whose picture the page had not (yet) when they came:
// picture id -> the oldest such frame. Once an older piece brings the
// picture, the calls join its frame, as if all had come in order.
const orphans = new Map();

export function frameName(f) {
  return (f.picture ? "picture " + f.picture.id : "figure " + f.figure.id) +
         (f.label ? " \u201c" + f.label + "\u201d" : "");
}

// Milliseconds since the frame's session began, as "+1.234 s".
export function since(f) {
  const s = model.sessions.get(f.session);
  const ms = Math.max(0, f.time - (s ? s.start_ms : f.time));
  return "+" + (ms / 1000).toFixed(3) + " s";
}

// A frame of each item, in order; a figure joins its picture's frame.
function frameOf(item, byKey) {
  if (item[0] === "p") {
    const [, seq, id, session, time, label, width, height, format, x, y] = item;
    return { key: "p" + id, n: 0, seq, session, time, label,
             picture: { id, session, width, height, format, x, y }, figure: null };
  }
  const [, seq, id, session, time, label, picture, shapes] = item;
  const g = { id, session, picture, shapes };
  byFigure.set(id, g);
  const owner = picture ? byKey.get("p" + picture) : null;
  if (owner && owner.session === session && !owner.figure) { owner.figure = g; return null; }
  return { key: "f" + id, n: 0, seq, session, time, label, picture: null, figure: g, waits: Boolean(picture && !owner) };
}

export function addItem(item) {
  const f = frameOf(item, model.byKey);
  if (!f) return;
  f.n = numbered++;
  model.frames.push(f);
  model.byKey.set(f.key, f);
  if (f.waits && !orphans.has(f.figure.picture)) orphans.set(f.figure.picture, f);
}

// Items older than all the page has, in order, put before them. Returns the
// keys of frames of calls that joined their picture's frame: [old, new].
export function addOlder(items) {
  const older = [], joined = [], waiting = new Set();
  for (const item of items) {
    const f = frameOf(item, model.byKey);
    if (!f) continue;
    older.push(f);
    model.byKey.set(f.key, f);
    // The first in this piece is older than any kept for its picture.
    if (f.waits && !waiting.has(f.figure.picture)) { waiting.add(f.figure.picture); orphans.set(f.figure.picture, f); }
  }
  const gone = new Set();
  for (const f of older) {
    const o = f.picture ? orphans.get(f.picture.id) : null;
    if (!o) continue;
    orphans.delete(f.picture.id);
    if (o.seq > f.seq && o.session === f.session && !f.figure) {
      f.figure = o.figure;
      model.byKey.delete(o.key);
      gone.add(o);
      joined.push([o.key, f.key]);
    }
  }
  model.frames = older.concat(gone.size ? model.frames.filter(f => !gone.has(f)) : model.frames);
  model.frames.forEach((f, i) => { f.n = i; });
  numbered = model.frames.length;
  return joined;
}

export function growFigure(id, shapes) {
  const g = byFigure.get(id);
  if (g) g.shapes = shapes;
}

// Drops the frames older than seq first (the viewer dropped them for room);
// true when any went.
export function dropBefore(first) {
  let n = 0;
  while (n < model.frames.length && model.frames[n].seq < first) ++n;
  if (!n) return false;
  for (const f of model.frames.slice(0, n)) {
    model.byKey.delete(f.key);
    if (f.figure) byFigure.delete(f.figure.id);
    if (f.waits && orphans.get(f.figure.picture) === f) orphans.delete(f.figure.picture);
  }
  model.frames = model.frames.slice(n);
  return true;
}

export function forgetAll() {
  model.frames = []; model.byKey = new Map(); model.shown = []; model.position = null;
  byFigure.clear();
  orphans.clear();
  model.last = 0; model.removals = -1;
  model.oldest = 0; model.complete = false;
}

// The frames that pass the session and label filters.
export function applyFilters() {
  const { session, label } = model.filter;
  const l = label.trim().toLowerCase();
  if (!session && !l) { model.shown = model.frames; model.position = null; return; }
  model.shown = model.frames.filter(f =>
    (!session || String(f.session) === session) && (!l || f.label.toLowerCase().includes(l)));
  model.position = new Map(model.shown.map((f, i) => [f.key, i]));
}

export function positionOf(key) {
  if (model.position) {
    const i = model.position.get(key);
    return i === undefined ? -1 : i;
  }
  const f = model.byKey.get(key);
  return f ? f.n - model.frames[0].n : -1;
}

export const newest = () => (model.shown.length ? model.shown[model.shown.length - 1] : null);

// The frames in the panes: the open one, or the two compared.
export function paneFrames() {
  if (!model.compare) return [model.byKey.get(model.selected)].filter(Boolean);
  return [model.byKey.get(model.pick.a), model.byKey.get(model.pick.b)];
}
