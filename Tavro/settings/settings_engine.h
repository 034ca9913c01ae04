// What the settings window uses of the collection engine: the operations its
// buttons and change actions call and the published figures it shows. The
// running application hands it the PerformanceMonitor (MonitorSettingsEngine);
// tests may give a stand-in. Used on the Qt main thread.
#pragma once

#include "Tavro/engine/performance_monitor.h"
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
    bool isRunning() const override { return monitor_.isRunning(); }
    void start() override { monitor_.start(); }
    void stop() override { monitor_.stop(); }
    void testConnection() override { monitor_.testConnection(); }
    void uploadNow() override { monitor_.uploadNow(); }
    ConnectionStatus connectionStatus() const override { return monitor_.connectionStatus(); }
    bool isUploading() const override { return monitor_.isUploading(); }
    std::int64_t pendingUploadCount() const override { return monitor_.pendingUploadCount(); }
    std::optional<TimePoint> lastUploadDate() const override { return monitor_.lastUploadDate(); }
    storage::SetAsideSummary setAside() const override { return monitor_.setAside(); }
    void updateStorageStatus() override { monitor_.updateStorageStatus(); }
    void clearStorage() override { monitor_.clearStorage(); }
    std::int64_t storedRecordsCount() const override { return monitor_.storedRecordsCount(); }
    double storageSizeMB() const override { return monitor_.storageSizeMB(); }
    std::optional<storage::StorageHealth> storageHealth() const override { return monitor_.storageHealth(); }
    std::string metricsFolder() const override { return monitor_.storage().metricsDirectory(); }
    std::string dataFolder() const override { return monitor_.storage().baseDirectory(); }

private:
    engine::PerformanceMonitor& monitor_;
};

}  // namespace tavro::settings
