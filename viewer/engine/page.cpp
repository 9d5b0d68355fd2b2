// The viewer's page. Everything is drawn from /status by a small script; the
// pictures are PNGs from /picture/<id>.png, the figures SVGs from
// /figure/<id>.svg. Zoom scales by whole pixels without smoothing.
#include "web.h"

namespace pbview {

// The script polls /status?newest=300 every half second and redraws only when the returned version
// differs from the one last drawn; a failed fetch shows "viewer not reachable" in red and polling
// goes on. Drawn nodes are kept in a map keyed by "p"+id for pictures and "f"+id+":"+shape count
// for figures, so an unchanged picture keeps its loaded image while a figure that gained shapes
// gets a new node whose ?n= query fetches the SVG again. Both lists are merged newest seq first
// and cut to 300; zoom multiplies each image's natural size.
const char *const page_html = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>pbview</title>
<style>
body { font: 14px sans-serif; margin: 0; background: #1e1e1e; color: #ddd; }
header { position: sticky; top: 0; background: #2b2b2b; padding: 8px 12px; display: flex;
         gap: 16px; align-items: center; border-bottom: 1px solid #444; z-index: 1; }
header h1 { font-size: 16px; margin: 0; }
main { padding: 12px; }
table { border-collapse: collapse; margin-bottom: 12px; }
td, th { border: 1px solid #444; padding: 2px 8px; text-align: left; }
.item { margin: 0 0 16px; }
.caption { color: #aaa; margin-bottom: 4px; }
.caption a { color: #8cf; }
.frame { overflow: auto; max-width: 100%; }
img.picture, img.figure { image-rendering: pixelated; image-rendering: crisp-edges;
                          display: block; background: #000; }
img.figure { background: #111; }
#state.bad { color: #f66; }
</style>
</head>
<body>
<header>
<h1>pbview</h1>
<label>Zoom <select id="zoom">
<option>1</option><option>2</option><option>3</option><option>4</option>
<option>6</option><option>8</option><option>12</option><option>16</option>
</select>&times;</label>
<span id="state">connecting&hellip;</span>
</header>
<main>
<table id="sessions"></table>
<div id="items"></div>
</main>
<script>
"use strict";
const shown = 300; // newest items drawn; the rest stay listed in /status only
let version = -1, zoom = 1, last = null;
const nodes = new Map();
const formats = { 1: "1-bit", 2: "8-bit grey" };

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  Object.assign(e, props || {});
  for (const c of children) e.append(c);
  return e;
}

function sized(img, w, h) {
  img.style.width = (w * zoom) + "px";
  img.style.height = (h * zoom) + "px";
}

function pictureNode(p, session) {
  const img = el("img", { className: "picture", src: "/picture/" + p.id + ".png",
                          alt: "picture " + p.id });
  img.dataset.id = p.id; img.dataset.width = p.width; img.dataset.height = p.height;
  img.dataset.w = p.width; img.dataset.h = p.height;
  const caption = el("div", { className: "caption" },
    "picture " + p.id + " \u2014 " + session + " \u2014 " + p.width + "\u00d7" + p.height +
    ", " + (formats[p.format] || p.format) + ", " + p.size + " bytes, " +
    new Date(p.time_ms).toLocaleTimeString() + " \u2014 ",
    el("a", { href: "/picture/" + p.id + ".png?download", download: "picture-" + p.id + ".png",
              textContent: "PNG" }));
  return el("div", { className: "item" }, caption, el("div", { className: "frame" }, img));
}

function figureNode(f, session) {
  const img = el("img", { className: "figure", src: "/figure/" + f.id + ".svg?n=" + f.shapes,
                          alt: "figure " + f.id });
  img.dataset.id = f.id;
  img.onload = () => { img.dataset.w = img.naturalWidth; img.dataset.h = img.naturalHeight;
                       sized(img, img.naturalWidth, img.naturalHeight); };
  const caption = el("div", { className: "caption" },
    "figure " + f.id + " \u2014 " + session + " \u2014 " + f.shapes + " shapes, " +
    new Date(f.time_ms).toLocaleTimeString());
  return el("div", { className: "item" }, caption, el("div", { className: "frame" }, img));
}

function render(s) {
  last = s;
  const names = new Map(s.sessions.map(x => [x.id, "session " + x.id + " (" + x.client + ")"]));
  const table = document.getElementById("sessions");
  const heads = ["session", "client", "peer", "title", "state", "pictures", "shapes",
                 "lost before"];
  table.replaceChildren(el("tr", {}, ...heads.map(t => el("th", { textContent: t }))));
  for (const x of s.sessions) {
    table.append(el("tr", {}, ...[x.id, x.client, x.peer, x.title, x.open ? "open" : "closed",
                                  x.pictures, x.shapes,
                                  x.lost_calls ? x.lost_calls + " calls, " + x.lost_bytes + " bytes"
                                               : ""].map(t => el("td", { textContent: t }))));
  }
  const pictures = s.pictures.map(p => ({
    seq: p.seq, key: "p" + p.id, make: () => pictureNode(p, names.get(p.session)) }));
  const figures = s.figures.map(f => ({
    seq: f.seq, key: "f" + f.id + ":" + f.shapes,
    make: () => figureNode(f, names.get(f.session)) }));
  const items = pictures.concat(figures).sort((a, b) => b.seq - a.seq).slice(0, shown);
  const keep = new Map();
  const list = [];
  for (const it of items) {
    const node = nodes.get(it.key) || it.make();
    keep.set(it.key, node);
    list.push(node);
  }
  nodes.clear();
  keep.forEach((v, k) => nodes.set(k, v));
  document.getElementById("items").replaceChildren(...list);
  applyZoom();
  const total = s.items;
  document.getElementById("state").className = "";
  document.getElementById("state").textContent =
    s.items + " pictures and figures" +
    (total > shown ? " (newest " + shown + " shown)" : "") +
    "; dropped " + s.dropped_pictures + " pictures to stay within " +
    Math.round(s.history_limit / 1048576) + " MB; " + s.rejected_streams + " streams rejected, " +
    s.unknown_commands + " unknown commands";
}

function applyZoom() {
  for (const img of document.querySelectorAll("img.picture, img.figure")) {
    if (img.dataset.w) sized(img, +img.dataset.w, +img.dataset.h);
  }
}

async function poll() {
  try {
    const s = await (await fetch("/status?newest=" + shown, { cache: "no-store" })).json();
    if (s.version !== version) { version = s.version; render(s); }
  } catch (e) {
    const state = document.getElementById("state");
    state.className = "bad";
    state.textContent = "viewer not reachable";
  }
  setTimeout(poll, 500);
}

// #zoom=N in the address picks the zoom at load, so a view can be linked.
const asked = /zoom=(\d+)/.exec(location.hash);
if (asked) { zoom = +asked[1]; document.getElementById("zoom").value = asked[1]; }
document.getElementById("zoom").onchange = e => {
  zoom = +e.target.value; location.hash = "zoom=" + zoom; applyZoom();
};
poll();
</script>
</body>
</html>
)html";

} // namespace pbview
