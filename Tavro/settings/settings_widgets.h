// The small widgets every settings tab is built from: the managed-settings
// banner, the lock and info buttons (the info button comes from Tavro/ui), a
// stepper that shows its value as stored, grouped form sections, and
// SettingRow, the editor of one setting of the field table.
#pragma once

#include "Tavro/settings/settings_fields.h"
#include "Tavro/ui/elided_label.h"
#include "Tavro/ui/info_button.h"

#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QWidget>

#include <optional>
#include <string>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QVBoxLayout;
class QHBoxLayout;

namespace tavro::settings {

using ui::ElidedLabel;
using ui::InfoButton;
using ui::plainLabel;

// "lock", "warning", ... from the library's own icons; the symbols drawn in
// `color`, by default the application palette's text colour.
QIcon settingsIcon(const QString& name, const QColor& color = QColor());
QPixmap settingsPixmap(const QString& name, int size, const QColor& color = QColor());
// A button's symbol from the library's icons, drawn in its palette's button
// text colour; redrawSymbols draws every such symbol under `root` again in
// the root's palette (after a palette change).
void setSymbol(QAbstractButton* button, const QString& name);
void redrawSymbols(QWidget* root);
QFont captionFont(const QFont& base);
QFont caption2Font(const QFont& base);
// A label in the caption font and the palette's secondary (placeholder) colour.
QLabel* captionLabel(const QString& text, QWidget* parent = nullptr);
void setTextColor(QWidget* widget, const QColor& color);

inline constexpr const char* kLockHelp = "This setting is managed by MDM and cannot be changed";
inline const QColor kOrange{0xf0, 0x8a, 0x24};
inline const QColor kGreen{0x2e, 0x9e, 0x44};
inline const QColor kRed{0xd9, 0x30, 0x25};

// The orange lock beside a forced setting; empty (and taking no room) otherwise.
class LockIndicator : public QLabel {
    Q_OBJECT
public:
    explicit LockIndicator(QWidget* parent = nullptr);
    void setLocked(bool locked) { setVisible(locked); }
};

// The strip at the top of the window while the configuration is managed.
class ManagedBanner : public QFrame {
    Q_OBJECT
public:
    explicit ManagedBanner(QWidget* parent = nullptr);
};

// A label of the current value with - and + buttons. The value is kept as
// given, also outside min..max; a step moves it into the range.
class Stepper : public QWidget {
    Q_OBJECT
public:
    Stepper(const SettingField& field, QWidget* parent = nullptr);
    std::int64_t value() const { return value_; }
    void setValue(std::int64_t value);  // emits nothing
    void stepUp() { stepBy(+1); }
    void stepDown() { stepBy(-1); }
    QToolButton* upButton() const { return up_; }
    QToolButton* downButton() const { return down_; }
    QLabel* label() const { return label_; }

signals:
    void valueEdited(std::int64_t value);

protected:
    void changeEvent(QEvent* event) override;

private:
    void stepBy(int direction);
    void refresh();
    const SettingField& field_;
    std::int64_t value_ = 0;
    QLabel* label_;
    QToolButton* down_;
    QToolButton* up_;
};

// A grouped form section: a header, a framed box of rows and a footer.
class FormSection : public QWidget {
    Q_OBJECT
public:
    explicit FormSection(const QString& header, QWidget* parent = nullptr);
    void addRow(QWidget* row);
    void addLayout(QLayout* layout);
    // Each call adds one caption line under the box.
    QLabel* addFooter(const QString& text);
    QLabel* header() const { return header_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void styleBox();
    QLabel* header_;
    QFrame* box_;
    QVBoxLayout* rows_;
    QVBoxLayout* footer_;
};

// The editor of one setting: its control, info button and lock. The control
// shows the live value (load), is disabled with the lock shown while the key
// is forced (setLocked), and reports each change the user makes (edited).
// Text editors report when editing ends (Return or focus leaving), not per
// keystroke.
class SettingRow : public QWidget {
    Q_OBJECT
public:
    SettingRow(const SettingField& field, QWidget* parent = nullptr);

    const SettingField& field() const { return field_; }
    void load(const MonitorConfig& config);
    void setLocked(bool locked);
    bool isLocked() const { return locked_; }
    // Text editors: hands over text typed but not yet committed.
    void commit();
    // Text editors: a message under the field (nothing hides it).
    void setProblem(const std::optional<std::string>& problem);
    void setHint(const std::optional<std::string>& hint);

    QWidget* control() const { return control_; }
    QLineEdit* lineEdit() const;
    QCheckBox* checkBox() const;
    QComboBox* comboBox() const;
    Stepper* stepper() const;
    InfoButton* infoButton() const { return info_; }
    LockIndicator* lock() const { return lock_; }
    QLabel* problemLabel() const { return problem_; }
    QLabel* hintLabel() const { return hint_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    void edited(const tavro::settings::SettingField* field, const tavro::settings::FieldValue& value);
    // Text editors: the text changed (each keystroke), for views that follow it live.
    void textChanged(const QString& text);

private:
    void buildToggle(QHBoxLayout* line);
    void buildStepper(QHBoxLayout* line);
    void buildPicker(QHBoxLayout* line);
    void buildText();
    void emitEdited(const FieldValue& value);

    const SettingField& field_;
    QWidget* control_ = nullptr;
    InfoButton* info_ = nullptr;
    LockIndicator* lock_ = nullptr;
    QLabel* problem_ = nullptr;
    QLabel* hint_ = nullptr;
    bool locked_ = false;
    bool loading_ = false;
};

}  // namespace tavro::settings
