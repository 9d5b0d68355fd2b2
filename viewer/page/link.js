// The view as the address's fragment, so reloading or sharing the address
// reopens it: #frame=p12&zoom=4&at=120.5,80&levels=10,90&threshold=128&map=viridis&compare=p3,p4
// zoom is screen pixels per image pixel, at the image point at the view's
// centre. Pure: tested under Node.

const number = t => (t !== "" && Number.isFinite(+t) ? +t : null);
const key = t => (/^[pf]\d{1,19}$/.test(t) ? t : /^\d{1,19}$/.test(t) ? "p" + t : null);

export function parse(hash) {
  const out = {};
  for (const part of String(hash).replace(/^#/, "").split("&")) {
    const eq = part.indexOf("=");
    if (eq < 0) continue;
    const name = decodeURIComponent(part.slice(0, eq)), value = decodeURIComponent(part.slice(eq + 1));
    const pair = value.split(",");
    switch (name) {
      case "frame": { const k = key(value); if (k) out.frame = k; break; }
      case "zoom": { const z = number(value); if (z > 0) out.zoom = z; break; }
      case "at": { const [x, y] = pair.map(number); if (pair.length === 2 && x !== null && y !== null) out.at = [x, y]; break; }
      case "levels": {
        const [lo, hi] = pair.map(number);
        if (pair.length === 2 && lo !== null && hi !== null && lo >= 0 && hi <= 255 && lo < hi) out.levels = [lo, hi];
        break;
      }
      case "threshold": { const t = number(value); if (t !== null && t >= 0 && t <= 256) out.threshold = t; break; }
      case "map": if (/^[a-z]{1,16}$/.test(value)) out.map = value; break;
      case "compare": { const [a, b] = pair.map(key); if (pair.length === 2 && a && b) out.compare = [a, b]; break; }
    }
  }
  return out;
}

const short = n => String(Math.round(n * 1000) / 1000);

export function format(s) {
  const parts = [];
  if (s.frame) parts.push("frame=" + s.frame);
  if (s.zoom) parts.push("zoom=" + short(s.zoom));
  if (s.at) parts.push("at=" + short(s.at[0]) + "," + short(s.at[1]));
  if (s.levels && !(s.levels[0] === 0 && s.levels[1] === 255)) parts.push("levels=" + s.levels.join(","));
  if (s.threshold != null) parts.push("threshold=" + s.threshold);
  if (s.map && s.map !== "grey") parts.push("map=" + s.map);
  if (s.compare) parts.push("compare=" + s.compare.join(","));
  return "#" + parts.join("&");
}
