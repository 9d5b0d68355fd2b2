#!/usr/bin/env bash
# Times the viewer's page in Debian's headless Chromium (page_bench.mjs), in a
# network namespace of its own, with the puppeteer-core the browser tests
# install from their lockfile. Run by hand, never as a test.
# Usage: bench/page/run.sh PBVIEW PICTURE_HOST CLIENT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tests="$here/../../viewer/tests/browser"
[ -x /usr/bin/chromium ] || { echo "no /usr/bin/chromium" >&2; exit 1; }
export PUPPETEER_SKIP_DOWNLOAD=1 npm_config_audit=false npm_config_fund=false
if ! cmp -s "$tests/package-lock.json" "$tests/node_modules/.installed-from-lock" 2> /dev/null; then
    (cd "$tests" && npm ci --ignore-scripts --no-progress)
    cp "$tests/package-lock.json" "$tests/node_modules/.installed-from-lock"
fi
export PBVIEW=$1 PICTURE_HOST=$2 CLIENT_DIR=$3 NODE_PATH="$tests/node_modules"
exec unshare --net sh -c 'ip link set lo up && exec node "$0"' "$here/page_bench.mjs"
