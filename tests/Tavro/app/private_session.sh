# Sourced by the command-line tests.
#
#   private_session VARIABLE TAG SCRIPT [ARGS...]
#
# Where VARIABLE is unset: makes a throw-away HOME (/tmp/tavro-TAG.XXXXXX) with
# its XDG folders and a runtime folder, exports VARIABLE as that HOME, runs
# SCRIPT ARGS again on a private session bus with Qt's offscreen platform and
# no display, removes the HOME and exits with the script's status. Where
# VARIABLE is set (that second run), it returns at once.
private_session() {
  local variable=$1 tag=$2
  shift 2
  [ -z "${!variable:-}" ] || return 0
  local home status=0
  home=$(mktemp -d "/tmp/tavro-$tag.XXXXXX")
  trap "rm -rf '$home'" EXIT
  export "$variable=$home" HOME="$home" XDG_CONFIG_HOME="$home/.config" \
         XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" XDG_CACHE_HOME="$home/.cache" \
         XDG_RUNTIME_DIR="$home/run" QT_QPA_PLATFORM=offscreen
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  unset DISPLAY WAYLAND_DISPLAY
  dbus-run-session -- "$@" || status=$?
  exit "$status"
}
