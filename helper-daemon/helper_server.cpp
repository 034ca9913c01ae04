#include "helper-daemon/helper_server.h"

#include "helper-daemon/log_throttle.h"
#include "platform/fs_util.h"
#include "platform/unified_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tavro::helperd {

using namespace tavro::helper;
using platform::LogType;
using platform::UnifiedLog;

namespace {

const std::string kSubsystem(TavroHelperMachServiceName::name);

// Accepted in one go before the other work of the loop gets a turn.
constexpr int kAcceptBatch = 64;

std::optional<uid_t> logindConsoleUid() {
    char* session = nullptr;
    uid_t uid = 0;
    if (::sd_seat_get_active("seat0", &session, &uid) < 0 || !session) return std::nullopt;
    char* cls = nullptr;
    bool greeter = false;
    if (::sd_session_get_class(session, &cls) >= 0 && cls)
        greeter = std::strcmp(cls, "greeter") == 0 || std::strcmp(cls, "lock-screen") == 0;
    std::free(cls);
    std::free(session);
    if (greeter) return std::nullopt;
    return uid;
}

double threadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

struct HelperServer::Context : std::enable_shared_from_this<HelperServer::Context> {
    Context(ServiceFactory f, TrustPolicy p, ServerLimits l, ConsoleUidSource c)
        : factory(std::move(f)),
          policy(std::move(p)),
          limits(l),
          consoleUid(c ? std::move(c) : ConsoleUidSource(logindConsoleUid)),
          wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          acceptedLines(xpcLog, LogType::Info, "Accepted XPC connection", l.logInterval),
          refusedLines(xpcLog, LogType::Warning, "Refused connection", l.logInterval),
          idleLines(xpcLog, LogType::Info, "Dropped idle connection", l.logInterval),
          rejectedLines(securityLog, LogType::Error, "Rejected caller", l.logInterval),
          droppedLines(rpcLog, LogType::Warning, "Dropped connection", l.logInterval),
          budgetLines(rpcLog, LogType::Warning, "time budget exceeded", l.logInterval),
          endedLines(rpcLog, LogType::Error, "Connection ended", l.logInterval) {}

    // A connection admitted by the accept thread that has not sent its first request yet.
    struct Pending {
        int fd;
        uid_t uid;
        pid_t pid;
        bool preferred;
        Deadline firstRequestBy;
        std::optional<Deadline> parkedUntil = std::nullopt;  // its user is out of CPU credit: not watched until then
    };

    ServiceFactory factory;
    TrustPolicy policy;
    ServerLimits limits;
    ConsoleUidSource consoleUid;
    UniqueFd wake;

    UnifiedLog xpcLog{kSubsystem, "xpc"};
    UnifiedLog securityLog{kSubsystem, "security"};
    UnifiedLog rpcLog{kSubsystem, "rpc"};
    LogThrottle acceptedLines, refusedLines, idleLines, rejectedLines, droppedLines, budgetLines, endedLines;

    std::mutex mutex;
    std::condition_variable idle;
    std::condition_variable turnFreed;
    std::size_t total = 0;   // connections admitted and not yet closed
    std::size_t pooled = 0;  // of those, the ones in the shared pool
    std::map<uid_t, std::size_t> perUid;
    // Turns of the users other than root: calls being worked on, and CPU credit in
    // seconds, refilled at the user's share up to one burst.
    struct Turns {
        std::size_t busy = 0;
        double credit = 0;
        Clock::time_point refilled{};
    };
    std::map<uid_t, Turns> turns;
    std::set<int> open;                 // connections served by a thread
    bool stopping = false;

    // Accept thread only.
    std::vector<Pending> pending;
    std::optional<uid_t> console;
    Clock::time_point consoleAskedAt{};
    bool consoleAsked = false;

    void acceptReady(int listenFd);
    void admit(int fd);
    bool preferredUid(uid_t uid);
    void watchPending(const std::vector<pollfd>& polled);
    void startThread(const Pending& p);
    void flushLogs();
    int pollTimeoutMs() const;

    void handle(const Pending& p);
    void serveCalls(const Pending& p, double& cpuMark);
    bool takeTurn(const Pending& p, const CallControl& control);
    void endTurn(uid_t uid);
    double creditLocked(uid_t uid);
    double credit(uid_t uid);
    void charge(const Pending& p, double cpuSeconds);
    void finish(int fd, uid_t uid, bool preferred);
};

HelperServer::HelperServer(ServiceFactory factory)
    : HelperServer(std::move(factory), TrustPolicy::production(), ServerLimits{}, {}) {}

HelperServer::HelperServer(ServiceFactory factory, TrustPolicy policy, ServerLimits limits, ConsoleUidSource consoleUid)
    : context_(std::make_shared<Context>(std::move(factory), std::move(policy), limits, std::move(consoleUid))) {}

HelperServer::~HelperServer() { stop(); }

void HelperServer::stop() {
    std::lock_guard lock(context_->mutex);
    context_->stopping = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(context_->wake.get(), &one, sizeof one);
    for (int fd : context_->open) ::shutdown(fd, SHUT_RDWR);
    context_->turnFreed.notify_all();
}

void HelperServer::serve(int listenFd) {
    auto ctx = context_;
    std::vector<pollfd> polled;
    for (;;) {
        {
            std::lock_guard lock(ctx->mutex);
            if (ctx->stopping) break;
        }
        polled.assign({{listenFd, POLLIN, 0}, {ctx->wake.get(), POLLIN, 0}});
        for (const auto& p : ctx->pending)
            if (!p.parkedUntil) polled.push_back({p.fd, POLLIN | POLLRDHUP, 0});
        int r = ::poll(polled.data(), polled.size(), ctx->pollTimeoutMs());
        if (r < 0) {
            if (errno == EINTR) continue;
            ctx->xpcLog.error("poll failed: " + platform::errnoText("poll", errno));
            break;
        }
        if (polled[1].revents) {
            std::uint64_t n;
            [[maybe_unused]] auto got = ::read(ctx->wake.get(), &n, sizeof n);
        }
        if (polled[0].revents & POLLIN) ctx->acceptReady(listenFd);
        else if (polled[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
        ctx->watchPending(polled);
        ctx->flushLogs();
    }
    for (const auto& p : ctx->pending) ctx->finish(p.fd, p.uid, p.preferred);
    ctx->pending.clear();
    std::unique_lock lock(ctx->mutex);
    ctx->stopping = true;
    for (int fd : ctx->open) ::shutdown(fd, SHUT_RDWR);
    ctx->turnFreed.notify_all();
    ctx->idle.wait(lock, [&] { return ctx->total == 0; });
}

int HelperServer::Context::pollTimeoutMs() const {
    auto now = Clock::now();
    bool held = false;
    for (const LogThrottle* t : {&acceptedLines, &refusedLines, &idleLines, &rejectedLines, &droppedLines, &budgetLines, &endedLines})
        held = held || t->pending() > 0;
    if (!held && pending.empty()) return -1;
    // Held-back log counts are written at most an interval late.
    auto wait = held ? limits.logInterval : std::chrono::milliseconds(60'000);
    for (const auto& p : pending)
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::min(p.firstRequestBy, p.parkedUntil.value_or(p.firstRequestBy)) - now) +
                                  std::chrono::milliseconds(1));
    return static_cast<int>(std::max<std::int64_t>(0, wait.count()));
}

void HelperServer::Context::acceptReady(int listenFd) {
    for (int i = 0; i < kAcceptBatch; ++i) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            admit(fd);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors: back off a little instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return;
    }
}

bool HelperServer::Context::preferredUid(uid_t uid) {
    if (uid == 0) return true;
    auto now = Clock::now();
    if (!consoleAsked || now - consoleAskedAt >= std::chrono::seconds(2)) {
        console = consoleUid();
        consoleAskedAt = now;
        consoleAsked = true;
    }
    return console && *console == uid;
}

// Runs on the accept thread, before any thread or buffer is spent on the connection:
// the caps of the peer's user first (cheap), then the caller check.
void HelperServer::Context::admit(int fd) {
    // A peer that hung up while queued (a connect/close loop) costs nothing more.
    if (peerHasClosed(fd)) {
        ::close(fd);
        return;
    }
    ucred cr{};
    socklen_t len = sizeof cr;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) {
        ::close(fd);
        return;
    }
    const bool preferred = preferredUid(cr.uid);
    {
        std::unique_lock lock(mutex);
        bool full = perUid[cr.uid] >= limits.maxConnectionsPerUid || (!preferred && pooled >= limits.maxConnections);
        if (perUid[cr.uid] == 0) perUid.erase(cr.uid);
        if (stopping || full) {
            lock.unlock();
            ::close(fd);
            if (full)
                refusedLines.log("Refused connection pid=" + std::to_string(cr.pid) + " uid=" + std::to_string(cr.uid) +
                                     ": connection limit reached",
                                 cr.uid != 0);
            return;
        }
        ++total;
        ++perUid[cr.uid];
        if (!preferred) ++pooled;
    }
    pid_t pid = cr.pid;
    try {
        PeerToken token = tavroAuditToken(fd);
        pid = token.pid;
        HelperSecurity::validate(token, HelperSecurity::callerRequirement, policy);
    } catch (const HelperSecurityError& e) {
        rejectedLines.log("Rejected caller pid=" + std::to_string(pid) + " reason=" + e.describe(), cr.uid != 0);
        finish(fd, cr.uid, preferred);
        return;
    } catch (const TavroAuditTokenError& e) {
        rejectedLines.log("Rejected caller pid=" + std::to_string(pid) + " reason=" + e.describe(), cr.uid != 0);
        finish(fd, cr.uid, preferred);
        return;
    }
    acceptedLines.log("Accepted XPC connection pid=" + std::to_string(pid), cr.uid != 0);
    pending.push_back(Pending{fd, cr.uid, pid, preferred, Clock::now() + limits.firstRequestTimeout});
}

// An admitted connection waits here for its first request: a peer that hangs up
// or stays silent never costs a thread, nor does one whose user has used up its
// CPU credit (until the credit is back).
void HelperServer::Context::watchPending(const std::vector<pollfd>& polled) {
    const auto now = Clock::now();
    std::map<int, short> events;
    for (std::size_t i = 2; i < polled.size(); ++i) events[polled[i].fd] = polled[i].revents;
    std::vector<Pending> still;
    for (Pending& p : pending) {
        auto ev = events.find(p.fd);
        bool ready = p.parkedUntil ? now >= *p.parkedUntil : ev != events.end() && ev->second != 0;
        if (ready) {
            if (peerHasClosed(p.fd)) {
                finish(p.fd, p.uid, p.preferred);
                continue;
            }
            double left = p.preferred ? 1 : credit(p.uid);
            if (left > 0) {
                startThread(p);
                continue;
            }
            p.parkedUntil = now + std::chrono::milliseconds(1 + static_cast<long>(-left / limits.cpuSharePerUid * 1000));
        }
        if (now >= p.firstRequestBy) {
            idleLines.log("Dropped idle connection pid=" + std::to_string(p.pid), p.uid != 0);
            finish(p.fd, p.uid, p.preferred);
        } else {
            still.push_back(p);
        }
    }
    pending = std::move(still);
}

void HelperServer::Context::startThread(const Pending& p) {
    {
        std::lock_guard lock(mutex);
        open.insert(p.fd);
    }
    try {
        std::thread([self = shared_from_this(), p] { self->handle(p); }).detach();
    } catch (const std::system_error&) {
        finish(p.fd, p.uid, p.preferred);
    }
}

void HelperServer::Context::flushLogs() {
    for (LogThrottle* t : {&acceptedLines, &refusedLines, &idleLines, &rejectedLines, &droppedLines, &budgetLines, &endedLines})
        t->flush();
}

void HelperServer::Context::finish(int fd, uid_t uid, bool preferred) {
    std::lock_guard lock(mutex);
    open.erase(fd);
    ::close(fd);
    if (--perUid[uid] == 0) perUid.erase(uid);
    if (!preferred) --pooled;
    --total;
    idle.notify_all();
}

// CPU credit of a user other than root, in seconds, refilled at its share up to one burst.
double HelperServer::Context::creditLocked(uid_t uid) {
    const double burst = limits.cpuBurst.count() / 1000.0;
    const auto now = Clock::now();
    auto [it, fresh] = turns.try_emplace(uid);
    Turns& t = it->second;
    t.credit = fresh ? burst : std::min(burst, t.credit + std::chrono::duration<double>(now - t.refilled).count() * limits.cpuSharePerUid);
    t.refilled = now;
    return t.credit;
}

double HelperServer::Context::credit(uid_t uid) {
    std::lock_guard lock(mutex);
    double left = creditLocked(uid);
    if (turns[uid].busy == 0 && left >= limits.cpuBurst.count() / 1000.0) turns.erase(uid);
    return left;
}

// Charges CPU a connection spent (reading, decoding, working, replying) to its
// user; root and the console user have no share to keep to.
void HelperServer::Context::charge(const Pending& p, double cpuSeconds) {
    if (p.preferred || cpuSeconds <= 0) return;
    std::lock_guard lock(mutex);
    creditLocked(p.uid);
    turns[p.uid].credit -= cpuSeconds;
}

// A user other than root waits for one of its turns: a free call slot and (but
// the console user) CPU credit left. False when the budget ran out, the caller
// left or the server stops first, and at once when the credit cannot be back
// within the budget: the caller hears of the refusal while it still waits.
bool HelperServer::Context::takeTurn(const Pending& p, const CallControl& control) {
    const uid_t uid = p.uid;
    if (uid == 0) return true;
    std::unique_lock lock(mutex);
    for (;;) {
        double left = p.preferred ? 1 : creditLocked(uid);
        Turns& t = turns[uid];
        if (t.busy < limits.maxCallsPerUid && left > 0) {
            ++t.busy;
            return true;
        }
        if (stopping || control.budgetExceeded() || control.callerGone()) return false;
        auto wait = std::chrono::milliseconds(50);
        if (left <= 0) {
            const auto refill = std::chrono::milliseconds(1 + static_cast<long>(-left / limits.cpuSharePerUid * 1000));
            if (Clock::now() + refill > control.deadline()) return false;
            wait = std::min(wait, refill);
        }
        turnFreed.wait_until(lock, std::min(control.deadline(), Clock::now() + wait));
    }
}

void HelperServer::Context::endTurn(uid_t uid) {
    if (uid == 0) return;
    std::lock_guard lock(mutex);
    --turns[uid].busy;
    turnFreed.notify_all();
}

void HelperServer::Context::handle(const Pending& p) {
    if (!p.preferred) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), limits.otherUsersNice);
    double cpuMark = threadCpuSeconds();
    try {
        serveCalls(p, cpuMark);
    } catch (const std::exception& e) {
        endedLines.log("Connection ended pid=" + std::to_string(p.pid) + ": " + e.what(), p.uid != 0);
    }
    charge(p, threadCpuSeconds() - cpuMark);
    finish(p.fd, p.uid, p.preferred);
}

void HelperServer::Context::serveCalls(const Pending& p, double& cpuMark) {
    const int fd = p.fd;
    std::unique_ptr<HelperCalls> service;
    FrameReader reader(kMaxRequestFrameBytes);
    const std::string who = "pid=" + std::to_string(p.pid);
    const bool limited = p.uid != 0;  // lines root causes are never held back
    bool first = true;
    for (;;) {
        // Wait for the next request: a short wait for the first one, a longer one
        // between requests, and a bounded time for the rest of a frame once begun.
        const Deadline idleDeadline = first ? p.firstRequestBy : Clock::now() + limits.idleTimeout;
        std::optional<Deadline> frameDeadline;
        std::string frame;
        for (;;) {
            auto next = reader.next(frame);
            if (next == FrameReader::Result::frame) break;
            if (next == FrameReader::Result::badLength) {
                droppedLines.log("Dropped connection " + who + ": frame length out of range", limited);
                return;
            }
            if (reader.hasPartial() && !frameDeadline) frameDeadline = Clock::now() + limits.frameTimeout;
            auto r = receiveSome(fd, reader, frameDeadline ? *frameDeadline : idleDeadline);
            if (r.status == IoStatus::timeout) {
                idleLines.log("Dropped idle connection " + who, limited);
                return;
            }
            if (r.status != IoStatus::ok) return;  // peer gone, or the server is stopping
        }
        first = false;

        HelperRequest request;
        try {
            request = HelperRequest::decode(frame);
        } catch (const ProtocolError& e) {
            droppedLines.log("Dropped connection " + who + ": malformed request (" + e.what() + ")", limited);
            return;
        }
        frame = std::string();  // the request's bytes are not kept while it is worked on

        CallControl control(Clock::now() + limits.callBudget, [fd] { return peerHasClosed(fd); });
        HelperReply reply;
        reply.id = request.id;
        if (!takeTurn(p, control)) {
            if (control.callerGone()) return;  // nobody waits for the answer
            budgetLines.log(std::string(callName(request.call)) + " " + who + " stopped: time budget exceeded waiting for its turn",
                            limited);
            reply.error = timeBudgetExceededError();
        } else {
            struct TurnEnd {
                Context* ctx;
                uid_t uid;
                ~TurnEnd() { ctx->endTurn(uid); }
            } turnEnd{this, p.uid};  // also when the call throws
            if (!service) service = factory();
            switch (request.call) {
                case HelperCall::version: reply.version = service->version(); break;
                case HelperCall::collectProcesses: {
                    auto result = service->collectProcesses(request.limit, request.activity);
                    reply.data = std::move(result.data);
                    reply.error = std::move(result.error);
                    break;
                }
                case HelperCall::memoryFootprint: {
                    auto result = service->memoryFootprint(request.pids, request.pidCount, control);
                    reply.data = std::move(result.data);
                    reply.error = std::move(result.error);
                    break;
                }
            }
        }
        if (control.callerGone()) return;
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
        const double now = threadCpuSeconds();
        charge(p, now - cpuMark);
        cpuMark = now;
    }
}

UniqueFd activatedSocket() {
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
    if (::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), kListenBacklog) != 0) {
        error = platform::errnoText("listen " + path, errno);
        return {};
    }
    return fd;
}

}  // namespace tavro::helperd
