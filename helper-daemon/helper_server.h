// The daemon's socket server. One thread accepts: it reads the peer's kernel
// credentials, applies the per-user connection caps and checks the caller
// before anything else is spent on the connection. One more watches every
// admitted connection: it reads the requests, gives a process list made for
// another caller already, and holds a list waiting for the next pass until
// the pass is done. The calls themselves are worked on, and their replies
// sent, by a fixed set of threads in two lanes: one for root and the user at
// the console, one (niced) for every other user, so no number of connections
// or callers adds a thread; root's and the console user's lists that waited
// for a pass are answered by the thread that ran it, as soon as it is done. Each user but root has
// one call worked on at a time and, but the console user, a CPU share; idle
// connections are dropped; lines any user can cause are rate-limited.
#pragma once

#include "helper-protocol/frame_socket.h"
#include "helper-protocol/helper_protocol.h"
#include "helper-protocol/helper_security.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavro::helperd {

// What a call can check while it works: the end of its time budget, and whether
// its caller is still connected. Work a caller no longer waits for is stopped.
class CallControl {
public:
    CallControl(helper::Deadline deadline, std::function<bool()> callerGone)
        : deadline_(deadline), callerGone_(std::move(callerGone)) {}
    // Unbounded, with nobody to lose (tests, tools).
    CallControl() : deadline_(helper::Deadline::max()) {}

    helper::Deadline deadline() const { return deadline_; }
    bool budgetExceeded() const { return helper::Clock::now() >= deadline_; }
    bool callerGone() const { return callerGone_ && callerGone_(); }

private:
    helper::Deadline deadline_;
    std::function<bool()> callerGone_;
};

// Who makes a call.
struct Caller {
    uid_t uid = 0;
    pid_t pid = 0;
    bool seesEveryone = false;  // root, or the user at the console when the call came
};

// What the daemon keeps of a connection from one call to the next.
struct ConnectionState {
    std::uint64_t lastPass = 0;          // the pass of its last process list (0: none)
    std::uint64_t lastActivityPass = 0;  // the pass of its last list with activity
    // A process list asked for before then waits: the next pass is not due
    // yet, and the connection has the newest. It costs nothing while it waits.
    helper::Deadline nextPassDue{};
};

// The three calls, answered for every admitted connection by one service.
// Calls of different connections run at once on the server's threads.
class HelperCalls {
public:
    virtual ~HelperCalls() = default;
    virtual std::string version() = 0;
    // The reply (the server sets its id): data or error, with what the lists
    // were measured over. `state` is the connection's, updated by the call.
    virtual helper::HelperReply collectProcesses(const helper::HelperRequest& request, const Caller& caller,
                                                 ConnectionState& state, const CallControl& control) = 0;
    // The reply collectProcesses would give at once because it was made for
    // another caller already (its body set), else nullptr; `state` is updated
    // only when there is one. It neither waits nor works: the connection's
    // thread asks it before it hands a call to a worker.
    virtual std::shared_ptr<const helper::HelperReply> madeProcesses(const helper::HelperRequest&, const Caller&,
                                                                     ConnectionState&) {
        return nullptr;
    }
    // For a process list that collectProcesses would have wait for the next
    // pass: asks for that pass without waiting, and true; the connection's
    // thread hands the call to a worker once a pass is done (whenPassDone), so
    // no worker waits for it. False when it would not wait.
    virtual bool askPass(const helper::HelperRequest&, const Caller&, const ConnectionState&) { return false; }
    // `done` is called, on whichever thread ran it, whenever a pass is done or has failed.
    virtual void whenPassDone(std::function<void()> done) { (void)done; }
    // `pids` holds the valid ids of the request, `count` the number of elements sent.
    // Stops when `control` says the budget is spent or the caller has gone.
    virtual helper::HelperReply memoryFootprint(const std::vector<std::int32_t>& pids, std::size_t count,
                                                const CallControl& control) = 0;
};

// The uid of the user at the console, if any (asked again at most every 2 s).
using ConsoleUidSource = std::function<std::optional<uid_t>()>;

// Root and the console user are the preferred callers: their connections do not
// count against the shared pool of the other users, their calls have a lane of
// their own at normal priority while every other user's run niced, and they
// have no CPU share to keep to. Each user but root has its own connection cap
// and one call at a time; the other users' calls take turns.
struct ServerLimits {
    std::size_t maxConnections = 32;        // shared by every user other than root and the console user
    std::size_t maxConnectionsPerUid = 8;   // of any one user
    std::size_t maxCallsPerUid = 1;         // calls of one user (not root) worked on at once; others wait their turn
    // CPU seconds a second one other user's connections may use, with cpuBurst at once; a call
    // waits (within its budget) for credit. A process list costs a few milliseconds (about 20
    // with 2,000 processes): an application at interval 1, asking for at most two a second,
    // needs under a fifth of this share and is always served; a flood is held to a quarter
    // of a CPU at nice 10, one call at a time.
    double cpuSharePerUid = 0.25;
    std::chrono::milliseconds cpuBurst{500};
    // Process lists given to one other user's connections together: at most this many per
    // listInterval, which is as often as that user's passes come. A list asked beyond them waits
    // for its turn, which is not counted in its budget, so the user's connections take turns and
    // what the daemon spends on them depends on the users, not on their connections. An
    // application and three more programs asking once a second are never held back; a user asking
    // back to back on every connection it may open gets a list every 2 s on each.
    std::size_t listsPerUid = 4;
    std::chrono::milliseconds listInterval{1000};
    std::chrono::milliseconds callBudget{2'000};            // one call, waiting for its turn included
    std::chrono::milliseconds firstRequestTimeout{10'000};  // connected, nothing sent yet
    std::chrono::milliseconds idleTimeout{120'000};         // between two requests
    std::chrono::milliseconds frameTimeout{10'000};         // rest of a frame once it has begun
    std::chrono::milliseconds writeTimeout{10'000};         // one reply
    std::chrono::milliseconds logInterval{1'000};           // one line of a kind per interval, the rest counted
    int otherUsersNice = 10;                                // scheduling niceness of other users' calls
    std::size_t preferredWorkers = 2;  // threads working on root's and the console user's calls
    std::size_t otherWorkers = 2;      // threads working on every other user's calls
};

class HelperServer {
public:
    // The daemon as shipped: the production trust policy and the default limits.
    explicit HelperServer(std::shared_ptr<HelperCalls> service);
    ~HelperServer();
    HelperServer(const HelperServer&) = delete;
    HelperServer& operator=(const HelperServer&) = delete;

    // Accepts and serves connections on a listening socket until stop(). Returns
    // after every connection has ended: true when stop() ended it, false when
    // the server could not go on (it stops by itself, and says why in its log).
    bool serve(int listenFd);
    // Stops serve() from another thread; open connections are shut down.
    void stop();

private:
    struct Context;
    HelperServer(std::shared_ptr<HelperCalls> service, helper::TrustPolicy policy, ServerLimits limits,
                 ConsoleUidSource consoleUid);
    friend struct HelperServerTestAccess;

    std::shared_ptr<Context> context_;
};

// The socket systemd passed (socket activation), made non-blocking, else nothing.
helper::UniqueFd activatedSocket();

// Listen backlog of the socket the daemon binds itself (the kernel caps it at
// net.core.somaxconn); the systemd socket unit sets the same.
inline constexpr int kListenBacklog = 4096;

// Binds and listens at `path` (mode 0666; the peer check decides who is served),
// creating its folder (0755) when missing and replacing a stale socket of an
// earlier run. Returns an invalid fd and an error text when that fails, also
// when another daemon already serves the path.
helper::UniqueFd bindListeningSocket(const std::string& path, std::string& error);

}  // namespace tavro::helperd
