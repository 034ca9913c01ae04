#!/usr/bin/env python3
"""Steady cost of Tavro Endpoint beside btop, and one-shot tools beside ps and top.

Runs as root on an installed layout (the daemon serves only programs installed
beside it in root-owned folders): the build is installed with `cmake --install`
into <build>/stage when every folder above it is root-owned and not writable by
others, else into /opt/tavro-endpoint. Then:

1. The helper daemon and the application (headless, every collector on,
   interval 1 s, process lists served by the daemon) run for --seconds beside
   btop at a 1 s refresh in tmux, at the machine's process count and again with
   --extra sleeping processes more, and (with --large N) with N processes
   holding --large-mb MB of private memory each, as on a desktop whose largest
   processes are far above the rest. CPU (share of one core, from utime + stime
   of /proc/<pid>/stat) and peak resident size (VmHWM) of each.
   tavro-engine-driver is not a caller the daemon serves, so the application
   itself stands for the engine. Beside them, a small reader does nothing but
   read the footprint (smaps_rollup) of each extra process every 2 s, as the
   daemon must when they can all rank in the top list by memory: the floor of
   the daemon's cost for them.
2. The resident size of a bare QApplication with a session-bus connection.
3. One-shot pairs, whole-process CPU (user + system, rusage) averaged over
   --repeat runs: tavro-proclist against `ps -eo pid,ppid,user,pcpu,rss,comm`,
   tavro-sample against `top -b -n1`.

The machine is shared: compare the ratios of one run, not figures across runs.

    bench/engine_cost.py [--build build] [--prefix DIR | --installed DIR] [--seconds 60] [--extra 500] [--large 0] [--large-mb 64] [--repeat 10]
"""
import argparse
import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")
SOCKET = "/run/com.menix.tavro.helper/helper.sock"


def die(message):
    print(f"engine_cost: {message}", file=sys.stderr)
    sys.exit(1)


def trusted_chain(path):
    path = os.path.abspath(path)
    while True:
        st = os.stat(path)
        if st.st_uid != 0 or st.st_mode & 0o022:
            return False
        if path == "/":
            return True
        path = os.path.dirname(path)


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS
    except OSError:
        return None


def peak_rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


def children(ppid, name):
    found = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                text = f.read()
        except OSError:
            continue
        comm = text[text.index("(") + 1 : text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        if int(fields[1]) == ppid and comm == name:
            found.append(int(stat.split("/")[2]))
    return found


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    die(f"timed out waiting for {what}")


def listening(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        try:
            s.connect(path)
            return True
        except OSError:
            return False


def process_count():
    return len(glob.glob("/proc/[0-9]*"))


def twentieth_footprint_mb():
    """The 20th largest footprint: processes whose resident + swap is above it are read for the top list."""
    sizes = []
    for rollup in glob.glob("/proc/[0-9]*/smaps_rollup"):
        try:
            with open(rollup) as f:
                sizes.append(sum(int(l.split()[1]) for l in f
                                 if l.split(":")[0] in ("Private_Clean", "Private_Dirty", "Swap")) / 1024)
        except (OSError, ValueError, IndexError):
            pass
    sizes.sort(reverse=True)
    return sizes[19] if len(sizes) >= 20 else 0.0


def top_resident_mb(k=20):
    """Resident MB of the k largest processes: what the top list by memory reads footprints of."""
    sizes = []
    for status in glob.glob("/proc/[0-9]*/status"):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        sizes.append(int(line.split()[1]) / 1024)
                        break
        except OSError:
            pass
    return sum(sorted(sizes, reverse=True)[:k])


class Home:
    """A throw-away HOME with the application's and btop's settings."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="tavro-bench-home-")
        os.chmod(self.path, 0o700)
        prefs = os.path.join(self.path, ".config", "com.menix.tavro")
        os.makedirs(prefs, mode=0o700)
        with open(os.path.join(prefs, "preferences.json"), "w") as f:
            json.dump({"intervalSeconds": 1, "headlessMode": True}, f)
        os.chmod(os.path.join(prefs, "preferences.json"), 0o600)
        btop = os.path.join(self.path, ".config", "btop")
        os.makedirs(btop)
        with open(os.path.join(btop, "btop.conf"), "w") as f:
            f.write("update_ms = 1000\n")

    def env(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        env.update(HOME=self.path, XDG_CONFIG_HOME=f"{self.path}/.config", XDG_DATA_HOME=f"{self.path}/.local/share",
                   XDG_STATE_HOME=f"{self.path}/.local/state", XDG_CACHE_HOME=f"{self.path}/.cache",
                   QT_QPA_PLATFORM="offscreen")
        return env

    def last_status(self):
        files = sorted(glob.glob(f"{self.path}/.local/share/Tavro Endpoint/metrics/*.jsonl"))
        for path in reversed(files):
            with open(path) as f:
                lines = [l for l in f if '"process_collection_status"' in l]
            if lines:
                return json.loads(lines[-1]).get("process_collection_status")
        return None

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


# Reads /proc/<pid>/smaps_rollup of the pids given, every interval, until killed.
FOOTPRINT_READER = r"""
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
int main(int argc, char** argv) {
    char path[64], buf[4096];
    const long ms = atol(argv[1]);
    for (;;) {
        for (int i = 2; i < argc; ++i) {
            snprintf(path, sizeof path, "/proc/%s/smaps_rollup", argv[i]);
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            if (read(fd, buf, sizeof buf) < 0) perror(path);
            close(fd);
        }
        struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&t, NULL);
    }
}
"""


def build_footprint_reader(work):
    src, exe = os.path.join(work, "fp_reader.c"), os.path.join(work, "tavro-fp-floor")
    with open(src, "w") as f:
        f.write(FOOTPRINT_READER)
    subprocess.run(["gcc", "-O2", src, "-o", exe], check=True)
    return exe


HOLD_MEMORY = "import sys, time\nblock = bytearray(int(sys.argv[1]) << 20)\nfor i in range(0, len(block), 4096): block[i] = 1\ntime.sleep(100000)\n"


def run_side_by_side(bin_dir, daemon_pid, seconds, extra, large=0, large_mb=64, fp_reader=None):
    home = Home()
    sleepers = [subprocess.Popen(["sleep", "100000"]) for _ in range(extra)]
    sleepers += [subprocess.Popen([sys.executable, "-c", HOLD_MEMORY, str(large_mb)]) for _ in range(large)]
    floor = None
    if fp_reader and sleepers:
        floor = subprocess.Popen([fp_reader, "2000", *(str(p.pid) for p in sleepers)], stdout=subprocess.DEVNULL)
    app_session = subprocess.Popen(["dbus-run-session", "--", f"{bin_dir}/tavro-endpoint"], env=home.env(),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = f"tavro-bench-{os.getpid()}"
    app = None
    try:
        app = wait_for(lambda: children(app_session.pid, "tavro-endpoint"), 10, "the application")[0]
        btop_env = " ".join(f"{k}={v}" for k, v in (("HOME", home.path), ("XDG_CONFIG_HOME", f"{home.path}/.config")))
        subprocess.run(["tmux", "-L", server, "new-session", "-d", "-x", "200", "-y", "50",
                        f"env {btop_env} btop"], check=True)
        btop = int(subprocess.run(["tmux", "-L", server, "list-panes", "-F", "#{pane_pid}"], check=True,
                                  capture_output=True, text=True).stdout.split()[0])
        tmux = int(subprocess.run(["tmux", "-L", server, "display-message", "-p", "#{pid}"], check=True,
                                  capture_output=True, text=True).stdout.strip())
        time.sleep(5)  # start-up and first collections out of the figures
        pids = {"application": app, "daemon": daemon_pid, "btop": btop, "tmux server": tmux}
        if floor:
            pids["footprint floor"] = floor.pid
        before = {k: cpu_seconds(p) for k, p in pids.items()}
        processes = process_count()
        t0 = time.monotonic()
        time.sleep(seconds)
        wall = time.monotonic() - t0
        after = {k: cpu_seconds(p) for k, p in pids.items()}
        result = {"processes": processes, "status": home.last_status(), "top20": top_resident_mb(),
                  "fp20": twentieth_footprint_mb()}
        for k in pids:
            if before[k] is None or after[k] is None:
                die(f"{k} ended during the run")
            result[k] = {"cpu": 100.0 * (after[k] - before[k]) / wall, "rss": peak_rss_mb(pids[k])}
        return result
    finally:
        subprocess.run(["tmux", "-L", server, "kill-server"], stderr=subprocess.DEVNULL)
        if floor:
            floor.kill()
            floor.wait()
        stop_session(app_session, app, home)
        for s in sleepers:
            s.kill()
        for s in sleepers:
            s.wait()
        home.remove()


def stop_session(session, program, home):
    """Stops the program run under dbus-run-session, then whatever its session left behind."""
    if program:
        try:
            os.kill(program, signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        session.wait(20)
    except subprocess.TimeoutExpired:
        session.kill()
        session.wait()
    for environ in glob.glob("/proc/[0-9]*/environ"):
        try:
            with open(environ, "rb") as f:
                if f"HOME={home.path}".encode() not in f.read().split(b"\0"):
                    continue
            os.kill(int(environ.split("/")[2]), signal.SIGTERM)
        except (OSError, ValueError):
            pass


BARE_QAPP = r"""
#include <QApplication>
#include <QDBusConnection>
#include <QTimer>
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (!QDBusConnection::sessionBus().isConnected()) return 1;
    QTimer::singleShot(3000, &app, &QApplication::quit);
    return app.exec();
}
"""


def bare_qapp_rss():
    work = tempfile.mkdtemp(prefix="tavro-bench-qapp-")
    try:
        src, exe = os.path.join(work, "bare.cpp"), os.path.join(work, "bare")
        with open(src, "w") as f:
            f.write(BARE_QAPP)
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "Qt6Widgets", "Qt6DBus"], check=True,
                               capture_output=True, text=True).stdout.split()
        subprocess.run(["g++", "-std=c++17", "-O2", "-fPIC", src, "-o", exe, *flags], check=True)
        home = Home()
        session = subprocess.Popen(["dbus-run-session", "--", exe], env=home.env(), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        pid = wait_for(lambda: children(session.pid, "bare"), 10, "the bare QApplication")[0]
        time.sleep(2)
        rss = peak_rss_mb(pid)
        stop_session(session, None, home)
        home.remove()
        return rss
    finally:
        shutil.rmtree(work, ignore_errors=True)


def one_shot_cpu(argv, repeat):
    """Mean user + system seconds of a whole run, children included."""
    total = 0.0
    for _ in range(repeat):
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            die(f"{argv[0]} exited {proc.returncode}")
        total += usage.ru_utime + usage.ru_stime
    return total / repeat


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build", help="build folder (default: build)")
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--extra", type=int, default=500, help="sleeping processes added in the second run")
    parser.add_argument("--large", type=int, default=0, help="processes holding --large-mb MB each, in a third run")
    parser.add_argument("--large-mb", type=int, default=64)
    parser.add_argument("--repeat", type=int, default=10, help="runs of each one-shot program")
    parser.add_argument("--installed", help="measure this installed layout as it is (no install), e.g. an earlier"
                        " build's, to compare in the same conditions")
    parser.add_argument("--prefix", help="install into this root-owned folder (default: <build>/stage when every"
                        " folder above the build is root-owned, else /opt/tavro-endpoint)")
    args = parser.parse_args()

    if os.geteuid() != 0:
        die("run as root: the helper daemon runs only as root")
    for tool in ("btop", "tmux", "dbus-run-session", "ps", "top", "g++", "gcc", "pkg-config"):
        if not shutil.which(tool):
            die(f"{tool} is missing (Debian: apt-get install btop tmux dbus procps g++ pkg-config)")
    if listening(SOCKET):
        die(f"a helper daemon already listens on {SOCKET}; stop it first")

    if args.installed:
        prefix = os.path.abspath(args.installed)
        if not trusted_chain(prefix):
            die(f"{prefix}: every folder up to / must be root-owned and not writable by others")
    else:
        build = os.path.abspath(args.build)
        prefix = args.prefix or (os.path.join(build, "stage") if trusted_chain(build) else "/opt/tavro-endpoint")
        if args.prefix:
            os.makedirs(prefix, mode=0o755, exist_ok=True)
            if not trusted_chain(prefix):
                die(f"{prefix}: every folder up to / must be root-owned and not writable by others")
        subprocess.run(["cmake", "--install", build, "--prefix", prefix, "--strip"], check=True, stdout=subprocess.DEVNULL)
    bin_dir = os.path.join(prefix, "bin")
    print(f"installed layout: {bin_dir}")

    work = tempfile.mkdtemp(prefix="tavro-bench-tools-")
    fp_reader = build_footprint_reader(work)
    daemon = subprocess.Popen([f"{bin_dir}/tavro-endpoint-helper"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: listening(SOCKET), 5, "the daemon's socket")
        rows = []
        for extra in (0, args.extra):
            print(f"running {args.seconds} s beside btop with {extra} extra sleeping processes ...", flush=True)
            rows.append((str(extra), run_side_by_side(bin_dir, daemon.pid, args.seconds, extra, fp_reader=fp_reader)))
        if args.large:
            print(f"running {args.seconds} s beside btop with {args.large} processes of {args.large_mb} MB ...", flush=True)
            rows.append((f"{args.large}x{args.large_mb}M",
                         run_side_by_side(bin_dir, daemon.pid, args.seconds, 0, args.large, args.large_mb, fp_reader)))
        bare = bare_qapp_rss()

        shots = {}
        for name, argv in (("tavro-proclist", [f"{bin_dir}/tavro-proclist"]),
                           ("ps -eo pid,ppid,user,pcpu,rss,comm", ["ps", "-eo", "pid,ppid,user,pcpu,rss,comm"]),
                           ("tavro-sample", [f"{bin_dir}/tavro-sample"]),
                           ("top -b -n1", ["top", "-b", "-n1"])):
            before = cpu_seconds(daemon.pid)
            shots[name] = (one_shot_cpu(argv, args.repeat), (cpu_seconds(daemon.pid) - before) / args.repeat)
    finally:
        daemon.send_signal(signal.SIGTERM)
        daemon.wait(10)
        shutil.rmtree(work, ignore_errors=True)

    print()
    print("Steady cost at a 1 s interval (CPU: % of one core; RSS: peak resident MB)")
    print("top-20 MB: resident size of the 20 largest processes; 20th fp: the 20th largest footprint (MB)")
    print(f"{'extra':>7} {'procs':>5} {'top-20 MB':>9} {'20th fp':>7} {'status':>8} | {'app':>6} {'daemon':>6} {'app+d':>6} {'btop':>6} {'tmux':>5}"
          f" | {'ratio':>5} | {'app MB':>6} {'daemon MB':>9} {'btop MB':>7}")
    for extra, r in rows:
        app, d, btop = r["application"], r["daemon"], r["btop"]
        both = app["cpu"] + d["cpu"]
        print(f"{extra:>7} {r['processes']:>5} {r['top20']:9.0f} {r['fp20']:7.1f} {str(r['status']):>8} | {app['cpu']:6.2f} {d['cpu']:6.2f} {both:6.2f}"
              f" {btop['cpu']:6.2f} {r['tmux server']['cpu']:5.2f} | {both / btop['cpu'] if btop['cpu'] else float('nan'):5.2f}"
              f" | {app['rss']:6.1f} {d['rss']:9.1f} {btop['rss']:7.1f}")
    for extra, r in rows:
        if "footprint floor" in r:
            f, btop = r["footprint floor"]["cpu"], r["btop"]["cpu"]
            print(f"{extra:>7}: reading only the extra processes' footprints every 2 s: {f:.2f} % of a core"
                  f" = {f / btop if btop else float('nan'):.2f} x btop's whole cost")
    print(f"bare QApplication with a session-bus connection: {bare:.1f} MB peak resident"
          f" (application - bare = {rows[0][1]['application']['rss'] - bare:+.1f} MB)")
    print()
    print(f"One-shot, whole-process CPU in ms (mean of {args.repeat}; the daemon's share of serving each run beside it)")
    for a, b in (("tavro-proclist", "ps -eo pid,ppid,user,pcpu,rss,comm"), ("tavro-sample", "top -b -n1")):
        ca, da = shots[a]
        cb, _ = shots[b]
        print(f"{a:>16}: {ca * 1000:7.1f} ms (daemon {da * 1000:5.1f} ms) | {b}: {cb * 1000:7.1f} ms | ratio {ca / cb:5.2f}")


if __name__ == "__main__":
    main()
