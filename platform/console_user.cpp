#include "platform/console_user.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <vector>

namespace tavro::platform {
namespace {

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
    char* p = nullptr;
    ~CString() { std::free(p); }
    std::string str() const { return p ? std::string(p) : std::string(); }
};

}  // namespace

std::optional<ConsoleUser> describeUser(uid_t uid, const std::string& display, const std::string& runtimeRoot) {
    long bufSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(bufSize > 0 ? static_cast<std::size_t>(bufSize) : 16384);
    struct passwd pw{};
    struct passwd* found = nullptr;
    while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (!found || !pw.pw_name || !*pw.pw_name) return std::nullopt;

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
    if (isOwnedFolder(runtime, uid)) {
        user.runtimeDir = runtime;
        if (isSocket(runtime + "/bus")) user.sessionBusAddress = "unix:path=" + runtime + "/bus";
        if (isSocket(runtime + "/wayland-0")) user.waylandDisplay = "wayland-0";
    }
    return user;
}

std::optional<ConsoleUser> LogindConsoleUser::consoleUser() const {
    CString session;
    uid_t uid = 0;
    if (::sd_seat_get_active("seat0", &session.p, &uid) < 0 || !session.p) return std::nullopt;

    // The login screen owns the console while nobody is logged in.
    CString sessionClass;
    if (::sd_session_get_class(session.p, &sessionClass.p) >= 0) {
        std::string c = sessionClass.str();
        if (c == "greeter" || c == "lock-screen") return std::nullopt;
    }
    CString display;
    ::sd_session_get_display(session.p, &display.p);
    return describeUser(uid, display.str());
}

}  // namespace tavro::platform
