#!/usr/bin/env python3
"""Checks PlotBridge.lib, the MSVC import library, and a host linked with it
against the DLL and the expected export table (tests/exports):

- the library has one import per export: variables as data (__imp_ symbol
  only, so a host that forgets __declspec(dllimport) fails to link instead of
  reading a call thunk), functions as code (__imp_ symbol and call thunk);
- on i686 the symbols carry MSVC's C decoration (_DrawGrayImage,
  __imp__g_hPlotBridge) and the name type makes the loader look up the bare
  name the DLL exports; on x86-64 the names are bare throughout;
- every name the host imports from PlotBridge.dll is exported by the DLL, and
  it imports the variables and functions it uses (the host is trace_host.c).

Usage: check_imports.py PlotBridge.lib PlotBridge.dll HOST.exe EXPECTED_TABLE"""

import re
import shutil
import subprocess
import sys

# What examples/trace_host.c uses, so what its import table must list.
HOST_USES = {"init_plot_bridge", "g_hPlotBridge", "DrawGrayImage", "DrawBWImage",
             "DrawBWImageReverse", "ShowFunc", "DrawString"}


def readobj(*args: str) -> str:
    tool = shutil.which("llvm-readobj") or shutil.which("llvm-readobj-14")
    if tool is None:
        sys.exit("check_imports: no llvm-readobj (Debian: llvm-14)")
    return subprocess.run([tool, *args], check=True, capture_output=True, text=True).stdout


def import_name(symbol: str, name_type: str) -> str:
    """The name the loader looks up for an import object, by its name type."""
    if name_type == "name":
        return symbol
    bare = symbol.lstrip("?@_")
    return bare.split("@")[0] if name_type == "undecorate" else bare


def main() -> None:
    lib, dll, host, table = sys.argv[1:5]
    problems = []
    want = {}
    for line in open(table):
        fields = line.split()
        if fields and not fields[0].startswith("#"):
            want[fields[1]] = fields[2]

    i686 = "Arch: i386" in readobj("--file-headers", dll)
    c = "_" if i686 else ""  # MSVC's C decoration on i686

    # One record per import object: its type, name type and symbols.
    records = []
    for block in readobj(lib).split("\nFile: ")[1:]:
        if "Format: COFF-import-file" not in block:
            continue
        record = dict(re.findall(r"^(Type|Name type): (\S+)$", block, re.M))
        record["symbols"] = set(re.findall(r"^Symbol: (\S+)$", block, re.M))
        records.append(record)
    by_import = {}
    for r in records:
        pointer = [s for s in r["symbols"] if s.startswith("__imp_")]
        if len(pointer) != 1:
            problems.append(f"an import object with symbols {sorted(r['symbols'])}")
            continue
        by_import[import_name(pointer[0][len("__imp_"):], r["Name type"])] = r
    if set(by_import) != set(want):
        problems.append(f"{lib} imports {sorted(by_import)}, the DLL exports {sorted(want)}")
    for name, kind in want.items():
        r = by_import.get(name)
        if r is None:
            continue
        symbols = {f"__imp_{c}{name}"} | ({f"{c}{name}"} if kind == "code" else set())
        if r["symbols"] != symbols or r["Type"] != kind:
            problems.append(f"{name}: {r['Type']} import with {sorted(r['symbols'])}; "
                            f"expected {kind} with {sorted(symbols)}")

    exported = set(re.findall(r"^  Name: (\S+)$", readobj("--coff-exports", dll), re.M))
    imports = readobj("--coff-imports", host)
    block = re.search(r"Name: PlotBridge\.dll\n(.*?)\n}", imports, re.S)
    used = set(re.findall(r"Symbol: (\S+) \(\d+\)", block.group(1))) if block else set()
    if used != HOST_USES:
        problems.append(f"{host} imports {sorted(used)} from PlotBridge.dll, "
                        f"expected {sorted(HOST_USES)}")
    if not used <= exported:
        problems.append(f"{host} imports {sorted(used - exported)}, which {dll} lacks")

    for problem in problems:
        print(f"FAIL: {problem}")
    if problems:
        sys.exit(1)
    print(f"ok: {lib}: {len(want)} imports of undecorated names "
          f"({sum(k == 'data' for k in want.values())} as data, symbols "
          f"{'__imp__name / _name' if i686 else '__imp_name / name'}); {host} imports "
          f"{', '.join(sorted(used))} by the names the DLL exports")


if __name__ == "__main__":
    main()
