// What a widget is, told to screen readers where Qt would say something else:
// a window of ours is a window (not a plain "filler" panel), a page button is
// a page tab (not a check box), a figure that Tab reaches is a label.
#pragma once

#include <QAccessible>

class QWidget;

namespace tavro::ui {

// Must be called before the widget is first asked for (at its construction).
// A page tab reads as selected while its button is checked, and pressing it
// clicks the button.
void setAccessibleRole(QWidget* widget, QAccessible::Role role);

// Tells screen readers that a page tab's selection changed.
void notifySelectionChanged(QWidget* pageTab);

// Tells screen readers the focused widget anew (its name changed under the
// focus, e.g. a reused row now shows another process).
void notifyFocus(QWidget* widget);

}  // namespace tavro::ui
