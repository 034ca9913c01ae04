#!/usr/bin/env bash
# The package's socket and service units under a real systemd, the machine's
# own left alone: systemd boots as PID 1 of pid, mount, cgroup, UTS and IPC
# namespaces of this test (the network namespace stays the machine's), with
# the build staged as the package installs it (bound to /opt/tavro-endpoint
# there), tmpfs over /tmp, /var/tmp, /run, /dev, /var/lib/systemd and
# /etc/systemd/system, no generators, /proc/sys and /sys read-only, every
# unit of the machine masked and a target of its own that pulls in only the
# helper's socket. Then, through the unit's socket:
#   - nothing runs but the helper's socket and the daemon it starts;
#   - systemd-analyze security rates the running service at most 2.0;
#   - a process of the test moves TCP bytes, and the daemon lists it with them
#     (tavro-helperctl's reply, and the sample tavro-sample prints);
#   - a probe run as the unit runs the daemon (its capabilities, its system-call
#     filter) joins the kernel's TCP socket-destroy groups and hears a closed
#     connection's last bytes;
#   - under the unit as it was (PrivateNetwork=yes, AF_UNIX only) the daemon
#     gives that process no network figure: its network list is absent or
#     empty, or the reply says the figures are unmeasured.
# The namespace's PID 1 is ended by its pid. Needs root: exit 77 otherwise.
#   tests/packaging/systemd_units.sh <build folder> <destroy probe program>
set -euo pipefail
unit=com.menix.tavro.helper
target=tavro-helper-alone.target
socket_path=/run/com.menix.tavro.helper/helper.sock
python=/usr/bin/python3

# --- PID 1 of the new namespaces: make the machine unreachable, then become systemd.
if [ "${1:-}" = --boot ]; then
  scratch=$2
  # Every mount below is private to this namespace. Everything read from the
  # machine's folders is read before /opt and /tmp are covered (the build and
  # this script may live under either).
  mount -t tmpfs -o mode=0755 tavro-opt /opt
  mkdir /opt/tavro-endpoint /opt/tavro-test
  mount --bind "$scratch/stage" /opt/tavro-endpoint
  cp "$scratch/destroy-probe" /opt/tavro-test/destroy-probe
  masks=()
  for dir in /etc/systemd/system /lib/systemd/system /usr/lib/systemd/system /usr/local/lib/systemd/system; do
    [ -d "$dir" ] || continue
    for f in "$dir"/*.service "$dir"/*.socket "$dir"/*.timer "$dir"/*.path "$dir"/*.mount "$dir"/*.automount \
             "$dir"/*.swap; do
      name=${f##*/}
      if { [ -e "$f" ] || [ -L "$f" ]; } && [ "$name" != "$unit.service" ] && [ "$name" != "$unit.socket" ]; then
        masks+=("$name")
      fi
    done
  done
  mount -t tmpfs -o mode=0755 tavro-units /etc/systemd/system
  "$python" -c 'import os, sys
for name in set(sys.argv[1:]): os.symlink("/dev/null", "/etc/systemd/system/" + name)' "${masks[@]}"
  install -m 0644 "$scratch/units/$unit.socket" "$scratch/units/$unit.service" /etc/systemd/system/
  printf '[Unit]\nDescription=The Tavro Endpoint helper socket alone\nWants=%s.socket\nAfter=%s.socket\n' \
    "$unit" "$unit" >"/etc/systemd/system/$target"
  # No generators: no units from fstab, init scripts or the kernel command line.
  for dir in /lib/systemd/system-generators /usr/lib/systemd/system-generators; do
    if [ -d "$dir" ]; then mount -t tmpfs -o mode=0755 tavro-generators "$dir"; fi
  done
  [ ! -d /var/lib/systemd ] || mount -t tmpfs -o mode=0755 tavro-var-lib-systemd /var/lib/systemd
  mount -t tmpfs -o mode=0755 tavro-run /run
  mkdir -m 0755 /run/lock
  # The manager's settings, also after a reload: its log and the services' output on the console.
  mkdir -p /run/systemd/system.conf.d
  printf '[Manager]\nLogTarget=console\nLogLevel=info\nShowStatus=no\nDefaultStandardOutput=tty\nDefaultStandardError=tty\n' \
    >/run/systemd/system.conf.d/tavro-test.conf
  mount -t tmpfs -o mode=1777 tavro-var-tmp /var/tmp
  mount -t tmpfs -o mode=1777 tavro-tmp /tmp
  # A /dev of its own with the nodes a unit's PrivateDevices= copies, and the
  # terminal the test records as the console systemd and the daemon write to.
  console=$(readlink /proc/self/fd/0)
  touch /run/console
  mount --bind "$console" /run/console
  mount -t tmpfs -o mode=0755,nosuid tavro-dev /dev
  for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    IFS=: read -r name major minor <<<"$node"
    mknod -m 0666 "/dev/$name" c "$major" "$minor"
  done
  touch /dev/console
  mount --bind /run/console /dev/console
  umount /run/console
  rm /run/console
  ln -s /proc/self/fd /dev/fd
  for n in 0:stdin 1:stdout 2:stderr; do ln -s "/proc/self/fd/${n%%:*}" "/dev/${n#*:}"; done
  mknod -m 0666 /dev/ptmx c 5 2
  mkdir /dev/pts /dev/shm /dev/mqueue
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 tavro-devpts /dev/pts
  mount -t tmpfs -o mode=1777,nosuid,nodev tavro-shm /dev/shm
  # Kernel settings and devices stay as they are: read-only here.
  mount --bind /proc/sys /proc/sys
  mount -o remount,bind,ro /proc/sys
  mount -o remount,bind,ro /sys
  # The cgroup namespace's root is the test's own cgroup.
  mount -t cgroup2 tavro-cgroup /sys/fs/cgroup
  # Nor can systemd load kernel modules, set the clock, write the audit or kernel log, or reboot the machine.
  exec setpriv --bounding-set=-sys_module,-sys_time,-wake_alarm,-sys_rawio,-syslog,-sys_boot,-audit_write,-audit_control,-audit_read,-mac_admin,-mac_override \
    env -i container=docker PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb SYSTEMD_COLORS=0 "$3" --unit="$target"
fi

# --- The test: root on the machine.
build=${1:?build folder}
probe=${2:?destroy probe program}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: booting systemd in namespaces of its own needs root"
  exit 77
fi

# shellcheck source=checks.sh
. "$here/checks.sh"

systemd=""
for candidate in /lib/systemd/systemd /usr/lib/systemd/systemd; do
  if [ -x "$candidate" ]; then systemd=$candidate; break; fi
done
[ -n "$systemd" ] || { echo "FAIL: systemd is not installed (scripts/install-deps test installs it)" >&2; exit 1; }
for tool in unshare nsenter setpriv script systemctl systemd-analyze pgrep "$python"; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps test installs it)" >&2; exit 1; }
done

scratch=$(mktemp -d /tmp/tavro-systemd-test.XXXXXX)
chmod 0755 "$scratch"
cgroup="" runner="" pid1="" mover_runner=""
finish() {
  local status=$?
  # The namespace's PID 1, by its pid (while it is still unshare's child): the
  # kernel ends every process of the namespace with it.
  if [ -n "$pid1" ] && [ "$(awk '/^PPid:/ { print $2 }' "/proc/$pid1/status" 2>/dev/null)" = "$(cat "$scratch/unshare.pid")" ]; then
    kill -KILL "$pid1"
  fi
  if [ -n "$runner" ]; then wait "$runner" 2>/dev/null || true; fi
  if [ -n "$mover_runner" ]; then wait "$mover_runner" 2>/dev/null || true; fi
  if [ "$status" -ne 0 ] || [ "$failures" -ne 0 ]; then
    echo "--- systemd and the daemon (standard output and error):" >&2
    tail -n 80 "$scratch/systemd.log" >&2 2>/dev/null || true
  fi
  if [ -n "$cgroup" ]; then
    # The cgroups systemd made below the test's own go once their processes have.
    local tries=0
    while [ -d "$cgroup" ] && [ "$tries" -lt 100 ]; do
      find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
      [ -d "$cgroup" ] || break
      sleep 0.1
      tries=$((tries + 1))
    done
    [ ! -d "$cgroup" ] || echo "warning: could not remove the test's cgroup $cgroup" >&2
  fi
  rm -rf "$scratch"
}
trap finish EXIT
trap 'exit 143' TERM INT

# The build as the package installs it, in a root-owned folder (make run stages the same way).
cmake --install "$build" --prefix "$scratch/stage" --strip >/dev/null
chmod 0755 "$scratch/stage" "$scratch/stage/bin"
mkdir "$scratch/units"
cp "$src/packaging/systemd/$unit.socket" "$src/packaging/systemd/$unit.service" "$scratch/units/"
cp "$probe" "$scratch/destroy-probe"

# A cgroup of the test's own below its current one, as the root of systemd's cgroup namespace.
if [ "$(stat -f -c %T /sys/fs/cgroup)" = cgroup2fs ]; then
  hierarchy=/sys/fs/cgroup
elif [ "$(stat -f -c %T /sys/fs/cgroup/unified 2>/dev/null)" = cgroup2fs ]; then
  hierarchy=/sys/fs/cgroup/unified
else
  echo "FAIL: no cgroup2 hierarchy under /sys/fs/cgroup: systemd cannot be booted here" >&2
  exit 1
fi
own=$(sed -n 's/^0:://p' /proc/self/cgroup)
cgroup=$(mktemp -d "$hierarchy${own%/}/tavro-systemd-test.XXXXXX")

# systemd's and the daemon's console: a terminal that script(1) records.
export boot_script=$0 boot_scratch=$scratch boot_systemd=$systemd boot_cgroup=$cgroup
# shellcheck disable=SC2016  # expanded by the shell script(1) starts
SHELL=/bin/sh script -qefc 'echo $$ >"$boot_cgroup/cgroup.procs" && echo $$ >"$boot_scratch/unshare.pid" &&
  exec unshare --cgroup --pid --fork --kill-child --mount-proc --mount --propagation private --uts --ipc -- \
    "$boot_script" --boot "$boot_scratch" "$boot_systemd"' "$scratch/systemd.log" </dev/null >/dev/null 2>&1 &
runner=$!
find_pid1() { [ -s "$scratch/unshare.pid" ] && pid1=$(pgrep -P "$(cat "$scratch/unshare.pid")" | head -n 1) && [ -n "$pid1" ]; }
wait_for 10 find_pid1 || { echo "FAIL: unshare started no PID 1" >&2; exit 1; }

in_ns() { timeout 60 nsenter --target "$pid1" --mount --pid -- "$@"; }
# Booted once the helper's socket listens; given up on when PID 1 ends.
booted=0
end=$((SECONDS + 60))
while [ "$SECONDS" -lt "$end" ] && kill -0 "$pid1" 2>/dev/null; do
  if in_ns systemctl is-active --quiet "$unit.socket" 2>/dev/null && in_ns test -S "$socket_path"; then
    booted=1
    break
  fi
  sleep 0.1
done
if [ "$booted" = 0 ]; then
  if kill -0 "$pid1" 2>/dev/null; then
    echo "FAIL: systemd did not start $unit.socket within 60 s:" >&2
    in_ns systemctl list-jobs --no-pager >&2 || true
    in_ns systemctl --failed --no-pager >&2 || true
  else
    echo "FAIL: systemd could not be booted as PID 1 of a pid and mount namespace here (it ended; its output follows)" >&2
  fi
  exit 1
fi
echo "systemd $("$systemd" --version | head -n 1 | cut -d' ' -f2) booted as PID 1 of the test's namespaces (host pid $pid1)"

# Nothing else of the machine started.
active_units() {
  in_ns systemctl list-units --no-legend --plain --state=active,activating,deactivating,reloading \
    --type=service,socket,timer,path,automount,swap | awk '{print $1}' | LC_ALL=C sort | paste -sd' ' -
}
units=$(active_units)
echo "services, sockets, timers, paths, automounts and swaps running: $units"
[ "$units" = "$unit.socket" ] || fail "units running besides the helper's socket: $units"

# The checker of the daemon's and the sample's network lists:
#   measured   PID FILE: the list holds PID with bytes in and out
#   unmeasured PID FILE: no figure for PID, and the list absent, empty or said to be unmeasured
cat >"$scratch/lists.py" <<'EOF'
import json, sys
mode, pid, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
text = open(path).read()
doc = json.loads(text)
if "processes" in doc:  # a sample: the process record inside it
    doc = doc["processes"] or {}
net = doc.get("top_net_processes")
entry = next((e for e in net or [] if e.get("pid") == pid), None)
said = "unmeasured" in text
print("network list: %s; the mover's entry: %s%s" % (
    "absent" if net is None else "%d entries" % len(net), json.dumps(entry),
    "; the reply says unmeasured" if said else ""))
if mode == "measured":
    sys.exit(0 if entry and entry["bytes_in"] > 0 and entry["bytes_out"] > 0 else 1)
figure = entry is not None and (entry.get("bytes_in", 0) > 0 or entry.get("bytes_out", 0) > 0)
sys.exit(0 if not figure and (not net or said) else 1)
EOF

# --- The shipped unit.
[ "$(in_ns systemctl show -p PrivateNetwork --value "$unit.service")" = no ] ||
  fail "the shipped service runs in a network namespace of its own"
analysis=$(in_ns systemd-analyze security --no-pager "$unit.service" 2>&1 || true)
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' <<<"$analysis")
if [ -z "$exposure" ]; then
  fail "systemd-analyze security gave no exposure level: $analysis"
else
  echo "systemd-analyze security $unit.service (running systemd): exposure $exposure"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure $exposure is above 2.0: $analysis"
fi

# A process of the test, another user's, moving TCP bytes on loopback from one
# of its sockets to the other until it is ended; it prints its pid as the
# daemon sees it.
mover='
import os, socket, time
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1)
out = socket.create_connection(server.getsockname())
into, _ = server.accept()
server.close()
print(os.getpid(), flush=True)
chunk = b"t" * 65536
end = time.monotonic() + 240
while time.monotonic() < end:
    out.sendall(chunk)
    got = 0
    while got < len(chunk):
        got += len(into.recv(len(chunk) - got))
    time.sleep(0.01)
'
nsenter --target "$pid1" --mount --pid -- setpriv --reuid=nobody --regid=nogroup --clear-groups \
  "$python" -c "$mover" </dev/null >"$scratch/mover.out" 2>&1 &
mover_runner=$!
mover_started() { [ -s "$scratch/mover.out" ]; }
wait_for 30 mover_started || { echo "FAIL: the traffic process did not start: $(cat "$scratch/mover.out")" >&2; exit 1; }
mover=$(head -n 1 "$scratch/mover.out")
[[ "$mover" =~ ^[0-9]+$ ]] || { echo "FAIL: the traffic process: $(cat "$scratch/mover.out")" >&2; exit 1; }

helperctl() { in_ns /opt/tavro-endpoint/bin/tavro-helperctl processes --activity >"$scratch/reply.json" 2>"$scratch/reply.err"; }
# lists <measured|unmeasured> <file> <label>: the check above, its line shown either way.
lists() {
  local line
  if line=$("$python" "$scratch/lists.py" "$1" "$mover" "$2"); then
    echo "$3: $line"
  else
    echo "$3: $line" >&2
    return 1
  fi
}
if helperctl; then
  lists measured "$scratch/reply.json" "shipped unit, tavro-helperctl" ||
    fail "the daemon's network list does not carry the traffic process $mover with its bytes: $(cat "$scratch/reply.json")"
else
  fail "tavro-helperctl through the unit's socket: $(cat "$scratch/reply.err")"
fi
if in_ns /opt/tavro-endpoint/bin/tavro-sample >"$scratch/sample.json" 2>"$scratch/sample.err"; then
  lists measured "$scratch/sample.json" "shipped unit, tavro-sample" ||
    fail "the sample's network list does not carry the traffic process $mover with its bytes: $(cat "$scratch/sample.json")"
else
  fail "tavro-sample through the unit's socket: $(cat "$scratch/sample.err")"
fi
units=$(active_units)
[ "$units" = "$unit.service $unit.socket" ] || fail "units running besides the helper's socket and daemon: $units"

# The kernel's socket-destroy notifications, as the unit runs the daemon: the
# service as shipped with the probe in the daemon's place.
sed -e 's|^ExecStart=.*|ExecStart=/opt/tavro-test/destroy-probe 60\nStandardOutput=file:/run/destroy-probe.out|' \
    -e '/^Requires=/d' -e '/^After=/d' -e '/^\[Install\]/,$d' "$scratch/units/$unit.service" |
  in_ns tee /etc/systemd/system/tavro-destroy-probe.service >/dev/null
in_ns systemctl daemon-reload
in_ns systemctl start tavro-destroy-probe.service
probe_said() { in_ns grep -qE '^(joined|refused)' /run/destroy-probe.out 2>/dev/null; }
if ! wait_for 30 probe_said; then
  fail "the destroy probe said nothing: $(in_ns cat /run/destroy-probe.out 2>&1)"
elif in_ns grep -q '^joined' /run/destroy-probe.out; then
  # One connection of the test that moves a known number of bytes and closes.
  read -r port sent < <("$python" -c '
import socket
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1)
client = socket.create_connection(server.getsockname())
peer, _ = server.accept()
data = b"d" * 300000
client.sendall(data)
got = 0
while got < len(data):
    got += len(peer.recv(65536))
print(client.getsockname()[1], got)
client.close()
peer.close()
server.close()
')
  # The kernel counts the SYN and the FIN in these counters too: up to 2 more than the data.
  heard() { in_ns awk -v p="$port" -v n="$sent" \
              '$1 == "destroyed" && ($2 == p || $3 == p) && (($4 >= n && $4 <= n + 2) || ($5 >= n && $5 <= n + 2)) {
                 found = 1 } END { exit !found }' /run/destroy-probe.out; }
  if wait_for 30 heard; then
    echo "destroy probe as the unit runs the daemon ($(in_ns grep '^capabilities' /run/destroy-probe.out)):" \
         "joined the TCP destroy groups; $sent bytes sent from port $port, heard closing:" \
         "$(in_ns awk -v p="$port" '$1 == "destroyed" && ($2 == p || $3 == p) { print $2 "->" $3 " acked " $4 " received " $5 }' \
              /run/destroy-probe.out | paste -sd';' -)"
  else
    fail "the destroy probe joined but did not hear port $port close with $sent bytes;" \
         "of that port it heard: $(in_ns awk -v p="$port" '$2 == p || $3 == p' /run/destroy-probe.out | paste -sd';' -)" \
         "($(in_ns grep -c '^destroyed' /run/destroy-probe.out) sockets in all)"
  fi
else
  fail "the daemon's unit may not join the TCP destroy groups: $(in_ns cat /run/destroy-probe.out)"
fi
in_ns systemctl stop tavro-destroy-probe.service

# --- The unit as it was: a network namespace of its own, Unix sockets only.
in_ns mkdir -p "/etc/systemd/system/$unit.service.d"
printf '[Service]\nPrivateNetwork=yes\nRestrictAddressFamilies=\nRestrictAddressFamilies=AF_UNIX\n' |
  in_ns tee "/etc/systemd/system/$unit.service.d/private-network.conf" >/dev/null
in_ns systemctl daemon-reload
in_ns systemctl stop "$unit.service" "$unit.socket"
in_ns systemctl start "$unit.socket"
[ "$(in_ns systemctl show -p PrivateNetwork --value "$unit.service")" = yes ] ||
  fail "the service does not run in a network namespace of its own with the drop-in"
if helperctl; then
  lists unmeasured "$scratch/reply.json" "PrivateNetwork=yes, tavro-helperctl" ||
    fail "in a network namespace of its own the daemon reported network figures: $(cat "$scratch/reply.json")"
else
  fail "tavro-helperctl through the unit's socket, PrivateNetwork=yes: $(cat "$scratch/reply.err")"
fi

if [ "$failures" -ne 0 ]; then
  echo "systemd units test: $failures failure(s)" >&2
  exit 1
fi
echo "systemd units test: the shipped units serve network figures under a real systemd"
