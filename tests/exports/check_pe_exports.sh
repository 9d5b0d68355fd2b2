#!/bin/sh
# Checks a Windows DLL against the expected export table: every export by name
# with its ordinal, each as data or code as listed, nothing else (no extra,
# nameless or decorated export); and that it imports from system DLLs only.
# With an import library, also that hosts import the variables as data (no
# call thunk) and the functions as code.
# Usage: check_pe_exports.sh OBJDUMP DLL EXPECTED_TABLE [IMPORT_LIBRARY]
set -eu
objdump=$1 dll=$2 table=$3 implib=${4:-}
# Runtime DLLs that every Windows has; anything else must be linked in.
system_dlls="kernel32.dll msvcrt.dll"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
status=0
fail() { echo "FAIL: $dll: $*" >&2; status=1; }

grep -v '^#' "$table" | awk 'NF { print $1, $2, $3 }' | sort -n > "$tmp/want"
"$objdump" -p "$dll" > "$tmp/p"
"$objdump" -h "$dll" > "$tmp/h"

# objdump writes addresses in hexadecimal.
hex='function hex(s,  i, v) { v = 0; s = tolower(s)
    for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
    return v }'

# Code sections as "start end" RVAs, from the section headers.
awk -v base="$(awk '$1 == "ImageBase" { print $2 }' "$tmp/p")" "$hex"'
    $1 ~ /^[0-9]+$/ && NF >= 7 { start = hex($4) - hex(base); end = start + hex($3); next }
    start != "" && /CODE/ { printf "%.0f %.0f\n", start, end }
    { start = "" }' "$tmp/h" > "$tmp/code"

# Every exported ordinal with its RVA, and the named ones with their names.
awk -v codefile="$tmp/code" "$hex"'
    BEGIN {
        while ((getline line < codefile) > 0) { split(line, r, " "); cs[++nc] = r[1]; ce[nc] = r[2] }
    }
    /^Export Address Table -- Ordinal Base/ { base = $NF; section = "eat"; next }
    /^\[Ordinal\/Name Pointer\] Table/ { section = "names"; next }
    /^$/ { section = "" }
    section == "eat" && /Export RVA|Forwarder RVA/ {
        gsub(/[][]/, " "); ord = $1 + base; rva[ord] = hex($4) }
    section == "names" && /^\t\[/ { gsub(/[][]/, " "); name[$1 + base] = $2 }
    END {
        for (ord in rva) {
            kind = "data"
            for (i = 1; i <= nc; i++) if (rva[ord] >= cs[i] && rva[ord] < ce[i]) kind = "code"
            print ord, (ord in name ? name[ord] : "(no-name)"), kind
        }
    }' "$tmp/p" | sort -n > "$tmp/have"

if ! diff -u "$tmp/want" "$tmp/have" > "$tmp/diff"; then
    cat "$tmp/diff" >&2
    fail "export table differs from $table (- expected, + exported: ordinal name kind)"
fi

# Imported DLLs: system ones only, so the DLL runs where it is dropped.
awk '/DLL Name:/ { print tolower($3) }' "$tmp/p" | sort -u > "$tmp/imports"
[ -s "$tmp/imports" ] || fail "no import table found"
while read -r imported; do
    case " $system_dlls " in
    *" $imported "*) ;;
    *) fail "imports $imported, which is not part of Windows" ;;
    esac
done < "$tmp/imports"

if [ -n "$implib" ]; then
    # A code export gets a call thunk NAME beside __imp_NAME; data only the
    # latter. i686 symbols carry one leading underscore more.
    nm_tool=$(echo "$objdump" | sed 's/objdump$/nm/')
    prefix=""
    case "$(awk '/file format/ { print $NF; exit }' "$tmp/p")" in *i386*) prefix="_" ;; esac
    "$nm_tool" -g --defined-only "$implib" | awk '$2 ~ /^[TI]$/ { print $3 }' |
        sort -u > "$tmp/syms"
    while read -r ord name kind; do
        grep -qx "__imp_$prefix$name" "$tmp/syms" || fail "$implib lacks __imp_$prefix$name"
        if grep -qx "$prefix$name" "$tmp/syms"; then thunk=code; else thunk=data; fi
        [ "$thunk" = "$kind" ] || fail "$implib imports $name (ordinal $ord) as $thunk, not $kind"
    done < "$tmp/want"
fi

[ "$status" -eq 0 ] || exit 1
echo "ok: $dll exports exactly $(wc -l < "$tmp/want") names by name and ordinal;" \
     "imports only $(paste -sd " " "$tmp/imports")"
