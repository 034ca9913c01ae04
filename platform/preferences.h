// The user's preferences: a typed JSON file of our own, shared by the running
// instance and the command line, plus the keys an administrator forces through
// a root-owned managed file.
//
// User file:    $XDG_CONFIG_HOME/com.menix.tavro/preferences.json (0600, folder 0700),
//               written atomically under an advisory lock, re-read whenever another
//               process replaced it (inode, size or modification time changed).
// Managed file: /etc/com.menix.tavro/managed.json, a JSON object whose keys are
//               forced: they read as the managed value even after a write. It counts
//               only when it is a regular file owned by root and not writable by
//               group or others. Production code cannot move it; test builds pass
//               their own path to the constructor.
//
// Reads follow the coercions of the original store: an integer read of the text
// "2" gives 2 and of "verbose" gives 0, a boolean read of "YES" gives true, a text
// read of a number gives its decimal text, and so on.
#pragma once

#include "platform/json_codec.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tavro::platform {

using PrefValue = json::Json;

// The coercions of a stored value, usable on their own.
std::int64_t preferenceInteger(const PrefValue& value);
bool preferenceBool(const PrefValue& value);
std::optional<std::string> preferenceString(const PrefValue& value);
std::optional<std::vector<std::string>> preferenceStringList(const PrefValue& value);

class Preferences {
public:
    static constexpr const char* kManagedFilePath = "/etc/com.menix.tavro/managed.json";
    static constexpr const char* kFolderName = "com.menix.tavro";
    static constexpr const char* kFileName = "preferences.json";

    // The process-wide store over the standard paths.
    static Preferences& standard();
    // $XDG_CONFIG_HOME (or ~/.config) + "/com.menix.tavro".
    static std::string standardFolder();

    // Test builds give their own files; `managedFile` empty means no managed file.
    // `managedOwner` is the uid the managed file must belong to (root in production).
    Preferences(std::string userFile, std::string managedFile, uid_t managedOwner = 0);
    Preferences(const Preferences&) = delete;
    Preferences& operator=(const Preferences&) = delete;

    // The stored object under a key, the forced value first; nothing when absent.
    std::optional<PrefValue> object(std::string_view key) const;
    bool hasObject(std::string_view key) const { return object(key).has_value(); }

    // Typed reads: nothing when no object is stored under the key, else the coercion.
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<std::vector<std::string>> stringList(std::string_view key) const;

    // The forced-key query.
    bool isForced(std::string_view key) const;
    // Every forced key, sorted.
    std::vector<std::string> forcedKeys() const;
    // Whether a managed file is in force, and why one that exists was refused (empty if none).
    bool managedFileInForce() const;
    std::string managedFileProblem() const;

    // Writes to the user file. A forced key may be written; it still reads as forced.
    // Return an error text, empty on success.
    std::string set(std::string_view key, const PrefValue& value);
    std::string remove(std::string_view key);
    // Several changes in one write: a null value removes its key.
    std::string update(const std::vector<std::pair<std::string, PrefValue>>& changes);

    const std::string& userFile() const { return userFile_; }
    const std::string& managedFile() const { return managedFile_; }

private:
    struct FileStamp {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        long long mtimeNs = 0;
        long long ctimeNs = 0;
        uid_t uid = 0;
        mode_t mode = 0;
        bool operator==(const FileStamp&) const = default;
    };
    static FileStamp stampOf(const std::string& path);
    void refreshLocked() const;
    void loadUserLocked(const FileStamp& stamp) const;
    void loadManagedLocked(const FileStamp& stamp) const;

    std::string userFile_;
    std::string managedFile_;
    uid_t managedOwner_;

    mutable std::mutex mutex_;
    mutable FileStamp userStamp_;
    mutable bool userLoaded_ = false;
    mutable bool userUnreadable_ = false;  // the file exists but does not hold a JSON object
    mutable PrefValue user_ = PrefValue::object();
    mutable FileStamp managedStamp_;
    mutable bool managedLoaded_ = false;
    mutable PrefValue managed_ = PrefValue::object();
    mutable std::string managedProblem_;
};

}  // namespace tavro::platform
