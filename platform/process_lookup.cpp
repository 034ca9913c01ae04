/*
 * Walks the numeric entries of /proc and keeps the pids whose name, real user and state all fit.
 * The name is compared before the status file is opened, so a process of another name costs one
 * read. Pids come in readdir order, and a /proc that cannot be opened gives the same empty list as
 * no match.
 */
#include "platform/process_lookup.h"

#include <dirent.h>
#include <sstream>

namespace tavro::platform {

std::vector<pid_t> processesOfUserNamed(const std::string& name, uid_t uid, const SystemRoot& root) {
    std::vector<pid_t> found;
    DIR* d = ::opendir(root.path("/proc").c_str());
    if (!d) return found;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0) continue;
        std::string base = root.path("/proc/") + e->d_name;
        auto comm = readFile(base + "/comm", 4096);
        // The process may have ended since readdir named it; it is then skipped.
        if (!comm) continue;
        if (!comm->empty() && comm->back() == '\n') comm->pop_back();
        if (*comm != name) continue;
        auto status = readFile(base + "/status", 65536);
        if (!status) continue;
        std::istringstream in(*status);
        std::string line;
        bool ownUser = false, zombie = false;
        while (std::getline(in, line)) {
            if (line.rfind("State:", 0) == 0) {
                zombie = line.find('Z') != std::string::npos && line.find("zombie") != std::string::npos;
            } else if (line.rfind("Uid:", 0) == 0) {
                // The line lists real, effective, saved and filesystem ids in that order, so the
                // first number is the real one.
                std::istringstream fields(line.substr(4));
                long long real = -1;
                ownUser = (fields >> real) && real == static_cast<long long>(uid);
            }
        }
        if (ownUser && !zombie) found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return found;
}

}  // namespace tavro::platform
