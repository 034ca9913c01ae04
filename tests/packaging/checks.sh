# Sourced by the package tests: a count of failures that lets a test go on
# after one, and polling with a deadline.
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# wait_for <seconds> <command...>: runs the command every 0.1 s until it succeeds; fails after the seconds.
wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}
