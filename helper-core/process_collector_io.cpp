// Per-process disk rates and network byte counts of the process collector.
#include "helper-core/package_log.h"
#include "helper-core/process_collector.h"
#include "platform/subprocess.h"
#include "platform/text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

namespace tavro::core {

namespace {

// An optional "+" or "-", then decimal digits only; empty text or overflow fails.
bool parseSigned(std::string_view s, std::int64_t& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return false;
    if (s.front() == '-' && s.size() == 1) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
    return r;
}

size_t clampLimit(std::int64_t limit, std::int64_t factor) {
    if (limit <= 0) return 0;
    if (limit > std::numeric_limits<std::int64_t>::max() / factor) return std::numeric_limits<size_t>::max();
    return static_cast<size_t>(limit * factor);
}

}  // namespace

std::string ProcessCollector::defaultNetworkToolPath() {
    auto dir = platform::currentExecutableDirectory();
    if (!dir) return {};
    return *dir == "/" ? "/tavro-nettop" : *dir + "/tavro-nettop";
}

std::vector<ProcessDiskInfo> ProcessCollector::collectDiskStats(std::int64_t limit) {
    const std::uint64_t now = source_.monotonicNs();
    auto pids = source_.listPids();
    if (!pids || pids->empty()) return {};

    struct Row {
        std::int32_t pid;
        std::string name;
        std::uint64_t read, written;
    };
    std::vector<Row> rows;
    rows.reserve(pids->size());
    for (std::int32_t pid : *pids) {
        if (pid < 1) continue;
        auto io = source_.io(pid);
        if (!io) continue;  // gone, or not ours to read
        if (io->readBytes == 0 && io->writeBytes == 0) continue;
        auto name = source_.name(pid);
        if (!name || name->empty()) continue;
        rows.push_back({pid, std::move(*name), io->readBytes, io->writeBytes});
    }

    std::unordered_map<std::int32_t, DiskCounters> baseline;
    baseline.reserve(rows.size());
    for (const auto& r : rows) baseline[r.pid] = {r.read, r.written};

    std::unordered_map<std::int32_t, DiskCounters> old;
    std::optional<std::uint64_t> oldTime;
    {
        std::lock_guard lock(diskIOLock_);
        old.swap(diskIOBaseline_);
        diskIOBaseline_ = std::move(baseline);
        oldTime = diskIOBaselineTime_;
        diskIOBaselineTime_ = now;
    }
    if (!oldTime || now <= *oldTime) return {};
    const double elapsed = static_cast<double>(now - *oldTime) / 1e9;
    if (!(elapsed > 0.1)) return {};

    std::vector<ProcessDiskInfo> out;
    for (const auto& r : rows) {
        auto it = old.find(r.pid);
        if (it == old.end() || r.read < it->second.bytesRead || r.written < it->second.bytesWritten) continue;
        double readRate = static_cast<double>(r.read - it->second.bytesRead) / elapsed;
        double writeRate = static_cast<double>(r.written - it->second.bytesWritten) / elapsed;
        if (!(readRate > 0) && !(writeRate > 0)) continue;
        out.push_back({r.pid, r.name, roundOneDecimal(readRate), roundOneDecimal(writeRate)});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.totalBytesPerSec() > b.totalBytesPerSec(); });
    {
        std::lock_guard lock(cachedStatsLock_);
        lastDiskStats_ = out;
    }
    out.resize(std::min(out.size(), clampLimit(limit, 4)));
    return out;
}

std::vector<ProcessNetworkInfo> ProcessCollector::collectNetworkStats(std::int64_t limit) {
    bool start = false;
    {
        std::lock_guard lock(isCollectingNetworkLock_);
        if (!isCollectingNetwork_) {
            isCollectingNetwork_ = true;
            start = true;
        }
    }
    if (start) {
        platform::WorkerPool::shared().async(platform::weakly(shared_from_this(), [](ProcessCollector& self) {
            self.runNettopCollection();
            std::lock_guard lock(self.isCollectingNetworkLock_);
            self.isCollectingNetwork_ = false;
        }));
    }
    std::vector<ProcessNetworkInfo> copy;
    {
        std::lock_guard lock(cachedStatsLock_);
        copy = lastNetworkStats_;
    }
    std::stable_sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) {
        return saturatingAdd(a.bytesIn, a.bytesOut) > saturatingAdd(b.bytesIn, b.bytesOut);
    });
    copy.resize(std::min(copy.size(), clampLimit(limit, 1)));
    return copy;
}

bool ProcessCollector::isCollectingNetwork() const {
    std::lock_guard lock(isCollectingNetworkLock_);
    return isCollectingNetwork_;
}

void ProcessCollector::runNettopCollection() {
    auto output = runSubprocessWithTimeout(networkToolPath_, networkToolArguments_, networkToolTimeout_);
    if (!output) return;
    applyNettopOutput(*output);
}

bool ProcessCollector::applyNettopOutput(const std::string& output) {
    if (!platform::isValidUtf8(output)) {
        PackageLog::warning("Failed to decode nettop output");
        return false;
    }
    auto lines = split(output, '\n');
    auto header = split(lines.front(), ',');
    auto inAt = std::find(header.begin(), header.end(), "bytes_in");
    auto outAt = std::find(header.begin(), header.end(), "bytes_out");
    if (inAt == header.end() || outAt == header.end()) {
        PackageLog::warning("Failed to find bytes_in/bytes_out columns in nettop header");
        return false;
    }
    const size_t inIndex = static_cast<size_t>(inAt - header.begin());
    const size_t outIndex = static_cast<size_t>(outAt - header.begin());
    const size_t maxIndex = std::max(inIndex, outIndex);

    struct Row {
        std::int64_t pid;
        std::string name;
        std::int64_t in, out;
    };
    std::vector<Row> rows;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.empty()) continue;
        auto fields = split(line, ',');
        if (fields.size() <= maxIndex || fields.size() < 2) continue;
        std::int64_t in = 0, out = 0, pid = 0;
        if (!parseSigned(fields[inIndex], in) || !parseSigned(fields[outIndex], out)) continue;
        std::vector<std::string_view> pieces;
        for (auto piece : split(fields[1], '.'))
            if (!piece.empty()) pieces.push_back(piece);
        if (pieces.empty() || !parseSigned(pieces.back(), pid)) continue;
        // Pids are positive 32-bit numbers here; anything else cannot be a process.
        if (pid < 1 || pid > std::numeric_limits<std::int32_t>::max()) continue;
        std::string name;
        for (size_t k = 0; k + 1 < pieces.size(); ++k) {
            if (k) name += '.';
            name += pieces[k];
        }
        if (auto procName = source_.name(static_cast<std::int32_t>(pid)); procName && !procName->empty())
            name = *procName;
        rows.push_back({pid, std::move(name), in, out});
    }

    std::unordered_map<std::int64_t, NetworkCounters> old;
    {
        std::lock_guard lock(networkBaselineLock_);
        old = networkBaseline_;
    }
    // The tool prints cumulative counters in every sample, so a pid's last row
    // holds its newest figures: it alone is measured, once per run.
    std::unordered_map<std::int64_t, size_t> lastRow;
    std::unordered_map<std::int64_t, NetworkCounters> baseline;
    for (size_t i = 0; i < rows.size(); ++i) {
        lastRow[rows[i].pid] = i;
        baseline[rows[i].pid] = {rows[i].in, rows[i].out};
    }
    std::vector<ProcessNetworkInfo> result;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        if (lastRow[r.pid] != i) continue;
        auto it = old.find(r.pid);
        if (it == old.end()) continue;
        std::int64_t dIn = 0, dOut = 0;
        if (__builtin_sub_overflow(r.in, it->second.bytesIn, &dIn) || dIn < 0) dIn = 0;
        if (__builtin_sub_overflow(r.out, it->second.bytesOut, &dOut) || dOut < 0) dOut = 0;
        if (dIn > 0 || dOut > 0) result.push_back({r.pid, r.name, dIn, dOut});
    }
    {
        std::lock_guard lock(networkBaselineLock_);
        networkBaseline_ = std::move(baseline);
    }
    {
        std::lock_guard lock(cachedStatsLock_);
        lastNetworkStats_ = std::move(result);
    }
    return true;
}

std::optional<std::string> ProcessCollector::runSubprocessWithTimeout(const std::string& executablePath,
                                                                      const std::vector<std::string>& arguments,
                                                                      double timeoutSeconds) {
    platform::SubprocessOptions options;
    options.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::max(0.0, timeoutSeconds) * 1000.0));
    auto result = platform::runSubprocess(executablePath, arguments, options);
    if (!result.started) {
        PackageLog::error("Failed to run " + executablePath, result.startError);
        return std::nullopt;
    }
    if (result.timedOut) {
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, timeoutSeconds);
        std::string seconds(buf, ec == std::errc() ? end : buf);
        if (seconds.find_first_of(".e") == std::string::npos) seconds += ".0";
        PackageLog::warning("Subprocess " + executablePath + " timed out after " + seconds + "s, terminating");
        return std::nullopt;
    }
    return std::move(result.standardOutput);
}

}  // namespace tavro::core
