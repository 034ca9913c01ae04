// Stand-in for the application in the launcher tests: prints what it was
// started with as NUL-separated "key=value" entries on standard output.
#include <dirent.h>
#include <grp.h>
#include <string>
#include <unistd.h>

extern char** environ;

namespace {
// Ends entries with NUL because arguments and variables may contain newlines but never a NUL.
void put(const std::string& entry) {
    std::string s = entry;
    s.push_back('\0');
    (void)!::write(1, s.data(), s.size());
}
}  // namespace

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) put(std::string("arg=") + argv[i]);
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    // The saved id matters too: a leftover 0 there would let the process become root again.
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    put("uid=" + std::to_string(ru) + "," + std::to_string(eu) + "," + std::to_string(su));
    put("gid=" + std::to_string(rg) + "," + std::to_string(eg) + "," + std::to_string(sg));
    gid_t groups[256];
    // With more than 256 groups getgroups returns -1, the loop does not run and the entry is a
    // bare "groups=".
    int n = getgroups(256, groups);
    std::string g;
    for (int i = 0; i < n; ++i) g += (i ? "," : "") + std::to_string(groups[i]);
    put("groups=" + g);
    put(std::string("session_leader=") + (getsid(0) == getpid() ? "1" : "0"));
    std::string fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            // Skips "." and "..", and the descriptor that opendir itself holds, which the launcher
            // did not pass on.
            if (e->d_name[0] == '.' || std::to_string(dirfd(d)) == e->d_name) continue;
            fds += (fds.empty() ? "" : ",") + std::string(e->d_name);
        }
        closedir(d);
    }
    put("fds=" + fds);
    // A working directory that cannot be read is reported as "?".
    char cwd[4096] = {};
    put(std::string("cwd=") + (getcwd(cwd, sizeof cwd) ? cwd : "?"));
    for (char** e = environ; *e; ++e) put(std::string("env=") + *e);
    return 0;
}
