// Test peer: the real daemon server and service on a test socket with a test
// trust policy, copied into a test installation as "tavro-endpoint-helper".
// Test builds only. Log lines go to standard error as "category|type|message".
//
// tavro-helper-testdaemon SOCKET INSTALL_DIR TRUST_ROOT [CONSOLE_UID]
// With CONSOLE_UID, that user stands at the console (as logind would say).
#include "helper-daemon/helper_server.h"
#include "helper-daemon/helper_service.h"
#include "helper-daemon/privilege_bounds.h"
#include "platform/unified_log.h"
#include "support/helper_server_test_access.h"
#include "support/helper_test_access.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

using namespace tavro;

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) return 2;
    std::optional<uid_t> console;
    if (argc == 5) console = static_cast<uid_t>(std::stoul(argv[4]));
    ::signal(SIGPIPE, SIG_IGN);
    static std::mutex m;
    platform::setLogSink([](const platform::LogRecord& r) {
        std::lock_guard lock(m);
        std::fprintf(stderr, "%s|%s|%s\n", r.category.c_str(), platform::logTypeName(r.type), r.message.c_str());
        std::fflush(stderr);
    });
    std::string error;
    helper::UniqueFd listener = helperd::bindListeningSocket(argv[1], error);
    if (!listener) {
        std::cerr << error << "\n";
        return 1;
    }
    if (std::string bounds = helperd::keepOnlyProcReadingCapabilities(); !bounds.empty()) {
        std::cerr << bounds << "\n";
        return 1;
    }
    if (std::string filter = helperd::installSystemCallFilter(); !filter.empty()) {
        std::cerr << filter << "\n";
        return 1;
    }
    auto server = helperd::HelperServerTestAccess::make(std::make_shared<helperd::TavroHelperService>(),
                                                        helper::TrustPolicyTestAccess::forTestUser(argv[2], argv[3]), {},
                                                        [console] { return console; });
    server->serve(listener.get());
    return 0;
}
