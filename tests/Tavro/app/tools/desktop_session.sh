#!/usr/bin/env bash
# A desktop with a tray on an X server of its own (Xvfb), for looking at the
# tray by hand or from a script: starts the desktop, runs a command inside it
# and ends the session when the command returns.
#   desktop_session.sh <desktop> [--dark] [WxH] <command> [args...]
# Desktops:
#   trayer  trayer at the top edge (an XEmbed tray, no desktop settings;
#           TAVRO_TRAYER_EDGE=bottom puts it at the bottom)
#   xfce    Xfce's panel at the top with its status tray, beside xfwm4
#   gnome   GNOME Shell (X11) with its AppIndicator extension
#   plasma  KDE Plasma 5 (kwin_x11 and plasmashell, its default panel at the
#           bottom with the system tray), software OpenGL
# --dark gives the desktop its dark colours (Adwaita-dark for Xfce's panel,
# GNOME's dark style, Breeze Dark; trayer gets a dark tint). The command finds
# DISPLAY, the session bus and XDG_CURRENT_DESKTOP set; a temporary HOME holds
# the desktop's settings and goes with the session. GNOME and Plasma need a
# system bus: they get one of their own in a private mount namespace (a tmpfs
# on /run), so the machine's /run is not touched; that needs root.
# Packages: xvfb xdotool, and trayer | xfce4-panel xfwm4 | gnome-shell
# gnome-shell-extension-appindicator | plasma-workspace plasma-desktop kwin-x11
# breeze (xdg-desktop-portal-kde for live colour changes). GNOME's and Plasma's
# are not among the tests' packages: they are large (scripts/install-deps desktops).
set -euo pipefail
desktop=${1:?"usage: $0 <trayer|xfce|gnome|plasma> [--dark] [WxH] <command> [args...]"}
shift
dark=0
screen=1024x768
[ "${1:-}" = --dark ] && { dark=1; shift; }
if [[ "${1:-}" =~ ^[0-9]+x[0-9]+$ ]]; then screen=$1; shift; fi
[ $# -gt 0 ] || { echo "usage: $0 <trayer|xfce|gnome|plasma> [--dark] [WxH] <command> [args...]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
case $desktop in trayer | xfce | gnome | plasma) ;; *) echo "unknown desktop $desktop" >&2; exit 2 ;; esac
again=("$0" "$desktop")
[ "$dark" = 1 ] && again+=(--dark)
again+=("$screen" "$@")

if [ -z "${TAVRO_DESKTOP_STAGE:-}" ]; then
  # Stage 1: GNOME Shell and Plasma want a system bus: a private mount namespace with one of its own.
  if [ "$desktop" = gnome ] || [ "$desktop" = plasma ]; then
    export TAVRO_DESKTOP_STAGE=bus
    exec unshare --mount --propagation private -- "${again[@]}"
  fi
  export TAVRO_DESKTOP_STAGE=home
fi

if [ "$TAVRO_DESKTOP_STAGE" = bus ]; then
  mount -t tmpfs tmpfs /run
  mkdir -p /run/dbus /run/user
  dbus-daemon --system --fork --nopidfile
  export TAVRO_DESKTOP_STAGE=home
fi

if [ "$TAVRO_DESKTOP_STAGE" = home ]; then
  # Stage 2: a HOME of the session's own, and its session bus.
  home=$(mktemp -d /tmp/tavro-desktop.XXXXXX)
  trap 'rm -rf "$home" 2>/dev/null || { sleep 1; rm -rf "$home"; }' EXIT
  export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
         XDG_STATE_HOME="$home/.local/state" XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  unset WAYLAND_DISPLAY QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS XDG_CURRENT_DESKTOP
  # Every window, the desktop's own included, readable over AT-SPI.
  export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 NO_AT_BRIDGE=0
  export TAVRO_DESKTOP_STAGE=session
  status=0
  dbus-run-session -- "${again[@]}" || status=$?
  exit "$status"
fi

# Stage 3: the X server, the desktop and the command, on the session bus.
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[$i]}" 2>/dev/null || true; done
}
trap cleanup EXIT
wait_for() { local limit=$(($1 * 10)) n; shift; for ((n = 0; n < limit; n++)); do "$@" && return 0; sleep 0.1; done; return 1; }
watcher_up() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true
}
xvfb_extra=()
[ "$desktop" = gnome ] || [ "$desktop" = plasma ] && xvfb_extra=(+extension GLX +extension RANDR)
Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp "${xvfb_extra[@]}" 3>"$HOME/display" 2>"$HOME/xvfb.err" &
pids+=("$!")
for ((n = 0; n < 100; n++)); do
  number=$(tr -dc 0-9 <"$HOME/display" 2>/dev/null || true)
  [ -n "$number" ] && break
  sleep 0.1
done
[ -n "${number:-}" ] || { echo "Xvfb did not start: $(cat "$HOME/xvfb.err")" >&2; exit 1; }
export DISPLAY=":$number"

# Services the session bus starts on demand get the desktop's display and variables too.
activation_env() { dbus-update-activation-environment DISPLAY XDG_CURRENT_DESKTOP KDE_FULL_SESSION KDE_SESSION_VERSION \
  XDG_SESSION_TYPE LIBGL_ALWAYS_SOFTWARE GTK_THEME HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_RUNTIME_DIR \
  QT_LINUX_ACCESSIBILITY_ALWAYS_ON 2>/dev/null || true; }

case $desktop in
trayer)
  tint=0xdcdcdc
  [ "$dark" = 1 ] && tint=0x2b2b2b
  trayer --SetDockType true --edge "${TAVRO_TRAYER_EDGE:-top}" --align right --widthtype pixel --width 160 --height 28 \
    --transparent false --tint "$tint" >"$HOME/trayer.out" 2>&1 &
  pids+=("$!")
  sleep 1
  ;;
xfce)
  mkdir -p "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml"
  cp "$here/../xfce_panel.xml" "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml"
  export XDG_CURRENT_DESKTOP=XFCE
  [ "$dark" = 1 ] && export GTK_THEME=Adwaita:dark
  activation_env
  xfwm4 --compositor=off >"$HOME/xfwm4.out" 2>&1 &
  pids+=("$!")
  xfce4-panel >"$HOME/panel.out" 2>&1 &
  pids+=("$!")
  wait_for 90 watcher_up || { echo "Xfce's panel offers no StatusNotifierWatcher:" >&2; tail -20 "$HOME/panel.out" >&2; exit 1; }
  sleep 1
  ;;
gnome)
  uuid=$(basename /usr/share/gnome-shell/extensions/*appindicator*)
  gsettings set org.gnome.shell enabled-extensions "['$uuid']"
  gsettings set org.gnome.shell welcome-dialog-last-shown-version '999'
  # No banner over the top bar (a session as root has one).
  gsettings set org.gnome.desktop.notifications show-banners false
  gsettings set org.gnome.desktop.interface toolkit-accessibility true
  [ "$dark" = 1 ] && gsettings set org.gnome.desktop.interface color-scheme prefer-dark
  export XDG_CURRENT_DESKTOP=GNOME
  activation_env
  gnome-shell --x11 --replace --sm-disable >"$HOME/gnome-shell.out" 2>&1 &
  pids+=("$!")
  wait_for 60 watcher_up || { echo "GNOME Shell offers no StatusNotifierWatcher:" >&2; tail -30 "$HOME/gnome-shell.out" >&2; exit 1; }
  # Up once the shell says so (after its start-up animation).
  wait_for 60 grep -q "GNOME Shell started" "$HOME/gnome-shell.out" || true
  sleep 1
  # The shell starts in its overview: back to the desktop.
  xdotool key Escape
  sleep 1
  ;;
plasma)
  export XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true KDE_SESSION_VERSION=5 XDG_SESSION_TYPE=x11 \
         LIBGL_ALWAYS_SOFTWARE=1 QT_QPA_PLATFORM=xcb
  activation_env
  [ "$dark" = 1 ] && lookandfeeltool -a org.kde.breezedark.desktop >/dev/null 2>&1
  kwin_x11 --replace >"$HOME/kwin.out" 2>&1 &
  pids+=("$!")
  sleep 2
  plasmashell >"$HOME/plasmashell.out" 2>&1 &
  pids+=("$!")
  # The desktop portal tells applications of a change of colours (Qt's KDE support listens to it).
  if [ -x /usr/libexec/xdg-desktop-portal ]; then
    /usr/libexec/xdg-desktop-portal >"$HOME/portal.out" 2>&1 &
    pids+=("$!")
  fi
  wait_for 120 watcher_up || { echo "Plasma offers no StatusNotifierWatcher:" >&2; tail -30 "$HOME/plasmashell.out" >&2; exit 1; }
  # The panel is drawn once the work area leaves room for it.
  panel_up() { xprop -root _NET_WORKAREA 2>/dev/null | grep -qv "= 0, 0, ${screen%x*}, ${screen#*x}"; }
  wait_for 120 panel_up || echo "note: Plasma's panel keeps no room on the screen yet" >&2
  sleep 3
  unset QT_QPA_PLATFORM
  ;;
esac

status=0
"$@" || status=$?
exit "$status"
