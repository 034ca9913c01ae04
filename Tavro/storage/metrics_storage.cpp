/*
 * Turns samples, alerts and watched-process events into one line of text each and hands that line
 * to the day file and the upload queue. The three save methods encode into a buffer of the calling
 * thread and meet in saveLine, which tries the day file first, then the queue, and only then
 * reports a day-file failure. The settings and the save counter sit behind configLock_;
 * updateConfig also passes the limits on to the day files, upkeep and queue. appendToCurrentFile
 * goes straight to the day file, past the switches and the queue.
 */
#include "metrics_storage.h"

#include "Tavro/model/formatters.h"
#include "Tavro/storage/folder_guard.h"
#include "Tavro/storage/store_files.h"
#include "platform/fs_util.h"
#include "platform/text.h"

#include <algorithm>
#include <exception>
#include <tuple>
#include <system_error>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro::storage {

using namespace detail;

namespace {

// HOME wins when it is an absolute path; otherwise the password entry of the real user id is tried
// under the same test. Empty means neither gave one.
std::string homeDirectory() {
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') return h;
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buf[4096];
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0] == '/')
        return result->pw_dir;
    return {};
}

// An XDG folder variable counts only when it holds an absolute path.
std::string xdgFolder(const char* variable, const char* fallbackBelowHome) {
    if (const char* v = std::getenv(variable); v && v[0] == '/') return v;
    const auto home = homeDirectory();
    if (home.empty()) return {};
    return home + "/" + fallbackBelowHome;
}

}  // namespace

StorageLocation StorageLocation::standard() {
    const auto data = xdgFolder("XDG_DATA_HOME", ".local/share");
    // Empty only when the variable holds no absolute path and no home folder is known. There is
    // then nowhere to put the store, and the process ends.
    if (data.empty()) {
        std::fputs("Application Support directory unavailable\n", stderr);
        std::abort();
    }
    const auto state = xdgFolder("XDG_STATE_HOME", ".local/state");
    if (state.empty()) {
        std::fputs("Library directory unavailable\n", stderr);
        std::abort();
    }
    return {data + "/Tavro Endpoint", state + "/Tavro Endpoint"};
}

MetricsStorage::MetricsStorage(const MonitorConfig& config) : MetricsStorage(config, StorageLocation::standard()) {}

// Members are built in the order the class declares them, and several rely on it:
// metricsDirectory_ is made from baseDirectory_, day_ and queue_ take the clock and file layer
// once their defaults are filled in, and upkeep_ is given reader_ and day_. Keep that order when
// adding a member.
MetricsStorage::MetricsStorage(const MonitorConfig& config, StorageLocation location, Clock clock,
                               std::shared_ptr<StoreFiles> files)
    : baseDirectory_(std::move(location.baseDirectory)),
      metricsDirectory_(baseDirectory_ + "/metrics"),
      logsDirectory_(std::move(location.logsDirectory)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      files_(files ? std::move(files) : StoreFiles::standard()),
      folders_(std::make_shared<FolderGuard>(baseDirectory_, files_)),
      day_(baseDirectory_, metricsDirectory_, clock_, [this] { ensureDirectoriesExist(); }, files_),
      reader_(metricsDirectory_, folders_),
      upkeep_(reader_, day_, clock_),
      queue_(baseDirectory_, baseDirectory_ + "/upload", clock_, folders_, files_),
      config_(config) {
    day_.setHourly(config.rotationPolicy == "hourly");
    upkeep_.setLimits(config.maxStorageMB, config.retentionDays);
    queue_.setMaxStorageMB(config.maxStorageMB);
    try {
        ensureDirectoriesExist();
    } catch (const std::exception&) {
        // The save operations try again and report the failure.
    }
}

MetricsStorage::~MetricsStorage() = default;

SystemTime MetricsStorage::now() const { return clock_(); }

void MetricsStorage::updateConfig(const MonitorConfig& config) {
    {
        std::lock_guard lock(configLock_);
        config_ = config;
    }
    // The lock covers only the copy above. The parts are told after it is released, so a save
    // running meanwhile may still meet the old limits in them.
    day_.setHourly(config.rotationPolicy == "hourly");
    upkeep_.setLimits(config.maxStorageMB, config.retentionDays);
    queue_.setMaxStorageMB(config.maxStorageMB);
}

MonitorConfig MetricsStorage::config() const {
    std::lock_guard lock(configLock_);
    return config_;
}

void MetricsStorage::ensureDirectoriesExist() {
    ensureDataFolder(*files_, baseDirectory_);
    ensureDataFolder(*files_, metricsDirectory_);
    // The file log reports its own failures; a logs folder that cannot be
    // made never stops the metrics from being stored.
    (void)platform::ensureDirectory(logsDirectory_, 0700);
}

std::optional<std::string> MetricsStorage::currentMetricsFile() const { return day_.currentFile(); }

std::int64_t MetricsStorage::heldForDayFile() const { return day_.heldLineCount(); }

void MetricsStorage::close() { day_.close(); }

void MetricsStorage::appendToCurrentFile(std::string_view line) { day_.appendChecked(line); }

MetricsStorage::Switches MetricsStorage::switches() const {
    // Both switches are read under one lock, so they come from the same settings.
    std::lock_guard lock(configLock_);
    return {config_.storageEnabled, config_.uploadEnabled};
}

namespace {

// Each thread encodes its lines into a buffer of its own, kept between saves.
std::string& lineBuffer() {
    thread_local std::string buffer;
    // The returned reference is good until the same thread asks again, which empties the same
    // string.
    buffer.clear();
    return buffer;
}

}  // namespace

// `line` ends with its line feed; the codecs only write well-formed UTF-8.
bool MetricsStorage::saveLine(std::string_view line, LineKind kind) {
    Switches s = switches();
    if (!s.storageEnabled) return false;
    // Two destinations: whatever happens to the day file, the queue still gets
    // the line, and the other way round.
    std::exception_ptr dayFileFailure;
    try {
        // The write path makes and checks the folders.
        day_.append(line);
    } catch (...) {
        // Held back until the queue has had its turn, then thrown again below.
        dayFileFailure = std::current_exception();
    }

    const char* what = kind == LineKind::sample ? "metrics" : kind == LineKind::alert ? "alert" : "watched";
    if (kind != LineKind::sample) s = switches();  // event saves read the switch again after the append
    if (s.uploadEnabled) queue_.queueStoredLine(line, what);
    // Thrown before the counter below, so a failed sample save does not bring the next prune check
    // nearer.
    if (dayFileFailure) std::rethrow_exception(dayFileFailure);
    if (kind != LineKind::sample) return true;

    bool pruneDue = false;
    {
        std::lock_guard lock(configLock_);
        // Only samples get this far. The tenth one resets the counter under the lock, so of
        // several threads saving at once just one takes on that check. Pruning itself runs after
        // the lock is released and does not hold up readers of the settings.
        if (++saveCount_ >= pruneCheckInterval) {
            saveCount_ = 0;
            pruneDue = true;
        }
    }
    if (pruneDue) upkeep_.pruneIfNeeded();
    return true;
}

bool MetricsStorage::save(const SystemMetrics& metrics) {
    // Spares the encoding while storage is off; saveLine reads the switch again, as the settings
    // may change in between.
    if (!switches().storageEnabled) return false;
    std::string& line = lineBuffer();
    model::lines::append(line, metrics);
    line += '\n';
    return saveLine(line, LineKind::sample);
}

bool MetricsStorage::saveWatchedProcessEvent(const core::WatchedProcessMetrics& watched, const std::string& hostname) {
    if (!switches().storageEnabled) return false;
    WatchedProcessEvent event;
    event.timestamp = model::Formatters::iso8601WithFractionalSeconds().string(now());
    event.hostname = hostname;
    event.watched = watched;
    std::string& line = lineBuffer();
    model::lines::append(line, event);
    line += '\n';
    return saveLine(line, LineKind::watched);
}

bool MetricsStorage::saveAlertEvent(const AlertEvent& event) {
    if (!switches().storageEnabled) return false;
    std::string& line = lineBuffer();
    appendAlertEvent(line, event);
    line += '\n';
    return saveLine(line, LineKind::alert);
}

void MetricsStorage::clearAll() {
    day_.close();
    auto files = reader_.metricsFiles();
    if (!files) return;
    for (const auto& f : *files) files_->unlink(f);
    // The remembered file and health describe files that were just deleted, so both are dropped.
    day_.forgetCurrentFile();
    upkeep_.forgetHealth();
    queue_.clear();
    logAudit("clear_all", {{"files_deleted", std::to_string(files->size())}});
}

void MetricsStorage::logAudit(const std::string& action, const AuditDetails& details) {
    writeAuditLine(action, details);
}


}  // namespace tavro::storage
