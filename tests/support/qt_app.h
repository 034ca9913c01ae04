// One QCoreApplication for a test process, made on first use. Qt's network,
// D-Bus and thread machinery expect one to exist.
#pragma once

#include <QCoreApplication>

namespace tavro::test {

inline QCoreApplication& qtApp() {
    if (auto* app = QCoreApplication::instance()) return *app;
    static int argc = 1;
    static char name[] = "tavro-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

}  // namespace tavro::test
