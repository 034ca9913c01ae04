#!/usr/bin/env bash
# GNOME Shell with its AppIndicator extension on an X server of its own (Xvfb),
# for looking at the tray by hand: runs a command inside the session and ends
# the session when it returns.
#   gnome_session.sh [WxH] <command> [args...]
# The command finds DISPLAY and the session bus set; GNOME Shell's top bar is
# up and the extension is enabled. GNOME Shell needs a system bus: the script
# gives it one of its own in a private mount namespace (a tmpfs on /run), so
# the machine's /run is not touched. Needs root (for the namespace), Xvfb,
# gnome-shell and gnome-shell-extension-appindicator.
set -euo pipefail
screen=1024x768
if [[ "${1:-}" =~ ^[0-9]+x[0-9]+$ ]]; then screen=$1; shift; fi
[ $# -gt 0 ] || { echo "usage: $0 [WxH] <command> [args...]" >&2; exit 2; }

if [ -z "${TAVRO_GNOME_STAGE:-}" ]; then
  # Stage 1: a private mount namespace with a system bus of its own.
  export TAVRO_GNOME_STAGE=bus
  exec unshare --mount --propagation private -- "$0" "$screen" "$@"
fi

if [ "$TAVRO_GNOME_STAGE" = bus ]; then
  mount -t tmpfs tmpfs /run
  mkdir -p /run/dbus /run/user
  dbus-daemon --system --fork --nopidfile
  home=$(mktemp -d /tmp/tavro-gnome.XXXXXX)
  trap 'rm -rf "$home"' EXIT
  export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
         XDG_STATE_HOME="$home/.local/state" XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  unset WAYLAND_DISPLAY QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS
  export TAVRO_GNOME_STAGE=session
  status=0
  dbus-run-session -- "$0" "$screen" "$@" || status=$?
  exit "$status"
fi

# Stage 3: the X server, GNOME Shell and the command, on the session bus.
pids=()
cleanup() { for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; wait "${pids[$i]}" 2>/dev/null || true; done; }
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp 3>"$HOME/display" 2>"$HOME/xvfb.err" &
pids+=("$!")
for ((n = 0; n < 100; n++)); do
  number=$(tr -dc 0-9 <"$HOME/display" 2>/dev/null || true)
  [ -n "$number" ] && break
  sleep 0.1
done
[ -n "${number:-}" ] || { echo "Xvfb did not start: $(cat "$HOME/xvfb.err")" >&2; exit 1; }
export DISPLAY=":$number"
uuid=$(basename /usr/share/gnome-shell/extensions/*appindicator*)
gsettings set org.gnome.shell enabled-extensions "['$uuid']"
gsettings set org.gnome.shell welcome-dialog-last-shown-version '999'
# No banner over the top bar (a session as root has one).
gsettings set org.gnome.desktop.notifications show-banners false
gnome-shell --x11 --replace --sm-disable >"$HOME/gnome-shell.out" 2>&1 &
pids+=("$!")
watcher_up() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true
}
for ((n = 0; n < 600; n++)); do watcher_up && break; sleep 0.1; done
watcher_up || { echo "GNOME Shell offers no StatusNotifierWatcher:" >&2; tail -30 "$HOME/gnome-shell.out" >&2; exit 1; }
# Up once the shell says so (after its start-up animation).
for ((n = 0; n < 600; n++)); do grep -q "GNOME Shell started" "$HOME/gnome-shell.out" && break; sleep 0.1; done
sleep 1
# The shell starts in its overview: back to the desktop.
xdotool key Escape
sleep 1
"$@"
