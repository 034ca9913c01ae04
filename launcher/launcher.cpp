#include "launcher/launcher.h"

#include "platform/privilege_drop.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace tavro::launcher {

std::string appPathBeside(const std::string& resolvedSelf) {
    auto slash = resolvedSelf.rfind('/');
    std::string dir = slash == std::string::npos ? resolvedSelf : resolvedSelf.substr(0, slash);
    return dir + "/" + kAppFileName;
}

std::optional<std::string> resolvedSelfPath(std::FILE* err) {
    char buf[PATH_MAX + 1] = {};
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) {
        std::fputs("ERROR: Could not determine executable path\n", err);
        return std::nullopt;
    }
    char* resolved = ::realpath(buf, nullptr);
    if (!resolved) {
        std::fputs("ERROR: Could not resolve executable path\n", err);
        return std::nullopt;
    }
    std::string path(resolved);
    std::free(resolved);
    return path;
}

int launch(const std::string& app, const std::vector<std::string>& args, bool runAsRoot,
           const platform::ConsoleUserSource& console, std::FILE* err) {
    if (::access(app.c_str(), X_OK) != 0) {
        std::fputs(("ERROR: Tavro Endpoint binary not found at " + app + "\n").c_str(), err);
        std::fputs("Please install Tavro Endpoint.app first.\n", err);
        return 1;
    }
    std::vector<std::string> argv{app};
    argv.insert(argv.end(), args.begin(), args.end());

    if (!runAsRoot) {
        std::vector<char*> cArgv;
        for (auto& a : argv) cArgv.push_back(a.data());
        cArgv.push_back(nullptr);
        ::execv(app.c_str(), cArgv.data());
        std::fputs(("execv: " + std::string(std::strerror(errno)) + "\n").c_str(), err);
        return 1;
    }

    // Never the application as root: a root console session counts as none.
    auto user = console.consoleUser();
    if (!user || user->uid == 0) {
        std::fputs("ERROR: No user logged in (console user is 'loginwindow')\n", err);
        std::fputs("Tavro Endpoint requires an active user session to display its interface.\n", err);
        return 1;
    }
    std::fflush(err);
    std::string failure = platform::execAsUser(*user, app, argv);
    std::fputs((failure + "\n").c_str(), err);
    return 1;
}

}  // namespace tavro::launcher
