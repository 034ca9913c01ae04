// tavro-endpoint-helper: the root daemon. Serves the socket systemd hands over,
// or binds the fixed socket itself when started standalone. Takes no arguments:
// nothing replaces its socket path or its trust policy.
#include "helper-daemon/helper_server.h"
#include "helper-daemon/heap_return.h"
#include "helper-daemon/helper_service.h"
#include "helper-daemon/privilege_bounds.h"
#include "platform/procfs.h"
#include "platform/unified_log.h"

#include <signal.h>
#include <unistd.h>

#include <iostream>

using namespace tavro;

int main(int argc, char**) {
    if (argc > 1) {
        std::cerr << "tavro-endpoint-helper takes no arguments\n";
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Its few threads share one heap rather than one each.
    helperd::configureHeap();
    // The process passes keep a descriptor open for every process they read.
    platform::raiseOpenFileLimit(16384);
    platform::UnifiedLog log(std::string(helper::TavroHelperMachServiceName::name), "lifecycle");
    log.info("TavroHelper starting, pid=" + std::to_string(::getpid()));

    helper::UniqueFd listener = helperd::activatedSocket();
    if (!listener) {
        std::string error;
        listener = helperd::bindListeningSocket(std::string(helper::kHelperSocketPath), error);
        if (!listener) {
            log.error("Cannot listen: " + error);
            std::cerr << "tavro-endpoint-helper: " << error << "\n";
            return 1;
        }
    }
    // From here on only /proc is read: keep no power beyond that.
    if (std::string error = helperd::keepOnlyProcReadingCapabilities(); !error.empty()) {
        log.error("Cannot drop privileges: " + error);
        std::cerr << "tavro-endpoint-helper: cannot drop privileges: " << error << "\n";
        return 1;
    }
    // The unit's system-call filter, also when started by hand.
    if (std::string error = helperd::installSystemCallFilter(); !error.empty()) {
        log.error("Cannot filter system calls: " + error);
        std::cerr << "tavro-endpoint-helper: cannot filter system calls: " << error << "\n";
        return 1;
    }
    helperd::HelperServer server(std::make_shared<helperd::TavroHelperService>());
    return server.serve(listener.get()) ? 0 : 1;
}
