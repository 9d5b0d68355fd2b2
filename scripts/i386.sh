# shellcheck shell=bash
# Sourced by the project's scripts: running 32-bit x86 programs on an x86-64
# machine whose kernel does not (IA32 emulation off), through qemu-i386.
#
# i386_ensure_packages PACKAGE...
#   Installs qemu-user 8.1 or newer and, with the i386 architecture added to
#   dpkg (once), the packages named that are missing, e.g. gcc-multilib
#   g++-multilib wine32:i386.
# i386_run COMMAND...
#   Runs COMMAND in a private user and mount namespace whose own binfmt_misc
#   (kernels since 6.7 give each such namespace one) hands every i386 ELF file
#   to /usr/bin/qemu-i386; children and re-executions included. Nothing is
#   registered for the machine. Fails with a message when the kernel or the
#   machine does not allow it.

i386_ensure_packages() {
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        dpkg --add-architecture i386 || return 1
        unset PB_APT_UPDATED # the package lists must be read again, with i386 in them
    fi
    i386_ensure_qemu && ensure_packages "$@"
}

# Debian 12's QEMU 7.2 runs Wine some fifty times slower than later ones: each
# mmap of the guest looks for room page by page through the whole 4 GiB
# address space (a minute of CPU for every Wine process; booting a prefix did
# not finish in 7 minutes), and it takes MAP_FIXED_NOREPLACE for a mere hint.
# QEMU 8.1 and later keep the guest's pages in an interval tree: Debian 12
# has QEMU 10 in bookworm-backports, whose packages are installed only when
# asked for by name. Its Recommends (qemu-user-binfmt) would register
# emulators for the whole machine: left out.
i386_ensure_qemu() {
    local have
    have=$(dpkg-query -W -f='${Status} ${Version}' qemu-user 2> /dev/null || true)
    case $have in
    "install ok installed "*)
        dpkg --compare-versions "${have##* }" ge 1:8.1 && return 0
        ;;
    esac
    if grep -q '^12\.' /etc/debian_version 2> /dev/null; then
        local list=/etc/apt/sources.list.d/bookworm-backports.sources
        if ! grep -rqs bookworm-backports /etc/apt/sources.list /etc/apt/sources.list.d; then
            printf '%s\n' "Types: deb" "URIs: http://deb.debian.org/debian" \
                "Suites: bookworm-backports" "Components: main" \
                "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" > "$list"
            unset PB_APT_UPDATED
        fi
        if [ -z "${PB_APT_UPDATED:-}" ]; then
            apt-get update -qq || return 1
            export PB_APT_UPDATED=1
        fi
        echo "installing: qemu-user from bookworm-backports"
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
            --no-install-recommends -t bookworm-backports qemu-user
    else
        ensure_packages qemu-user
    fi
}

# i386 ELF executables and shared objects (e_type 2 or 3, e_machine 3), as
# QEMU's own binfmt list has them. F: the kernel opens qemu-i386 now, so it
# serves in any mount namespace below.
i386_binfmt=':pb-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
i386_binfmt="$i386_binfmt:"'\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
i386_binfmt="$i386_binfmt:/usr/bin/qemu-i386:F"

i386_run() {
    unshare --user --map-root-user --mount sh -c '
        binfmt=/proc/sys/fs/binfmt_misc
        if ! mount -t binfmt_misc binfmt_misc "$binfmt" ||
            ! printf "%s" "$0" > "$binfmt/register"; then
            echo "!!! cannot register qemu-i386 in a private binfmt_misc (Linux 6.7 or newer needed)" >&2
            exit 125
        fi
        exec "$@"' "$i386_binfmt" "$@"
}
