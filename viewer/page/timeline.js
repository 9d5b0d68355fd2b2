// The timeline model: every kept frame in arrival order (a raster and the
// calls that follow it, or calls alone), the ones the filters pass, and which
// frame is open. Filled from /timeline, item by item.

export const model = {
  run: null, sessions: new Map(),
  frames: [], byKey: new Map(),  // every kept frame, in arrival order
  shown: [], position: null,      // the frames that pass the filters; their places when filtered
  last: 0, removals: -1,          // what the page has of the timeline
  filter: { session: "", label: "" },
  // What is open: one frame, or two compared; follow keeps the newest open.
  selected: null, follow: true, heading: -1,
  compare: false, pick: { a: null, b: null },
};

const byFigure = new Map();  // figure id -> the figure object of a frame
// Each frame's number in arrival order: unfiltered, a frame's place is its
// number less the first kept frame's, with no map of 100,000 places to build.
let numbered = 0;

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

export function addItem(item) {
  if (item[0] === "p") {
    const [, seq, id, session, time, label, width, height, format, x, y] = item;
    const f = { key: "p" + id, n: numbered++, seq, session, time, label,
                picture: { id, session, width, height, format, x, y }, figure: null };
    model.frames.push(f);
    model.byKey.set(f.key, f);
    return;
  }
  const [, seq, id, session, time, label, picture, shapes] = item;
  const g = { id, session, picture, shapes };
  byFigure.set(id, g);
  const owner = picture ? model.byKey.get("p" + picture) : null;
  if (owner && owner.session === session && !owner.figure) { owner.figure = g; return; }
  const f = { key: "f" + id, n: numbered++, seq, session, time, label, picture: null, figure: g };
  model.frames.push(f);
  model.byKey.set(f.key, f);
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
  }
  model.frames = model.frames.slice(n);
  return true;
}

export function forgetAll() {
  model.frames = []; model.byKey = new Map(); model.shown = []; model.position = null;
  byFigure.clear();
  model.last = 0; model.removals = -1;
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
