#!/bin/sh
# Builds the MSVC-ABI test hosts against a PlotBridge prefix alone (an unpacked
# Windows bundle: include/, lib/PlotBridge.lib) as an MSVC user would, with
# clang-cl and lld-link; no Windows SDK: the few KERNEL32 and msvcrt functions
# they use come from import libraries made here from .def files, the same way
# as PlotBridge.lib. Writes OUT/trace_host.exe (examples/trace_host.c as it is)
# and OUT/abi_check.exe.
# Usage: build.sh PREFIX x86_64|i686 OUT
set -eu
prefix=$1 arch=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)
examples=$here/../../examples
pick() {
    for tool in "$@"; do command -v "$tool" && return; done
    echo "build.sh: no $1 (Debian: clang-tools-14, lld-14, llvm-14)" >&2
    exit 1
}
clang_cl=$(pick clang-cl clang-cl-14 /usr/lib/llvm-14/bin/clang-cl)
lld_link=$(pick lld-link lld-link-14)
dlltool=$(pick llvm-dlltool llvm-dlltool-14)
case $arch in
x86_64) target=x86_64-pc-windows-msvc machine=x64 ;;
i686) target=i686-pc-windows-msvc machine=x86 ;;
*) echo "build.sh: unknown architecture $arch" >&2; exit 2 ;;
esac
mkdir -p "$out"

# KERNEL32's functions are __stdcall: on i686 their symbols carry the argument
# bytes (_GetProcAddress@8) but the DLL exports them bare, which llvm-dlltool's
# -k says (name type "undecorate"); x86-64 names carry nothing.
for def in kernel32 msvcrt; do
    if [ "$machine" = x64 ]; then
        sed 's/@[0-9]*$//' "$here/$def.def" > "$out/$def.def"
        "$dlltool" -m i386:x86-64 -d "$out/$def.def" -l "$out/$def.lib"
    else
        "$dlltool" -m i386 -k -d "$here/$def.def" -l "$out/$def.lib"
    fi
done

# Freestanding: clang's own stdint.h and stddef.h, this folder's stdio.h and
# string.h; no default libraries, no stack cookies (they need the C runtime).
# "--" before the source: clang-cl would read a path like /work/... as options.
cflags="--target=$target /nologo /W4 /WX /O1 /GS- /Zl /X /clang:-ffreestanding"
for source in "$here/start.c" "$examples/trace_host.c" "$here/abi_check.c"; do
    # shellcheck disable=SC2086
    "$clang_cl" $cflags /I"$here/include" /I"$prefix/include" \
        /Fo"$out/$(basename "$source" .c).obj" /c -- "$source"
done
for host in trace_host abi_check; do
    "$lld_link" /nologo /machine:$machine /subsystem:console /entry:mainCRTStartup \
        /out:"$out/$host.exe" "$out/start.obj" "$out/$host.obj" \
        "$prefix/lib/PlotBridge.lib" "$out/msvcrt.lib" "$out/kernel32.lib"
done
