#include "launcher/launcher.h"

#include <sys/auxv.h>
#include <unistd.h>

int main(int argc, char** argv) {
    auto self = tavro::launcher::resolvedSelfPath(stderr);
    if (!self) return 1;
    if (auto problem = tavro::launcher::unsafeInstallProblem(*self, ::getauxval(AT_SECURE) != 0); !problem.empty()) {
        std::fputs(("ERROR: Refusing to run: " + problem + "\n").c_str(), stderr);
        return 1;
    }
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // A set-user-id start counts as root too: the application never runs with root rights.
    bool asRoot = ::getuid() == 0 || ::geteuid() == 0;
    tavro::platform::LogindConsoleUser console;
    return tavro::launcher::launch(tavro::launcher::appPathBeside(*self), args, asRoot, console, stderr);
}
