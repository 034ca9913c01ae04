#!/usr/bin/env bash
# Hostile settings files against the real application: for each file of the
# table a headless instance starts under a private HOME, stores samples, and
# says what it skipped in --status and in its file log; tavro-config prints the
# same; no sample stored before is lost. Then a FIFO put at the preferences
# path of a running instance: it keeps the settings it had.
#
#   settings_files.sh <tavro-endpoint test build> <tavro-config>   (sets up its own HOME and bus)
set -euo pipefail
app=${1:?test build of tavro-endpoint}
config_tool=${2:?tavro-config}

# The private HOME, bus, fail and wait_for of the scripts that start the
# application; this one runs it headless.
. "$(dirname "$0")/xvfb_session.sh"
xvfb_session_begin TAVRO_SETTINGS_HOME tavro-settings "$@"
unset DISPLAY
export QT_QPA_PLATFORM=offscreen

prefs_dir="$XDG_CONFIG_HOME/com.menix.tavro"
prefs="$prefs_dir/preferences.json"
managed="$prefs_dir/managed-test.json"
log="$XDG_STATE_HOME/Tavro Endpoint/tavro.log"
metrics="$XDG_DATA_HOME/Tavro Endpoint/metrics"
mkdir -p -m 700 "$prefs_dir"

bus_has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:com.menix.tavro 2>/dev/null | grep -q "boolean true"
}
samples() { cat "$metrics"/metrics-*.jsonl 2>/dev/null | grep -c '"hostname"' || true; }
samples_above() { [ "$(samples)" -gt "$1" ]; }
# has <text> <what> <lines>: the lines hold the text. (Not through a pipe: under
# pipefail the writer, killed when grep stops at the match, would fail the test.)
has() { grep -qF -- "$1" <<<"$3" || { fail "$2 lacks '$1'"; printf '%s\n' "$3" >&2; }; }

start_instance() {
  start_app instance.out
  wait_for 30 bus_has_owner || { fail "$1: the instance never claimed com.menix.tavro"; cat "$home/instance.out" >&2; return 1; }
}
quit_instance() {
  "$app" --quit </dev/null >/dev/null 2>&1 || fail "$1: --quit failed"
  local status=0
  wait "$app_pid" || status=$?
  [ "$status" = 0 ] || { fail "$1: the instance exited $status"; cat "$home/instance.out" >&2; }
}

deep=$(printf '%*s' 100000 '' | tr ' ' '[')$(printf '%*s' 100000 '' | tr ' ' ']')
# Every setting's key, as tavro-config lists them, holding an object.
every_key_wrong=$("$config_tool" 2>/dev/null | sed -n 's/^\([A-Za-z]*\) = .*/"\1": {"wrong": []}/p' | paste -sd, -)
every_key_wrong="{$every_key_wrong}"
[ "$(grep -o '"wrong"' <<<"$every_key_wrong" | wc -l)" = 41 ] || fail "tavro-config did not list 41 settings: $every_key_wrong"
huge_size=$((17 * 1024 * 1024))

# run_case <name> <preferences> <managed file> <text>...: --status holds each
# text, and the file log each one that starts with "Settings:".
run_case() {
  local name=$1 user=$2 forced=$3; shift 3
  rm -f "$prefs" "$prefs.bad" "$managed"
  if [ "$user" = "<huge>" ]; then
    # A valid file past the size limit.
    { printf '{"intervalSeconds": 3, "pad": "'; head -c "$huge_size" /dev/zero | tr '\0' x; printf '"}'; } >"$prefs"
  elif [ -n "$user" ]; then
    printf '%s' "$user" >"$prefs"
  fi
  [ -n "$forced" ] && printf '%s' "$forced" >"$managed"
  local before log_before
  before=$(samples)
  log_before=$({ wc -l <"$log"; } 2>/dev/null || echo 0)
  start_instance "$name" || return 0
  wait_for 30 samples_above "$before" || fail "$name: no sample stored"
  local status log_lines expected
  status=$("$app" --status </dev/null 2>/dev/null) || fail "$name: --status failed"
  has "Collection: Collecting" "$name: --status" "$status"
  for expected in "$@"; do has "$expected" "$name: --status" "$status"; done
  quit_instance "$name"
  # The file log is complete once the instance has ended.
  log_lines=$(tail -n +"$((log_before + 1))" "$log")
  for expected in "$@"; do
    case $expected in Settings:*) has "$expected" "$name: the file log" "$log_lines" ;; esac
  done
  [ "$(samples)" -gt "$before" ] || fail "$name: stored samples went from $before to $(samples)"
}

run_case "nested 100000 deep" "{\"intervalSeconds\": 3, \"x\": $deep}" "" \
  "Settings: preferences.json could not be read (not a JSON object: nested deeper than 64 levels)" \
  "; moved to preferences.json.bad; using defaults" "Collection interval: 2s"
run_case "managed file nested 100000 deep" '{"intervalSeconds": 3}' "{\"storageEnabled\": false, \"x\": $deep}" \
  "Settings: $managed is not a JSON object (nested deeper than 64 levels); managed settings ignored" \
  "Collection interval: 3s" "Storage: Writing"
run_case "too large" "<huge>" "" \
  "Settings: preferences.json could not be read (too large: $((huge_size + 33)) bytes, at most 16 MiB); using defaults"
run_case "wrong types" '{"storageEnabled": "maybe", "intervalSeconds": [3], "collectCPU": "NO", "maxStorageMB": "800"}' "" \
  "Settings: using defaults for intervalSeconds (not a number), storageEnabled (not a boolean)" \
  "Storage: Writing" "Collection interval: 2s"
run_case "every key wrong" "$every_key_wrong" "" \
  "Settings: using defaults for intervalSeconds (not a number), autoStart (not a boolean), headlessMode (not a boolean)" \
  "alertMemoryNotificationBody (not a text)"
run_case "not UTF-8" $'{"intervalSeconds": 3, "alertCPUNotificationTitle": "caf\xe9"}' "" \
  "Settings: preferences.json could not be read (not a JSON object: parse error at line 1, column " \
  "; moved to preferences.json.bad; using defaults" "Collection interval: 2s"

# tavro-config reads the same files and says the same.
printf '{"intervalSeconds": 3, "x": %s}' "$deep" >"$prefs"
out=$("$config_tool" 2>/dev/null) || fail "tavro-config exited $? on a file nested 100000 deep"
has "Settings: preferences.json could not be read (not a JSON object: nested deeper than 64 levels); using defaults" \
  "tavro-config" "$out"
has "intervalSeconds = 2" "tavro-config" "$out"

# A FIFO at the preferences path of a running instance: the settings it read stay.
rm -f "$prefs" "$prefs.bad" "$managed"
printf '{"intervalSeconds": 3}' >"$prefs"
before=$(samples)
start_instance "FIFO" && {
  wait_for 30 samples_above "$before" || fail "FIFO: no sample stored"
  rm "$prefs" && mkfifo -m 600 "$prefs"
  status=$(timeout 20 "$app" --status </dev/null 2>/dev/null) || fail "FIFO: --status failed"
  has "Collection interval: 3s" "FIFO: --status" "$status"
  has "Settings: preferences.json could not be read (not a regular file); keeping the settings read before" \
    "FIFO: --status" "$status"
  stored=$(samples)
  wait_for 30 samples_above "$stored" || fail "FIFO: no sample stored while the FIFO was there"
  quit_instance "FIFO"
}
[ -p "$prefs" ] || [ -p "$prefs.bad" ] || fail "FIFO: the FIFO went missing"

if [ "$failures" -ne 0 ]; then
  echo "--- log:" >&2; cat "$log" >&2 || true
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "settings files: all checks passed"
