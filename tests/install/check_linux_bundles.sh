#!/bin/sh
# Unpacks the Linux bundles that scripts/bundle made (the tarball, and the .deb
# without installing it) and builds and runs hosts against each alone
# (consumer_check.py: find_package and pkg-config, into the bundle's pbview).
# Usage: check_linux_bundles.sh DIST_DIR VERSION
set -eu
dist=$1 version=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/plotbridge-bundles.XXXXXX")
trap 'rm -rf "$work"' EXIT

# pbview's vendored code and nlohmann-json's headers are in it: their licences
# ship beside it.
licences() { # prefix
    for licence in libspng cpp-httplib nlohmann-json; do
        if [ ! -s "$1/share/doc/PlotBridge/licences/$licence.txt" ]; then
            echo "FAIL: $1 holds no share/doc/PlotBridge/licences/$licence.txt" >&2
            exit 1
        fi
    done
}

tarball=$dist/PlotBridge-$version-Linux-$(uname -m).tar.gz
tar -xzf "$tarball" -C "$work"
echo "=== $tarball"
licences "$work/PlotBridge-$version-Linux-$(uname -m)"
python3 "$here/consumer_check.py" "$work/PlotBridge-$version-Linux-$(uname -m)"

deb=$(ls "$dist"/plotbridge_"$version"_*.deb)
dpkg-deb -x "$deb" "$work/deb"
echo "=== $deb ($(dpkg-deb -f "$deb" Depends))"
licences "$work/deb/usr"
python3 "$here/consumer_check.py" "$work/deb/usr"
