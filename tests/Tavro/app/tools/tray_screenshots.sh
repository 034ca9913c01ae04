#!/usr/bin/env bash
# Screenshots of the tray, its popover in every state, the menu and the
# dashboard window, on Xvfb with trayer as the tray host.
#   tray_screenshots.sh <test build folder> <output folder>
# TAVRO_SHOTS_SCREEN sets the screen (default 1024x768); TAVRO_SHOTS_EXTRA adds
# options to every tray-preview run (for example --dark).
set -euo pipefail
build=$(cd "${1:?test build folder}" && pwd)
out=$(mkdir -p "${2:?output folder}" && cd "$2" && pwd)
preview="$build/tests/tray-preview"
app="$build/tests/testbuild/tavro-endpoint"

if [ -z "${TAVRO_SHOTS_HOME:-}" ]; then
  home=$(mktemp -d /tmp/tavro-shots.XXXXXX)
  trap 'rm -rf "$home"' EXIT
  export TAVRO_SHOTS_HOME="$home" HOME="$home" XDG_CONFIG_HOME="$home/.config" \
         XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/run"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  unset WAYLAND_DISPLAY QT_QPA_PLATFORM
  exec xvfb-run -a -s "-screen 0 ${TAVRO_SHOTS_SCREEN:-1024x768}x24" dbus-run-session -- "$0" "$@"
fi
read -r screen_w screen_h <<<"$(xdpyinfo | awk '/dimensions:/ {split($2, d, "x"); print d[1], d[2]}')"
read -r -a extra <<<"${TAVRO_SHOTS_EXTRA:-}"
export LSAN_OPTIONS="detect_leaks=0" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

windows() {
  local w
  for w in $(xdotool search --onlyvisible --classname "$1" 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    echo "$WINDOW $X $Y $WIDTH $HEIGHT"
  done
}
wait_for() { local n; for ((n = 0; n < 100; n++)); do "$@" && return 0; sleep 0.1; done; return 1; }
icon_of() { windows "$1" | awk '$4 <= 64 && $5 <= 64' | head -1; }
popover_of() { windows "$1" | awk '$4 == 380' | head -1; }
has_popover() { [ -n "$(popover_of "$1")" ]; }
has_icon() { [ -n "$(icon_of "$1")" ]; }

tray_pid=""
start_tray() {
  trayer --SetDockType true --edge "$1" --align right --widthtype pixel --width 160 --height 28 \
    --transparent false --tint 0x2b2b2b >/dev/null 2>&1 &
  tray_pid=$!
  sleep 1
}
stop_tray() { kill "$tray_pid" 2>/dev/null || true; wait "$tray_pid" 2>/dev/null || true; }

# shot <name> <preview args...>: opens the popover with a click and saves the screen around it.
shot() {
  local name=$1; shift
  if [ -n "${TAVRO_SHOTS_ONLY:-}" ] && [[ "$name" != $TAVRO_SHOTS_ONLY ]]; then return 0; fi
  "$preview" "$@" "${extra[@]}" >/dev/null 2>&1 &
  local pid=$!
  wait_for has_icon tray-preview || { echo "no icon for $name" >&2; kill "$pid"; return 1; }
  sleep 1.5  # a first refresh of the figures
  read -r _ ix iy iw ih <<<"$(icon_of tray-preview)"
  xdotool mousemove $((ix + iw / 2)) $((iy + ih / 2)) click 1
  wait_for has_popover tray-preview || { echo "no popover for $name" >&2; kill "$pid"; return 1; }
  sleep 1.5
  read -r _ px py pw ph <<<"$(popover_of tray-preview)"
  local x=$((px - 20)); [ $x -lt 0 ] && x=0
  local crop=$((screen_w - x))x$((py + ph + 20 > screen_h ? screen_h : py + ph + 20))+$x+0
  import -window root -crop "$crop" +repage "$out/$name.png"
  # The rest of the content, scrolled to its end.
  xdotool mousemove $((px + pw / 2)) $((py + ph / 2)) click --repeat 20 --delay 30 5
  sleep 0.5
  import -window root -crop "$crop" +repage "$out/$name-end.png"
  echo "$name: popover ${pw}x${ph}+${px}+${py}, icon ${iw}x${ih}+${ix}+${iy}"
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

start_tray top
shot 01-stopped
shot 02-running --running
shot 03-banner-unavailable --running --banner unavailable
shot 04-banner-requires-approval --banner requiresApproval
shot 05-banner-version-mismatch --running --banner versionMismatch
shot 06-banner-not-registered --banner notRegistered
shot 07-watched --running --pin firefox --pin sshd --pin nomatch
shot 08-search --running --pin sshd --search s
shot 09-upload --running --upload
shot 10-no-destination --no-destination
shot 11-grouped --running --aggregate --pin fire
shot 12-minimal-upload-error --minimal --upload --upload-error

[ -n "${TAVRO_SHOTS_ONLY:-}" ] && exit 0

# The menu: a right click.
"$preview" --running "${extra[@]}" >/dev/null 2>&1 &
pid=$!
wait_for has_icon tray-preview
read -r _ ix iy iw ih <<<"$(icon_of tray-preview)"
xdotool mousemove $((ix + iw / 2)) $((iy + ih / 2)) click 3
sleep 1.5
import -window root -crop 700x260+$((screen_w - 700))+0 +repage "$out/13-menu.png"
# A right click while the popover is open closes it first.
xdotool key Escape; sleep 0.3
xdotool mousemove $((ix + iw / 2)) $((iy + ih / 2)) click 1
wait_for has_popover tray-preview
xdotool mousemove $((ix + iw / 2)) $((iy + ih / 2)) click 3
sleep 1.5
echo "after right click on open popover: popover=[$(popover_of tray-preview)]"
import -window root -crop 700x660+$((screen_w - 700))+0 +repage "$out/14-menu-over-popover.png"
xdotool key Escape
# "Settings…" from the menu opens the settings window through the window host.
sleep 0.3
xdotool mousemove $((ix + iw / 2)) $((iy + ih / 2)) click 3
sleep 1
xdotool key Down Down Down Down Return
sleep 2
echo "settings windows: $(xdotool search --onlyvisible --classname tray-preview | while read -r w; do xdotool getwindowname "$w"; done | grep -ci settings)"
import -window root +repage "$out/17-settings-from-menu.png"
kill "$pid"; wait "$pid" 2>/dev/null || true
stop_tray

# A tray at the bottom edge: the popover opens above the icon.
start_tray bottom
shot 15-bottom-edge --running
stop_tray

# The application itself: --dashboard twice gives one window of 1600 x 850.
start_tray top
"$app" </dev/null >/dev/null 2>&1 &
app_pid=$!
wait_for has_icon tray-endpoint || wait_for has_icon tavro-endpoint
"$app" --dashboard </dev/null
sleep 2
"$app" --dashboard </dev/null
sleep 2
echo "dashboard windows:"
for w in $(xdotool search --onlyvisible --name '^Tavro Endpoint Dashboard$'); do xdotool getwindowgeometry "$w"; done
import -window root "$out/16-dashboard.png"
"$app" --quit </dev/null || true
wait "$app_pid" 2>/dev/null || true
stop_tray
