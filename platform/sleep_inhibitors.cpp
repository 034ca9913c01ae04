#include "platform/sleep_inhibitors.h"

#include "platform/host_parse.h"

#include <cstdint>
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

std::optional<std::vector<Inhibitor>> LogindSleepInhibitors::inhibitors() {
    sd_bus* bus = nullptr;
    int r;
    if (address_.empty()) {
        r = sd_bus_open_system(&bus);
    } else {
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    }
    if (r < 0) {
        sd_bus_unref(bus);
        return std::nullopt;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::optional<std::vector<Inhibitor>> out;
    r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "ListInhibitors", &error, &reply, "");
    if (r >= 0 && sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
        std::vector<Inhibitor> locks;
        bool ok = true;
        for (;;) {
            const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
            uint32_t uid = 0, pid = 0;
            int e = sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
            if (e == 0) break;
            if (e < 0) {
                ok = false;
                break;
            }
            locks.push_back({what, who, why, mode});
        }
        if (ok) out = std::move(locks);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return out;
}

}  // namespace tavro::platform
