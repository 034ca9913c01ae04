// The server's shared state and the work of its threads, split over
// helper_server_connections.cpp (accepting, reading and replying) and
// helper_server_turns.cpp (workers and each user's turns). Internal to the
// daemon: included by those files only.
#pragma once

#include "helper-daemon/helper_server.h"
#include "helper-daemon/log_throttle.h"
#include "platform/unified_log.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace tavro::helperd {

using namespace tavro::helper;
using platform::LogType;
using platform::UnifiedLog;

enum Lane { preferredLane = 0, otherLane = 1 };

struct HelperServer::Context {
    Context(std::shared_ptr<HelperCalls> s, TrustPolicy p, ServerLimits l, ConsoleUidSource c);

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
    // A worked call, back to the connection's thread. The worker sends the
    // reply itself when the socket takes it whole (`replied`); else `frame`
    // holds it, `sent` bytes of it out, for the connection's thread to finish.
    // An empty frame not replied closes the connection.
    struct Done {
        int fd = -1;
        std::uint64_t serial = 0;
        Caller caller;
        std::string frame;
        std::size_t sent = 0;
        bool replied = false;
        Clock::time_point repliedAt{};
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
        std::optional<Job> deferred;  // a process list asked for before its next pass is due, or its user's turn
        Deadline deferredUntil{};
        // Bytes came while its call is worked on: not watched for more until
        // the call is back, which then wakes this thread.
        bool early = false;
        std::uint32_t watched = 0;  // the events it is watched for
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

    static inline const std::string kSubsystem{TavroHelperMachServiceName::name};

    std::shared_ptr<HelperCalls> service;
    TrustPolicy policy;
    ServerLimits limits;
    ConsoleUidSource consoleUid;
    UniqueFd wake;
    // What every reply's first piece carries: taken once, as the daemon's ids never change while it serves.
    ucred self = ownCredentials();

    UnifiedLog xpcLog{kSubsystem, "xpc"};
    UnifiedLog securityLog{kSubsystem, "security"};
    UnifiedLog rpcLog{kSubsystem, "rpc"};
    LogThrottle acceptedLines, refusedLines, idleLines, rejectedLines, droppedLines, budgetLines, endedLines;

    // Shared by the accept thread, the connection thread, the workers and stop().
    std::mutex mutex;
    std::condition_variable work;         // no worker is busy any more
    std::condition_variable laneWork[2];  // a call waits in that lane, or stopping
    std::deque<Job> lanes[2];
    // Process lists waiting for the next pass, each holding its user's turn:
    // to the workers once a pass is done, or their budget is spent.
    std::vector<Job> awaitingPass;
    std::vector<Done> done;
    std::vector<Conn> admitted;  // by the accept thread, for the connection thread
    std::size_t busyWorkers = 0;
    // The connection thread waits for a call to come back (a call of the same
    // user waits its turn, bytes came early): a worker that replied wakes it.
    // Else a replied call is taken up when that thread wakes next.
    bool doneWanted = false;
    std::size_t pooled = 0;      // connections open in the shared pool
    std::map<uid_t, std::size_t> perUid;
    bool stopping = false;
    bool failed = false;  // stopping because a thread of the server could not go on

    std::mutex consoleLock;  // guards the three below
    std::optional<uid_t> console;
    Clock::time_point consoleAskedAt{};
    bool consoleAsked = false;

    // The connection thread's own.
    UniqueFd connWake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    int (*makeEpoll)(int flags) = ::epoll_create1;
    std::map<int, Conn> conns;
    std::uint64_t nextSerial = 1;
    std::map<uid_t, Turns> turns;
    // When each of the listsPerUid lists of another user may next be given (see listTurn).
    std::map<uid_t, std::vector<Deadline>> listTurns;

    void wakeUp();
    void wakeConnections();
    bool isStopping();
    // Stops serving and wakes every thread of the server to end; `failure`:
    // one of its own threads cannot go on (unless stop() came first).
    void stopServing(bool failure);
    void serveConnections();
    void release(const Conn& c);
    void worker(Lane lane);
    void run(Job& job);
    void passDone(std::optional<Deadline> budgetSpentBy = std::nullopt);
    Done workOn(Job& job);

    void acceptReady(int listenFd);
    void admit(int fd);
    bool preferredUid(uid_t uid);
    void readReady(Conn& c);
    void nextRequest(Conn& c);
    void dispatch(Conn& c, HelperRequest request);
    Deadline listTurn(uid_t uid, Deadline from);
    void pump(uid_t uid);
    void refuse(Job& job);
    void reply(Conn& c, std::string frame, std::size_t sent = 0);
    void sendReply(Done& d);
    void writeReady(Conn& c);
    void finished(std::vector<Done> list);
    void expire();
    void close(int fd);
    int pollTimeoutMs() const;
    bool quiet(const Conn& c, Deadline by) const;
    // Lists due by then go with those due at `now`, rather than each at a
    // wake-up of its own.
    Deadline dueWith(Deadline now) const { return now + limits.listInterval / 50; }
    void flushLogs();
    double credit(Turns& t);
    void charge(const Caller& caller, double cpuSeconds);
    Conn* find(int fd, std::uint64_t serial);
};

}  // namespace tavro::helperd
