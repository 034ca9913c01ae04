// Dashboard views under test: a widget application, a metrics folder of
// fixture days, a view model over it whose background work can be held, and
// the root view around it.
#pragma once

#include "support/gui_app.h"
#include "Tavro/dashboard/data/dashboard_test_support.h"
#include "Tavro/dashboard/views/dashboard_view.h"
#include "support/gated_executor.h"
#include "support/views_fixture.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <memory>

namespace tavro::dashboard::views::testing {

using dashtest::processEvents;
using dashtest::waitUntil;
namespace fs = std::filesystem;

inline QApplication& widgetsApp() { return tavro::test::guiApp(); }

class ViewsTest : public ::testing::Test {
protected:
    void SetUp() override {
        widgetsApp();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        char tmpl[] = "/tmp/tavro-views-test.XXXXXX";
        folder.root = ::mkdtemp(tmpl);
        fs::create_directories(folder.metrics());
        prefs = std::make_unique<platform::Preferences>((folder.root / "prefs.json").string(), "");
    }
    void TearDown() override {
        reader.release();
        executor.open();
        view.reset();
        model.reset();
        executor.join();
        processEvents();
        std::error_code ec;
        fs::remove_all(folder.root, ec);
    }

    DashboardEnvironment environment(bool noStore = false) {
        auto env = fixture::environment(folder, prefs.get(), noStore);
        env.executor = executor.executor();
        env.dayReader = reader.reader();
        return env;
    }

    // The root view over a new view model, 1600 x 850, not yet shown.
    DashboardView& makeView(bool noStore = false) {
        view = std::make_unique<DashboardView>(std::make_unique<DashboardViewModel>(environment(noStore)));
        view->resize(1600, 850);
        return *view;
    }
    // Shown (which starts the first load) and loaded.
    DashboardView& openView(bool noStore = false) {
        makeView(noStore).show();
        waitLoaded();
        return *view;
    }
    DashboardViewModel& vm() { return view ? view->viewModel() : *model; }

    // Loaded: no background work runs or has results on their way, and the view
    // model says so (a reload over data already shown keeps its progress at 1).
    void waitLoaded() {
        ASSERT_TRUE(waitUntil([&] {
            if (executor.running() > 0) return false;
            processEvents();  // what the ended work posted, which may start more
            return executor.running() == 0 && vm().loadProgress() == 1 && !vm().isRebuilding() &&
                   !vm().isZoomRebuilding();
        }));
        processEvents();
    }

    fixture::Folder folder;
    std::unique_ptr<platform::Preferences> prefs;
    fixture::GatedExecutor executor;
    fixture::HeldReader reader;
    std::unique_ptr<DashboardViewModel> model;  // for tests of a part without the root view
    std::unique_ptr<DashboardView> view;
};

}  // namespace tavro::dashboard::views::testing

namespace tavro::dashboard::views::testing {

// "2025-03-10T10:00:05.000+01:00": a time of a fixture day.
inline std::string stamp(const std::string& day, int secondsOfDay) {
    return charts::fixture::timestampAt(fixture::dayStart(day) + secondsOfDay);
}

// `count` small samples a minute apart from 10:00 of `day` (dashtest::sample).
inline std::vector<model::SystemMetrics> minutes(const std::string& day, int count, const std::string& host = "host-a") {
    std::vector<model::SystemMetrics> out;
    for (int i = 0; i < count; ++i) out.push_back(dashtest::sample(stamp(day, 36000 + 60 * i), host, 10 + i % 7, 5));
    return out;
}

}  // namespace tavro::dashboard::views::testing
