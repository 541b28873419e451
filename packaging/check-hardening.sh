#!/usr/bin/env bash
# Fails unless every binary given has the hardening Debian builds its packages
# with: PIE, full RELRO (relro and bind-now), the stack protector, fortified
# libc calls and control-flow protection instructions. A shared library is
# position-independent by nature and needs no PIE flag.
set -euo pipefail
status=0
for bin in "$@"; do
    header=$(readelf -hW "$bin")
    dynamic=$(readelf -dW "$bin")
    segments=$(readelf -lW "$bin")
    symbols=$(readelf --dyn-syms -W "$bin")
    code=$(objdump -d --no-show-raw-insn "$bin")
    missing=()
    pie=PIE
    if grep -q '(SONAME)' <<<"$dynamic"; then
        pie=PIC
        grep -q 'Type: *DYN' <<<"$header" || missing+=(PIC)
    else
        grep -q 'Type: *DYN' <<<"$header" && grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || missing+=(PIE)
    fi
    grep -q GNU_RELRO <<<"$segments" || missing+=(RELRO)
    grep -q BIND_NOW <<<"$dynamic" || missing+=(BIND_NOW)
    grep -q __stack_chk_fail <<<"$symbols" || missing+=(stack-protector)
    grep -qE '__[a-z]+_chk@' <<<"$symbols" || missing+=(fortify)
    grep -q endbr64 <<<"$code" || missing+=(cf-protection)
    if ((${#missing[@]})); then
        echo "$bin lacks: ${missing[*]}"
        status=1
    else
        echo "$bin: $pie, RELRO, BIND_NOW, stack protector, fortified calls, endbr64"
    fi
done
exit $status
