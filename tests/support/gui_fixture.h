// What the widget tests share: one QApplication for the process (kept to its
// end), a live configuration over preferences in a temporary folder, a
// scripted monitor, waiting with the event loop running, and the log lines.
#pragma once

#include "support/gui_app.h"
#include "support/qt_app.h"
#include "Tavro/model/configuration_manager.h"
#include "support/no_secrets.h"
#include "platform/unified_log.h"
#include "support/scripted_monitor.h"
#include "support/tavro_temp_dir.h"

#include <QApplication>
#include <QElapsedTimer>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace tavro::test {

struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    LogLines() {
        platform::setLogSink([this](const platform::LogRecord& r) {
            std::lock_guard lock(mutex);
            lines.push_back(r.message);
        });
    }
    ~LogLines() { platform::setLogSink(nullptr); }
    bool contains(const std::string& needle) {
        std::lock_guard lock(mutex);
        for (const auto& l : lines)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
};

struct GuiFixture {
    GuiFixture() { guiApp(); }
    TempDir dir;
    platform::Preferences prefs{dir / "preferences.json", "", ::geteuid()};
    NoSecrets secrets;
    model::ConfigurationManager config{prefs, secrets};
    ScriptedMonitor monitor{dir.path()};
};

}  // namespace tavro::test
