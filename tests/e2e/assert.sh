# shellcheck shell=bash
# Small assertions for the shell tests. The output of the last run_ok is in
# $OUT; a failed assertion prints what it saw and ends the test (exit 1).

step() { echo "--- $*"; }

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs <cmd...>, keeping its standard output and error in $OUT; fails the test
# when it exits non-zero.
run_ok() {
  local status=0
  OUT=$("$@" 2>&1) || status=$?
  printf '$ %s\n%s\n' "$*" "$OUT"
  ((status == 0)) || fail "'$*' exited $status"
}

expect_contains() {
  grep -qF -- "$1" <<<"$OUT" || fail "expected '$1' in the output above"
}
