#include "platform/kept_proc_files.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tavro::platform {

namespace {

// One pread from the start: a proc file makes its record afresh for a read at offset 0.
ssize_t preadRecord(int fd, char* buf, size_t size) {
    for (;;) {
        ssize_t n = ::pread(fd, buf, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

size_t defaultKeptLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    // Half the soft limit, so the rest of the program never runs short.
    const rlim_t soft = rl.rlim_cur == RLIM_INFINITY ? rlim_t(1) << 20 : rl.rlim_cur;
    return static_cast<size_t>(std::min<rlim_t>(soft / 2, rlim_t(1) << 16));
}

}  // namespace

KeptProcFiles::KeptProcFiles(ProcSource source, size_t limit, Readings readings)
    : source_(std::move(source)),
      keep_(source_.isProcFileSystem()),
      stand_(keep_ && readings == Readings::mayStand),
      limit_(limit ? limit : defaultKeptLimit()) {}

KeptProcFiles::~KeptProcFiles() {
    for (auto& [pid, f] : files_) closeFiles(f);
}

void KeptProcFiles::closeFiles(Files& f) {
    for (int* fd : {&f.stat, &f.io, &f.statm, &f.status})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
            --kept_;
        }
}

ssize_t KeptProcFiles::readKept(std::int32_t pid, int Files::*which, const char* name, char* buf, size_t size,
                               std::uint8_t Files::*skip) {
    if (!keep_) return source_.readPidFile(pid, name, buf, size);
    auto it = files_.find(pid);
    if (it != files_.end() && it->second.*which >= 0) {
        ssize_t n = preadRecord(it->second.*which, buf, size);
        if (n > 0) return n;
        // The process it was opened on has ended (or can no longer be read):
        // none of its descriptors is of use any more.
        closeFiles(it->second);
        files_.erase(it);
    } else if (skip && it != files_.end() && it->second.*skip > 0) {
        --(it->second.*skip);
        return -1;
    }
    ++opens_;
    int fd = ::open(source_.pidPath(pid, name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (skip && (errno == EACCES || errno == EPERM)) files_[pid].*skip = refusedIoRetry - 1;
        return -1;
    }
    ssize_t n = preadRecord(fd, buf, size);
    if (n <= 0 || kept_ >= limit_) {
        ::close(fd);
        return n > 0 ? n : -1;
    }
    files_[pid].*which = fd;
    ++kept_;
    return n;
}

template <class T, class Parse>
std::optional<T> KeptProcFiles::readStanding(std::int32_t pid, int Files::*which, const char* name,
                                             ProcessMark Files::*mark, T Files::*seen, std::uint8_t Files::*skip,
                                             Reading* how, Parse parse) {
    if (how) {
        how->stood = false;
        how->clockNs.reset();
    }
    std::lock_guard lock(lock_);
    // The clock is read before the file, so whatever the process does after the
    // reading moves it. Only a reading through a kept descriptor is kept: the
    // descriptor's failing read is what tells an ended process (whose pid may
    // be reused).
    ProcessMark now;
    if (stand_) {
        auto it = files_.find(pid);
        const bool kept = it != files_.end() && it->second.*which >= 0;
        const bool willKeep = kept || (kept_ < limit_ && !(skip && it != files_.end() && it->second.*skip > 0));
        auto ranNs = !willKeep ? std::nullopt : how && how->ranNs ? how->ranNs : ProcSource::cpuClockNs(pid);
        if (ranNs) {
            now.cpuClockNs = *ranNs;
            if (how) how->clockNs = ranNs;
        }
        if (kept && (it->second.*mark).stillHolds(now) && (!how || how->mayStand)) {
            ++standing_;
            if (how) how->stood = true;
            return it->second.*seen;
        }
    }
    char buf[1024];
    ssize_t n = readKept(pid, which, name, buf, sizeof buf, skip);
    if (n <= 0) return std::nullopt;
    std::optional<T> reading = parse(std::string_view(buf, static_cast<size_t>(n)));
    if (reading && now.cpuClockNs) {
        auto it = files_.find(pid);
        if (it != files_.end() && it->second.*which >= 0) {
            it->second.*mark = now;
            it->second.*seen = *reading;
        }
    }
    return reading;
}

std::optional<ProcStat> KeptProcFiles::stat(std::int32_t pid, Reading* how) {
    return readStanding(pid, &Files::stat, "stat", &Files::statMark, &Files::statSeen, nullptr, how,
                        [this](std::string_view text) {
                            return parseProcStat(text, source_.ticksPerSecond_, source_.pageSize_);
                        });
}

std::optional<ProcIo> KeptProcFiles::io(std::int32_t pid, Reading* how) {
    return readStanding(pid, &Files::io, "io", &Files::ioMark, &Files::ioSeen, &Files::ioReadsToSkip, how,
                        parseProcIo);
}

std::optional<ProcStatm> KeptProcFiles::statm(std::int32_t pid) {
    std::lock_guard lock(lock_);
    char buf[256];
    ssize_t n = readKept(pid, &Files::statm, "statm", buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    return parseProcStatm(std::string_view(buf, static_cast<size_t>(n)), source_.pageSize_);
}

std::optional<KeptProcFiles::Footprint> KeptProcFiles::footprint(std::int32_t pid, const ProcessMark& mark,
                                                                 bool withSwap) {
    std::lock_guard lock(lock_);
    char buf[4096];
    ssize_t n = readKept(pid, &Files::statm, "statm", buf, 256);
    if (n <= 0) return std::nullopt;
    auto statm = parseProcStatm(std::string_view(buf, static_cast<size_t>(n)), source_.pageSize_);
    if (!statm) return std::nullopt;
    Footprint out{*statm, 0, std::nullopt};
    if (!withSwap) return out;
    auto it = files_.find(pid);
    if (it != files_.end() && it->second.statm >= 0 && it->second.swapMark.stillHolds(mark) &&
        it->second.swapStatm.residentBytes == statm->residentBytes &&
        it->second.swapStatm.sharedBytes == statm->sharedBytes) {
        ++standing_;
        out.swapBytes = it->second.swapSeen;
        return out;
    }
    ++statusReads_;
    n = readKept(pid, &Files::status, "status", buf, sizeof buf);
    if (n <= 0) return std::nullopt;  // ended meanwhile
    auto status = parseProcStatus(std::string_view(buf, static_cast<size_t>(n)));
    if (!status) return std::nullopt;
    out.swapBytes = status->swapBytes;
    out.uid = status->uid;
    // Kept only where the statm descriptor is kept: its failing read tells an ended process.
    it = files_.find(pid);
    if (it != files_.end() && it->second.statm >= 0) {
        it->second.swapMark = mark;
        it->second.swapStatm = *statm;
        it->second.swapSeen = status->swapBytes;
    }
    return out;
}

void KeptProcFiles::keepOnly(const std::vector<std::int32_t>& live) {
    std::lock_guard lock(lock_);
    for (auto it = files_.begin(); it != files_.end();) {
        if (std::binary_search(live.begin(), live.end(), it->first)) {
            ++it;
            continue;
        }
        closeFiles(it->second);
        it = files_.erase(it);
    }
}

size_t KeptProcFiles::keptCount() const {
    std::lock_guard lock(lock_);
    return kept_;
}

size_t KeptProcFiles::openCount() const {
    std::lock_guard lock(lock_);
    return opens_;
}

size_t KeptProcFiles::standingCount() const {
    std::lock_guard lock(lock_);
    return standing_;
}

size_t KeptProcFiles::statusReadCount() const {
    std::lock_guard lock(lock_);
    return statusReads_;
}

}  // namespace tavro::platform
