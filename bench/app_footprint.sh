#!/usr/bin/env bash
# The application's own footprint with its tray icon, over a bare QApplication
# with a session-bus connection (the floor of any Qt program on the desktop), both
# on the same X server (Xvfb, trayer as the tray host) and session bus, in a
# throw-away HOME. The application collects every second from launch, without
# the helper daemon (this measures that case): the machine's figures and its
# own per-process disk and network pass, no process lists (those come from the
# daemon). After the wait, prints VmRSS, VmHWM, RssAnon and RssFile of both and
# the differences (goal: VmHWM difference <= 6 MB).
#   bench/app_footprint.sh <release build folder> [seconds, default 30]
set -euo pipefail
build=$(cd "${1:?release build folder}" && pwd)
seconds=${2:-30}
app="$build/bin/tavro-endpoint"
[ -x "$app" ] || { echo "no $app" >&2; exit 1; }

if [ -z "${TAVRO_FOOT_HOME:-}" ]; then
  home=$(mktemp -d /tmp/tavro-foot.XXXXXX)
  trap 'rm -rf "$home"' EXIT
  export TAVRO_FOOT_HOME="$home" HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
         XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/run"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/com.menix.tavro"
  # Collection starts at launch, as a login item's does.
  echo '{"intervalSeconds": 1, "headlessMode": false, "autoStart": true}' \
    >"$XDG_CONFIG_HOME/com.menix.tavro/preferences.json"
  cat >"$home/bare.cpp" <<'EOF'
#include <QApplication>
#include <QDBusConnection>
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (!QDBusConnection::sessionBus().isConnected()) return 1;
    return app.exec();
}
EOF
  # shellcheck disable=SC2046
  g++ -std=c++17 -O2 -fPIC "$home/bare.cpp" -o "$home/bare" $(pkg-config --cflags --libs Qt6Widgets Qt6DBus)
  unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  export QT_QPA_PLATFORM=xcb
  rc=0
  xvfb-run -a -s "-screen 0 1024x768x24" dbus-run-session -- "$0" "$@" || rc=$?
  # What the bus started for the application (a keyring for its secrets) may outlive the bus.
  for e in /proc/[0-9]*/environ; do
    { tr '\0' '\n' <"$e" | grep -qxF "HOME=$home"; } 2>/dev/null || continue
    p=${e#/proc/}; kill "${p%/environ}" 2>/dev/null || true
  done
  exit "$rc"
fi
home=$TAVRO_FOOT_HOME

pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait' EXIT
# shellcheck source=bench/tray_host.sh
. "$(dirname "$0")/tray_host.sh"
start_trayer
sleep 1
start_app
"$home/bare" </dev/null >/dev/null 2>&1 &
bare_pid=$!
pids+=("$bare_pid")

icon=no
for ((n = 0; n < 300; n++)); do
  for w in $(xdotool search --onlyvisible --classname '^tavro-endpoint$' 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    [ "$WIDTH" -le 64 ] && icon=yes
  done
  [ "$icon" = yes ] && break
  sleep 0.1
done
[ "$icon" = yes ] || { echo "no tray icon" >&2; cat "$home/app.out" >&2; exit 1; }
sleep "$seconds"
kill -0 "$bare_pid" || { echo "the bare QApplication ended" >&2; exit 1; }

kb() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }
printf '%-22s %9s %9s %9s %9s\n' "(MB)" VmRSS VmHWM RssAnon RssFile
for who in app bare diff; do
  case $who in
    app) p=$app_pid; name="tavro-endpoint (tray)" ;;
    bare) p=$bare_pid; name="bare QApplication" ;;
    diff) name="difference" ;;
  esac
  line=$name
  for f in VmRSS VmHWM RssAnon RssFile; do
    if [ "$who" = diff ]; then v=$(($(kb "$app_pid" $f) - $(kb "$bare_pid" $f))); else v=$(kb "$p" $f); fi
    line+=$(awk -v v="$v" 'BEGIN { printf " %9.1f", v / 1024 }')
  done
  echo "$line"
done
if [ -n "${TAVRO_FOOT_KEEP:-}" ]; then
  # For a look inside (smaps, gdb) while both still run.
  echo "app pid $app_pid, bare pid $bare_pid; waiting for $TAVRO_FOOT_KEEP to be removed"
  while [ -e "$TAVRO_FOOT_KEEP" ]; do sleep 1; done
fi
