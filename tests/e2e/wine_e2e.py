#!/usr/bin/env python3
"""The Windows build, end to end: the example host with the x86-64
PlotBridge.dll and the real dg_client.dll, run under 64-bit Wine, draws over
loopback into the Linux viewer; every picture must arrive byte for byte (the
viewer's status endpoint tells) and every call of the curve with the very
coordinates the Linux build computes (the viewer's message log tells).

Then, with --exit-host (the cross build's client_host.exe, beside its
dg_client.dll and client/parking/dg_client.dll), the client's exit with its
writer stopped mid-batch, and stopped inside a send (viewer/tests/exit_check.py).

Usage: wine_e2e.py PBVIEW CROSS_BUILD_DIR [--host EXE]... [--exit-host EXE] [--wine32]
CROSS_BUILD_DIR is a MinGW build (or an unpacked bundle) holding
PlotBridge.dll, the client's dg_client.dll and, unless hosts are named with
--host (builds of examples/trace_host.c, e.g. by MSVC's rules), trace_host.exe:
x86-64, run under 64-bit Wine in a prefix of its own; or, with --wine32, i686,
run inside scripts/wine32 with the 32-bit Wine, prefix, server and network
namespace it readied.
Exits 77 (skipped, loudly) when 64-bit Wine is not installed."""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The client's exit check lives beside the client's other tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "viewer", "tests"))
import exit_check  # noqa: E402
import harness  # noqa: E402
from harness import fail  # noqa: E402

# Debian's wine64 package keeps its loader and server out of PATH.
WINE_DIRS = ["/usr/lib/wine", "/usr/lib64/wine", "/opt/wine-stable/bin"]


def find_tool(*names: str):
    for name in names:
        found = shutil.which(name) or next(
            (os.path.join(d, name) for d in WINE_DIRS if os.access(os.path.join(d, name), os.X_OK)),
            None)
        if found:
            return found
    return None


def find_one(root: str, name: str) -> str:
    # Staged copies of the test double, and the client whose writer stops
    # inside a send, are named dg_client.dll too: skip them.
    hits = [p for p in glob.glob(os.path.join(root, "**", name), recursive=True)
            if f"{os.sep}stage{os.sep}" not in p and f"{os.sep}parking{os.sep}" not in p]
    if len(hits) != 1:
        fail(f"expected one {name} under {root}, found {hits or 'none'}")
    return hits[0]


def pe_machine(path: str) -> int:
    with open(path, "rb") as f:
        data = f.read(4096)
    offset = int.from_bytes(data[0x3C:0x40], "little")
    return int.from_bytes(data[offset + 4 : offset + 6], "little")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("pbview")
    parser.add_argument("cross_build")
    parser.add_argument("--host", action="append", default=[])
    parser.add_argument("--exit-host")
    parser.add_argument("--wine32", action="store_true")
    args = parser.parse_args()

    if args.wine32:
        wine, server, machine = os.environ.get("PB_WINE32"), None, 0x14C
        if wine is None or "WINEPREFIX" not in os.environ:
            fail("--wine32 runs inside scripts/wine32, which sets PB_WINE32 and WINEPREFIX")
        # Already in the network namespace that Wine's server was started in.
        os.environ["PB_E2E_NETNS"] = "1"
    else:
        wine, server, machine = find_tool("wine64"), find_tool("wineserver64", "wineserver"), 0x8664
        if wine is None or server is None:
            harness.skip("no 64-bit Wine here (./scripts/test installs the Debian package "
                         "'wine64'); the Windows build was not run end to end")
    if not os.path.isdir(args.cross_build):
        fail(f"no cross build at {args.cross_build}")
    harness.private_loopback()

    libraries = [find_one(args.cross_build, n) for n in ("PlotBridge.dll", "dg_client.dll")]
    hosts = [os.path.abspath(h) for h in args.host] or [find_one(args.cross_build,
                                                                  "trace_host.exe")]
    exit_host = [os.path.abspath(args.exit_host)] if args.exit_host else []
    for path in libraries + hosts + exit_host:
        if pe_machine(path) != machine:
            fail(f"{path} is not an image for machine {machine:#x}")
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ)
        if server is not None:
            # A prefix of its own: its wineserver, which makes the host's
            # sockets, must start inside this network namespace, not reuse one
            # outside it.
            env.update(WINEPREFIX=os.path.join(folder, "prefix"), WINEDEBUG="-all",
                       WINEDLLOVERRIDES="mscoree,mshtml=")  # no Mono/Gecko prompts
        env.pop("DISPLAY", None)
        problems = []
        try:
            if server is not None:
                # Made before the first host, so that a host's bound is its own time.
                try:
                    subprocess.run([wine, "wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, timeout=300)
                except subprocess.TimeoutExpired:
                    fail("Wine did not make its prefix within 300s")
            for number, host in enumerate(hosts):
                # As a user deploys it: the client library beside PlotBridge and the host.
                here = os.path.join(folder, f"host{number}")
                os.mkdir(here)
                for path in libraries + [host]:
                    shutil.copy(path, here)
                with harness.Viewer(args.pbview) as viewer:
                    # Slower where qemu-i386 runs Wine, the more on a loaded machine.
                    harness.run_host([wine, os.path.join(here, os.path.basename(host))],
                                     dict(env, WINEPATH=here),
                                     seconds=600 if args.wine32 else 120)
                    problems += [f"{host}: {p}" for p in harness.check_arrivals(viewer)]
            if exit_host:
                problems += exit_check.check(args.pbview, wine, exit_host[0],
                                             dict(env, WINEPATH=os.path.dirname(exit_host[0])),
                                             seconds=180 if args.wine32 else 60)
                parking = os.path.join(os.path.dirname(exit_host[0]), "parking", "dg_client.dll")
                if not os.path.isfile(parking):
                    fail(f"no {parking}: the cross build makes it beside client_host.exe")
                problems += exit_check.check_stopped_in_send(
                    args.pbview, wine, exit_host[0], parking, folder, env,
                    seconds=180 if args.wine32 else 60)
        finally:
            if server is not None:
                # The prefix's server outlives the host by a few seconds otherwise.
                subprocess.run([server, "-k"], env=env, capture_output=True, timeout=30)

    harness.conclude(problems, f"under Wine, every picture and call of {len(hosts)} host(s) "
                               "reached the Linux viewer intact")


if __name__ == "__main__":
    main()
