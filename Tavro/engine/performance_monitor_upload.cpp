// Upload runs, the connection test and the wake path of the performance monitor.
#include "Tavro/engine/performance_monitor.h"
#include "Tavro/engine/performance_monitor_internal.h"

#include "Tavro/model/logger.h"
#include "Tavro/model/metrics_watched.h"
#include "platform/fs_util.h"

#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace tavro::engine {

using model::Logger;
using model::MonitorConfig;
using Category = model::LogCategory;

namespace {

std::string fileName(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The endpoint as it may be written to a log: no user information, no query.
std::string endpointForLog(const std::string& endpoint) {
    QUrl url(QString::fromStdString(endpoint));
    if (!url.isValid()) return {};
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString().toStdString();
}

std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

// One line of a queue file as a collector event: a watched-process line, a
// sample or an alert line; nullopt for anything else.
std::optional<UploadRecord> decodeQueuedLine(std::string_view line) {
    json::Json j;
    try {
        j = json::parse(line);
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
    if (!j.is_object()) return std::nullopt;
    try {
        auto w = model::WatchedProcessEvent::fromJson(j);
        return UploadRecord{w.toJson(), w.timestamp, w.hostname};
    } catch (const std::exception&) {
    }
    try {
        auto s = model::SystemMetrics::fromJson(j);
        return UploadRecord{s.toJson(), s.timestamp, s.hostname};
    } catch (const std::exception&) {
    }
    try {
        auto a = storage::AlertEvent::fromJson(j);
        return UploadRecord{a.toJson(), storage::formatAlertDate(a.timestamp), a.hostname};
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::string connectionFailureText(const UploadError& e) {
    switch (e.kind) {
    case UploadError::Kind::certificateUntrusted: return "SSL certificate not trusted — try disabling Verify SSL";
    case UploadError::Kind::timedOut: return "Connection timed out";
    case UploadError::Kind::unreachable: return "Endpoint unreachable";
    default: return e.description;
    }
}

}  // namespace

bool UploadError::isPermanentForBatch() const {
    switch (kind) {
    case Kind::http:
        // 401 and 403 say the token is wrong; that fails every batch alike.
        return code >= 400 && code < 500 && code != 408 && code != 429 && code != 401 && code != 403;
    case Kind::rejected:
        // 1-4: token disabled, missing or invalid; 7: unknown index;
        // 9: server busy. Those are not the batch's fault.
        return code > 0 && !(code >= 1 && code <= 4) && code != 7 && code != 9;
    default: return false;
    }
}

// --- manual and timed runs -------------------------------------------------------

void PerformanceMonitor::uploadNow() {
    const MonitorConfig c = config();
    if (!c.uploadEnabled) {
        setLastError(std::string("Upload not enabled"));
        Logger::warning("Upload skipped: Upload not enabled", Category::network);
        return;
    }
    if (!isUploading_) performUpload();
}

void PerformanceMonitor::performUpload() {
    const MonitorConfig c = config();
    if (!c.uploadEnabled) return;
    if (!hecClient_) {
        setLastError(std::string("HEC not configured"));
        Logger::warning("Upload failed: HEC not configured", Category::network);
        audit("upload_failed", {{"reason", "hec_not_configured"}});
        return;
    }
    if (isUploading_) return;

    std::vector<std::string> files = storage_->swapPendingFileForUpload();
    Logger::debug("Upload check: found " + std::to_string(files.size()) + " files in upload queue",
                  Category::network);
    if (files.empty()) {
        Logger::debug("Upload skipped: no files in upload queue", Category::network);
        return;
    }
    isUploading_ = true;
    emit uploadStatusChanged();

    auto client = hecClient_;
    auto store = storage_;
    auto shared = shared_;
    auto life = life_;
    platform::WorkerPool::shared().async([files = std::move(files), client, store, shared, life] {
        RunResult result = uploadFiles(files, *client, *store, *shared);
        life->post([result](PerformanceMonitor& m) { m.finalizeUpload(result); });
    });
}

PerformanceMonitor::RunResult PerformanceMonitor::uploadFiles(const std::vector<std::string>& files,
                                                             UploadClient& client, storage::MetricsStorage& store,
                                                             const Shared& shared) {
    const auto started = std::chrono::steady_clock::now();
    RunResult run;
    bool aborted = false;
    for (const auto& file : files) {
        FileResult r = uploadSingleFile(file, client);
        run.sent += r.sent;
        run.failed += r.failed;
        if (r.failed >= 1) {
            Logger::warning("Upload failed for " + fileName(file) + " (" + std::to_string(r.failed) +
                                " records) — aborting batch, all files retained",
                            Category::network);
            aborted = true;
            run.failedFile = file;
            run.permanent = r.error && r.error->isPermanentForBatch();
            run.failure = r.error ? r.error->description : std::string();
            break;
        }
        if (r.remove) {
            store.deleteUploadQueueFile(file);
            ++run.deleted;
        }
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1f", elapsed);
    store.logAudit("upload", {{"records_uploaded", std::to_string(run.sent)},
                              {"records_failed", std::to_string(run.failed)},
                              {"files_deleted", std::to_string(run.deleted)},
                              {"files_attempted", std::to_string(files.size())},
                              {"aborted", std::string(aborted ? "true" : "false")},
                              {"duration_seconds", std::string(duration)},
                              {"endpoint", endpointForLog(shared.configCopy().hecEndpoint)}});
    return run;
}

PerformanceMonitor::FileResult PerformanceMonitor::uploadSingleFile(const std::string& file, UploadClient& client) {
    FileResult result;
    auto text = readWholeFile(file);
    if (!text) {
        Logger::warning("Failed to read file for upload: " + fileName(file), Category::network);
        return result;  // kept for the next run
    }

    // Records with their line text, in file order; a line break of either
    // kind ends a line, empty pieces are dropped.
    std::vector<std::pair<UploadRecord, std::string_view>> records;
    std::string_view all(*text);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = all.size();
        std::string_view line = all.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) continue;
        if (auto record = decodeQueuedLine(line)) records.emplace_back(std::move(*record), line);
    }
    if (records.empty()) {
        // Nothing in it can ever be sent: done with it.
        result.remove = true;
        return result;
    }

    size_t next = 0;
    while (next < records.size()) {
        // One request: records up to the byte bound (always at least one).
        size_t bytes = 0;
        size_t end = next;
        std::vector<UploadRecord> batch;
        while (end < records.size() && (batch.empty() || bytes + records[end].second.size() <= kMaxRequestBytes)) {
            bytes += records[end].second.size();
            batch.push_back(records[end].first);
            ++end;
        }
        const size_t count = batch.size();
        UploadClient::Result sent = client.sendBatch(std::move(batch));
        if (sent.error) {
            const std::int64_t remaining = static_cast<std::int64_t>(records.size() - next);
            Logger::error("Failed to upload batch (" + std::to_string(remaining) +
                              " records): " + sent.error->description,
                          Category::network);
            result.failed = remaining;
            result.error = sent.error;
            if (next > 0) {
                // Keep only what the collector has not accepted, so the next
                // run does not send the accepted part again.
                std::string rest;
                for (size_t i = next; i < records.size(); ++i) {
                    rest.append(records[i].second);
                    rest.push_back('\n');
                }
                auto err = platform::writeFileAtomic(file, rest, 0600);
                if (!err.empty()) Logger::warning("Failed to trim upload queue file: " + err, Category::network);
            }
            return result;
        }
        result.sent += static_cast<std::int64_t>(count);
        next = end;
    }
    result.remove = true;
    return result;
}

void PerformanceMonitor::finalizeUpload(const RunResult& result) {
    lastUploadDate_ = now();
    lastUploadCount_ = result.sent;
    totalUploadedCount_ += result.sent;
    isUploading_ = false;
    emit uploadStatusChanged();
    updateStorageStatus();
    if (result.failed < 1) setLastError(std::nullopt);
    else setLastError("Failed to upload " + std::to_string(result.failed) + " records");
    Logger::info("Upload complete: " + std::to_string(result.sent) + " records from " +
                     std::to_string(result.deleted) + " files, " + std::to_string(result.failed) + " failed",
                 Category::network);
    setAsideIfRejectedForGood(result);
}

// A batch the collector refuses for good would stop every later upload: after
// repeated refusals it is moved aside (kept, renamed) so the queue flows again.
void PerformanceMonitor::setAsideIfRejectedForGood(const RunResult& result) {
    if (!result.failedFile) return;
    const std::string& file = *result.failedFile;
    if (!result.permanent) {
        rejections_.erase(file);
        return;
    }
    if (++rejections_[file] < kMaxPermanentRejections) return;
    rejections_.erase(file);
    const std::string target = folderOf(file) + "/rejected-" + fileName(file);
    if (::rename(file.c_str(), target.c_str()) != 0) {
        Logger::error("Failed to set aside rejected upload batch " + fileName(file), Category::network);
        return;
    }
    Logger::error("Upload batch " + fileName(file) + " set aside as " + fileName(target) + " after " +
                      std::to_string(kMaxPermanentRejections) + " rejections: " + result.failure,
                  Category::network);
    updateStorageStatus();
}

// --- connection test ---------------------------------------------------------------

void PerformanceMonitor::testConnection() {
    connectionStatus_ = {ConnectionStatus::State::testing, {}};
    emit connectionStatusChanged();
    const MonitorConfig c = config();
    if (!c.uploadEnabled) {
        connectionStatus_ = ConnectionStatus::failed("Upload not enabled");
        emit connectionStatusChanged();
        return;
    }
    if (!hecClient_) {
        connectionStatus_ = ConnectionStatus::failed("HEC not configured");
        emit connectionStatusChanged();
        return;
    }
    auto client = hecClient_;
    auto life = life_;
    platform::WorkerPool::shared().async([client, life] {
        std::optional<UploadError> error = client->testConnection();
        life->post([error](PerformanceMonitor& m) {
            m.connectionStatus_ = error ? ConnectionStatus::failed(connectionFailureText(*error))
                                        : ConnectionStatus{ConnectionStatus::State::connected, {}};
            emit m.connectionStatusChanged();
        });
    });
}

void PerformanceMonitor::resetCounters() {
    successCount_ = 0;
    errorCount_ = 0;
    emit countersChanged();
    setLastError(std::nullopt);
}

// --- wake from sleep -----------------------------------------------------------------

void PerformanceMonitor::handleSystemWake() {
    if (!isRunning_) return;
    Logger::info("System woke from sleep - collecting metrics", Category::collection);
    collectAndStore();
    const MonitorConfig c = config();
    if (c.uploadEnabled && !isUploading_) waitForNetworkAndUpload();
}

namespace {

// Ends a wake's wait once: stops the path waiter and the time-out, and drops
// the wait from the monitor (later, as this may run inside the waiter's call).
void finishWakeWait(PerformanceMonitor& m, std::vector<std::shared_ptr<WakeWait>>& waits,
                    const std::shared_ptr<WakeWait>& wait) {
    wait->done = true;
    wait->waiter->cancel();
    if (wait->timeout) wait->timeout->deleteLater();
    QMetaObject::invokeMethod(
        &m,
        [&waits, wait] {
            wait->waiter.reset();
            std::erase(waits, wait);
        },
        Qt::QueuedConnection);
}

}  // namespace

void PerformanceMonitor::waitForNetworkAndUpload() {
    if (!services_.makePathWaiter) return;
    const std::chrono::milliseconds timeout =
        services_.networkWaitTimeout ? services_.networkWaitTimeout() : std::chrono::milliseconds(30'000);
    auto wait = std::make_shared<WakeWait>();
    wait->waiter = services_.makePathWaiter();
    wakeWaits_.push_back(wait);
    std::weak_ptr<WakeWait> weakWait = wait;

    wait->timeout = new QTimer(this);
    wait->timeout->setSingleShot(true);
    connect(wait->timeout, &QTimer::timeout, this, [this, weakWait, timeout] {
        auto w = weakWait.lock();
        if (!w || w->done) return;
        finishWakeWait(*this, wakeWaits_, w);
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        Logger::warning("Network unavailable after wake (timeout: " + std::to_string(secs) + "s)",
                        Category::network);
        audit("upload_skipped", {{"reason", "network_timeout_after_wake"}});
    });
    wait->timeout->start(timeout);

    auto life = life_;
    wait->waiter->start([life, weakWait] {
        life->post([weakWait](PerformanceMonitor& m) {
            auto w = weakWait.lock();
            if (!w || w->done) return;
            finishWakeWait(m, m.wakeWaits_, w);
            if (m.hecClient_) m.verifyEndpointAndUpload();
        });
    });
}

void PerformanceMonitor::verifyEndpointAndUpload() {
    auto client = hecClient_;
    if (!client) return;
    auto life = life_;
    platform::WorkerPool::shared().async([client, life] {
        std::optional<UploadError> error = client->testConnection();
        life->post([error](PerformanceMonitor& m) {
            if (!error) {
                m.performUpload();
                return;
            }
            Logger::warning("HEC unreachable after wake: " + error->description, Category::network);
            m.audit("upload_skipped", {{"reason", "hec_unreachable_after_wake"}, {"error", error->description}});
        });
    });
}

}  // namespace tavro::engine
