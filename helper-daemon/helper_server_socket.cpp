/*
 * Obtains the listening Unix stream socket, either inherited from systemd or bound at a path. Both
 * ways give a non-blocking descriptor owned by the returned UniqueFd. An empty one means there is
 * no usable socket, and only the binding way says why, through `error`.
 */
#include "helper-daemon/helper_server.h"
#include "platform/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavro::helperd {

using namespace tavro::helper;

UniqueFd activatedSocket() {
    // The 1 clears systemd's variables from the environment, so child processes don't see them and
    // a second call here finds nothing.
    int n = sd_listen_fds(1);
    if (n != 1) return {};
    int fd = SD_LISTEN_FDS_START;
    if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) return {};
    // systemd hands the socket over in blocking mode; the accept loop takes
    // every waiting connection and must find the queue empty, not wait on it.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return {};
    return UniqueFd(fd);
}

UniqueFd bindListeningSocket(const std::string& path, std::string& error) {
    sockaddr_un addr{};
    // Strictly shorter than sun_path, which leaves room for the ending zero that the zeroed `addr`
    // supplies.
    if (path.empty() || path[0] != '/' || path.size() >= sizeof addr.sun_path) {
        error = "socket path unusable: " + path;
        return {};
    }
    // At least one character is kept, so "/a.sock" gives "/" and not an empty folder name.
    std::string dir = path.substr(0, std::max<std::size_t>(1, path.find_last_of('/')));
    struct stat st {};
    // lstat does not follow links, so a symlink to a folder is refused below.
    if (::lstat(dir.c_str(), &st) != 0) {
        if (auto e = platform::ensureDirectory(dir, 0755); !e.empty()) {
            error = e;
            return {};
        }
    } else if (!S_ISDIR(st.st_mode)) {
        error = dir + " is not a folder";
        return {};
    }
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket";
            return {};
        }
        // A socket file outlives its process and would make bind fail, so one that takes no
        // connection is removed.
        if (UniqueFd probe = connectUnixSocket(path)) {
            error = "another daemon already listens on " + path;
            return {};
        }
        ::unlink(path.c_str());
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        error = platform::errnoText("socket", errno);
        return {};
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = platform::errnoText("bind " + path, errno);
        return {};
    }
    // Connecting needs write permission on the socket file, and the umask may have narrowed it at
    // bind. Callers are refused until listen, so the mode is set first.
    if (::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), kListenBacklog) != 0) {
        error = platform::errnoText("listen " + path, errno);
        return {};
    }
    return fd;
}

}  // namespace tavro::helperd
