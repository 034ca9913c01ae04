// Owner of the live settings: loads them from the preferences (forced keys read
// as their managed values), validates them, publishes every change, writes
// them back (never a forced key) and keeps the collector token in the secret
// store. Used on the Qt main thread.
#pragma once

#include "Tavro/model/monitor_config.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"

#include <QObject>
#include <QString>

#include <string>
#include <string_view>

namespace tavro::model {

class ConfigurationManager : public QObject {
    Q_OBJECT
public:
    // The secret-store account of the collector token.
    static constexpr const char* kTokenAccount = "hecToken";
    // Largest capture duration and upload interval taken at load: a year in minutes.
    static constexpr std::int64_t kMaxMinutes = 525'600;

    // The standard preferences and the session's secret store. Reads nothing.
    explicit ConfigurationManager(QObject* parent = nullptr);
    // Test builds bring their own stores.
    ConfigurationManager(platform::Preferences& defaults, platform::SecretStore& secrets, QObject* parent = nullptr);

    const MonitorConfig& config() const { return config_; }
    // Replaces the whole record (one change notification).
    void setConfig(const MonitorConfig& config);
    // Changes fields in place (one change notification).
    template <class Fn>
    void modifyConfig(Fn&& fn) {
        fn(config_);
        emit configChanged();
    }

    platform::Preferences& defaults() const { return defaults_; }
    platform::SecretStore& secrets() const { return secrets_; }

    // Starts again from the defaults, reads every setting, validates, publishes.
    void load();
    // Seven debug lines when the level is debug; never the endpoint, token, index, source type or texts.
    void logConfig() const;
    // Clamps the published record (each correction is its own change notification).
    void validateConfig();
    // Writes every unforced setting; the token goes to the secret store when it changed.
    void save();
    void saveToDefaults();
    bool isManagedByMDM() const { return hasManagedPreferences(); }
    bool isKeyManagedByMDM(std::string_view key) const { return defaults_.isForced(key); }
    bool hasManagedPreferences() const;

    // The last failure to keep the token in the secret store (empty after a confirmed save).
    const std::string& lastTokenError() const { return lastTokenError_; }

signals:
    void configChanged();
    // The token could not be stored; the message never holds the token.
    void tokenSaveFailed(const QString& message);

private:
    std::optional<bool> boolean(std::string_view key) const { return defaults_.boolean(key); }
    void loadCollectionSettings(MonitorConfig& c) const;
    void loadUISettings(MonitorConfig& c) const;
    void loadMetricToggles(MonitorConfig& c) const;
    void loadStorageSettings(MonitorConfig& c) const;
    void loadUploadSettings(MonitorConfig& c);
    void loadAlertSettings(MonitorConfig& c) const;
    void loadNotificationMessages(MonitorConfig& c) const;
    void saveToken(const std::string& token);

    platform::Preferences& defaults_;
    platform::SecretStore& secrets_;
    MonitorConfig config_;
    std::string lastTokenError_;
    // The token the secret store is known to hold; nothing when unknown or a
    // plain preference still has to move there. Saves write only a changed token.
    std::optional<std::string> storedToken_;
};

}  // namespace tavro::model
