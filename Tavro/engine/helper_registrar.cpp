#include "Tavro/engine/helper_registrar.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <systemd/sd-bus.h>

namespace tavro::engine {

namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kInterface = "org.freedesktop.systemd1.Manager";

// Answers that mean the unit file is not installed.
bool isNotFound(const ServiceManager::Error& e) {
    return e.name == "org.freedesktop.DBus.Error.FileNotFound" || e.name == "org.freedesktop.systemd1.NoSuchUnit";
}

// Refusals that leave the unit installed but waiting for someone allowed to enable it.
bool isRefusal(const ServiceManager::Error& e) {
    return e.name == "org.freedesktop.DBus.Error.AccessDenied" ||
           e.name == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired" ||
           e.name == "org.freedesktop.systemd1.UnitMasked";
}

ServiceManager::Error errnoError(const char* what, int r) {
    return {"org.freedesktop.DBus.Error.Failed", std::string(what) + ": " + std::strerror(r < 0 ? -r : r)};
}

ServiceManager::Error busError(const sd_bus_error& e, int r) {
    if (e.name) return {e.name, e.message ? e.message : ""};
    return errnoError("D-Bus call", r);
}

struct Bus {
    sd_bus* bus = nullptr;
    ~Bus() { sd_bus_flush_close_unref(bus); }
};

// Opens the bus; on failure returns the error.
std::optional<ServiceManager::Error> openBus(const std::string& address, Bus& out) {
    int r;
    if (address.empty()) {
        r = sd_bus_open_system(&out.bus);
    } else {
        r = sd_bus_new(&out.bus);
        if (r >= 0) r = sd_bus_set_address(out.bus, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(out.bus, 1);
        if (r >= 0) r = sd_bus_start(out.bus);
    }
    if (r < 0) return errnoError("system bus", r);
    return std::nullopt;
}

// One method call; `append` adds the arguments; `read` takes the reply.
template <class Append, class Read>
std::optional<ServiceManager::Error> call(const std::string& address, const char* method, Append append, Read read) {
    Bus bus;
    if (auto e = openBus(address, bus)) return e;
    sd_bus_message* m = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::optional<ServiceManager::Error> result;
    int r = sd_bus_message_new_method_call(bus.bus, &m, kDestination, kPath, kInterface, method);
    if (r >= 0) r = sd_bus_message_set_allow_interactive_authorization(m, 1);
    if (r >= 0) r = append(m);
    if (r < 0) {
        result = errnoError(method, r);
    } else {
        r = sd_bus_call(bus.bus, m, 0, &error, &reply);
        if (r < 0) {
            result = busError(error, r);
        } else {
            r = read(reply);
            if (r < 0) result = errnoError(method, r);
        }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    return result;
}

int noReply(sd_bus_message*) { return 0; }

}  // namespace

ServiceManager::StateReply SystemdServiceManager::unitFileState(const std::string& unit) {
    StateReply out;
    auto e = call(
        address_, "GetUnitFileState", [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", unit.c_str()); },
        [&](sd_bus_message* reply) {
            const char* state = nullptr;
            int r = sd_bus_message_read(reply, "s", &state);
            if (r >= 0 && state) out.state = state;
            return r;
        });
    if (e) {
        out.state.reset();
        out.error = std::move(e);
    }
    return out;
}

std::optional<ServiceManager::Error> SystemdServiceManager::enableUnitFiles(const std::string& unit) {
    return call(
        address_, "EnableUnitFiles",
        [&](sd_bus_message* m) {
            std::array<const char*, 2> files{unit.c_str(), nullptr};
            int r = sd_bus_message_append_strv(m, const_cast<char**>(files.data()));
            if (r >= 0) r = sd_bus_message_append(m, "bb", 0, 0);  // not runtime, not forced
            return r;
        },
        noReply);
}

std::optional<ServiceManager::Error> SystemdServiceManager::startUnit(const std::string& unit) {
    return call(
        address_, "StartUnit",
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", unit.c_str(), "replace"); }, noReply);
}

HelperRegistrar::HelperRegistrar() : HelperRegistrar(std::make_shared<SystemdServiceManager>()) {}

HelperRegistrar::HelperRegistrar(std::shared_ptr<ServiceManager> manager) : manager_(std::move(manager)) {}

HelperServiceStatus HelperRegistrar::statusForUnitFileState(const std::string& state) {
    static constexpr std::array<std::string_view, 5> enabled{"enabled", "enabled-runtime", "static", "generated",
                                                             "transient"};
    static constexpr std::array<std::string_view, 6> waiting{"disabled", "linked", "linked-runtime",
                                                             "masked",   "masked-runtime", "indirect"};
    for (auto s : enabled)
        if (state == s) return HelperServiceStatus::enabled;
    for (auto s : waiting)
        if (state == s) return HelperServiceStatus::requiresApproval;
    return HelperServiceStatus::notRegistered;
}

HelperServiceStatus HelperRegistrar::statusFrom(const ServiceManager::StateReply& reply) const {
    if (!reply.state) return HelperServiceStatus::notRegistered;
    return statusForUnitFileState(*reply.state);
}

HelperServiceStatus HelperRegistrar::status() { return statusFrom(manager_->unitFileState(kUnitName)); }

HelperRegistrationOutcome HelperRegistrar::registerIfNeeded() {
    auto toOutcome = [](HelperServiceStatus s) {
        switch (s) {
        case HelperServiceStatus::enabled: return HelperRegistrationOutcome::enabled;
        case HelperServiceStatus::requiresApproval: return HelperRegistrationOutcome::requiresApproval;
        case HelperServiceStatus::notRegistered: break;
        }
        return HelperRegistrationOutcome::notEnabled;
    };
    auto fail = [this](const ServiceManager::Error& e) {
        log_.error("SMAppService.register failed: " + e.message);
        return HelperRegistrationOutcome::failed;
    };

    auto first = manager_->unitFileState(kUnitName);
    if (first.error) {
        if (isNotFound(*first.error)) return HelperRegistrationOutcome::notEnabled;
        return fail(*first.error);
    }
    HelperServiceStatus current = statusFrom(first);
    if (current != HelperServiceStatus::requiresApproval) return toOutcome(current);

    // Installed but not enabled: ask for it to be enabled and started.
    auto error = manager_->enableUnitFiles(kUnitName);
    if (!error) error = manager_->startUnit(kUnitName);
    if (error && !isRefusal(*error)) return fail(*error);
    return toOutcome(status());
}

}  // namespace tavro::engine
