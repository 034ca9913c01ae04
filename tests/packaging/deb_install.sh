#!/usr/bin/env bash
# The Debian package end to end, as root: build it (scripts/package), lintian,
# `apt-get install` it, check owners and modes, start the installed daemon
# (socket activation where systemd runs, else by hand in a private /run),
# run the installed application headless as an unprivileged user under a
# throw-away home and a fresh session bus until a stored sample carries
# process lists, install the same build at a higher version over it while it
# runs and restart the daemon (the application, whose file was replaced,
# relaunches itself: lists back within 90 s), then `apt-get purge` it:
# nothing the package installed is
# left and the home's data is as it was. A tavro-endpoint package found
# installed is repacked first and installed again at the end.
#   tests/packaging/deb_install.sh [build folder] [jobs]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
pkg=tavro-endpoint
helper_socket=/run/com.menix.tavro.helper/helper.sock

# shellcheck source=checks.sh
. "$here/checks.sh"

# --- The application's run: as the test user, inside the fresh session bus.
if [ "${1:-}" = --app-run ]; then
  app_log="$XDG_STATE_HOME/Tavro Endpoint/tavro.log"
  # Through the link on the PATH, as a user would start it; no display: headless.
  /usr/bin/tavro-endpoint </dev/null >"$HOME/app.out" 2>&1 &
  app=$!
  # grep -c reads to the end: a grep -q stopping at the match would kill the
  # writers before it, and pipefail would count that as no match.
  with_lists() {
    local n
    n=$(cat "$XDG_DATA_HOME/Tavro Endpoint/metrics"/metrics-*.jsonl 2>/dev/null |
          grep '"process_collection_status":"ok"' | grep -c '"top_cpu_processes":\[{' || true)
    [ "${n:-0}" -gt 0 ]
  }
  wait_for 60 with_lists || fail "no stored sample with process lists from the daemon"
  grep -q "Tavro Endpoint v$2 launched" "$app_log" || fail "the launch line does not name version $2"
  # The upgrade while it runs: the root side installs a higher version over
  # it and restarts the daemon; the application, whose file was replaced,
  # starts the new one by itself, and the lists come back.
  lists_now() { cat "$XDG_DATA_HOME/Tavro Endpoint/metrics"/metrics-*.jsonl 2>/dev/null |
                grep '"process_collection_status":"ok"' | grep -c '"top_cpu_processes":\[{' || true; }
  touch "$HOME/lists-before-upgrade"
  if wait_for 600 test -e "$HOME/upgraded"; then
    before=$(lists_now)
    started=$SECONDS
    more_lists() { [ "$(lists_now)" -gt "$before" ]; }
    if wait_for 90 more_lists; then
      echo "upgrade while running: lists back $((SECONDS - started)) s after the daemon restarted" \
           "($(grep -c '"process_collection_status":"helper_' \
               "$XDG_DATA_HOME/Tavro Endpoint/metrics"/metrics-*.jsonl | awk -F: '{n += $NF} END {print n + 0}') samples without them)" \
        >"$HOME/upgrade.result"
    else
      fail "no process lists within 90 s after the upgrade"
    fi
    grep -q "starting the new version to get process lists back" "$app_log" ||
      fail "the application did not say it relaunched after the upgrade"
  else
    fail "the upgrade did not happen"
  fi
  # The instance running now (the relaunched one) quits on the command line's word.
  tavro-endpoint --quit </dev/null >"$HOME/quit.out" 2>&1 || fail "tavro-endpoint --quit: $(cat "$HOME/quit.out")"
  # The other two commands on the PATH.
  help=$(tavrocli --help </dev/null)
  help=${help%%$'\n'*}
  [ "$help" = "tavro - Linux Performance Monitoring Tool" ] || fail "tavrocli --help printed: $help"
  grep -qx "Managed settings: /etc/com.menix.tavro/managed.json (none)" <<<"$(tavro-config 2>/dev/null)" ||
    fail "tavro-config does not read the managed file under /etc/com.menix.tavro"
  kill "$app" 2>/dev/null || true  # the first instance ended at its relaunch
  status=0
  wait "$app" || status=$?
  [ "$status" = 0 ] || fail "the application exited $status"
  if [ "$failures" -ne 0 ]; then
    echo "--- application output:" >&2; cat "$HOME/app.out" >&2 || true
    echo "--- log:" >&2; cat "$app_log" >&2 || true
    echo "--- samples:" >&2; tail -c 2000 "$XDG_DATA_HOME/Tavro Endpoint/metrics"/metrics-*.jsonl >&2 || true
    exit 1
  fi
  exit 0
fi

# --- The daemon and the application: root in this mount namespace.
if [ "${1:-}" = --daemon-run ]; then
  home=$2 version=$3 next_deb=$4 next_version=$5
  daemon=""
  err=$(dirname "$home")/daemon.err
  if [ ! -d /run/systemd/system ]; then
    # No systemd: the installed daemon by hand on its socket, in a /run of
    # this namespace alone (no other daemon in the way, nothing left behind).
    mount -t tmpfs -o mode=0755 tmpfs /run
    mkdir -p /run/lock
    /opt/tavro-endpoint/bin/tavro-endpoint-helper 2>"$err" &
    daemon=$!
    if ! wait_for 10 test -S "$helper_socket"; then
      echo "FAIL: the installed daemon did not listen: $(cat "$err")" >&2
      exit 1
    fi
  fi
  status=0
  setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
           XDG_STATE_HOME="$home/.local/state" XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" \
           LANG=C.UTF-8 \
    dbus-run-session -- "$0" --app-run "$version" &
  app_run=$!
  # Upgrade while it runs: the same build at a higher version, installed
  # over it; then the daemon restarts (systemd: the package's own scripts).
  if wait_for 90 test -e "$home/lists-before-upgrade"; then
    apt-get -y -q -o DPkg::Lock::Timeout=600 install "$next_deb" >"$(dirname "$home")/upgrade.log" 2>&1 ||
      { echo "FAIL: the upgrade did not install: $(tail -5 "$(dirname "$home")/upgrade.log")" >&2; status=1; }
    [ "$(dpkg-query -W -f='${Version}' tavro-endpoint)" = "$next_version" ] ||
      { echo "FAIL: the upgrade left version $(dpkg-query -W -f='${Version}' tavro-endpoint)" >&2; status=1; }
    if [ -n "$daemon" ]; then
      kill "$daemon"; wait "$daemon" 2>/dev/null || true
      /opt/tavro-endpoint/bin/tavro-endpoint-helper 2>>"$err" &
      daemon=$!
    fi
    touch "$home/upgraded"
  fi
  wait "$app_run" || status=$?
  if [ -n "$daemon" ]; then kill "$daemon"; wait "$daemon" 2>/dev/null || true; fi
  exit "$status"
fi

# --- The package: root.
build=${1:-build-package}
jobs=${2:-2}
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the package test installs a package and needs root"
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt_get() { apt-get -y -q -o DPkg::Lock::Timeout=600 "$@"; }
# One package test at a time on this machine: each installs and purges the same package.
mkdir -p /run/lock
exec 9>/run/lock/tavro-endpoint-package-test.lock
flock -w 1800 9

scratch=$(mktemp -d /tmp/tavro-package-test.XXXXXX)
chmod 0755 "$scratch"
found=""
installed=0
finish() {
  if [ "$installed" = 1 ]; then apt_get purge "$pkg" >/dev/null || true; fi
  if [ -n "$found" ]; then apt_get install "$found" >/dev/null || echo "could not install again: $found" >&2; fi
  rm -rf "$scratch"
}
trap finish EXIT

if dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null | grep -qx installed; then
  (cd "$scratch" && dpkg-repack "$pkg" >/dev/null)
  found=$(ls "$scratch"/${pkg}_*.deb)
  echo "a $pkg package was installed: repacked as $found, installed again at the end"
  apt_get purge "$pkg" >/dev/null
elif dpkg-query -W "$pkg" >/dev/null 2>&1; then
  apt_get purge "$pkg" >/dev/null
fi
if [ -e /opt/tavro-endpoint ]; then
  echo "FAIL: /opt/tavro-endpoint exists and no package owns it (an install by 'make run' or the benchmark?):" \
       "installing the package would replace it and its purge delete it" >&2
  exit 1
fi

"$src/scripts/package" "$build" "$jobs" | tee "$scratch/package.out"
deb=$(tail -n 1 "$scratch/package.out")
version=$(dpkg-deb -f "$deb" Version)
[ "$version" = "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")" ] ||
  fail "package version $version is not the project's"

lintian --fail-on error,warning "$deb" || fail "lintian reports errors or warnings"

# What exists before the installation stays; everything else the package brings must go with it.
mapfile -t shipped < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^/\?$')
existed=()
for path in "${shipped[@]}"; do if [ -e "$path" ] || [ -L "$path" ]; then existed+=("$path"); fi; done
enable_link=/etc/systemd/system/sockets.target.wants/com.menix.tavro.helper.socket
[ ! -e /run/com.menix.tavro.helper ] && had_runtime=0 || had_runtime=1

apt_get install "$deb" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log" >&2; exit 1; }
installed=1
mapfile -t listed < <(dpkg -L "$pkg" | grep -vx '/\.')

# Owners and modes: everything root's; the programs 0755 in folders that root
# alone can write to, all the way up (the layout the daemon trusts).
for path in "${listed[@]}"; do
  [ "$(stat -c %u:%g "$path")" = 0:0 ] || fail "$path is not owned by root: $(stat -c %U:%G "$path")"
done
for name in tavro-endpoint tavro-endpoint-helper tavrocli tavro-config libtavro-dashboard.so libtavro-upload.so \
            libtavro-settings.so; do
  file=/opt/tavro-endpoint/bin/$name
  [ -f "$file" ] && [ "$(stat -c %a "$file")" = 755 ] || fail "$file: not a regular file of mode 0755"
done
[ ! -e /opt/tavro-endpoint/bin/tavro-engine-driver ] || fail "the package ships tavro-engine-driver, a developer's tool"
dir=/opt/tavro-endpoint/bin
while :; do
  read -r owner mode < <(stat -c '%u %a' "$dir")
  [ "$owner" = 0 ] && (( (8#$mode & 8#022) == 0 )) || fail "$dir: owner $owner, mode $mode"
  [ "$dir" = / ] && break
  dir=$(dirname "$dir")
done
for name in tavro-endpoint tavrocli tavro-config; do
  [ "$(readlink "/usr/bin/$name")" = "/opt/tavro-endpoint/bin/$name" ] || fail "/usr/bin/$name is not the link to /opt"
done
for unit in com.menix.tavro.helper.socket com.menix.tavro.helper.service; do
  cmp -s "/lib/systemd/system/$unit" "$src/packaging/systemd/$unit" || fail "/lib/systemd/system/$unit differs from the source"
  [ "$(stat -c %a "/lib/systemd/system/$unit")" = 644 ] || fail "$unit: mode $(stat -c %a "/lib/systemd/system/$unit")"
done
desktop=/usr/share/applications/com.menix.tavro.desktop
grep -qx 'Name=Tavro Endpoint' "$desktop" && grep -qx 'Icon=com.menix.tavro' "$desktop" ||
  fail "$desktop: no name or icon"
cmp -s /usr/share/icons/hicolor/scalable/apps/com.menix.tavro.svg "$src/Tavro/app/icons/tray.svg" ||
  fail "the menu's icon is not the tray icon"
[ -d /etc/com.menix.tavro ] && [ "$(stat -c %u:%a /etc/com.menix.tavro)" = 0:755 ] &&
  [ -z "$(ls -A /etc/com.menix.tavro)" ] || fail "/etc/com.menix.tavro: not an empty root folder of mode 0755"
[ -z "$(dpkg-query -W -f='${Conffiles}' "$pkg")" ] || fail "the package has conffiles"
[ -L "$enable_link" ] || fail "the helper's socket is not enabled ($enable_link)"
if [ -d /run/systemd/system ]; then
  systemctl is-active --quiet com.menix.tavro.helper.socket || fail "the helper's socket was not started"
fi
# An upgrade (the same package again) keeps the socket enabled, or disabled
# when the administrator disabled it.
reinstall() { apt_get install --reinstall "$deb" >"$scratch/reinstall.log" 2>&1 || cat "$scratch/reinstall.log" >&2; }
reinstall
[ -L "$enable_link" ] || fail "an upgrade disabled the helper's socket"
systemctl disable --quiet com.menix.tavro.helper.socket
reinstall
[ ! -e "$enable_link" ] || fail "an upgrade enabled the socket the administrator had disabled"
systemctl enable --quiet com.menix.tavro.helper.socket

# The installed daemon and application, as an unprivileged user with a home of its own.
home=$scratch/home
install -d -o nobody -g nogroup -m 0700 "$home" "$home/run"
install -d -o nobody -g nogroup -m 0700 "$home/.config" "$home/.config/com.menix.tavro"
printf '{"logLevel": 0}' >"$home/.config/com.menix.tavro/preferences.json"
chown nobody:nogroup "$home/.config/com.menix.tavro/preferences.json"
chmod 0600 "$home/.config/com.menix.tavro/preferences.json"
# This script again, where the test user can read it; without the lock's descriptor.
install -m 0755 "$0" "$scratch/deb_install.sh"
install -m 0644 "$here/checks.sh" "$scratch/checks.sh"
# The upgrade: this build at a higher version, so every installed file is replaced.
next_version="$version+upgrade1"
dpkg-deb -R "$deb" "$scratch/next"
sed -i "s/^Version: .*/Version: $next_version/" "$scratch/next/DEBIAN/control"
next_deb=$scratch/tavro-endpoint_${next_version}.deb
dpkg-deb --root-owner-group --build "$scratch/next" "$next_deb" >/dev/null
rm -rf "$scratch/next"
namespace=()
[ -d /run/systemd/system ] || namespace=(unshare --mount --propagation private)
"${namespace[@]}" "$scratch/deb_install.sh" --daemon-run "$home" "$version" "$next_deb" "$next_version" 9>&- ||
  fail "the installed application stored no process lists, or did not get them back after the upgrade"
[ -f "$home/upgrade.result" ] && cat "$home/upgrade.result"
snapshot() { (cd "$home" && find . -printf '%p %u %m %s\n' | LC_ALL=C sort && find . -type f -exec sha256sum {} + | LC_ALL=C sort); }
snapshot >"$scratch/home.before"

apt_get purge "$pkg" >"$scratch/purge.log" 2>&1 || { cat "$scratch/purge.log" >&2; exit 1; }
installed=0
for path in "${listed[@]}"; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    grep -qxF -- "$path" <<<"$(printf '%s\n' "${existed[@]}")" || fail "left after purge: $path"
  fi
done
! dpkg-query -W "$pkg" >/dev/null 2>&1 || fail "dpkg still knows $pkg: $(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg")"
[ ! -e "$enable_link" ] && [ ! -L "$enable_link" ] || fail "left after purge: $enable_link"
! ls /var/lib/systemd/deb-systemd-helper-enabled/ 2>/dev/null | grep -q tavro ||
  fail "deb-systemd-helper still records the helper's socket"
[ "$had_runtime" = 1 ] || [ ! -e /run/com.menix.tavro.helper ] || fail "left after purge: /run/com.menix.tavro.helper"
if [ -d /run/systemd/system ]; then
  ! systemctl is-active --quiet com.menix.tavro.helper.socket com.menix.tavro.helper.service ||
    fail "the helper's socket or daemon still runs after the purge"
fi
grep -q '"process_collection_status"' "$home/.local/share/Tavro Endpoint/metrics"/metrics-*.jsonl ||
  fail "the test home holds no samples"
snapshot | cmp -s - "$scratch/home.before" || fail "the purge changed the test home"

if [ "$failures" -ne 0 ]; then
  echo "package test: $failures failure(s)" >&2
  exit 1
fi
echo "package test: $(basename "$deb") installed, served process lists, purged without a trace"
