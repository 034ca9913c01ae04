#!/usr/bin/env bash
# The tray as a user meets it, measured from outside the application on Xvfb
# with trayer (XEmbed) or Xfce's panel (a StatusNotifierItem host, beside
# xfwm4) as the tray host, over the real engine with collection stopped:
# - click on the icon to painted popover (tray-probe reads the screen's
#   pixels), beside the same for the icon's menu, a plain Qt popup menu;
# - anonymous memory (RssAnon) after 200 popover openings and 20 settings
#   openings, beside the growth of the engine alone over the same time with
#   the popover held open (its refresh collecting every second).
#   bench/popover_click.sh <bench build folder> [runs] [memory: yes|no] [host: trayer|xfce]
set -euo pipefail
build=$(cd "${1:?bench build folder (make bench)}" && pwd)
runs=${2:-30}
memory=${3:-yes}
host=${4:-trayer}
app="$build/bin/tavro-endpoint"
probe="$build/bench/tray-probe"

if [ -z "${TAVRO_CLICK_HOME:-}" ]; then
  home=$(mktemp -d /tmp/tavro-click.XXXXXX)
  trap 'rm -rf "$home"' EXIT
  export TAVRO_CLICK_HOME="$home" HOME="$home" XDG_CONFIG_HOME="$home/.config" \
         XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/run"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  unset WAYLAND_DISPLAY QT_QPA_PLATFORM
  exec xvfb-run -a -s "-screen 0 1024x768x24" dbus-run-session -- "$0" "$@"
fi
home=$TAVRO_CLICK_HOME

# shellcheck source=bench/tray_host.sh
. "$(dirname "$0")/tray_host.sh"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
if [ "$host" = xfce ]; then
  panel_xml="$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml"
  mkdir -p "$(dirname "$panel_xml")"
  cp "$(dirname "$0")/../tests/Tavro/app/xfce_panel.xml" "$panel_xml"
  xfwm4 --compositor=off >/dev/null 2>&1 &
  pids+=("$!")
  xfce4-panel >/dev/null 2>&1 &
  pids+=("$!")
else
  start_trayer
fi
sleep 1
start_app

icon=""
for ((n = 0; n < 300; n++)); do
  [ -n "$icon" ] && break
  if [ "$host" = xfce ]; then
    # The panel draws the item itself: the last place of its 28-pixel top panel, once the item is registered.
    items=$(gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
      --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems \
      2>/dev/null || true)
    [[ "$items" == *StatusNotifierItem* ]] && icon="$(($(xdpyinfo | awk '/dimensions:/ {split($2, d, "x"); print d[1]}') - 14)) 14"
  else
    for w in $(xdotool search --onlyvisible --classname '^tavro-endpoint$' 2>/dev/null); do
      eval "$(xdotool getwindowgeometry --shell "$w")"
      [ "$WIDTH" -le 64 ] && icon="$((X + WIDTH / 2)) $((Y + HEIGHT / 2))"
    done
  fi
  sleep 0.1
done
[ -n "$icon" ] || { echo "no tray icon" >&2; cat "$home/app.out" >&2; exit 1; }
read -r ix iy <<<"$icon"
sleep 3  # the engine's start-up samples

echo "== click on the icon to painted popover"
"$probe" "$ix" "$iy" "$runs" 1 >"$home/popover.all" || true; cat "$home/popover.all" >&2; tail -1 "$home/popover.all" | tee "$home/popover.txt"
echo "== for scale: right click to painted menu (the icon's QMenu, or the panel's drawing of it)"
"$probe" "$ix" "$iy" "$runs" 3 >"$home/menu.all" || true; cat "$home/menu.all" >&2; tail -1 "$home/menu.all" | tee "$home/menu.txt"
pop=$(sed 's/.*median \([0-9.]*\) ms.*/\1/' "$home/popover.txt")
menu=$(sed 's/.*median \([0-9.]*\) ms.*/\1/' "$home/menu.txt")
awk -v p="$pop" -v m="$menu" 'BEGIN { printf "popover / menu (medians): %.2f\n", p / m }'

anon() { awk '/^RssAnon:/ {print $2}' "/proc/$app_pid/status"; }
open_close() { xdotool mousemove "$ix" "$iy" click 1; sleep 0.3; xdotool key Escape; sleep 0.2; }
open_settings() {
  # From the icon's menu: the fourth entry is "Settings…"; Escape closes the window.
  xdotool mousemove "$ix" "$iy" click 3; sleep 0.5
  xdotool key Down Down Down Down Return; sleep 0.8
  xdotool key Escape; sleep 0.3
}

[ "$memory" = yes ] || { "$app" --quit </dev/null >/dev/null 2>&1 || true; exit 0; }
echo "== memory"
for ((n = 0; n < 10; n++)); do open_close; done
for ((n = 0; n < 2; n++)); do open_settings; done
sleep 2

b0=$(anon); t0=$(date +%s)
for ((n = 0; n < 200; n++)); do open_close; done
for ((n = 0; n < 20; n++)); do open_settings; done
sleep 2
b1=$(anon); took=$(($(date +%s) - t0))

# The engine alone over the same time: the popover held open, its refresh collecting every second.
xdotool mousemove "$ix" "$iy" click 1
sleep 1
a0=$(anon)
sleep "$took"
a1=$(anon)
xdotool key Escape

echo "200 popover + 20 settings openings: RssAnon ${b0} -> ${b1} kB (+$((b1 - b0)) kB in ${took} s)"
echo "engine alone, popover held open ${took} s: RssAnon ${a0} -> ${a1} kB (+$((a1 - a0)) kB)"
echo "growth beyond the engine's own: $(((b1 - b0) - (a1 - a0))) kB"
"$app" --quit </dev/null >/dev/null 2>&1 || true
