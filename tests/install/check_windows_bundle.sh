#!/bin/sh
# Checks an unpacked Windows bundle as its users meet it:
#  - bin/pbview.exe is there, x86-64 (in the win32 bundle too), stripped, and
#    the licences of what it has compiled in lie in licences/;
#  - a host's CMake build with find_package(PlotBridge) links PlotBridge.lib
#    under MSVC's rules (clang-cl, tests/msvc/clang-cl.cmake) and
#    libPlotBridge.dll.a under MinGW's, and each host imports what it uses;
#  - plotbridge.pc gives MSVC (pkg-config --msvc-syntax) PlotBridge.lib and
#    MinGW -lPlotBridge, each from the bundle's lib/.
# MSVC_SUPPORT is the OUT of tests/msvc/build.sh for this bundle (its entry
# point and import libraries). Leaves OUT/cmake-msvc/trace_host.exe and
# OUT/cmake-mingw/trace_host.exe.
# Usage: check_windows_bundle.sh BUNDLE x86_64|i686 MSVC_SUPPORT OUT
set -eu
bundle=$(cd "$1" && pwd) arch=$2 support=$(cd "$3" && pwd) out=$4
here=$(cd "$(dirname "$0")" && pwd)
source=$here/../..
fail() {
    echo "FAIL: $bundle: $*" >&2
    exit 1
}

exe=$bundle/bin/pbview.exe
[ -f "$exe" ] || fail "no bin/pbview.exe"
headers=$(x86_64-w64-mingw32-objdump -h "$exe") || fail "bin/pbview.exe is no x86-64 program"
echo "$headers" | grep -q 'file format pei-x86-64' || fail "bin/pbview.exe is not x86-64"
! echo "$headers" | grep -q '\.debug_' || fail "bin/pbview.exe is not stripped"
for licence in libspng cpp-httplib nlohmann-json zlib mingw-w64; do
    [ -s "$bundle/licences/$licence.txt" ] || fail "no licences/$licence.txt"
done
grep -q 'bin\\pbview.exe' "$bundle/README.txt" || fail "README.txt does not tell of pbview.exe"

# find_package, under each compiler's rules: the import library on the link line.
consumer() { # rule, import library, cmake options...
    rule=$1 implib=$2
    shift 2
    cmake -S "$here/consumer" -B "$out/cmake-$rule" -DCMAKE_BUILD_TYPE=Release \
        -DPlotBridge_DIR="$bundle/lib/cmake/PlotBridge" \
        -DTRACE_HOST_SOURCE="$source/examples/trace_host.c" "$@" > /dev/null
    cmake --build "$out/cmake-$rule" > /dev/null
    linked=$(cat "$out/cmake-$rule/CMakeFiles/trace_host.dir/link.txt" \
        "$out/cmake-$rule/CMakeFiles/trace_host.dir/linkLibs.rsp" 2> /dev/null || true)
    case $linked in
    *"$bundle/lib/$implib"*) ;;
    *) fail "find_package under $rule's rules links: $linked" ;;
    esac
    python3 "$source/tests/msvc/check_imports.py" "$bundle/lib/PlotBridge.lib" \
        "$bundle/bin/PlotBridge.dll" "$out/cmake-$rule/trace_host.exe" \
        "$source/tests/exports/expected_exports.txt" > /dev/null
    echo "find_package under $rule's rules: $implib"
}
PB_MSVC_ARCH=$arch PB_MSVC_SUPPORT=$support \
    consumer msvc PlotBridge.lib -DCMAKE_TOOLCHAIN_FILE="$source/tests/msvc/clang-cl.cmake"
consumer mingw libPlotBridge.dll.a -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-$arch.cmake"

# pkg-config: the flags, and the library each names lying where they point.
export PKG_CONFIG_PATH="$bundle/lib/pkgconfig"
set -- $(pkg-config --msvc-syntax --libs plotbridge)
[ $# -eq 2 ] && [ "$2" = PlotBridge.lib ] && [ -f "${1#/libpath:}/PlotBridge.lib" ] ||
    fail "pkg-config --msvc-syntax --libs: $*"
set -- $(pkg-config --libs plotbridge)
[ $# -eq 2 ] && [ "$2" = -lPlotBridge ] && [ -f "${1#-L}/libPlotBridge.dll.a" ] ||
    fail "pkg-config --libs: $*"
echo "plotbridge.pc: PlotBridge.lib for MSVC, libPlotBridge.dll.a for MinGW"
