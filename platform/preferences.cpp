#include "platform/preferences.h"

#include "platform/fs_util.h"
#include "platform/unified_log.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro::platform {

namespace {

const UnifiedLog& prefsLog() {
    static const UnifiedLog log("com.menix.tavro", "preferences");
    return log;
}

std::int64_t clampToInt64(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);  // truncates toward zero
}

// Leading decimal integer of a text: blanks, optional sign, digits; 0 when none.
std::int64_t leadingInteger(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    std::uint64_t v = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) overflow = true;
        if (!overflow) v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    const std::uint64_t maxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (overflow || v > maxPos + 1) return std::numeric_limits<std::int64_t>::min();
        return v == maxPos + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
    }
    if (overflow || v > maxPos) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(v);
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

long long nanos(const struct timespec& ts) { return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec; }

}  // namespace

std::int64_t preferenceInteger(const PrefValue& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return clampToInt64(v.get<double>());
    if (v.is_string()) return leadingInteger(v.get_ref<const std::string&>());
    return 0;
}

bool preferenceBool(const PrefValue& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_number()) return preferenceInteger(v) != 0;
    if (v.is_string()) {
        auto s = lower(v.get_ref<const std::string&>());
        if (s == "yes" || s == "true" || s == "y" || s == "t") return true;
        return leadingInteger(s) != 0;
    }
    return false;
}

std::optional<std::string> preferenceString(const PrefValue& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return std::string(v.get<bool>() ? "1" : "0");
    if (v.is_number()) return v.dump();
    return std::nullopt;
}

std::optional<std::vector<std::string>> preferenceStringList(const PrefValue& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::string Preferences::standardFolder() {
    std::string base;
    if (const char* x = ::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') base = x;
    else if (const char* h = ::getenv("HOME"); h && h[0] == '/') base = std::string(h) + "/.config";
    else base = "/tmp";
    return base + "/" + kFolderName;
}

Preferences& Preferences::standard() {
    static Preferences* prefs = new Preferences(standardFolder() + "/" + kFileName, kManagedFilePath, 0);
    return *prefs;
}

Preferences::Preferences(std::string userFile, std::string managedFile, uid_t managedOwner)
    : userFile_(std::move(userFile)), managedFile_(std::move(managedFile)), managedOwner_(managedOwner) {}

Preferences::FileStamp Preferences::stampOf(const std::string& path) {
    FileStamp s;
    if (path.empty()) return s;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtimeNs = nanos(st.st_mtim);
    s.ctimeNs = nanos(st.st_ctim);
    s.uid = st.st_uid;
    s.mode = st.st_mode;
    return s;
}

void Preferences::loadUserLocked(const FileStamp& stamp) const {
    user_ = PrefValue::object();
    userUnreadable_ = false;
    userStamp_ = stamp;
    userLoaded_ = true;
    if (!stamp.exists) return;
    std::string problem;
    auto text = readFile(userFile_, 16 * 1024 * 1024, &problem);
    if (!text) {
        // A FIFO or device there is never waited on; it is moved aside at the next write.
        userUnreadable_ = problem == "not a regular file";
        prefsLog().error("Cannot read preferences file " + userFile_ + " (" + problem + "); using defaults");
        return;
    }
    if (text->find_first_not_of(" \t\r\n") == std::string::npos) {
        userUnreadable_ = !text->empty();
        prefsLog().warning("Preferences file " + userFile_ + " is empty; using defaults");
        return;
    }
    try {
        auto j = json::parse(*text);
        if (!j.is_object()) throw json::DecodeError("top level is not an object");
        user_ = std::move(j);
    } catch (const json::DecodeError& e) {
        userUnreadable_ = true;
        prefsLog().error("Preferences file " + userFile_ + " is not a JSON object (" + e.what() + "); using defaults");
    }
}

void Preferences::loadManagedLocked(const FileStamp& stamp) const {
    managed_ = PrefValue::object();
    managedProblem_.clear();
    managedStamp_ = stamp;
    managedLoaded_ = true;
    if (!stamp.exists) return;
    std::string problem;
    int fd = openRegularFileForReading(managedFile_, &problem);
    if (fd < 0) {
        managedProblem_ = problem == "not a regular file" ? managedFile_ + " is not a regular file"
                                                          : "cannot open " + managedFile_ + ": " + problem;
    } else {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            managedProblem_ = errnoText("cannot inspect " + managedFile_, errno);
        } else if (st.st_uid != managedOwner_) {
            managedProblem_ = managedFile_ + " is owned by uid " + std::to_string(st.st_uid) + ", not " +
                              (managedOwner_ == 0 ? std::string("root") : "uid " + std::to_string(managedOwner_));
        } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
            managedProblem_ = managedFile_ + " is writable by group or others";
        } else {
            std::string text;
            char buf[8192];
            for (;;) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                text.append(buf, static_cast<size_t>(n));
                if (text.size() > 4 * 1024 * 1024) break;
            }
            try {
                auto j = json::parse(text);
                if (!j.is_object()) throw json::DecodeError("top level is not an object");
                managed_ = std::move(j);
            } catch (const json::DecodeError& e) {
                managedProblem_ = managedFile_ + " is not a JSON object (" + e.what() + ")";
            }
        }
        ::close(fd);
    }
    if (!managedProblem_.empty()) prefsLog().error("Managed settings ignored: " + managedProblem_);
}

void Preferences::refreshLocked() const {
    auto us = stampOf(userFile_);
    if (!userLoaded_ || !(us == userStamp_)) loadUserLocked(us);
    auto ms = stampOf(managedFile_);
    if (!managedLoaded_ || !(ms == managedStamp_)) loadManagedLocked(ms);
}

std::optional<PrefValue> Preferences::object(std::string_view key) const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    if (auto it = managed_.find(key); it != managed_.end() && !it->is_null()) return *it;
    if (auto it = user_.find(key); it != user_.end() && !it->is_null()) return *it;
    return std::nullopt;
}

std::optional<std::int64_t> Preferences::integer(std::string_view key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    return preferenceInteger(*v);
}

std::optional<bool> Preferences::boolean(std::string_view key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    return preferenceBool(*v);
}

std::optional<std::string> Preferences::string(std::string_view key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    return preferenceString(*v);
}

std::optional<std::vector<std::string>> Preferences::stringList(std::string_view key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    return preferenceStringList(*v);
}

bool Preferences::isForced(std::string_view key) const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    auto it = managed_.find(key);
    return it != managed_.end() && !it->is_null();
}

std::vector<std::string> Preferences::forcedKeys() const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    std::vector<std::string> keys;
    for (auto it = managed_.begin(); it != managed_.end(); ++it)
        if (!it->is_null()) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    return keys;
}

bool Preferences::managedFileInForce() const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    return managedStamp_.exists && managedProblem_.empty();
}

std::string Preferences::managedFileProblem() const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    return managedProblem_;
}

std::string Preferences::set(std::string_view key, const PrefValue& value) {
    return update({{std::string(key), value}});
}

std::string Preferences::remove(std::string_view key) { return update({{std::string(key), nullptr}}); }

std::string Preferences::update(const std::vector<std::pair<std::string, PrefValue>>& changes) {
    std::lock_guard lock(mutex_);
    const std::string folder = folderOf(userFile_);
    if (auto err = ensureDirectory(folder, 0700); !err.empty()) {
        prefsLog().error("Cannot save preferences: " + err);
        return err;
    }
    // Other processes write the same file: hold an advisory lock across read, change and replace.
    const std::string lockPath = userFile_ + ".lock";
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) {
        auto err = errnoText("cannot open " + lockPath, errno);
        prefsLog().error("Cannot save preferences: " + err);
        return err;
    }
    while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
    }
    auto stamp = stampOf(userFile_);
    if (!userLoaded_ || !(stamp == userStamp_)) loadUserLocked(stamp);
    if (userUnreadable_) {
        // Keep what was there for the user to inspect rather than overwrite it silently.
        const std::string aside = userFile_ + ".bad";
        if (::rename(userFile_.c_str(), aside.c_str()) == 0)
            prefsLog().warning("Unreadable preferences file moved to " + aside);
    }
    PrefValue next = user_;
    for (const auto& [key, value] : changes) {
        if (value.is_null()) next.erase(key);
        else next[key] = value;
    }
    std::string text;
    std::string err;
    try {
        text = json::Json(next).dump(2) + "\n";
    } catch (const nlohmann::json::exception& e) {
        err = std::string("cannot encode preferences: ") + e.what();
    }
    if (err.empty()) err = writeFileAtomic(userFile_, text, 0600);
    if (err.empty()) {
        user_ = std::move(next);
        userUnreadable_ = false;
        userStamp_ = stampOf(userFile_);
        userLoaded_ = true;
    } else {
        prefsLog().error("Cannot save preferences: " + err);
    }
    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
    return err;
}

}  // namespace tavro::platform
