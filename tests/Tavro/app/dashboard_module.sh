#!/usr/bin/env bash
# The application as installed: a run maps neither the dashboard module nor Qt
# Charts until the dashboard first opens; --dashboard then loads the module
# from beside the executable and shows the window. On a real X server (Xvfb);
# skipped (77) only when Xvfb cannot start here.
set -euo pipefail
app=${1:?tavro-endpoint built beside its dashboard module}

. "$(dirname "$0")/xvfb_session.sh"
xvfb_session_begin TAVRO_MODULE_HOME tavro-module "$@"
start_xvfb 1920x1080x24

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
