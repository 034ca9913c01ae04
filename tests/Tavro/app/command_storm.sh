#!/usr/bin/env bash
# Posts 50 commands to a headless instance from short-lived processes (the
# command line's own --clear-pins, --stop and --start, and gdbus calls in the
# form docs/linux-sources.md gives for scripts), five at a time, and checks that every
# command reported as done was executed by the instance and that none was
# dropped. Before that, with no instance on this session's bus, a stand-in
# process named tavro-endpoint and a real instance on another bus must not
# change any answer.
#
#   command_storm.sh <tavro-endpoint test build>      (sets up its own HOME and bus)
set -euo pipefail
app=${1:?test build of tavro-endpoint}

. "$(dirname "$0")/private_session.sh"
private_session TAVRO_STORM_HOME storm "$0" "$@"

home=$TAVRO_STORM_HOME
pids=()       # the stand-ins and the other bus
instance=""   # the instance this run launched (detached: not our child)
cleanup() {
  if [ -n "$instance" ] && kill -0 "$instance" 2>/dev/null; then kill "$instance" 2>/dev/null || true; fi
  for p in "${pids[@]}"; do
    if kill -0 "$p" 2>/dev/null; then kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; fi
  done
}
trap cleanup EXIT
prefs_dir="$XDG_CONFIG_HOME/com.menix.tavro"
log="$XDG_STATE_HOME/Tavro Endpoint/tavro.log"
mkdir -p "$prefs_dir"
printf '{"logLevel": 0}' > "$prefs_dir/preferences.json"
chmod 600 "$prefs_dir/preferences.json"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

bus_owner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner com.menix.tavro 2>/dev/null | grep -q true
}

# run <expected status> <expected output> <args...>
run() {
  local want_status=$1 want_out=$2; shift 2
  local out status=0
  out=$("$app" "$@" </dev/null 2>/dev/null) || status=$?
  [ "$status" = "$want_status" ] || fail "$* exited $status, expected $want_status; output: $out"
  [ "$out" = "$want_out" ] || fail "$* printed '$out', expected '$want_out'"
}

# --- stand-ins: a process named tavro-endpoint, and an instance on another bus ---
mkdir -p "$home/standin"
cp /bin/sleep "$home/standin/tavro-endpoint"
"$home/standin/tavro-endpoint" 300 &
pids+=($!)
other_home="$home/other"
mkdir -p "$other_home/.config/com.menix.tavro"
mkdir -p -m 700 "$other_home/run"
printf '{"logLevel": 0}' > "$other_home/.config/com.menix.tavro/preferences.json"
chmod 600 "$other_home/.config/com.menix.tavro/preferences.json"
# The other bus and what it activates live in the other home (a keyring of its own).
# Run in the background only: the exec makes $! the program's own pid.
export_other() {
  exec env HOME="$other_home" XDG_CONFIG_HOME="$other_home/.config" XDG_DATA_HOME="$other_home/.local/share" \
    XDG_STATE_HOME="$other_home/.local/state" XDG_CACHE_HOME="$other_home/.cache" XDG_RUNTIME_DIR="$other_home/run" "$@"
}
export_other dbus-daemon --session --nofork --print-address=3 3>"$home/other-bus" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do [ -s "$home/other-bus" ] && break; sleep 0.1; done
export_other DBUS_SESSION_BUS_ADDRESS="$(head -1 "$home/other-bus")" "$app" </dev/null >/dev/null 2>&1 &
pids=($! "${pids[@]}")
for _ in $(seq 1 100); do grep -q "Listening for admin commands" "$other_home/.local/state/Tavro Endpoint/tavro.log" 2>/dev/null && break; sleep 0.1; done
grep -q "Listening for admin commands" "$other_home/.local/state/Tavro Endpoint/tavro.log" 2>/dev/null \
  || fail "the instance on the other bus never started"

run 0 "Tavro Endpoint is not running" --status
run 0 "App is not running" --stop
run 0 "App is not running" --quit
run 0 "Pinned processes cleared" --clear-pins
# No instance here: the start launches one on this bus, which takes the pending start.
run 0 "App launched - monitoring will start shortly" --start
for _ in $(seq 1 150); do bus_owner && break; sleep 0.1; done
bus_owner || { fail "--start launched no instance on this bus"; exit 1; }
for _ in $(seq 1 100); do grep -q "Listening for admin commands" "$log" 2>/dev/null && break; sleep 0.1; done
instance=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetConnectionUnixProcessID com.menix.tavro | sed -n 's/.*uint32 \([0-9]*\).*/\1/p')
[ -n "$instance" ] || fail "no pid for the instance"
grep -q "Found pending command: start" "$log" || fail "the launched instance did not take the pending start"
status=$("$app" --status </dev/null 2>/dev/null) || fail "--status failed"
grep -qx "Collection: Collecting" <<<"$status" || fail "the launched instance is not collecting"

# --- the storm: 50 commands, 5 at a time, each from its own process ---
post() {  # gdbus, as docs/linux-sources.md documents it for scripts
  gdbus call --session --dest com.menix.tavro --object-path /com/menix/tavro/notification \
    --method com.menix.tavro.DistributedNotification.Post com.menix.tavro.command "{'command': <'$1'>}"
}
one() {  # one <n>: runs command n, records "<kind> ok|failed"
  local n=$1 kind out status=0
  case $((n % 5)) in
    0) kind=clear-pins; out=$("$app" --clear-pins </dev/null 2>&1) || status=$?
       [ "$out" = "Pinned processes cleared" ] || status=1 ;;
    1) kind=stop; out=$("$app" --stop </dev/null 2>&1) || status=$?
       [ "$out" = "Stop command sent — collection stopped (app stays running)" ] || status=1 ;;
    2) kind=start; out=$("$app" --start </dev/null 2>&1) || status=$?
       case $out in "Monitoring started"|"Collection already running"*) ;; *) status=1 ;; esac ;;
    3) kind=stop; out=$(post stop 2>&1) || status=$?
       [ "$out" = "({'result': <'stopped'>},)" ] || status=1 ;;
    4) kind=start; out=$(post start 2>&1) || status=$?
       case $out in *"'result': <'started'>"*|*"'result': <'already_running'>"*) ;; *) status=1 ;; esac ;;
  esac
  if [ "$status" = 0 ]; then echo "$kind ok"; else echo "$kind failed: $out"; fi > "$home/results/$n"
}
mkdir -p "$home/results"
batch=()
for n in $(seq 0 49); do
  one "$n" &
  batch+=($!)
  if [ ${#batch[@]} = 5 ]; then wait "${batch[@]}"; batch=(); fi
done
# The stand-ins are still there and were never asked anything.
for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null || fail "stand-in $p is gone"; done
if grep -q "Received command" "$other_home/.local/state/Tavro Endpoint/tavro.log"; then
  fail "the instance on the other bus received a command"
fi

run 0 "Quit command sent" --quit
for _ in $(seq 1 50); do kill -0 "$instance" 2>/dev/null || break; sleep 0.1; done
instance=""
if bus_owner; then fail "the name is still owned after --quit"; fi

# The file log is complete once the instance has quit: count then, from the
# status request that came just before the storm.
before=$(grep -n "Received command: status" "$log" | head -1 | cut -d: -f1)
[ -n "$before" ] || { fail "no status request in the log"; before=0; }
count() { tail -n +"$((before + 1))" "$log" | grep -cF -- "$1" || true; }
for kind in clear-pins stop start; do
  done_n=$(cat "$home"/results/* | grep -cx "$kind ok" || true)
  failed_n=$(cat "$home"/results/* | grep -c "^$kind failed" || true)
  received=$(count "Received command: $kind")
  case $kind in
    start) executed=$(( $(count "Executing start command (") + $(count "Start command received while running") )) ;;
    *) executed=$(count "Executing $kind command") ;;
  esac
  echo "$kind: reported done $done_n, failed $failed_n, received $received, executed $executed"
  [ "$failed_n" = 0 ] || { fail "$failed_n $kind command(s) not done"; grep -h "^$kind failed" "$home"/results/* >&2; }
  [ "$executed" = "$done_n" ] || fail "$kind: $done_n reported done but $executed executed"
  [ "$received" = "$done_n" ] || fail "$kind: $done_n reported done but $received received"
done
total=$(cat "$home"/results/* | grep -c " ok$" || true)
[ "$total" = 50 ] || fail "only $total of 50 commands reported done"
if tail -n +"$((before + 1))" "$log" | grep -c "Refused command call" >/dev/null; then fail "a command call was refused"; fi

run 0 "Tavro Endpoint is not running" --status

if [ "$failures" -ne 0 ]; then
  echo "--- log:" >&2; tail -n 80 "$log" >&2 || true
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "command storm: 50 of 50 commands done and executed"
