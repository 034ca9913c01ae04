/*
 * Reads process and system figures from /proc and from kernel clocks, and manages this process's
 * open-file limit. The ProcSource readers mostly build a path with pidPath, fill a stack buffer
 * through readSmall and hand the text to a parser that needs no file access. A missing process, an
 * unreadable file and a malformed text usually all come back as nullopt, since a process can end
 * between any two calls. Page size and clock rate are taken once, at construction, and passed to
 * the parsers that need them.
 */
#include "platform/procfs.h"

#include "platform/fs_util.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace tavro::platform {

namespace {

// Reads at most `size` bytes of a small file into `buf`; -1 when it cannot be opened or read.
ssize_t readSmall(const std::string& path, char* buf, size_t size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t off = 0;
    while (off < size) {
        const size_t want = size - off;
        ssize_t n = ::read(fd, buf + off, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return -1;
        }
        // At end of file n is 0, which is also less than `want`, so the loop ends. A file longer
        // than `size` is cut without notice, and callers must choose a buffer that holds what they
        // parse.
        off += static_cast<size_t>(n);
        // A proc file hands its whole record over in one read when the buffer
        // holds it, so a short read is its end: no second read to find it.
        if (static_cast<size_t>(n) < want) break;
    }
    ::close(fd);
    return static_cast<ssize_t>(off);
}

// The whole text must be one number in range: "", "-1" and "12 " are refused. Use `out` only after
// true, because "12a" stores 12 before it is refused.
bool parseU64(std::string_view s, std::uint64_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

bool parseI64(std::string_view s, std::int64_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// Value of a "Key: value" line (first word after the colon), or empty.
std::string_view fieldOf(std::string_view text, std::string_view key) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // The key must start the line and be followed at once by the colon. So "write_bytes" does
        // not match the line "cancelled_write_bytes: 0".
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
            line.remove_prefix(key.size() + 1);
            size_t b = line.find_first_not_of(" \t");
            if (b == std::string_view::npos) return {};
            line.remove_prefix(b);
            size_t e = line.find_first_of(" \t");
            // With no blank after the value, e is npos and substr takes the rest of the line.
            // "VmSwap:   120 kB" gives "120".
            return line.substr(0, e);
        }
        pos = end + 1;
    }
    return {};
}

// Whole seconds and the remainder are converted apart, so the large factor meets only a small
// remainder. 250 ticks at 100 per second give 2 s plus 50 * 1e9 / 100, which is 2,500,000,000 ns.
// `perSecond` must not be 0.
std::uint64_t ticksToNs(std::uint64_t ticks, long perSecond) {
    // ticks * 1e9 / perSecond without overflow for any realistic figure
    const auto hz = static_cast<std::uint64_t>(perSecond);
    return (ticks / hz) * 1'000'000'000ULL + (ticks % hz) * 1'000'000'000ULL / hz;
}

}  // namespace

// One missing or malformed field among those used refuses the whole record, so a caller never gets
// a partly filled ProcStat.
std::optional<ProcStat> parseProcStat(std::string_view text, long clockTicksPerSecond, long pageSize) {
    // "pid (comm) state ppid ..." where comm may hold spaces and parentheses:
    // it runs from the first "(" to the last ")".
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    ProcStat st;
    std::int64_t pid = 0;
    std::string_view pidText = text.substr(0, open);
    while (!pidText.empty() && pidText.back() == ' ') pidText.remove_suffix(1);
    if (!parseI64(pidText, pid) || pid < 1 || pid > INT32_MAX) return std::nullopt;
    st.pid = static_cast<std::int32_t>(pid);
    st.name = std::string(text.substr(open + 1, close - open - 1));

    // Fields after ")": index 0 is field 3 (state) of proc(5).
    std::string_view rest = text.substr(close + 1);
    // fields[i] is field i + 3 of proc(5): fields[1] is the parent pid, fields[11] and fields[12]
    // the user and system time, fields[19] the start time. The array ends at fields[21], the
    // resident pages, and whatever follows is ignored.
    std::string_view fields[22];
    size_t count = 0;
    size_t pos = 0;
    while (count < 22) {
        while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\n')) ++pos;
        if (pos >= rest.size()) break;
        size_t end = pos;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') ++end;
        fields[count++] = rest.substr(pos, end - pos);
        pos = end;
    }
    if (count < 22 || fields[0].size() != 1) return std::nullopt;
    st.state = fields[0][0];
    std::int64_t ppid = 0, rssPages = 0, threads = 0, cutime = 0, cstime = 0;
    std::uint64_t utime = 0, stime = 0, start = 0, minflt = 0, majflt = 0, cminflt = 0, cmajflt = 0;
    if (!parseI64(fields[1], ppid) || ppid < 0 || ppid > INT32_MAX) return std::nullopt;
    if (!parseU64(fields[7], minflt) || !parseU64(fields[9], majflt)) return std::nullopt;
    if (!parseU64(fields[8], cminflt) || !parseU64(fields[10], cmajflt) || !parseI64(fields[13], cutime) ||
        !parseI64(fields[14], cstime) || !parseI64(fields[17], threads) || threads < 0 || threads > INT32_MAX)
        return std::nullopt;
    if (!parseU64(fields[11], utime) || !parseU64(fields[12], stime) || !parseU64(fields[19], start))
        return std::nullopt;
    if (!parseI64(fields[21], rssPages)) return std::nullopt;
    st.ppid = static_cast<std::int32_t>(ppid);
    // The ticks are summed before the conversion, so rounding happens once.
    st.cpuTimeNs = ticksToNs(utime + stime, clockTicksPerSecond);
    st.startTimeTicks = start;
    st.pageFaults = minflt + majflt;
    st.threads = static_cast<std::int32_t>(threads);
    // Fault counts and clock ticks of waited-for children are added together, so the sum has no
    // unit and must not be shown as a time or a count.
    st.childFigures = cminflt + cmajflt + static_cast<std::uint64_t>(cutime) + static_cast<std::uint64_t>(cstime);
    // The page count is parsed as signed; a negative one becomes 0 here instead of a huge unsigned
    // size.
    st.rssBytes = rssPages > 0 ? static_cast<std::uint64_t>(rssPages) * static_cast<std::uint64_t>(pageSize) : 0;
    return st;
}

// An empty clock makes monotonicNs() read CLOCK_MONOTONIC. sysconf gives -1 on failure, and the
// floor of 1 keeps the divisions by tick rate and page size from dividing by zero.
ProcSource::ProcSource(SystemRoot root, Clock monotonicNs)
    : root_(std::move(root)),
      procDir_(root_.path("/proc")),
      clock_(std::move(monotonicNs)),
      ticksPerSecond_(std::max(1L, ::sysconf(_SC_CLK_TCK))),
      pageSize_(std::max(1L, ::sysconf(_SC_PAGESIZE))) {}

std::string ProcSource::pidPath(std::int32_t pid, const char* file) const {
    std::string p = procDir_;
    p += '/';
    p += std::to_string(pid);
    p += '/';
    p += file;
    return p;
}

ssize_t ProcSource::readPidFile(std::int32_t pid, const char* file, char* buf, size_t size) const {
    return readSmall(pidPath(pid, file), buf, size);
}

// The pids come back ascending. Nullopt means the folder could not be opened, which differs from
// an empty list.
std::optional<std::vector<std::int32_t>> ProcSource::listPids() const {
    DIR* dir = ::opendir(procDir_.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::int32_t> pids;
    pids.reserve(1024);
    while (dirent* e = ::readdir(dir)) {
        const char* n = e->d_name;
        // Testing the first character drops "self" and the like early, and also keeps out 0 and
        // negative numbers, which parseI64 would accept.
        if (*n < '1' || *n > '9') continue;
        std::int64_t v = 0;
        if (!parseI64(n, v) || v > INT32_MAX) continue;
        pids.push_back(static_cast<std::int32_t>(v));
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::optional<std::uint64_t> ProcSource::forksSinceBoot() const {
    // /proc/stat keeps its descriptor (see readFile); "processes" follows the per-CPU and interrupt lines.
    auto file = readFile(procDir_ + "/stat", 1 << 20);
    if (!file) return std::nullopt;
    std::string_view text(*file);
    // The leading newline ties the word to the start of a line, so the same text inside another
    // line does not match.
    constexpr std::string_view key = "\nprocesses ";
    auto at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    text.remove_prefix(at + key.size());
    std::uint64_t v = 0;
    if (!parseU64(text.substr(0, text.find('\n')), v)) return std::nullopt;
    return v;
}

std::optional<ProcStat> ProcSource::stat(std::int32_t pid) const {
    char buf[1024];
    ssize_t n = readSmall(pidPath(pid, "stat"), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    // parseProcStat stops at field 24, so a record cut at the end of the buffer still parses while
    // that field is whole.
    return parseProcStat(std::string_view(buf, static_cast<size_t>(n)), ticksPerSecond_, pageSize_);
}

namespace {

// Effective uid of the "Uid:" line of a status text (real, effective, saved, filesystem).
std::optional<std::uint32_t> effectiveUid(std::string_view text) {
    // The newline ties the key to a line start, as in fieldOf, which cannot serve here because it
    // returns only the first word and the second is needed.
    size_t at = text.find("\nUid:");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(at + 5);
    line = line.substr(0, line.find('\n'));
    std::uint64_t ids[2];
    size_t pos = 0;
    for (auto& id : ids) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        size_t end = pos;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        // A missing number is an empty text, which parseU64 refuses. "Uid: 1000 0 0 0" gives 0,
        // the effective id, where processesOfUserNamed would compare 1000.
        if (!parseU64(line.substr(pos, end - pos), id) || id > UINT32_MAX) return std::nullopt;
        pos = end;
    }
    return static_cast<std::uint32_t>(ids[1]);
}

}  // namespace

std::optional<std::uint32_t> ProcSource::ownerUid(std::int32_t pid) const {
    char buf[4096];
    ssize_t n = readSmall(pidPath(pid, "status"), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    return effectiveUid(std::string_view(buf, static_cast<size_t>(n)));
}

std::optional<ProcStatus> ProcSource::status(std::int32_t pid) const {
    char buf[4096];
    ssize_t n = readSmall(pidPath(pid, "status"), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    return parseProcStatus(std::string_view(buf, static_cast<size_t>(n)));
}

std::optional<ProcStatus> parseProcStatus(std::string_view text) {
    auto uid = effectiveUid(text);
    if (!uid) return std::nullopt;
    ProcStatus st;
    st.uid = *uid;
    std::uint64_t kb = 0;
    // VmSwap is optional, as kernel threads have no such line; swapBytes then keeps its initial
    // value. The bound stops the change from kB to bytes from overflowing.
    if (auto v = fieldOf(text, "VmSwap"); !v.empty() && parseU64(v, kb) && kb <= UINT64_MAX / 1024) st.swapBytes = kb * 1024;
    return st;
}

// Answers true when the figures cannot be read, so false means that both were read and no swap is
// taken. A machine without swap has 0 and 0, which gives false.
bool ProcSource::swapInUse() const {
    // Read every pass: /proc/meminfo keeps its descriptor (see readFile).
    auto file = readFile(procDir_ + "/meminfo", 1 << 16);
    if (!file || file->empty()) return true;
    std::string_view text(*file);
    std::uint64_t total = 0, free = 0;
    if (!parseU64(fieldOf(text, "SwapTotal"), total) || !parseU64(fieldOf(text, "SwapFree"), free)) return true;
    return free < total;
}

std::optional<std::string> ProcSource::name(std::int32_t pid) const {
    char buf[256];
    ssize_t n = readSmall(pidPath(pid, "comm"), buf, sizeof buf);
    // Unlike the other readers, only a failed read gives nullopt; an empty file gives an empty
    // name.
    if (n < 0) return std::nullopt;
    std::string out(buf, static_cast<size_t>(n));
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// With swap the figure needs a second file, read a moment after the first, so the two parts are
// not one snapshot. If that second read fails there is no result, rather than a figure without its
// swap.
std::optional<std::uint64_t> ProcSource::footprintBytes(std::int32_t pid, bool withSwap) const {
    auto m = statm(pid);
    if (!m) return std::nullopt;
    std::uint64_t swap = 0;
    if (withSwap) {
        auto st = status(pid);
        if (!st) return std::nullopt;  // ended meanwhile
        swap = st->swapBytes;
    }
    return m->anonymousBytes() + swap;
}

std::optional<ProcIo> parseProcIo(std::string_view text) {
    ProcIo io;
    if (!parseU64(fieldOf(text, "read_bytes"), io.readBytes)) return std::nullopt;
    if (!parseU64(fieldOf(text, "write_bytes"), io.writeBytes)) return std::nullopt;
    return io;
}

std::optional<ProcStatm> parseProcStatm(std::string_view text, long pageSize) {
    // "size resident shared text lib data dt", in pages
    std::uint64_t pages[3];
    size_t pos = 0;
    for (auto& figure : pages) {
        while (pos < text.size() && text[pos] == ' ') ++pos;
        size_t end = pos;
        while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
        // The bound makes the multiplications below unable to overflow. A record with fewer than
        // three figures yields an empty text here and is refused.
        if (!parseU64(text.substr(pos, end - pos), figure) || figure > UINT64_MAX / static_cast<std::uint64_t>(pageSize))
            return std::nullopt;
        pos = end;
    }
    const auto page = static_cast<std::uint64_t>(pageSize);
    // The first figure, the total size, is parsed only to get past it. With 4096-byte pages "500
    // 200 50" gives 819200 resident and 204800 shared bytes.
    return ProcStatm{pages[1] * page, pages[2] * page};
}

std::optional<ProcStatm> ProcSource::statm(std::int32_t pid) const {
    char buf[256];
    ssize_t n = readSmall(pidPath(pid, "statm"), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    return parseProcStatm(std::string_view(buf, static_cast<size_t>(n)), pageSize_);
}

std::optional<ProcIo> ProcSource::io(std::int32_t pid) const {
    char buf[1024];
    ssize_t n = readSmall(pidPath(pid, "io"), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    return parseProcIo(std::string_view(buf, static_cast<size_t>(n)));
}

std::optional<std::vector<std::pair<std::int32_t, ProcIo>>> ProcSource::threadIo(std::int32_t pid,
                                                                                bool leaderOnly) const {
    std::vector<std::int32_t> tids;
    if (leaderOnly) {
        // The first thread of a process has the pid as its thread id, so no folder listing is
        // needed.
        tids.push_back(pid);
    } else {
        DIR* dir = ::opendir(pidPath(pid, "task").c_str());
        if (!dir) return std::nullopt;
        while (dirent* e = ::readdir(dir)) {
            std::int64_t v = 0;
            if (*e->d_name >= '1' && *e->d_name <= '9' && parseI64(e->d_name, v) && v <= INT32_MAX)
                tids.push_back(static_cast<std::int32_t>(v));
        }
        ::closedir(dir);
        std::sort(tids.begin(), tids.end());
    }
    std::vector<std::pair<std::int32_t, ProcIo>> out;
    out.reserve(tids.size());
    char buf[1024];
    for (std::int32_t tid : tids) {
        ssize_t n = readPidFile(pid, ("task/" + std::to_string(tid) + "/io").c_str(), buf, sizeof buf);
        // A thread that ends meanwhile is left out; one that cannot be read fails them all.
        if (n <= 0) {
            if (leaderOnly || errno == EACCES || errno == EPERM) return std::nullopt;
            continue;
        }
        auto io = parseProcIo(std::string_view(buf, static_cast<size_t>(n)));
        if (!io) return std::nullopt;
        out.emplace_back(tid, *io);
    }
    // A returned list thus holds at least one thread, in ascending order of thread id.
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> ProcSource::executablePath(std::int32_t pid) const {
    char buf[4096];
    ssize_t n = ::readlink(pidPath(pid, "exe").c_str(), buf, sizeof buf);
    // readlink adds no terminator and cuts a long path silently, so a full buffer counts as
    // possibly cut and is refused.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    return withoutDeletedMark(std::string(buf, static_cast<size_t>(n)));
}

std::string ProcSource::untruncatedName(std::int32_t pid, const std::string& comm) const {
    // Only a name of exactly commBytes can have been cut by the kernel; any other length is
    // already whole.
    if (comm.size() != commBytes) return comm;
    auto extends = [&](std::string_view path) -> std::optional<std::string> {
        auto slash = path.rfind('/');
        std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
        // Only a longer form of the same name: a script's interpreter, or a name
        // the process gave itself, is not its name.
        if (file.size() > comm.size() && file.substr(0, comm.size()) == comm) return std::string(file);
        return std::nullopt;
    };
    // The executable link is tried first, because a process can rewrite its own command line. For
    // comm "gnome-terminal-" the path "/usr/libexec/gnome-terminal-server" gives
    // "gnome-terminal-server".
    if (auto exe = executablePath(pid))
        if (auto name = extends(*exe)) return *name;
    char buf[4096];
    ssize_t n = readSmall(pidPath(pid, "cmdline"), buf, sizeof buf);
    if (n > 0) {
        std::string_view line(buf, static_cast<size_t>(n));
        // Arguments are separated by NUL bytes. The length 2 is needed, since a plain literal
        // would end at its NUL and leave only the blank to search for.
        line = line.substr(0, line.find_first_of(std::string_view(" \0", 2)));
        if (auto name = extends(line)) return *name;
    }
    return comm;
}

std::optional<std::string> currentExecutableDirectory() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return std::nullopt;
    std::string path(buf, static_cast<size_t>(n));
    auto slash = path.rfind('/');
    // "/opt/x/app" gives "/opt/x", and "/app" gives "/" instead of an empty text. A " (deleted)"
    // mark holds no slash, so it falls away with the file name.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// False when the folder is on another file system, such as a plain copy of /proc files, or when
// statfs fails.
bool ProcSource::isProcFileSystem() const {
    struct statfs fs {};
    return ::statfs(procDir_.c_str(), &fs) == 0 && static_cast<unsigned long>(fs.f_type) == PROC_SUPER_MAGIC;
}

namespace {

std::uint64_t nanoseconds(const timespec& ts) {
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

std::optional<std::uint64_t> ProcSource::cpuClockNs(std::int32_t pid) {
    // To the kernel, pid 0 in such an id means the calling process, so it must not get through.
    if (pid < 1) return std::nullopt;
    // The id clock_getcpuclockid() gives for another process (the kernel's
    // process clock of `pid`, scheduler-precise), made here to spare the extra
    // system call with which that function checks it.
    const auto id = static_cast<clockid_t>((~static_cast<std::uint32_t>(pid) << 3) | 2u);
    timespec ts{};
    if (::clock_gettime(id, &ts) != 0) return std::nullopt;
    // Never run (a kernel worker kept in reserve): 1, as a mark of 0 never stands.
    return std::max<std::uint64_t>(nanoseconds(ts), 1);
}

std::uint64_t ProcSource::monotonicNs() const {
    if (clock_) return clock_();
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return nanoseconds(ts);
}

namespace {
// The soft open-file limit before it was raised; RLIM_INFINITY - 1 until then.
std::atomic<rlim_t> startingOpenFileLimit{RLIM_INFINITY - 1};
}  // namespace

// Changes nothing itself: it returns the present hard limit with the soft limit from before
// raiseOpenFileLimit, for a caller to apply. After a raise from 1024 to 8192 it gives 1024. If
// getrlimit fails, both fields are normally still 0.
rlimit openFileLimitForChildren() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return rl;
    if (const rlim_t start = startingOpenFileLimit.load(); start != RLIM_INFINITY - 1) rl.rlim_cur = start;
    return rl;
}

// Returns the soft limit in force afterwards, which may be below `wanted`, or 0 when it cannot be
// read. A limit that is already high enough is left alone, never lowered.
size_t raiseOpenFileLimit(size_t wanted) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    const rlim_t want = static_cast<rlim_t>(wanted);
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
        startingOpenFileLimit = rl.rlim_cur;
        rlimit raised = rl;
        // The soft limit may not pass the hard one: wanting 65536 under a hard limit of 4096 sets
        // 4096.
        raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min(want, rl.rlim_max);
        // If the kernel refuses, `rl` keeps the old values and the old limit is returned.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    return rl.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(rl.rlim_cur);
}

}  // namespace tavro::platform
