#!/usr/bin/env python3
"""The product into pbview.exe: the i686 trace_host.exe with the i686
PlotBridge.dll and dg_client.dll, under 32-bit Wine, draws into pbview.exe
under 64-bit Wine and then into the Linux pbview, each recording what arrives.
Into pbview.exe it runs in pbview.exe's own prefix and Wine server
(scripts/wine32 --wow64), as on Windows, where the two share the machine's
named objects: it must take pbview.exe's shared-memory ring. Into the Linux
pbview it runs in scripts/wine32's 32-bit prefix and goes over TCP.
pbview.exe must hold every picture byte for byte and log every call as the
host made it (as the Linux end-to-end check asks), and either build's
--compare must find the two recordings alike.

Usage: product_into_exe.py PBVIEW_EXE I686_DIR NATIVE_BUILD_DIR
I686_DIR holds PlotBridge.dll, dg_client.dll and trace_host.exe (the i686
cross build or an unpacked win32 bundle with a host). Runs in the caller's
64-bit WINEPREFIX (booted, its server alive). Exits 77 (skipped, loudly) when
32-bit Wine cannot be installed or run here."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import pictures  # noqa: E402
import wine_e2e  # noqa: E402
from harness import conclude, fail, say  # noqa: E402
from pbview_exe_check import LINE, WRAPPER, Exe, arguments, run  # noqa: E402

WINE32 = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "wine32")


def arrivals(viewer: Exe) -> list:
    """harness.check_arrivals, but for a second session that only reports the
    last batch: the exit found the writer stopped inside its send call, whose
    bytes may or may not have gone, so it reports them on a new connection
    (viewer/README.md, "Exit on Windows"; seen under qemu-i386 on a loaded
    machine). The first session must still hold every picture and call."""
    problems = harness.check_arrivals(viewer)
    sessions = viewer.status()["sessions"]
    reports = [s for s in sessions[1:]
               if s["pictures"] == 0 and s["shapes"] == 0 and s["dropped_calls"] > 0]
    if len(sessions) == 2 and reports:
        say(f"  the exit reported {reports[0]['dropped_calls']} calls of a send it found "
            "cut on a second connection")
        problems = [p for p in problems if not p.startswith("expected one session")]
        if sessions[0]["shapes"] != pictures.SHAPES:
            problems.append(f"{sessions[0]['shapes']} shapes arrived, "
                            f"{pictures.SHAPES} drawn")
    return problems


def main() -> None:
    _, i686, _, linux_pbview, env = arguments(__doc__)
    problems = []
    with tempfile.TemporaryDirectory() as folder:
        here = os.path.join(folder, "host")
        os.mkdir(here)
        for name in ("PlotBridge.dll", "dg_client.dll", "trace_host.exe"):
            path = wine_e2e.find_one(i686, name)
            if wine_e2e.pe_machine(path) != 0x14C:
                fail(f"{path} is not an i686 image")
            shutil.copy(path, here)

        records = {"pbview.exe": os.path.join(folder, "exe.pbrec"),
                   "Linux pbview": os.path.join(folder, "linux.pbrec")}
        viewer = Exe([WRAPPER, "--port", "0", "--http-port", "0", "--log",
                      os.path.join(folder, "exe.log"), "--record", records["pbview.exe"]], env)
        viewer.log = os.path.join(folder, "exe.log")
        linux = subprocess.Popen([linux_pbview, "--port", "0", "--http-port", "0", "--record",
                                  records["Linux pbview"]], stdout=subprocess.PIPE)
        linux_engine = LINE.match(linux.stdout.readline()).group(1).decode()
        # Into pbview.exe through its own server, then into the Linux pbview
        # through scripts/wine32's (slow under qemu-i386 when its prefix is
        # booted first).
        script = 'cd "$1" && DG_CLIENT_PORT=$2 "$PB_WINE32" ./trace_host.exe > /dev/null'
        output = ""
        started = time.monotonic()
        for mode, port in ((["--wow64"], viewer.engine), ([], linux_engine)):
            argv = [WINE32, *mode, "sh", "-c", script, "sh", here, str(port)]
            say("$ " + " ".join(argv))
            with tempfile.TemporaryFile() as said:
                # A file, not a pipe: nothing of Wine's may hold our end open.
                ran = subprocess.run(argv, env=dict(env, PB_WINE32_NET="shared"), stdout=said,
                                     stderr=subprocess.STDOUT, timeout=900)
                said.seek(0)
                output += said.read().decode(errors="replace")
            if ran.returncode != 0:
                break
        say(f"  (32-bit Wine ran {time.monotonic() - started:.1f}s)")
        if ran.returncode == 77:
            viewer.end(signal.SIGTERM)
            linux.terminate()
            linux.wait(30)
            harness.skip("32-bit Wine cannot be installed or run here: the i686 host did not "
                         "draw into pbview.exe")
        if ran.returncode != 0:
            problems.append(f"the i686 host under 32-bit Wine: exit {ran.returncode}\n{output}")
        else:
            problems += [f"pbview.exe: {p}" for p in arrivals(viewer)]
            if not viewer.status()["sessions"][0].get("shared_memory"):
                problems.append("the i686 host did not take pbview.exe's ring")
        if viewer.end(signal.SIGTERM) != 0:
            problems.append("pbview.exe did not end cleanly")
        linux.send_signal(signal.SIGTERM)
        if linux.wait(30) != 0:
            problems.append("the Linux pbview did not end cleanly")

        for build, argv in (("pbview.exe", [WRAPPER]), ("Linux pbview", [linux_pbview])):
            ran = run(argv + ["--compare", records["pbview.exe"], records["Linux pbview"]], env)
            if ran.returncode != 0 or b"0 of 3 pictures differ" not in ran.stdout:
                problems.append(f"--compare in {build}: {ran.returncode} {ran.stdout!r}")

    conclude(problems, "the i686 host under 32-bit Wine drew every picture and call into "
                       "pbview.exe through its ring, and both builds find its recording and "
                       "the Linux pbview's alike")


if __name__ == "__main__":
    main()
