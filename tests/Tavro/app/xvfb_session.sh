# Shared by the scripts that run the application on an X server of their own.
# Sourced, not run: `. xvfb_session.sh`, then `xvfb_session_begin VAR prefix "$@"`
# as the script's first step and `start_xvfb WxHxD` once inside the session.

# First call: a temporary HOME with its XDG folders, then the script again
# under a private session bus, its exit status passed on. Inside that bus
# (VAR set): sets `home`, and kills the processes in `pids` on exit, last
# started first.
xvfb_session_begin() {
  local var=$1 prefix=$2; shift 2
  if [ -z "${!var:-}" ]; then
    home=$(mktemp -d "/tmp/$prefix.XXXXXX")
    # A daemon the session bus started (xfconfd) may still write its files as the bus goes away.
    trap 'rm -rf "$home" 2>/dev/null || { sleep 1; rm -rf "$home"; }' EXIT
    export "$var=$home"
    export HOME="$home" XDG_CONFIG_HOME="$home/.config" \
           XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" XDG_CACHE_HOME="$home/.cache" \
           XDG_RUNTIME_DIR="$home/run"
    mkdir -p -m 700 "$XDG_RUNTIME_DIR"
    unset WAYLAND_DISPLAY QT_QPA_PLATFORM
    local status=0
    dbus-run-session -- "$0" "$@" || status=$?
    exit "$status"
  fi
  home=${!var}
  pids=()
  trap xvfb_session_cleanup EXIT
  trap 'exit 1' INT TERM
}

xvfb_session_cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_process "${pids[$i]}"; done
}

# True once process $1 has ended (gone, or a zombie waiting for us).
process_ended() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 0
  [ -z "$state" ] || [ "$state" = Z ]
}

# Stops a background process of this shell: SIGTERM, and SIGKILL where it has
# not ended 5 s later (xfwm4 now and then deadlocks in its SIGTERM handler),
# then reaps it.
stop_process() {
  kill "$1" 2>/dev/null || true
  if ! wait_for 5 process_ended "$1"; then
    echo "note: $(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null)did not end on SIGTERM; killed" >&2
    kill -KILL "$1" 2>/dev/null || true
  fi
  wait "$1" 2>/dev/null || true
}

# An X server of our own; it writes its display number when it is ready.
# Exits 77 (skipped) when Xvfb cannot start here.
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp 3>"$home/display" 2>"$home/xvfb.err" &
  local xvfb_pid=$!
  pids+=("$xvfb_pid")
  local display_number="" n
  for ((n = 0; n < 100; n++)); do
    display_number=$(tr -dc 0-9 <"$home/display" 2>/dev/null || true)
    [ -n "$display_number" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$display_number" ]; then
    echo "SKIP: Xvfb could not start: $(cat "$home/xvfb.err" 2>/dev/null)"
    exit 77
  fi
  export DISPLAY=":$display_number"
}

# Starts "$app" in the background, its output in "$home/$1"; sets app_pid.
start_app() {
  "$app" </dev/null >"$home/$1" 2>&1 &
  app_pid=$!
  pids+=("$app_pid")
}

# trayer as the tray host, then "$app" (start_app "$1"); true once its icon
# shows (the caller's has_icon) within 30 s. Sets tray_pid. trayer itself now
# and then ends at start-up on a loaded machine; that is the host's failure,
# not ours: say so and try once more with a new host and app.
start_tray_and_app() {
  local attempt
  for attempt in 1 2; do
    trayer --SetDockType true --edge top --align right --widthtype pixel --width 120 --height 28 \
      --transparent false >"$home/trayer.out" 2>&1 &
    tray_pid=$!
    pids+=("$tray_pid")
    start_app "$1"
    wait_for 30 has_icon && return 0
    if [ "$attempt" = 2 ] || kill -0 "$tray_pid" 2>/dev/null; then break; fi
    echo "NOTE: the tray host ended before showing the icon: $(cat "$home/trayer.out"); trying once more" >&2
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  done
  echo "trayer: $(cat "$home/trayer.out")" >&2
  return 1
}

# Visible windows whose class matches $1, one a line as "id x y w h".
visible_windows() {
  local w
  for w in $(xdotool search --onlyvisible --classname "$1" 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    echo "$WINDOW $X $Y $WIDTH $HEIGHT"
  done
}

# True once the session's store holds a sample.
sample_stored() { grep -qs '"hostname"' "$XDG_DATA_HOME/Tavro Endpoint/metrics"/metrics-*.jsonl; }

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# wait_for <seconds> <command...>
wait_for() {
  local limit=$(( $1 * 10 )); shift
  for ((n = 0; n < limit; n++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
