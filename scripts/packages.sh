# Sourced by the project's scripts: installs Debian packages that are missing,
# and nothing that is already there. apt-get update runs at most once per run,
# the scripts that one script calls included.
#
# ensure_packages [--with-recommends] PACKAGE...
# Recommended packages are left out unless asked for: Wine and Chromium take
# theirs, the set these tests were proven with.
ensure_packages() {
    local recommends=--no-install-recommends
    if [ "${1:-}" = --with-recommends ]; then
        recommends=""
        shift
    fi
    missing=""
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
            missing="$missing $package"
    done
    [ -z "$missing" ] && return 0
    echo "installing:$missing"
    if [ -z "${PB_APT_UPDATED:-}" ]; then
        apt-get -o DPkg::Lock::Timeout=900 update -qq || return 1
        export PB_APT_UPDATED=1
    fi
    # shellcheck disable=SC2086
    # Another apt may hold the lock for a while (an unattended upgrade, a
    # second script): wait for it rather than fail.
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
        $recommends $missing
}

# What building the project needs: the library, its tests and benchmarks, and
# the viewer (zlib and nlohmann json; libspng and cpp-httplib are vendored in
# third_party/).
build_packages="cmake make g++ libgtest-dev libbenchmark-dev pkg-config zlib1g-dev \
nlohmann-json3-dev"
