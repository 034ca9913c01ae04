#include "Tavro/settings/settings_window.h"

#include "Tavro/model/logger.h"
#include "Tavro/model/login_item_control.h"
#include "Tavro/ui/accessible_role.h"
#include "Tavro/ui/focus_order.h"
#include "Tavro/ui/window_activation.h"
#include "Tavro/ui/window_fit.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QKeyEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

static void initSettingsResources() { Q_INIT_RESOURCE(settings_icons); }

namespace tavro::settings {

SettingsWindow::SettingsWindow(model::ConfigurationManager& config, SettingsEngine& engine,
                               storage::AlertManager& alerts, LoginItemControl& loginItem, QWidget* parent)
    : SettingsWindow(config, engine, alerts, loginItem, Services{}, parent) {}

SettingsWindow::SettingsWindow(model::ConfigurationManager& config, SettingsEngine& engine,
                               storage::AlertManager& alerts, LoginItemControl& loginItem, Services services,
                               QWidget* parent)
    : QWidget(parent, Qt::Window), controller_(config, engine, alerts), loginItem_(loginItem) {
    initSettingsResources();
    // A window (not a plain panel) to screen readers; told before anything asks.
    ui::setAccessibleRole(this, QAccessible::Window);
    services_.loginItem = &loginItem_;
    services_.systemInfo =
        services.systemInfo ? services.systemInfo : std::make_shared<platform::LinuxSystemInfoSource>();
    if (services.fileManager) services_.fileManager = *services.fileManager;
    services_.logFile = services.logFile.empty() ? model::Logger::logFilePath() : services.logFile;

    setWindowTitle(QStringLiteral("Tavro Endpoint Settings"));
    setWindowIcon(settingsIcon("app"));
    setObjectName("settingsWindow");
    setFixedSize(kWidth, kHeight);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    bannerHolder_ = new QWidget(this);
    auto* bannerLayout = new QHBoxLayout(bannerHolder_);
    bannerLayout->setContentsMargins(12, 8, 12, 0);
    banner_ = new ManagedBanner(bannerHolder_);
    bannerLayout->addWidget(banner_);
    stack->addWidget(bannerHolder_);

    pages_ = new QStackedWidget(this);
    // The pages are chosen from a toolbar of icons above their titles (six of
    // them fit side by side in the window's 520 points), read as page tabs.
    auto* toolbar = new QWidget(this);
    ui::setAccessibleRole(toolbar, QAccessible::PageTabList);
    toolbar->setObjectName("settingsToolbar");
    toolbar->setAccessibleName(QStringLiteral("Settings pages"));
    auto* toolbarLayout = new QHBoxLayout(toolbar);
    toolbarLayout->setContentsMargins(8, 6, 8, 2);
    toolbarLayout->setSpacing(2);
    toolbarLayout->addStretch(1);
    general_ = new GeneralTab(controller_, services_, pages_);
    collection_ = new CollectionTab(controller_, services_, pages_);
    storage_ = new StorageTab(controller_, services_, pages_);
    upload_ = new UploadTab(controller_, services_, pages_);
    alerts_ = new AlertsTab(controller_, services_, pages_);
    about_ = new AboutTab(controller_, services_, pages_);
    struct Page {
        SettingsTab* tab;
        const char* title;
        const char* icon;
        const char* accessible;
    } pages[] = {
        {general_, "General", "general", "General settings: startup, appearance, and logging"},
        {collection_, "Collection", "collection", "Collection settings: interval and process monitoring"},
        {storage_, "Storage", "storage", "Storage settings: local metrics storage"},
        {upload_, "Upload", "upload", "Upload settings: Splunk HEC configuration"},
        {alerts_, "Alerts", "alerts", "Alert settings: CPU and memory thresholds"},
        {about_, "About", "about", "About Tavro Endpoint: version and system information"},
    };
    for (const auto& p : pages) {
        p.tab->setAccessibleName(QString::fromUtf8(p.accessible));
        // Tab stops on the page's controls, not on the page.
        p.tab->setFocusPolicy(Qt::NoFocus);
        const int index = pages_->addWidget(p.tab);
        auto* button = new QToolButton(toolbar);
        ui::setAccessibleRole(button, QAccessible::PageTab);
        button->setAccessibleName(QString::fromUtf8(p.title));
        button->setObjectName(QString::fromUtf8(p.title) + "Page");
        button->setText(QString::fromUtf8(p.title));
        setSymbol(button, QString::fromUtf8(p.icon));
        button->setIconSize(QSize(22, 22));
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setCheckable(true);
        button->setAutoRaise(true);
        button->setMinimumWidth(70);
        button->setAccessibleDescription(QString::fromUtf8(p.accessible));
        // In no button group: Qt would then take every button but the checked one out of the
        // Tab order (as for radio buttons). Each page button is a Tab stop; the window keeps
        // the shown page's one checked.
        connect(button, &QToolButton::clicked, this, [this, index] { showPage(index); });
        connect(button, &QToolButton::toggled, this, [button] { ui::notifySelectionChanged(button); });
        pageButtons_.push_back(button);
        toolbarLayout->addWidget(button);
    }
    toolbarLayout->addStretch(1);
    stylePageButtons();
    connect(pages_, &QStackedWidget::currentChanged, this, &SettingsWindow::checkPageButton);
    checkPageButton(0);
    stack->addWidget(toolbar);
    auto* toolbarLine = new QFrame(this);
    toolbarLine->setFrameShape(QFrame::HLine);
    toolbarLine->setFrameShadow(QFrame::Sunken);
    stack->addWidget(toolbarLine);
    stack->addWidget(pages_, 1);
    // Each page's actions below its scrolling form, shown with the page.
    std::vector<QWidget*> actionSlots;
    for (int i = 0; i < pages_->count(); ++i) {
        QWidget* actions = tab(i)->pageActions();
        if (!actions) {
            actionSlots.push_back(nullptr);
            continue;
        }
        auto* slot = new QWidget(this);
        auto* slotLayout = new QVBoxLayout(slot);
        slotLayout->setContentsMargins(0, 0, 0, 0);
        slotLayout->addWidget(actions);
        stack->addWidget(slot);
        actionSlots.push_back(slot);
    }
    auto showActions = [actionSlots](int current) {
        for (int i = 0; i < int(actionSlots.size()); ++i)
            if (actionSlots[i]) actionSlots[i]->setVisible(i == current);
    };
    connect(pages_, &QStackedWidget::currentChanged, this, showActions);
    showActions(pages_->currentIndex());

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    stack->addWidget(line);

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(12, 10, 12, 10);
    auto* saved = captionLabel(QStringLiteral("Changes are saved automatically"), this);
    saved->setWordWrap(false);
    footer->addWidget(saved);
    footer->addStretch(1);
    done_ = new QPushButton(QStringLiteral("Done"), this);
    done_->setObjectName("done");
    done_->setDefault(true);
    footer->addWidget(done_);
    stack->addLayout(footer);

    connect(done_, &QPushButton::clicked, this, &SettingsWindow::done);
    connect(about_, &AboutTab::openDashboardRequested, this, &SettingsWindow::openDashboardRequested);
    connect(&config, &model::ConfigurationManager::configChanged, this, &SettingsWindow::render);
    connect(&engine, &SettingsEngine::changed, this, [this] {
        storage_->render();
        upload_->render();
    });
    // Tab in reading order: rows made after the window's first layout pass still take their place.
    ui::setTabOrder(ui::tabStopsInLayoutOrder(this));
    render();
}

void SettingsWindow::stylePageButtons() {
    // The shown page is filled; the keyboard's focus is a ring of its own, on the shown page's
    // button or on another: the two never look alike.
    const QPalette p = palette();
    const auto rgba = [](const QColor& c, double alpha) {
        return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(qRound(alpha * 255));
    };
    const QString style = QStringLiteral(
                              "QToolButton { border: 2px solid transparent; border-radius: 6px; padding: 2px 4px;"
                              " background: transparent; }"
                              "QToolButton:hover { background: %1; }"
                              "QToolButton:checked { background: %2; }"
                              "QToolButton:focus { border-color: %3; }")
                              .arg(rgba(p.color(QPalette::WindowText), 0.07), rgba(p.color(QPalette::Highlight), 0.22),
                                   p.color(QPalette::Highlight).name());
    for (QAbstractButton* b : pageButtons_) b->setStyleSheet(style);
}

void SettingsWindow::showPage(int index) {
    pages_->setCurrentIndex(index);
    // A click on the shown page's button unchecked it: checked again.
    checkPageButton(pages_->currentIndex());
}

void SettingsWindow::checkPageButton(int index) {
    for (std::size_t i = 0; i < pageButtons_.size(); ++i) pageButtons_[i]->setChecked(static_cast<int>(i) == index);
}

void SettingsWindow::focusFirstControl() {
    // Shown as keyboard focus at once: the keyboard acts on it before any Tab.
    setAttribute(Qt::WA_KeyboardFocusChange);
    for (QWidget* w : ui::tabStopsInLayoutOrder(pages_->currentWidget()))
        if (w->isVisibleTo(this) && w->isEnabled()) {
            w->setFocus(Qt::OtherFocusReason);
            return;
        }
    done_->setFocus(Qt::OtherFocusReason);
}

SettingsWindow::~SettingsWindow() = default;

SettingsTab* SettingsWindow::tab(int index) const { return qobject_cast<SettingsTab*>(pages_->widget(index)); }

SettingRow* SettingsWindow::row(std::string_view key) const {
    for (int i = 0; i < pages_->count(); ++i)
        if (auto* r = tab(i)->row(key)) return r;
    return nullptr;
}

void SettingsWindow::render() {
    // The managed file can change while the window is open: ask afresh at every render.
    bannerHolder_->setVisible(controller_.configuration().hasManagedPreferences());
    for (int i = 0; i < pages_->count(); ++i) tab(i)->render();
}

void SettingsWindow::commitEdits() {
    for (int i = 0; i < pages_->count(); ++i) tab(i)->commitEdits();
}

void SettingsWindow::showAndRaise() {
    const bool opening = wasClosed_;
    if (opening) pages_->setCurrentIndex(0);
    // Centred when it opens; on a screen smaller than the window it gives way and stays inside.
    ui::fitWindow(this, ui::availableArea(this), opening);
    ui::raiseWindow(this);
    if (opening) focusFirstControl();
}

void SettingsWindow::done() {
    commitEdits();
    controller_.done();
    close();
}

void SettingsWindow::showEvent(QShowEvent* event) {
    wasClosed_ = false;
    render();
    QWidget::showEvent(event);
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
    // Text typed but not yet committed is kept, as every other edit is.
    commitEdits();
    wasClosed_ = true;
    QWidget::closeEvent(event);
}

void SettingsWindow::keyPressEvent(QKeyEvent* event) {
    // Return means Done (a text field keeps its own Return: it ends editing there).
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && event->modifiers() == Qt::NoModifier) {
        done();
        return;
    }
    // Escape closes the window, as the close button does.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SettingsWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) render();
    // Symbols and coloured states follow the palette (a dark theme chosen while the window exists).
    if (event->type() == QEvent::PaletteChange) {
        redrawSymbols(this);
        stylePageButtons();
        render();
    }
    QWidget::changeEvent(event);
}

}  // namespace tavro::settings
