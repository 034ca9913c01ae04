/*
 * Asks logind over the system bus which inhibitor locks are held, and counts those that block
 * sleep or idling. A query checks that a bus may exist, obtains the libsystemd calls, reuses or
 * opens the connection, then turns the reply into a list. The mutex is held for the whole query,
 * since the connection and the retry time are shared between callers. Counting is a separate step
 * that works on any such list and needs no bus.
 */
#include "platform/sleep_inhibitors.h"

#include "platform/host_parse.h"
#include "platform/systemd_library.h"

#include <cstdint>
#include <cstdlib>
#include <sys/stat.h>
#include <string_view>
#include <systemd/sd-bus.h>

namespace tavro::platform {

int64_t countSleepPreventing(const std::vector<Inhibitor>& locks) {
    int64_t count = 0;
    for (const auto& lock : locks) {
        if (lock.mode != "block") continue;
        std::string_view what = lock.what;
        bool sleep = false, idle = false;
        size_t start = 0;
        // For "sleep:idle" (size 10) the items start at 0 and 6, and start = 11 ends the loop. The
        // flags make a repeated name, as in "sleep:sleep", count once.
        while (start <= what.size()) {
            auto end = what.find(':', start);
            if (end == std::string_view::npos) end = what.size();
            auto item = what.substr(start, end - start);
            if (item == "sleep") sleep = true;
            if (item == "idle") idle = true;
            start = end + 1;
        }
        count += (sleep ? 1 : 0) + (idle ? 1 : 0);
    }
    return count;
}

namespace {

// The bus calls of libsystemd, loaded with the first question to logind.
struct SdBus {
    TAVRO_SYSTEMD_CALL(sd_bus_open_system);
    TAVRO_SYSTEMD_CALL(sd_bus_new);
    TAVRO_SYSTEMD_CALL(sd_bus_set_address);
    TAVRO_SYSTEMD_CALL(sd_bus_set_bus_client);
    TAVRO_SYSTEMD_CALL(sd_bus_start);
    TAVRO_SYSTEMD_CALL(sd_bus_unref);
    TAVRO_SYSTEMD_CALL(sd_bus_flush_close_unref);
    TAVRO_SYSTEMD_CALL(sd_bus_is_open);
    TAVRO_SYSTEMD_CALL(sd_bus_call_method);
    TAVRO_SYSTEMD_CALL(sd_bus_message_enter_container);
    TAVRO_SYSTEMD_CALL(sd_bus_message_read);
    TAVRO_SYSTEMD_CALL(sd_bus_message_unref);
    TAVRO_SYSTEMD_CALL(sd_bus_error_free);

    // systemdCalls() hands out the set only when this is true, so the code below calls the members
    // without null checks. A call added above must be added here too.
    bool complete() const {
        return sd_bus_open_system && sd_bus_new && sd_bus_set_address && sd_bus_set_bus_client && sd_bus_start &&
               sd_bus_unref && sd_bus_flush_close_unref && sd_bus_is_open && sd_bus_call_method &&
               sd_bus_message_enter_container && sd_bus_message_read && sd_bus_message_unref && sd_bus_error_free;
    }
};

// Where sd-bus finds the system bus when the environment names none: without
// that socket there is no bus, and libsystemd is not loaded to learn that.
bool systemBusMayRun() {
    if (const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); address && *address) return true;
    struct stat st{};
    return ::stat("/run/dbus/system_bus_socket", &st) == 0 && S_ISSOCK(st.st_mode);
}

// Returns a started connection the caller owns, or null. The bus made by hand must be marked as a
// bus client before the start, so that sd-bus sends the Hello a message bus expects;
// sd_bus_open_system does this itself.
sd_bus* openBus(const SdBus& sd, const std::string& address) {
    sd_bus* bus = nullptr;
    int r;
    if (address.empty()) {
        r = sd.sd_bus_open_system(&bus);
    } else {
        r = sd.sd_bus_new(&bus);
        if (r >= 0) r = sd.sd_bus_set_address(bus, address.c_str());
        if (r >= 0) r = sd.sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd.sd_bus_start(bus);
    }
    if (r < 0) {
        sd.sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

// The call's reply as a list; nullopt when the reply is malformed.
std::optional<std::vector<Inhibitor>> readLocks(const SdBus& sd, sd_bus_message* reply) {
    if (sd.sd_bus_message_enter_container(reply, 'a', "(ssssuu)") < 0) return std::nullopt;
    std::vector<Inhibitor> locks;
    for (;;) {
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        uint32_t uid = 0, pid = 0;
        // Returns 0 at the end of the array, which is the normal way out; an empty array gives an
        // empty list, not nullopt.
        int e = sd.sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
        if (e == 0) return locks;
        if (e < 0) return std::nullopt;
        // The strings point into the reply, so they are copied here, before the caller releases
        // it.
        locks.push_back({what, who, why, mode});
    }
}

}  // namespace

LogindSleepInhibitors::~LogindSleepInhibitors() {
    // A non-null bus_ was opened through the same set of calls, so systemdCalls() cannot be null
    // here.
    if (bus_) systemdCalls<SdBus>()->sd_bus_flush_close_unref(bus_);
}

std::optional<std::vector<Inhibitor>> LogindSleepInhibitors::inhibitors() {
    std::lock_guard lock(lock_);
    if (address_.empty() && !bus_ && !systemBusMayRun()) return std::nullopt;
    const SdBus* sd = systemdCalls<SdBus>();
    if (!sd) return std::nullopt;
    // A kept connection may have closed since the last call (the bus restarted): one more try on a new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!bus_) {
            const auto now = std::chrono::steady_clock::now();
            // A failed open at 100 s makes calls return nullopt at once until 130 s. retryAt_
            // starts at the clock's epoch, so the first call is not held back.
            if (now < retryAt_) return std::nullopt;
            bus_ = openBus(*sd, address_);
            if (!bus_) {
                retryAt_ = now + retryAfter;
                return std::nullopt;
            }
        }
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int r = sd->sd_bus_call_method(bus_, "org.freedesktop.login1", "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", "ListInhibitors", &error, &reply, "");
        std::optional<std::vector<Inhibitor>> out;
        if (r >= 0) out = readLocks(*sd, reply);
        sd->sd_bus_error_free(&error);
        sd->sd_bus_message_unref(reply);
        // An error on a connection that is still open is logind's or the bus's answer, so it gives
        // nullopt without a second try and the connection is kept.
        if (r >= 0 || sd->sd_bus_is_open(bus_) > 0) return out;
        // The call returns null, which makes the next pass open a new connection.
        bus_ = sd->sd_bus_flush_close_unref(bus_);
    }
    return std::nullopt;
}

}  // namespace tavro::platform
