#!/usr/bin/env bash
# End to end: a headless instance on a private session bus with a throw-away
# HOME, driven by the command line from other processes. Compares standard
# output and exit statuses with the texts the application promises.
set -euo pipefail
app=${1:?test build of tavro-endpoint}

# Outer run: a temporary HOME first, so the private bus and anything it
# activates see it too; then the checks on that bus.
. "$(dirname "$0")/private_session.sh"
private_session TAVRO_E2E_HOME e2e "$0" "$@"

home=$TAVRO_E2E_HOME
instance=""
cleanup() {
  if [ -n "$instance" ] && kill -0 "$instance" 2>/dev/null; then kill "$instance"; wait "$instance" || true; fi
}
trap cleanup EXIT
prefs_dir="$XDG_CONFIG_HOME/com.menix.tavro"
log="$XDG_STATE_HOME/Tavro Endpoint/tavro.log"
mkdir -p "$prefs_dir"
# Information lines reach the file log too.
printf '{"logLevel": 0}' > "$prefs_dir/preferences.json"
chmod 600 "$prefs_dir/preferences.json"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# run <expected status> <expected output> <args...>
run() {
  local want_status=$1 want_out=$2; shift 2
  local out status=0
  out=$("$app" "$@" </dev/null 2>/dev/null) || status=$?
  if [ "$status" != "$want_status" ]; then fail "$* exited $status, expected $want_status; output: $out"; fi
  if [ "$out" != "$want_out" ]; then
    fail "$* printed:"; printf '%s\n' "$out" >&2; echo "--- expected:" >&2; printf '%s\n' "$want_out" >&2
  fi
}

# expect_lines <args...>: output must hold every line given on standard input, in order.
expect_lines() {
  local out status=0
  out=$("$app" "$@" </dev/null 2>/dev/null) || status=$?
  [ "$status" = 0 ] || fail "$* exited $status"
  local last=0 line n
  while IFS= read -r line; do
    n=$(printf '%s\n' "$out" | grep -nxF -- "$line" | head -1 | cut -d: -f1 || true)
    if [ -z "$n" ] || [ "$n" -le "$last" ]; then fail "$*: missing or out of order: '$line'"; printf '%s\n' "$out" >&2; return; fi
    last=$n
  done
}

bus_has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:com.menix.tavro 2>/dev/null | grep -q "boolean true"
}

# A help run builds nothing: no output on standard error, no folder, even
# without a system bus or a journal.
help_home=$(mktemp -d /tmp/tavro-e2e-help.XXXXXX)
help_err=$(env -i HOME="$help_home" PATH=/usr/bin:/bin DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent \
  "$app" --help 2>&1 >/dev/null </dev/null) || fail "--help failed"
[ -z "$help_err" ] || fail "--help wrote to standard error: $help_err"
[ -z "$(ls -A "$help_home")" ] || fail "--help created: $(find "$help_home" -mindepth 1)"
rmdir "$help_home"

# Nothing runs yet: a status request and a refused command create no data folder either.
run 0 "Tavro Endpoint is not running" --status
[ ! -e "$XDG_DATA_HOME/Tavro Endpoint" ] || fail "--status created the data folder"
[ ! -e "$XDG_STATE_HOME/Tavro Endpoint" ] || fail "--status created the log folder"
run 0 "App is not running" --stop
run 1 "$(printf "Error: Unknown option '--bogus'\nRun 'tavro --help' for usage information.")" --bogus
run 1 "Error: --duration requires --start" --duration 30

# A headless instance (no display): it claims the bus name and starts collecting.
"$app" </dev/null >"$home/instance.out" 2>&1 &
instance=$!
for _ in $(seq 1 150); do bus_has_owner && break; sleep 0.1; done
bus_has_owner || { fail "the instance never claimed com.menix.tavro"; cat "$home/instance.out" >&2; exit 1; }
# It listens once its start-up is over.
for _ in $(seq 1 100); do grep -q "Listening for admin commands" "$log" 2>/dev/null && break; sleep 0.1; done

expect_lines --status <<'LINES'
Tavro Endpoint Status
==================
App: Running
Collection: Collecting
Storage: Writing
Collection interval: 2s
Duration limit: Unlimited
UI Mode: Headless (no UI)
Upload enabled: No
LINES
# The engine collects from the start: the count is whatever it stored so far.
status=$("$app" --status </dev/null 2>/dev/null) || fail "--status failed"
grep -qE '^Records collected: [0-9]+$' <<<"$status" || fail "--status: no record count"

expect_lines --start --duration 30 <<'LINES'
Duration limit set to 30 minutes
Collection already running
  Interval: 2s
  Duration: 30m
Settings updated: interval: 2s, duration: 30m
LINES

run 0 "Stop command sent — collection stopped (app stays running)" --stop
expect_lines --status <<'LINES'
Collection: Stopped
Storage: Enabled
LINES

run 0 "$(printf 'Duration limit set to 30 minutes\nMonitoring started')" --start --duration 30
expect_lines --status <<'LINES'
Collection: Collecting
Duration limit: 30 minutes
LINES

run 0 "Pinned processes cleared" --clear-pins
# The headless instance has no display to show the dashboard on: the command
# line says so and fails, the instance says so in the log.
run 1 "Dashboard not opened: the running app has no display to show it on" --dashboard

# One-capture values given without --start are not stored for a later capture.
run 0 "$(printf 'Warning: --duration and --watch require --start; not stored\nStop command sent — collection stopped (app stays running)')" \
  --stop --duration 45 --watch Safari
if grep -q '"captureDurationMinutes"\|"watchedProcesses"' "$prefs_dir/preferences.json"; then
  fail "--stop stored one-capture values"; cat "$prefs_dir/preferences.json" >&2
fi
run 0 "Monitoring started" --start
expect_lines --status <<'LINES'
Collection: Collecting
Duration limit: Unlimited
LINES

# A forced interval: the warning, and the start goes on.
printf '{"intervalSeconds": 3}' > "$prefs_dir/managed-test.json"
expect_lines --start --interval 5 <<'LINES'
Warning: intervalSeconds is managed by MDM and cannot be changed via CLI
Collection already running
  Interval: 3s
LINES
rm "$prefs_dir/managed-test.json"

# A command call of the wrong shape is refused with an error and a log line; the instance lives on.
post() {
  gdbus call --session --dest com.menix.tavro --object-path /com/menix/tavro/notification \
    --method com.menix.tavro.DistributedNotification.Post com.menix.tavro.command "$1" 2>&1
}
out=$(post "{'command': <'start'>, 'durationMinutes': <99999999>}") && fail "an out-of-range duration was taken: $out"
case $out in *InvalidArgs*"durationMinutes out of range"*) ;; *) fail "out-of-range duration: $out" ;; esac
out=$(post "{'command': <5>}") && fail "a command that is not text was taken: $out"
out=$(post "{'command': <'reload'>}") || fail "reload failed: $out"
[ "$out" = "({'result': <'done'>},)" ] || fail "reload answered $out"
kill -0 "$instance" || fail "the instance died on a malformed call"

# A second launch hands over to the first and exits 0, naming it in the log.
second_status=0
"$app" </dev/null >/dev/null 2>&1 || second_status=$?
[ "$second_status" = 0 ] || fail "second launch exited $second_status"
grep -q "Another Tavro Endpoint instance (PID $instance) is already running — activating it and exiting" "$log" \
  || fail "second launch did not log the first instance's pid"
kill -0 "$instance" || fail "the first instance did not survive the second launch"

run 0 "Quit command sent" --quit
instance_status=0
wait "$instance" || instance_status=$?
instance=""
[ "$instance_status" = 0 ] || fail "the instance exited $instance_status"
grep -q "Application shutdown complete" "$log" || fail "no shutdown line in the log"
grep -q "No display: the dashboard window cannot be shown" "$log" || fail "the dashboard command was not handled"
# The file log is complete once the instance has ended.
[ "$(grep -c "Refused command call" "$log" || true)" -ge 2 ] || fail "malformed calls were not logged as refused"
run 0 "Tavro Endpoint is not running" --status

if [ "$failures" -ne 0 ]; then
  echo "--- log:" >&2; cat "$log" >&2 || true
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "shell end to end: all checks passed"
