// The viewer's routes the page reads: the timeline and status, a picture's
// bytes as sent, a batch of them, a figure's calls, and the push of news.

const json = r => { if (!r.ok) throw new Error(r.status); return r.json(); };
const bytes = r => { if (!r.ok) throw new Error(r.status); return r.arrayBuffer(); };

// The items after one seq; before another and only the newest few, when asked.
export const timeline = (after, before, newest) =>
  fetch("/timeline?after=" + after + (before ? "&before=" + before : "") + (newest ? "&newest=" + newest : ""),
        { cache: "no-store" }).then(json);
export const status = () => fetch("/status?newest=0", { cache: "no-store" }).then(json);

export const picture = (id, run, signal) =>
  fetch("/picture/" + id + ".raw?run=" + run, { signal }).then(bytes).then(b => new Uint8Array(b));

// [sizes, bytes]: the pictures' bytes one after another, X-Sizes giving each
// one's size (0 for one not sent).
export const pictures = (ids, run) =>
  fetch("/pictures.raw?run=" + run + "&ids=" + ids.join(",")).then(r => {
    if (!r.ok) throw new Error(r.status);
    const sizes = (r.headers.get("X-Sizes") || "").split(",").map(Number);
    return r.arrayBuffer().then(b => [sizes, new Uint8Array(b)]);
  });

export const figure = id => fetch("/figure/" + id + ".json", { cache: "no-store" }).then(r => (r.ok ? r.json() : null));

export const pngHref = (id, run) => "/picture/" + id + ".png?run=" + run + "&download";

export function events(onNews, onError) {
  const source = new EventSource("/events");
  source.onmessage = e => onNews(JSON.parse(e.data));
  source.onerror = onError;
  return source;
}
