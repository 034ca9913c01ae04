// Upload runs and their bookkeeping, the connection test and the wait for the
// network after wake. The run itself is in upload_run.cpp.
#include "Tavro/engine/upload_bookkeeping.h"

#include "Tavro/engine/monitor_status.h"
#include "Tavro/engine/upload_run.h"
#include "Tavro/model/logger.h"
#include "Tavro/storage/audit_log.h"
#include "Tavro/storage/metrics_storage.h"
#include "platform/dispatch.h"

#include <QTimer>

namespace tavro::engine {

using model::Logger;
using model::MonitorConfig;
using Category = model::Logger::Category;

// One wake's wait for the network.
struct WakeWait {
    // Cancelled as soon as the wait ends but destroyed later from the event loop, since the end
    // may come from inside the waiter's own call.
    std::unique_ptr<NetworkPathWaiter> waiter;
    // Not owned here: the timer is a child of the UploadBookkeeping and is released with
    // deleteLater().
    QTimer* timeout = nullptr;
    // Set by whichever comes first, the usable path or the time-out. The other one finds it set,
    // or its weak pointer expired, and does nothing.
    bool done = false;
};

namespace {

// Three transport causes get a short text of their own; other transport causes and the remaining
// kinds of error fall through to the error's own description.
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

// Why a configuration with upload on gets no collector client, before the
// client itself is asked.
std::optional<std::string> missingUploadSetting(const MonitorConfig& c) {
    // True for an empty string as well as for one of only spaces, tabs or line ends, so a token of
    // "  " counts as missing. With both settings blank, the endpoint is the one reported.
    auto blank = [](const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; };
    if (blank(c.hecEndpoint)) return std::string("HEC endpoint missing");
    if (blank(c.hecToken)) return std::string("HEC token missing");
    return std::nullopt;
}

}  // namespace

std::string collectorRefusalText(const std::string& answer) {
    return "refused every event of the last upload (" + answer + "); they stay queued until it takes them";
}

UploadBookkeeping::UploadBookkeeping(Parts parts, QObject* parent)
    : QObject(parent), parts_(std::move(parts)), handle_(makeHandle(this)) {}

UploadBookkeeping::~UploadBookkeeping() {
    // Pool jobs and waiter callbacks reach this object through the handle, so it is cleared before
    // the things they would touch are taken down.
    handle_->clear();
    // A run still under way ends now, its files kept for the next start.
    if (client_) client_->close();
    for (auto& w : wakeWaits_) {
        if (w && w->waiter) w->waiter->cancel();
    }
}

// --- the collector client ----------------------------------------------------------

void UploadBookkeeping::configureClient() {
    // One snapshot serves the whole decision, so the checks and the client built from it see the
    // same settings.
    const MonitorConfig c = parts_.settings->get();
    uploadConfigProblem_.reset();
    if (c.uploadEnabled && !c.hecEndpoint.empty() && !c.hecToken.empty() && parts_.makeClient &&
        !missingUploadSetting(c)) {
        auto made = parts_.makeClient(c);
        // A refusal also drops the previous client, so that no new run goes to the old endpoint.
        // The reason is kept for hecNotConfiguredText(), which later upload attempts and
        // connection tests report. A run already under way holds its own pointer to its client and
        // is not affected.
        if (auto* refused = std::get_if<storage::HECError>(&made)) {
            client_.reset();
            uploadConfigProblem_ = refused->description();
            parts_.status->setLastError(refused->description());
        } else {
            client_ = std::get<std::shared_ptr<UploadClient>>(std::move(made));
            parts_.status->setLastError(std::nullopt);
        }
    } else {
        client_.reset();
        // With upload off no problem is recorded. It also stays empty if both settings are present
        // but there is no client factory, and the text is then the plain "HEC not configured".
        if (c.uploadEnabled) uploadConfigProblem_ = missingUploadSetting(c);
    }
}

std::string UploadBookkeeping::hecNotConfiguredText() const {
    return uploadConfigProblem_ ? "HEC not configured: " + *uploadConfigProblem_ : std::string("HEC not configured");
}

// --- manual and timed runs -------------------------------------------------------

void UploadBookkeeping::uploadNow() {
    if (!parts_.settings->get().uploadEnabled) {
        parts_.status->setLastError(std::string("Upload not enabled"));
        Logger::warning("Upload skipped: Upload not enabled", Category::network);
        return;
    }
    // A request made during a run is dropped, not remembered for afterwards.
    if (!isUploading_) performUpload();
}

void UploadBookkeeping::performUpload() {
    const MonitorConfig c = parts_.settings->get();
    if (!c.uploadEnabled) return;
    if (!client_) {
        const std::string text = hecNotConfiguredText();
        parts_.status->setLastError(text);
        Logger::warning("Upload failed: " + text, Category::network);
        storage::AuditDetails details{{"reason", "hec_not_configured"}};
        if (uploadConfigProblem_) details.emplace_back("problem", *uploadConfigProblem_);
        storage::writeAuditLine("upload_failed", details);
        return;
    }
    if (isUploading_) return;

    auto& queue = parts_.storage->uploadQueue();
    std::vector<std::string> files = queue.swapPendingForUpload();
    Logger::debug("Upload check: found " + std::to_string(files.size()) + " files in upload queue",
                  Category::network);
    // Lines still held in memory are enough to start a run, even with an empty file list.
    if (files.empty() && queue.memoryLineCount() == 0) {
        Logger::debug("Upload skipped: no files in upload queue", Category::network);
        return;
    }
    // Set before the job is handed over, so a second call cannot start a parallel run in between.
    // Only finalizeUpload() clears it, which means each started job has to post its result.
    isUploading_ = true;
    emit uploadStatusChanged();

    // The job works from these copies instead of this object, which may be reconfigured or
    // destroyed while the job runs on a pool thread. The shared pointer keeps the client alive
    // until the run ends.
    auto client = client_;
    auto store = parts_.storage;
    auto handle = handle_;
    // The audit line names the endpoint this run's client was built for, not
    // one configured while the run was under way.
    platform::WorkerPool::shared().async([files = std::move(files), client, store, handle, endpoint = c.hecEndpoint] {
        UploadRunResult result = uploadFiles(files, *client, *store, [&endpoint] { return endpoint; });
        handle->post([result](UploadBookkeeping& u) { u.finalizeUpload(result); });
    });
}

void UploadBookkeeping::finalizeUpload(const UploadRunResult& result) {
    lastUploadDate_ = parts_.now();
    lastUploadCount_ = result.sent;
    totalUploadedCount_ += result.sent;
    isUploading_ = false;
    // An earlier refusal is forgotten once something was sent or nothing failed. A run with 0
    // sent, 40 failed and no refusal of its own, such as after a lost connection, proves nothing
    // about the collector's answer, so the old text stays.
    if (result.collectorRefusal) collectorRefusal_ = result.collectorRefusal;
    else if (result.sent > 0 || result.failed < 1) collectorRefusal_.reset();
    emit uploadStatusChanged();
    parts_.status->refreshStorage(*parts_.storage);
    // A partly successful run still counts as an error: 10 sent and 3 failed add 10 to the total
    // and set "Failed to upload 3 records".
    if (result.failed < 1) parts_.status->setLastError(std::nullopt);
    else parts_.status->setLastError("Failed to upload " + std::to_string(result.failed) + " records");
    Logger::info("Upload complete: " + std::to_string(result.sent) + " records from " +
                     std::to_string(result.deleted) + " files, " + std::to_string(result.failed) + " failed",
                 Category::network);
}

// --- connection test ---------------------------------------------------------------

void UploadBookkeeping::testConnection() {
    // Announced before the checks, so listeners see the testing state even when the test fails at
    // once.
    connectionStatus_ = {ConnectionStatus::State::testing, {}};
    emit connectionStatusChanged();
    if (!parts_.settings->get().uploadEnabled) {
        connectionStatus_ = ConnectionStatus::failed("Upload not enabled");
        emit connectionStatusChanged();
        return;
    }
    if (!client_) {
        connectionStatus_ = ConnectionStatus::failed(hecNotConfiguredText());
        emit connectionStatusChanged();
        return;
    }
    auto client = client_;
    auto handle = handle_;
    platform::WorkerPool::shared().async([client, handle] {
        // The test runs on the pool to keep the caller from waiting on the network. An empty
        // result means success.
        storage::ConnectionResult error = client->testConnection();
        handle->post([error](UploadBookkeeping& u) {
            u.connectionStatus_ = error ? ConnectionStatus::failed(connectionFailureText(*error))
                                        : ConnectionStatus{ConnectionStatus::State::connected, {}};
            emit u.connectionStatusChanged();
        });
    });
}

// --- wake from sleep -----------------------------------------------------------------

// Ends a wake's wait once: stops the path waiter and the time-out, and drops
// the wait (later, as this may run inside the waiter's call).
void UploadBookkeeping::finishWakeWait(const std::shared_ptr<WakeWait>& wait) {
    // Set before anything is cancelled, so that a callback already posted finds the wait finished.
    wait->done = true;
    wait->waiter->cancel();
    if (wait->timeout) wait->timeout->deleteLater();
    // The captured pointer keeps the wait alive until this queued call has destroyed the waiter
    // and removed the entry from the list.
    QMetaObject::invokeMethod(
        this,
        [this, wait] {
            wait->waiter.reset();
            std::erase(wakeWaits_, wait);
        },
        Qt::QueuedConnection);
}

void UploadBookkeeping::uploadAfterWake() {
    if (!parts_.settings->get().uploadEnabled || isUploading_ || !parts_.makePathWaiter) return;
    const std::chrono::milliseconds timeout =
        parts_.networkWaitTimeout ? parts_.networkWaitTimeout() : std::chrono::milliseconds(30'000);
    auto wait = std::make_shared<WakeWait>();
    wait->waiter = parts_.makePathWaiter();
    wakeWaits_.push_back(wait);
    // The waiter belongs to the wait and stores the callback given to start(); a strong pointer in
    // there would form a cycle and keep both alive.
    std::weak_ptr<WakeWait> weakWait = wait;

    wait->timeout = new QTimer(this);
    wait->timeout->setSingleShot(true);
    connect(wait->timeout, &QTimer::timeout, this, [this, weakWait, timeout] {
        auto w = weakWait.lock();
        if (!w || w->done) return;
        finishWakeWait(w);
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        Logger::warning("Network unavailable after wake (timeout: " + std::to_string(secs) + "s)",
                        Category::network);
        storage::writeAuditLine("upload_skipped", {{"reason", "network_timeout_after_wake"}});
    });
    // Started before the waiter, so the time limit is already running when the first look at the
    // network happens.
    wait->timeout->start(timeout);

    auto handle = handle_;
    // The polling waiter calls this on its own thread, so the work is posted through the handle
    // instead of being done here.
    wait->waiter->start([handle, weakWait] {
        handle->post([weakWait](UploadBookkeeping& u) {
            auto w = weakWait.lock();
            if (!w || w->done) return;
            u.finishWakeWait(w);
            // The client is looked up only now, because configureClient() may have replaced or
            // dropped it during the wait.
            if (u.client_) u.verifyEndpointAndUpload();
        });
    });
}

// A usable route does not prove that the collector answers, so a connection test comes before the
// upload. If it fails, performUpload() is not reached and the queue is left as it was.
void UploadBookkeeping::verifyEndpointAndUpload() {
    auto client = client_;
    if (!client) return;
    auto handle = handle_;
    platform::WorkerPool::shared().async([client, handle] {
        storage::ConnectionResult error = client->testConnection();
        handle->post([error](UploadBookkeeping& u) {
            if (!error) {
                // Settings and the running flag are checked again in there, which covers an upload
                // switched off or a run started during the test.
                u.performUpload();
                return;
            }
            Logger::warning("HEC unreachable after wake: " + error->description(), Category::network);
            storage::writeAuditLine("upload_skipped",
                                    {{"reason", "hec_unreachable_after_wake"}, {"error", error->description()}});
        });
    });
}

}  // namespace tavro::engine
