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
// Reads coerce a stored value to the kind asked for: an integer read of the text
// "2" gives 2 and of "verbose" gives 0, a boolean read of "YES" gives true, a text
// read of a number gives its decimal text, and so on.
//
// A file that cannot be used is never waited on nor taken in part. The user file:
// - missing: no keys;
// - not JSON, not an object, nested deeper than 64 levels, or blank: no keys, and
//   the next write moves it aside to preferences.json.bad;
// - larger than kMaxUserFileBytes: no keys, and writes are refused so it is never
//   replaced unseen;
// - a FIFO, a device, a file that cannot be opened or read: the keys of the last
//   reading stay (a passing failure is no reason to fall back to defaults); a
//   FIFO or device is moved aside at the next write, any other such file is not
//   replaced.
// userFileProblem() says which, for the logs and the status.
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
// The boolean reading of a value that names one: a boolean, a number, a text
// "yes", "no", "true", "false", "y", "n", "t", "f" (any letter case) or one
// that starts with an integer. Nothing for any other text, an array or an object.
std::optional<bool> preferenceBoolIfNamed(const PrefValue& value);
// Whether a text starts with an integer (after blanks and a sign).
bool textStartsWithInteger(std::string_view text);
std::optional<std::string> preferenceString(const PrefValue& value);
std::optional<std::vector<std::string>> preferenceStringList(const PrefValue& value);

class Preferences {
public:
    static constexpr const char* kManagedFilePath = "/etc/com.menix.tavro/managed.json";
    static constexpr const char* kFolderName = "com.menix.tavro";
    static constexpr const char* kFileName = "preferences.json";
    static constexpr std::size_t kMaxUserFileBytes = 16 * 1024 * 1024;
    static constexpr std::size_t kMaxManagedFileBytes = 4 * 1024 * 1024;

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

    // Typed reads: nothing when no object is stored under the key or it has no
    // reading of the kind (a list or object as a number, preferenceBoolIfNamed
    // for a boolean), else the coercion.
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
    // Why the user file could not be used at its last reading, and what holds
    // instead: "preferences.json could not be read (<why>); using defaults" (or
    // "; keeping the settings read before"). Empty when it was read or is missing.
    std::string userFileProblem() const;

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
    mutable bool userUnreadable_ = false;     // not a settings file: moved aside at the next write
    mutable bool userKeptFromWrites_ = false;  // could not be read whole: never replaced
    mutable std::string userFailure_;  // "preferences.json could not be read (<why>); <what applies>"
    mutable PrefValue user_ = PrefValue::object();
    mutable FileStamp managedStamp_;
    mutable bool managedLoaded_ = false;
    mutable PrefValue managed_ = PrefValue::object();
    mutable std::string managedProblem_;
};

}  // namespace tavro::platform
