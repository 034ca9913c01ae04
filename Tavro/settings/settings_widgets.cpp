/*
 * Builds the controls of the settings pages and carries values between them and the configuration.
 * SettingRow picks a control by its field's editor type; load reads the field out of a
 * MonitorConfig into that control, and a user's change comes back through emitEdited as the edited
 * signal. The loading_ flag keeps the two directions apart, so filling a control is not reported
 * as an edit. Rows and steppers hold a reference to their SettingField, which must outlive them.
 * Symbols and box fills are fixed colours worked out from the palette, so they must be made again
 * when it changes.
 */
#include "Tavro/settings/settings_widgets.h"

#include "Tavro/ui/secondary_text.h"
#include "Tavro/ui/svg_icons.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QScreen>
#include <QVBoxLayout>

namespace tavro::settings {

// ---------------------------------------------------------------------------
// Look

QIcon settingsIcon(const QString& name, const QColor& color) {
    return ui::tintedIcon(QStringLiteral(":/tavro/settings/icons/") + name + ".svg",
                          color.isValid() ? color : ui::symbolColor());
}

QPixmap settingsPixmap(const QString& name, int size, const QColor& color) {
    return ui::tintedPixmap(QStringLiteral(":/tavro/settings/icons/") + name + ".svg",
                            color.isValid() ? color : ui::symbolColor(), size);
}

namespace {
constexpr const char* kSymbolProperty = "tavroSymbol";
}

// The name is kept as a property on the button because the icon is already tinted and cannot be
// recoloured: redrawSymbols reads the name back to draw it again.
void setSymbol(QAbstractButton* button, const QString& name) {
    button->setProperty(kSymbolProperty, name);
    button->setIcon(settingsIcon(name, button->palette().color(QPalette::ButtonText)));
}

void redrawSymbols(QWidget* root) {
    // The root's palette: its children hear of a change only after it does.
    const QColor color = root->palette().color(QPalette::ButtonText);
    for (auto* button : root->findChildren<QAbstractButton*>()) {
        // A button that never went through setSymbol has no such property and gives an empty name,
        // so its own icon is left alone.
        const QString name = button->property(kSymbolProperty).toString();
        if (!name.isEmpty()) button->setIcon(settingsIcon(name, color));
    }
}

// Takes 1.5 points off, but does not go below 7: a 10 point font becomes 8.5, an 8 point one 7. A
// font sized in pixels reports -1 points and is returned unchanged.
QFont captionFont(const QFont& base) {
    QFont f = base;
    if (f.pointSizeF() > 0) f.setPointSizeF(std::max(7.0, f.pointSizeF() - 1.5));
    return f;
}

// One step smaller than captionFont: 10 points become 7.5, and 8 points stop at the floor of 6.5.
QFont caption2Font(const QFont& base) {
    QFont f = base;
    if (f.pointSizeF() > 0) f.setPointSizeF(std::max(6.5, f.pointSizeF() - 2.5));
    return f;
}

// The foreground role is set as well as the colour, so that a label paints with WindowText
// whatever role it had before. Call it after captionLabel, whose secondary colour it replaces.
void setTextColor(QWidget* widget, const QColor& color) {
    widget->setForegroundRole(QPalette::WindowText);
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    widget->setPalette(p);
}

QLabel* captionLabel(const QString& text, QWidget* parent) {
    auto* l = plainLabel(text, parent);
    l->setFont(captionFont(l->font()));
    ui::setSecondaryText(l);
    l->setWordWrap(true);
    return l;
}

// ---------------------------------------------------------------------------
// Lock, info, banner

LockIndicator::LockIndicator(QWidget* parent) : QLabel(parent) {
    setPixmap(settingsPixmap("lock", 12));
    setToolTip(kLockHelp);
    setAccessibleName(QStringLiteral("Managed"));
    setAccessibleDescription(kLockHelp);
    // Hidden explicitly, so that showing the parent row does not bring it up; only setLocked(true)
    // does.
    setVisible(false);
}

ManagedBanner::ManagedBanner(QWidget* parent) : QFrame(parent) {
    setObjectName("managedBanner");
    setAccessibleName(QStringLiteral("Some settings are managed by your organization"));
    setAutoFillBackground(false);
    // The selector names this frame, which keeps the background and the radius off the labels
    // inside it.
    setStyleSheet(QStringLiteral("#managedBanner { background: rgba(240, 138, 36, 26); border-radius: 6px; }"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    auto* icon = new QLabel(this);
    icon->setPixmap(settingsPixmap("lock-shield", 16));
    row->addWidget(icon);
    auto* text = plainLabel(QStringLiteral("Some settings are managed by your organization"), this);
    text->setFont(captionFont(text->font()));
    row->addWidget(text);
    row->addStretch(1);
}

// ---------------------------------------------------------------------------
// Stepper

Stepper::Stepper(const SettingField& field, QWidget* parent) : QWidget(parent), field_(field) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    label_ = plainLabel(QString(), this);
    row->addWidget(label_);
    row->addSpacing(6);
    // Named with their setting: a screen reader says which value they change.
    const QString name = QString::fromStdString(fieldName(field));
    down_ = new QToolButton(this);
    down_->setText(QStringLiteral("−"));
    down_->setAccessibleName(QStringLiteral("Decrease ") + name);
    up_ = new QToolButton(this);
    up_->setText(QStringLiteral("+"));
    up_->setAccessibleName(QStringLiteral("Increase ") + name);
    for (auto* b : {down_, up_}) {
        b->setFixedSize(24, 22);
        row->addWidget(b);
    }
    connect(down_, &QToolButton::clicked, this, &Stepper::stepDown);
    connect(up_, &QToolButton::clicked, this, &Stepper::stepUp);
    // Shows the initial value 0 until setValue is called, so the label and the buttons agree from
    // the start.
    refresh();
}

void Stepper::setValue(std::int64_t value) {
    value_ = value;
    refresh();
}

// Moves one step and clamps the result. With min 1, max 60 and step 5, going up from 58 gives 63,
// cut to 60; going down from a stored 200 gives 195, also cut to 60. The range must have min <=
// max, as std::clamp requires. The enabled check is needed because stepUp and stepDown can be
// called without the buttons.
void Stepper::stepBy(int direction) {
    if (!isEnabled()) return;
    const std::int64_t next = std::clamp(value_ + direction * field_.step, field_.min, field_.max);
    if (next == value_) return;
    // The value is stored and drawn before the signal goes out, so a receiver that reads value()
    // or calls setValue in reply is not overwritten afterwards.
    value_ = next;
    refresh();
    emit valueEdited(value_);
}

void Stepper::changeEvent(QEvent* event) {
    // While the stepper is disabled, refresh disables both buttons explicitly, and Qt does not
    // enable such children again along with their parent. Without this call they would stay
    // disabled after the stepper is enabled.
    if (event->type() == QEvent::EnabledChange) refresh();
    QWidget::changeEvent(event);
}

void Stepper::refresh() {
    const QString text = QString::fromStdString(stepperText(field_, value_));
    label_->setText(text);
    setAccessibleName(text);
    // The value as it stands, read with either button.
    down_->setAccessibleDescription(text);
    up_->setAccessibleDescription(text);
    // Each button looks only at its own limit, so a value outside the range can still be brought
    // back: at 200 with max 60, up is off and down is on.
    down_->setEnabled(isEnabled() && value_ > field_.min);
    up_->setEnabled(isEnabled() && value_ < field_.max);
}

// ---------------------------------------------------------------------------
// Form section

FormSection::FormSection(const QString& header, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    header_ = plainLabel(header, this);
    QFont f = header_->font();
    f.setBold(true);
    header_->setFont(f);
    header_->setVisible(!header.isEmpty());
    layout->addWidget(header_);
    box_ = new QFrame(this);
    // styleBox's sheet selects this name, so the fill and border apply to the box and not to the
    // rows in it.
    box_->setObjectName("formBox");
    styleBox();
    rows_ = new QVBoxLayout(box_);
    rows_->setContentsMargins(10, 8, 10, 8);
    rows_->setSpacing(8);
    layout->addWidget(box_);
    footer_ = new QVBoxLayout;
    footer_->setContentsMargins(4, 0, 4, 0);
    footer_->setSpacing(4);
    layout->addLayout(footer_);
    if (!header.isEmpty()) setAccessibleName(header);
}

// The box takes a light palette's base colour. On a dark palette the base is
// darker than the window, and check boxes and fields drawn in it (their own
// fill is the base) would lose their edges: there the box is a shade lighter
// than the window.
void FormSection::styleBox() {
    // A window of #303030 has lightness 48, below 128, so the box becomes #3c3c3c, a quarter
    // brighter. A window of #f0f0f0 takes the base colour instead.
    const QColor window = palette().color(QPalette::Window);
    const QColor fill = window.lightness() < 128 ? window.lighter(125) : palette().color(QPalette::Base);
    const QString sheet =
        QStringLiteral("#formBox { background: %1; border: 1px solid palette(midlight); border-radius: 6px; }")
            .arg(fill.name());
    // Setting a sheet makes Qt restyle the box and the widgets in it, so an unchanged one is not
    // set again.
    if (box_->styleSheet() != sheet) box_->setStyleSheet(sheet);
}

void FormSection::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The fill stands in the sheet as a literal colour and does not follow the palette by itself.
    if (event->type() == QEvent::PaletteChange) styleBox();
}

void FormSection::addRow(QWidget* row) { rows_->addWidget(row); }

void FormSection::addLayout(QLayout* layout) { rows_->addLayout(layout); }

QLabel* FormSection::addFooter(const QString& text) {
    auto* label = captionLabel(text, this);
    footer_->addWidget(label);
    return label;
}

// ---------------------------------------------------------------------------
// Setting row

SettingRow::SettingRow(const SettingField& field, QWidget* parent) : QWidget(parent), field_(field) {
    // The row is named after the key plus "Row", the control after the bare key, so either can be
    // found by name. The key is passed with its length, so it need not end in a null character.
    setObjectName(QString::fromUtf8(field.key.data(), static_cast<qsizetype>(field.key.size())) + "Row");
    if (!field.help.empty()) {
        info_ = new InfoButton(QString::fromStdString(field.help), this);
        info_->setAccessibleName(QString::fromStdString("More information about " + fieldName(field)));
    }
    // Made before the control, because the build functions put it into their layouts. info_ stays
    // null for a field without help, which is why they test it.
    lock_ = new LockIndicator(this);
    // Text editors stack several lines and make their own vertical layout; the other editors share
    // one horizontal line.
    if (field.editor == Editor::text || field.editor == Editor::secret) {
        buildText();
    } else {
        auto* line = new QHBoxLayout(this);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        switch (field.editor) {
        case Editor::toggle: buildToggle(line); break;
        case Editor::stepper: buildStepper(line); break;
        default: buildPicker(line); break;
        }
        // A screen reader's review reads the row as it stands: the control, then its info button.
        if (info_) info_->raise();
        // The info button and the lock were created before the control and so stood ahead of it
        // among the row's children. Raising each in turn moves them behind it, the lock last.
        lock_->raise();
    }
    control_->setObjectName(QString::fromUtf8(field.key.data(), static_cast<qsizetype>(field.key.size())));
}

void SettingRow::buildToggle(QHBoxLayout* line) {
    auto* box = new QCheckBox(QString::fromStdString(field_.title), this);
    control_ = box;
    line->addWidget(box);
    if (info_) line->addWidget(info_);
    line->addWidget(lock_);
    line->addStretch(1);
    // toggled also fires when load calls setChecked; emitEdited drops it then because loading_ is
    // set.
    connect(box, &QCheckBox::toggled, this, [this](bool on) { emitEdited(on); });
}

void SettingRow::buildStepper(QHBoxLayout* line) {
    auto* stepper = new Stepper(field_, this);
    control_ = stepper;
    line->addWidget(stepper);
    if (info_) line->addWidget(info_);
    line->addWidget(lock_);
    line->addStretch(1);
    connect(stepper, &Stepper::valueEdited, this, [this](std::int64_t v) { emitEdited(v); });
}

void SettingRow::buildPicker(QHBoxLayout* line) {
    auto* title = plainLabel(QString::fromStdString(field_.title), this);
    auto* combo = new QComboBox(this);
    control_ = combo;
    title->setBuddy(combo);
    combo->setAccessibleName(QString::fromStdString(field_.title));
    for (const auto& c : field_.choices) combo->addItem(QString::fromStdString(c.label));
    combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    combo->setMinimumWidth(120);  // the pickers of a section line up
    line->addWidget(title);
    line->addStretch(1);
    line->addWidget(combo);
    if (info_) line->addWidget(info_);
    line->addWidget(lock_);
    // activated comes only from the user's choice, not from setCurrentIndex. The extra entry that
    // load may add for a forced value lies past the last choice and has no value to report, hence
    // the range check.
    connect(combo, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && static_cast<std::size_t>(index) < field_.choices.size())
            emitEdited(field_.choices[static_cast<std::size_t>(index)].value);
    });
}

// Lays out the title line, the field, and two message lines below it. Only this function creates
// problem_ and hint_; in other rows they stay null and setProblem and setHint do nothing.
void SettingRow::buildText() {
    auto* block = new QVBoxLayout(this);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(4);
    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    auto* title = captionLabel(QString::fromStdString(field_.title), this);
    title->setWordWrap(false);
    line->addWidget(title);
    if (info_) line->addWidget(info_);
    line->addStretch(1);
    line->addWidget(lock_);
    block->addLayout(line);

    auto* edit = new QLineEdit(this);
    control_ = edit;
    title->setBuddy(edit);
    edit->setAccessibleName(QString::fromStdString(field_.title));
    edit->setPlaceholderText(QString::fromStdString(field_.placeholder));
    edit->setClearButtonEnabled(false);
    // The hints ask the input method not to remember, predict or capitalise the text; the echo
    // mode only hides it on screen.
    if (field_.editor == Editor::secret) {
        edit->setEchoMode(QLineEdit::Password);
        edit->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                  Qt::ImhNoAutoUppercase);
    }
    block->addWidget(edit);
    problem_ = captionLabel(QString(), this);
    setTextColor(problem_, kRed);
    problem_->setVisible(false);
    block->addWidget(problem_);
    hint_ = captionLabel(QString(), this);
    setTextColor(hint_, kOrange.darker(115));
    hint_->setVisible(false);
    block->addWidget(hint_);

    // Unlike textEdited below, textChanged also fires when load sets the text, so views that
    // follow it see loaded values too. A problem message therefore goes at the user's first
    // keystroke, but not on a reload.
    connect(edit, &QLineEdit::textChanged, this, &SettingRow::textChanged);
    connect(edit, &QLineEdit::textEdited, this, [this] { setProblem(std::nullopt); });
    // Covers focus leaving the field. Return is taken by the event filter before the line edit
    // sees it, and commits from there.
    connect(edit, &QLineEdit::editingFinished, this, &SettingRow::commit);
    // Return ends editing here and goes no further (it must not also mean Done).
    edit->installEventFilter(this);
}

bool SettingRow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == control_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Both Enter keys are consumed with any modifiers, even when there is nothing to commit.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            commit();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Each accessor gives null when the row has another kind of control; check the result unless the
// editor type is known.
QLineEdit* SettingRow::lineEdit() const { return qobject_cast<QLineEdit*>(control_); }
QCheckBox* SettingRow::checkBox() const { return qobject_cast<QCheckBox*>(control_); }
QComboBox* SettingRow::comboBox() const { return qobject_cast<QComboBox*>(control_); }
Stepper* SettingRow::stepper() const { return qobject_cast<Stepper*>(control_); }

void SettingRow::emitEdited(const FieldValue& value) {
    if (loading_) return;
    emit edited(&field_, value);
}

// Qt marks the text modified when the user types and clears the mark on setText, so only typed
// text is reported. A second call, such as focus leaving after Return, finds nothing to do.
void SettingRow::commit() {
    QLineEdit* edit = lineEdit();
    if (!edit || !edit->isModified() || loading_) return;
    // Cleared before the signal: if a receiver answers by calling load, the field counts as
    // unmodified and can take the stored text.
    edit->setModified(false);
    emitEdited(edit->text().toStdString());
}

// The value's type must match the editor: bool for a toggle, a 64-bit integer for a stepper, a
// string for text and secret. std::get throws on any other.
void SettingRow::load(const MonitorConfig& config) {
    loading_ = true;
    const FieldValue value = readField(config, field_);
    switch (field_.editor) {
    case Editor::toggle: checkBox()->setChecked(std::get<bool>(value)); break;
    case Editor::stepper: stepper()->setValue(std::get<std::int64_t>(value)); break;
    case Editor::picker: {
        QComboBox* combo = comboBox();
        // A value outside the choices: an extra entry shows a forced one as it is; an
        // editable one shows no selection until a choice is made.
        while (combo->count() > static_cast<int>(field_.choices.size())) combo->removeItem(combo->count() - 1);
        // The loop above has dropped an extra entry left by an earlier load, so such entries do
        // not pile up. With three choices at 0 to 2, an extra one is at 3.
        if (auto i = choiceIndex(field_, value)) {
            combo->setCurrentIndex(static_cast<int>(*i));
        } else if (locked_) {
            // A number is shown through the field's label function if it has one, otherwise as
            // digits; a string is shown as it is.
            const auto* n = std::get_if<std::int64_t>(&value);
            const auto* s = std::get_if<std::string>(&value);
            QString label = n ? QString::fromStdString(field_.label ? field_.label(*n) : std::to_string(*n))
                              : QString::fromStdString(s ? *s : std::string());
            combo->addItem(label);
            combo->setCurrentIndex(combo->count() - 1);
        } else {
            combo->setCurrentIndex(-1);
        }
        break;
    }
    case Editor::text:
    case Editor::secret: {
        QLineEdit* edit = lineEdit();
        // Text being typed is not overwritten; it is committed when editing ends.
        const QString text = QString::fromStdString(std::get<std::string>(value));
        // Equal text is not set again, because setText would move the cursor to the end and drop
        // the selection.
        if (!edit->isModified() && edit->text() != text) edit->setText(text);
        break;
    }
    }
    loading_ = false;
}

// Does not redraw the value. A picker's load reads locked_ to decide how to show a value outside
// its choices, so set the lock before calling load.
void SettingRow::setLocked(bool locked) {
    locked_ = locked;
    // Only the control is disabled, not the row, so the info button still works on a locked
    // setting.
    control_->setEnabled(!locked);
    lock_->setLocked(locked);
}

void SettingRow::setProblem(const std::optional<std::string>& problem) {
    if (!problem_) return;
    problem_->setText(problem ? QString::fromStdString(*problem) : QString());
    // Visibility follows whether a message is present, not its length: nullopt hides the line, an
    // empty string leaves it shown and blank.
    problem_->setVisible(problem.has_value());
}

// Works like setProblem on its own line, but typing does not clear it: it stays until the next
// call.
void SettingRow::setHint(const std::optional<std::string>& hint) {
    if (!hint_) return;
    hint_->setText(hint ? QString::fromStdString(*hint) : QString());
    hint_->setVisible(hint.has_value());
}

}  // namespace tavro::settings
