#include "helper-daemon/helper_server_context.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace tavro::helperd {

namespace {

double threadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::chrono::milliseconds millisecondsOf(double seconds) {
    return std::chrono::milliseconds(1 + static_cast<long>(seconds * 1000));
}

}  // namespace

void HelperServer::Context::worker(Lane lane) {
    if (lane == otherLane) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), limits.otherUsersNice);
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex);
            laneWork[lane].wait(lock, [&] { return stopping || !lanes[lane].empty(); });
            if (stopping) return;
            job = std::move(lanes[lane].front());
            lanes[lane].pop_front();
            ++busyWorkers;
        }
        run(job);
    }
}

// Works on a call counted in busyWorkers, sends its reply and hands it back
// to the connection's thread.
void HelperServer::Context::run(Job& job) {
    Done d = workOn(job);
    sendReply(d);
    bool last = false, wake = false;
    {
        std::lock_guard lock(mutex);
        wake = !d.replied || doneWanted;
        done.push_back(std::move(d));
        --busyWorkers;
        last = busyWorkers == 0;
    }
    // Only the connection thread waits for the workers: to end, once all are idle.
    if (last) work.notify_all();
    if (wake) wakeConnections();
}

// A pass is done: the process lists waiting for it go to the workers (with
// `budgetSpentBy`, only those whose budget is spent by then: the worker
// tells them). Without it (on the thread that ran the pass), a list the pass
// does not serve (it wants activity, or the pass failed) asks for the next
// one and waits on; root's and the console user's lists that it serves are
// worked on and sent here at once: no worker is woken for them.
void HelperServer::Context::passDone(std::optional<Deadline> budgetSpentBy) {
    std::size_t woken[2] = {0, 0};
    std::vector<Job> here;
    {
        std::lock_guard lock(mutex);
        std::erase_if(awaitingPass, [&](Job& job) {
            if (budgetSpentBy && job.budgetEnd > *budgetSpentBy) return false;
            const Lane lane = job.caller.seesEveryone ? preferredLane : otherLane;
            if (!budgetSpentBy) {
                if (service->askPass(job.request, job.caller, job.state)) return false;
                if (lane == preferredLane && !stopping) {
                    here.push_back(std::move(job));
                    ++busyWorkers;
                    return true;
                }
            }
            lanes[lane].push_back(std::move(job));
            ++woken[lane];
            return true;
        });
    }
    for (int lane : {preferredLane, otherLane})
        for (std::size_t i = 0; i < woken[lane]; ++i) laneWork[lane].notify_one();
    for (Job& job : here) run(job);
}

// The reply goes out from the worker when the socket takes it whole, as it
// nearly always does, so the connection's thread is not woken for it; the
// rest of a reply the socket did not take is left to that thread.
void HelperServer::Context::sendReply(Done& d) {
    if (d.frame.empty()) return;
    std::size_t n = 0;
    // The first piece carries this process's credentials, which the caller checks. It never waits here.
    const auto r = sendAll(d.fd, d.frame, Clock::now(), self, &n);
    if (r.status == IoStatus::ok) {
        d.replied = true;
        d.repliedAt = Clock::now();
        d.frame = std::string();
    } else if (r.status == IoStatus::timeout) {
        d.sent = n;
    } else {
        d.frame.clear();  // the caller has gone: the connection closes
    }
}

HelperServer::Context::Done HelperServer::Context::workOn(Job& job) {
    // Only other users' calls are charged to a CPU share (see charge).
    const bool charged = !job.caller.seesEveryone;
    const double cpuMark = charged ? threadCpuSeconds() : 0;
    Done d;
    d.fd = job.fd;
    d.serial = job.serial;
    d.caller = job.caller;
    d.state = job.state;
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
    d.cpuSeconds = charged ? threadCpuSeconds() - cpuMark : 0;
    return d;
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
    std::vector<Done> made;  // replies made for other callers already, sent once the turns are handed out
    while (!t.waiting.empty()) {
        Job& job = t.waiting.front();
        if (job.gone->load()) {
            const int fd = job.fd;
            const auto serial = job.serial;
            t.waiting.pop_front();
            if (find(fd, serial)) close(fd);  // its call is off the way
            continue;
        }
        // A process list made already is given here: no worker, no turn, no CPU to speak of.
        if (job.request.call == HelperCall::collectProcesses) {
            if (auto reply = service->madeProcesses(job.request, job.caller, job.state); reply && reply->body) {
                Done d;
                d.fd = job.fd;
                d.serial = job.serial;
                d.state = job.state;
                d.frame = encodeFrame(HelperReply::withId(job.request.id, *reply->body));
                made.push_back(std::move(d));
                t.waiting.pop_front();
                continue;
            }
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
                break;
            }
        }
        t.parkedUntil.reset();
        ++t.busy;
        const Lane lane = job.caller.seesEveryone ? preferredLane : otherLane;
        bool later = false;
        {
            std::lock_guard lock(mutex);
            // Asked under this lock: the pass cannot be done before the call waits for it.
            later = job.request.call == HelperCall::collectProcesses && service->askPass(job.request, job.caller, job.state);
            if (later) awaitingPass.push_back(std::move(job));
            else lanes[lane].push_back(std::move(job));
        }
        t.waiting.pop_front();
        if (!later) laneWork[lane].notify_one();
    }
    if (t.busy == 0 && t.waiting.empty() && (!t.credited || t.credit >= limits.cpuBurst.count() / 1000.0))
        turns.erase(it);
    for (Done& d : made) {
        if (Conn* c = find(d.fd, d.serial)) {
            c->calls = d.state;
            reply(*c, std::move(d.frame));
        }
    }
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

void HelperServer::Context::finished(std::vector<Done> list) {
    for (Done& d : list) {
        const uid_t uid = d.caller.uid;
        auto t = turns.find(uid);
        if (t != turns.end() && t->second.busy > 0) --t->second.busy;
        charge(d.caller, d.cpuSeconds);
        if (Conn* c = find(d.fd, d.serial)) {
            c->calls = d.state;
            c->state = Conn::State::reading;
            const bool early = std::exchange(c->early, false);
            if ((!d.replied && d.frame.empty()) || c->gone->load()) {
                close(c->fd);
            } else if (!d.replied) {
                reply(*c, std::move(d.frame), d.sent);
            } else {
                c->readBy = d.repliedAt + limits.idleTimeout;
                if (early) readReady(*c);  // the next request, come meanwhile
                else nextRequest(*c);      // or already read with the last one
            }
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
    // Lists held back to within this of their time go now, with the one whose time woke this thread.
    const auto soon = dueWith(now);
    std::vector<int> idle, stalled, left;
    std::vector<uid_t> due;
    for (auto& [fd, c] : conns) {
        if (c.state == Conn::State::reading && now >= c.frameBy.value_or(c.readBy)) idle.push_back(fd);
        if (c.state == Conn::State::writing && now >= c.writeBy) stalled.push_back(fd);
        if (c.deferred && c.gone->load()) {
            c.deferred.reset();
            c.state = Conn::State::reading;
            left.push_back(fd);
        } else if (c.deferred && soon >= c.deferredUntil) {
            turns[c.uid].waiting.push_back(std::move(*c.deferred));
            c.deferred.reset();
            due.push_back(c.uid);
        }
    }
    for (int fd : left) close(fd);
    // Users whose lists have all come round again start afresh.
    std::erase_if(listTurns, [&](const auto& user) {
        return std::all_of(user.second.begin(), user.second.end(), [&](Deadline d) { return d <= now; });
    });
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
    passDone(now);
}

}  // namespace tavro::helperd
