// Registers the helper daemon with the service manager: systemd over the
// system bus, on the daemon's socket unit. The package installs the unit; the
// application never writes a unit file. Enabling and starting it is decided
// by polkit (which may ask the user for an administrator's approval).
//
//   unit file enabled (or static)         -> enabled
//   installed but disabled, masked, ...   -> requires approval (enabling is tried first)
//   not installed                         -> not registered
#pragma once

#include "platform/unified_log.h"

#include <memory>
#include <optional>
#include <string>

namespace tavro::engine {

enum class HelperRegistrationOutcome { enabled, requiresApproval, notEnabled, failed };

// The helper's unit as the service manager reports it.
enum class HelperServiceStatus { enabled, requiresApproval, notRegistered };

// The three calls of the systemd manager the registrar makes.
class ServiceManager {
public:
    struct Error {
        std::string name;     // D-Bus error name, e.g. "org.freedesktop.DBus.Error.AccessDenied"
        std::string message;  // its text
    };
    struct StateReply {
        std::optional<std::string> state;  // "enabled", "disabled", "static", ...
        std::optional<Error> error;        // set when there is no state
    };

    virtual ~ServiceManager() = default;
    virtual StateReply unitFileState(const std::string& unit) = 0;
    // nullopt on success.
    virtual std::optional<Error> enableUnitFiles(const std::string& unit) = 0;
    virtual std::optional<Error> startUnit(const std::string& unit) = 0;
};

// org.freedesktop.systemd1.Manager: GetUnitFileState, EnableUnitFiles (not at
// runtime, not forced) and StartUnit (mode "replace"), interactive
// authorization allowed. With no address it talks to the system bus; tests
// give the address of a bus of their own.
class SystemdServiceManager : public ServiceManager {
public:
    explicit SystemdServiceManager(std::string busAddress = {}) : address_(std::move(busAddress)) {}
    StateReply unitFileState(const std::string& unit) override;
    std::optional<Error> enableUnitFiles(const std::string& unit) override;
    std::optional<Error> startUnit(const std::string& unit) override;

private:
    std::string address_;
};

class HelperRegistrar {
public:
    // The helper's socket unit; starting it makes the daemon run on demand.
    static constexpr const char* kUnitName = "com.menix.tavro.helper.socket";

    HelperRegistrar();  // the system bus
    explicit HelperRegistrar(std::shared_ptr<ServiceManager> manager);

    // Synchronous; never throws. Enables and starts the unit when it is
    // installed but not enabled.
    HelperRegistrationOutcome registerIfNeeded();
    // The current status of the unit, asked afresh (no enabling).
    HelperServiceStatus status();

    // The state texts of GetUnitFileState mapped; an unknown text counts as not registered.
    static HelperServiceStatus statusForUnitFileState(const std::string& state);

private:
    HelperServiceStatus statusFrom(const ServiceManager::StateReply& reply) const;

    platform::UnifiedLog log_{"com.menix.tavro", "helper-registrar"};
    std::shared_ptr<ServiceManager> manager_;
};

}  // namespace tavro::engine
