#!/usr/bin/env bash
# The application as installed: a run maps neither the dashboard module nor Qt
# Charts until the dashboard first opens; --dashboard then loads the module
# from beside the executable and shows the window. On a real X server (Xvfb);
# skipped (77) only when Xvfb cannot start here.
set -euo pipefail
app=${1:?tavro-endpoint built beside its dashboard module}

if [ -z "${TAVRO_MODULE_HOME:-}" ]; then
  home=$(mktemp -d /tmp/tavro-module.XXXXXX)
  trap 'rm -rf "$home"' EXIT
  export TAVRO_MODULE_HOME="$home" HOME="$home" XDG_CONFIG_HOME="$home/.config" \
         XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" XDG_CACHE_HOME="$home/.cache" \
         XDG_RUNTIME_DIR="$home/run"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  unset WAYLAND_DISPLAY QT_QPA_PLATFORM
  status=0
  dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi

home=$TAVRO_MODULE_HOME
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[$i]}" 2>/dev/null || true
    wait "${pids[$i]}" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 1' INT TERM

Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$home/display" 2>"$home/xvfb.err" &
xvfb_pid=$!
pids+=("$xvfb_pid")
display_number=""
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

log="$XDG_STATE_HOME/Tavro Endpoint/tavro.log"
printf 'leak:libfontconfig.so\n' > "$home/lsan.supp"
export LSAN_OPTIONS="suppressions=$home/lsan.supp"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
wait_for() {
  local limit=$(( $1 * 10 )); shift
  for ((n = 0; n < limit; n++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
module=$(dirname "$app")/libtavro-dashboard.so
[ -f "$module" ] || fail "no dashboard module beside $app"

"$app" </dev/null >"$home/app.out" 2>&1 &
app_pid=$!
pids+=("$app_pid")
metrics_dir="$XDG_DATA_HOME/Tavro Endpoint/metrics"
collected() { cat "$metrics_dir"/metrics-*.jsonl 2>/dev/null | grep -q '"hostname"'; }
wait_for 60 collected || fail "no sample stored"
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
