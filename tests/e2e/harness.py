"""Shared pieces of the end-to-end checks: a private loopback, the viewer
program, its status endpoint, and the comparison of what arrived with what the
example host sent."""

import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import pictures

ENGINE_PORT = 8000  # PlotBridge always connects here
SKIPPED = 77  # ctest's SKIP_RETURN_CODE for these checks

# Loopback only: no proxy from the environment may see these requests.
_http = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def say(text: str) -> None:
    print(text, flush=True)


def fail(text: str) -> None:
    say(f"FAIL: {text}")
    sys.exit(1)


def skip(text: str) -> None:
    banner = "!" * 72
    say(f"{banner}\nSKIPPED: {text}\n{banner}")
    sys.exit(SKIPPED)


def _port_taken(port: int) -> bool:
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return True
    return False


def private_loopback() -> None:
    """Re-runs this program in a network namespace of its own, whose loopback
    has port 8000 free whatever runs on the machine's. Without namespaces
    (not root, or no unshare/ip), it carries on on the shared loopback, where
    ctest's RESOURCE_LOCK keeps these checks apart, and fails clearly when
    port 8000 is taken."""
    if os.environ.get("PB_E2E_NETNS") == "1":
        return
    if os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip"):
        probe = subprocess.run(["unshare", "--net", "true"], capture_output=True)
        if probe.returncode == 0:
            sys.stdout.flush()
            env = dict(os.environ, PB_E2E_NETNS="1")
            script = 'ip link set lo up && exec "$@"'
            argv = ["unshare", "--net", "--", "sh", "-c", script, "sh", sys.executable] + sys.argv
            os.execvpe("unshare", argv, env)
    say("note: no private network namespace here; using the machine's loopback")
    if _port_taken(ENGINE_PORT):
        fail(f"port {ENGINE_PORT} on 127.0.0.1 is taken (a viewer already running?); "
             "stop it, or run as root with unshare and ip (iproute2) available")


class Viewer:
    """pbview with its engine on port 8000, its page on a free port, and its
    log of every message received in a file."""

    LINE = re.compile(r"^pbview: engine 127\.0\.0\.1:(\d+) page (http://127\.0\.0\.1:\d+/)$")

    def __init__(self, pbview: str, *extra: str):
        handle, self.log = tempfile.mkstemp(prefix="pbview-", suffix=".log")
        os.close(handle)
        self.proc = subprocess.Popen(
            [pbview, "--port", str(ENGINE_PORT), "--http-port", "0", "--log", self.log, *extra],
            stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline().strip() if ready else ""
        match = self.LINE.match(line)
        if not match:
            self.stop()
            fail(f"pbview did not announce itself; its first line: {line!r}")
        self.page = match.group(2)

    def get(self, path: str) -> bytes:
        with _http.open(self.page + path.lstrip("/"), timeout=10) as reply:
            return reply.read()

    def status(self) -> dict:
        return json.loads(self.get("status"))

    def wait_for_pictures(self, count: int, seconds: float = 20) -> dict:
        deadline = time.monotonic() + seconds
        while True:
            status = self.status()
            if len(status["pictures"]) >= count or time.monotonic() > deadline:
                return status
            time.sleep(0.05)

    def drawing_calls(self, seconds: float = 20) -> list:
        """The drawing calls logged once the host's session said goodbye, as
        "Name(arguments)" without the session number; hello and goodbye left out."""
        deadline = time.monotonic() + seconds
        while True:
            with open(self.log) as f:
                lines = [line.rstrip("\n").split(" ", 1)[-1] for line in f]
            if "DestroyEngine()" in lines or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        return [c for c in lines
                if not c.startswith(("CreateDotGazerEngine(", "DestroyEngine("))]

    def stop(self) -> None:
        if os.path.exists(self.log):
            os.remove(self.log)
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


def check_arrivals(viewer: Viewer) -> list:
    """Compares what the viewer got - its status, and every call in its log,
    the curve's coordinates included - with what the example host sent;
    returns the problems found, and prints what arrived."""
    sent_calls, got_calls = pictures.calls(), viewer.drawing_calls()
    status = viewer.wait_for_pictures(len(pictures.expected()))
    problems = []
    sessions = status.get("sessions", [])
    # On Windows, an exit that finds the client's writer stopped inside a send
    # cuts that connection and reports the calls the system had not taken in
    # the hello of a second one (viewer/README.md, "The client library"): then
    # every call is received or reported, and the one cut message refused.
    reported = sum(s.get("dropped_calls", 0) for s in sessions[1:])
    for i, (want, have) in enumerate(zip(sent_calls, got_calls)):
        if want != have:
            problems.append(f"call {i + 1} arrived as {have}, sent as {want}")
            break
    if len(got_calls) != len(sent_calls) and not (
            len(sessions) > 1 and len(got_calls) + reported >= len(sent_calls)):
        problems.append(f"{len(got_calls)} drawing calls arrived, {len(sent_calls)} were made "
                        f"(the sessions: {sessions})")
    say(f"  {len(got_calls)} drawing calls logged, {len(sent_calls)} made: "
        f"{'all alike' if not problems else 'DIFFERENT'}")
    sent = pictures.expected()
    got = status.get("pictures", [])
    if len(got) != len(sent):
        problems.append(f"{len(got)} pictures arrived, {len(sent)} were sent")
    for want, have in zip(sent, got):
        data = want.sent()
        fields = {"format": want.format, "width": want.width, "height": want.height,
                  "size": len(data), "checksum": pictures.fnv1a64(data)}
        wrong = {k: (have.get(k), v) for k, v in fields.items() if have.get(k) != v}
        say(f"  picture {have.get('id')}: {want.name} {want.width}x{want.height} "
            f"{'ok' if not wrong else 'WRONG'}")
        for key, (h, w) in wrong.items():
            problems.append(f"{want.name}: {key} is {h!r}, sent {w!r}")
    cut = len(sessions) - 1
    shapes = sum(s.get("shapes", 0) for s in sessions)
    if not sessions or cut > 1 or any(s.get("client") != "Plot_Bridge" for s in sessions):
        problems.append(f"expected one session of client Plot_Bridge (two, if its exit "
                        f"cut the first): {sessions}")
    elif shapes != pictures.SHAPES and not (cut and shapes + reported >= pictures.SHAPES):
        problems.append(f"{shapes} shapes arrived, {pictures.SHAPES} drawn "
                        f"(the sessions: {sessions})")
    elif cut:
        say(f"  its exit cut the connection inside a send: {reported} calls reported "
            "on a second one")
    for counter in ("dropped_pictures", "unknown_commands", "rejected_streams",
                    "rejected_messages"):
        if status.get(counter, 0) > (cut if counter == "rejected_streams" else 0):
            problems.append(f"{counter} is {status[counter]}")
    return problems


def conclude(problems: list, success: str) -> None:
    """Reports the problems and fails, or says what was shown."""
    for problem in problems:
        say(f"FAIL: {problem}")
    if problems:
        sys.exit(1)
    say(f"ok: {success}")


def run_host(argv: list, env: dict, seconds: float = 120) -> None:
    say("$ " + " ".join(argv))
    started = time.monotonic()
    # Into files, not pipes: Wine's server, which a host may start, inherits
    # them and outlives the host, so reading a pipe to its end waited for the
    # server (3 s, or for good when it kept an ended host's socket).
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        process = subprocess.Popen(argv, env=env, stdout=out, stderr=err, text=True)
        try:
            code = process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            code = None
        out.seek(0)
        err.seek(0)
        printed, complained = out.read(), err.read()
    if code is None:
        # What it printed tells where it stood: starting, drawing or exiting.
        fail(f"the host did not end within {seconds:g}s; it printed:\n{printed}"
             f"\nand on stderr:\n{complained[-2000:]}")
    say(f"  (the host ran {time.monotonic() - started:.1f}s)")
    sys.stdout.write(printed)
    if code == -9:
        # Not the host's doing: Wine's server kills a process whose unix side
        # outlives its last thread by a second (its process_killed timer).
        fail("the host was killed by SIGKILL after it printed the above: Wine's server does "
             "so to a process still there a second after its last thread ended")
    if code != 0:
        fail(f"the host exited with {code}: {complained.strip()[-2000:]}")
