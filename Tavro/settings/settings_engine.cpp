/*
 * Joins the engine's separate status and upload signals into the single changed() signal, so the
 * window redraws from one source and reads the current figures through the getters.
 */
#include "Tavro/settings/settings_engine.h"

#include "Tavro/storage/metrics_storage.h"

namespace tavro::settings {

// The monitor is held by reference and must outlive this object.
MonitorSettingsEngine::MonitorSettingsEngine(engine::PerformanceMonitor& monitor, QObject* parent)
    : SettingsEngine(parent), monitor_(monitor) {
    using Status = engine::MonitorStatus;
    for (auto signal : {&Status::storageStatusChanged, &Status::countersChanged, &Status::lastErrorChanged})
        connect(&monitor_.status(), signal, this, &SettingsEngine::changed);
    connect(&monitor_.status(), &Status::runningChanged, this, &SettingsEngine::changed);
    using Uploads = engine::UploadBookkeeping;
    for (auto signal : {&Uploads::connectionStatusChanged, &Uploads::uploadStatusChanged})
        connect(&monitor_.uploads(), signal, this, &SettingsEngine::changed);
}

// Both folder getters ask the store on each call, so no path is cached here.
std::string MonitorSettingsEngine::metricsFolder() const { return monitor_.storage().metricsDirectory(); }

std::string MonitorSettingsEngine::dataFolder() const { return monitor_.storage().baseDirectory(); }

}  // namespace tavro::settings
