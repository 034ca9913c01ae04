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
#include <vector>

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

    // What the last load() could not take as stored, one text each: a managed or
    // user file that could not be used, then one text naming the keys that fell
    // back to their defaults or were brought into range. Empty when all was read.
    // load() logs each text once while it stays the same.
    const std::vector<std::string>& loadProblems() const { return loadProblems_; }

signals:
    void configChanged();
    // The token could not be stored; the message never holds the token.
    void tokenSaveFailed(const QString& message);

private:
    // Readings of one key at load. A value the key's reading has no meaning for
    // (a list for a number, "maybe" for a boolean) or outside the key's condition
    // leaves the field as it is and is noted.
    std::optional<bool> boolean(std::string_view key);
    void readBool(std::string_view key, bool& field);
    void readInt(std::string_view key, std::int64_t& field, bool (*accept)(std::int64_t),
                 std::string_view condition);
    void readText(std::string_view key, std::string& field);
    void note(std::vector<std::string>& list, std::string_view key, std::string_view why);
    void reportLoadProblems();

    void loadCollectionSettings(MonitorConfig& c);
    void loadUISettings(MonitorConfig& c);
    void loadMetricToggles(MonitorConfig& c);
    void loadStorageSettings(MonitorConfig& c);
    void loadUploadSettings(MonitorConfig& c);
    void loadAlertSettings(MonitorConfig& c);
    void loadNotificationMessages(MonitorConfig& c);
    void saveToken(const std::string& token);

    platform::Preferences& defaults_;
    platform::SecretStore& secrets_;
    MonitorConfig config_;
    std::string lastTokenError_;
    // The token the secret store is known to hold; nothing when unknown or a
    // plain preference still has to move there. Saves write only a changed token.
    std::optional<std::string> storedToken_;
    // Keys of the load in progress that kept their defaults, and ones read with
    // a change ("key (why)").
    std::vector<std::string> skippedKeys_, adjustedKeys_;
    std::vector<std::string> loadProblems_;
};

}  // namespace tavro::model
