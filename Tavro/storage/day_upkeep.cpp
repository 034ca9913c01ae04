/*
 * Deletes metrics files once the folder is over its size limit or the files are past their
 * retention, and sums the folder up in a StorageHealth. pruneIfNeeded decides from health(), whose
 * answer may come from the cache, while pruneOldestFiles measures the files again before it
 * deletes. A prune that deletes something drops the cached summary and writes an audit line. The
 * limits and the cache have separate locks, and neither is held while files are read or deleted.
 */
#include "day_upkeep.h"

#include "Tavro/model/display_format.h"
#include "Tavro/model/formatters.h"
#include "Tavro/storage/audit_log.h"
#include "Tavro/storage/file_facts.h"
#include "Tavro/storage/record_estimate.h"
#include "Tavro/storage/store_log.h"
#include "platform/fs_util.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace tavro::storage {

using namespace detail;
using namespace tavro::json;

namespace {
constexpr double bytesPerMB = 1024.0 * 1024.0;
constexpr size_t timestampWindow = 4096;
constexpr std::string_view timestampKey = R"("timestamp":")";

// Matches the key as plain text without parsing the JSON, so a space after the colon would hide
// it. A value cut off before its closing quote gives nullopt, not half a timestamp.
std::optional<std::string> timestampIn(std::string_view line) {
    auto at = line.find(timestampKey);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = line.substr(at + timestampKey.size());
    auto quote = rest.find('"');
    if (quote == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, quote));
}

std::string isoSeconds(SystemTime t) { return model::Formatters::iso8601().string(t); }

std::optional<std::string> firstTimestamp(const std::string& path) {
    int fd = platform::openRegularFileForReading(path);
    if (fd < 0) return std::nullopt;
    char buf[timestampWindow];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::string_view text(buf, static_cast<size_t>(n));
    // With no newline in the window, find gives npos and substr keeps the whole text, so a long
    // first line still yields a timestamp that lies near its start.
    return timestampIn(text.substr(0, text.find('\n')));
}

std::optional<std::string> lastTimestamp(const std::string& path) {
    int fd = platform::openRegularFileForReading(path);
    if (fd < 0) return std::nullopt;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size <= 0) {
        ::close(fd);
        return std::nullopt;
    }
    // A 10000-byte file is read from offset 5904; one of 4096 bytes or less is read whole, from 0.
    const off_t start = size > static_cast<off_t>(timestampWindow) ? size - static_cast<off_t>(timestampWindow) : 0;
    char buf[timestampWindow];
    ssize_t n = ::pread(fd, buf, static_cast<size_t>(size - start), start);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::string_view text(buf, static_cast<size_t>(n));
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    auto nl = text.rfind('\n');
    if (nl == std::string_view::npos && start > 0) return std::nullopt;  // the last line began before the window
    return timestampIn(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

}  // namespace

StorageHealth StorageHealth::fromJson(const Json& j) {
    StorageHealth h;
    h.pendingRecords = required<std::int64_t>(j, "pendingRecords");
    h.pendingSizeMB = required<double>(j, "pendingSizeMB");
    h.oldestRecordTimestamp = optional<std::string>(j, "oldestRecordTimestamp");
    h.newestRecordTimestamp = optional<std::string>(j, "newestRecordTimestamp");
    h.totalFilesCount = required<std::int64_t>(j, "totalFilesCount");
    h.lastWriteTimestamp = optional<std::string>(j, "lastWriteTimestamp");
    h.storageDirectory = required<std::string>(j, "storageDirectory");
    return h;
}

Json StorageHealth::toJson() const {
    Json j = Json::object();
    put(j, "pendingRecords", pendingRecords);
    put(j, "pendingSizeMB", pendingSizeMB);
    putOptional(j, "oldestRecordTimestamp", oldestRecordTimestamp);
    putOptional(j, "newestRecordTimestamp", newestRecordTimestamp);
    put(j, "totalFilesCount", totalFilesCount);
    putOptional(j, "lastWriteTimestamp", lastWriteTimestamp);
    put(j, "storageDirectory", storageDirectory);
    return j;
}

// Keeps references to the reader and the writer, so both must outlive this object.
DayFileUpkeep::DayFileUpkeep(const DayFileReader& reader, const DayFiles& writer, Clock clock)
    : reader_(reader), writer_(writer), clock_(std::move(clock)) {}

void DayFileUpkeep::setLimits(std::int64_t maxStorageMB, std::int64_t retentionDays) {
    std::lock_guard lock(limitsLock_);
    limits_ = {maxStorageMB, retentionDays};
}

// Returns a copy, so the caller gets a matching pair of limits and works on without the lock.
DayFileUpkeep::Limits DayFileUpkeep::limits() const {
    std::lock_guard lock(limitsLock_);
    return limits_;
}

void DayFileUpkeep::pruneIfNeeded() {
    const auto s = limits();
    const auto health = this->health();
    if (health.pendingSizeMB > static_cast<double>(s.maxStorageMB)) {
        char text[128];
        std::snprintf(text, sizeof text, "Storage size %.1fMB exceeds max %lldMB, pruning", health.pendingSizeMB,
                      static_cast<long long>(s.maxStorageMB));
        logInfo(text);
        // The gap leaves room to grow before the next prune: a 500 MB limit is pruned down to 400
        // MB.
        pruneOldestFiles(static_cast<double>(s.maxStorageMB) * 0.8);
    }
    pruneByAge();
}

void DayFileUpkeep::pruneOldestFiles(double targetMB) {
    auto files = reader_.metricsFiles();
    if (!files) return;
    const auto current = writer_.currentFile();
    // Start from the files' real sizes, not from a cached summary that may
    // predate an earlier prune.
    std::vector<std::optional<std::int64_t>> sizes;
    double currentMB = 0;
    for (const auto& f : *files) {
        sizes.push_back(fileSize(f));
        currentMB += static_cast<double>(sizes.back().value_or(0)) / bytesPerMB;
    }
    int count = 0;
    // Goes from the front, so the list must run from oldest to newest. Files of 300, 150 and 100
    // MB with a target of 400 lose only the first: 550 - 300 = 250.
    for (size_t i = 0; i < files->size(); ++i) {
        if (currentMB <= targetMB) break;
        // The current file counts towards the total but is not deleted, so the folder can stay
        // above the target.
        if (current && (*files)[i] == *current) continue;
        if (!sizes[i]) continue;
        ::unlink((*files)[i].c_str());
        ++count;
        currentMB -= static_cast<double>(*sizes[i]) / bytesPerMB;
    }
    if (count >= 1) {
        // The next check must see what is left, not the size before this prune.
        forgetHealth();
        writeAuditLine("prune_size", {{"files_deleted", std::to_string(count)},
                                {"reason", "exceeded_max_storage_mb"},
                                {"target_mb", model::shortestDecimal(targetMB)}});
    }
}

void DayFileUpkeep::pruneByAge() {
    const auto s = limits();
    const std::time_t nowSecs = std::chrono::system_clock::to_time_t(clock_());
    std::tm tm{};
    ::localtime_r(&nowSecs, &tm);
    // mktime accepts a day below 1 and carries it into the month before: 3 March less 7 gives day
    // -4, which is 24 February in a common year.
    tm.tm_mday -= s.retentionDays;  // calendar days in the local time zone
    // Lets mktime work out daylight saving for the earlier day; today's flag could move the cutoff
    // by an hour.
    tm.tm_isdst = -1;
    const std::time_t cutoffSecs = ::mktime(&tm);
    if (cutoffSecs == static_cast<std::time_t>(-1)) return;
    const auto cutoff = std::chrono::system_clock::from_time_t(cutoffSecs);

    auto files = reader_.metricsFiles();
    if (!files) return;
    const auto current = writer_.currentFile();
    int count = 0;
    for (const auto& f : *files) {
        if (current && f == *current) continue;
        auto created = creationTime(f);
        // A file of unknown age is kept, and so is one created exactly at the cutoff.
        if (!created || *created >= cutoff) continue;
        ::unlink(f.c_str());
        ++count;
    }
    if (count >= 1) {
        forgetHealth();
        writeAuditLine("prune_age", {{"files_deleted", std::to_string(count)},
                               {"retention_days", std::to_string(s.retentionDays)}});
    }
}

StorageHealth DayFileUpkeep::health() {
    const auto at = clock_();
    {
        std::lock_guard lock(cacheLock_);
        // The test against the cached time catches a clock set back: an hour back makes the age
        // negative, which is under the 30-second limit, and the old summary would be served until
        // the clock caught up.
        if (cachedHealth_ && healthCacheTimestamp_ && at - *healthCacheTimestamp_ < healthCacheValidity &&
            at >= *healthCacheTimestamp_)
            return *cachedHealth_;
    }
    StorageHealth h;
    h.storageDirectory = reader_.directory();
    auto files = reader_.metricsFiles();
    // A failed listing returns with just the directory filled in and isn't cached, so the next
    // call tries again.
    if (!files) return h;
    h.totalFilesCount = static_cast<std::int64_t>(files->size());
    std::int64_t bytes = 0;
    for (const auto& f : *files) bytes += fileSize(f).value_or(0);
    h.pendingSizeMB = static_cast<double>(bytes) / bytesPerMB;
    h.pendingRecords = estimatedRecords(bytes);
    if (!files->empty()) {
        h.oldestRecordTimestamp = firstTimestamp(files->front());
        h.newestRecordTimestamp = lastTimestamp(files->back());
    }
    if (auto current = writer_.currentFile()) {
        if (auto mtime = modificationTime(*current)) h.lastWriteTimestamp = isoSeconds(*mtime);
    }
    std::lock_guard lock(cacheLock_);
    cachedHealth_ = h;
    // Uses the time from before the scan, so the summary's age includes the scan itself.
    healthCacheTimestamp_ = at;
    return h;
}

void DayFileUpkeep::forgetHealth() {
    std::lock_guard lock(cacheLock_);
    cachedHealth_.reset();
    healthCacheTimestamp_.reset();
}

}  // namespace tavro::storage
