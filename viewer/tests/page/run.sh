#!/usr/bin/env bash
# Runs the unit tests of the page's pure modules under Node's own test
# runner. Exits 77, loudly, when Node is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node > /dev/null; then
    printf '%s\nSKIPPED: no node here (./scripts/test installs it)\n%s\n' "$(printf '!%.0s' {1..72})" "$(printf '!%.0s' {1..72})"
    exit 77
fi
exec node --test "$here"/*.test.mjs
