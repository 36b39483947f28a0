#!/bin/sh
# Runs a sanitized test program, and once more when only the leak checker's
# own thread crashed at exit after every test had passed ("Tracer caught
# signal"): that crash is the checker's, it reports no leak and no error of
# ours, and it has come and gone between runs of the same program. A leak
# report, an address or undefined-behaviour report or a failed test still
# fails the first time.
# $@: the program and its arguments.
set -u
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for try in 1 2; do
  "$@" >"$out" 2>&1
  rc=$?
  cat "$out"
  [ "$rc" = 0 ] && exit 0
  grep -q "LeakSanitizer has encountered a fatal error" "$out" && grep -q "Tracer caught signal" "$out" &&
    grep -q "^\[  PASSED  \]" "$out" && ! grep -q "^\[  FAILED  \]" "$out" &&
    ! grep -q "ERROR: LeakSanitizer: detected memory leaks" "$out" && ! grep -q "ERROR: AddressSanitizer" "$out" &&
    ! grep -q "runtime error:" "$out" || exit "$rc"
  [ "$try" = 1 ] && echo "[sanitized_run] o verificador de vazamentos falhou sozinho ao sair; repetindo uma vez" >&2
done
exit "$rc"
