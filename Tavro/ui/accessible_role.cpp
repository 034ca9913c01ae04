/*
 * Keeps the role on the widget as a dynamic property, which a factory registered with Qt reads
 * back when the widget's accessible interface is first requested. For objects without that
 * property the factory returns nullptr, so Qt goes on looking elsewhere.
 */
#include "Tavro/ui/accessible_role.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QVariant>
#include <QWidget>

namespace tavro::ui {
namespace {

constexpr const char* kRoleProperty = "tavroAccessibleRole";

class RoleAccessible : public QAccessibleWidget {
public:
    RoleAccessible(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

    QString text(QAccessible::Text t) const override {
        QString s = QAccessibleWidget::text(t);
        // A name set explicitly wins; the button's own text only fills an empty one.
        if (s.isEmpty() && t == QAccessible::Name)
            if (auto* b = button()) s = b->text();
        return s;
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        if (auto* b = button(); b && role() == QAccessible::PageTab) {
            s.selectable = true;
            s.selected = b->isChecked();
        }
        return s;
    }

    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        if (button()) names.prepend(pressAction());
        return names;
    }

    void doAction(const QString& action) override {
        // click() does nothing on a disabled button, so a screen reader cannot press what the
        // mouse cannot.
        if (auto* b = button(); b && action == pressAction()) b->click();
        else QAccessibleWidget::doAction(action);
    }

private:
    QAbstractButton* button() const { return qobject_cast<QAbstractButton*>(widget()); }
};

QAccessibleInterface* roleFactory(const QString&, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    const QVariant role = object->property(kRoleProperty);
    // An unset property is an invalid QVariant, which keeps it distinct from a stored role of 0.
    if (!role.isValid()) return nullptr;
    return new RoleAccessible(static_cast<QWidget*>(object), static_cast<QAccessible::Role>(role.toInt()));
}

}  // namespace

void setAccessibleRole(QWidget* widget, QAccessible::Role role) {
    // The static's initializer runs once, so the factory is registered once however many widgets
    // get a role.
    static const bool installed = [] {
        QAccessible::installFactory(roleFactory);
        return true;
    }();
    (void)installed;
    widget->setProperty(kRoleProperty, static_cast<int>(role));
}

void notifySelectionChanged(QWidget* pageTab) {
    QAccessible::State changed;
    // The flag marks which state changed, not its new value, so it is true for a deselected tab
    // too; state() gives the current value.
    changed.selected = true;
    QAccessibleStateChangeEvent event(pageTab, changed);
    QAccessible::updateAccessibility(&event);
}

void notifyFocus(QWidget* widget) {
    if (!widget || !widget->hasFocus()) return;
    QAccessibleEvent event(widget, QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
}

}  // namespace tavro::ui
