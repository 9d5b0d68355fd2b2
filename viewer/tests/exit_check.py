"""The client's exit under Wine: Windows stops every other thread of an ending
process wherever it is, the client's background writer too, possibly with its
send lock held in the middle of a batch. What the host drew must still arrive,
in order, with no wait for a lock that is never released.

The host (viewer/tests/client_host.cpp, "exit" mode) draws more lines than the
sockets can hold while a relay in front of the viewer takes nothing, and
pauses, so its writer waits inside a batch when the host returns from main
(a writer stopped inside a send call cannot be continued: viewer/README.md);
the relay starts passing bytes on STALL_S after the host said "drawn".

Then check_stopped_in_send: the same host with a test build of the client
whose writer stops inside its first batch's send (tests/parking_transport.h,
client/parking/dg_client.dll beside the host's): that connection cannot be
continued, so the exit counts what the system had not taken of the batch,
opens another connection whose hello reports it, and writes the rest there.
The viewer applies the whole frames of the cut connection and refuses its
cut frame; every call is then received or reported, exactly.

Every wait is bounded: a host that hangs is killed and reported, never waited
for. Wine's server may keep an ended process's socket open (a send that a
stopped thread left pending holds it), so the relay also stops once the host
has ended and its socket stays quiet."""

import os
import select
import shutil
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402

LINES = 100000  # about 3 MB: far more than the stalled sockets take, under the client's 8 MB
RELAY_PORT = harness.ENGINE_PORT + 1
STALL_S = 1.5  # long enough for the exit to begin, short of the client's 2 s send deadline
QUIET_S = 2.0  # after the host ended: what its socket still holds comes well within this


def _pipe(source: socket.socket, sink: socket.socket, moved: threading.Event) -> None:
    """Passes bytes on until the source ends; moved is set by the first."""
    try:
        while data := source.recv(1 << 16):
            sink.sendall(data)
            moved.set()
    except OSError:
        pass


def _read_line(proc: subprocess.Popen, deadline: float) -> str:
    """The host's first line, or "" if it ends or the deadline passes first."""
    while time.monotonic() < deadline:
        if select.select([proc.stdout], [], [], 0.2)[0]:
            return proc.stdout.readline().strip()
    return ""


def _relay_rest(source: socket.socket, sink: socket.socket, proc: subprocess.Popen,
                deadline: float) -> str:
    """Passes bytes on until the source ends, or its process has ended and it
    stayed quiet for QUIET_S; says how it stopped."""
    quiet_from = None
    while time.monotonic() < deadline:
        if select.select([source], [], [], 0.2)[0]:
            data = source.recv(1 << 16)
            if not data:
                return "closed"
            sink.sendall(data)
            quiet_from = None
        elif proc.poll() is not None:
            quiet_from = quiet_from or time.monotonic()
            if time.monotonic() - quiet_from >= QUIET_S:
                return "left open by Wine after the host ended"
    return "still open at the deadline"


def check(pbview: str, wine: str, host: str, env: dict, seconds: float) -> list:
    """Runs the host into pbview through the stalling relay; returns the problems."""
    listener = socket.socket()
    # A connection that Wine kept open from an earlier run may hold the port.
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # A small window: the host's writer blocks after a few kilobytes.
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", RELAY_PORT))
    listener.listen(1)
    listener.settimeout(seconds)
    with listener, harness.Viewer(pbview) as viewer:
        argv = [wine, host, str(RELAY_PORT), "exit", str(LINES)]
        harness.say("$ " + " ".join(argv) + "   (through a relay that stalls)")
        started = time.monotonic()
        deadline = started + seconds
        proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, text=True)
        line, relay, drawn = "", "never connected", started
        try:
            client, _ = listener.accept()
            upstream = socket.create_connection(("127.0.0.1", harness.ENGINE_PORT))
            welcomed = threading.Event()
            threading.Thread(target=_pipe, args=(upstream, client, welcomed), daemon=True).start()
            # The hello, until the welcome has gone back; then nothing.
            while not welcomed.is_set() and proc.poll() is None:
                if select.select([client], [], [], 0.05)[0]:
                    data = client.recv(1 << 16)
                    if not data:
                        break
                    upstream.sendall(data)
            line = _read_line(proc, deadline)
            drawn = time.monotonic()
            time.sleep(STALL_S)
            relay = _relay_rest(client, upstream, proc, deadline)
            upstream.shutdown(socket.SHUT_WR)
            proc.wait(max(deadline - time.monotonic(), 1))
        except (OSError, subprocess.TimeoutExpired) as error:
            relay += f"; {error}"
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        exit_s = time.monotonic() - drawn
        status = viewer.status()
        deadline = time.monotonic() + 20
        while (not status["sessions"] or status["sessions"][0]["open"]) and \
                time.monotonic() < deadline:
            time.sleep(0.05)
            status = viewer.status()
    problems = []
    if proc.returncode != 0 or line != "drawn":
        problems.append(f"the host ended with {proc.returncode}, having said {line!r}; "
                        f"its connection: {relay}")
    shapes = status["sessions"][0]["shapes"] if status["sessions"] else 0
    harness.say(f"  {shapes} of {LINES + 1} shapes arrived; the exit took {exit_s:.1f} s "
                f"after the drawing, {STALL_S} s of it stalled; "
                f"{time.monotonic() - started:.1f} s in all; its connection {relay}")
    if shapes != LINES + 1:
        problems.append(f"at exit {shapes} shapes arrived, {LINES + 1} were drawn")
    for counter in ("rejected_streams", "rejected_messages", "unknown_commands"):
        if status.get(counter, 0) != 0:
            problems.append(f"at exit {counter} is {status[counter]}")
    return problems


def check_stopped_in_send(pbview: str, wine: str, host: str, parking_dll: str, folder: str,
                          env: dict, seconds: float) -> list:
    """Runs the host with the parking client; returns the problems."""
    here = os.path.join(folder, "parked")
    os.mkdir(here)
    shutil.copy(host, here)
    shutil.copy(parking_dll, here)
    lines = 20000
    argv = [wine, os.path.join(here, os.path.basename(host)), str(harness.ENGINE_PORT), "exit",
            str(lines)]
    with harness.Viewer(pbview) as viewer:
        harness.say("$ PB_PARK_WRITER=inside " + " ".join(argv[1:]))
        started = time.monotonic()
        proc = subprocess.Popen(argv, env=dict(env, WINEPATH=here, PB_PARK_WRITER="inside"),
                                stdout=subprocess.PIPE, text=True)
        try:
            out, _ = proc.communicate(timeout=seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
        deadline = time.monotonic() + 20
        status = viewer.status()
        while (len(status["sessions"]) < 2 or any(s["open"] for s in status["sessions"])) and \
                time.monotonic() < deadline:
            time.sleep(0.05)
            status = viewer.status()
    problems = []
    if proc.returncode != 0 or out.strip() != "drawn":
        problems.append(f"stopped in a send: the host ended with {proc.returncode}, "
                        f"having said {out.strip()!r}")
    sessions = status["sessions"]
    harness.say(f"  sessions {[(s['shapes'], s['dropped_calls'], s['open']) for s in sessions]}; "
                f"rejected_streams {status.get('rejected_streams')}; "
                f"{time.monotonic() - started:.1f} s in all")
    if len(sessions) != 2:
        return problems + [f"stopped in a send: {len(sessions)} sessions, not the cut one and "
                           "the one the exit opened"]
    cut, rest = sessions
    arrived = cut["shapes"] + rest["dropped_calls"] + rest["shapes"]
    if not 0 < cut["shapes"] < lines or rest["dropped_calls"] == 0:
        problems.append(f"stopped in a send: the cut connection took {cut['shapes']} calls, "
                        f"the next reported {rest['dropped_calls']} lost")
    if arrived != lines + 1:
        problems.append(f"stopped in a send: {arrived} calls received or reported, "
                        f"{lines + 1} were drawn")
    if status.get("rejected_messages", 0) != 0:
        problems.append(f"stopped in a send: {status['rejected_messages']} messages rejected")
    if cut["open"] or rest["open"]:
        problems.append("stopped in a send: a session still open")
    return problems
