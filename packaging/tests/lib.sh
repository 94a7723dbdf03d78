# Shared by the packaging checks: each check prints one "ok"/"FAIL" line, and
# finish prints the closing "N passed, N failed" line and sets the status.
passed=0
failed=0

pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }

# check DESCRIPTION COMMAND...: passes when the command succeeds.
check() {
  local what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# expect_equal DESCRIPTION EXPECTED ACTUAL
expect_equal() {
  if [[ $2 == "$3" ]]; then
    pass "$1"
  else
    fail "$1"
    printf '  expected: %q\n  actual:   %q\n' "$2" "$3"
  fi
}

finish() {
  echo "$passed passed, $failed failed"
  ((failed == 0))
}
