/*
 * Merges two JSON settings files, a managed one that wins key by key and the user's own, and
 * converts their values to the type a caller asks for. The getters go through refreshLocked(),
 * which stats both files and reloads one only when its stamp has changed. update() is the single
 * write path: under mutex_ and a lock file it picks up the latest user settings, applies the
 * changes and replaces the file. The loaders and refreshLocked() expect mutex_ to be held; the
 * typed getters take it only inside object().
 */
#include "platform/preferences.h"

#include "platform/fs_util.h"
#include "platform/unified_log.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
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
    // The range is tested before the cast, which is undefined for a double that does not fit. This
    // literal rounds to 2^63, the first value past the range, so the comparison has to be >=.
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
        // The bound leaves room for v * 10 + 9. Once overflow is set, v stops growing and the
        // remaining digits are only skipped.
        if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) overflow = true;
        if (!overflow) v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    const std::uint64_t maxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (overflow || v > maxPos + 1) return std::numeric_limits<std::int64_t>::min();
        // The negative side reaches one further than the positive: 9223372036854775808 cannot be
        // cast and then negated, so the minimum is returned directly.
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

// The whole text of a settings file held open as `fd`; nothing, with `problem`
// set, on a read error or past `limit` bytes (`tooLarge`, the size said).
std::optional<std::string> readSettingsText(int fd, std::size_t limit, std::string& problem, bool& tooLarge) {
    tooLarge = false;
    auto refuse = [&](std::uint64_t bytes) -> std::optional<std::string> {
        tooLarge = true;
        problem = "too large: " + std::to_string(bytes) + " bytes, at most " + std::to_string(limit >> 20) + " MiB";
        return std::nullopt;
    };
    struct stat st {};
    // Turns an oversized file away before reading it. A failing fstat() is no error here, as the
    // loop counts the bytes too.
    if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > limit) return refuse(st.st_size);
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            problem = std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) return text;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > limit) return refuse(text.size());  // it grew while being read
    }
}

// The settings object a file holds; DecodeError says why it holds none. The
// parser's account of where it stopped is kept, the text it last read is not
// (it may be part of a secret).
PrefValue settingsObject(const std::string& text) {
    PrefValue j;
    try {
        j = json::parse(text);
    } catch (const json::NestingError&) {
        // Passes through with its own type and text.
        throw;
    } catch (const json::DecodeError& e) {
        std::string why = e.what();
        if (auto cut = why.find("; last read"); cut != std::string::npos) why.resize(cut);
        if (why.starts_with("[json.exception.")) why.erase(0, why.find("] ") + 2);
        throw json::DecodeError(why);
    }
    if (!j.is_object()) throw json::DecodeError("top level is not an object");
    return j;
}

}  // namespace

std::int64_t preferenceInteger(const PrefValue& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    // Unsigned values come before the signed case so that one above the int64 maximum is clamped:
    // 18446744073709551615 gives 9223372036854775807.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return clampToInt64(v.get<double>());
    if (v.is_string()) return leadingInteger(v.get_ref<const std::string&>());
    // Null, arrays and objects count as 0; Preferences::integer() turns these away before calling.
    return 0;
}

bool preferenceBool(const PrefValue& v) {
    if (v.is_boolean()) return v.get<bool>();
    // Compared without truncation: 0.5 is true here, though preferenceInteger() makes it 0.
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_number()) return preferenceInteger(v) != 0;
    if (v.is_string()) {
        auto s = lower(v.get_ref<const std::string&>());
        if (s == "yes" || s == "true" || s == "y" || s == "t") return true;
        // Any other text counts by its leading integer: "2 of 3" is true, "off" is false.
        return leadingInteger(s) != 0;
    }
    return false;
}

bool textStartsWithInteger(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Tells a false value from one that names neither: "off" gives nothing here, where
// preferenceBool() alone would answer false. "0 files" passes, because it starts with an integer.
std::optional<bool> preferenceBoolIfNamed(const PrefValue& v) {
    if (v.is_string()) {
        const auto s = lower(v.get_ref<const std::string&>());
        if (s != "yes" && s != "true" && s != "y" && s != "t" && s != "no" && s != "false" && s != "n" &&
            s != "f" && !textStartsWithInteger(s))
            return std::nullopt;
    } else if (!v.is_boolean() && !v.is_number()) {
        return std::nullopt;
    }
    return preferenceBool(v);
}

std::optional<std::string> preferenceString(const PrefValue& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return std::string(v.get<bool>() ? "1" : "0");
    // Numbers are given as JSON writes them, so 1.50 comes back as "1.5".
    if (v.is_number()) return v.dump();
    return std::nullopt;
}

std::optional<std::vector<std::string>> preferenceStringList(const PrefValue& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        // One element that is not a string voids the whole list, so a caller never gets a
        // shortened one.
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::string Preferences::standardFolder() {
    std::string base;
    // An empty or relative value is passed over, so the result does not depend on the working
    // folder.
    if (const char* x = ::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') base = x;
    else if (const char* h = ::getenv("HOME"); h && h[0] == '/') base = std::string(h) + "/.config";
    else base = "/tmp";
    return base + "/" + kFolderName;
}

Preferences& Preferences::standard() {
    // Created once and never deleted, so it stays usable by code that runs during static
    // destruction.
    static Preferences* prefs = new Preferences(standardFolder() + "/" + kFileName, kManagedFilePath, 0);
    return *prefs;
}

Preferences::Preferences(std::string userFile, std::string managedFile, uid_t managedOwner)
    : userFile_(std::move(userFile)), managedFile_(std::move(managedFile)), managedOwner_(managedOwner) {}

Preferences::FileStamp Preferences::stampOf(const std::string& path) {
    FileStamp s;
    if (path.empty()) return s;
    struct stat st {};
    // Something that cannot be looked at (a link loop, a folder we may not
    // search) is there all the same: reading it will say why.
    s.exists = ::stat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
    if (!s.exists) return s;
    // Device and inode tell a replaced file apart, size and times one rewritten in place; owner
    // and mode count because the managed file is accepted or refused by them. If stat() failed for
    // a reason other than absence, these come from the zeroed st.
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtimeNs = nanos(st.st_mtim);
    s.ctimeNs = nanos(st.st_ctim);
    s.uid = st.st_uid;
    s.mode = st.st_mode;
    return s;
}

// Afterwards userUnreadable_ tells update() to move the file aside before writing, and
// userKeptFromWrites_ tells it to refuse the write; at most one of them is set. userFailure_ holds
// the words for whatever went wrong.
void Preferences::loadUserLocked(const FileStamp& stamp) const {
    // Stored before reading and kept even if reading fails, so an unchanged bad file is not read
    // again at each call, while a change made during the read shows at the next stat.
    userStamp_ = stamp;
    userLoaded_ = true;
    userUnreadable_ = false;
    userKeptFromWrites_ = false;
    userFailure_.clear();
    const std::string name = fileNameOf(userFile_);
    // The text ends with what holds instead, after the last "; ".
    // A file that opens but cannot be used (half written by an editor saving
    // in place, damaged) says nothing about what the settings are now: the
    // last ones read stay, as for a file that cannot be opened.
    auto useDefaults = [&](const std::string& why) {
        // An object without keys counts as nothing read before, so the message then speaks of
        // defaults.
        if (!user_.empty()) {
            userFailure_ = name + " could not be read (" + why + "); keeping the settings read before";
            return;
        }
        user_ = PrefValue::object();
        userFailure_ = name + " could not be read (" + why + "); using defaults";
    };
    if (!stamp.exists) {
        user_ = PrefValue::object();
        return;
    }
    std::string why;
    std::optional<std::string> text;
    bool tooLarge = false;
    // The reason for a failed open arrives as text only, so absence and a non-regular file are
    // recognised below by their wording. New wording there would change what update() does with
    // the file.
    if (int fd = openRegularFileForReading(userFile_, &why); fd >= 0) {
        text = readSettingsText(fd, kMaxUserFileBytes, why, tooLarge);
        ::close(fd);
    } else if (why == std::strerror(ENOENT)) {
        user_ = PrefValue::object();  // gone since it was looked at
        return;
    }
    if (tooLarge) {
        userKeptFromWrites_ = true;
        useDefaults(why);
        return;
    }
    if (!text) {
        // Nothing here says the settings changed: keep the last ones read. A FIFO
        // or device there is never waited on; it is moved aside at the next write.
        userUnreadable_ = why == "not a regular file";
        // With any other failure, such as a denied permission, the file may still hold good
        // settings, so writing is blocked instead.
        userKeptFromWrites_ = !userUnreadable_;
        userFailure_ = name + " could not be read (" + why + "); " +
                       (user_.empty() ? "using defaults" : "keeping the settings read before");
        return;
    }
    if (text->find_first_not_of(" \t\r\n") == std::string::npos) {
        // A file of zero bytes has nothing to keep and may be written over; one holding only
        // blanks is moved aside first.
        userUnreadable_ = !text->empty();
        useDefaults("empty");
        return;
    }
    try {
        // If this throws, user_ still has its earlier value, which useDefaults() relies on.
        user_ = settingsObject(*text);
    } catch (const json::DecodeError& e) {
        userUnreadable_ = true;
        useDefaults(std::string("not a JSON object: ") + e.what());
    }
}

void Preferences::loadManagedLocked(const FileStamp& stamp) const {
    // Unlike the user's settings, the old values are dropped first: a managed file that is no
    // longer accepted stops forcing anything.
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
        // Owner and mode are taken from the open descriptor, so they belong to the very file that
        // is read, even if the path is replaced meanwhile.
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            managedProblem_ = errnoText("cannot inspect " + managedFile_, errno);
        } else if (st.st_uid != managedOwner_) {
            managedProblem_ = managedFile_ + " is owned by uid " + std::to_string(st.st_uid) + ", not " +
                              (managedOwner_ == 0 ? std::string("root") : "uid " + std::to_string(managedOwner_));
        } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
            managedProblem_ = managedFile_ + " is writable by group or others";
        } else {
            std::string why;
            bool tooLarge = false;
            if (auto text = readSettingsText(fd, kMaxManagedFileBytes, why, tooLarge); !text) {
                managedProblem_ = managedFile_ + " could not be read (" + why + ")";
            } else {
                try {
                    managed_ = settingsObject(*text);
                } catch (const json::DecodeError& e) {
                    managedProblem_ = managedFile_ + " is not a JSON object (" + e.what() + ")";
                }
            }
        }
        ::close(fd);
    }
}

void Preferences::refreshLocked() const {
    auto us = stampOf(userFile_);
    // The loaded flag covers the first call, when there is no earlier stamp to compare with.
    if (!userLoaded_ || !(us == userStamp_)) loadUserLocked(us);
    auto ms = stampOf(managedFile_);
    if (!managedLoaded_ || !(ms == managedStamp_)) loadManagedLocked(ms);
}

std::optional<PrefValue> Preferences::object(std::string_view key) const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    // A null in the managed file forces nothing and falls through to the user's value, the same
    // rule as in isForced() and forcedKeys(). The value is copied out because a later refresh may
    // replace the object once mutex_ is released.
    if (auto it = managed_.find(key); it != managed_.end() && !it->is_null()) return *it;
    if (auto it = user_.find(key); it != user_.end() && !it->is_null()) return *it;
    return std::nullopt;
}

std::optional<std::int64_t> Preferences::integer(std::string_view key) const {
    auto v = object(key);
    // An array or object gives nothing rather than 0, but text without leading digits still gives
    // 0.
    if (!v || v->is_array() || v->is_object()) return std::nullopt;
    return preferenceInteger(*v);
}

std::optional<bool> Preferences::boolean(std::string_view key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    return preferenceBoolIfNamed(*v);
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
    // An absent file has no problem text either, so both parts are needed.
    return managedStamp_.exists && managedProblem_.empty();
}

std::string Preferences::managedFileProblem() const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    return managedProblem_;
}

std::string Preferences::userFileProblem() const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    return userFailure_;
}

std::string Preferences::set(std::string_view key, const PrefValue& value) {
    // A null `value` removes the key, just as remove() does.
    return update({{std::string(key), value}});
}

std::string Preferences::remove(std::string_view key) { return update({{std::string(key), nullptr}}); }

// Returns an empty text on success, else the error, which is also logged. The order matters: take
// the lock, load what is there now, decide whether it may be replaced, then write. mutex_ orders
// the threads using this object, the lock file the processes.
std::string Preferences::update(const std::vector<std::pair<std::string, PrefValue>>& changes) {
    std::lock_guard lock(mutex_);
    const std::string folder = folderOf(userFile_);
    if (auto err = ensureDirectory(folder, 0700); !err.empty()) {
        prefsLog().error("Cannot save preferences: " + err);
        return err;
    }
    // Other processes write the same file: hold an advisory lock across read, change and replace.
    const std::string lockPath = userFile_ + ".lock";
    // The lock has a file of its own because the settings file gets renamed or replaced, and a
    // lock taken with flock() stays with the file that was opened, not with its path.
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) {
        auto err = errnoText("cannot open " + lockPath, errno);
        prefsLog().error("Cannot save preferences: " + err);
        return err;
    }
    while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // Checked again under the lock, so that what another process saved since the last refresh is
    // carried into the new file.
    auto stamp = stampOf(userFile_);
    if (!userLoaded_ || !(stamp == userStamp_)) loadUserLocked(stamp);
    if (userKeptFromWrites_) {
        // Settings that could not be read are not replaced by ones that lack them.
        std::string err = userFailure_.substr(0, userFailure_.rfind("; ")) + "; not replaced";
        // The error swaps the part after the last "; " of userFailure_: "x could not be read
        // (why); using defaults" becomes "x could not be read (why); not replaced".
        prefsLog().error("Cannot save preferences: " + err);
        ::flock(lockFd, LOCK_UN);
        ::close(lockFd);
        return err;
    }
    bool movedAside = false;
    if (userUnreadable_) {
        // Keep what was there for the user to inspect rather than overwrite it silently.
        const std::string aside = userFile_ + ".bad";
        movedAside = ::rename(userFile_.c_str(), aside.c_str()) == 0;
        if (movedAside) prefsLog().warning("Unreadable preferences file moved to " + aside);
    }
    // The changes go into a copy, so user_ stays as it was if encoding or writing fails.
    PrefValue next = user_;
    // Applied in order, so the last change to a repeated key counts; erasing a key that is not
    // there does nothing.
    for (const auto& [key, value] : changes) {
        if (value.is_null()) next.erase(key);
        else next[key] = value;
    }
    std::string text;
    std::string err;
    try {
        // dump() throws on a string that is not valid UTF-8; that becomes an error text and the
        // write is skipped.
        text = json::Json(next).dump(2) + "\n";
    } catch (const nlohmann::json::exception& e) {
        err = std::string("cannot encode preferences: ") + e.what();
    }
    if (err.empty()) err = writeFileAtomic(userFile_, text, 0600);
    if (err.empty()) {
        user_ = std::move(next);
        userUnreadable_ = false;
        // A file moved aside stays told, with where it went, until another writer
        // changes the file; any other problem ends with this write.
        const std::string movedNote = "; moved to " + fileNameOf(userFile_) + ".bad";
        // Inserted before the last "; " so that what holds instead stays at the end: "(why); using
        // defaults" becomes "(why); moved to x.bad; using defaults".
        if (movedAside) userFailure_.insert(userFailure_.rfind("; "), movedNote);
        else if (userFailure_.find(movedNote) == std::string::npos) userFailure_.clear();
        // Taking the stamp of the new file while still holding the lock keeps the next refresh
        // from reading back this very write.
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
