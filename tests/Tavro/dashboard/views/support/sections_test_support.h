// The page's lower sections under test: a widget application, a metrics
// folder in a temporary directory with preferences of its own, and a view
// model over it that reads on background threads as the dashboard does.
#pragma once

#include "Tavro/dashboard/data/dashboard_view_model.h"
#include "Tavro/storage/metrics_storage.h"
#include "support/gui_app.h"
#include "support/qt_app.h"
#include "support/sections_fixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLocale>
#include <QWidget>

#include <cstdlib>
#include <memory>

namespace tavro::dashboard::views::sections {

inline QApplication& sectionsApp() { return tavro::test::guiApp(); }

inline void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

inline bool waitFor(const std::function<bool()>& done, int timeoutMs = 30000) {
    return tavro::test::processEventsUntil(done, timeoutMs);
}

// 2024-03-07 00:00 at +01:00: the chart fixture's day.
inline constexpr std::int64_t kDayStart = charts::fixture::kDayStart;

inline Date at(std::int64_t secondsAfterMidnight) { return Date(std::chrono::seconds(kDayStart + secondsAfterMidnight)); }

class SectionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        sectionsApp();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        char tmpl[] = "/tmp/tavro-sections-test.XXXXXX";
        root = ::mkdtemp(tmpl);
        prefs = std::make_unique<platform::Preferences>((root / "prefs.json").string(), "");
    }
    void TearDown() override {
        widgets.clear();
        vm.reset();
        pump();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    fs::path metricsDir() const { return root / "Tavro Endpoint" / "metrics"; }
    fs::path dayFile(std::int64_t dayStart = kDayStart) const {
        return metricsDir() / ("metrics-" + dayKey(dayStart) + ".jsonl");
    }

    // Writes the lines as the stored day and loads it.
    DashboardViewModel& load(const std::vector<std::string>& lines, std::int64_t dayStart = kDayStart) {
        writeLines(dayFile(dayStart), lines);
        DashboardEnvironment env;
        env.preferences = prefs.get();
        const auto base = root / "Tavro Endpoint", logs = root / "logs";
        env.makeStorage = [base, logs](const model::MonitorConfig& config) {
            return std::make_shared<storage::MetricsStorage>(config, storage::StorageLocation{base.string(), logs.string()});
        };
        env.deviceTimeZone = QTimeZone(3600);
        vm = std::make_unique<DashboardViewModel>(std::move(env));
        vm->loadMetrics();
        settle();
        return *vm;
    }

    // Waits until no load, build or zoom build runs.
    void settle() {
        ASSERT_TRUE(waitFor([&] { return vm->loadProgress() == 1 && !vm->isRebuilding() && !vm->isZoomRebuilding(); }));
        pump();
    }

    // Keeps a widget for the test's length (deleted before the model).
    template <class W>
    W& keep(W* w) {
        widgets.emplace_back(w);
        return *w;
    }

    fs::path root;
    std::unique_ptr<platform::Preferences> prefs;
    std::unique_ptr<DashboardViewModel> vm;
    std::vector<std::unique_ptr<QWidget>> widgets;
};

}  // namespace tavro::dashboard::views::sections
