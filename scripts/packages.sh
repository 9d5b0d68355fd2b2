# Sourced by the project's scripts: installs Debian packages that are missing,
# and nothing that is already there. apt-get update runs at most once per run.
ensure_packages() {
    missing=""
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
            missing="$missing $package"
    done
    [ -z "$missing" ] && return 0
    echo "installing:$missing"
    if [ -z "${PB_APT_UPDATED:-}" ]; then
        apt-get update -qq || return 1
        PB_APT_UPDATED=1
    fi
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
}

# What building the project needs: the library, its tests and benchmarks, and
# the viewer (libpng, cpp-httplib, nlohmann json).
build_packages="cmake make g++ libgtest-dev libbenchmark-dev pkg-config libpng-dev \
libcpp-httplib-dev nlohmann-json3-dev"
