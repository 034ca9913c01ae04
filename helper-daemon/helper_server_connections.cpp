#include "helper-daemon/helper_server_context.h"

#include "platform/fs_util.h"

#include <poll.h>
#include <sys/epoll.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tavro::helperd {

namespace {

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

}  // namespace

HelperServer::Context::Context(std::shared_ptr<HelperCalls> s, TrustPolicy p, ServerLimits l, ConsoleUidSource c)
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

HelperServer::HelperServer(std::shared_ptr<HelperCalls> service)
    : HelperServer(std::move(service), TrustPolicy::production(), ServerLimits{}, {}) {}

HelperServer::HelperServer(std::shared_ptr<HelperCalls> service, TrustPolicy policy, ServerLimits limits,
                           ConsoleUidSource consoleUid)
    : context_(std::make_shared<Context>(std::move(service), std::move(policy), limits, std::move(consoleUid))) {}

HelperServer::~HelperServer() { stop(); }

void HelperServer::stop() { context_->stopServing(false); }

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

void HelperServer::Context::stopServing(bool failure) {
    {
        std::lock_guard lock(mutex);
        if (failure && !stopping) failed = true;
        stopping = true;
    }
    work.notify_all();
    for (auto& w : laneWork) w.notify_all();
    wakeUp();
    wakeConnections();
}

// This thread accepts and admits; one more watches the admitted connections;
// the workers work on their calls.
bool HelperServer::serve(int listenFd) {
    auto ctx = context_;
    ctx->service->whenPassDone([weak = std::weak_ptr<Context>(ctx)] {
        if (auto c = weak.lock()) c->passDone();
    });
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
            ctx->stopServing(true);
            break;
        }
        if (polled[0].revents & POLLIN) {
            ctx->acceptReady(listenFd);
        } else if (polled[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            ctx->xpcLog.error("The listening socket failed");
            ctx->stopServing(true);
            break;
        }
        for (LogThrottle* t : {&ctx->acceptedLines, &ctx->refusedLines, &ctx->rejectedLines}) t->flush();
    }
    {
        std::lock_guard lock(ctx->mutex);
        ctx->stopping = true;
        for (auto& lane : ctx->lanes) lane.clear();
        ctx->awaitingPass.clear();
    }
    ctx->work.notify_all();
    for (auto& w : ctx->laneWork) w.notify_all();
    ctx->wakeConnections();
    for (auto& t : threads) t.join();
    std::lock_guard lock(ctx->mutex);
    for (Context::Conn& c : ctx->admitted) {
        ::close(c.fd);
    }
    ctx->admitted.clear();
    return !ctx->failed;
}

void HelperServer::Context::serveConnections() {
    // Watched with epoll: the kernel's part of a wake-up costs what is ready,
    // not what is open, and a connection's events change only with its state.
    UniqueFd ep(makeEpoll(EPOLL_CLOEXEC));
    if (!ep) xpcLog.error("epoll_create1 failed: " + platform::errnoText("epoll_create1", errno));
    epoll_event wakeEvent{};
    wakeEvent.events = EPOLLIN;
    wakeEvent.data.fd = connWake.get();
    ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, connWake.get(), &wakeEvent);
    std::vector<epoll_event> ready(64);
    while (ep) {
        {
            std::lock_guard lock(mutex);
            if (stopping) break;
            for (Conn& c : admitted) {
                const int fd = c.fd;
                conns.emplace(fd, std::move(c));
            }
            admitted.clear();
        }
        const auto soon = dueWith(Clock::now());
        for (auto& [fd, c] : conns) {
            // A caller known to have left is not watched again (its hang-up would
            // wake every wait) until its call comes back. A connection whose call
            // is worked on is watched for its next request too: its worker may
            // have replied already.
            const std::uint32_t events = c.state == Conn::State::working && c.gone->load() ? 0
                                         : c.state == Conn::State::reading ? (quiet(c, soon) ? EPOLLRDHUP : EPOLLIN | EPOLLRDHUP)
                                         : c.state == Conn::State::writing ? EPOLLOUT
                                         : c.early                         ? EPOLLRDHUP
                                                                           : EPOLLIN | EPOLLRDHUP;
            if (events == c.watched) continue;
            epoll_event e{};
            e.events = events;
            e.data.fd = fd;
            const int op = c.watched == 0 ? EPOLL_CTL_ADD : events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
            ::epoll_ctl(ep.get(), op, fd, &e);
            c.watched = events;
        }
        bool wanted = false;
        for (const auto& [uid, t] : turns) wanted = wanted || !t.waiting.empty();
        for (const auto& [fd, c] : conns) wanted = wanted || c.early;
        int timeout = pollTimeoutMs();
        {
            std::lock_guard lock(mutex);
            doneWanted = wanted;
            if (!done.empty()) timeout = 0;  // came back meanwhile, without waking this thread
            // A call waiting for a pass is told at the end of its budget that it did not come.
            const auto now = Clock::now();
            for (const Job& job : awaitingPass) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(job.budgetEnd - now).count() + 1;
                timeout = timeout < 0 ? static_cast<int>(std::max<std::int64_t>(left, 0))
                                      : std::min(timeout, static_cast<int>(std::max<std::int64_t>(left, 0)));
            }
        }
        int r = ::epoll_wait(ep.get(), ready.data(), static_cast<int>(ready.size()), timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            xpcLog.error("epoll_wait failed: " + platform::errnoText("epoll_wait", errno));
            break;
        }
        {
            std::vector<Done> list;
            {
                std::lock_guard lock(mutex);
                list.swap(done);
            }
            finished(std::move(list));
        }
        for (int i = 0; i < r; ++i) {
            const int fd = ready[static_cast<std::size_t>(i)].data.fd;
            const std::uint32_t ev = ready[static_cast<std::size_t>(i)].events;
            if (fd == connWake.get()) {
                std::uint64_t n;
                [[maybe_unused]] auto got = ::read(connWake.get(), &n, sizeof n);
                continue;
            }
            auto it = conns.find(fd);
            if (it == conns.end()) continue;
            Conn& c = it->second;
            if (c.state == Conn::State::working) {
                // The caller left while its call is worked on: the work stops, and
                // the connection closes once it has.
                if (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) *c.gone = true;
                else if (ev & EPOLLIN) c.early = true;
            } else if (c.state == Conn::State::writing) {
                if (ev & (EPOLLHUP | EPOLLERR)) close(c.fd);
                else if (ev & EPOLLOUT) writeReady(c);
            } else {
                readReady(c);
            }
        }
        expire();
        flushLogs();
    }
    // Nobody reads the admitted connections any more: the server stops, so the
    // daemon ends and the next caller starts a new one, instead of being taken
    // in and never answered.
    stopServing(true);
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

int HelperServer::Context::pollTimeoutMs() const {
    const auto now = Clock::now();
    const auto soon = dueWith(now);
    bool held = false;
    for (const LogThrottle* t : {&acceptedLines, &refusedLines, &idleLines, &rejectedLines, &droppedLines, &budgetLines, &endedLines})
        held = held || t->pending() > 0;
    std::optional<Deadline> next;
    auto consider = [&](Deadline d) { next = next ? std::min(*next, d) : d; };
    // Held-back log counts are written at most an interval late.
    if (held) consider(now + limits.logInterval);
    for (const auto& [fd, c] : conns) {
        if (c.state == Conn::State::reading) consider(c.frameBy.value_or(c.readBy));
        if (quiet(c, soon)) consider(c.calls.nextPassDue);
        if (c.state == Conn::State::writing) consider(c.writeBy);
        if (c.deferred) consider(c.deferredUntil);
        // A call replied by its worker is taken up within the idle time-out,
        // so an idle connection is still dropped.
        else if (c.state == Conn::State::working) consider(now + limits.idleTimeout);
    }
    for (const auto& [uid, t] : turns) {
        if (t.parkedUntil) consider(*t.parkedUntil);
        if (!t.waiting.empty()) consider(t.waiting.front().budgetEnd);
    }
    if (!next) return -1;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now) + std::chrono::milliseconds(1);
    return static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60'000));
}

// Another user's connection is not read before its next list is due (but
// for its hang-up): a list asked sooner would wait for then anyway, and a
// caller asking back to back wakes this thread once, when it is due, not
// once more as it asks. Anything else it sends waits as long, under a second.
bool HelperServer::Context::quiet(const Conn& c, Deadline by) const {
    return c.pooled && c.state == Conn::State::reading && !c.reader.hasPartial() && by < c.calls.nextPassDue;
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
    // Until a whole request is in: a caller sends one and waits for its reply,
    // so reading on would only find the socket empty.
    for (int i = 0; i < kReadsPerTurn && !c.reader.ready(); ++i) {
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
    if (job.request.call == HelperCall::collectProcesses) {
        // Asked faster than the passes come, or its user's other connections
        // have had their lists: it waits here, holding no turn.
        const auto now = Clock::now();
        const Deadline paced = std::max(now, c.calls.nextPassDue);
        const Deadline due = job.caller.seesEveryone ? paced : listTurn(c.uid, paced);
        job.budgetEnd += due - paced;
        if (now < due) {
            c.deferred = std::move(job);
            c.deferredUntil = due;
            return;
        }
    }
    turns[c.uid].waiting.push_back(std::move(job));
    pump(c.uid);
}

// When another user's list asked to be given at `from` may be: then, unless
// the user's listsPerUid lists since a listInterval before have been given or
// promised; else when the earliest of them is that long ago, less a fiftieth,
// as passes are due (an application's timer runs a little early at times).
Deadline HelperServer::Context::listTurn(uid_t uid, Deadline from) {
    if (limits.listsPerUid == 0) return from;
    auto& next = listTurns[uid];
    const auto spacing = limits.listInterval - limits.listInterval / 50;
    if (next.size() < limits.listsPerUid) {
        next.push_back(from + spacing);
        return from;
    }
    auto earliest = std::min_element(next.begin(), next.end());
    const Deadline at = std::max(from, *earliest);
    *earliest = at + spacing;
    return at;
}

void HelperServer::Context::reply(Conn& c, std::string frame, std::size_t sent) {
    c.out = std::move(frame);
    c.sent = sent;
    c.state = Conn::State::writing;
    c.early = false;  // what came early is read once the reply is out
    c.writeBy = Clock::now() + limits.writeTimeout;
    writeReady(c);
}

void HelperServer::Context::writeReady(Conn& c) {
    std::size_t n = 0;
    // The first piece of each reply carries this process's credentials, which the caller checks.
    auto r = c.sent == 0 ? sendAll(c.fd, c.out, Clock::now(), self, &n)
                         : sendAll(c.fd, std::string_view(c.out).substr(c.sent), Clock::now(), false, &n);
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

}  // namespace tavro::helperd
