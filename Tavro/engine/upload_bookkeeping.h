// The upload side of the collection engine: the collector client built from
// the settings, upload runs (one at a time; the run itself is upload_run.h,
// on the worker pool) and their bookkeeping, the connection test, and the
// wait for the network after wake. Asked for and published on the main
// thread; each change emits its signal.
#pragma once

#include "Tavro/engine/monitor_services.h"
#include "Tavro/engine/monitor_shared.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro::engine {

class MonitorStatus;
struct UploadRunResult;
struct WakeWait;

// The result of the collector endpoint test.
struct ConnectionStatus {
    enum class State { unknown, testing, connected, failed };
    State state = State::unknown;
    std::string message;  // failed only

    static ConnectionStatus failed(std::string text) { return {State::failed, std::move(text)}; }
    bool operator==(const ConnectionStatus&) const = default;
};

// How the status report ("Collector: " + this), the popover and the Upload
// page ("The collector " + this) say that the collector refuses every event,
// with its answer: "refused every event of the last upload (<answer>); they
// stay queued until it takes them".
std::string collectorRefusalText(const std::string& answer);

class UploadBookkeeping : public QObject {
    Q_OBJECT
public:
    using TimePoint = std::chrono::system_clock::time_point;

    struct Parts {
        std::shared_ptr<storage::MetricsStorage> storage;
        std::shared_ptr<const SettingsCopy> settings;
        MonitorStatus* status;  // the last error and the store's figures
        UploadClientFactory makeClient;
        NetworkPathWaiterFactory makePathWaiter;
        std::function<std::chrono::milliseconds()> networkWaitTimeout;
        MonitorClock now;
    };
    explicit UploadBookkeeping(Parts parts, QObject* parent = nullptr);
    ~UploadBookkeeping() override;

    // Rebuilds the collector client from the settings copy (none while
    // upload is off or not configured).
    void configureClient();
    // A run now (popover, Upload page, command channel); "Upload not enabled" while upload is off.
    void uploadNow();
    // One run of the queued files, unless one is under way (the upload timer's).
    void performUpload();
    void testConnection();
    // After wake from sleep: a run once the network is up and the collector answers.
    void uploadAfterWake();

    // Why no collector client exists while upload is on ("HEC endpoint must
    // use HTTPS", "HEC token missing", ...); nothing when upload is off or
    // configured.
    const std::optional<std::string>& uploadConfigProblem() const { return uploadConfigProblem_; }
    const ConnectionStatus& connectionStatus() const { return connectionStatus_; }
    std::optional<TimePoint> lastUploadDate() const { return lastUploadDate_; }
    std::int64_t lastUploadCount() const { return lastUploadCount_; }
    std::int64_t totalUploadedCount() const { return totalUploadedCount_; }
    bool isUploading() const { return isUploading_; }
    // The collector's answer while it refuses every event it is sent (the
    // last run took none and had them refused as events): they stay queued.
    // Gone with the first run in which it takes events or nothing is left refused.
    const std::optional<std::string>& collectorRefusal() const { return collectorRefusal_; }

signals:
    void uploadStatusChanged();
    void connectionStatusChanged();

private:
    void finalizeUpload(const UploadRunResult& result);
    void verifyEndpointAndUpload();
    void finishWakeWait(const std::shared_ptr<WakeWait>& wait);
    std::string hecNotConfiguredText() const;

    Parts parts_;
    std::shared_ptr<MainThreadHandle<UploadBookkeeping>> handle_;
    std::shared_ptr<UploadClient> client_;
    std::optional<std::string> uploadConfigProblem_;
    ConnectionStatus connectionStatus_;
    std::optional<TimePoint> lastUploadDate_;
    std::int64_t lastUploadCount_ = 0;
    std::int64_t totalUploadedCount_ = 0;
    bool isUploading_ = false;
    std::optional<std::string> collectorRefusal_;
    // Network waits of wakes in progress.
    std::vector<std::shared_ptr<WakeWait>> wakeWaits_;
};

}  // namespace tavro::engine
