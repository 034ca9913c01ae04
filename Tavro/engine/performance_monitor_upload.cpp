// Starting upload runs and their bookkeeping, the connection test and the wake
// path of the performance monitor. The run itself is in upload_run.cpp.
#include "Tavro/engine/performance_monitor.h"
#include "Tavro/engine/performance_monitor_internal.h"

#include "Tavro/engine/upload_run.h"
#include "Tavro/model/logger.h"

#include <QTimer>

namespace tavro::engine {

using model::Logger;
using model::MonitorConfig;
using Category = model::Logger::Category;

namespace {

// Three transport failures get a text of their own; the rest, transport or not, show the error's
// own description.
std::string connectionFailureText(const storage::HECError& e) {
    if (e.kind() == storage::HECError::Kind::transport) {
        switch (e.transport()) {
        case storage::HECError::Transport::certificateUntrusted:
            return "SSL certificate not trusted — try disabling Verify SSL";
        case storage::HECError::Transport::timedOut: return "Connection timed out";
        case storage::HECError::Transport::unreachable: return "Endpoint unreachable";
        default: break;
        }
    }
    return e.description();
}

}  // namespace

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

// Common start of manual runs and of those after a wake. It settles what can be settled at once,
// hands the files to a worker and returns; the counts arrive later in finalizeUpload.
void PerformanceMonitor::performUpload() {
    const MonitorConfig c = config();
    if (!c.uploadEnabled) return;
    if (!hecClient_) {
        const std::string text = hecNotConfiguredText();
        setLastError(text);
        Logger::warning("Upload failed: " + text, Category::network);
        storage::AuditDetails details{{"reason", "hec_not_configured"}};
        if (uploadConfigProblem_) details.emplace_back("problem", *uploadConfigProblem_);
        audit("upload_failed", details);
        return;
    }
    // Tested before the queue is touched, so that a second call leaves the files alone while a run
    // is under way.
    if (isUploading_) return;

    std::vector<std::string> files = storage_->uploadQueue().swapPendingForUpload();
    Logger::debug("Upload check: found " + std::to_string(files.size()) + " files in upload queue",
                  Category::network);
    // Having no files is not enough to stop, as lines the queue still counts in memory start a run
    // too. With 0 files and 3 such lines the run goes ahead with an empty list; with 0 and 0 it
    // ends here, before isUploading_ is set.
    if (files.empty() && storage_->uploadQueue().memoryLineCount() == 0) {
        Logger::debug("Upload skipped: no files in upload queue", Category::network);
        return;
    }
    // Set after the last early return, because from here on it is finalizeUpload that clears it; a
    // return added below would leave later uploads blocked.
    isUploading_ = true;
    emit uploadStatusChanged();

    // The worker gets its own copies of these pointers and so reads no member of the monitor from
    // its own thread.
    auto client = hecClient_;
    auto store = storage_;
    auto life = life_;
    // The audit line names the endpoint this run's client was built for, not
    // one configured while the run was under way.
    platform::WorkerPool::shared().async([files = std::move(files), client, store, life, endpoint = c.hecEndpoint] {
        UploadRunResult result = uploadFiles(files, *client, *store, [&endpoint] { return endpoint; });
        life->post([result](PerformanceMonitor& m) { m.finalizeUpload(result); });
    });
}

void PerformanceMonitor::finalizeUpload(const UploadRunResult& result) {
    lastUploadDate_ = now();
    // The last count is replaced while the total grows: runs that send 40 and then 25 records
    // leave 25 and 65.
    lastUploadCount_ = result.sent;
    totalUploadedCount_ += result.sent;
    // Cleared before the signal, so that a slot reading the state sees the run as over.
    isUploading_ = false;
    emit uploadStatusChanged();
    updateStorageStatus();
    if (result.failed < 1) setLastError(std::nullopt);
    else setLastError("Failed to upload " + std::to_string(result.failed) + " records");
    Logger::info("Upload complete: " + std::to_string(result.sent) + " records from " +
                     std::to_string(result.deleted) + " files, " + std::to_string(result.failed) + " failed",
                 Category::network);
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
        connectionStatus_ = ConnectionStatus::failed(hecNotConfiguredText());
        emit connectionStatusChanged();
        return;
    }
    auto client = hecClient_;
    auto life = life_;
    platform::WorkerPool::shared().async([client, life] {
        storage::ConnectionResult error = client->testConnection();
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
    // Both the time-out and the network callback test this flag, so whichever comes second does
    // nothing.
    wait->done = true;
    wait->waiter->cancel();
    // Deleted later because this may run inside the timer's own timeout signal.
    if (wait->timeout) wait->timeout->deleteLater();
    // With the monitor as context object, Qt drops the queued call if the monitor is destroyed
    // first, so the reference to its list is not used after that.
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
    // The list in the monitor owns the wait. The callbacks given to the timer and the waiter hold
    // weak pointers, as a shared one kept by the waiter would make the wait own itself.
    std::weak_ptr<WakeWait> weakWait = wait;

    wait->timeout = new QTimer(this);
    wait->timeout->setSingleShot(true);
    connect(wait->timeout, &QTimer::timeout, this, [this, weakWait, timeout] {
        auto w = weakWait.lock();
        if (!w || w->done) return;
        finishWakeWait(*this, wakeWaits_, w);
        // Rounds down to whole seconds: 30,000 ms is logged as 30s, 1,500 ms as 1s.
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        Logger::warning("Network unavailable after wake (timeout: " + std::to_string(secs) + "s)",
                        Category::network);
        audit("upload_skipped", {{"reason", "network_timeout_after_wake"}});
    });
    wait->timeout->start(timeout);

    auto life = life_;
    // The callback does nothing but post; the flag and the list are looked at in the posted step,
    // by which time the wait may have timed out.
    wait->waiter->start([life, weakWait] {
        life->post([weakWait](PerformanceMonitor& m) {
            auto w = weakWait.lock();
            if (!w || w->done) return;
            finishWakeWait(m, m.wakeWaits_, w);
            if (m.hecClient_) m.verifyEndpointAndUpload();
        });
    });
}

// Tries the endpoint first, so that an unreachable one leaves the upload queue untouched.
void PerformanceMonitor::verifyEndpointAndUpload() {
    auto client = hecClient_;
    if (!client) return;
    auto life = life_;
    platform::WorkerPool::shared().async([client, life] {
        storage::ConnectionResult error = client->testConnection();
        life->post([error](PerformanceMonitor& m) {
            if (!error) {
                // It checks the settings, the client and isUploading_ again, since they may have
                // changed while the test ran.
                m.performUpload();
                return;
            }
            Logger::warning("HEC unreachable after wake: " + error->description(), Category::network);
            m.audit("upload_skipped", {{"reason", "hec_unreachable_after_wake"}, {"error", error->description()}});
        });
    });
}

}  // namespace tavro::engine
