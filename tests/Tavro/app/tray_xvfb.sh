#!/usr/bin/env bash
# The tray on a real X server: Xvfb with trayer as the tray host. A click on
# the icon opens the popover inside the screen, a click elsewhere closes it;
# --dashboard, twice, leaves one dashboard window; a StatusNotifierItem host
# that comes later (a stand-in watcher) takes the icon over.
# Without a tray host the application collects as headless runs do and says
# so in its log. Skipped (77) only when Xvfb cannot start here.
set -euo pipefail
app=${1:?test build of tavro-endpoint}

. "$(dirname "$0")/xvfb_session.sh"
xvfb_session_begin TAVRO_TRAY_HOME tavro-tray "$@"
start_xvfb 1280x800x24

prefs_dir="$XDG_CONFIG_HOME/com.menix.tavro"
log="$XDG_STATE_HOME/Tavro Endpoint/tavro.log"
mkdir -p "$prefs_dir"
printf '{"logLevel": 0}' > "$prefs_dir/preferences.json"
chmod 600 "$prefs_dir/preferences.json"
# Fontconfig keeps its configuration to the end of the process.
printf 'leak:libfontconfig.so\n' > "$home/lsan.supp"
export LSAN_OPTIONS="suppressions=$home/lsan.supp"

[ -n "${TAVRO_TRAY_DEBUG:-}" ] && set -x
# Visible windows of the application as "id x y w h".
windows() { visible_windows '^tavro-endpoint$'; }
icon() { windows | awk '$4 <= 64 && $5 <= 64' | head -1; }
popover() { windows | awk '$4 == 380' | head -1; }
has_icon() { [ -n "$(icon)" ]; }
has_popover() { [ -n "$(popover)" ]; }
no_popover() { [ -z "$(popover)" ]; }

icon_shown=0
start_tray_and_app app.out && icon_shown=1

if [ "$icon_shown" = 1 ]; then
  read -r _ ix iy iw ih <<<"$(icon)"
  xdotool mousemove $((ix + iw / 2)) $((iy + ih / 2)) click 1
  if wait_for 15 has_popover; then
    read -r _ px py pw ph <<<"$(popover)"
    # 580 high with process lists, else as high as its content.
    [ "$ph" -le 580 ] && [ "$ph" -ge 300 ] || fail "popover is ${pw}x${ph}, expected 380 wide and at most 580 high"
    if [ "$px" -lt 0 ] || [ "$py" -lt 0 ] || [ $((px + pw)) -gt 1280 ] || [ $((py + ph)) -gt 800 ]; then
      fail "popover at ${px},${py} ${pw}x${ph} leaves the 1280x800 screen"
    fi
    [ "$py" -ge $((iy + ih)) ] || fail "popover at y=${py} does not open under the icon (bottom ${iy}+${ih})"
    xdotool mousemove 200 600 click 1
    wait_for 15 no_popover || fail "a click outside did not close the popover"
  else
    fail "a click on the icon did not open the popover"
  fi
else
  fail "no tray icon appeared"
fi
# --dashboard opens the dashboard in the running instance; a second one raises
# it: one window all along.
dashboards() { xdotool search --onlyvisible --name '^Tavro Endpoint Dashboard$' 2>/dev/null | wc -l; }
one_dashboard() { [ "$(dashboards)" = 1 ]; }
for n in 1 2; do
  out=$("$app" --dashboard </dev/null 2>&1) && st=0 || st=$?
  [ "$st" = 0 ] && [ -z "$out" ] || fail "--dashboard ($n) exited $st: $out"
  wait_for 15 one_dashboard || fail "--dashboard ($n): $(dashboards) dashboard windows"
done
sleep 1
[ "$(dashboards)" = 1 ] || fail "two --dashboard runs left $(dashboards) dashboard windows"

# A StatusNotifierItem host that comes after the XEmbed tray (Plasma starts its watcher on
# demand and shows XEmbed icons through a proxy): the icon moves to it.
if [ "$icon_shown" = 1 ]; then
  /usr/bin/python3 -m dbusmock --session -l "$home/watcher.log" org.kde.StatusNotifierWatcher \
    /StatusNotifierWatcher org.kde.StatusNotifierWatcher >"$home/dbusmock.out" 2>&1 &
  mock_pid=$!
  pids+=("$mock_pid")
  mock() { gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
             --method "org.freedesktop.DBus.Mock.$1" "${@:2}" >/dev/null; }
  watcher_up() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true
  }
  if wait_for 30 watcher_up; then
    mock AddMethod org.kde.StatusNotifierWatcher RegisterStatusNotifierItem s "" ""
    mock AddProperty org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered "<true>"
    mock EmitSignal org.kde.StatusNotifierWatcher StatusNotifierHostRegistered "" "@av []"
    moved() { grep -q RegisterStatusNotifierItem "$home/watcher.log" 2>/dev/null && ! has_icon; }
    wait_for 40 moved || fail "the icon stayed in the XEmbed tray: $(cat "$home/watcher.log" 2>/dev/null)"
  else
    fail "the stand-in StatusNotifierWatcher did not start: $(cat "$home/dbusmock.out")"
  fi
  stop_process "$mock_pid"
fi
kill "$app_pid"
app_status=0
wait "$app_pid" || app_status=$?
[ "$app_status" = 0 ] || fail "the application exited $app_status"
# The file log is complete once the application has ended.
grep -q "Status icon shown in the system tray" "$log" || fail "no tray line in the log"
grep -q "Status icon moved to the StatusNotifierItem host" "$log" || fail "no line in the log about the move"

# No tray host: after the bounded wait the run collects as a headless one.
kill "$tray_pid" 2>/dev/null || fail "the tray host ended early: $(cat "$home/trayer.out")"
wait "$tray_pid" 2>/dev/null || true
: > "$log"
# Samples of an earlier instance (one that lost its tray host at start-up and went on headless) say nothing here.
rm -f "$XDG_DATA_HOME/Tavro Endpoint/metrics"/metrics-*.jsonl
start_app app2.out
wait_for 40 sample_stored || fail "no sample stored after the tray wait"
kill "$app_pid"
wait "$app_pid" || true
grep -q "No system tray available: running as headless does" "$log" || fail "no line in the log about the missing tray"

if [ "$failures" -ne 0 ]; then
  echo "--- app:" >&2; cat "$home/app.out" "$home/app2.out" >&2 || true
  echo "--- log:" >&2; cat "$log" >&2 || true
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "tray under Xvfb: all checks passed"
