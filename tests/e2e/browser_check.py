#!/usr/bin/env python3
"""What a person sees: the example host draws through PlotBridge and the real
client library into pbview, then headless Chromium opens the viewer's page.
Checks that the pictures are on the page, newest first, at their own sizes,
and that the screenshot shows each one pixel for pixel as it was sent.

Usage: browser_check.py PBVIEW HOST CLIENT_DIR [--screenshot PNG]
Exits 77 (skipped, loudly) when no Chromium can be had."""

import argparse
import html.parser
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import pictures  # noqa: E402
import png  # noqa: E402
from harness import fail, say  # noqa: E402

WINDOW = (1000, 800)


def chromium(binary: str, url: str, *args: str) -> bytes:
    with tempfile.TemporaryDirectory() as profile:
        argv = [binary, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--no-proxy-server", f"--user-data-dir={profile}",
                "--force-device-scale-factor=1", "--force-color-profile=srgb",
                "--hide-scrollbars", f"--window-size={WINDOW[0]},{WINDOW[1]}",
                "--virtual-time-budget=3000", *args, url]
        if os.geteuid() == 0:
            argv.insert(1, "--no-sandbox")  # Chromium refuses root otherwise
        result = subprocess.run(argv, capture_output=True, timeout=120, cwd=profile)
        if result.returncode != 0:
            fail(f"chromium exited with {result.returncode}: {result.stderr.decode()[-2000:]}")
        return result.stdout


class Pictures(html.parser.HTMLParser):
    """The page's <img class="picture"> elements, in document order."""

    def __init__(self):
        super().__init__()
        self.found = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "img" and "picture" in (attrs.get("class") or "").split():
            self.found.append(attrs)


def locate(shot: png.Image, picture: png.Image):
    """Top-left corner where the screenshot shows the picture exactly, or None."""
    first = picture.rows[0]
    for top in range(shot.height - picture.height + 1):
        start = shot.rows[top].find(first)
        while start >= 0:
            if start % 3 == 0:
                left = start // 3
                span = slice(start, start + len(first))
                if all(shot.rows[top + y][span] == picture.rows[y] for y in range(picture.height)):
                    return left, top
            start = shot.rows[top].find(first, start + 1)
    return None


def check_viewer_png(want: pictures.Picture, image: png.Image) -> list:
    """The viewer's PNG against the raster sent: grey levels exactly; 1-bit as
    two distinct colours, set and clear bits each always the same one."""
    if (image.width, image.height) != (want.width, want.height):
        return [f"{want.name}: PNG is {image.width}x{image.height}"]
    colours = {}
    for y in range(want.height):
        for x in range(want.width):
            value, rgb = want.pixel(x, y), image.rgb(x, y)
            if want.format == 2 and rgb != (value, value, value):
                return [f"{want.name}: pixel ({x},{y}) is {rgb}, sent grey {value}"]
            if colours.setdefault(value, rgb) != rgb:
                return [f"{want.name}: bit {value} shows as {rgb} and {colours[value]}"]
    if want.format == 1 and colours.get(0) == colours.get(1):
        return [f"{want.name}: set and clear bits look alike"]
    return []


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("pbview")
    parser.add_argument("host")
    parser.add_argument("client_dir")
    parser.add_argument("--screenshot", help="also keep the page's screenshot here")
    args = parser.parse_args()

    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        harness.skip("no chromium here (./scripts/test installs the Debian package "
                     "'chromium'); the page was not checked in a browser")
    harness.private_loopback()

    problems = []
    with tempfile.TemporaryDirectory() as out, harness.Viewer(args.pbview, "--out", out) as viewer:
        env = dict(os.environ, LD_LIBRARY_PATH=os.path.abspath(args.client_dir))
        harness.run_host([os.path.abspath(args.host)], env)
        sent = pictures.expected()
        problems += harness.check_arrivals(viewer)
        status = viewer.status()
        ids = [p["id"] for p in status["pictures"]][: len(sent)]

        # The page as the browser built it, after its script ran.
        parser_ = Pictures()
        parser_.feed(chromium(browser, viewer.page, "--dump-dom").decode())
        shown = [(int(a.get("data-id", -1)), int(a.get("data-width", -1)),
                  int(a.get("data-height", -1)), a.get("src")) for a in parser_.found]
        newest_first = [(i, p.width, p.height, f"/picture/{i}.png")
                        for i, p in reversed(list(zip(ids, sent)))]
        say(f"  page shows {[s[0] for s in shown]}, newest first expected {[n[0] for n in newest_first]}")
        if shown != newest_first:
            problems.append(f"page pictures {shown}, expected {newest_first}")

        # The viewer's own PNGs (served, and written to --out), then the screenshot.
        with tempfile.TemporaryDirectory() as work:
            shot_path = os.path.join(work, "page.png")
            chromium(browser, viewer.page, f"--screenshot={shot_path}")
            with open(shot_path, "rb") as f:
                shot = png.decode(f.read())
            if args.screenshot:
                shutil.copyfile(shot_path, args.screenshot)
        places = []
        for picture_id, want in zip(ids, sent):
            served = viewer.get(f"picture/{picture_id}.png")
            image = png.decode(served)
            problems += check_viewer_png(want, image)
            written = os.path.join(out, f"{picture_id}.png")
            if not os.path.exists(written) or png.decode(open(written, "rb").read()).rows != image.rows:
                problems.append(f"{want.name}: --out has no matching {picture_id}.png")
            place = locate(shot, image)
            say(f"  {want.name} seen in the screenshot at {place}")
            if place is None:
                problems.append(f"{want.name}: not shown 1:1 in a {WINDOW[0]}x{WINDOW[1]} screenshot")
            places.append(place)
        # Reading order on screen: each picture right of the one before it on
        # the same line, or below it.
        if None not in places:
            boxes = {i: (p[0], p[1], p[0] + w.width, p[1] + w.height)
                     for i, p, w in zip(ids, places, sent)}
            order = [n[0] for n in newest_first]
            for a, b in zip(order, order[1:]):
                (al, at, ar, ab), (bl, bt, br, bb) = boxes[a], boxes[b]
                if not (bt >= ab or (bl >= ar and bt < ab and at < bb)):
                    problems.append(f"on screen picture {b} does not follow picture {a}")

    harness.conclude(problems, "the page shows every picture the host sent, in order, "
                               "pixel for pixel")


if __name__ == "__main__":
    main()
