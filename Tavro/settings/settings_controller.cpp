/*
 * Turns an edit into a change of the live configuration, then saves it or also hands it to the
 * engine, as the field's action says. Edits pass through change(), which refuses before it writes.
 * The window's actions send the whole configuration instead, and two free functions judge typed
 * text.
 */
#include "Tavro/settings/settings_controller.h"

#include "Tavro/storage/alert_manager.h"

#include <QString>
#include <QUrl>

namespace tavro::settings {

SettingsController::SettingsController(model::ConfigurationManager& config, SettingsEngine& engine,
                                       storage::AlertManager& alerts)
    : config_(config), engine_(engine), alerts_(alerts) {}

std::optional<std::string> SettingsController::change(const SettingField& field, const FieldValue& value) {
    if (isForced(field.key)) return "This setting is managed by MDM and cannot be changed";
    if (const auto* text = std::get_if<std::string>(&value))
        if (auto problem = textProblem(field, *text)) return problem;
    // An unchanged value ends here, with no save, no engine call and no permission request.
    if (readField(config_.config(), field) == value) return std::nullopt;

    // Works on a copy, so a refused write leaves the live configuration as it was.
    model::MonitorConfig next = config_.config();
    if (!writeField(next, field, value)) return "This value cannot be stored for " + std::string(field.key);
    // Storage and upload go together, but a key the organisation forces is left as it is:
    // the engine must not run with a value the profile forbids.
    if (field.key == "storageEnabled" && !next.storageEnabled && next.uploadEnabled && !isForced("uploadEnabled"))
        next.uploadEnabled = false;
    // Turning upload on with storage off turns both on in the same write, unless storage is
    // forced.
    if (field.key == "uploadEnabled" && next.uploadEnabled && !next.storageEnabled && !isForced("storageEnabled"))
        next.storageEnabled = true;
    config_.setConfig(next);

    if (field.action == ChangeAction::apply) apply();
    else save();
    // An unchanged value has already returned, so this asks only when alerts go from off to on.
    if (field.key == "alertsEnabled" && config_.config().alertsEnabled) alerts_.requestPermission();
    return std::nullopt;
}

void SettingsController::save() { config_.saveToDefaults(); }

void SettingsController::apply() {
    engine_.configure(config_.config());
    config_.saveToDefaults();
}

void SettingsController::done() {
    config_.saveToDefaults();
    engine_.configure(config_.config());
    // A running engine is restarted after it has the new configuration; a stopped one stays
    // stopped.
    if (engine_.isRunning()) {
        engine_.stop();
        engine_.start();
    }
}

void SettingsController::testConnection() {
    config_.saveToDefaults();
    engine_.configure(config_.config());
    engine_.testConnection();
}

std::optional<std::string> textProblem(const SettingField& field, std::string_view text) {
    bool control = false;
    // unsigned char matters: UTF-8 bytes from 0x80 up would be negative in a signed char and count
    // as below 0x20. A tab, 0x09, is refused; the bytes of "é", 0xC3 0xA9, pass.
    for (unsigned char c : text) control = control || c < 0x20 || c == 0x7f;
    if (!control) return std::nullopt;
    if (field.key == "hecToken")
        return "The token cannot contain line breaks or other control characters. It was not saved.";
    return "Line breaks and other control characters are not allowed here. The text was not saved.";
}

std::optional<std::string> endpointHint(std::string_view endpoint) {
    if (endpoint.empty()) return std::nullopt;
    const QString text = QString::fromUtf8(endpoint.data(), static_cast<qsizetype>(endpoint.size())).trimmed();
    if (text.isEmpty()) return "The endpoint is blank. Enter the collector's https:// address.";
    for (QChar c : text)
        if (c.isSpace()) return "The endpoint cannot contain spaces.";
    const QUrl url(text, QUrl::StrictMode);
    // The "://" test catches an address without a scheme: "localhost:8088" parses as a URL whose
    // scheme is "localhost".
    if (!url.isValid() || url.scheme().isEmpty() || !text.contains(QStringLiteral("://")))
        return "Enter a full address, for example https://splunk.example.com:8088/services/collector/event";
    if (url.scheme().toLower() != QStringLiteral("https")) return "The endpoint must use https://";
    if (url.host().isEmpty()) return "The endpoint must name a host.";
    return std::nullopt;
}

}  // namespace tavro::settings
