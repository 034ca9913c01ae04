// The installed application's dashboard module: where it is looked for, and
// what a missing or foreign library gives.
#include "Tavro/app/dashboard_loader/dashboard_loader.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace tavro::app {
namespace {

// The folder is what stands before the last slash, so anything after it is dropped with the file
// name, including the " (deleted)" that Linux adds to the link of a running executable whose file
// was removed. A path that does not start with a slash gives an empty result.
TEST(DashboardLoaderTest, ModuleLiesBesideTheExecutableOnly) {
    const std::string module = kDashboardModuleName;
    struct Case {
        std::string executable, expected;
    } cases[] = {
        {"/opt/tavro-endpoint/bin/tavro-endpoint", "/opt/tavro-endpoint/bin/" + module},
        {"/tavro-endpoint", "/" + module},
        {"/opt/a b/bin/tavro-endpoint (deleted)", "/opt/a b/bin/" + module},
        // Never relative to the working folder.
        {"tavro-endpoint", ""},
        {"bin/tavro-endpoint", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(dashboardModulePath(c.executable), c.expected) << c.executable;
}

TEST(DashboardLoaderTest, LibrariesThatCannotServeGiveAnError) {
    Dl_info libc{};
    // Finds the file of a library that is certainly loaded and has no dashboard entry point,
    // without a fixed path. Unlike most C calls, dladdr returns 0 on failure.
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::dlopen), &libc), 0);
    ASSERT_NE(libc.dli_fname, nullptr);
    struct Case {
        std::string path, errorHas;
    } cases[] = {
        {"", "absolute"},
        {kDashboardModuleName, "absolute"},
        {"/nonexistent/tavro/" + std::string(kDashboardModuleName), "/nonexistent/tavro/"},
        {libc.dli_fname, "no dashboard entry point"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(loadDashboardModule(c.path, error), nullptr) << c.path;
        EXPECT_NE(error.find(c.errorHas), std::string::npos) << c.path << ": " << error;
    }
}

}  // namespace
}  // namespace tavro::app
