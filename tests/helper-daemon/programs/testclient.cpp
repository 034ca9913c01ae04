// Test peer: the application's side, copied into a test installation as
// "tavro-endpoint" so the daemon under test can check it. Test builds only.
//
// tavro-helper-testclient [--as-uid N] SOCKET INSTALL_DIR TRUST_ROOT [--no-daemon-check] [--daemon-uid N] [--timeout S] CMD...
//   version | processes LIMIT | footprint PID... | raw HEX|@FILE [WAIT_MS] | hold N MILLISECONDS
//   calls N LIMIT (N process lists over one connection, one line each)
//   timed N LIMIT (N process lists over one connection, each line its milliseconds)
//   list-then-hold MILLISECONDS (one process list, "ok", then the connection held that long)
//   flood CONNECTIONS SECONDS (lists with activity back to back over each connection:
//         "replies R passes P errors E fewest F", P the distinct passes seen, F the replies
//         of the connection given the fewest)
//   paced SECONDS INTERVAL_MS (lists with activity over one connection at that interval, as the
//         application asks: "replies R errors E worst_ms W")
//   hostile SECONDS PID [CONNECT_LOOPS] (the stress load) | connect-loop SECONDS | ballast MB SECONDS (a large process)
// --as-uid: started as root, becomes that user (no account needed) and runs again.
#include "Tavro/engine/helper_client.h"
#include "helper-protocol/frame_socket.h"
#include "platform/json_codec.h"
#include "support/helper_client_test_access.h"
#include "support/helper_stress.h"
#include "support/helper_test_access.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace tavro;

namespace {

// Each pair of digits becomes one byte, so bytes that can't be typed as an argument, zero
// included, can be sent. The loop needs both digits of a pair: "4a0" gives the single byte 0x4a
// and the last digit is dropped. An empty string gives no bytes.
std::string fromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Sends raw bytes, then reports every reply frame and whether the daemon closed the connection.
int raw(const std::string& socket, const std::string& bytes, int waitMs) {
    helper::UniqueFd fd = helper::connectUnixSocket(socket);
    if (!fd) {
        std::cout << "connect-failed\n";
        return 2;
    }
    // One deadline covers the sending and all the replies together. It is not renewed per frame,
    // so the call ends about waitMs after connecting even if replies keep coming.
    auto deadline = helper::Clock::now() + std::chrono::milliseconds(waitMs);
    // The result of sending is not looked at: what the peer did with the bytes shows in the
    // replies and the last line below. With no bytes the connection is only opened and watched.
    if (!bytes.empty()) helper::sendAll(fd.get(), bytes, deadline, false);
    helper::FrameReader reader;
    for (;;) {
        std::string frame;
        auto r = helper::receiveFrame(fd.get(), reader, frame, deadline);
        if (r.status == helper::IoStatus::ok) {
            std::cout << "reply " << frame << "\n";
            continue;
        }
        // "open" means the deadline passed with the connection still up; any other status than ok
        // or timeout is printed as "eof". Both are findings, not failures, so both return 0, and
        // only a failed connect returns 2.
        std::cout << (r.status == helper::IoStatus::timeout ? "open" : "eof") << "\n";
        return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--as-uid") {
        // The program runs itself again by its real path, not by argv[0], which need not be a
        // path. readlink writes no terminating zero, so one byte of the buffer is kept back for
        // it.
        char self[4096];
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return 2;
        self[n] = 0;
        if (!testsupport::stress::becomeUser(static_cast<uid_t>(std::stoul(argv[2])))) {
            std::cerr << "cannot become uid " << argv[2] << "\n";
            return 2;
        }
        std::vector<char*> rest{argv[0]};
        // Counting up to and including argc also copies the null pointer that ends argv, which
        // execv needs at the end of its list. "prog --as-uid 1000 S D T version" becomes "prog S D
        // T version", so the second run does not enter this block again.
        for (int k = 3; k <= argc; ++k) rest.push_back(argv[k]);
        ::execv(self, rest.data());
        // execv returns only when it failed.
        return 2;
    }
    std::vector<std::string> a(argv + 1, argv + argc);
    // The three paths and at least one more word, the command or an option, must be there.
    if (a.size() < 4) {
        std::cerr << "usage: tavro-helper-testclient SOCKET INSTALL_DIR TRUST_ROOT [options] CMD...\n";
        return 2;
    }
    std::string socket = a[0], installDir = a[1], trustRoot = a[2];
    bool check = true;
    // Read in the process that runs the command, so after --as-uid this default is the new user's
    // uid, not root's. --daemon-uid replaces it.
    uid_t daemonUid = ::geteuid();
    double timeout = 3.0;
    std::size_t i = 3;
    // Options are read only between the paths and the command; the first word without "--" ends
    // them. An option with a value moves i on by itself: for "--timeout 3 processes 20" the loop
    // stops at "processes" with timeout 3.0. Unknown options are skipped.
    for (; i < a.size() && a[i].rfind("--", 0) == 0; ++i) {
        if (a[i] == "--no-daemon-check") check = false;
        else if (a[i] == "--daemon-uid") daemonUid = static_cast<uid_t>(std::stoul(a[++i]));
        else if (a[i] == "--timeout") timeout = std::stod(a[++i]);
    }
    if (i >= a.size()) return 2;
    // From here on i is the index of the command's first argument, and the branches below count
    // from it.
    std::string cmd = a[i++];
    auto policy = helper::TrustPolicyTestAccess::make(installDir, ::geteuid(), daemonUid, trustRoot);
    // Each call makes a separate client with the same settings. Commands that need several
    // connections call it once per connection.
    auto makeClient = [&] { return engine::HelperClientTestAccess::make(socket, policy, timeout, check); };

    if (cmd == "raw") {
        // HEX, or @FILE holding the bytes (frames too large for an argument).
        std::string bytes;
        if (i < a.size() && !a[i].empty() && a[i][0] == '@') {
            std::ifstream in(a[i].substr(1), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        } else if (i < a.size()) {
            bytes = fromHex(a[i]);
        }
        // Without WAIT_MS the replies are awaited for two seconds.
        return raw(socket, bytes, i + 1 < a.size() ? std::stoi(a[i + 1]) : 2000);
    }
    if (cmd == "hostile") {
        testsupport::stress::HostileOptions o;
        o.socket = socket;
        o.seconds = std::stod(a.at(i));
        o.footprintPid = std::stoi(a.at(i + 1));
        if (i + 2 < a.size()) o.connectLoops = std::stoi(a[i + 2]);
        std::cout << testsupport::stress::runHostile(o) << std::endl;
        return 0;
    }
    if (cmd == "connect-loop") {
        testsupport::stress::HostileOptions o;
        o.socket = socket;
        o.seconds = std::stod(a.at(i));
        // The same load as "hostile" with its other two kinds of connection set to none, which
        // leaves the connect loops at their default number.
        o.nestedConnections = o.footprintConnections = 0;
        std::cout << testsupport::stress::runHostile(o) << std::endl;
        return 0;
    }
    if (cmd == "ballast") {
        testsupport::stress::runBallast(std::stoul(a.at(i)), std::stod(a.at(i + 1)));
        return 0;
    }

    // Errors of the commands below become one printed line and an exit code. A missing argument
    // ends here too, since a.at() throws: it is reported as "client-error" with code 3.
    try {
        if (cmd == "version") {
            std::cout << makeClient()->version() << "\n";
        } else if (cmd == "processes") {
            auto client = makeClient();
            std::cout << json::encode(client->collectProcesses(std::stoll(a.at(i)))) << "\n";
        } else if (cmd == "footprint") {
            std::vector<std::int32_t> pids;
            for (; i < a.size(); ++i) pids.push_back(std::stoi(a[i]));
            json::Json out = json::Json::object();
            // JSON object keys are strings, so the ids are converted.
            for (auto [pid, bytes] : makeClient()->memoryFootprint(pids)) out[std::to_string(pid)] = bytes;
            std::cout << json::dump(out) << "\n";
        } else if (cmd == "calls") {
            int n = std::stoi(a.at(i));
            auto client = makeClient();
            for (int k = 0; k < n; ++k) {
                try {
                    auto list = client->collectProcesses(std::stoll(a.at(i + 1)));
                    std::cout << "ok " << json::encode(list) << std::endl;
                } catch (const engine::HelperRemoteError& e) {
                    std::cout << "error: " << e.info().domain << " " << e.info().code << " " << e.info().description << std::endl;
                }
            }
        } else if (cmd == "list-then-hold") {
            auto client = makeClient();
            client->collectProcesses(5);
            // std::endl flushes, so a parent reading through a pipe sees "ok" before the sleep
            // starts. The client lives to the end of this block, which keeps it in place during
            // the sleep.
            std::cout << "ok" << std::endl;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(a.at(i))));
        } else if (cmd == "timed") {
            int n = std::stoi(a.at(i));
            auto client = makeClient();
            // An untimed call first, so that what only the first call of a client costs is not
            // counted in the first line's milliseconds.
            client->version();
            for (int k = 0; k < n; ++k) {
                const auto start = std::chrono::steady_clock::now();
                std::string outcome = "ok";
                try {
                    client->collectProcesses(std::stoll(a.at(i + 1)));
                } catch (const std::exception& e) {
                    outcome = e.what();
                }
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                std::cout << "ms " << ms.count() << " " << outcome << std::endl;
            }
        } else if (cmd == "flood") {
            const int connections = std::stoi(a.at(i));
            // Seconds may be a fraction: "0.5" gives 500 ms. The time is checked only between
            // calls, so a call begun just before the end still finishes and counts.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(std::stod(a.at(i + 1)) * 1000));
            std::atomic<long> replies{0}, errors{0};
            std::mutex m;
            std::set<std::uint64_t> passes;
            // One slot per thread, sized before the threads start and read after they are joined,
            // so the slots need no lock. The set of passes is shared and does need one.
            std::vector<long> mine(static_cast<std::size_t>(connections), 0);
            std::vector<std::thread> threads;
            for (int k = 0; k < connections; ++k)
                threads.emplace_back([&, k] {
                    auto client = makeClient();
                    while (std::chrono::steady_clock::now() < until) {
                        try {
                            auto r = client->collectMeasuredProcesses(0, true);
                            ++replies;
                            ++mine[static_cast<std::size_t>(k)];
                            std::lock_guard lock(m);
                            passes.insert(engine::HelperClientTestAccess::lastActivityPass(*client));
                        } catch (const std::exception&) {
                            ++errors;
                        }
                    }
                });
            for (auto& t : threads) t.join();
            // With zero connections there is no smallest element to dereference, so 0 is printed.
            std::cout << "replies " << replies << " passes " << passes.size() << " errors " << errors << " fewest "
                      << (mine.empty() ? 0 : *std::min_element(mine.begin(), mine.end())) << std::endl;
        } else if (cmd == "paced") {
            const auto every = std::chrono::milliseconds(std::stol(a.at(i + 1)));
            const auto start = std::chrono::steady_clock::now();
            const auto until = start + std::chrono::milliseconds(static_cast<long>(std::stod(a.at(i)) * 1000));
            auto client = makeClient();
            long replies = 0, errors = 0;
            std::chrono::steady_clock::duration worst{};
            // Ticks lie on a fixed grid from the start, so a slow call does not shift later ones:
            // 3 seconds at 1000 ms gives ticks at 0, 1000 and 2000. If the first call takes 2500
            // ms, the other two follow at once, because sleep_until returns immediately for a time
            // already past.
            for (auto tick = start; tick < until; tick += every) {
                std::this_thread::sleep_until(tick);
                const auto asked = std::chrono::steady_clock::now();
                try {
                    client->collectMeasuredProcesses(0, true);
                    ++replies;
                } catch (const std::exception&) {
                    ++errors;
                }
                // Measured from the moment of asking, not from the tick, and for failed calls as
                // well, so a time-out shows up in the worst figure.
                worst = std::max(worst, std::chrono::steady_clock::now() - asked);
            }
            std::cout << "replies " << replies << " errors " << errors << " worst_ms "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << std::endl;
        } else if (cmd == "hold") {
            int n = std::stoi(a.at(i));
            int ms = std::stoi(a.at(i + 1));
            // The vector keeps every client alive through the sleep, those whose call failed
            // included. Only calls that were answered are counted in "ok", and the exit code stays
            // 0 whatever the count.
            std::vector<std::unique_ptr<engine::TavroHelperClient>> clients;
            int ok = 0;
            for (int k = 0; k < n; ++k) {
                clients.push_back(makeClient());
                try {
                    clients.back()->version();
                    ++ok;
                } catch (const std::exception&) {
                }
            }
            std::cout << "ok " << ok << std::endl;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        } else {
            return 2;
        }
    } catch (const engine::HelperRemoteError& e) {
        // Code 1 means an error reported as a HelperRemoteError, with its domain and code; 3 is
        // for other exceptions, and 2 for wrong usage or an unknown command.
        std::cout << "error: " << e.info().domain << " " << e.info().code << " " << e.info().description << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cout << "client-error: " << e.what() << "\n";
        return 3;
    }
    return 0;
}
