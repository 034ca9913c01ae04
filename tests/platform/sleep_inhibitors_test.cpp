/*
 * Checks how sleep locks are counted and how they are read over D-Bus. The counting test works on
 * plain values. The bus test claims logind's name on the session bus, answers from a second
 * connection on its own thread, and lets one reader query it while it is up, gone and up again.
 * That test is skipped when no session bus address is set.
 */
#include "platform/sleep_inhibitors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <systemd/sd-bus.h>
#include <thread>

using namespace tavro::platform;

TEST(SleepInhibitors, OnlyBlockingSleepAndIdleLocksCount) {
    std::vector<Inhibitor> locks = {
        {"sleep", "Player", "playing", "block"},
        {"idle", "Video", "full screen", "block"},
        {"sleep:idle", "Backup", "running", "block"},      // counts for both
        {"sleep", "NetworkManager", "suspend", "delay"},   // only postpones sleep
        {"shutdown:handle-lid-switch", "gdm", "", "block"},
        {"idleness", "odd", "", "block"},                  // not the word "idle"
    };
    // Words are counted, not locks: Player 1, Video 1 and Backup 2 for "sleep:idle" make 4.
    EXPECT_EQ(countSleepPreventing(locks), 4);
    EXPECT_EQ(countSleepPreventing({}), 0);
}

TEST(SleepInhibitors, AbsentWhenLogindCannotBeReached) {
    EXPECT_FALSE(LogindSleepInhibitors("unix:path=/nonexistent/tavro-bus").inhibitors());
}

namespace {

// A stand-in for logind on the test's session bus that answers ListInhibitors.
int listInhibitors(sd_bus_message* call, void*, sd_bus_error*) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    // Each step runs only if the one before succeeded, so r keeps the first negative error and
    // returns it to sd-bus.
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ssssuu)");
    if (r >= 0) r = sd_bus_message_append(reply, "(ssssuu)", "sleep:idle", "Backup", "running", "block", 1000u, 42u);
    if (r >= 0) r = sd_bus_message_append(reply, "(ssssuu)", "sleep", "NetworkManager", "x", "delay", 0u, 7u);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    // With a null bus, sd-bus sends on the connection the reply is attached to.
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ListInhibitors", "", "a(ssssuu)", listInhibitors, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

// The stand-in, serving on its own connection until stopped.
struct StandIn {
    sd_bus* bus = nullptr;
    std::atomic<bool> stop{false};
    std::thread server;
    bool start() {
        // Opens the bus named by DBUS_SESSION_BUS_ADDRESS, the same address the test gives the
        // reader, so both meet there.
        if (sd_bus_open_user(&bus) < 0) return false;
        if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     kManager, nullptr) < 0 ||
            sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0)
            return false;
        // From here only this thread uses the connection until it is joined, because an sd-bus
        // connection must not be used by two threads at once.
        server = std::thread([this] {
            while (!stop) {
                int r = sd_bus_process(bus, nullptr);
                if (r > 0) continue;
                // Waits at most 50 ms (the value is in microseconds), so a stop request is noticed
                // even when no message arrives.
                sd_bus_wait(bus, 50'000);
            }
        });
        return true;
    }
    ~StandIn() {
        stop = true;
        // Joining comes before the connection is released, as the loop still uses it. If start()
        // failed there is no thread to join.
        if (server.joinable()) server.join();
        sd_bus_flush_close_unref(bus);
    }
};

// One connection serves call after call, and outlives logind going away and coming back.
TEST(SleepInhibitors, ReadsTheLocksOverTheBus) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) GTEST_SKIP() << "no session bus";
    LogindSleepInhibitors source(address);
    std::optional<std::vector<Inhibitor>> locks;
    {
        // Leaving this scope closes the connection and with it gives up the name, which sets up
        // the failed read below.
        StandIn logind;
        ASSERT_TRUE(logind.start());
        locks = source.inhibitors();
        ASSERT_TRUE(source.inhibitors());
    }
    ASSERT_TRUE(locks);
    ASSERT_EQ(locks->size(), 2u);
    EXPECT_EQ((*locks)[0].what, "sleep:idle");
    EXPECT_EQ((*locks)[0].who, "Backup");
    EXPECT_EQ((*locks)[1].mode, "delay");
    // The blocking "sleep:idle" lock gives 2 and the "delay" lock gives 0.
    EXPECT_EQ(countSleepPreventing(*locks), 2);

    EXPECT_FALSE(source.inhibitors());  // nobody answers
    StandIn again;
    ASSERT_TRUE(again.start());
    auto back = source.inhibitors();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 2u);
}
