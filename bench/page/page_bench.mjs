// The page's speed in headless Chromium, one table from one run: histogram,
// levels repaint, profiles following the mouse, opening on 100,000 frames and
// stepping, following a burst, and host call to frame on screen.
// Environment: PBVIEW, PICTURE_HOST, CLIENT_DIR (see run.sh).
import { spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import { createRequire } from "node:module";

const require = createRequire(process.env.NODE_PATH + "/");
const puppeteer = require("puppeteer-core");
const { PBVIEW, PICTURE_HOST, CLIENT_DIR } = process.env;
const sleep = ms => new Promise(r => setTimeout(r, ms));
const rows = [];
const row = (what, goal, value) => { rows.push([what, goal, value]); console.error(what + ": " + value); };
const median = a => [...a].sort((x, y) => x - y)[a.length >> 1];
const tenth = a => [...a].sort((x, y) => x - y)[Math.floor(a.length * 0.9)];
const ms = t => t.toFixed(1) + " ms";

async function viewer() {
  const proc = spawn(PBVIEW, ["--port", "0", "--http-port", "0"], { stdio: ["ignore", "pipe", "inherit"] });
  let line = "";
  for await (const chunk of proc.stdout) { line += chunk; if (line.includes("\n")) break; }
  const m = /engine 127\.0\.0\.1:(\d+) page (http:\/\/127\.0\.0\.1:\d+\/)/.exec(line);
  proc.stdout.resume();
  return { engine: m[1], page: m[2], async stop() { proc.kill("SIGTERM"); if (proc.exitCode === null) await once(proc, "exit"); } };
}
const host = (v, ...args) => spawnSync(PICTURE_HOST, [v.engine, ...args.map(String)],
  { env: { ...process.env, LD_LIBRARY_PATH: CLIENT_DIR }, encoding: "utf8", maxBuffer: 1 << 24 }).stdout;

const browser = await puppeteer.launch({ executablePath: "/usr/bin/chromium", headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--hide-scrollbars", "--no-proxy-server"] });

async function page(v, width = 2000, height = 1100) {
  const p = await browser.newPage();
  await p.setViewport({ width, height, deviceScaleFactor: 1 });
  await p.goto(v.page);
  return p;
}
const drawn = (p, key) => p.waitForFunction(k => (window.pbInspector.panes()[0] || {}).drawn === k, { timeout: 120000, polling: 20 }, key);
const best = async (p, f, n, ...args) => { const t = []; for (let i = 0; i < n; ++i) t.push(await p.evaluate(f, ...args)); return t; };

try {
  // Histogram counts, levels repaint and profiles on a 4096x4096 grey frame
  // shown 1:1 in a pane of about 1400x900.
  {
    const v = await viewer(), p = await page(v);
    host(v, "big");
    await drawn(p, "p1");
    await p.keyboard.press("1");
    await sleep(300);
    const pane = (await p.evaluate(() => window.pbInspector.panes()))[0];
    const h = await best(p, () => window.pbInspector.timeHistogram(), 9);
    row("histogram of 4096x4096 grey (median of 9)", "≤ 30 ms", ms(median(h)));
    const r = await best(p, () => { const lo = Math.floor(Math.random() * 100); return window.pbInspector.timeRepaint(lo, lo + 100); }, 15);
    row(`levels change repainted, ${Math.round(pane.width)}x${Math.round(pane.height)} visible (median, slowest tenth of 15)`, "≤ 16 ms", ms(median(r)) + ", " + ms(tenth(r)));
    const f = await best(p, () => window.pbInspector.timeFollow(200 + Math.random() * 800, 100 + Math.random() * 600), 30);
    row("readout and profiles for one mouse move (median, slowest tenth of 30)", "≤ 16 ms (60 Hz)", ms(median(f)) + ", " + ms(tenth(f)));
    await p.close(); await v.stop();
  }
  {
    const v = await viewer(), p = await page(v);
    host(v, "page");
    await drawn(p, "p1");
    const h = await best(p, () => window.pbInspector.timeHistogram(), 9);
    row("histogram of a 1728x2200 1-bit page (median of 9)", "≤ 10 ms", ms(median(h)));
    await p.close(); await v.stop();
  }
  // Opening on 100,000 frames, then stepping back through 200 of them.
  {
    const v = await viewer();
    host(v, "frames", 100000);
    const p = await browser.newPage();
    await p.setViewport({ width: 1400, height: 900, deviceScaleFactor: 1 });
    const t0 = Date.now();
    await p.goto(v.page);
    await drawn(p, "p100000");
    const opened = Date.now() - t0;
    const first = await p.evaluate(() => {
      const t = performance.getEntriesByType("resource").find(e => /\/timeline\?after=0(&|$)/.test(e.name));
      return t ? [t.responseEnd - t.requestStart, t.encodedBodySize] : null;
    });
    // The older frames come behind the newest, in pieces: steps go through all.
    await p.waitForFunction(() => window.pbInspector.complete() && window.pbInspector.frames().length === 100000,
                            { timeout: 120000, polling: 50 });
    const listed = Date.now() - t0;
    row("open on the newest of 100,000 frames (navigation to drawn)", "≤ 1 s", ms(opened) +
        (first ? ` (first /timeline of ${(first[1] / 1e3).toFixed(1)} kB: ${ms(first[0])}; all 100,000 listed after ${ms(listed)})` : ""));
    const steps = await p.evaluate(async () => {
      const ins = window.pbInspector, t = [];
      for (let id = 99999; id > 99799; --id) {
        const t0 = performance.now();
        document.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowLeft", bubbles: true }));
        await ins.whenDrawn("p" + id);
        t.push(performance.now() - t0);
      }
      return t;
    });
    row("a step back, key to drawn (median, slowest tenth of 200)", "≤ 50 ms, ≤ 100 ms", ms(median(steps)) + ", " + ms(tenth(steps)));
    await p.close(); await v.stop();
  }
  // Following live: 200 frames of 640x480 sent as fast as the client takes them.
  {
    const v = await viewer(), p = await page(v, 1400, 900);
    host(v, "frames", 1);
    await drawn(p, "p1");
    const last = +host(v, "burst", 200, 640, 480).trim() / 1000;
    await drawn(p, "p201");
    const r = await p.evaluate(() => ({ at: performance.timeOrigin + window.pbInspector.drawnAt("p201"),
      fetched: performance.getEntriesByType("resource").filter(e => /\/picture\/\d+\.raw/.test(e.name)).length }));
    row("burst of 200 frames 640x480: newest on screen after the host's last call", "≤ 150 ms", ms(r.at - last) + ` (${r.fetched} rasters fetched)`);
    await p.close(); await v.stop();
  }
  // Host call to frame on screen, frames 150 ms apart.
  for (const [w, h, goal, kind] of [[256, 256, "≤ 50 ms", "timed"], [640, 480, "≤ 60 ms", "timed"],
                                     [1728, 2200, "≤ 100 ms", "timed1"]]) {
    const v = await viewer(), p = await page(v, 1400, 900);
    const sent = host(v, kind, 20, w, h).trim().split("\n").map(t => +t / 1000);
    await drawn(p, "p20");
    const at = await p.evaluate(() => Array.from({ length: 20 }, (_, i) => performance.timeOrigin + window.pbInspector.drawnAt("p" + (i + 1))));
    const lat = at.map((t, i) => t - sent[i]).filter(Number.isFinite);
    row(`host call to frame on screen, ${w}x${h}${kind === "timed1" ? " 1-bit" : ""} (median of ${lat.length})`, goal, ms(median(lat)));
    await p.close(); await v.stop();
  }
} finally {
  await browser.close();
}
console.log("| What | Goal | Measured |\n|---|---|---|");
for (const [what, goal, value] of rows) console.log(`| ${what} | ${goal} | ${value} |`);
