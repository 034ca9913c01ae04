#!/usr/bin/env python3
"""Steady cost of Tavro Endpoint beside btop and htop, and one-shot tools beside ps and top.

Runs as root on an installed layout (the daemon serves only programs installed
beside it in root-owned folders): the build is installed with `cmake --install`
into --prefix (a root-owned folder of your own, e.g. inside your work tree), else
into <build>/stage when every folder above it is root-owned and not writable by
others, else into /opt/tavro-endpoint. Then, in one run:

1. The helper daemon and the application (headless, or with --tray with its
   tray icon on an X server of its own with trayer as the tray host, as a
   desktop user runs it; every collector on, interval 1 s, process lists served
   by the daemon; as root, or as --app-user as a desktop user runs it) run for --seconds beside
   btop and htop, each at a 1 s refresh in tmux, in these rows: at the machine's
   process count; with each --extra count of sleeping processes more (500,
   2,000 and 10,000); a busy desktop (one process holding --busy-connections
   loopback TCP connections, 2,000, whose both ends move a few bytes every
   second, and as many more descriptors as the machine's per-process limit
   lets it open, which it does not raise); a crowded daemon (two users other
   than the application's, each with 8 admitted connections asking for lists
   with activity back to back: the installed application run with code of
   its own injected, as any local user can); then one more set runs for
   twice --seconds in alternating slices (--large-rounds of each, A B, B A,
   ...) with and without one process holding --large-mb MB resident (4 GiB),
   so that what else the shared machine does weighs on both sides alike. CPU
   (share of one core, from each process's CPU-time clock, to the nanosecond),
   peak resident size (VmHWM; the daemon's highest VmRSS within each row), the
   stored samples without process lists, and the application's log lines
   saying the daemon did not answer in time. tavro-engine-driver is not a
   caller the daemon serves, so the application itself stands for the engine.
2. The resident size of a bare QApplication with a session-bus connection.
3. One-shot pairs, whole-process CPU (user + system, rusage) averaged over
   --repeat runs of each, the two programs of a pair run in turn (A B, B A,
   ...), the daemon's CPU while each ran counted as its work:
   tavro-proclist against `ps -eo pid,ppid,user,pcpu,rss,comm`, tavro-sample
   against `top -b -n1`, `tavro-helperctl processes` (CPU over a second)
   against `top -b -n2 -d1` (the same).
4. With --churn-minutes M (off by default): the application run as a user with
   no seat session (--churn-user, default nobody) for M minutes at interval 1
   while --churn processes (2,000) are started and ended continuously; the
   samples stored with process lists out of all samples stored.

Goals, printed beside each ratio: application + daemon <= 0.5 x btop in every
row, every sample with its lists and no "did not answer in time", < 5 % more
CPU with the large process than without it in the same run; tavro-proclist <=
0.5 x ps; tavro-sample (with the daemon's work) <= 0.7 x top; tavro-helperctl
(with the daemon's work) <= 0.7 x top; application resident size within 6 MB
of the bare QApplication; daemon <= 10 MB; process lists in every sample of the
churn. The machine is shared: compare the ratios of one run, not figures across runs.

    bench/engine_cost.py [--build build] [--prefix DIR | --installed DIR] [--seconds 60] [--extra 500 2000 10000]
                         [--busy-connections 2000] [--crowd 8] [--large-mb 4096] [--large-rounds 4] [--repeat 10]
                         [--churn-minutes 0] [--churn 2000] [--churn-user nobody] [--app-user USER] [--tray]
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
    """CPU time of all the process's threads so far, to the nanosecond (its CPU-time clock);
    stat's clock ticks where that clock cannot be read. None once it has ended."""
    try:
        return time.clock_gettime(((~pid) << 3) | 2)
    except OSError:
        pass
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS
    except OSError:
        return None


def status_mb(pid, field):
    """A size line of /proc/<pid>/status ("VmHWM:", "VmRSS:") in MB; None when it cannot be read."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


def peak_rss_mb(pid):
    return status_mb(pid, "VmHWM:")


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


class TrayDesktop:
    """An X server of its own (Xvfb) with trayer as the tray host, for the application with its tray icon.
    Their CPU is the desktop's, not counted."""

    def __init__(self):
        self.procs = []
        read, write = os.pipe()
        self.procs.append(subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten",
                                            "tcp", "-ac"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number.isdigit():
            self.close()
            die("Xvfb could not start")
        self.display = f":{number}"
        env = dict(os.environ, DISPLAY=self.display)
        self.procs.append(subprocess.Popen(["trayer", "--SetDockType", "true", "--edge", "top", "--align", "right",
                                            "--widthtype", "pixel", "--width", "120", "--height", "28",
                                            "--transparent", "false"], env=env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))

    def env(self):
        return {"DISPLAY": self.display, "QT_QPA_PLATFORM": "xcb"}

    def has_icon(self):
        """The application's icon embedded in the tray: a visible window of at most 64 x 64."""
        env = dict(os.environ, DISPLAY=self.display)
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "^tavro-endpoint$"], env=env,
                               capture_output=True, text=True).stdout.split()
        for window in found:
            geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=env,
                                      capture_output=True, text=True).stdout
            size = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
            if int(size.get("WIDTH", 999)) <= 64 and int(size.get("HEIGHT", 999)) <= 64:
                return True
        return False

    def close(self):
        for proc in reversed(self.procs):
            proc.terminate()
            proc.wait()


class Home:
    """A throw-away HOME with the application's and btop's settings."""

    def __init__(self, owner=None, tray=None):
        self.tray = tray
        self.path = tempfile.mkdtemp(prefix="tavro-bench-home-")
        os.chmod(self.path, 0o700)
        prefs = os.path.join(self.path, ".config", "com.menix.tavro")
        os.makedirs(prefs, mode=0o700)
        with open(os.path.join(prefs, "preferences.json"), "w") as f:
            # With the tray icon, collection starts at launch as a login item's does.
            json.dump({"intervalSeconds": 1, "headlessMode": tray is None, "autoStart": True}, f)
        os.chmod(os.path.join(prefs, "preferences.json"), 0o600)
        btop = os.path.join(self.path, ".config", "btop")
        os.makedirs(btop)
        with open(os.path.join(btop, "btop.conf"), "w") as f:
            f.write("update_ms = 1000\n")
        if owner:
            for folder, dirs, files in os.walk(self.path):
                for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                    os.chown(name, *owner)

    def env(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        env.update(HOME=self.path, XDG_CONFIG_HOME=f"{self.path}/.config", XDG_DATA_HOME=f"{self.path}/.local/share",
                   XDG_STATE_HOME=f"{self.path}/.local/state", XDG_CACHE_HOME=f"{self.path}/.cache",
                   QT_QPA_PLATFORM="offscreen")
        if self.tray:
            env.update(self.tray.env())
        return env

    def samples(self):
        """The stored samples, oldest first."""
        out = []
        for path in sorted(glob.glob(f"{self.path}/.local/share/Tavro Endpoint/metrics/*.jsonl")):
            with open(path) as f:
                out += [json.loads(l) for l in f if '"process_collection_status"' in l]
        return out

    def last_status(self):
        samples = self.samples()
        return samples[-1].get("process_collection_status") if samples else None

    def late_lines(self):
        """Lines of the application's log saying the daemon answered late or not in time."""
        try:
            with open(f"{self.path}/.local/state/Tavro Endpoint/tavro.log", errors="replace") as f:
                return sum(1 for l in f if "did not answer in time" in l or "time budget exceeded" in l)
        except OSError:
            return 0

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


# Keeps N child processes alive; with MAX_MS > 0 each lives MIN_MS..MAX_MS and
# is replaced when it ends, so processes are started and ended continuously.
# Ends with its children on SIGTERM (they share its process group).
PROCESSES = r"""
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
static void spawn(long min_ms, long max_ms) {
    long ms = max_ms > 0 ? min_ms + rand() % (max_ms - min_ms + 1) : 0;
    pid_t pid = fork();
    if (pid != 0) return;
    if (ms == 0) for (;;) pause();
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
    _exit(0);
}
static void stop(int sig) { (void)sig; signal(SIGTERM, SIG_IGN); kill(0, SIGKILL); }
int main(int argc, char** argv) {
    const long n = atol(argv[1]), min_ms = atol(argv[2]), max_ms = atol(argv[3]);
    signal(SIGTERM, stop);
    srand((unsigned)getpid());
    for (long i = 0; i < n; ++i) spawn(min_ms, max_ms);
    for (;;) {
        if (waitpid(-1, NULL, 0) > 0 && max_ms > 0) spawn(min_ms, max_ms);
    }
}
"""


# Holds N loopback TCP connections (both ends its own) whose ends each send a
# few bytes every second, and fills the rest of its descriptor table, up to the
# limit it was given (never raised), with descriptors of /dev/null and pipes.
# Prints "ready <descriptors>" once all are open; ends on SIGTERM.
BUSY = r"""
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
int main(int argc, char** argv) {
    const int n = atoi(argv[1]);
    signal(SIGPIPE, SIG_IGN);
    int l = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(l, (struct sockaddr*)&a, sizeof a) || listen(l, 4096) || getsockname(l, (struct sockaddr*)&a, &len)) return 1;
    int* ends = malloc(sizeof(int) * 2 * n);
    for (int i = 0; i < n; ++i) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        if (c < 0 || connect(c, (struct sockaddr*)&a, sizeof a)) return 2;
        int s = accept(l, NULL, NULL);
        if (s < 0) return 3;
        fcntl(c, F_SETFL, O_NONBLOCK);
        fcntl(s, F_SETFL, O_NONBLOCK);
        ends[2 * i] = c;
        ends[2 * i + 1] = s;
    }
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    int open_fds = 2 * n + 4, fd = 0;
    while (open_fds + 8 < (int)lim.rlim_cur) {
        int p[2];
        if (open_fds % 4 == 0 && pipe(p) == 0) { open_fds += 2; continue; }
        if ((fd = open("/dev/null", O_RDONLY)) < 0) break;
        ++open_fds;
    }
    printf("ready %d\n", open_fds);
    fflush(stdout);
    char buf[64];
    for (;;) {
        for (int i = 0; i < 2 * n; ++i) {
            if (write(ends[i], "tick", 4) < 0) {}
        }
        for (int i = 0; i < 2 * n; ++i) {
            while (read(ends[i], buf, sizeof buf) > 0) {}
        }
        struct timespec t = {1, 0};
        nanosleep(&t, NULL);
    }
}
"""

# Injected into the installed application (LD_PRELOAD), as any local user can:
# before the application's own code runs, it opens N connections to the daemon
# and asks each for lists with activity back to back for S seconds
# (TAVRO_BENCH_CROWD="N S"), prints "replies R errors E" and exits.
CROWD = r"""
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
static double until;
static long replies, errors;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec + t.tv_nsec / 1e9; }
static int full(int fd, char* p, size_t n, int rd) {
    while (n) { ssize_t k = rd ? read(fd, p, n) : write(fd, p, n); if (k <= 0) return -1; p += k; n -= (size_t)k; }
    return 0;
}
static void* ask(void* arg) {
    (void)arg;
    char* body = malloc(1 << 20);
    long id = 0, mine = 0, failed = 0;
    while (now() < until) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a = {0};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, "/run/com.menix.tavro.helper/helper.sock");
        if (connect(fd, (struct sockaddr*)&a, sizeof a)) { close(fd); ++failed; usleep(100000); continue; }
        while (now() < until) {
            char req[128];
            int n = snprintf(req, sizeof req, "{\"id\":%ld,\"call\":\"collectProcesses\",\"limit\":0,\"activity\":true}", ++id);
            unsigned char h[4] = {0, 0, (unsigned char)(n >> 8), (unsigned char)n};
            if (full(fd, (char*)h, 4, 0) || full(fd, req, (size_t)n, 0) || full(fd, (char*)h, 4, 1)) { ++failed; break; }
            size_t len = ((size_t)h[0] << 24) | ((size_t)h[1] << 16) | ((size_t)h[2] << 8) | h[3];
            if (len > (1 << 20) || full(fd, body, len, 1)) { ++failed; break; }
            if (memmem(body, len, "\"error\"", 7)) ++failed; else ++mine;
        }
        close(fd);
    }
    pthread_mutex_lock(&lock);
    replies += mine;
    errors += failed;
    pthread_mutex_unlock(&lock);
    return NULL;
}
__attribute__((constructor)) static void crowd(void) {
    const char* spec = getenv("TAVRO_BENCH_CROWD");
    if (!spec) return;
    int n = 0;
    double seconds = 0;
    if (sscanf(spec, "%d %lf", &n, &seconds) != 2 || n < 1 || n > 64) _exit(2);
    until = now() + seconds;
    pthread_t t[64];
    for (int i = 0; i < n; ++i) pthread_create(&t[i], NULL, ask, NULL);
    for (int i = 0; i < n; ++i) pthread_join(t[i], NULL);
    printf("replies %ld errors %ld\n", replies, errors);
    fflush(stdout);
    _exit(0);
}
"""


def build_tool(work, name, source, shared=False):
    src, exe = os.path.join(work, name + ".c"), os.path.join(work, name + (".so" if shared else ""))
    with open(src, "w") as f:
        f.write(source)
    flags = ["-shared", "-fPIC", "-pthread"] if shared else []
    subprocess.run(["gcc", "-O2", *flags, src, "-o", exe], check=True)
    os.chmod(exe, 0o755)
    os.chmod(work, 0o755)
    return exe


class Processes:
    """count processes, sleeping until stopped, or each living min_ms..max_ms and replaced."""

    def __init__(self, exe, count, min_ms=0, max_ms=0):
        self.proc = None
        if count:
            self.proc = subprocess.Popen([exe, str(count), str(min_ms), str(max_ms)], start_new_session=True)
            if not max_ms:
                try:
                    # A loaded machine starts a few thousand a minute.
                    wait_for(lambda: len(children(self.proc.pid, os.path.basename(exe))) >= count,
                             60 + count // 20, f"{count} sleeping processes")
                except BaseException:
                    self.stop()
                    raise

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait()
            # They end with it and are reaped by init, thousands taking a second or two: the
            # next row starts once they are gone, so that they are not counted in it.
            wait_for(lambda: not in_session(self.proc.pid), 60, "the sleeping processes to be gone")


def in_session(sid):
    """Whether any process (a zombie too) is still in session `sid`."""
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid:
            return True
    return False


HOLD_MEMORY = "import sys, time\nblock = bytearray(int(sys.argv[1]) << 20)\nfor i in range(0, len(block), 4096): block[i] = 1\ntime.sleep(100000)\n"


def resident_mb(pid):
    return status_mb(pid, "VmRSS:") or 0.0


def start_application(bin_dir, home, user=None):
    """The application under its own session bus; returns (session, application pid)."""
    def drop():
        os.setgroups([])
        os.setgid(user[1])
        os.setuid(user[0])
    session = subprocess.Popen(["dbus-run-session", "--", f"{bin_dir}/tavro-endpoint"], env=home.env(),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               preexec_fn=drop if user else None)
    app = wait_for(lambda: children(session.pid, "tavro-endpoint"), 10, "the application")[0]
    if home.tray:
        wait_for(home.tray.has_icon, 20, "the application's icon in the tray")
    return session, app


def with_lists(sample):
    """A stored sample with its process lists (the memory list; the CPU list waits for a second pass)."""
    return sample.get("process_collection_status") == "ok" and bool((sample.get("processes") or {}).get("top_mem_processes"))


class BusyDesktop:
    """One process holding `connections` loopback TCP connections that move every second, its descriptor table full."""

    def __init__(self, exe, connections):
        self.proc = subprocess.Popen([exe, str(connections)], stdout=subprocess.PIPE, text=True, start_new_session=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "ready":
            self.stop()
            die(f"the busy process could not open its {connections} connections")
        self.descriptors = int(line[1])

    def describe(self):
        return f"{self.descriptors} descriptors"

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def unused_uids(n):
    import pwd
    found, uid = [], 300000 + os.getpid() % 20000
    while len(found) < n:
        try:
            pwd.getpwuid(uid)
        except KeyError:
            found.append(uid)
        uid += 1
    return found


class Crowd:
    """Two users other than the application's, each with `per_user` admitted connections asking for lists with
    activity back to back for `seconds`: the installed application with the crowd's code injected."""

    def __init__(self, bin_dir, preload, per_user, seconds):
        self.procs = []
        for uid in unused_uids(2):
            def drop(uid=uid):
                os.setgroups([])
                os.setgid(uid)
                os.setuid(uid)
            env = {"PATH": "/usr/bin:/bin", "LD_PRELOAD": preload, "TAVRO_BENCH_CROWD": f"{per_user} {seconds}"}
            self.procs.append(subprocess.Popen([f"{bin_dir}/tavro-endpoint"], env=env, stdout=subprocess.PIPE,
                                               stderr=subprocess.DEVNULL, text=True, preexec_fn=drop))
        self.outputs = []

    def describe(self):
        return "; ".join(self.outputs) if self.outputs else "running"

    def stop(self):
        for proc in self.procs:
            try:
                out, _ = proc.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                out, _ = proc.communicate()
            self.outputs.append(out.strip() or f"exit {proc.returncode}")


class SideBySide:
    """Application (as `user`, else root) and daemon beside btop and htop, both at 1 s in tmux; `neighbour`
    starts what else runs in the row (an object with stop()), before the application."""

    def __init__(self, bin_dir, tools, daemon_pid, extra=0, user=None, tray=None, neighbour=None):
        self.home = Home(owner=user, tray=tray)
        self.sleepers = Processes(tools["procs"], extra)
        try:
            self.neighbour = neighbour() if neighbour else None
        except BaseException:
            self.sleepers.stop()
            self.home.remove()
            raise
        self.server = f"tavro-bench-{os.getpid()}"
        self.app_session, self.app = None, None
        try:
            self.app_session, self.app = start_application(bin_dir, self.home, user)
            env = " ".join(f"{k}={v}" for k, v in (("HOME", self.home.path),
                                                   ("XDG_CONFIG_HOME", f"{self.home.path}/.config")))
            subprocess.run(["tmux", "-L", self.server, "new-session", "-d", "-x", "200", "-y", "50", f"env {env} btop"],
                           check=True)
            subprocess.run(["tmux", "-L", self.server, "new-window", "-d", f"env {env} htop -d 10"], check=True)
            panes = subprocess.run(["tmux", "-L", self.server, "list-panes", "-a", "-F", "#{pane_pid}"], check=True,
                                   capture_output=True, text=True).stdout.split()
            tmux = int(subprocess.run(["tmux", "-L", self.server, "display-message", "-p", "#{pid}"], check=True,
                                      capture_output=True, text=True).stdout.strip())
            self.pids = {"application": self.app, "daemon": daemon_pid, "btop": int(panes[0]), "htop": int(panes[1]),
                         "tmux server": tmux}
            time.sleep(5)  # start-up and first collections out of the figures
        except BaseException:
            self.close()
            raise

    def measure(self, seconds):
        stored_before = len(self.home.samples())
        late_before = self.home.late_lines()
        before = {k: cpu_seconds(p) for k, p in self.pids.items()}
        processes = process_count()
        t0 = time.monotonic()
        daemon_rss = 0.0
        while time.monotonic() - t0 < seconds:
            daemon_rss = max(daemon_rss, resident_mb(self.pids["daemon"]))
            time.sleep(min(1.0, max(0.0, seconds - (time.monotonic() - t0))))
        wall = time.monotonic() - t0
        after = {k: cpu_seconds(p) for k, p in self.pids.items()}
        samples = self.home.samples()[stored_before:]
        result = {"processes": processes, "status": self.home.last_status(), "seconds": wall,
                  "samples": len(samples), "without lists": sum(1 for x in samples if not with_lists(x)),
                  "late": self.home.late_lines() - late_before}
        for k in self.pids:
            if before[k] is None or after[k] is None:
                die(f"{k} ended during the run")
            result[k] = {"cpu": 100.0 * (after[k] - before[k]) / wall, "rss": peak_rss_mb(self.pids[k])}
        result["daemon"]["rss"] = max(daemon_rss, resident_mb(self.pids["daemon"]))
        return result

    def close(self):
        subprocess.run(["tmux", "-L", self.server, "kill-server"], stderr=subprocess.DEVNULL)
        if self.app_session:
            stop_session(self.app_session, self.app, self.home)
        if self.neighbour:
            self.neighbour.stop()
        self.sleepers.stop()
        self.home.remove()


def run_side_by_side(bin_dir, tools, daemon_pid, seconds, extra=0, user=None, tray=None, neighbour=None):
    run = SideBySide(bin_dir, tools, daemon_pid, extra, user, tray, neighbour)
    try:
        result = run.measure(seconds)
    finally:
        run.close()
    if run.neighbour:
        result["neighbour"] = run.neighbour.describe()
    return result


def combined(results):
    """Slices of one run as one row: CPU over their whole time, the last status, the highest peaks."""
    total = sum(r["seconds"] for r in results)
    row = {"processes": max(r["processes"] for r in results), "status": results[-1]["status"], "seconds": total,
           "samples": sum(r["samples"] for r in results), "without lists": sum(r["without lists"] for r in results),
           "late": sum(r["late"] for r in results)}
    for k in results[0]:
        if isinstance(results[0][k], dict):
            row[k] = {"cpu": sum(r[k]["cpu"] * r["seconds"] for r in results) / total,
                      "rss": max(r[k]["rss"] or 0 for r in results)}
    return row


def run_large(bin_dir, tools, daemon_pid, seconds, large_mb, rounds, user=None, tray=None):
    """The same instances with and without one process of `large_mb` MB resident, in alternating slices of
    seconds / rounds each (A B, B A, ...), so that what else the machine does weighs on both alike.
    Returns (row with it, row without it)."""
    run = SideBySide(bin_dir, tools, daemon_pid, 0, user, tray)
    slice_seconds = seconds / rounds
    with_it, without = [], []
    holder = None

    def hold(on):
        nonlocal holder
        if on:
            holder = subprocess.Popen([sys.executable, "-c", HOLD_MEMORY, str(large_mb)])
            wait_for(lambda: resident_mb(holder.pid) > 0.95 * large_mb, 120, f"{large_mb} MB resident")
        else:
            holder.kill()
            holder.wait()
            holder = None
        time.sleep(3)  # the listing and first readings of the change out of the figures

    try:
        for r in range(rounds):
            for large in ((False, True) if r % 2 == 0 else (True, False)):
                if large != (holder is not None):
                    hold(large)
                (with_it if large else without).append(run.measure(slice_seconds))
        both = lambda r: round(r["application"]["cpu"] + r["daemon"]["cpu"], 3)
        print(f"  application + daemon per slice, without: {[both(r) for r in without]}"
              f" with: {[both(r) for r in with_it]}", flush=True)
        return combined(with_it), combined(without)
    finally:
        if holder:
            holder.kill()
            holder.wait()
        run.close()


def churn_run(bin_dir, tools, minutes, count, user):
    """The application as a user with no seat session while processes come and go; (samples, with lists)."""
    home = Home(owner=user)
    churn = Processes(tools["procs"], count, 500, 4000)
    session = app = None
    try:
        session, app = start_application(bin_dir, home, user)
        deadline = time.monotonic() + 60 * minutes
        while time.monotonic() < deadline:
            time.sleep(min(30, max(0, deadline - time.monotonic())))
            if session.poll() is not None:
                die("the application ended during the churn run")
        stop_session(session, app, home)
        session = None
        samples = home.samples()
        with_lists = sum(1 for x in samples if (x.get("processes") or {}).get("top_cpu_processes")
                         and (x.get("processes") or {}).get("top_mem_processes"))
        statuses = {}
        for x in samples:
            statuses[x.get("process_collection_status")] = statuses.get(x.get("process_collection_status"), 0) + 1
        return len(samples), with_lists, statuses
    finally:
        if session:
            stop_session(session, app, home)
        churn.stop()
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


def bare_qapp_rss(tray=None):
    work = tempfile.mkdtemp(prefix="tavro-bench-qapp-")
    try:
        src, exe = os.path.join(work, "bare.cpp"), os.path.join(work, "bare")
        with open(src, "w") as f:
            f.write(BARE_QAPP)
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "Qt6Widgets", "Qt6DBus"], check=True,
                               capture_output=True, text=True).stdout.split()
        subprocess.run(["g++", "-std=c++17", "-O2", "-fPIC", src, "-o", exe, *flags], check=True)
        home = Home(tray=tray)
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


def one_shot_run(argv):
    """User + system seconds of one whole run, children included."""
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        die(f"{argv[0]} exited {os.waitstatus_to_exitcode(status)}")
    return usage.ru_utime + usage.ru_stime


def one_shot_pair(a, b, repeat, daemon_pid):
    """Mean CPU seconds of runs of a and b taken in turn (A B, B A, ...), so that what else the machine does
    weighs on both alike; each with the daemon's CPU during its runs. Returns [(a, daemon), (b, daemon)]."""
    totals = [[0.0, 0.0], [0.0, 0.0]]
    for r in range(repeat):
        for i in ((0, 1) if r % 2 == 0 else (1, 0)):
            before = cpu_seconds(daemon_pid)
            totals[i][0] += one_shot_run((a, b)[i])
            totals[i][1] += cpu_seconds(daemon_pid) - before
    return [(cpu / repeat, daemon / repeat) for cpu, daemon in totals]


def goal(ok):
    return "ok" if ok else "MISSED"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build", help="build folder (default: build)")
    parser.add_argument("--seconds", type=int, default=60, help="length of each side-by-side run (default: 60)")
    parser.add_argument("--extra", type=int, nargs="*", default=[500, 2000, 10000],
                        help="sleeping processes added, one run each (default: 500 2000 10000)")
    parser.add_argument("--busy-connections", type=int, default=2000,
                        help="loopback TCP connections of the busy desktop's process; 0 skips the row (default: 2000)")
    parser.add_argument("--crowd", type=int, default=8,
                        help="connections of each of the crowded daemon's two users; 0 skips the row (default: 8)")
    parser.add_argument("--large-mb", type=int, default=4096,
                        help="resident MB of the one large process of a further run; 0 skips it (default: 4096)")
    parser.add_argument("--large-rounds", type=int, default=4,
                        help="slices with and without the large process, alternating (default: 4 of each)")
    parser.add_argument("--repeat", type=int, default=10, help="runs of each one-shot program")
    parser.add_argument("--churn-minutes", type=float, default=0,
                        help="minutes of the run with processes started and ended continuously (default: 0, off)")
    parser.add_argument("--churn", type=int, default=2000, help="processes alive at once in that run (default: 2000)")
    parser.add_argument("--churn-user", default="nobody", help="the user without a seat session it runs as")
    parser.add_argument("--app-user", help="run the application of the side-by-side rows as this user, as a desktop"
                        " user runs it (default: root, which may read every process's disk counters)")
    parser.add_argument("--tray", action="store_true", help="run the application of the side-by-side rows with its tray"
                        " icon, on an X server of its own (Xvfb) with trayer as the tray host, as a desktop user runs it")
    parser.add_argument("--installed", help="measure this installed layout as it is (no install), e.g. an earlier"
                        " build's, to compare in the same conditions")
    parser.add_argument("--prefix", help="install into this root-owned folder (default: <build>/stage when every"
                        " folder above the build is root-owned, else /opt/tavro-endpoint)")
    args = parser.parse_args()

    if os.geteuid() != 0:
        die("run as root: the helper daemon runs only as root")
    for tool in ("btop", "htop", "tmux", "dbus-run-session", "ps", "top", "g++", "gcc", "pkg-config") + (
            ("Xvfb", "trayer", "xdotool") if args.tray else ()):
        if not shutil.which(tool):
            die(f"{tool} is missing (Debian: apt-get install btop htop tmux dbus procps g++ pkg-config)")
    if listening(SOCKET):
        die(f"a helper daemon already listens on {SOCKET}; stop it first")
    def ids_of(name, why):
        import pwd
        try:
            entry = pwd.getpwnam(name)
        except KeyError:
            die(f"no user {name}")
        if entry.pw_uid == 0:
            die(f"{why} needs a user other than root")
        return (entry.pw_uid, entry.pw_gid)

    churn_user = ids_of(args.churn_user, "the churn run") if args.churn_minutes else None
    app_user = ids_of(args.app_user, "--app-user") if args.app_user else None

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
    tools = {"procs": build_tool(work, "tavro-procs", PROCESSES), "busy": build_tool(work, "tavro-busy", BUSY),
             "crowd": build_tool(work, "tavro-crowd", CROWD, shared=True)}
    daemon = subprocess.Popen([f"{bin_dir}/tavro-endpoint-helper"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    churn = None
    tray = TrayDesktop() if args.tray else None
    try:
        wait_for(lambda: listening(SOCKET), 5, "the daemon's socket")
        rows = []
        for extra in [0] + [e for e in args.extra if e > 0]:
            print(f"running {args.seconds} s beside btop and htop with {extra} extra sleeping processes ...", flush=True)
            rows.append((f"+{extra}", run_side_by_side(bin_dir, tools, daemon.pid, args.seconds, extra=extra,
                                                       user=app_user, tray=tray)))
        if args.busy_connections:
            print(f"running {args.seconds} s beside btop and htop with one process holding {args.busy_connections}"
                  " loopback TCP connections that move every second and a full descriptor table ...", flush=True)
            rows.append(("busy", run_side_by_side(bin_dir, tools, daemon.pid, args.seconds, user=app_user, tray=tray,
                                                  neighbour=lambda: BusyDesktop(tools["busy"], args.busy_connections))))
        if args.crowd:
            print(f"running {args.seconds} s beside btop and htop with two more users of {args.crowd} connections each"
                  " asking for lists with activity back to back ...", flush=True)
            rows.append(("crowd", run_side_by_side(bin_dir, tools, daemon.pid, args.seconds, user=app_user, tray=tray,
                                                   neighbour=lambda: Crowd(bin_dir, tools["crowd"], args.crowd,
                                                                           args.seconds + 30))))
        large_without = None
        if args.large_mb:
            print(f"running 2 x {args.seconds} s beside btop and htop, alternately with and without one process of"
                  f" {args.large_mb} MB resident ({args.large_rounds} slices each) ...", flush=True)
            with_it, large_without = run_large(bin_dir, tools, daemon.pid, args.seconds, args.large_mb,
                                               args.large_rounds, user=app_user, tray=tray)
            rows.append((f"{args.large_mb}M", with_it))
        bare = bare_qapp_rss(tray)

        shots = {}
        for (a, a_argv), (b, b_argv) in (
                (("tavro-proclist", [f"{bin_dir}/tavro-proclist"]),
                 ("ps -eo pid,ppid,user,pcpu,rss,comm", ["ps", "-eo", "pid,ppid,user,pcpu,rss,comm"])),
                (("tavro-sample", [f"{bin_dir}/tavro-sample"]), ("top -b -n1", ["top", "-b", "-n1"])),
                (("tavro-helperctl processes", [f"{bin_dir}/tavro-helperctl", "processes"]),
                 ("top -b -n2 -d1", ["top", "-b", "-n2", "-d1"]))):
            shots[a], shots[b] = one_shot_pair(a_argv, b_argv, args.repeat, daemon.pid)

        if args.churn_minutes:
            print(f"running {args.churn_minutes:g} min as {args.churn_user} with {args.churn} processes started and"
                  " ended continuously ...", flush=True)
            churn = churn_run(bin_dir, tools, args.churn_minutes, args.churn, churn_user)
        daemon_peak = peak_rss_mb(daemon.pid)
    finally:
        if tray:
            tray.close()
        daemon.send_signal(signal.SIGTERM)
        daemon.wait(10)
        shutil.rmtree(work, ignore_errors=True)

    print()
    print("Steady cost at a 1 s interval (CPU: % of one core over the run; RSS: peak resident MB, the daemon's highest"
          f" within the row); application run as {args.app_user or 'root'}, {'with its tray icon' if args.tray else 'headless'}")
    print(f"{'row':>7} {'procs':>5} | {'app':>6} {'daemon':>6} {'app+d':>6} {'btop':>6} {'htop':>6} {'tmux':>5}"
          f" | {'x btop':>6} {'x htop':>6} {'goal <=0.5':>10} | {'app MB':>6} {'daemon MB':>9} {'btop MB':>7}"
          f" | {'samples':>7} {'no lists':>8} {'late':>4}")
    for name, r in rows:
        app, d, btop, htop = r["application"], r["daemon"], r["btop"], r["htop"]
        both = app["cpu"] + d["cpu"]
        ratio = both / btop["cpu"] if btop["cpu"] else float("nan")
        print(f"{name:>7} {r['processes']:>5} | {app['cpu']:6.2f} {d['cpu']:6.2f} {both:6.2f}"
              f" {btop['cpu']:6.2f} {htop['cpu']:6.2f} {r['tmux server']['cpu']:5.2f}"
              f" | {ratio:6.2f} {both / htop['cpu'] if htop['cpu'] else float('nan'):6.2f} {goal(ratio <= 0.5):>10}"
              f" | {app['rss']:6.1f} {d['rss']:9.1f} {btop['rss']:7.1f}"
              f" | {r['samples']:>7} {r['without lists']:>8} {r['late']:>4}")
    for name, r in rows:
        if "neighbour" in r:
            print(f"  {name}: {r['neighbour']}")
    missing = sum(r["without lists"] for _, r in rows)
    late = sum(r["late"] for _, r in rows)
    print(f"samples without process lists: {missing} of {sum(r['samples'] for _, r in rows)}"
          f" (goal 0: {goal(missing == 0)}); \"did not answer in time\" or \"time budget exceeded\" in the"
          f" application's log: {late} (goal 0: {goal(late == 0)})")
    if large_without:
        base = large_without["application"]["cpu"] + large_without["daemon"]["cpu"]
        large = rows[-1][1]["application"]["cpu"] + rows[-1][1]["daemon"]["cpu"]
        change = 100.0 * (large - base) / base if base else float("nan")
        print(f"one process of {args.large_mb} MB resident: application + daemon CPU {large:.3f} against {base:.3f}"
              f" without it in the same run: {change:+.1f} % (goal < 5 %: {goal(change < 5)})")
    app_rss = rows[0][1]["application"]["rss"]
    print(f"application {app_rss:.1f} MB peak resident, bare QApplication with a session-bus connection"
          f"{' on the same X server' if args.tray else ''} {bare:.1f} MB:"
          f" {app_rss - bare:+.1f} MB (goal <= +6 MB: {goal(app_rss - bare <= 6)})")
    print(f"daemon {daemon_peak:.1f} MB peak resident over the whole run (goal <= 10 MB: {goal(daemon_peak <= 10)})")
    print()
    print(f"One-shot, whole-process CPU in ms (mean of {args.repeat}, the two of a pair in turn; the daemon's CPU while"
          " each ran counts as its work)")
    for a, b, limit in (("tavro-proclist", "ps -eo pid,ppid,user,pcpu,rss,comm", 0.5), ("tavro-sample", "top -b -n1", 0.7),
                        ("tavro-helperctl processes", "top -b -n2 -d1", 0.7)):
        ca, da = shots[a]
        cb, _ = shots[b]
        ratio = (ca + da) / cb if cb else float("nan")
        print(f"{a:>25}: {ca * 1000:7.1f} ms + daemon {da * 1000:5.1f} ms | {b}: {cb * 1000:7.1f} ms"
              f" | ratio {ratio:5.2f} (goal <= {limit}: {goal(ratio <= limit)})")
    if churn:
        total, with_lists, statuses = churn
        print()
        print(f"{args.churn_minutes:g} min as {args.churn_user} (no seat session), {args.churn} processes started and"
              f" ended continuously: process lists in {with_lists} of {total} samples"
              f" (goal every sample: {goal(total > 0 and with_lists == total)}); statuses {statuses}")


if __name__ == "__main__":
    main()
