/*
 * Reads per-process files under /proc over repeated passes, holding on to descriptors and parsed
 * readings so that an idle process costs little. A public call that reads takes lock_ and may
 * answer from a reading whose CPU clock has not moved; otherwise it goes through one shared
 * routine that uses a kept descriptor or opens the path. Both tables are sorted by pid, and the
 * descriptor counts are held against a budget derived from RLIMIT_NOFILE. beginPass renews that
 * budget, and keepOnly drops processes that are gone.
 */
#include "platform/kept_proc_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tavro::platform {

namespace {

// One pread from the start: a proc file makes its record afresh for a read at offset 0.
ssize_t preadRecord(int fd, char* buf, size_t size) {
    // An interrupted call says nothing about the process, so it is repeated here; passed on, it
    // would make readFile drop every descriptor of a live process.
    for (;;) {
        ssize_t n = ::pread(fd, buf, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// Whether a read was refused (the file is another user's), not failed because its process ended.
bool refused(int error) { return error == EACCES || error == EPERM; }

// The files by KeptProcFiles::File.
constexpr const char* fileNames[] = {"statm", "stat", "io", "status"};

}  // namespace

void KeptProcFiles::KeptStat::keep(const ProcStat& st) {
    cpuTimeNs = st.cpuTimeNs;
    startTimeTicks = st.startTimeTicks;
    rssBytes = st.rssBytes;
    pageFaults = st.pageFaults;
    childFigures = st.childFigures;
    ppid = st.ppid;
    threads = st.threads;
    state = st.state;
    // Clears what a longer earlier name left behind: without it, "sh" copied over "bash" would
    // read back as "shsh".
    std::fill(std::begin(shortName), std::end(shortName), '\0');
    if (st.name.size() <= sizeof shortName) {
        longName.reset();
        std::copy(st.name.begin(), st.name.end(), shortName);
    } else if (longName) {
        *longName = st.name;
    } else {
        longName = std::make_unique<std::string>(st.name);
    }
}

ProcStat KeptProcFiles::KeptStat::reading(std::int32_t pid) const {
    ProcStat st;
    st.pid = pid;
    // A name of exactly 15 bytes fills shortName with no NUL after it, so the array size has to
    // bound the search.
    st.name = longName ? *longName : std::string(shortName, ::strnlen(shortName, sizeof shortName));
    st.state = state;
    st.ppid = ppid;
    st.cpuTimeNs = cpuTimeNs;
    st.startTimeTicks = startTimeTicks;
    st.rssBytes = rssBytes;
    st.pageFaults = pageFaults;
    st.threads = threads;
    st.childFigures = childFigures;
    return st;
}

// An unlimited or huge limit counts as 2^20. With 1024 files the reserve is max(128, 64) and 896
// remain; with 256 it is 64 and 192 remain; at 64 or below nothing may be kept.
size_t KeptProcFiles::budgetUnder(rlim_t openFiles) {
    constexpr rlim_t most = rlim_t(1) << 20;
    const rlim_t soft = openFiles == RLIM_INFINITY ? most : std::min(openFiles, most);
    const rlim_t reserve = std::max<rlim_t>(soft / 8, 64);
    return soft > reserve ? static_cast<size_t>(soft - reserve) : 0;
}

// keep_ is worked out from source_ after the move, which relies on source_ being declared first. A
// limit of 0 becomes SIZE_MAX, so only the open-file budget binds.
KeptProcFiles::KeptProcFiles(ProcSource source, size_t limit, Readings readings)
    : source_(std::move(source)),
      keep_(source_.isProcFileSystem()),
      stand_(keep_ && readings == Readings::mayStand),
      cap_(limit ? limit : SIZE_MAX) {
    readLimit();
}

KeptProcFiles::~KeptProcFiles() {
    for (auto& f : files_) forget(f);
}

void KeptProcFiles::readLimit() {
    rlimit rl{};
    // If the limit cannot be read, the budget is 0 and files are opened for each read. The
    // assignment also undoes a cut made by openFile, which therefore lasts only until the next
    // pass.
    budget_ = std::min(cap_, ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? budgetUnder(rl.rlim_cur) : 0);
}

void KeptProcFiles::beginPass(size_t processes) {
    std::lock_guard lock(lock_);
    listed_ = processes;
    // Room for every process at once: grown by doubling, the table would hold up to twice what it needs.
    if (keep_ && files_.capacity() < processes) files_.reserve(processes + processes / 16);
    readLimit();
    trim();
}

KeptProcFiles::Files* KeptProcFiles::find(std::int32_t pid) {
    auto it = std::lower_bound(files_.begin(), files_.end(), pid, [](const Files& f, std::int32_t p) { return f.pid < p; });
    return it != files_.end() && it->pid == pid ? &*it : nullptr;
}

// Inserts at the lower bound to keep files_ ascending for the binary searches. An insertion can
// move entries, so pointers from find() must not be used after it.
KeptProcFiles::Files& KeptProcFiles::entry(std::int32_t pid) {
    auto it = std::lower_bound(files_.begin(), files_.end(), pid, [](const Files& f, std::int32_t p) { return f.pid < p; });
    if (it != files_.end() && it->pid == pid) return *it;
    Files f;
    f.pid = pid;
    return *files_.insert(it, std::move(f));
}

bool KeptProcFiles::maySecondary() const {
    const size_t primaries = std::max(listed_, primary_);
    // The first test keeps the unsigned subtraction from wrapping. With a budget of 896, 500
    // listed and 480 statm descriptors kept, up to 396 others may be kept.
    return primaries < budget_ && secondary_ < budget_ - primaries;
}

void KeptProcFiles::closeFd(Files& f, File file) {
    int& fd = f.fds[file];
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
    --(file == statmFile ? primary_ : secondary_);
}

// Zeroed clocks are enough to retire the readings, since readStanding never matches 0, and an
// empty mark does the same for swap. The entry itself stays in files_, so this can be called while
// iterating.
void KeptProcFiles::forget(Files& f) {
    for (int file = 0; file < fileCount; ++file) closeFd(f, static_cast<File>(file));
    f.readBefore = 0;
    f.ran = false;
    f.statClock = f.ioClock = 0;
    f.statSeen.longName.reset();
    if (Swap* swap = swapOf(f.pid)) swap->mark = ProcessMark{};
}

KeptProcFiles::Swap* KeptProcFiles::swapOf(std::int32_t pid) {
    auto it = std::lower_bound(swaps_.begin(), swaps_.end(), pid, [](const Swap& s, std::int32_t p) { return s.pid < p; });
    return it != swaps_.end() && it->pid == pid ? &*it : nullptr;
}

// Adds and removes no entries, so references into files_ survive, though their fds may become -1.
// With a budget of 100, 80 listed and 30 others kept, room is 20; the others drop to 20 or
// slightly less, as one process can lose three at once.
void KeptProcFiles::trim() {
    // The other files first, of processes that did not run before the rest.
    const size_t primaries = std::max(listed_, primary_);
    const size_t room = budget_ > primaries ? budget_ - primaries : 0;
    for (int sweep = 0; sweep < 2 && secondary_ > room; ++sweep)
        for (auto& f : files_) {
            if (secondary_ <= room) break;
            if (sweep == 0 && f.ran) continue;
            for (File file : {statFile, ioFile, statusFile}) closeFd(f, file);
        }
    // Then the processes' own, from the highest pid down: their readings go with them.
    for (auto it = files_.rbegin(); primary_ > budget_ && it != files_.rend(); ++it)
        if (it->fds[statmFile] >= 0) forget(*it);
}

int KeptProcFiles::openFile(std::int32_t pid, File file, int& error) {
    const std::string path = source_.pidPath(pid, fileNames[file]);
    ++opens_;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    error = fd < 0 ? errno : 0;
    if (fd < 0 && (error == EMFILE || error == ENFILE) && primary_ + secondary_ > 0) {
        // The table is full (the limit was lowered, or the program holds more
        // than its share): keep fewer, and try once more.
        const size_t kept = primary_ + secondary_;
        // Cuts from what is held now, not from the old budget, so that trim is sure to close
        // something: 400 kept gives at most 350, and 10 kept gives 0.
        budget_ = std::min(budget_, kept - std::min(kept, std::max<size_t>(kept / 8, 16)));
        trim();
        ++opens_;
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        error = fd < 0 ? errno : 0;
    }
    return fd;
}

// Tries the kept descriptor, then the path. It may insert into files_, forget this process or,
// through openFile, close descriptors of others, so callers must look their entry up again
// afterwards.
KeptProcFiles::Read KeptProcFiles::readFile(std::int32_t pid, File file, char* buf, size_t size) {
    Read out;
    if (!keep_) {
        out.bytes = source_.readPidFile(pid, fileNames[file], buf, size);
        return out;
    }
    if (Files* f = find(pid)) {
        if (f->fds[file] >= 0) {
            const ssize_t n = preadRecord(f->fds[file], buf, size);
            if (n > 0) {
                out.bytes = n;
                out.ofKeptProcess = f->fds[statmFile] >= 0;
                return out;
            }
            // A refusal costs only this one descriptor; any other failure, an empty read included,
            // drops everything held for the process. A refused statm is treated like an ended
            // process.
            if (n < 0 && file != statmFile && refused(errno)) {
                // It lives on but may no longer be read (its owner changed).
                closeFd(*f, file);
                // The next 59 io reads are skipped and the 60th tries the file again.
                if (file == ioFile) f->ioReadsToSkip = refusedIoRetry - 1;
                return out;
            }
            // The process it was opened on has ended: none of its descriptors
            // or readings is of use any more. The pid may name another one now.
            forget(*f);
        } else if (file == ioFile && f->ioReadsToSkip > 0) {
            --f->ioReadsToSkip;
            return out;
        }
    }
    int error = 0;
    const int fd = openFile(pid, file, error);
    ssize_t n = fd < 0 ? -1 : preadRecord(fd, buf, size);
    if (n < 0 && fd >= 0) error = errno;
    if (n <= 0) {
        if (fd >= 0) ::close(fd);
        if (file == ioFile && n < 0 && refused(error)) entry(pid).ioReadsToSkip = refusedIoRetry - 1;
        return out;
    }
    out.bytes = n;
    // Stays valid to the end of the function: openFile below may trim, but it never adds or
    // removes entries.
    Files& e = entry(pid);
    if (file == statmFile) {
        // The process's own descriptor: readings are kept of the process it reads from now on.
        if (e.fds[statmFile] < 0 && primary_ + secondary_ < budget_) {
            e.fds[statmFile] = fd;
            ++primary_;
            out.ofKeptProcess = true;
        } else {
            ::close(fd);
        }
        return out;
    }
    char scratch[64];
    if (stand_) {
        if (e.fds[statmFile] >= 0) {
            // Of the kept process when it is still there after the reading.
            if (preadRecord(e.fds[statmFile], scratch, sizeof scratch) > 0) out.ofKeptProcess = true;
            else forget(e);
        } else if (primary_ + secondary_ < budget_) {
            // Its own descriptor, opened while the file just read still reads: the same process.
            int openError = 0;
            const int own = openFile(pid, statmFile, openError);
            // If fd still yields data after own was opened, its process was alive at that moment,
            // so the pid had not passed to another and both descriptors read the same process.
            if (own >= 0 && preadRecord(fd, scratch, sizeof scratch) > 0 && e.fds[statmFile] < 0) {
                e.fds[statmFile] = own;
                ++primary_;
                out.ofKeptProcess = true;
            } else if (own >= 0) {
                ::close(own);
            }
        }
    }
    const auto bit = static_cast<std::uint8_t>(1u << file);
    // Taken before the bit is set, so the first successful read gives false. With stand_ false
    // this does not matter and the first read may already keep its descriptor.
    const bool again = (e.readBefore & bit) != 0;
    e.readBefore |= bit;
    // Kept for a process read again (one that runs), out of what is left.
    if ((!stand_ || (out.ofKeptProcess && again)) && e.fds[file] < 0 && maySecondary()) {
        e.fds[file] = fd;
        ++secondary_;
    } else {
        ::close(fd);
    }
    return out;
}

// Serves stat and io alike through pointers to the members of Files to use. If a reading is kept
// at clock 5000, a call that finds 5000 returns it without touching the file; one that finds 9000
// reads the file and stores the result under 9000.
template <class T, class Seen, class Parse>
std::optional<T> KeptProcFiles::readStanding(std::int32_t pid, File file, std::uint64_t Files::*clock,
                                             Seen Files::*seen, Reading* how, Parse parse) {
    if (how) {
        how->stood = false;
        how->clockNs.reset();
    }
    std::lock_guard lock(lock_);
    // The clock is read before the file, so whatever the process does after
    // the reading moves it; only where the reading can be kept.
    std::uint64_t now = 0;
    if (stand_) {
        Files* f = find(pid);
        const bool kept = f && f->fds[statmFile] >= 0;
        const bool skipped = file == ioFile && f && f->fds[ioFile] < 0 && f->ioReadsToSkip > 0;
        // A process without a statm descriptor still qualifies while the budget has room, because
        // readFile may open one alongside this reading.
        const bool canKeep = !skipped && (kept || primary_ + secondary_ < budget_);
        const auto ranNs = !canKeep ? std::nullopt : how && how->ranNs ? how->ranNs : ProcSource::cpuClockNs(pid);
        if (ranNs) {
            now = *ranNs;
            if (how) how->clockNs = ranNs;
        }
        // The test for 0 is needed because a 0 in the entry means nothing is kept. With mayStand
        // false the clock is still taken, so the fresh reading can be stored.
        if (kept && now != 0 && f->*clock == now && (!how || how->mayStand)) {
            ++standing_;
            if (how) how->stood = true;
            if (file == statFile) f->ran = false;
            if constexpr (std::is_same_v<Seen, KeptStat>) return (f->*seen).reading(pid);
            else return f->*seen;
        }
    }
    char buf[1024];
    if (file == statFile) ++statReads_;
    const Read read = readFile(pid, file, buf, sizeof buf);
    if (read.bytes <= 0) return std::nullopt;
    std::optional<T> reading = parse(std::string_view(buf, static_cast<size_t>(read.bytes)));
    // An unparsed reading, or one not tied to the kept statm descriptor, is returned but not
    // stored. The entry is found again because readFile may have moved it.
    if (reading && now != 0 && read.ofKeptProcess)
        if (Files* f = find(pid)) {
            f->*clock = now;
            if constexpr (std::is_same_v<Seen, KeptStat>) (f->*seen).keep(*reading);
            else f->*seen = *reading;
            if (file == statFile) f->ran = true;
        }
    return reading;
}

std::optional<ProcStat> KeptProcFiles::stat(std::int32_t pid, Reading* how) {
    return readStanding<ProcStat>(pid, statFile, &Files::statClock, &Files::statSeen, how, [this](std::string_view text) {
        return parseProcStat(text, source_.ticksPerSecond_, source_.pageSize_);
    });
}

std::optional<ProcIo> KeptProcFiles::io(std::int32_t pid, Reading* how) {
    return readStanding<ProcIo>(pid, ioFile, &Files::ioClock, &Files::ioSeen, how, parseProcIo);
}

std::optional<ProcStatm> KeptProcFiles::statm(std::int32_t pid) {
    std::lock_guard lock(lock_);
    char buf[256];
    const Read read = readFile(pid, statmFile, buf, sizeof buf);
    if (read.bytes <= 0) return std::nullopt;
    return parseProcStatm(std::string_view(buf, static_cast<size_t>(read.bytes)), source_.pageSize_);
}

std::optional<KeptProcFiles::Footprint> KeptProcFiles::footprint(std::int32_t pid, const ProcessMark& mark,
                                                                 bool withSwap) {
    std::lock_guard lock(lock_);
    char buf[4096];
    const Read read = readFile(pid, statmFile, buf, 256);
    if (read.bytes <= 0) return std::nullopt;
    auto statm = parseProcStatm(std::string_view(buf, static_cast<size_t>(read.bytes)), source_.pageSize_);
    if (!statm) return std::nullopt;
    Footprint out{*statm, 0, std::nullopt};
    if (!withSwap) return out;
    // Any difference forces a fresh status read: with the same clock but resident memory down from
    // 80 to 60 MB, pages may have gone to swap.
    if (const Swap* swap = swapOf(pid); swap && read.ofKeptProcess && swap->mark.stillHolds(mark) &&
                                        swap->statm.residentBytes == statm->residentBytes &&
                                        swap->statm.sharedBytes == statm->sharedBytes) {
        ++standing_;
        out.swapBytes = swap->bytes;
        return out;
    }
    ++statusReads_;
    const Read status = readFile(pid, statusFile, buf, sizeof buf);
    if (status.bytes <= 0) return std::nullopt;  // ended meanwhile
    auto parsed = parseProcStatus(std::string_view(buf, static_cast<size_t>(status.bytes)));
    if (!parsed) return std::nullopt;
    out.swapBytes = parsed->swapBytes;
    out.uid = parsed->uid;
    // Both reads must be of the kept process; otherwise figures of two processes that had the same
    // pid could be stored under one mark.
    if (read.ofKeptProcess && status.ofKeptProcess) {
        Swap* swap = swapOf(pid);
        if (!swap) {
            auto at = std::lower_bound(swaps_.begin(), swaps_.end(), pid,
                                       [](const Swap& s, std::int32_t p) { return s.pid < p; });
            swap = &*swaps_.insert(at, Swap{pid, {}, {}, 0});
        }
        swap->mark = mark;
        swap->statm = *statm;
        swap->bytes = parsed->swapBytes;
    }
    return out;
}

std::optional<std::uint32_t> KeptProcFiles::ownerUid(std::int32_t pid) {
    std::lock_guard lock(lock_);
    char buf[4096];
    const Read status = readFile(pid, statusFile, buf, sizeof buf);
    if (status.bytes <= 0) return std::nullopt;
    auto parsed = parseProcStatus(std::string_view(buf, static_cast<size_t>(status.bytes)));
    if (!parsed) return std::nullopt;
    return parsed->uid;
}

// Survivors slide down in place: with 10, 20, 30 held and 10, 30 live, 20 is closed, 30 moves into
// its slot and the tail is erased. Files closes nothing when destroyed, so forget must run before
// an entry is overwritten.
void KeptProcFiles::keepOnly(const std::vector<std::int32_t>& live) {
    std::lock_guard lock(lock_);
    auto kept = files_.begin();
    for (auto& f : files_) {
        if (!std::binary_search(live.begin(), live.end(), f.pid)) {
            forget(f);
            continue;
        }
        if (&*kept != &f) *kept = std::move(f);
        ++kept;
    }
    files_.erase(kept, files_.end());
    std::erase_if(swaps_, [&](const Swap& swap) { return !std::binary_search(live.begin(), live.end(), swap.pid); });
    // With 100 entries left, a table shrinks only above a capacity of 456. beginPass reserves just
    // a sixteenth extra, so its reservation for files_ is not undone every pass.
    if (swaps_.capacity() > 2 * swaps_.size() + 256) swaps_.shrink_to_fit();
    // After a burst of processes, the room they took goes back.
    if (files_.capacity() > 2 * files_.size() + 256) files_.shrink_to_fit();
    listed_ = live.size();
    trim();
}

size_t KeptProcFiles::keptCount() const {
    std::lock_guard lock(lock_);
    return primary_ + secondary_;
}

// Counts attempts made by openFile, failed ones and the second try included.
size_t KeptProcFiles::openCount() const {
    std::lock_guard lock(lock_);
    return opens_;
}

size_t KeptProcFiles::standingCount() const {
    std::lock_guard lock(lock_);
    return standing_;
}

size_t KeptProcFiles::statReadCount() const {
    std::lock_guard lock(lock_);
    return statReads_;
}

// Failed reads count too, but those made by ownerUid do not.
size_t KeptProcFiles::statusReadCount() const {
    std::lock_guard lock(lock_);
    return statusReads_;
}

size_t KeptProcFiles::limit() const {
    std::lock_guard lock(lock_);
    return budget_;
}

}  // namespace tavro::platform
