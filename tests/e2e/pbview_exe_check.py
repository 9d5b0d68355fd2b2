#!/usr/bin/env python3
"""pbview.exe under 64-bit Wine, checked as a user meets it: its start line
(bytes, no "\\r"), its two ports on 127.0.0.1 alone, the page and /status,
the Linux example host (over TCP) and the Windows trace_host.exe (through
the shared-memory ring) drawing into it (every picture byte for byte), --out and --record under names that are not ASCII, no
TIME_WAIT left on its side and a restart on the same ports, an end by SIGTERM
(through viewer/testing/pbview-wine), also with a host still connected, and by
Ctrl-C (SIGINT, which Wine passes on as the console's Ctrl-C) with every file
written, a
recording of either build opened by the other with the same PNG files and
compared with the other's recording of the same hosts by either build (no
difference), and a taken port refused in words.

Usage: pbview_exe_check.py PBVIEW_EXE CROSS_BUILD_DIR NATIVE_BUILD_DIR
Runs in the caller's WINEPREFIX (booted, its server alive), on the shared
loopback with ports the system picks."""

import ctypes
import glob
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import pictures  # noqa: E402
from harness import conclude, fail, say  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WRAPPER = os.path.join(HERE, "..", "..", "viewer", "testing", "pbview-wine")
LINE = re.compile(rb"^pbview: engine 127\.0\.0\.1:(\d+) page http://127\.0\.0\.1:(\d+)/\n$")


class Exe(harness.Viewer):
    """pbview.exe started through the wrapper (or, bare, through Wine alone),
    its page read as harness.Viewer reads the Linux pbview's."""

    def __init__(self, argv: list, env: dict):
        self.log = ""  # none kept
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env)
        line = self.proc.stdout.readline()  # Wine's first start takes seconds
        match = LINE.match(line)
        if not match:
            self.proc.kill()
            fail(f"pbview.exe did not announce itself as it should: {line!r} "
                 f"{self.proc.stderr.read()!r}")
        self.engine = int(match.group(1))
        self.page = f"http://127.0.0.1:{int(match.group(2))}/"
        self.page_port = int(match.group(2))

    def end(self, number: int, seconds: float = 30) -> int:
        self.proc.send_signal(number)
        try:
            return self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return -1


def listening(port: int) -> list:
    """The local addresses of the sockets in LISTEN on port (IPv4 and IPv6)."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.readlines()[1:]:
                local, state = row.split()[1], row.split()[3]
                address, hex_port = local.rsplit(":", 1)
                if state == "0A" and int(hex_port, 16) == port:
                    found.append(address)
    return found


def time_waits(ports: set) -> int:
    """Connections in TIME_WAIT whose local end is one of ports."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.readlines()[1:]:
                local, state = row.split()[1], row.split()[3]
                count += state == "06" and int(local.rsplit(":", 1)[1], 16) in ports
    return count


def run(argv: list, env: dict, seconds: float = 120) -> subprocess.CompletedProcess:
    say("$ " + " ".join(argv))
    return subprocess.run(argv, env=env, capture_output=True, timeout=seconds)


def arrivals(status: dict, session: int) -> list:
    """What a session's pictures should be and are, as problems."""
    sent = pictures.expected()
    got = [p for p in status["pictures"] if p["session"] == session]
    if len(got) != len(sent):
        return [f"session {session}: {len(got)} pictures, {len(sent)} sent"]
    return [f"session {session}: {want.name} arrived with another checksum"
            for want, have in zip(sent, got)
            if have["checksum"] != pictures.fnv1a64(want.sent())]


def files_of(folder: str) -> dict:
    run_dir = glob.glob(os.path.join(folder, "run-*"))
    if len(run_dir) != 1:
        return {}
    out = {}
    for path in glob.glob(os.path.join(run_dir[0], "*")):
        with open(path, "rb") as f:
            out[os.path.basename(path)] = f.read()
    return out


def arguments(usage: str) -> tuple:
    """PBVIEW_EXE, a cross build, NATIVE_BUILD_DIR as absolute paths, the Linux
    pbview, and the environment to run either in."""
    if len(sys.argv) != 4:
        fail(usage)
    exe, cross, native = (os.path.abspath(a) for a in sys.argv[1:])
    env = dict(os.environ, PBVIEW_EXE=exe, LC_ALL="C.UTF-8")
    env.pop("DISPLAY", None)  # no browser, no window
    return exe, cross, native, os.path.join(native, "viewer", "server", "pbview"), env


def main() -> None:
    exe, cross, native, linux_pbview, env = arguments(__doc__)
    wine = env.get("PB_WINE64", "/usr/lib/wine/wine64")
    problems = []
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "Bilder-äß€")
        record = os.path.join(folder, "Aufnahme-ü.pbrec")
        viewer = Exe([WRAPPER, "--port", "0", "--http-port", "0", "--out", out,
                      "--record", record], env)
        say(f"pbview.exe: engine {viewer.engine}, page {viewer.page}")
        for port in (viewer.engine, viewer.page_port):
            if listening(port) != ["0100007F"]:
                problems.append(f"port {port} listens on {listening(port)}, not 127.0.0.1 alone")
        if b"<html" not in viewer.get("/").lower():
            problems.append("/ is not the page")
        if viewer.status().get("pictures") != []:
            problems.append("/status of a new viewer lists pictures")

        # The Linux example host, then the Windows one beside its DLLs.
        host_env = dict(env, DG_CLIENT_PORT=str(viewer.engine),
                        LD_LIBRARY_PATH=os.path.join(native, "viewer", "client"))
        ran = run([os.path.join(native, "trace_host")], host_env)
        if ran.returncode != 0:
            problems.append(f"Linux trace_host: exit {ran.returncode} {ran.stderr!r}")
        here = os.path.join(folder, "host")
        os.mkdir(here)
        for name in ("trace_host.exe", "PlotBridge.dll", os.path.join("viewer", "client",
                                                                     "dg_client.dll")):
            shutil.copy(os.path.join(cross, name), here)
        ran = run([wine, os.path.join(here, "trace_host.exe")], dict(host_env, WINEPATH=here))
        if ran.returncode != 0:
            problems.append(f"trace_host.exe: exit {ran.returncode} {ran.stderr!r}")
        status = viewer.wait_for_pictures(2 * len(pictures.expected()), 60)
        sessions = sorted(s["id"] for s in status["sessions"])
        if len(sessions) != 2:
            problems.append(f"expected two sessions: {status['sessions']}")
        for session in sessions:
            problems += arrivals(status, session)
        # The Linux host cannot map the ring of a viewer under Wine and stays
        # on TCP; trace_host.exe, under the same Wine, takes the ring.
        paths = [s.get("shared_memory") for s in sorted(status["sessions"], key=lambda s: s["id"])]
        if len(sessions) == 2 and paths != [False, True]:
            problems.append(f"shared memory (Linux host, trace_host.exe): {paths}, "
                            "expected [False, True]")

        # Connections the viewer ends itself: streams it refuses, and page
        # connections still open as it stops (a browser's).
        for _ in range(3):
            with socket.create_connection(("127.0.0.1", viewer.engine)) as refused:
                refused.sendall(b"\0\0\0\0")  # a frame shorter than any
                try:
                    refused.recv(1)
                except OSError:
                    pass
        kept = [http.client.HTTPConnection("127.0.0.1", viewer.page_port, timeout=10)
                for _ in range(2)]
        for connection in kept:
            connection.request("GET", "/status")
            connection.getresponse().read()

        # SIGTERM, through the wrapper: every file written, exit 0.
        code = viewer.end(signal.SIGTERM)
        for connection in kept:
            connection.close()
        if code != 0:
            problems.append(f"pbview.exe ended by SIGTERM with {code}: "
                            f"{viewer.proc.stderr.read()!r}")
        written = files_of(out)
        index = json.loads(written.get("index.json", b"{}"))
        if len(index.get("pictures", [])) != 6 or len(index.get("figures", [])) != 2:
            problems.append(f"index.json after SIGTERM: {index}")
        for entry in index.get("pictures", []) + index.get("figures", []):
            if entry["file"] not in written:
                problems.append(f"{entry['file']} is listed but was not written")

        # No connection of the viewer's lingers in TIME_WAIT (Windows would
        # keep its exclusive ports from a restart for minutes): a restart
        # takes both ports back.
        time.sleep(0.5)
        lingering = time_waits({viewer.engine, viewer.page_port})
        if lingering:
            problems.append(f"{lingering} connections of the viewer's sit in TIME_WAIT")
        again = Exe([WRAPPER, "--port", str(viewer.engine), "--http-port",
                     str(viewer.page_port)], env)
        # A host that stays connected, idle after its hello (a decoder held in
        # a debugger), must not keep the viewer from ending.
        client = ctypes.CDLL(os.path.join(native, "viewer", "client", "libdg_client.so"))
        engine = ctypes.c_int32(0)
        opened = client.CreateDotGazerEngine(b"127.0.0.1", viewer.engine, b"held",
                                             ctypes.byref(engine))
        if opened != 0 or client.DrawLine(engine, 0, 0, 9, 9, 0, 0xFF) != 0:
            problems.append(f"the Linux client could not draw into the restarted viewer: {opened}")
        deadline = time.monotonic() + 30
        while not again.status()["sessions"] and time.monotonic() < deadline:
            time.sleep(0.05)
        if again.end(signal.SIGTERM, 15) != 0:
            problems.append("the restarted viewer did not end cleanly within 15 s on SIGTERM "
                            "while a host stayed connected")
        client.DestroyEngine(engine)

        # The recording opens in the Linux build, whose PNGs are the same bytes.
        exported = os.path.join(folder, "from-linux")
        ran = run([linux_pbview, "--open", record, "--out", exported], env)
        again = files_of(exported)
        if ran.returncode != 0 or any(again.get(n) != b for n, b in written.items()
                                      if n.endswith(".png")):
            problems.append(f"the Linux build read pbview.exe's recording differently "
                            f"({ran.returncode} {ran.stderr!r})")

        # And a Linux recording of the same two hosts opens in pbview.exe, the
        # same again.
        linux_record = os.path.join(folder, "linux.pbrec")
        linux_out = os.path.join(folder, "linux-out")
        linux = subprocess.Popen([linux_pbview, "--port", "0", "--http-port", "0", "--record",
                                  linux_record, "--out", linux_out], stdout=subprocess.PIPE)
        engine = LINE.match(linux.stdout.readline()).group(1).decode()
        run([os.path.join(native, "trace_host")], dict(host_env, DG_CLIENT_PORT=engine))
        run([wine, os.path.join(here, "trace_host.exe")],
            dict(host_env, WINEPATH=here, DG_CLIENT_PORT=engine))
        linux.send_signal(signal.SIGTERM)
        linux.wait(30)
        exe_out = os.path.join(folder, "from-exe")
        ran = run([WRAPPER, "--open", linux_record, "--out", exe_out], env)
        linux_files, exe_files = files_of(linux_out), files_of(exe_out)
        if ran.returncode != 0 or not linux_files or any(
                exe_files.get(n) != b for n, b in linux_files.items() if n.endswith(".png")):
            problems.append(f"pbview.exe read the Linux recording differently "
                            f"({ran.returncode} {ran.stderr!r})")
        # The two builds' recordings of the same hosts hold the same pictures,
        # whichever build compares them.
        for build, argv in (("pbview.exe", [WRAPPER, "--compare", record, linux_record]),
                            ("Linux pbview", [linux_pbview, "--compare", linux_record, record])):
            ran = run(argv, env)
            if ran.returncode != 0 or b"0 of 6 pictures differ" not in ran.stdout:
                problems.append(f"--compare in {build}: {ran.returncode} {ran.stdout!r}")

        # Ctrl-C: SIGINT straight to Wine's process, no wrapper.
        ctrl_c_out = os.path.join(folder, "ctrl-c")
        bare = Exe([wine, exe, "--port", "0", "--http-port", "0", "--out", ctrl_c_out], env)
        code = bare.end(signal.SIGINT)
        if code != 0 or "index.json" not in files_of(ctrl_c_out):
            problems.append(f"Ctrl-C ended pbview.exe with {code} and "
                            f"{sorted(files_of(ctrl_c_out))}")

        # A taken port is refused in words, not "Unknown error".
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            ran = run([WRAPPER, "--port", str(taken.getsockname()[1]), "--http-port", "0"], env)
        said = ran.stderr.decode(errors="replace")
        if ran.returncode != 1 or "in use" not in said or "\r" in said:
            problems.append(f"a taken port: exit {ran.returncode}, said {said!r}")
        else:
            say(f"  a taken port: {said.strip()}")

    conclude(problems, "pbview.exe under Wine listens on loopback, takes both example hosts "
                       "intact, writes --out and --record under non-ASCII names, ends cleanly "
                       "on SIGTERM and Ctrl-C, and shares recordings with the Linux build")


if __name__ == "__main__":
    main()
