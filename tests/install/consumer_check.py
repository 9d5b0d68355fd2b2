#!/usr/bin/env python3
"""A host built against an installed PlotBridge alone, as a user builds one:
examples/trace_host.c, once through find_package(PlotBridge) and once through
pkg-config, each run against the prefix's own client library and pbview; the
viewer must receive every picture and call intact (as in the browser check).

Usage: consumer_check.py PREFIX [--install BUILD_DIR]
With --install, BUILD_DIR is first installed into PREFIX (cmake --install),
replacing an earlier installation there. PREFIX may also be an unpacked bundle."""

import argparse
import glob
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import harness  # noqa: E402
from harness import fail, say  # noqa: E402


def run(argv: list, env: dict = None) -> str:
    say("$ " + " ".join(shlex.quote(a) for a in argv))
    result = subprocess.run(argv, env=env, capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"{argv[0]} exited with {result.returncode}:\n{result.stdout}{result.stderr}")
    return result.stdout


def only(pattern: str) -> str:
    hits = glob.glob(pattern)
    if len(hits) != 1:
        fail(f"expected one {pattern}, found {hits or 'none'}")
    return hits[0]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("prefix")
    parser.add_argument("--install", metavar="BUILD_DIR")
    args = parser.parse_args()
    prefix = os.path.abspath(args.prefix)
    if args.install and os.environ.get("PB_E2E_NETNS") != "1":
        if os.path.exists(prefix):
            # Only what an earlier run installed is removed.
            if glob.glob(os.path.join(prefix, "lib*", "cmake", "PlotBridge")) == []:
                fail(f"{prefix} exists and holds no PlotBridge installation: not replaced")
            shutil.rmtree(prefix)
        run(["cmake", "--install", args.install, "--prefix", prefix])
    harness.private_loopback()  # runs this program again in a namespace of its own

    trace_host = os.path.join(SOURCE, "examples", "trace_host.c")
    libdir = os.path.dirname(only(os.path.join(prefix, "lib*", "libPlotBridge.so")))
    with tempfile.TemporaryDirectory() as work:
        # find_package: CMake gives the host a run path to the prefix.
        build = os.path.join(work, "cmake")
        run(["cmake", "-S", os.path.join(HERE, "consumer"), "-B", build,
             f"-DCMAKE_PREFIX_PATH={prefix}", f"-DTRACE_HOST_SOURCE={trace_host}"])
        run(["cmake", "--build", build])
        # pkg-config: no run path; LD_LIBRARY_PATH finds the library.
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"))
        flags = run(["pkg-config", "--cflags", "--libs", "plotbridge"], env).split()
        pc_host = os.path.join(work, "trace_host_pc")
        run(["cc", "-o", pc_host, trace_host] + flags)

        hosts = [("find_package", os.path.join(build, "trace_host"), {}),
                 ("pkg-config", pc_host, {"LD_LIBRARY_PATH": libdir})]
        problems = []
        for how, host, extra in hosts:
            say(f"=== the host built with {how}")
            # Only the prefix's files: nothing of a build tree may load.
            env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
            env.update(extra)
            loaded = run(["ldd", host], env)
            if os.path.join(libdir, "libPlotBridge.so.0") not in loaded:
                fail(f"{host} does not load the prefix's PlotBridge:\n{loaded}")
            with harness.Viewer(os.path.join(prefix, "bin", "pbview")) as viewer:
                harness.run_host([host], env)
                problems += [f"{how}: {p}" for p in harness.check_arrivals(viewer)]
    harness.conclude(problems, "hosts built with find_package and pkg-config against "
                               f"{prefix} drew every picture and call into its pbview")


if __name__ == "__main__":
    main()
