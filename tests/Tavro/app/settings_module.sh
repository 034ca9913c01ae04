#!/usr/bin/env bash
# The application as installed, with its tray icon (trayer): a run maps no
# settings module until the settings window first opens; the popover's
# "Open Settings" then loads it from beside the executable and shows the
# window. On a real X server (Xvfb); skipped (77) only when Xvfb cannot start
# here.
set -euo pipefail
app=${1:?tavro-endpoint built beside its settings module}

. "$(dirname "$0")/xvfb_session.sh"
xvfb_session_begin TAVRO_SETTINGS_MODULE_HOME tavro-settings-module "$@"
start_xvfb 1280x800x24

log="$XDG_STATE_HOME/Tavro Endpoint/tavro.log"
printf 'leak:libfontconfig.so\n' > "$home/lsan.supp"
export LSAN_OPTIONS="suppressions=$home/lsan.supp"

module=$(dirname "$app")/libtavro-settings.so
[ -f "$module" ] || fail "no settings module beside $app"

windows() { visible_windows '^tavro-endpoint$'; }
icon() { windows | awk '$4 <= 64 && $5 <= 64' | head -1; }
has_icon() { [ -n "$(icon)" ]; }
has_popover() { [ -n "$(windows | awk '$4 == 380')" ]; }
named() { xdotool search --onlyvisible --name "$1" 2>/dev/null | wc -l; }
settings_open() { [ "$(named '^Tavro Endpoint Settings$')" = 1 ]; }
mapped() { grep -q "$1" "/proc/$app_pid/maps"; }

start_tray_and_app app.out || fail "no tray icon"
mapped libtavro-settings.so && fail "the settings module is mapped before the window opened"

# The popover's first control is "Open Settings".
read -r _ ix iy iw ih <<<"$(icon)"
xdotool mousemove $((ix + iw / 2)) $((iy + ih / 2)) click 1
wait_for 15 has_popover || fail "a click on the icon did not open the popover"
xdotool key Tab Return
wait_for 30 settings_open || fail "Open Settings: $(named '^Tavro Endpoint Settings$') settings windows"
mapped "$module" || fail "the settings module is not mapped from beside the executable"
if grep -q "The settings window cannot be opened" "$log"; then fail "the module did not load"; fi

kill "$app_pid"
app_status=0
wait "$app_pid" || app_status=$?
[ "$app_status" = 0 ] || fail "the application exited $app_status"

if [ "$failures" -ne 0 ]; then
  echo "--- app:" >&2; cat "$home/app.out" >&2 || true
  echo "--- log:" >&2; cat "$log" >&2 || true
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "settings module: all checks passed"
