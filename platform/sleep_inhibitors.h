// logind's inhibitor locks: what programs hold to keep the system from
// sleeping or the display from going idle.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sd_bus;

namespace tavro::platform {

struct Inhibitor {
    std::string what;  // colon-separated: "sleep", "idle", "shutdown", "handle-lid-switch", ...
    std::string who;
    std::string why;
    std::string mode;  // "block" or "delay"
};

class SleepInhibitorSource {
public:
    virtual ~SleepInhibitorSource() = default;
    // nullopt when logind cannot be asked.
    virtual std::optional<std::vector<Inhibitor>> inhibitors() = 0;
};

// Blocking locks on "sleep" (system sleep) and "idle" (idle sleep or blanking);
// a lock that names both counts once for each. Delay locks only postpone sleep
// and are not counted.
int64_t countSleepPreventing(const std::vector<Inhibitor>& locks);

// org.freedesktop.login1.Manager.ListInhibitors. With no address it asks the
// system bus; tests pass the address of a bus of their own. One connection
// serves every call and is opened again when it has closed; after a failed
// connection the bus is not tried again for `retryAfter`.
class LogindSleepInhibitors : public SleepInhibitorSource {
public:
    static constexpr std::chrono::seconds retryAfter{30};

    explicit LogindSleepInhibitors(std::string busAddress = {}) : address_(std::move(busAddress)) {}
    ~LogindSleepInhibitors() override;
    LogindSleepInhibitors(const LogindSleepInhibitors&) = delete;
    LogindSleepInhibitors& operator=(const LogindSleepInhibitors&) = delete;
    std::optional<std::vector<Inhibitor>> inhibitors() override;

private:
    std::string address_;
    std::mutex lock_;
    sd_bus* bus_ = nullptr;
    std::chrono::steady_clock::time_point retryAt_{};
};

}  // namespace tavro::platform
