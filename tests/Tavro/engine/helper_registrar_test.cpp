/*
 * Checks how HelperRegistrar turns what a service manager says about one unit into an outcome, a
 * status and, on failure, a single error log record. The table tests queue replies and errors in a
 * FakeServiceManager, make one registrar call per row and compare the list of calls as well as the
 * result, so an extra, absent or reordered call fails too. Another test gives
 * SystemdServiceManager a bus address that leads nowhere. The last one runs it over a real session
 * bus, where FakeSystemd answers from a second thread and the two threads share its fields under a
 * mutex.
 */
#include "Tavro/engine/helper_registrar.h"

#include "support/fake_service_manager.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <systemd/sd-bus.h>
#include <thread>
#include <vector>

using namespace tavro::engine;
using tavro::test::FakeServiceManager;
using Outcome = HelperRegistrationOutcome;
using Error = ServiceManager::Error;

namespace {

using tavro::test::LogCapture;

const std::string kUnit = HelperRegistrar::kUnitName;

}  // namespace

// Enabling is tried only when the first state read shows an installed unit that is not yet
// enabled, and the state read afterwards decides the outcome. With "disabled" then "enabled"
// queued, the calls are state, enable, start, state and the outcome is enabled. A refused start
// leaves that outcome unchanged, while a refused enable skips the start and ends in
// requiresApproval.
TEST(HelperRegistrar, MapsTheUnitFileStateToOutcomes) {
    struct Case {
        const char* name;
        // Replies in the order the reads happen: the first is for the check before enabling, the
        // second for the check after it.
        std::deque<ServiceManager::StateReply> states;
        std::optional<Error> enableError;
        std::optional<Error> startError;
        Outcome outcome;
        std::vector<std::string> calls;
    };
    // These must match the fake's own call strings letter for letter, since whole vectors are
    // compared below.
    const std::string st = "state " + kUnit, en = "enable " + kUnit, go = "start " + kUnit;
    const Error masked{"org.freedesktop.systemd1.UnitMasked", "Unit is masked."};
    // Must end like a plain access denial: the user still has to approve, so it is neither a
    // failure nor logged.
    const Error interactive{"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", "Interactive authentication required."};
    const Case cases[] = {
        {"enabled: nothing to do", {FakeServiceManager::state("enabled")}, {}, {}, Outcome::enabled, {st}},
        {"static counts as enabled", {FakeServiceManager::state("static")}, {}, {}, Outcome::enabled, {st}},
        {"not installed", {FakeServiceManager::notInstalled()}, {}, {}, Outcome::notEnabled, {st}},
        {"no such unit", {FakeServiceManager::stateError("org.freedesktop.systemd1.NoSuchUnit", "x")}, {}, {},
         Outcome::notEnabled, {st}},
        {"unknown state text", {FakeServiceManager::state("bad")}, {}, {}, Outcome::notEnabled, {st}},
        {"disabled, polkit allows", {FakeServiceManager::state("disabled"), FakeServiceManager::state("enabled")}, {},
         {}, Outcome::enabled, {st, en, go, st}},
        {"disabled, polkit refuses", {FakeServiceManager::state("disabled")}, FakeServiceManager::accessDenied(), {},
         Outcome::requiresApproval, {st, en, st}},
        {"disabled, no agent to ask", {FakeServiceManager::state("disabled")}, interactive, {},
         Outcome::requiresApproval, {st, en, st}},
        {"enabled but start refused", {FakeServiceManager::state("disabled"), FakeServiceManager::state("enabled")},
         {}, FakeServiceManager::accessDenied(), Outcome::enabled, {st, en, go, st}},
        {"masked", {FakeServiceManager::state("masked")}, masked, {}, Outcome::requiresApproval, {st, en, st}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture and a new fake per row keep records and calls of one case out of the next.
        LogCapture capture;
        auto fake = std::make_shared<FakeServiceManager>();
        fake->states = c.states;
        fake->enableError = c.enableError;
        fake->startError = c.startError;
        EXPECT_EQ(HelperRegistrar(fake).registerIfNeeded(), c.outcome);
        EXPECT_EQ(fake->calls, c.calls);
        EXPECT_TRUE(capture.records().empty());  // nothing is logged on these paths
    }
}

// An error that is not about permission gives Outcome::failed and one log record, whether it comes
// from the state read, the enable or the start. A start error is thus not always ignored:
// JobFailed fails here, while access denied in the table above still ends as enabled.
TEST(HelperRegistrar, OtherErrorsFailWithTheLoggedMessage) {
    struct Case {
        std::deque<ServiceManager::StateReply> states;
        std::optional<Error> enableError;
        std::optional<Error> startError;
        // The error's text follows a fixed prefix with control characters escaped: the newline in
        // "bad\nline" must arrive as a backslash and an n, which keeps the record on one line.
        std::string message;
    };
    const Case cases[] = {
        {{FakeServiceManager::stateError("org.freedesktop.DBus.Error.Failed", "system bus: No such file or directory")},
         {}, {}, "SMAppService.register failed: system bus: No such file or directory"},
        {{FakeServiceManager::state("disabled")}, Error{"org.freedesktop.DBus.Error.NoReply", "timed out"}, {},
         "SMAppService.register failed: timed out"},
        {{FakeServiceManager::state("disabled")}, {}, Error{"org.freedesktop.systemd1.JobFailed", "bad\nline"},
         "SMAppService.register failed: bad\\nline"},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        auto fake = std::make_shared<FakeServiceManager>();
        fake->states = c.states;
        fake->enableError = c.enableError;
        fake->startError = c.startError;
        EXPECT_EQ(HelperRegistrar(fake).registerIfNeeded(), Outcome::failed);
        // Asserted, not just expected, because the lines below index the first record.
        ASSERT_EQ(capture.records().size(), 1u);
        EXPECT_EQ(capture.records()[0].subsystem, "com.menix.tavro");
        EXPECT_EQ(capture.records()[0].category, "helper-registrar");
        EXPECT_EQ(capture.records()[0].type, tavro::platform::LogType::Error);
        EXPECT_EQ(capture.records()[0].message, c.message);
    }
}

// Unlike registration, a status query has no failure result: the bus error that makes
// registerIfNeeded fail reads as notRegistered here. An installed unit that is disabled, masked or
// linked counts as requiresApproval, and "enabled-runtime" is as good as "enabled".
TEST(HelperRegistrar, StatusReadsTheUnitWithoutEnablingIt) {
    struct Case {
        ServiceManager::StateReply reply;
        HelperServiceStatus status;
    };
    const Case cases[] = {
        {FakeServiceManager::state("enabled"), HelperServiceStatus::enabled},
        {FakeServiceManager::state("enabled-runtime"), HelperServiceStatus::enabled},
        {FakeServiceManager::state("disabled"), HelperServiceStatus::requiresApproval},
        {FakeServiceManager::state("masked"), HelperServiceStatus::requiresApproval},
        {FakeServiceManager::state("linked"), HelperServiceStatus::requiresApproval},
        {FakeServiceManager::notInstalled(), HelperServiceStatus::notRegistered},
        {FakeServiceManager::stateError("org.freedesktop.DBus.Error.Failed", "no bus"),
         HelperServiceStatus::notRegistered},
        {FakeServiceManager::state(""), HelperServiceStatus::notRegistered},
    };
    for (const auto& c : cases) {
        auto fake = std::make_shared<FakeServiceManager>();
        fake->states = {c.reply};
        EXPECT_EQ(HelperRegistrar(fake).status(), c.status);
        // Exactly one state read and nothing else, so asking for the status can't change the
        // system.
        EXPECT_EQ(fake->calls, std::vector<std::string>{"state " + kUnit});
    }
}

TEST(HelperRegistrar, FailsWhenNoServiceManagerAnswers) {
    LogCapture capture;
    HelperRegistrar registrar(std::make_shared<SystemdServiceManager>("unix:path=/nonexistent/tavro-bus"));
    EXPECT_EQ(registrar.registerIfNeeded(), Outcome::failed);
    ASSERT_EQ(capture.records().size(), 1u);
    // rfind with position 0 is a starts-with test; the rest of the message is the connection
    // error's text, which is not pinned here.
    EXPECT_EQ(capture.records()[0].message.rfind("SMAppService.register failed: ", 0), 0u);
    EXPECT_EQ(registrar.status(), HelperServiceStatus::notRegistered);
}

namespace {

// A stand-in for systemd's manager on the test's session bus: the helper's
// unit starts disabled; EnableUnitFiles enables it unless told to refuse.
struct FakeSystemd {
    // Guards the fields below: the handlers run on the server thread while the test changes refuse
    // from its own.
    std::mutex mutex;
    std::string state = "disabled";
    bool refuse = false;
    std::vector<std::string> calls;
    // Latches to false: one EnableUnitFiles call without the interactive flag is enough, and later
    // calls can't set it back.
    bool interactiveAllowed = true;

    // p is the userdata pointer handed to sd_bus_add_object_vtable, so it must point to a live
    // FakeSystemd for as long as the bus is served.
    static FakeSystemd& of(void* p) { return *static_cast<FakeSystemd*>(p); }

    static int getState(sd_bus_message* m, void* p, sd_bus_error* e) {
        auto& self = of(p);
        // Borrowed from the message: valid while m lives and not to be freed, unlike the string
        // list in enable.
        const char* unit = nullptr;
        int r = sd_bus_message_read(m, "s", &unit);
        if (r < 0) return r;
        std::lock_guard lock(self.mutex);
        self.calls.push_back(std::string("GetUnitFileState ") + unit);
        if (std::string(unit) != HelperRegistrar::kUnitName)
            return sd_bus_error_set(e, "org.freedesktop.DBus.Error.FileNotFound", "No such file or directory");
        return sd_bus_reply_method_return(m, "s", self.state.c_str());
    }
    static int enable(sd_bus_message* m, void* p, sd_bus_error* e) {
        auto& self = of(p);
        char** files = nullptr;
        // sd-bus stores a D-Bus boolean "b" in an int, so bool variables would be overrun.
        int runtime = -1, force = -1;
        int r = sd_bus_message_read_strv(m, &files);
        if (r >= 0) r = sd_bus_message_read(m, "bb", &runtime, &force);
        std::string joined;
        // sd_bus_message_read_strv hands over both the array and its strings. They are released
        // before r is checked so that a failed read of the two booleans doesn't leak them; files
        // is still null if the list itself failed.
        for (char** f = files; f && *f; ++f) {
            joined += std::string(joined.empty() ? "" : ",") + *f;
            free(*f);
        }
        free(files);
        if (r < 0) return r;
        std::lock_guard lock(self.mutex);
        self.interactiveAllowed = self.interactiveAllowed && sd_bus_message_get_allow_interactive_authorization(m) > 0;
        self.calls.push_back("EnableUnitFiles " + joined + " " + std::to_string(runtime) + std::to_string(force));
        // The call is already recorded, but state stays "disabled", so the registrar's next read
        // still sees a unit that isn't enabled.
        if (self.refuse) return sd_bus_error_set(e, "org.freedesktop.DBus.Error.AccessDenied", "Access denied");
        self.state = "enabled";
        sd_bus_message* reply = nullptr;
        r = sd_bus_message_new_method_return(m, &reply);
        if (r >= 0) r = sd_bus_message_append(reply, "b", 1);
        // The 0 is the element count: an empty list of changes, completing the "ba(sss)" reply
        // that the vtable promises.
        if (r >= 0) r = sd_bus_message_append(reply, "a(sss)", 0);
        // With a null bus, sd-bus sends on the one the reply belongs to.
        if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }
    // Starts nothing and leaves state alone, since enable has already set it; the reply is a fixed
    // job path.
    static int start(sd_bus_message* m, void* p, sd_bus_error*) {
        auto& self = of(p);
        const char *unit = nullptr, *mode = nullptr;
        int r = sd_bus_message_read(m, "ss", &unit, &mode);
        if (r < 0) return r;
        std::lock_guard lock(self.mutex);
        self.calls.push_back(std::string("StartUnit ") + unit + " " + mode);
        return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/1");
    }
};

// The signatures must agree with what the handlers read and append. sd-bus keeps a pointer to this
// table, so it has to outlive the registration.
const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetUnitFileState", "s", "s", FakeSystemd::getState, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EnableUnitFiles", "asbb", "ba(sss)", FakeSystemd::enable, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartUnit", "ss", "o", FakeSystemd::start, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

// The real D-Bus calls against a stand-in manager on the session bus.
TEST(HelperRegistrar, TalksToTheSystemdManagerOverTheBus) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) GTEST_SKIP() << "no session bus";
    FakeSystemd systemd;
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_open_user(&bus), 0);
    // The object is added before the name is requested, so whoever finds the name also finds its
    // methods.
    ASSERT_GE(sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                       kManagerVtable, &systemd),
              0);
    ASSERT_GE(sd_bus_request_name(bus, "org.freedesktop.systemd1", 0), 0);
    std::atomic<bool> stop{false};
    // An sd_bus connection is not thread-safe, so from here until the join only this thread
    // touches bus.
    std::thread server([&] {
        while (!stop) {
            int r = sd_bus_process(bus, nullptr);
            // A positive result means something was processed and more may be queued, so waiting
            // comes only after the queue is drained.
            if (r > 0) continue;
            // The timeout is in microseconds: 50 ms, which bounds how long an idle loop takes to
            // notice stop.
            sd_bus_wait(bus, 50'000);
        }
    });

    auto manager = std::make_shared<SystemdServiceManager>(address);
    HelperRegistrar registrar(manager);
    {
        std::lock_guard lock(systemd.mutex);
        systemd.refuse = true;
    }
    // Results are only collected while the server runs. A failing ASSERT returns from the test,
    // and destroying a thread that is still joinable would terminate the program, so the checks
    // wait until after the join.
    HelperServiceStatus before = registrar.status();
    Outcome refused = registrar.registerIfNeeded();
    {
        std::lock_guard lock(systemd.mutex);
        systemd.refuse = false;
    }
    Outcome allowed = registrar.registerIfNeeded();
    Outcome again = registrar.registerIfNeeded();
    auto other = manager->unitFileState("other.socket");

    stop = true;
    // Join first, then close: the loop may still be inside sd_bus_process or sd_bus_wait on this
    // connection.
    server.join();
    sd_bus_flush_close_unref(bus);

    EXPECT_EQ(before, HelperServiceStatus::requiresApproval);
    EXPECT_EQ(refused, Outcome::requiresApproval);
    EXPECT_EQ(allowed, Outcome::enabled);
    EXPECT_EQ(again, Outcome::enabled);
    ASSERT_TRUE(other.error);
    EXPECT_EQ(other.error->name, "org.freedesktop.DBus.Error.FileNotFound");
    const std::string u = HelperRegistrar::kUnitName;
    // Read without the lock because the server thread has ended. The " 00" is runtime and force,
    // both false. The refused attempt has no StartUnit, and the repeated one is a single state
    // read.
    EXPECT_EQ(systemd.calls, (std::vector<std::string>{
                                 "GetUnitFileState " + u,                         // status()
                                 "GetUnitFileState " + u, "EnableUnitFiles " + u + " 00",
                                 "GetUnitFileState " + u,                         // refused
                                 "GetUnitFileState " + u, "EnableUnitFiles " + u + " 00",
                                 "StartUnit " + u + " replace", "GetUnitFileState " + u,  // allowed
                                 "GetUnitFileState " + u,                         // already enabled
                                 "GetUnitFileState other.socket",
                             }));
    EXPECT_TRUE(systemd.interactiveAllowed);
}
