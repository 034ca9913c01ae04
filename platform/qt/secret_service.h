// The session's Secret Service (org.freedesktop.secrets) as a secret store:
// one item per account in the default collection, with the attributes
// service = "com.menix.tavro" and account = the account name. Secrets travel
// in the "plain" session algorithm over the private session bus.
#pragma once

#include "platform/secret_store.h"

#include <QDBusConnection>
#include <QString>

#include <vector>

namespace tavro::platform::qt {

class SecretServiceStore final : public SecretStore {
public:
    // Whether a Secret Service runs on the bus or can be started on demand.
    static bool available(const QDBusConnection& bus);

    explicit SecretServiceStore(QDBusConnection bus, QString application = "com.menix.tavro",
                                int promptTimeoutMs = 30000);
    ReadResult read(const std::string& account) override;
    // Confirmed only when the stored secret reads back equal.
    std::string write(const std::string& account, const std::string& secret) override;
    std::string remove(const std::string& account) override;
    std::string description() const override { return "the Secret Service"; }

private:
    struct Found {
        std::vector<QString> unlocked;
        std::vector<QString> locked;
        QString error;
    };
    QString openSession(QString& error);
    Found search(const std::string& account);
    // Unlocks objects, waiting for a prompt when the service shows one. Returns the unlocked ones.
    std::vector<QString> unlock(const std::vector<QString>& paths, QString& error);
    bool waitForPrompt(const QString& promptPath, QString& error);

    QDBusConnection bus_;
    QString application_;
    int promptTimeoutMs_;
};

// The process-wide secret store: the Secret Service when the session has one,
// else FileSecretStore::standardPath(). Chosen once, at first use.
SecretStore& standardSecretStore();

}  // namespace tavro::platform::qt
