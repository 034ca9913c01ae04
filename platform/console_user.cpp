/*
 * Describes the user of seat0's active session and collects what a program needs to join that
 * session. Both LogindConsoleUser methods first pass sdLogin and activeUserSession, and either one
 * failing means there is no console user. consoleUser then has describeUser fill in the account
 * and the runtime sockets, and hands the session's pids to addSessionVariables for the values
 * found only in process environments. consoleUserName stops after the user database.
 */
#include "platform/console_user.h"

#include "platform/systemd_library.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <vector>

namespace tavro::platform {
namespace {

// lstat keeps a symbolic link to a socket from counting as one.
bool isSocket(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool isOwnedFolder(const std::string& path, uid_t uid) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

// Frees what sd-login hands out.
struct CString {
    // The sd-login calls write their allocated string straight into this pointer. Use a fresh
    // object for each call, because a second write would lose the first string; copying is deleted
    // because two owners would free it twice.
    char* p = nullptr;
    CString() = default;
    CString(const CString&) = delete;
    CString& operator=(const CString&) = delete;
    ~CString() { std::free(p); }
    std::string str() const { return p ? std::string(p) : std::string(); }
};

bool isLocaleName(const std::string& key) {
    // Names are compared whole, so a variable that merely begins with "LC_" is not accepted.
    static const char* const names[] = {"LANG",        "LANGUAGE",    "LC_ALL",      "LC_CTYPE",       "LC_NUMERIC",
                                        "LC_TIME",     "LC_COLLATE",  "LC_MONETARY", "LC_MESSAGES",    "LC_PAPER",
                                        "LC_NAME",     "LC_ADDRESS",  "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"};
    for (const char* n : names)
        if (key == n) return true;
    return false;
}

// "en_US.UTF-8", "C.UTF-8", "de_DE@euro", "en_US:en": never a path.
bool isLocaleValue(const std::string& v) {
    if (v.empty() || v.size() > 128) return false;
    for (unsigned char c : v)
        if (!std::isalnum(c) && c != '_' && c != '.' && c != '@' && c != ':' && c != '-' && c != '+') return false;
    return true;
}

bool isUsersFile(const std::string& path, uid_t uid, const SystemRoot& root) {
    if (path.empty() || path.front() != '/' || path.size() > 4096) return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return false;
    struct stat st{};
    // Unlike the helpers above, stat follows links: the file finally reached must be regular and
    // belong to the user.
    return ::stat(root.path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid;
}

}  // namespace

// XAUTHORITY and the locale are settled independently and may come from different processes. If
// pid 100 has only LANG and pid 120 has both, the locale comes from 100 and XAUTHORITY from 120.
// user.uid must already be set, since the ownership test uses it.
void addSessionVariables(ConsoleUser& user, const std::vector<pid_t>& sessionPids, const SystemRoot& root) {
    bool haveLocale = false;
    for (pid_t pid : sessionPids) {
        auto environ = readFile(root.path("/proc/" + std::to_string(pid) + "/environ"), 1 << 20);
        if (!environ) continue;
        std::vector<std::string> locale;
        std::size_t pos = 0;
        while (pos < environ->size()) {
            // Entries are separated by NUL bytes, and a last entry without one runs to the end. In
            // "LANG=C\0A=b" the first entry ends at 6 and the next starts at 7.
            std::size_t end = environ->find('\0', pos);
            if (end == std::string::npos) end = environ->size();
            std::string entry = environ->substr(pos, end - pos);
            pos = end + 1;
            // Splitting at the first '=' leaves later ones in the value.
            auto eq = entry.find('=');
            if (eq == std::string::npos) continue;
            std::string key = entry.substr(0, eq), value = entry.substr(eq + 1);
            if (key == "XAUTHORITY" && user.xauthority.empty() && isUsersFile(value, user.uid, root))
                user.xauthority = value;
            else if (!haveLocale && isLocaleName(key) && isLocaleValue(value))
                locale.push_back(key + "=" + value);
        }
        // The list is taken whole from one process, so settings of different processes are not
        // mixed. A process with no acceptable locale entry leaves the choice to the next.
        if (!haveLocale && !locale.empty()) {
            user.locale = std::move(locale);
            haveLocale = true;
        }
        if (haveLocale && !user.xauthority.empty()) break;
    }
}

namespace {

// The user database's entry of `uid`; its strings live in `buf`. False when
// the user is unknown or has no name.
bool lookUpUser(uid_t uid, struct passwd& pw, std::vector<char>& buf) {
    // sysconf gives -1 when the system states no size; 16384 bytes then serve as the start.
    long bufSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    buf.assign(bufSize > 0 ? static_cast<std::size_t>(bufSize) : 16384, '\0');
    struct passwd* found = nullptr;
    // ERANGE means the entry did not fit. The buffer doubles and the lookup is repeated, which
    // also renews the pointers in pw that the resize made stale; growth ends once the buffer has
    // reached 1 MiB.
    while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    // An unknown uid is not an error to getpwuid_r: it returns 0 and leaves found null.
    return found && pw.pw_name && *pw.pw_name;
}

// sd-login's calls, loaded with the first question.
struct SdLogin {
    TAVRO_SYSTEMD_CALL(sd_seat_get_active);
    TAVRO_SYSTEMD_CALL(sd_session_get_class);
    TAVRO_SYSTEMD_CALL(sd_session_get_display);
    TAVRO_SYSTEMD_CALL(sd_pid_get_session);

    bool complete() const {
        return sd_seat_get_active && sd_session_get_class && sd_session_get_display && sd_pid_get_session;
    }
};

// sd-login reads seat0's state from this file: without it there is no seat to
// ask, and libsystemd is not loaded to learn that.
constexpr const char* kSeat0State = "/run/systemd/seats/seat0";

const SdLogin* sdLogin() {
    struct stat st{};
    // This is tested on every call, so a seat0 that appears later is noticed.
    if (::stat(kSeat0State, &st) != 0) return nullptr;
    return systemdCalls<SdLogin>();
}

struct ActiveSession {
    CString id;
    uid_t uid = 0;
};

// seat0's active session, unless the login screen owns the console (nobody
// logged in, or the screen locked).
bool activeUserSession(const SdLogin& sd, ActiveSession& out) {
    if (sd.sd_seat_get_active("seat0", &out.id.p, &out.uid) < 0 || !out.id.p) return false;
    CString sessionClass;
    // A session whose class cannot be read is still accepted; only the two named classes are
    // excluded.
    if (sd.sd_session_get_class(out.id.p, &sessionClass.p) >= 0) {
        std::string c = sessionClass.str();
        if (c == "greeter" || c == "lock-screen") return false;
    }
    return true;
}

}  // namespace

std::optional<ConsoleUser> describeUser(uid_t uid, const std::string& display, const std::string& runtimeRoot) {
    struct passwd pw{};
    std::vector<char> buf;
    if (!lookUpUser(uid, pw, buf)) return std::nullopt;

    ConsoleUser user;
    user.username = pw.pw_name;
    user.uid = pw.pw_uid;
    user.gid = pw.pw_gid;
    user.home = pw.pw_dir ? pw.pw_dir : "/";
    user.shell = pw.pw_shell ? pw.pw_shell : "";
    user.display = display;

    // Only a runtime folder that belongs to the user counts; the sockets in it
    // are then the user's own.
    std::string runtime = runtimeRoot + "/" + std::to_string(uid);
    // For uid 1000 the folder is "/run/user/1000" and the bus address
    // "unix:path=/run/user/1000/bus". If the folder is missing or has another owner, all three
    // fields stay empty, while the user is still returned.
    if (isOwnedFolder(runtime, uid)) {
        user.runtimeDir = runtime;
        if (isSocket(runtime + "/bus")) user.sessionBusAddress = "unix:path=" + runtime + "/bus";
        if (isSocket(runtime + "/wayland-0")) user.waylandDisplay = "wayland-0";
    }
    return user;
}

std::optional<ConsoleUser> LogindConsoleUser::consoleUser() const {
    const SdLogin* sd = sdLogin();
    ActiveSession session;
    if (!sd || !activeUserSession(*sd, session)) return std::nullopt;
    CString display;
    // The result is not tested because a session may have no X11 display: the pointer then stays
    // null and str() gives an empty string.
    sd->sd_session_get_display(session.id.p, &display.p);
    auto user = describeUser(session.uid, display.str());
    if (!user) return user;

    // The session's processes, as logind assigns them, lowest pid (its leader) first.
    std::vector<pid_t> pids;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            long pid = std::strtol(e->d_name, &end, 10);
            // Only names that are numbers throughout are processes: "1234" passes, "self" has no
            // digits to read, and "12a" stops before its end.
            if (end == e->d_name || *end != '\0' || pid <= 0) continue;
            CString of;
            // The call fails for processes outside any session and for those that ended since
            // readdir; both are left out.
            if (sd->sd_pid_get_session(static_cast<pid_t>(pid), &of.p) >= 0 && of.str() == session.id.str())
                pids.push_back(static_cast<pid_t>(pid));
        }
        ::closedir(d);
    }
    // readdir promises no numeric order, and addSessionVariables lets the first match win, so this
    // sort decides whose values are taken.
    std::sort(pids.begin(), pids.end());
    addSessionVariables(*user, pids);
    return user;
}

std::optional<std::string> LogindConsoleUser::consoleUserName() const {
    const SdLogin* sd = sdLogin();
    ActiveSession session;
    if (!sd || !activeUserSession(*sd, session)) return std::nullopt;
    struct passwd pw{};
    std::vector<char> buf;
    if (!lookUpUser(session.uid, pw, buf)) return std::nullopt;
    // The name points into buf, so it is copied before buf goes away.
    return std::string(pw.pw_name);
}

}  // namespace tavro::platform
