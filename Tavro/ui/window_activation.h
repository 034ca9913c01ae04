// Bringing a window to the front when the user asked for it somewhere else
// (the tray's icon or menu, drawn by the desktop's panel): the desktop hands
// an activation token for the click (a tray host's
// ProvideXdgActivationToken), which the window the click raises presents, so
// the compositor lets it take the focus (Wayland's xdg-activation; X11
// needs none from us). A token is used once.
#pragma once

#include <QString>

class QWidget;

namespace tavro::ui {

// Keeps the token for the next window raised.
void keepActivationToken(const QString& token);
// The token kept, if any (without using it).
QString keptActivationToken();

// Shows `window`, raises it and gives it the focus, with the kept token.
void raiseWindow(QWidget* window);

}  // namespace tavro::ui
