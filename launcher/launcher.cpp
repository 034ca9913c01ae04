/*
 * Finds the application beside the launcher's own executable and replaces this process with it.
 * The path from resolvedSelfPath is the input to unsafeInstallProblem and appPathBeside, and
 * launch then takes the application path. Both problem functions answer with text, where an empty
 * string means that nothing stands in the way. A successful exec does not return, so coming back
 * from launch means failure.
 */
#include "launcher/launcher.h"

#include "platform/privilege_drop.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro::launcher {

std::string appPathBeside(const std::string& resolvedSelf) {
    // "/opt/tavro/tavrocli" gives "/opt/tavro/tavro-endpoint". For a file directly under "/" the
    // folder part is empty and the added slash still makes the path absolute.
    auto slash = resolvedSelf.rfind('/');
    std::string dir = slash == std::string::npos ? resolvedSelf : resolvedSelf.substr(0, slash);
    return dir + "/" + kAppFileName;
}

std::optional<std::string> resolvedSelfPath(std::FILE* err) {
    char buf[PATH_MAX + 1] = {};
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink cuts a long target without an error and adds no terminator. A full buffer therefore
    // counts as failure, and a shorter result ends in the zeros the buffer started with.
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

std::string unsafeInstallProblem(const std::string& self, bool secureExecution) {
    struct stat st{};
    if (::stat(self.c_str(), &st) == 0 && (st.st_mode & (S_ISUID | S_ISGID)))
        return self + " is installed set-user-ID or set-group-ID";
    if (secureExecution) return self + " was started with raised rights";
    return {};
}

std::string untrustedAppProblem(const std::string& app, const std::string& trustRoot) {
    auto check = [](const std::string& path, bool folder) -> std::string {
        struct stat st{};
        // lstat does not follow links, so a symbolic link fails the type test below even when its
        // target would pass.
        if (::lstat(path.c_str(), &st) != 0) return path + " cannot be examined";
        if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
            return path + (folder ? " is not a folder" : " is not a regular file");
        if (st.st_uid != 0) return path + " is not owned by root";
        if (st.st_mode & (S_IWGRP | S_IWOTH)) return path + " is writable by group or others";
        return {};
    };
    if (app.empty() || app.front() != '/') return app + " is not an absolute path";
    if (auto p = check(app, false); !p.empty()) return p;
    std::string dir = app;
    // For "/opt/tavro/tavro-endpoint" this checks "/opt/tavro", "/opt" and "/". The trust root is
    // itself checked before the loop stops; one that is not above the application lets the walk
    // run on to "/".
    do {
        auto slash = dir.find_last_of('/');
        dir = slash == 0 ? "/" : dir.substr(0, slash);
        if (auto p = check(dir, true); !p.empty()) return p;
    } while (dir != "/" && dir != trustRoot);
    return {};
}

int launch(const std::string& app, const std::vector<std::string>& args, bool runAsRoot,
           const platform::ConsoleUserSource& console, std::FILE* err, const std::string& trustRoot) {
    if (::access(app.c_str(), X_OK) != 0) {
        std::fputs(("ERROR: Tavro Endpoint binary not found at " + app + "\n").c_str(), err);
        std::fputs((std::string("Please install ") + kAppFileName + " first.\n").c_str(), err);
        return 1;
    }
    std::vector<std::string> argv{app};
    argv.insert(argv.end(), args.begin(), args.end());

    if (!runAsRoot) {
        std::vector<char*> cArgv;
        // The pointers refer to the strings in argv, which must stay unchanged until execv; the
        // closing null ends the list.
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
    // Root runs the application in someone's session only when no one but root can have changed it.
    if (auto problem = untrustedAppProblem(app, trustRoot); !problem.empty()) {
        std::fputs(("ERROR: Refusing to start Tavro Endpoint as the console user: " + problem + "\n").c_str(), err);
        return 1;
    }
    // An exec drops whatever stdio still holds in its buffers, so pending text has to go out
    // first.
    std::fflush(err);
    std::string failure = platform::execAsUser(*user, app, argv);
    std::fputs((failure + "\n").c_str(), err);
    return 1;
}

}  // namespace tavro::launcher
