#!/usr/bin/env bash
# The tray on a StatusNotifierItem host: Xfce's panel (xfce4-panel with its
# status tray plugin, beside xfwm4) on Xvfb and a private session bus. The
# item exports its menu over dbusmenu (a real path, the entries of the
# moment, symbolic icon names the host recolours, shortcuts by key names,
# "clicked" acts); a left
# click on the icon in the panel, and the menu's first entry (what GNOME's
# AppIndicator offers on a left click), open the popover on screen against
# the panel's edge, for a panel at the top and at the bottom; a right click
# shows the panel's rendering of our menu.
# Skipped (77) only when Xvfb cannot start here.
set -euo pipefail
app=${1:?test build of tavro-endpoint}
here=$(cd "$(dirname "$0")" && pwd)
sni="/usr/bin/python3 $here/sni_menu.py"

. "$here/xvfb_session.sh"
xvfb_session_begin TAVRO_SNI_HOME tavro-sni "$@"
start_xvfb 1024x768x24
[ -n "${TAVRO_SNI_DEBUG:-}" ] && set -x

prefs_dir="$XDG_CONFIG_HOME/com.menix.tavro"
mkdir -p "$prefs_dir"
printf '{"logLevel": 0}' > "$prefs_dir/preferences.json"
chmod 600 "$prefs_dir/preferences.json"
printf 'leak:libfontconfig.so\n' > "$home/lsan.supp"
export LSAN_OPTIONS="suppressions=$home/lsan.supp"

# One panel of 28 pixels at the top: a separator that takes the room, then the status tray.
panel_xml="$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml"
mkdir -p "$(dirname "$panel_xml")"
cp "$here/xfce_panel.xml" "$panel_xml"

xfwm4 --compositor=off >"$home/xfwm4.out" 2>&1 &
pids+=("$!")
xfce4-panel >"$home/panel.out" 2>&1 &
pids+=("$!")
watcher_up() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true
}
wait_for 90 watcher_up || { fail "the panel offers no StatusNotifierWatcher"; cat "$home/panel.out" >&2; exit 1; }

start_app app.out
item=$($sni item) || fail "no item registered: $item"
read -r _ menu_path <<<"$item"
[ -n "$menu_path" ] && [ "$menu_path" != "/NO_DBUSMENU" ] || fail "the item's Menu is '$menu_path'"

# The entries as the host reads them.
expected="Show Live View enabled
-
Start Monitoring enabled
-
Open Dashboard enabled
Settings… enabled
-
Show Metrics in File Manager enabled
-
Quit Tavro enabled"
layout=$($sni layout) || fail "GetLayout: $layout"
[ "$layout" = "$expected" ] || fail "menu over dbusmenu: $(tr '\n' ';' <<<"$layout")"
# Icons by the symbolic names Adwaita and Breeze both have, which the host draws in its own menu's
# colours; our pixels only where the themes share no name.
icons=$($sni icons) || fail "icons: $icons"
expected_icons="Show Live View:  +pixels
Start Monitoring: media-playback-start-symbolic
Open Dashboard: view-grid-symbolic
Settings…: emblem-system-symbolic
Show Metrics in File Manager: folder-symbolic
Quit Tavro: application-exit-symbolic"
[ "$icons" = "$expected_icons" ] || fail "menu icons over dbusmenu: $(tr '\n' ';' <<<"$icons")"
# Shortcuts by key names, as GTK hosts look keys up ("comma", not ",").
shortcuts=$($sni shortcuts) || fail "shortcuts: $shortcuts"
expected_shortcuts="Show Live View: 
Start Monitoring: 
Open Dashboard: Control+D
Settings…: Control+comma
Show Metrics in File Manager: 
Quit Tavro: Control+Q"
[ "$shortcuts" = "$expected_shortcuts" ] || fail "menu shortcuts over dbusmenu: $(tr '\n' ';' <<<"$shortcuts")"

# "clicked" on "Open Dashboard" opens the window.
dashboards() { xdotool search --onlyvisible --name '^Tavro Endpoint Dashboard$' 2>/dev/null | wc -l; }
one_dashboard() { [ "$(dashboards)" = 1 ]; }
$sni click "Open Dashboard" || fail "Event clicked failed"
wait_for 30 one_dashboard || fail "\"clicked\" on Open Dashboard: $(dashboards) dashboard windows"
for w in $(xdotool search --onlyvisible --name '^Tavro Endpoint Dashboard$' 2>/dev/null); do xdotool windowclose "$w"; done

# "clicked" on the first entry starts collection; the entry then reads "Stop Monitoring".
$sni click "Start Monitoring" || fail "Event clicked on Start Monitoring failed"
start_entry() { $sni layout | sed -n 3p; }
stop_offered() { local entry; entry=$(start_entry) && [ "$entry" = "Stop Monitoring enabled" ]; }
wait_for 15 stop_offered || fail "after a start the menu reads: $(start_entry)"

popover() { visible_windows '^tavro-endpoint$' | awk '$4 == 380 {print $2, $3, $4, $5; exit}'; }
has_popover() { [ -n "$(popover)" ]; }
no_popover() { [ -z "$(popover)" ]; }
workarea() { xprop -root _NET_WORKAREA | sed 's/.*= //; s/,//g' | awk '{print $1, $2, $3, $4}'; }

# check_edge <top|bottom>: a left click on the panel's icon (the tray is the panel's last item) opens
# the popover on screen against the panel's edge; a click elsewhere closes it.
check_edge() {
  local edge=$1 ax ay aw ah px py pw ph iy
  read -r ax ay aw ah <<<"$(workarea)"
  if [ "$edge" = top ]; then iy=$((ay / 2)); else iy=$((ay + ah + (768 - ay - ah) / 2)); fi
  xdotool mousemove $((1024 - 14)) "$iy" click 1
  if ! wait_for 15 has_popover; then
    fail "a left click on the icon ($edge panel) did not open the popover"
    import -window root "$home/no-popover-$edge.png"
    return
  fi
  read -r px py pw ph <<<"$(popover)"
  if [ "$px" -lt 0 ] || [ "$py" -lt 0 ] || [ $((px + pw)) -gt 1024 ] || [ $((py + ph)) -gt 768 ]; then
    fail "popover at $px,$py ${pw}x$ph leaves the screen ($edge panel)"
  fi
  if [ "$edge" = top ]; then
    [ "$py" = "$ay" ] || fail "popover top at $py, the top panel's edge at $ay"
  else
    [ $((py + ph)) = $((ay + ah)) ] || fail "popover ${pw}x$ph at $px,$py: bottom at $((py + ph)), the bottom panel's edge at $((ay + ah))"
  fi
  [ -n "${TAVRO_SNI_SHOTS:-}" ] && import -window root "$TAVRO_SNI_SHOTS/sni-popover-$edge.png"
  xdotool mousemove 300 400 click 1
  wait_for 15 no_popover || fail "a click outside did not close the popover ($edge panel)"
  # The menu's first entry, "clicked" with the pointer on the host's menu below (or above) the panel:
  # the popover against the panel's edge.
  local my
  if [ "$edge" = top ]; then my=$((ay + 40)); else my=$((ay + ah - 40)); fi
  xdotool mousemove $((1024 - 60)) "$my"
  sleep 0.4  # the pointer's move reaches the application
  $sni click "Show Live View" || fail "Event clicked on Show Live View failed"
  if wait_for 15 has_popover; then
    read -r px py pw ph <<<"$(popover)"
    if [ "$edge" = top ]; then
      [ "$py" = "$ay" ] || fail "from the menu: popover top at $py, the top panel's edge at $ay"
    else
      [ $((py + ph)) = $((ay + ah)) ] || fail "from the menu: popover bottom at $((py + ph)), the panel's edge at $((ay + ah))"
    fi
    [ -n "${TAVRO_SNI_SHOTS:-}" ] && import -window root "$TAVRO_SNI_SHOTS/sni-from-menu-$edge.png"
    xdotool key Escape
    wait_for 15 no_popover || fail "Escape did not close the popover opened from the menu ($edge panel)"
  else
    fail "\"clicked\" on Show Live View opened no popover ($edge panel)"
  fi
  # The host's own rendering of the menu: a right click on the icon. (The tray plugin runs in
  # the panel's plugin wrapper, whose menu windows carry its name.)
  local before after
  panel_windows() { xdotool search --onlyvisible --name '^(xfce4-panel|wrapper-2.0)$' 2>/dev/null | wc -l; }
  before=$(panel_windows)
  sleep 0.5
  xdotool mousemove $((1024 - 14)) "$iy" click 3
  menu_shown() { after=$(panel_windows); [ "$after" -gt "$before" ]; }
  wait_for 15 menu_shown || fail "a right click on the icon ($edge panel) showed no menu"
  [ -n "${TAVRO_SNI_SHOTS:-}" ] && import -window root "$TAVRO_SNI_SHOTS/sni-menu-$edge.png"
  xdotool key Escape
  sleep 0.5
}

check_edge top
xfconf-query -c xfce4-panel -p /panels/panel-1/position -s "p=10;x=0;y=0"
at_bottom() { read -r _ ay _ ah <<<"$(workarea)"; [ "$ay" = 0 ] && [ "$ah" -lt 768 ]; }
wait_for 30 at_bottom || fail "the panel did not move to the bottom: $(workarea)"
sleep 1
check_edge bottom

"$app" --quit </dev/null >/dev/null 2>&1 || fail "--quit failed"
wait "$app_pid" || fail "the application exited $?"

if [ "$failures" -ne 0 ]; then
  echo "--- app:" >&2; cat "$home/app.out" >&2 || true
  echo "--- panel:" >&2; tail -20 "$home/panel.out" >&2 || true
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "tray on a StatusNotifierItem host: all checks passed"
