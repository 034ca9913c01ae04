#!/usr/bin/env bash
# The application as installed: a run maps neither the dashboard module nor Qt
# Charts until the dashboard first opens; --dashboard then loads the module
# from beside the executable and shows the window, fitted to a 1280x720
# screen also when the window manager frames it seconds later. On a real X
# server (Xvfb); skipped (77) only when Xvfb cannot start here.
set -euo pipefail
app=${1:?tavro-endpoint built beside its dashboard module}

. "$(dirname "$0")/xvfb_session.sh"
xvfb_session_begin TAVRO_MODULE_HOME tavro-module "$@"
start_xvfb 1280x720x24

log="$XDG_STATE_HOME/Tavro Endpoint/tavro.log"
printf 'leak:libfontconfig.so\n' > "$home/lsan.supp"
export LSAN_OPTIONS="suppressions=$home/lsan.supp"

module=$(dirname "$app")/libtavro-dashboard.so
[ -f "$module" ] || fail "no dashboard module beside $app"

start_app app.out
wait_for 60 sample_stored || fail "no sample stored"
mapped() { grep -q "$1" "/proc/$app_pid/maps"; }
mapped libtavro-dashboard.so && fail "the dashboard module is mapped before the dashboard opened"
mapped libQt6Charts && fail "Qt Charts is mapped before the dashboard opened"

dashboards() { xdotool search --onlyvisible --name '^Tavro Endpoint Dashboard$' 2>/dev/null | wc -l; }
one_dashboard() { [ "$(dashboards)" = 1 ]; }
out=$("$app" --dashboard </dev/null 2>&1) && st=0 || st=$?
[ "$st" = 0 ] && [ -z "$out" ] || fail "--dashboard exited $st: $out"
wait_for 30 one_dashboard || fail "--dashboard: $(dashboards) dashboard windows"
mapped "$module" || fail "the dashboard module is not mapped from beside the executable"
mapped libQt6Charts || fail "Qt Charts is not mapped once the dashboard is open"

# A window manager that frames the window only after a while (a loaded
# machine): once it does, the frame lies inside the screen.
sleep 4
xfwm4 >"$home/xfwm4.out" 2>&1 &
pids+=("$!")
framed_inside() {
  local w x y width height extents l r t b
  w=$(xdotool search --onlyvisible --name '^Tavro Endpoint Dashboard$' 2>/dev/null | head -1)
  [ -n "$w" ] || return 1
  extents=$(xprop -id "$w" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= //p' | tr -d ' ')
  [ -n "$extents" ] || return 1
  IFS=, read -r l r t b <<<"$extents"
  [ "$((l + r + t + b))" -gt 0 ] || return 1
  x=$(xwininfo -id "$w" | awk '/Absolute upper-left X/ {print $4}')
  y=$(xwininfo -id "$w" | awk '/Absolute upper-left Y/ {print $4}')
  width=$(xwininfo -id "$w" | awk '/Width:/ {print $2}')
  height=$(xwininfo -id "$w" | awk '/Height:/ {print $2}')
  frame="$((x - l)),$((y - t)) to $((x + width + r)),$((y + height + b))"
  [ $((x - l)) -ge 0 ] && [ $((y - t)) -ge 0 ] && [ $((x + width + r)) -le 1280 ] && [ $((y + height + b)) -le 720 ]
}
frame=""
wait_for 30 framed_inside || fail "the dashboard's late frame runs past the 1280x720 screen: ${frame:-no frame}"

kill "$app_pid"
app_status=0
wait "$app_pid" || app_status=$?
[ "$app_status" = 0 ] || fail "the application exited $app_status"
if grep -q "The dashboard cannot be opened" "$log"; then fail "the module did not load"; fi

if [ "$failures" -ne 0 ]; then
  echo "--- app:" >&2; cat "$home/app.out" >&2 || true
  echo "--- log:" >&2; cat "$log" >&2 || true
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "dashboard module: all checks passed"
