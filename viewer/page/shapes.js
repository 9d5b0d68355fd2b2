// A figure's calls as shapes to draw and to hit: segments (between pixel
// centres), rectangles, circles, pixels and texts, in frame coordinates.
// Pure: no page, no canvas, so it is tested under Node.

export function css(colorref) {
  const c = colorref >>> 0;
  return "rgb(" + (c & 255) + "," + ((c >>> 8) & 255) + "," + ((c >>> 16) & 255) + ")";
}

export function toShape(s, index) {
  const v = s.values, out = { index, call: s.call, text: s.text || "", segs: [], rects: [],
                              circle: null, pixels: [], width: 1, colour: "#fff", fill: null };
  const pairs = (from, step) => {
    const r = [];
    for (let i = from; i + step - 1 < v.length; i += step) r.push(v.slice(i, i + step));
    return r;
  };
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

export function shapeBounds(list) {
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

// Distance in frame units from (x, y) to what the shape draws.
export function distance(s, x, y) {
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

// The shape drawn nearest (x, y) within five screen pixels; the later call
// wins a tie, as it is drawn on top.
export function shapeAt(list, x, y, scale) {
  const reach = 5 / scale;
  let best = null, bestD = Infinity;
  for (const s of list) {
    const b = s.box;
    if (x < b.x - reach - s.width || x > b.x + b.w + reach + s.width ||
        y < b.y - reach - s.width || y > b.y + b.h + reach + s.width) continue;
    const d = distance(s, x, y);
    if (d <= reach && d <= bestD) { best = s; bestD = d; }
  }
  return best;
}
