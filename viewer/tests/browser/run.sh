#!/usr/bin/env bash
# Runs the browser tests of the viewer's page (page_test.mjs) in a network
# namespace of their own, with puppeteer-core installed from the lockfile
# (npm ci, again only when the lockfile changed). Exits 77, loudly, when
# Chromium, Node or a namespace cannot be had.
# Usage: run.sh PBVIEW PICTURE_HOST TRACE_HOST CLIENT_DIR [TEST-NAME-PART...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
skip() {
    printf '%s\nSKIPPED: %s\n%s\n' "$(printf '!%.0s' {1..72})" "$1" "$(printf '!%.0s' {1..72})"
    exit 77
}
[ -x /usr/bin/chromium ] || skip "no /usr/bin/chromium (./scripts/test installs Debian's chromium)"
command -v node > /dev/null && command -v npm > /dev/null || skip "no node and npm here"
unshare --net true 2> /dev/null || skip "no network namespace to run in (run as root)"

export PBVIEW=$1 PICTURE_HOST=$2 TRACE_HOST=$3 CLIENT_DIR=$4
shift 4
# puppeteer-core never fetches a browser; these keep npm from trying anything else.
export PUPPETEER_SKIP_DOWNLOAD=1 npm_config_audit=false npm_config_fund=false
if ! cmp -s "$here/package-lock.json" "$here/node_modules/.installed-from-lock" 2> /dev/null; then
    (cd "$here" && npm ci --ignore-scripts --no-progress)
    cp "$here/package-lock.json" "$here/node_modules/.installed-from-lock"
fi
exec unshare --net sh -c 'ip link set lo up && exec node "$0" "$@"' "$here/page_test.mjs" "$@"
