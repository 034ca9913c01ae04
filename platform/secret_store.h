// Where secrets (the collector token) are kept: never in the preferences file,
// never logged. The session's Secret Service is used when one runs
// (platform/qt/secret_service.h); otherwise a file of our own, mode 0600, in
// the preferences folder.
#pragma once

#include <optional>
#include <string>

namespace tavro::platform {

class SecretStore {
public:
    struct ReadResult {
        std::optional<std::string> secret;  // nothing when no secret is stored
        std::string error;                  // set when the store could not be asked
    };
    virtual ~SecretStore() = default;
    // The secret stored for an account of this application; nothing when absent.
    virtual ReadResult read(const std::string& account) = 0;
    // Stores (replaces) the secret. Returns an error text, empty once the store confirmed it.
    virtual std::string write(const std::string& account, const std::string& secret) = 0;
    // Removes the secret; removing an absent one succeeds. Returns an error text or empty.
    virtual std::string remove(const std::string& account) = 0;
    // A short description for diagnostics ("Secret Service", "file <path>").
    virtual std::string description() const = 0;
};

// A JSON object of account -> secret in a 0600 file, written atomically.
class FileSecretStore final : public SecretStore {
public:
    // $XDG_CONFIG_HOME/com.menix.tavro/secrets.json
    static std::string standardPath();
    explicit FileSecretStore(std::string path);
    ReadResult read(const std::string& account) override;
    std::string write(const std::string& account, const std::string& secret) override;
    std::string remove(const std::string& account) override;
    std::string description() const override { return "file " + path_; }

private:
    std::string change(const std::string& account, const std::optional<std::string>& secret);
    std::string path_;
};

}  // namespace tavro::platform
