#!/usr/bin/env bash
# The open popover and the settings window as a screen reader and a keyboard
# user meet them, on a real X server (Xvfb, trayer as the tray host) over
# AT-SPI: the popover is in the accessible tree with its labels, Tab visits
# every control, Return presses the focused one, Escape closes the popover;
# the settings window is a window whose page buttons are page tabs, Tab
# visits every control of its page and the page tabs, and Escape closes it.
# Skipped (77) only when Xvfb cannot start here.
set -euo pipefail
preview=${1:?tray-preview}
here=$(cd "$(dirname "$0")" && pwd)
a11y="$here/popover_a11y.py"

. "$here/xvfb_session.sh"
xvfb_session_begin TAVRO_A11Y_HOME tavro-a11y "$@"
start_xvfb 1024x768x24
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
# Fontconfig keeps its configuration to the end of the process.
printf 'leak:libfontconfig.so\n' > "$home/lsan.supp"
export LSAN_OPTIONS="suppressions=$home/lsan.supp"

windows() { visible_windows '^tray-preview$'; }
icon() { windows | awk '$4 <= 64 && $5 <= 64' | head -1; }
has_icon() { [ -n "$(icon)" ]; }
has_popover() { [ -n "$(windows | awk '$4 == 380')" ]; }
no_popover() { ! has_popover; }
settings_open() { xdotool search --onlyvisible --name '^Tavro Endpoint Settings$' >/dev/null 2>&1; }
settings_closed() { ! settings_open; }
# The popover's first refresh of the figures has reached its accessible tree.
# (Read whole before grep: grep -q ending early would fail the reader under pipefail.)
figures_shown() {
  local tree
  tree=$(/usr/bin/python3 "$a11y" tree tray-preview 2>/dev/null) && grep -Eq '^CPU: [0-9]+%$' <<<"$tree"
}

trayer --SetDockType true --edge top --align right --widthtype pixel --width 120 --height 28 \
  --transparent false >"$home/trayer.out" 2>&1 &
pids+=("$!")
"$preview" --pin firefox --pin sshd </dev/null >"$home/preview.out" 2>&1 &
pids+=("$!")
wait_for 30 has_icon || { fail "no tray icon"; cat "$home/preview.out" "$home/trayer.out" >&2; exit 1; }

open_popover() {
  local ix iy iw ih
  read -r _ ix iy iw ih <<<"$(icon)"
  xdotool mousemove $((ix + iw / 2)) $((iy + ih / 2)) click 1
  wait_for 15 has_popover || fail "a click on the icon did not open the popover"
  xdotool mousemove 600 500
  wait_for 15 figures_shown || fail "the open popover showed no figures"
}
open_popover

# The labels a screen reader reads.
tree=$(/usr/bin/python3 "$a11y" tree tray-preview) || fail "reading the tree: $tree"
for pattern in '^Open Settings$' '^CPU: [0-9]+%$' '^Memory Pressure: ' '^Pin [^ ]+ \(max 5\)$' '^Unpin firefox$' \
                '^Watched Processes$' '^Start Collection$' '^Open Dashboard$' '^Status:$' '^Collected:$'; do
  grep -Eq "$pattern" <<<"$tree" || fail "no '$pattern' in the popover's accessible tree"
done

# Tab visits every control of the popover, and comes round again.
controls=$(/usr/bin/python3 "$a11y" controls tray-preview | sort -u)
count=$(wc -l <<<"$controls")
[ "$count" -ge 10 ] || fail "only $count controls in the popover: $controls"
visited=$(/usr/bin/python3 "$a11y" tab tray-preview $((count + 2)))
[ -n "${TAVRO_A11Y_DEBUG:-}" ] && printf "tree:\n%s\ncontrols:\n%s\nvisited:\n%s\n" "$tree" "$controls" "$visited"
missed=$(comm -23 <(echo "$controls") <(sort -u <<<"$visited"))
[ -z "$missed" ] || fail "Tab never reached: $(tr '\n' ';' <<<"$missed") (visited: $(tr '\n' ';' <<<"$visited"))"
grep -q -- '^-$' <<<"$visited" && fail "Tab left the popover's controls: $(tr '\n' ';' <<<"$visited")"

# Escape closes the popover.
xdotool key Escape
wait_for 10 no_popover || fail "Escape did not close the popover"

# Return presses the focused control: the settings gear opens the settings window; Escape closes that.
sleep 0.5
open_popover
for ((n = 0; n < count + 2; n++)); do
  [ "$(/usr/bin/python3 "$a11y" tab tray-preview 1)" = "push button:Open Settings" ] && break
done
xdotool key Return
wait_for 10 settings_open || fail "Return on the settings gear did not open the settings window"
wait_for 10 no_popover || fail "the popover stayed open over the settings window"
sleep 0.5
settings_a11y() { TAVRO_A11Y_WINDOW="Tavro Endpoint Settings" /usr/bin/python3 "$a11y" "$1" tray-preview "${@:2}"; }
windows=$(/usr/bin/python3 "$a11y" windows tray-preview)
grep -qx 'frame:Tavro Endpoint Settings' <<<"$windows" || fail "the settings window is not read as a window: $(tr '\n' ';' <<<"$windows")"
roles=$(settings_a11y roles)
for page in General Collection Storage Upload Alerts About; do
  grep -qx "page tab:$page" <<<"$roles" || fail "no page tab \"$page\" in the settings window: $(tr '\n' ';' <<<"$roles")"
done
grep -q '^check box:\(General\|Collection\|Storage\|Upload\|Alerts\|About\)$' <<<"$roles" && fail "a page button reads as a check box"
# The keyboard starts on the first page's first control and Tab visits every control and page tab.
settings_controls=$(settings_a11y controls | sort -u)
settings_count=$(wc -l <<<"$settings_controls")
settings_visited=$(settings_a11y tab $((settings_count + 2)))
[ -n "${TAVRO_A11Y_DEBUG:-}" ] && printf "settings controls:\n%s\nvisited:\n%s\n" "$settings_controls" "$settings_visited"
missed=$(comm -23 <(echo "$settings_controls") <(sort -u <<<"$settings_visited"))
[ -z "$missed" ] || fail "Tab never reached in the settings window: $(tr '\n' ';' <<<"$missed")"
grep -q -- '^-$' <<<"$settings_visited" && fail "Tab left the settings window's controls: $(tr '\n' ';' <<<"$settings_visited")"
xdotool key Escape
wait_for 10 settings_closed || fail "Escape did not close the settings window"

if [ "$failures" -ne 0 ]; then
  echo "--- preview:" >&2; cat "$home/preview.out" >&2 || true
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "popover over AT-SPI: all checks passed ($count controls)"
