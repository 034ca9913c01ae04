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
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace tavro::helperd {

using namespace tavro::helper;
using platform::LogType;
using platform::UnifiedLog;

namespace {

const std::string kSubsystem(TavroHelperMachServiceName::name);

// Accepted in one go before the other work of the loop gets a turn.
constexpr int kAcceptBatch = 64;
// Read from one connection in one go before the others get a turn.
constexpr int kReadsPerTurn = 8;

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

std::chrono::milliseconds millisecondsOf(double seconds) {
    return std::chrono::milliseconds(1 + static_cast<long>(seconds * 1000));
}

enum Lane { preferredLane = 0, otherLane = 1 };

}  // namespace

struct HelperServer::Context {
    Context(std::shared_ptr<HelperCalls> s, TrustPolicy p, ServerLimits l, ConsoleUidSource c)
        : service(std::move(s)),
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

    // One request, from its arrival to its reply.
    struct Job {
        int fd = -1;
        std::uint64_t serial = 0;  // of the connection, so a reused descriptor is never mistaken for it
        Caller caller;
        HelperRequest request;
        ConnectionState state;
        Deadline budgetEnd;
        std::shared_ptr<std::atomic<bool>> gone;
        std::string who;
    };
    // A worked call, back to the connection's thread. An empty frame closes the connection.
    struct Done {
        int fd = -1;
        std::uint64_t serial = 0;
        Caller caller;
        std::string frame;
        ConnectionState state;
        double cpuSeconds = 0;
    };

    // An admitted connection; touched by the connection thread only.
    struct Conn {
        int fd = -1;
        std::uint64_t serial = 0;
        uid_t uid = 0;
        pid_t pid = 0;
        bool pooled = false;  // counted in the other users' shared pool
        std::string who;
        FrameReader reader{kMaxRequestFrameBytes};
        enum class State { reading, working, writing } state = State::reading;
        Deadline readBy{};                // the next request, before it is dropped as idle
        std::optional<Deadline> frameBy;  // the rest of a frame once begun
        std::string out;                  // the reply being written
        std::size_t sent = 0;
        Deadline writeBy{};
        std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
        ConnectionState calls;
        std::optional<Job> deferred;  // a process list asked for before its next pass is due
        bool limited() const { return uid != 0; }  // lines root causes are never held back
    };

    // Turns of one user: calls being worked on, the calls waiting for one, and
    // (but root and the console user) CPU credit in seconds, refilled at the
    // user's share up to one burst.
    struct Turns {
        std::size_t busy = 0;
        std::deque<Job> waiting;
        double credit = 0;
        bool credited = false;
        Clock::time_point refilled{};
        std::optional<Deadline> parkedUntil;  // out of credit until then
    };

    std::shared_ptr<HelperCalls> service;
    TrustPolicy policy;
    ServerLimits limits;
    ConsoleUidSource consoleUid;
    UniqueFd wake;

    UnifiedLog xpcLog{kSubsystem, "xpc"};
    UnifiedLog securityLog{kSubsystem, "security"};
    UnifiedLog rpcLog{kSubsystem, "rpc"};
    LogThrottle acceptedLines, refusedLines, idleLines, rejectedLines, droppedLines, budgetLines, endedLines;

    // Shared by the accept thread, the connection thread, the workers and stop().
    std::mutex mutex;
    std::condition_variable work;
    std::deque<Job> lanes[2];
    std::vector<Done> done;
    std::vector<Conn> admitted;  // by the accept thread, for the connection thread
    std::size_t busyWorkers = 0;
    std::size_t pooled = 0;      // connections open in the shared pool
    std::map<uid_t, std::size_t> perUid;
    bool stopping = false;

    std::mutex consoleLock;  // guards the three below
    std::optional<uid_t> console;
    Clock::time_point consoleAskedAt{};
    bool consoleAsked = false;

    // The connection thread's own.
    UniqueFd connWake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::map<int, Conn> conns;
    std::uint64_t nextSerial = 1;
    std::map<uid_t, Turns> turns;

    void wakeUp();
    void wakeConnections();
    bool isStopping();
    void serveConnections();
    void release(const Conn& c);
    void worker(Lane lane);
    Done workOn(Job& job);

    void acceptReady(int listenFd);
    void admit(int fd);
    bool preferredUid(uid_t uid);
    void readReady(Conn& c);
    void nextRequest(Conn& c);
    void dispatch(Conn& c, HelperRequest request);
    void pump(uid_t uid);
    void refuse(Job& job);
    void reply(Conn& c, std::string frame);
    void writeReady(Conn& c);
    void finished(std::vector<Done> list);
    void expire();
    void close(int fd);
    int pollTimeoutMs() const;
    void flushLogs();
    double credit(Turns& t);
    void charge(const Caller& caller, double cpuSeconds);
    Conn* find(int fd, std::uint64_t serial);
};

HelperServer::HelperServer(std::shared_ptr<HelperCalls> service)
    : HelperServer(std::move(service), TrustPolicy::production(), ServerLimits{}, {}) {}

HelperServer::HelperServer(std::shared_ptr<HelperCalls> service, TrustPolicy policy, ServerLimits limits,
                           ConsoleUidSource consoleUid)
    : context_(std::make_shared<Context>(std::move(service), std::move(policy), limits, std::move(consoleUid))) {}

HelperServer::~HelperServer() { stop(); }

void HelperServer::stop() {
    {
        std::lock_guard lock(context_->mutex);
        context_->stopping = true;
    }
    context_->work.notify_all();
    context_->wakeUp();
    context_->wakeConnections();
}

void HelperServer::Context::wakeUp() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
}

void HelperServer::Context::wakeConnections() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(connWake.get(), &one, sizeof one);
}

bool HelperServer::Context::isStopping() {
    std::lock_guard lock(mutex);
    return stopping;
}

// This thread accepts and admits; one more watches the admitted connections;
// the workers work on their calls.
void HelperServer::serve(int listenFd) {
    auto ctx = context_;
    std::vector<std::thread> threads;
    auto startWorkers = [&](Lane lane, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) threads.emplace_back([ctx, lane] { ctx->worker(lane); });
    };
    startWorkers(preferredLane, std::max<std::size_t>(1, ctx->limits.preferredWorkers));
    startWorkers(otherLane, std::max<std::size_t>(1, ctx->limits.otherWorkers));
    threads.emplace_back([ctx] { ctx->serveConnections(); });

    while (!ctx->isStopping()) {
        pollfd polled[2] = {{listenFd, POLLIN, 0}, {ctx->wake.get(), POLLIN, 0}};
        const bool held = ctx->acceptedLines.pending() || ctx->refusedLines.pending() || ctx->rejectedLines.pending();
        int r = ::poll(polled, 2, held ? static_cast<int>(ctx->limits.logInterval.count()) + 1 : -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            ctx->xpcLog.error("poll failed: " + platform::errnoText("poll", errno));
            break;
        }
        if (polled[0].revents & POLLIN) ctx->acceptReady(listenFd);
        else if (polled[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
        for (LogThrottle* t : {&ctx->acceptedLines, &ctx->refusedLines, &ctx->rejectedLines}) t->flush();
    }
    {
        std::lock_guard lock(ctx->mutex);
        ctx->stopping = true;
        for (auto& lane : ctx->lanes) lane.clear();
    }
    ctx->work.notify_all();
    ctx->wakeConnections();
    for (auto& t : threads) t.join();
    std::lock_guard lock(ctx->mutex);
    for (Context::Conn& c : ctx->admitted) {
        ::close(c.fd);
    }
    ctx->admitted.clear();
}

void HelperServer::Context::serveConnections() {
    std::vector<pollfd> polled;
    std::vector<int> order;  // the connection of each polled entry past the first
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (stopping) break;
            for (Conn& c : admitted) {
                const int fd = c.fd;
                conns.emplace(fd, std::move(c));
            }
            admitted.clear();
        }
        polled.assign({{connWake.get(), POLLIN, 0}});
        order.clear();
        for (const auto& [fd, c] : conns) {
            // A caller known to have left is not watched again (its hang-up would
            // wake every poll) until its call comes back.
            if (c.state == Conn::State::working && c.gone->load()) continue;
            const short events = c.state == Conn::State::reading   ? POLLIN | POLLRDHUP
                                 : c.state == Conn::State::writing ? POLLOUT
                                                                   : POLLRDHUP;
            polled.push_back({fd, events, 0});
            order.push_back(fd);
        }
        int r = ::poll(polled.data(), polled.size(), pollTimeoutMs());
        if (r < 0) {
            if (errno == EINTR) continue;
            xpcLog.error("poll failed: " + platform::errnoText("poll", errno));
            break;
        }
        if (polled[0].revents) {
            std::uint64_t n;
            [[maybe_unused]] auto got = ::read(connWake.get(), &n, sizeof n);
        }
        {
            std::vector<Done> list;
            {
                std::lock_guard lock(mutex);
                list.swap(done);
            }
            finished(std::move(list));
        }
        for (std::size_t i = 1; i < polled.size(); ++i) {
            const short ev = polled[i].revents;
            if (!ev) continue;
            auto it = conns.find(order[i - 1]);
            if (it == conns.end()) continue;
            Conn& c = it->second;
            if (c.state == Conn::State::working) {
                // The caller left while its call is worked on: the work stops, and
                // the connection closes once it has.
                if (ev & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) *c.gone = true;
            } else if (c.state == Conn::State::writing) {
                if (ev & (POLLHUP | POLLERR | POLLNVAL)) close(c.fd);
                else if (ev & POLLOUT) writeReady(c);
            } else {
                readReady(c);
            }
        }
        expire();
        flushLogs();
    }
    // Stopping: the workers end their calls; then every connection closes.
    for (auto& [fd, c] : conns) {
        ::shutdown(fd, SHUT_RDWR);
        *c.gone = true;
    }
    {
        std::unique_lock lock(mutex);
        work.wait(lock, [&] { return busyWorkers == 0; });
    }
    while (!conns.empty()) close(conns.begin()->first);
    turns.clear();
}

void HelperServer::Context::worker(Lane lane) {
    if (lane == otherLane) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), limits.otherUsersNice);
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex);
            work.wait(lock, [&] { return stopping || !lanes[lane].empty(); });
            if (stopping) return;
            job = std::move(lanes[lane].front());
            lanes[lane].pop_front();
            ++busyWorkers;
        }
        Done d = workOn(job);
        {
            std::lock_guard lock(mutex);
            done.push_back(std::move(d));
            --busyWorkers;
        }
        work.notify_all();
        wakeConnections();
    }
}

HelperServer::Context::Done HelperServer::Context::workOn(Job& job) {
    const double cpuMark = threadCpuSeconds();
    Done d{job.fd, job.serial, job.caller, {}, job.state, 0};
    CallControl control(job.budgetEnd, [gone = job.gone] { return gone->load(); });
    HelperReply reply;
    try {
        switch (job.request.call) {
            case HelperCall::version: reply.version = service->version(); break;
            case HelperCall::collectProcesses:
                reply = service->collectProcesses(job.request, job.caller, d.state, control);
                break;
            case HelperCall::memoryFootprint:
                reply = service->memoryFootprint(job.request.pids, job.request.pidCount, control);
                break;
        }
        reply.id = job.request.id;
        if (!control.callerGone()) {
            try {
                d.frame = encodeFrame(reply.encode());
            } catch (const std::exception& e) {
                rpcLog.error(std::string(callName(job.request.call)) + " reply could not be sent: " + e.what());
                HelperReply failed;
                failed.id = job.request.id;
                failed.error = HelperErrorInfo{std::string(kHelperErrorDomain), -2, "reply too large"};
                d.frame = encodeFrame(failed.encode());
            }
        }
    } catch (const std::exception& e) {
        endedLines.log("Connection ended " + job.who + ": " + e.what(), job.caller.uid != 0);
        d.frame.clear();
    }
    d.cpuSeconds = threadCpuSeconds() - cpuMark;
    return d;
}

int HelperServer::Context::pollTimeoutMs() const {
    const auto now = Clock::now();
    bool held = false;
    for (const LogThrottle* t : {&acceptedLines, &refusedLines, &idleLines, &rejectedLines, &droppedLines, &budgetLines, &endedLines})
        held = held || t->pending() > 0;
    std::optional<Deadline> next;
    auto consider = [&](Deadline d) { next = next ? std::min(*next, d) : d; };
    // Held-back log counts are written at most an interval late.
    if (held) consider(now + limits.logInterval);
    for (const auto& [fd, c] : conns) {
        if (c.state == Conn::State::reading) consider(c.frameBy.value_or(c.readBy));
        if (c.state == Conn::State::writing) consider(c.writeBy);
        if (c.deferred) consider(c.calls.nextPassDue);
    }
    for (const auto& [uid, t] : turns) {
        if (t.parkedUntil) consider(*t.parkedUntil);
        if (!t.waiting.empty()) consider(t.waiting.front().budgetEnd);
    }
    if (!next) return -1;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now) + std::chrono::milliseconds(1);
    return static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60'000));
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
    std::lock_guard lock(consoleLock);
    auto now = Clock::now();
    if (!consoleAsked || now - consoleAskedAt >= std::chrono::seconds(2)) {
        console = consoleUid();
        consoleAskedAt = now;
        consoleAsked = true;
    }
    return console && *console == uid;
}

// Before anything is spent on the connection: the caps of the peer's user
// first (cheap), then the caller check.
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
        auto& mine = perUid[cr.uid];
        const bool full = mine >= limits.maxConnectionsPerUid || (!preferred && pooled >= limits.maxConnections);
        if (full || stopping) {
            if (mine == 0) perUid.erase(cr.uid);
            lock.unlock();
            ::close(fd);
            if (full)
                refusedLines.log("Refused connection pid=" + std::to_string(cr.pid) + " uid=" + std::to_string(cr.uid) +
                                     ": connection limit reached",
                                 cr.uid != 0);
            return;
        }
        ++mine;
        if (!preferred) ++pooled;
    }
    Conn c;
    c.fd = fd;
    c.serial = nextSerial++;
    c.uid = cr.uid;
    c.pid = cr.pid;
    c.pooled = !preferred;
    try {
        PeerToken token = tavroAuditToken(fd);
        c.pid = token.pid;
        HelperSecurity::validate(token, HelperSecurity::callerRequirement, policy);
    } catch (const HelperSecurityError& e) {
        rejectedLines.log("Rejected caller pid=" + std::to_string(c.pid) + " reason=" + e.describe(), cr.uid != 0);
        release(c);
        return;
    } catch (const TavroAuditTokenError& e) {
        rejectedLines.log("Rejected caller pid=" + std::to_string(c.pid) + " reason=" + e.describe(), cr.uid != 0);
        release(c);
        return;
    }
    acceptedLines.log("Accepted XPC connection pid=" + std::to_string(c.pid), cr.uid != 0);
    c.who = "pid=" + std::to_string(c.pid);
    c.readBy = Clock::now() + limits.firstRequestTimeout;
    {
        std::lock_guard lock(mutex);
        admitted.push_back(std::move(c));
    }
    wakeConnections();
}

void HelperServer::Context::readReady(Conn& c) {
    for (int i = 0; i < kReadsPerTurn; ++i) {
        auto r = receiveSome(c.fd, c.reader, Clock::now());
        if (r.status == IoStatus::timeout) break;  // all there is for now
        if (r.status != IoStatus::ok) {
            close(c.fd);  // the peer has gone
            return;
        }
    }
    nextRequest(c);
}

// Takes the next whole request of a reading connection, if it has one.
void HelperServer::Context::nextRequest(Conn& c) {
    std::string frame;
    switch (c.reader.next(frame)) {
        case FrameReader::Result::badLength:
            droppedLines.log("Dropped connection " + c.who + ": frame length out of range", c.limited());
            close(c.fd);
            return;
        case FrameReader::Result::needMore:
            if (c.reader.hasPartial() && !c.frameBy) c.frameBy = Clock::now() + limits.frameTimeout;
            return;
        case FrameReader::Result::frame: break;
    }
    c.frameBy.reset();
    HelperRequest request;
    try {
        request = HelperRequest::decode(frame);
    } catch (const ProtocolError& e) {
        droppedLines.log("Dropped connection " + c.who + ": malformed request (" + e.what() + ")", c.limited());
        close(c.fd);
        return;
    }
    dispatch(c, std::move(request));
}

void HelperServer::Context::dispatch(Conn& c, HelperRequest request) {
    c.state = Conn::State::working;
    Job job;
    job.fd = c.fd;
    job.serial = c.serial;
    job.caller = Caller{c.uid, c.pid, preferredUid(c.uid)};
    job.request = std::move(request);
    job.state = c.calls;
    job.budgetEnd = Clock::now() + limits.callBudget;
    job.gone = c.gone;
    job.who = c.who;
    if (job.request.call == HelperCall::collectProcesses && Clock::now() < c.calls.nextPassDue) {
        // Asked faster than the passes come: it waits here for the next, holding no turn.
        c.deferred = std::move(job);
        return;
    }
    turns[c.uid].waiting.push_back(std::move(job));
    pump(c.uid);
}

// CPU credit of a user, in seconds, refilled at its share up to one burst.
double HelperServer::Context::credit(Turns& t) {
    const double burst = limits.cpuBurst.count() / 1000.0;
    const auto now = Clock::now();
    t.credit = !t.credited ? burst
                           : std::min(burst, t.credit + std::chrono::duration<double>(now - t.refilled).count() *
                                                            limits.cpuSharePerUid);
    t.credited = true;
    t.refilled = now;
    return t.credit;
}

// Hands a user's waiting calls to the workers while it has turns: a free call
// slot (root has no bound) and, but for root and the console user, CPU credit.
// A call whose credit cannot be back within its budget is refused at once: the
// caller hears of it while it still waits.
void HelperServer::Context::pump(uid_t uid) {
    auto it = turns.find(uid);
    if (it == turns.end()) return;
    Turns& t = it->second;
    const auto now = Clock::now();
    while (!t.waiting.empty()) {
        Job& job = t.waiting.front();
        if (job.gone->load()) {
            const int fd = job.fd;
            const auto serial = job.serial;
            t.waiting.pop_front();
            if (find(fd, serial)) close(fd);  // its call is off the way
            continue;
        }
        if (uid != 0 && t.busy >= limits.maxCallsPerUid) break;
        if (!job.caller.seesEveryone) {
            const double left = credit(t);
            if (left <= 0) {
                const auto refill = millisecondsOf(-left / limits.cpuSharePerUid);
                if (now + refill > job.budgetEnd) {
                    refuse(job);
                    t.waiting.pop_front();
                    continue;
                }
                t.parkedUntil = now + refill;
                return;
            }
        }
        t.parkedUntil.reset();
        ++t.busy;
        const Lane lane = job.caller.seesEveryone ? preferredLane : otherLane;
        {
            std::lock_guard lock(mutex);
            lanes[lane].push_back(std::move(job));
        }
        t.waiting.pop_front();
        work.notify_all();
    }
    if (t.busy == 0 && t.waiting.empty() && (!t.credited || t.credit >= limits.cpuBurst.count() / 1000.0))
        turns.erase(it);
}

void HelperServer::Context::refuse(Job& job) {
    Conn* c = find(job.fd, job.serial);
    if (!c) return;
    budgetLines.log(std::string(callName(job.request.call)) + " " + job.who +
                        " stopped: time budget exceeded waiting for its turn",
                    c->limited());
    HelperReply r;
    r.id = job.request.id;
    r.error = timeBudgetExceededError();
    reply(*c, encodeFrame(r.encode()));
}

void HelperServer::Context::reply(Conn& c, std::string frame) {
    c.out = std::move(frame);
    c.sent = 0;
    c.state = Conn::State::writing;
    c.writeBy = Clock::now() + limits.writeTimeout;
    writeReady(c);
}

void HelperServer::Context::writeReady(Conn& c) {
    std::size_t n = 0;
    // The first piece of each reply carries this process's credentials, which the caller checks.
    auto r = sendAll(c.fd, std::string_view(c.out).substr(c.sent), Clock::now(), c.sent == 0, &n);
    c.sent += n;
    if (r.status == IoStatus::ok) {
        c.out = std::string();
        c.sent = 0;
        c.state = Conn::State::reading;
        c.readBy = Clock::now() + limits.idleTimeout;
        nextRequest(c);  // a request that came meanwhile
        return;
    }
    if (r.status != IoStatus::timeout) close(c.fd);
}

void HelperServer::Context::finished(std::vector<Done> list) {
    for (Done& d : list) {
        const uid_t uid = d.caller.uid;
        auto t = turns.find(uid);
        if (t != turns.end() && t->second.busy > 0) --t->second.busy;
        charge(d.caller, d.cpuSeconds);
        if (Conn* c = find(d.fd, d.serial)) {
            c->calls = d.state;
            c->state = Conn::State::reading;
            if (d.frame.empty() || c->gone->load()) close(c->fd);
            else reply(*c, std::move(d.frame));
        }
        pump(uid);
    }
}

// Charges the CPU a call spent to its user; root and the console user have no share to keep to.
void HelperServer::Context::charge(const Caller& caller, double cpuSeconds) {
    if (caller.seesEveryone || cpuSeconds <= 0) return;
    Turns& t = turns[caller.uid];
    credit(t);
    t.credit -= cpuSeconds;
}

// Idle and stalled connections, calls out of budget while they wait for a
// turn, and users whose credit is back.
void HelperServer::Context::expire() {
    const auto now = Clock::now();
    std::vector<int> idle, stalled, left;
    std::vector<uid_t> due;
    for (auto& [fd, c] : conns) {
        if (c.state == Conn::State::reading && now >= c.frameBy.value_or(c.readBy)) idle.push_back(fd);
        if (c.state == Conn::State::writing && now >= c.writeBy) stalled.push_back(fd);
        if (c.deferred && c.gone->load()) {
            c.deferred.reset();
            c.state = Conn::State::reading;
            left.push_back(fd);
        } else if (c.deferred && now >= c.calls.nextPassDue) {
            turns[c.uid].waiting.push_back(std::move(*c.deferred));
            c.deferred.reset();
            due.push_back(c.uid);
        }
    }
    for (int fd : left) close(fd);
    for (int fd : idle) {
        idleLines.log("Dropped idle connection " + conns.at(fd).who, conns.at(fd).limited());
        close(fd);
    }
    for (int fd : stalled) close(fd);
    for (auto& [uid, t] : turns) {
        while (!t.waiting.empty() && t.waiting.front().budgetEnd <= now && !t.waiting.front().gone->load()) {
            refuse(t.waiting.front());
            t.waiting.pop_front();
        }
        if (!t.waiting.empty() && (!t.parkedUntil || *t.parkedUntil <= now)) due.push_back(uid);
        // A caller that left while waiting for its turn.
        for (const auto& job : t.waiting)
            if (job.gone->load()) {
                due.push_back(uid);
                break;
            }
    }
    for (uid_t uid : due) pump(uid);
}

HelperServer::Context::Conn* HelperServer::Context::find(int fd, std::uint64_t serial) {
    auto it = conns.find(fd);
    return it != conns.end() && it->second.serial == serial ? &it->second : nullptr;
}

// Only once no call of the connection is on its way (a connection whose caller
// leaves meanwhile is marked gone and closed when its call comes back).
void HelperServer::Context::close(int fd) {
    auto it = conns.find(fd);
    if (it == conns.end()) return;
    release(it->second);
    conns.erase(it);
}

// Closes the connection's socket and gives back its place in the caps.
void HelperServer::Context::release(const Conn& c) {
    ::close(c.fd);
    std::lock_guard lock(mutex);
    if (--perUid[c.uid] == 0) perUid.erase(c.uid);
    if (c.pooled) --pooled;
}

void HelperServer::Context::flushLogs() {
    for (LogThrottle* t : {&acceptedLines, &refusedLines, &idleLines, &rejectedLines, &droppedLines, &budgetLines, &endedLines})
        t->flush();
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
