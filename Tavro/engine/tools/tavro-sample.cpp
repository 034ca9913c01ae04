// tavro-sample: prints one sample of this machine as a JSON line, the way the
// application stores it. It takes a first reading of everything, waits two
// seconds and prints the second, so rates and shares cover that window.
#include "Tavro/engine/helper_backoff.h"
#include "Tavro/engine/window_sample.h"
#include "Tavro/model/line_codec.h"
#include "platform/unified_log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

namespace {

constexpr const char* kHelp =
    "Usage: tavro-sample [--help]\n"
    "Prints one sample of this machine as a JSON line, the way Tavro Endpoint stores it,\n"
    "with every collector on. It reads everything twice, two seconds apart, and prints the\n"
    "second reading, so these figures cover those two seconds: the CPU shares, the disk\n"
    "read, write and transfer rates, the interface packet and byte counts, and in the\n"
    "process lists each process's CPU percent, disk rates and network bytes.\n"
    "The top CPU and memory lists come from the root helper daemon, which serves this tool\n"
    "only when root runs it from the folder the daemon is installed in; otherwise\n"
    "\"process_collection_status\" says that the lists are missing, and one line on standard\n"
    "error says why. The process lists' disk and network figures come from the daemon too.\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace tavro;
    using namespace std::chrono_literals;
    if (argc > 1) {
        const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        std::fputs(kHelp, help ? stdout : stderr);
        return help && argc == 2 ? 0 : 2;
    }
    // What goes wrong is told in one line below; the log's lines go to the journal alone.
    platform::setStandardErrorFallback(false);
    try {
        auto client = std::make_shared<engine::BackoffHelperClient>(std::make_shared<engine::TavroHelperClient>());
        engine::MetricsAggregator aggregator(client, std::make_shared<engine::HelperStateTracker>());
        model::MonitorConfig config;  // every collector on
        config.intervalSeconds = 2;   // the window the figures cover
        auto sample = engine::collectOverWindow(aggregator, *client, config, 2s);
        const bool written = std::puts(model::lines::encode(sample).c_str()) >= 0 && std::fflush(stdout) == 0;
        if (sample.processCollectionStatus != model::ProcessCollectionStatus::ok)
            std::fprintf(stderr, "tavro-sample: no process lists: %s\n",
                         client->reason().empty() ? "the helper daemon did not serve them" : client->reason().c_str());
        // The kernel closes the descriptors the passes kept open when the process
        // ends, without a call for each: nothing is torn down one by one.
        std::_Exit(written ? 0 : 1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavro-sample: %s\n", e.what());
        return 1;
    }
}
