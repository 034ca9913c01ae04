// What the settings window does with an edit: checks it, writes it into the
// live configuration, runs the storage/upload coupling, then saves, or applies
// to the engine and saves, as the field table says. Also the window's actions
// (Done, Test Connection). Qt main thread only; no widgets.
#pragma once

#include "Tavro/model/configuration_manager.h"
#include "Tavro/settings/settings_engine.h"
#include "Tavro/settings/settings_fields.h"

#include <optional>
#include <string>
#include <string_view>

namespace tavro::storage {
class AlertManager;
}

namespace tavro::settings {

class SettingsController {
public:
    SettingsController(model::ConfigurationManager& config, SettingsEngine& engine, storage::AlertManager& alerts);

    // Takes one edit. Returns why it was refused (nothing is then written or
    // saved), or nothing once it is in the live configuration. An edit of a
    // forced key is refused too; an unchanged value does nothing.
    std::optional<std::string> change(const SettingField& field, const FieldValue& value);

    bool isForced(std::string_view key) const { return config_.isKeyManagedByMDM(key); }

    // The change actions.
    void save();
    void apply();

    // Done: save, apply, and restart collection when it runs.
    void done();
    // Test Connection: save and apply what is shown, then test the endpoint.
    void testConnection();

    model::ConfigurationManager& configuration() { return config_; }
    SettingsEngine& engine() { return engine_; }
    storage::AlertManager& alerts() { return alerts_; }

private:
    model::ConfigurationManager& config_;
    SettingsEngine& engine_;
    storage::AlertManager& alerts_;
};

// Why a text cannot be stored as typed, or nothing. Line breaks and other
// control characters are refused in every text setting (a token holding one
// would forge request headers; the collector client refuses it).
std::optional<std::string> textProblem(const SettingField& field, std::string_view text);

// A hint shown under the endpoint when the collector client would refuse it;
// nothing for an empty endpoint (the upload tab warns about that) or a usable one.
std::optional<std::string> endpointHint(std::string_view endpoint);

}  // namespace tavro::settings
