/*
 * Walks a widget tree depth first, through layouts where there are some, lists the widgets that
 * accept Tab, and links neighbours in such a list for Qt.
 */
#include "Tavro/ui/focus_order.h"

#include <QLayout>
#include <QWidget>

namespace tavro::ui {
namespace {

void collect(QWidget* widget, QList<QWidget*>& out);

void collect(QLayout* layout, QList<QWidget*>& out) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* w = item->widget()) collect(w, out);
        else if (QLayout* inner = item->layout()) collect(inner, out);
    }
}

void collect(QWidget* widget, QList<QWidget*>& out) {
    if (widget->focusPolicy() & Qt::TabFocus) out.append(widget);
    if (QLayout* layout = widget->layout()) {
        collect(layout, out);
        // The layout already led to its widgets; walking the children too would list them twice.
        return;
    }
    // Child windows are left out, as they have a Tab chain of their own.
    for (QObject* child : widget->children())
        if (auto* w = qobject_cast<QWidget*>(child); w && !w->isWindow()) collect(w, out);
}

}  // namespace

QList<QWidget*> tabStopsInLayoutOrder(QWidget* root) {
    QList<QWidget*> out;
    if (root) collect(root, out);
    return out;
}

QList<QWidget*> setTabOrder(const QList<QWidget*>& chain) {
    for (qsizetype i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
    return chain;
}

}  // namespace tavro::ui
