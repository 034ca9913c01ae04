// What the settings window uses of the collection engine: the operations its
// buttons and change actions call and the published figures it shows. The
// running application hands it the PerformanceMonitor (MonitorSettingsEngine);
// tests may give a stand-in. Used on the Qt main thread.
#pragma once

#include "Tavro/engine/performance_monitor.h"
#include "Tavro/engine/monitor_status.h"
#include "Tavro/engine/upload_bookkeeping.h"
#include "Tavro/model/monitor_config.h"
#include "Tavro/storage/metrics_storage_health.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tavro::settings {

using engine::ConnectionStatus;

class SettingsEngine : public QObject {
    Q_OBJECT
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using QObject::QObject;

    virtual void configure(const model::MonitorConfig& config) = 0;
    virtual bool isRunning() const = 0;
    virtual void start() = 0;
    virtual void stop() = 0;

    virtual void testConnection() = 0;
    virtual void uploadNow() = 0;
    virtual ConnectionStatus connectionStatus() const = 0;
    virtual bool isUploading() const = 0;
    virtual std::int64_t pendingUploadCount() const = 0;
    virtual std::optional<TimePoint> lastUploadDate() const = 0;
    // Events the collector refused while it took others, kept beside the queue.
    virtual storage::SetAsideSummary setAside() const { return {}; }
    // The collector's answer while it refuses every event it is sent.
    virtual std::optional<std::string> collectorRefusal() const { return std::nullopt; }

    virtual void updateStorageStatus() = 0;
    virtual void clearStorage() = 0;
    virtual std::int64_t storedRecordsCount() const = 0;
    virtual double storageSizeMB() const = 0;
    virtual std::optional<storage::StorageHealth> storageHealth() const = 0;
    // The store's folders: "metrics" inside the application's data folder.
    virtual std::string metricsFolder() const = 0;
    virtual std::string dataFolder() const = 0;

signals:
    // Any figure above changed.
    void changed();
};

// The running engine.
class MonitorSettingsEngine final : public SettingsEngine {
    Q_OBJECT
public:
    explicit MonitorSettingsEngine(engine::PerformanceMonitor& monitor, QObject* parent = nullptr);

    void configure(const model::MonitorConfig& config) override { monitor_.configure(config); }
    bool isRunning() const override { return monitor_.status().isRunning(); }
    void start() override { monitor_.start(); }
    void stop() override { monitor_.stop(); }
    void testConnection() override { monitor_.uploads().testConnection(); }
    void uploadNow() override { monitor_.uploads().uploadNow(); }
    ConnectionStatus connectionStatus() const override { return monitor_.uploads().connectionStatus(); }
    bool isUploading() const override { return monitor_.uploads().isUploading(); }
    std::int64_t pendingUploadCount() const override { return monitor_.status().pendingUploadCount(); }
    std::optional<TimePoint> lastUploadDate() const override { return monitor_.uploads().lastUploadDate(); }
    storage::SetAsideSummary setAside() const override { return monitor_.status().setAside(); }
    std::optional<std::string> collectorRefusal() const override { return monitor_.uploads().collectorRefusal(); }
    void updateStorageStatus() override { monitor_.updateStorageStatus(); }
    void clearStorage() override { monitor_.clearStorage(); }
    std::int64_t storedRecordsCount() const override { return monitor_.status().storedRecordsCount(); }
    double storageSizeMB() const override { return monitor_.status().storageSizeMB(); }
    std::optional<storage::StorageHealth> storageHealth() const override { return monitor_.status().storageHealth(); }
    std::string metricsFolder() const override;
    std::string dataFolder() const override;

private:
    engine::PerformanceMonitor& monitor_;
};

}  // namespace tavro::settings
