// tavro-config: prints the effective configuration of the current user, the
// keys a managed file forces and whether the machine counts as managed.
#include "Tavro/model/config_dump.h"
#include "Tavro/model/configuration_manager.h"

#include "platform/unified_log.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << "Usage: tavro-config\n"
                         "Prints the effective Tavro Endpoint configuration of this user, the keys that\n"
                         "the managed file /etc/com.menix.tavro/managed.json forces, and whether the\n"
                         "machine counts as managed. The HEC token is shown only as set or not set.\n";
            return 0;
        }
        std::cerr << "tavro-config: unknown argument \"" << tavro::platform::escapeControlCharacters(argv[i])
                  << "\" (try --help)\n";
        return 1;
    }
    QCoreApplication app(argc, argv);  // the Secret Service is reached over the session bus
    tavro::model::ConfigurationManager manager;
    manager.load();
    std::cout << tavro::model::describeConfiguration(manager);
    return 0;
}
