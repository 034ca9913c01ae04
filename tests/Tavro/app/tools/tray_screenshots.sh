#!/usr/bin/env bash
# Screenshots of the tray on a desktop of its own (desktop_session.sh): the
# popover in its states, the menu as the desktop draws it, the popover opened
# from the menu with the pointer away from the icon, a right click over the
# open popover, the settings window and the dashboard.
#   tray_screenshots.sh <test build folder> <output folder> [trayer|xfce|gnome|plasma] [--dark]
# trayer (the default) is an XEmbed tray; the others host StatusNotifierItems.
# --dark: the desktop's dark colours (on trayer, which has none, a dark palette
# of the preview's own). On Plasma the run ends by switching the desktop
# between Breeze and Breeze Dark while the application runs ("live-*").
# TAVRO_SHOTS_SCREEN sets the screen (default 1024x768); TAVRO_SHOTS_ONLY a
# glob of the popover states to take; TAVRO_TRAYER_EDGE=bottom puts trayer at
# the bottom edge.
set -euo pipefail
build=$(cd "${1:?test build folder}" && pwd)
out=$(mkdir -p "${2:?output folder}" && cd "$2" && pwd)
desktop=${3:-trayer}
dark=""
[ "${4:-}" = --dark ] && dark=--dark
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${TAVRO_SHOTS_INSIDE:-}" ]; then
  export TAVRO_SHOTS_INSIDE=1
  exec "$here/desktop_session.sh" "$desktop" $dark "${TAVRO_SHOTS_SCREEN:-1024x768}" "$0" "$@"
fi
preview="$build/tests/tray-preview"
app="$build/tests/testbuild/tavro-endpoint"
read -r screen_w screen_h <<<"$(xdpyinfo | awk '/dimensions:/ {split($2, d, "x"); print d[1], d[2]}')"
extra=()
[ "$desktop" = trayer ] && [ -n "$dark" ] && extra=(--dark)
export LSAN_OPTIONS="detect_leaks=0" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

windows() {
  local w
  for w in $(xdotool search --onlyvisible --classname "$1" 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    echo "$WINDOW $X $Y $WIDTH $HEIGHT"
  done
}
wait_for() { local n; for ((n = 0; n < 150; n++)); do "$@" && return 0; sleep 0.1; done; return 1; }
popover_of() { windows "$1" | awk '$4 == 380' | head -1; }
has_popover() { [ -n "$(popover_of "$1")" ]; }
no_popover() { [ -z "$(popover_of "$1")" ]; }

# Where the icon is: the XEmbed window on trayer; on the other desktops, the
# pixels of the icon's blue (#1F5FBF, or near it where the host scales or
# dims the icon) in the strips where panels are (nothing else there is that blue).
icon_of() {
  if [ "$desktop" = trayer ]; then
    windows "$1" | awk '$4 <= 64 && $5 <= 64 {print $2, $3, $4, $5; exit}'
    return
  fi
  # Only the strips where panels are: the top and bottom 64 rows.
  local y0
  for y0 in 0 $((screen_h - 64)); do
    import -window root -crop "${screen_w}x64+0+$y0" +repage png:- 2>/dev/null | convert - txt:- 2>/dev/null |
      awk -F'[,:() ]+' -v dy="$y0" 'NR > 1 && $3 < 60 && $4 > 70 && $4 < 115 && $5 > 160 && $5 < 215 {
        x = $1; y = $2 + dy; if (n == 0 || x < x0) x0 = x; if (n == 0 || x > x1) x1 = x;
        if (n == 0 || y < y0) y0 = y; if (n == 0 || y > y1) y1 = y; n++ }
      END { if (n > 20) print x0, y0, x1 - x0 + 1, y1 - y0 + 1 }'
  done | head -1
}
has_icon() { [ -n "$(icon_of "$1")" ]; }

start_preview() {
  "$preview" "$@" "${extra[@]}" >"$out/preview-$desktop.log" 2>&1 &
  pid=$!
  wait_for has_icon tray-preview || wait_for has_icon tray-preview || { echo "no icon" >&2; kill "$pid"; return 1; }
  sleep 1.5  # a first refresh of the figures
  read -r ix iy iw ih <<<"$(icon_of tray-preview)"
  cx=$((ix + iw / 2)); cy=$((iy + ih / 2))
}
stop_preview() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
# Opens the popover: a left click, or on GNOME (a menu on a left click) the menu's first entry.
open_popover() {
  xdotool mousemove "$cx" "$cy" click 1
  if [ "$desktop" = gnome ]; then sleep 1.2; xdotool key Down Return; fi
  wait_for has_popover tray-preview
}
# The screen around the popover, and its content scrolled to the end.
grab() {
  local name=$1 px py pw ph
  read -r _ px py pw ph <<<"$(popover_of tray-preview)"
  local x=$((px - 20)); [ $x -lt 0 ] && x=0
  local y=$((py - 20)); [ $y -lt 0 ] && y=0
  local bottom=$((py + ph + 20 > screen_h ? screen_h : py + ph + 20))
  import -window root -crop "$((screen_w - x))x$((bottom - y))+$x+$y" +repage "$out/$name.png"
  echo "$name: popover ${pw}x${ph}+${px}+${py}, icon at $cx,$cy"
}
shot() {
  local name=$1; shift
  if [ -n "${TAVRO_SHOTS_ONLY:-}" ] && [[ "$name" != $TAVRO_SHOTS_ONLY ]]; then return 0; fi
  start_preview "$@" || return 0
  open_popover || { echo "no popover for $name" >&2; stop_preview; return 0; }
  sleep 1.5
  grab "$name"
  local px py pw ph
  read -r _ px py pw ph <<<"$(popover_of tray-preview)"
  xdotool mousemove $((px + pw / 2)) $((py + ph * 2 / 3)) click --repeat 20 --delay 30 5
  sleep 0.5
  grab "$name-end" >/dev/null
  stop_preview
}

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

start_preview --running --pin firefox
# The menu as the desktop draws it (GNOME: on a left click).
if [ "$desktop" = gnome ]; then xdotool mousemove "$cx" "$cy" click 1; else xdotool mousemove "$cx" "$cy" click 3; fi
sleep 1.5
import -window root "$out/13-menu.png"
# Its first entry by keyboard, the pointer far from the icon: the popover still opens at the icon.
xdotool mousemove 10 $((screen_h / 2)); sleep 0.3
xdotool key Down Return
wait_for has_popover tray-preview && sleep 1
import -window root "$out/14-live-view-by-keyboard.png"
echo "14-live-view-by-keyboard: popover [$(popover_of tray-preview)], icon at $cx,$cy"
# A right click on the icon while the popover is open: the popover goes, the desktop's own menu comes.
xdotool mousemove "$cx" "$cy" click 3
sleep 1.5
import -window root "$out/15-right-click-over-popover.png"
echo "15-right-click-over-popover: popover [$(popover_of tray-preview)]"
xdotool key Escape; sleep 0.5
# "Settings…" from the menu: the window comes to the front, its first page, then its About page.
if [ "$desktop" = gnome ]; then xdotool mousemove "$cx" "$cy" click 1; else xdotool mousemove "$cx" "$cy" click 3; fi
sleep 1.2
xdotool key Down Down Down Down Return
settings_open() { xdotool search --onlyvisible --name '^Tavro Endpoint Settings$' >/dev/null 2>&1; }
wait_for settings_open && sleep 1.5
import -window root "$out/16-settings.png"
# Shift+Tab from the page's first control: the last page button, About.
xdotool key shift+Tab space; sleep 1
import -window root "$out/17-settings-about.png"
xdotool key Escape; sleep 0.5
if [ "$desktop" = plasma ]; then
  # The desktop's colours switched while the application runs: its windows follow.
  if [ -n "$dark" ]; then scheme=org.kde.breeze.desktop; else scheme=org.kde.breezedark.desktop; fi
  lookandfeeltool -a "$scheme" >/dev/null 2>&1; sleep 5
  open_popover && sleep 1.5 && grab live-popover
  xdotool key Escape; sleep 0.5
  xdotool mousemove "$cx" "$cy" click 3; sleep 1.2; xdotool key Down Down Down Down Return
  wait_for settings_open && sleep 1.5
  import -window root "$out/live-settings.png"
  xdotool key Escape
fi
stop_preview

# The application itself: --dashboard twice gives one window.
"$app" </dev/null >"$out/app-$desktop.log" 2>&1 &
app_pid=$!
sleep 3
"$app" --dashboard </dev/null
sleep 2
"$app" --dashboard </dev/null
sleep 3
echo "dashboard windows: $(xdotool search --onlyvisible --name '^Tavro Endpoint Dashboard$' | wc -l)"
import -window root "$out/18-dashboard.png"
"$app" --quit </dev/null || true
wait "$app_pid" 2>/dev/null || true
