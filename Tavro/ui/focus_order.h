// Tab in reading order: the keyboard visits a window's controls as its
// layouts place them, top to bottom and left to right, whatever order they
// were made in (rows added later, a control made before its label's info
// button).
#pragma once

#include <QList>

class QWidget;

namespace tavro::ui {

// The widgets under `root` (itself included) that Tab stops on, in the order
// of their layouts; a widget without a layout (a scroll area) is followed by
// its children in the order they were made.
QList<QWidget*> tabStopsInLayoutOrder(QWidget* root);

// Makes Tab follow `chain`; returns the chain, so a caller can skip the work
// when nothing moved since the last time.
QList<QWidget*> setTabOrder(const QList<QWidget*>& chain);

}  // namespace tavro::ui
