#include "Tavro/settings/settings_engine.h"

namespace tavro::settings {

MonitorSettingsEngine::MonitorSettingsEngine(engine::PerformanceMonitor& monitor, QObject* parent)
    : SettingsEngine(parent), monitor_(monitor) {
    using PM = engine::PerformanceMonitor;
    for (auto signal : {&PM::connectionStatusChanged, &PM::storageStatusChanged, &PM::uploadStatusChanged,
                        &PM::countersChanged, &PM::lastErrorChanged})
        connect(&monitor_, signal, this, &SettingsEngine::changed);
    connect(&monitor_, &PM::runningChanged, this, &SettingsEngine::changed);
}

}  // namespace tavro::settings
