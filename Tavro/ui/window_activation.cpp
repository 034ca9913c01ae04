#include "Tavro/ui/window_activation.h"

#include <QGuiApplication>
#include <QWidget>

namespace tavro::ui {
namespace {

QString& keptToken() {
    static QString token;
    return token;
}

}  // namespace

void keepActivationToken(const QString& token) { keptToken() = token; }

QString keptActivationToken() { return keptToken(); }

void raiseWindow(QWidget* window) {
    if (!window) return;
    const QString token = std::exchange(keptToken(), QString());
    window->show();
    window->raise();
    // Qt's Wayland client presents the token from the environment when it asks for the focus, and
    // clears it; on the main thread, set only for that call.
    const bool present = !token.isEmpty() && QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
    if (present) qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
    window->activateWindow();
    if (present) qunsetenv("XDG_ACTIVATION_TOKEN");
}

}  // namespace tavro::ui
