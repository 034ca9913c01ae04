// tavro-helperctl: calls the root daemon the way the application does (same
// socket, same handshake and daemon check) and prints the replies.
//   tavro-helperctl version
//   tavro-helperctl processes [--limit N] [--activity]   (measured over one second)
//   tavro-helperctl footprint PID...
#include "Tavro/engine/helper_backoff.h"
#include "Tavro/engine/helper_client.h"
#include "platform/json_codec.h"
#include "platform/unified_log.h"

#include <charconv>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using namespace tavro;

namespace {

constexpr const char* kUsage =
    "usage: tavro-helperctl version\n"
    "       tavro-helperctl processes [--limit N] [--activity]\n"
    "       tavro-helperctl footprint PID...\n"
    "Calls the root helper daemon as Tavro Endpoint does and prints its replies: its\n"
    "protocol version, the top processes by CPU (measured over one second) and by memory\n"
    "as JSON, or the memory footprints of the given processes in bytes. With --activity the\n"
    "reply also holds the daemon's disk and network lists: every process's disk rates and TCP\n"
    "bytes over that second. The daemon serves this tool only when root runs it from the\n"
    "folder the daemon is installed in.\n";

int usage() {
    std::cerr << kUsage;
    return 2;
}

template <class T>
bool parseNumber(const std::string& text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << kUsage;
        return 0;
    }
    const std::string command = args[0];
    // A failure is told in one line below; the log's lines go to the journal alone.
    platform::setStandardErrorFallback(false);
    try {
        engine::TavroHelperClient client;
        if (command == "version" && args.size() == 1) {
            std::cout << client.version() << "\n";
        } else if (command == "processes") {
            std::int64_t limit = 20;
            bool activity = false;
            for (std::size_t i = 1; i < args.size(); ++i) {
                if (args[i] == "--limit" && i + 1 < args.size()) {
                    if (!parseNumber(args[++i], limit)) return usage();
                } else if (args[i] == "--activity" && !activity) {
                    activity = true;
                } else {
                    return usage();
                }
            }
            // The daemon measures CPU (and, asked for it, disk and network)
            // against the previous call on the same connection: the first call
            // sets that baseline, the second one a second later gives the figures.
            const auto start = std::chrono::steady_clock::now();
            client.collectMeasuredProcesses(limit, activity);
            std::this_thread::sleep_until(start + std::chrono::seconds(1));
            std::cout << json::encode(client.collectMeasuredProcesses(limit, activity).metrics) << "\n";
        } else if (command == "footprint" && args.size() >= 2) {
            std::vector<std::int32_t> pids;
            for (std::size_t i = 1; i < args.size(); ++i) {
                std::int32_t pid = 0;
                if (!parseNumber(args[i], pid)) return usage();
                pids.push_back(pid);
            }
            json::Json out = json::Json::object();
            for (auto [pid, bytes] : client.memoryFootprint(pids)) out[std::to_string(pid)] = bytes;
            std::cout << json::dump(out) << "\n";
        } else {
            return usage();
        }
    } catch (const engine::HelperRemoteError& e) {
        std::cerr << "tavro-helperctl: " << e.info().domain << " error " << e.info().code << ": " << e.info().description << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "tavro-helperctl: " << engine::explainHelperFailure(e) << "\n";
        return 1;
    }
    return 0;
}
