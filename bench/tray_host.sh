# Sourced by the tray benchmarks: trayer as an XEmbed tray host at the top
# right of the X server in DISPLAY; its pid is added to the caller's `pids`.
start_trayer() {
  trayer --SetDockType true --edge top --align right --widthtype pixel --width 120 --height 28 \
    --transparent false >/dev/null 2>&1 &
  pids+=("$!")
}

# The application at "$app", its output in "$home/app.out"; sets app_pid.
start_app() {
  "$app" </dev/null >"$home/app.out" 2>&1 &
  app_pid=$!
  pids+=("$app_pid")
}
