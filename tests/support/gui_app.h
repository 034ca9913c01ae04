// One QApplication for a widget test process, made on first use and kept to
// its end.
#pragma once

#include <QApplication>

namespace tavro::test {

inline QApplication& guiApp() {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return *app;
    static int argc = 1;
    static char name[] = "tavro-gui-test";
    static char* argv[] = {name, nullptr};
    static auto* app = new QApplication(argc, argv);
    return *app;
}

}  // namespace tavro::test
