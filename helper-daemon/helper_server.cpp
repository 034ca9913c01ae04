#include "helper-daemon/helper_server.h"

#include "platform/fs_util.h"
#include "platform/unified_log.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tavro::helperd {

using namespace tavro::helper;
using platform::UnifiedLog;

namespace {
const std::string kSubsystem(TavroHelperMachServiceName::name);
}

struct HelperServer::Context {
    Context(ServiceFactory f, TrustPolicy p, ServerLimits l)
        : factory(std::move(f)), policy(std::move(p)), limits(l), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    ServiceFactory factory;
    TrustPolicy policy;
    ServerLimits limits;
    UniqueFd wake;

    UnifiedLog xpcLog{kSubsystem, "xpc"};
    UnifiedLog securityLog{kSubsystem, "security"};
    UnifiedLog rpcLog{kSubsystem, "rpc"};

    std::mutex mutex;
    std::condition_variable idle;
    std::size_t total = 0;
    std::map<uid_t, std::size_t> perUid;
    std::set<int> open;
    bool stopping = false;
    Clock::time_point lastLimitWarning{};

    void handle(int fd, uid_t uid);
    void serveCalls(int fd, pid_t pid);
    void finish(int fd, uid_t uid);
};

HelperServer::HelperServer(ServiceFactory factory)
    : HelperServer(std::move(factory), TrustPolicy::production(), ServerLimits{}) {}

HelperServer::HelperServer(ServiceFactory factory, TrustPolicy policy, ServerLimits limits)
    : context_(std::make_shared<Context>(std::move(factory), std::move(policy), limits)) {}

HelperServer::~HelperServer() { stop(); }

void HelperServer::stop() {
    std::lock_guard lock(context_->mutex);
    context_->stopping = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(context_->wake.get(), &one, sizeof one);
    for (int fd : context_->open) ::shutdown(fd, SHUT_RDWR);
}

void HelperServer::serve(int listenFd) {
    auto ctx = context_;
    for (;;) {
        {
            std::lock_guard lock(ctx->mutex);
            if (ctx->stopping) break;
        }
        pollfd p[2] = {{listenFd, POLLIN, 0}, {ctx->wake.get(), POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            ctx->xpcLog.error("poll failed: " + platform::errnoText("poll", errno));
            break;
        }
        if (p[1].revents) continue;
        if (!(p[0].revents & POLLIN)) {
            if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
            continue;
        }
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: back off a little instead of spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            continue;
        }
        ucred cr{};
        socklen_t len = sizeof cr;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) {
            ::close(fd);
            continue;
        }
        std::unique_lock lock(ctx->mutex);
        if (ctx->stopping || ctx->total >= ctx->limits.maxConnections ||
            ctx->perUid[cr.uid] >= ctx->limits.maxConnectionsPerUid) {
            bool warn = !ctx->stopping && Clock::now() - ctx->lastLimitWarning >= std::chrono::seconds(1);
            if (warn) ctx->lastLimitWarning = Clock::now();
            lock.unlock();
            ::close(fd);
            if (warn)
                ctx->xpcLog.warning("Refused connection pid=" + std::to_string(cr.pid) + " uid=" + std::to_string(cr.uid) +
                                    ": connection limit reached");
            continue;
        }
        ++ctx->total;
        ++ctx->perUid[cr.uid];
        ctx->open.insert(fd);
        lock.unlock();
        try {
            std::thread([ctx, fd, uid = cr.uid] { ctx->handle(fd, uid); }).detach();
        } catch (const std::system_error&) {
            ctx->finish(fd, cr.uid);
        }
    }
    std::unique_lock lock(ctx->mutex);
    ctx->stopping = true;
    for (int fd : ctx->open) ::shutdown(fd, SHUT_RDWR);
    ctx->idle.wait(lock, [&] { return ctx->total == 0; });
}

void HelperServer::Context::finish(int fd, uid_t uid) {
    std::lock_guard lock(mutex);
    open.erase(fd);
    ::close(fd);
    if (--perUid[uid] == 0) perUid.erase(uid);
    --total;
    idle.notify_all();
}

void HelperServer::Context::handle(int fd, uid_t uid) {
    pid_t pid = 0;
    try {
        PeerToken token = tavroAuditToken(fd);
        pid = token.pid;
        HelperSecurity::validate(token, HelperSecurity::callerRequirement, policy);
    } catch (const HelperSecurityError& e) {
        securityLog.error("Rejected caller pid=" + std::to_string(pid) + " reason=" + e.describe());
        finish(fd, uid);
        return;
    } catch (const TavroAuditTokenError& e) {
        securityLog.error("Rejected caller pid=" + std::to_string(pid) + " reason=" + e.describe());
        finish(fd, uid);
        return;
    }
    xpcLog.info("Accepted XPC connection pid=" + std::to_string(pid));
    try {
        serveCalls(fd, pid);
    } catch (const std::exception& e) {
        rpcLog.error("Connection pid=" + std::to_string(pid) + " ended: " + e.what());
    }
    finish(fd, uid);
}

void HelperServer::Context::serveCalls(int fd, pid_t pid) {
    std::unique_ptr<HelperCalls> service = factory();
    FrameReader reader;
    const std::string who = "pid=" + std::to_string(pid);
    bool first = true;
    for (;;) {
        // Wait for the next request: a short wait for the first one, a longer one
        // between requests, and a bounded time for the rest of a frame once begun.
        const Deadline idleDeadline = Clock::now() + (first ? limits.firstRequestTimeout : limits.idleTimeout);
        std::optional<Deadline> frameDeadline;
        std::string frame;
        for (;;) {
            auto next = reader.next(frame);
            if (next == FrameReader::Result::frame) break;
            if (next == FrameReader::Result::badLength) {
                rpcLog.warning("Dropped connection " + who + ": frame length out of range");
                return;
            }
            if (reader.hasPartial() && !frameDeadline) frameDeadline = Clock::now() + limits.frameTimeout;
            auto r = receiveSome(fd, reader, frameDeadline ? *frameDeadline : idleDeadline);
            if (r.status == IoStatus::timeout) {
                xpcLog.info("Dropped idle connection " + who);
                return;
            }
            if (r.status != IoStatus::ok) return;  // peer gone, or the server is stopping
        }
        first = false;

        HelperRequest request;
        try {
            request = HelperRequest::decode(frame);
        } catch (const ProtocolError& e) {
            rpcLog.warning("Dropped connection " + who + ": malformed request (" + e.what() + ")");
            return;
        }

        HelperReply reply;
        reply.id = request.id;
        switch (request.call) {
            case HelperCall::version: reply.version = service->version(); break;
            case HelperCall::collectProcesses: {
                auto result = service->collectProcesses(request.limit);
                reply.data = std::move(result.data);
                reply.error = std::move(result.error);
                break;
            }
            case HelperCall::memoryFootprint: {
                auto result = service->memoryFootprint(request.pids, request.pidCount);
                reply.data = std::move(result.data);
                reply.error = std::move(result.error);
                break;
            }
        }
        std::string out;
        try {
            out = encodeFrame(reply.encode());
        } catch (const std::exception& e) {
            rpcLog.error(std::string(callName(request.call)) + " reply could not be sent: " + e.what());
            HelperReply failed;
            failed.id = request.id;
            failed.error = HelperErrorInfo{std::string(kHelperErrorDomain), -2, "reply too large"};
            out = encodeFrame(failed.encode());
        }
        if (sendAll(fd, out, Clock::now() + limits.writeTimeout, true).status != IoStatus::ok) return;
    }
}

UniqueFd activatedSocket() {
    int n = sd_listen_fds(1);
    if (n != 1) return {};
    int fd = SD_LISTEN_FDS_START;
    if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) return {};
    return UniqueFd(fd);
}

UniqueFd bindListeningSocket(const std::string& path, std::string& error) {
    sockaddr_un addr{};
    if (path.empty() || path[0] != '/' || path.size() >= sizeof addr.sun_path) {
        error = "socket path unusable: " + path;
        return {};
    }
    std::string dir = path.substr(0, std::max<std::size_t>(1, path.find_last_of('/')));
    struct stat st {};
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
    if (::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), 128) != 0) {
        error = platform::errnoText("listen " + path, errno);
        return {};
    }
    return fd;
}

}  // namespace tavro::helperd
