/*
 * Shows the view model's state as one row of controls and turns clicks into calls on the model.
 * The click handlers do not update the widgets themselves: the model's changed signal runs
 * render(), which sets texts, visibility and enabled states from the model again. Besides the
 * widgets, the header keeps only what its two menus were last built from and which control is to
 * get the focus back. Day steps are index steps in availableDays(), and canNavigateDay() both
 * guards a step and decides whether its arrow is enabled. The file pickers are passed in as
 * functions, so others can take the place of the system dialogs.
 */
#include "Tavro/dashboard/views/controls_header.h"

#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/views/dashboard_format.h"
#include "Tavro/dashboard/views/dashboard_widgets.h"
#include "Tavro/ui/info_button.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>

namespace tavro::dashboard::views {

using charts::NamedColor;
using charts::namedColor;

// Both paragraphs describe the same load: 4 busy cores are 400% raw, and 400 / 10 cores = 40%
// normalized. The numbers have to change together.
const QString ControlsHeader::kNormalizeHelp = QStringLiteral(
    "Raw: Per-core CPU \u2014 a process using 4 cores shows 400%. Matches top and ps.\n\n"
    "Normalized: Fraction of total system CPU (0-100%). A process using 4 of 10 cores shows 40%.");

namespace {

// Keeps the order and converts to UTF-8. An empty list gives an empty vector, which openFiles()
// and openDirectory() ignore.
std::vector<std::string> toPaths(const QStringList& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.toStdString());
    return out;
}

// A borderless tool button showing one symbol.
QToolButton* symbolButton(const QString& symbol, const QColor& color, int size, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setAutoRaise(true);
    b->setIcon(symbolIcon(symbol, color, size));
    b->setIconSize(QSize(size, size));
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; background: transparent; }"));
    return b;
}

// The parent owns the chip. Callers give it a layout and hide it, and render() shows it when there
// is something to say.
RoundedSurface* chip(const QColor& fill, QWidget* parent) {
    auto* c = new RoundedSurface(6, parent);
    c->setFill(fill);
    return c;
}

}  // namespace

// Both pickers block in exec() until the dialog closes. Cancelling returns nullopt, which is
// distinct from an accepted but empty choice.
ControlsHeader::FileDialogs ControlsHeader::systemFileDialogs() {
    FileDialogs d;
    d.chooseFiles = [](QWidget* parent) -> std::optional<std::vector<std::string>> {
        QFileDialog dialog(parent, QStringLiteral("Select Metrics Files"));
        dialog.setFileMode(QFileDialog::ExistingFiles);
        dialog.setNameFilter(QStringLiteral("JSON Lines (*.jsonl)"));
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return toPaths(dialog.selectedFiles());
    };
    d.chooseDirectory = [](QWidget* parent) -> std::optional<std::vector<std::string>> {
        QFileDialog dialog(parent, QStringLiteral("Select Metrics Directory"));
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        auto paths = toPaths(dialog.selectedFiles());
        // Keeps one directory. The size test matters, because resize(1) on an empty list would add
        // an empty path and the caller would try to load it.
        if (paths.size() > 1) paths.resize(1);
        return paths;
    };
    return d;
}

ControlsHeader::ControlsHeader(DashboardViewModel& model, FileDialogs dialogs, QWidget* parent)
    : QWidget(parent), model_(model), dialogs_(std::move(dialogs)) {
    // These colours are read once and drawn into the icons and style sheets below. The menu icons
    // and the arrows ask the palette again whenever they are redrawn.
    const QPalette pal = palette();
    const QColor primary = charts::primaryColor(pal);
    const QColor secondary = charts::secondaryColor(pal);
    const QColor blue = namedColor(NamedColor::blue);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(12);

    refresh_ = new QPushButton(this);
    refresh_->setIcon(symbolIcon(QStringLiteral("refresh"), primary, 14));
    refresh_->setIconSize(QSize(14, 14));
    refresh_->setToolTip(QStringLiteral("Refresh local data"));
    refresh_->setAccessibleName(QStringLiteral("Refresh local data"));
    refresh_->setFixedHeight(26);
    connect(refresh_, &QPushButton::clicked, this, [this] { model_.loadMetrics(); });
    row->addWidget(refresh_);

    sourceButton_ = new QToolButton(this);
    sourceButton_->setIcon(symbolIcon(QStringLiteral("folder-plus"), primary, 16));
    sourceButton_->setIconSize(QSize(16, 16));
    // A plain click opens the menu, so the button needs no clicked handler.
    sourceButton_->setPopupMode(QToolButton::InstantPopup);
    sourceButton_->setAutoRaise(true);
    sourceButton_->setFixedWidth(30);
    sourceButton_->setToolTip(QStringLiteral("Open external logs"));
    sourceButton_->setAccessibleName(QStringLiteral("Open external logs"));
    // Removes the small arrow that Qt draws on a button with a menu; the fixed width of 30 is
    // meant for the icon alone.
    sourceButton_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    // Left empty here: render() at the end of the constructor finds it empty and fills it.
    sourceMenu_ = new QMenu(sourceButton_);
    sourceButton_->setMenu(sourceMenu_);
    row->addWidget(sourceButton_);

    busy_ = new BusySpinner(12, this);
    busy_->hide();
    row->addWidget(busy_);

    externalChip_ = chip(charts::withOpacity(blue, 0.15), this);
    {
        auto* l = new QHBoxLayout(externalChip_);
        l->setContentsMargins(8, 4, 8, 4);
        l->setSpacing(4);
        l->addWidget(new SymbolLabel(QStringLiteral("drive"), primary, 10, externalChip_));
        externalLabel_ = charts::elidedLabel({11, QFont::Medium, false}, charts::primaryColor(pal), Qt::ElideRight,
                                             externalChip_);
        // Caps what a long path may take from the row. Only the drawing is cut; externalChipText()
        // still returns the whole path.
        externalLabel_->setMaximumWidth(260);
        l->addWidget(externalLabel_);
        externalClose_ = symbolButton(QStringLiteral("xmark-circle-fill"), secondary, 10, externalChip_);
        externalClose_->setAccessibleName(QStringLiteral("Return to Local Data"));
        connect(externalClose_, &QToolButton::clicked, this, [this] { model_.clearExternalData(); });
        l->addWidget(externalClose_);
    }
    externalChip_->hide();
    row->addWidget(externalChip_);

    auto* cpu = new QWidget(this);
    {
        auto* l = new QHBoxLayout(cpu);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(6);
        l->addWidget(textLabel({11, QFont::Medium, false}, secondary, QStringLiteral("CPU %"), cpu));
        auto* segments = new RoundedSurface(6, cpu);
        segments->setFill(charts::withOpacity(primary, 0.08));
        segments->setFixedWidth(160);
        auto* s = new QHBoxLayout(segments);
        s->setContentsMargins(2, 2, 2, 2);
        s->setSpacing(2);
        // name() gives the colour as "#rrggbb", a form that style sheets accept.
        const QString base = charts::controlBackgroundColor(pal).name();
        const QString style = QStringLiteral(
                                  "QToolButton { border: none; border-radius: 5px; padding: 2px 6px; font-size: 11px; }"
                                  "QToolButton:checked { background-color: %1; }")
                                  .arg(base);
        auto* group = new QButtonGroup(segments);
        // Exclusive means that checking one segment unchecks the other, and that a click on the
        // checked segment leaves it checked.
        group->setExclusive(true);
        auto segment = [&](const QString& text) {
            auto* b = new QToolButton(segments);
            b->setText(text);
            b->setCheckable(true);
            b->setStyleSheet(style);
            b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
            group->addButton(b);
            s->addWidget(b);
            return b;
        };
        raw_ = segment(QStringLiteral("Raw"));
        normalized_ = segment(QStringLiteral("Normalized"));
        // setChecked() does not emit clicked, so render() can set the segments without calling
        // back into the model. With toggled, each update from the model would be sent back to it.
        connect(raw_, &QToolButton::clicked, this, [this] { model_.setNormalizeCPU(false); });
        connect(normalized_, &QToolButton::clicked, this, [this] { model_.setNormalizeCPU(true); });
        l->addWidget(segments);
        info_ = new ui::InfoButton(kNormalizeHelp, cpu);
        l->addWidget(info_);
    }
    row->addWidget(cpu);

    zoomChip_ = chip(charts::withOpacity(blue, 0.12), this);
    {
        auto* l = new QHBoxLayout(zoomChip_);
        l->setContentsMargins(10, 5, 10, 5);
        l->setSpacing(6);
        l->addWidget(new SymbolLabel(QStringLiteral("magnifier"), primary, 10, zoomChip_));
        // Cut rather than push the day navigation off a narrow window.
        zoomLabel_ = charts::elidedLabel({11, QFont::Medium, false}, primary, Qt::ElideRight, zoomChip_);
        l->addWidget(zoomLabel_);
        zoomClear_ = symbolButton(QStringLiteral("xmark-circle-fill"), charts::withOpacity(secondary, 0.8), 11, zoomChip_);
        zoomClear_->setAccessibleName(QStringLiteral("Clear zoom"));
        connect(zoomClear_, &QToolButton::clicked, this, [this] { model_.clearZoom(); });
        l->addWidget(zoomClear_);
    }
    zoomChip_->hide();
    row->addWidget(zoomChip_);

    // Takes up the spare width, which keeps the day navigation at the right edge.
    row->addStretch(1);

    dayNav_ = new QWidget(this);
    {
        auto* l = new QHBoxLayout(dayNav_);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(4);
        // The arrows get no icon here. setArrow() treats a null icon as a change, so the first
        // render() draws it.
        auto arrow = [&](const QString& tip, int offset) {
            auto* b = new QToolButton(dayNav_);
            b->setAutoRaise(true);
            b->setFixedSize(20, 20);
            b->setIconSize(QSize(10, 10));
            b->setToolTip(tip);
            b->setAccessibleName(tip);
            b->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
            connect(b, &QToolButton::clicked, this, [this, offset] { navigateDay(offset); });
            return b;
        };
        // The offset counts places in availableDays(), and Older is +1: the list is taken to run
        // from the newest day to the oldest.
        older_ = arrow(QStringLiteral("Older"), 1);
        newer_ = arrow(QStringLiteral("Newer"), -1);
        dayButton_ = new QToolButton(dayNav_);
        dayButton_->setPopupMode(QToolButton::InstantPopup);
        dayButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        dayButton_->setIcon(symbolIcon(QStringLiteral("calendar"), primary, 12));
        dayButton_->setIconSize(QSize(12, 12));
        dayButton_->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 8px; padding: 6px 10px;"
                                                 " background-color: %1; font-size: 12px; font-weight: 500; }"
                                                 "QToolButton::menu-indicator { image: none; width: 0; }")
                                      .arg(charts::controlBackgroundColor(pal).name()));
        dayButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        dayMenu_ = new QMenu(dayButton_);
        dayButton_->setMenu(dayMenu_);
        l->addWidget(older_);
        l->addWidget(dayButton_);
        l->addWidget(newer_);
    }
    row->addWidget(dayNav_);

    // Connected to one signal for all changes. The direct call afterwards fills the menus, arrows
    // and labels that are still empty, so it must come after all widgets exist.
    connect(&model_, &DashboardViewModel::changed, this, &ControlsHeader::render);
    render();
}

// A fetch or a rebuild counts as loading, and either one disables the day controls. The spinner is
// narrower: it shows for a rebuild only.
bool ControlsHeader::isLoadRunning() const {
    return model_.fetchPhase().kind == DashboardViewModel::Phase::Kind::fetching || model_.isRebuilding();
}

// The order matters: focus is parked before any control is disabled, and given back at the end,
// when the new enabled states are in place.
void ControlsHeader::render() {
    const bool fetching = model_.fetchPhase().kind == DashboardViewModel::Phase::Kind::fetching;
    const bool loading = isLoadRunning();
    const bool olderOn = !loading && canNavigateDay(1), newerOn = !loading && canNavigateDay(-1);
    // A control that is about to be disabled while it has the focus hands it
    // to the header, not to whatever Qt finds next down the page (the page
    // would scroll there); it comes back when the control does.
    QWidget* focused = QApplication::focusWidget();
    // These conditions repeat the ones used for setEnabled() and setArrow() below and must stay
    // equal to them. Otherwise focus would be taken from a control that stays enabled, or left on
    // one that is being disabled.
    const std::pair<QWidget*, bool> next[] = {{refresh_, !fetching && !model_.isRebuilding()},
                                              {older_, olderOn}, {newer_, newerOn}, {dayButton_, !loading}};
    for (const auto& [control, enabled] : next) {
        if (control == focused && !enabled) {
            parkedFocus_ = control;
            setFocus(Qt::OtherFocusReason);
        }
    }
    refresh_->setEnabled(!fetching && !model_.isRebuilding());
    busy_->setVisible(model_.isRebuilding());

    const auto& source = model_.externalSourcePath();
    externalChip_->setVisible(source.has_value());
    externalLabel_->setFullText(source ? QString::fromStdString(*source) : QString());
    // The entries do not show the path, so going from one external source to another needs no
    // rebuild; only the coming or going of the return entry does. The isEmpty() test covers the
    // first call.
    if (source.has_value() != menuHasReturn_ || sourceMenu_->isEmpty()) rebuildSourceMenu();

    // Qt ignores setChecked(false) on the checked button of an exclusive group. Going from Raw to
    // Normalized, the first call therefore does nothing, and the second checks Normalized, which
    // unchecks Raw.
    raw_->setChecked(!model_.normalizeCPU());
    normalized_->setChecked(model_.normalizeCPU());

    // Both dates are dereferenced for the label, so being zoomed is not enough to show the chip.
    // While it is hidden, the label keeps its last text.
    const bool zoomChip = model_.isZoomed() && model_.zoomStartDate() && model_.zoomEndDate();
    zoomChip_->setVisible(zoomChip);
    if (zoomChip) zoomLabel_->setFullText(formatZoomRange(*model_.zoomStartDate(), *model_.zoomEndDate(), shownIn(model_.sourceTimezone())));

    // The day choice applies to local data, so it disappears while an external source is shown.
    dayNav_->setVisible(!source.has_value());
    setArrow(older_, QStringLiteral("chevron-left"), olderOn);
    setArrow(newer_, QStringLiteral("chevron-right"), newerOn);
    const QString day = formatDayLabel(model_.selectedDay());
    dayButton_->setText(menuText(day));
    dayButton_->setAccessibleName(QStringLiteral("Day: ") + day);
    dayButton_->setEnabled(!loading);
    // Comparing with the last built state keeps unrelated changes of the model from clearing a
    // menu that may be open. The flag forces the first build even when there are no days, where
    // both comparisons would find no difference.
    if (!dayMenuBuilt_ || menuDays_ != model_.availableDays() || menuSelected_ != model_.selectedDay()) rebuildDayMenu();

    // Example: Older is pressed on the second oldest day and a load starts, so the arrow is
    // disabled and its focus parked. When the load ends, Older stays off on the last day, and the
    // focus goes to the day button.
    if (parkedFocus_ && hasFocus()) {
        // Back to the control, or to its neighbour in the day navigation
        // where it stays disabled (Older on the oldest day).
        QWidget* back = parkedFocus_;
        if (!back->isEnabled() && (back == older_ || back == newer_)) back = dayButton_;
        // While the load is still running the control is not enabled yet; the parked pointer is
        // then kept for a later render().
        if (back->isEnabled() && back->isVisible()) {
            back->setFocus(Qt::OtherFocusReason);
            parkedFocus_ = nullptr;
        }
    } else if (!hasFocus()) {
        // The focus has moved elsewhere in the meantime, so a later render() must not pull it
        // back.
        parkedFocus_ = nullptr;
    }
}

void ControlsHeader::setArrow(QToolButton* arrow, const QString& symbol, bool enabled) {
    // Compared before setEnabled(), which would hide the difference. render() runs on every change
    // of the model, and this avoids redrawing the icon each time.
    const bool changed = arrow->isEnabled() != enabled || arrow->icon().isNull();
    arrow->setEnabled(enabled);
    if (!changed) return;
    // A disabled arrow is drawn at 0.3 opacity.
    const QColor color = charts::withOpacity(charts::primaryColor(palette()), enabled ? 1.0 : 0.3);
    QIcon icon;
    const QPixmap pixmap = symbolPixmap(symbol, color, 10);
    icon.addPixmap(pixmap, QIcon::Normal);
    // Without a pixmap of its own for the disabled mode, Qt would derive a greyed one from the
    // normal pixmap, on top of the lowered opacity.
    icon.addPixmap(pixmap, QIcon::Disabled);
    arrow->setIcon(icon);
    // Records the opacity where it can be read back, since it cannot be told from the finished
    // icon.
    arrow->setProperty("drawnOpacity", enabled ? 1.0 : 0.3);
}

void ControlsHeader::rebuildSourceMenu() {
    const QColor primary = charts::primaryColor(palette());
    // clear() also deletes the actions that the menu owns, and their connections with them, so
    // repeated rebuilds do not pile up.
    sourceMenu_->clear();
    sourceMenu_->addAction(symbolIcon(QStringLiteral("documents"), primary, 14), QStringLiteral("Open Files..."), this,
                           &ControlsHeader::openFiles);
    sourceMenu_->addAction(symbolIcon(QStringLiteral("folder"), primary, 14), QStringLiteral("Open Directory..."), this,
                           &ControlsHeader::openDirectory);
    // render() compares this with the model. If it were not updated here, every later render()
    // would rebuild the menu after the source had changed.
    menuHasReturn_ = model_.externalSourcePath().has_value();
    if (menuHasReturn_) {
        sourceMenu_->addSeparator();
        sourceMenu_->addAction(symbolIcon(QStringLiteral("house"), primary, 14), QStringLiteral("Return to Local Data"), this,
                               [this] { model_.clearExternalData(); });
    }
}

void ControlsHeader::rebuildDayMenu() {
    const QColor primary = charts::primaryColor(palette());
    dayMenu_->clear();
    for (const auto& day : model_.availableDays()) {
        QAction* a = dayMenu_->addAction(menuText(formatDayLabel(day)));
        a->setData(QString::fromStdString(day));
        // With no day selected the comparison is false for each entry, so no checkmark appears.
        if (model_.selectedDay() == day) a->setIcon(symbolIcon(QStringLiteral("checkmark"), primary, 12));
        // The day is captured by copy, because the action outlives this loop and the model may
        // replace its list of days before the click.
        connect(a, &QAction::triggered, this, [this, day] { model_.setSelectedDay(day); });
    }
    // A snapshot of what the menu now shows, for the comparison in render().
    menuDays_ = model_.availableDays();
    menuSelected_ = model_.selectedDay();
    dayMenuBuilt_ = true;
}

// Does nothing without a picker, on cancel or on an empty choice, so the data on screen stay as
// they are. The whole window is the dialog's parent, not just this header.
void ControlsHeader::openFiles() {
    if (!dialogs_.chooseFiles) return;
    if (auto paths = dialogs_.chooseFiles(window()); paths && !paths->empty()) model_.loadFromExternalPaths(*paths);
}

// Uses the same load call as openFiles(); the system picker hands over at most one directory.
void ControlsHeader::openDirectory() {
    if (!dialogs_.chooseDirectory) return;
    if (auto paths = dialogs_.chooseDirectory(window()); paths && !paths->empty()) model_.loadFromExternalPaths(*paths);
}

// False when no day is selected or when the selected day is no longer in the list, so neither
// arrow works then.
bool ControlsHeader::canNavigateDay(int offset) const {
    const auto& selected = model_.selectedDay();
    if (!selected) return false;
    const auto& days = model_.availableDays();
    const auto it = std::find(days.begin(), days.end(), *selected);
    if (it == days.end()) return false;
    // Signed arithmetic, so that a step before the first day gives -1 and fails the range test.
    // With three days, index 2 and offset 1 give 3, which is refused; index 1 and offset 1 give 2,
    // which is allowed.
    const auto target = (it - days.begin()) + offset;
    return target >= 0 && target < static_cast<std::ptrdiff_t>(days.size());
}

void ControlsHeader::navigateDay(int offset) {
    // Beyond the range check, this ensures that a day is selected and in the list. The dereference
    // and the index below depend on it.
    if (!canNavigateDay(offset)) return;
    const auto& days = model_.availableDays();
    const auto index = std::find(days.begin(), days.end(), *model_.selectedDay()) - days.begin();
    model_.setSelectedDay(days[index + offset]);
}

// The whole text, not the cut one that is drawn; empty while no external source is open.
QString ControlsHeader::externalChipText() const { return externalLabel_->fullText(); }

// Also the uncut text. After the zoom is cleared it still returns the last range, because render()
// updates the label only while the chip is shown.
QString ControlsHeader::zoomChipText() const { return zoomLabel_->fullText(); }

}  // namespace tavro::dashboard::views
