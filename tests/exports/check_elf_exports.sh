#!/bin/sh
# Checks that a shared object exports exactly the names of the expected export
# table, each as data or code as listed, and nothing else.
# Usage: check_elf_exports.sh LIBRARY EXPECTED_TABLE
set -eu
lib=$1 table=$2
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
grep -v '^#' "$table" | awk '{ print $2, ($3 == "data" ? "data" : "code") }' | sort > "$tmp/want"
# Defined dynamic symbols: B/D/R/V are objects, T/W/i are code.
nm -D --defined-only "$lib" | awk '
    { kind = ($2 ~ /^[BDRVGS]$/) ? "data" : "code"; print $3, kind }' | sort > "$tmp/have"
if ! diff -u "$tmp/want" "$tmp/have"; then
    echo "FAIL: $lib exports differ from $table (- expected, + exported)" >&2
    exit 1
fi
echo "ok: $lib exports exactly $(wc -l < "$tmp/want") names"
