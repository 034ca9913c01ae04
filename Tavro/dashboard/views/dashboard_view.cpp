/*
 * Builds the dashboard window and keeps it in step with its view model. The constructor lays out
 * sidebar, header and a stack of load-state pages, then ties the model's changed signal to render,
 * which picks the page for the current phase and hands the sidebar a new set of inputs. The first
 * show and the Retry button both call loadMetrics on the model, and the results come back through
 * that signal. Tab order is worked out later, in an event the view receives once new parts exist.
 * On destruction the child widgets must go before the model.
 */
#include "Tavro/dashboard/views/dashboard_view.h"

#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/views/controls_header.h"
#include "Tavro/dashboard/views/dashboard_content.h"
#include "Tavro/dashboard/views/dashboard_format.h"
#include "Tavro/dashboard/views/dashboard_widgets.h"
#include "Tavro/dashboard/views/device_sidebar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace tavro::dashboard::views {

using charts::NamedColor;
using charts::namedColor;
using Kind = DashboardViewModel::Phase::Kind;

// --- the load-state views --------------------------------------------------------

LoadingView::LoadingView(QWidget* parent) : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    // Equal stretches above and below keep the column centred vertically; the other load-state
    // views do the same.
    outer->addStretch(1);
    auto* inner = new QVBoxLayout;
    inner->setSpacing(16);
    inner->addWidget(new SymbolLabel(QStringLiteral("chart-uptrend"), charts::withOpacity(charts::accentColor(palette()), 0.6),
                                     36, this),
                     0, Qt::AlignHCenter);
    indicator_ = new ProgressIndicator(220, this);
    inner->addWidget(indicator_, 0, Qt::AlignHCenter);
    phase_ = textLabel(textstyle::caption, charts::secondaryColor(palette()), {}, this);
    phase_->setAlignment(Qt::AlignCenter);
    inner->addWidget(phase_, 0, Qt::AlignHCenter);
    outer->addLayout(inner);
    outer->addStretch(1);
    // Gives the label and the accessible name a text before the first render. Zero shows an empty
    // bar, where a negative value would show the spinner.
    setProgress(0, {});
}

void LoadingView::setProgress(double progress, const std::string& label) {
    indicator_->setProgress(progress);
    phase_->setText(label.empty() ? QStringLiteral("Loading metrics...") : QString::fromStdString(label));
    // Read back from the label, so that screen readers get the fallback text too.
    setAccessibleName(phase_->text());
}

QString LoadingView::phaseText() const { return phase_->text(); }

// Nothing here changes after construction, so no pointers are kept: the labels belong to this
// widget as its children.
EmptyView::EmptyView(QWidget* parent) : QWidget(parent) {
    const QColor secondary = charts::secondaryColor(palette());
    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);
    column->addStretch(1);
    column->addWidget(new SymbolLabel(QStringLiteral("chart-bar"), charts::withOpacity(secondary, 0.6), 40, this), 0,
                      Qt::AlignHCenter);
    column->addWidget(textLabel(textstyle::headline, charts::primaryColor(palette()), QStringLiteral("No Metrics Data"), this),
                      0, Qt::AlignHCenter);
    auto* hint = textLabel(textstyle::subheadline, secondary,
                           QStringLiteral("Start collection from the tray icon to begin monitoring.\n"
                                          "Metrics will appear here once data is available."),
                           this);
    hint->setAlignment(Qt::AlignCenter);
    column->addWidget(hint, 0, Qt::AlignHCenter);
    column->addStretch(1);
    setAccessibleName(QStringLiteral("No metrics data. Start collection from the tray icon to begin monitoring."));
}

ErrorView::ErrorView(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->addStretch(1);
    column->addWidget(new SymbolLabel(QStringLiteral("warning"), namedColor(NamedColor::orange), 30, this), 0,
                      Qt::AlignHCenter);
    column->addWidget(
        textLabel(textstyle::headline, charts::primaryColor(palette()), QStringLiteral("Error loading metrics"), this), 0,
        Qt::AlignHCenter);
    description_ = textLabel(textstyle::caption, charts::secondaryColor(palette()), {}, this);
    description_->setAlignment(Qt::AlignCenter);
    column->addWidget(description_, 0, Qt::AlignHCenter);
    retry_ = new QPushButton(QStringLiteral("Retry"), this);
    // The click is passed on as a signal, so this view needs no model; DashboardView answers it by
    // loading again.
    connect(retry_, &QPushButton::clicked, this, &ErrorView::retryRequested);
    column->addWidget(retry_, 0, Qt::AlignHCenter);
    column->addStretch(1);
}

void ErrorView::setError(const QString& description) {
    // One line while it fits; a longer text wraps in a column of fixed width
    // and takes the height of all its lines.
    constexpr int kWrapWidth = 600;
    description_->setText(description);
    // The width is measured as if unwrapped: a text of 600 px stays on one line, one of 601 px
    // wraps.
    const bool wrap = description_->fontMetrics().horizontalAdvance(description) > kWrapWidth;
    description_->setWordWrap(wrap);
    if (wrap) {
        // Word wrap has to be set by now, because heightForWidth counts the wrapped lines while it
        // is on. The fixed height then keeps the layout from cutting lines off.
        description_->setFixedSize(kWrapWidth, description_->heightForWidth(kWrapWidth));
    } else {
        // An earlier long error may have left a fixed size, which is a minimum and a maximum in
        // one. Both are lifted, so a short text takes its natural size again.
        description_->setMinimumSize(0, 0);
        description_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
}

QString ErrorView::description() const { return description_->text(); }

// --- DashboardView ---------------------------------------------------------------

DashboardView::MainArea DashboardView::mainAreaFor(const DashboardViewModel& m) {
    switch (m.fetchPhase().kind) {
    case Kind::initial:
    case Kind::fetching: return MainArea::loading;
    case Kind::failure: return MainArea::error;
    case Kind::empty: return MainArea::empty;
    case Kind::success: break;
    }
    // One of the three sources is enough. CPU points are not required, so samples that carry other
    // figures still bring up the page.
    const bool samples = !m.fetchPhase().payload.empty() || m.sampleCount() > 0 || !m.cachedCpuUsageData().empty();
    // Reads as (samples || zoomed) ? content : empty. A zoom into a stretch without samples thus
    // keeps the page instead of falling back to the empty view.
    return samples || m.isZoomed() ? MainArea::content : MainArea::empty;
}

DashboardView::DashboardView(std::unique_ptr<DashboardViewModel> model, QWidget* helperBanner, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), banner_(helperBanner) {
    setAccessibleName(QStringLiteral("Tavro Endpoint Dashboard"));
    // Tab walks the window in reading order, also through parts built later.
    setProperty("ordersTabs", true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    if (banner_) {
        // The new parent makes the view the banner's owner. banner_ is a QPointer, so it turns
        // null if the banner is deleted elsewhere.
        banner_->setParent(this);
        outer->addWidget(banner_);
    }

    // No minimum of its own: the window keeps the dashboard's minimum where
    // the screen allows it, and on a smaller screen the page scrolls.
    auto* body = new QWidget(this);
    body->setAutoFillBackground(true);  // the window's colour
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    sidebar_ = new DeviceSidebar(body);
    row->addWidget(sidebar_);
    row->addWidget(dividerLine(Qt::Vertical, body));

    auto* main = new QWidget(body);
    auto* column = new QVBoxLayout(main);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The header is handed the model by dereference, not ownership, which is one reason for the
    // order kept in the destructor.
    header_ = new ControlsHeader(*model_, ControlsHeader::systemFileDialogs(), main);
    column->addWidget(header_);
    column->addWidget(dividerLine(Qt::Horizontal, main));
    // The content page is missing from this stack on purpose: render adds it when it is first
    // called for.
    mainStack_ = new QStackedWidget(main);
    loading_ = new LoadingView(mainStack_);
    empty_ = new EmptyView(mainStack_);
    error_ = new ErrorView(mainStack_);
    mainStack_->addWidget(loading_);
    mainStack_->addWidget(empty_);
    mainStack_->addWidget(error_);
    column->addWidget(mainStack_, 1);
    row->addWidget(main, 1);
    outer->addWidget(body, 1);

    connect(error_, &ErrorView::retryRequested, this, [this] { model_->loadMetrics(); });
    connect(model_.get(), &DashboardViewModel::changed, this, &DashboardView::render);
    // No change has been announced yet, so the first state is drawn by hand. It needs all the
    // widgets above, and sets mainArea_ and the sidebar's inputs.
    render();
    // Posts an event instead of ordering at once, so the work happens when control is back in the
    // event loop.
    requestTabOrder(this);
}

DashboardView::~DashboardView() {
    // The children use the model: they go first.
    const auto children = findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    // Left to QWidget's own destructor, the children would go after model_, since members are
    // destroyed before the base class. Deleting the direct children is enough, as each takes its
    // subtree along; the list is a copy, so the deletions don't disturb the loop.
    for (QWidget* child : children) delete child;
}

void DashboardView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Show events come again whenever the window is hidden and reopened. The flag is set before
    // the load starts, so a show event arriving during that call can't begin a second one.
    if (loadStarted_) return;
    loadStarted_ = true;
    model_->loadMetrics();
}

bool DashboardView::event(QEvent* event) {
    // The type is registered at run time, so it can't be a case label of a switch.
    if (event->type() == tabOrderEventType()) {
        // Cleared before the work: while it is set, requestTabOrder posts nothing, and parts built
        // later would never get their place.
        setProperty("tabOrderPending", false);
        orderTabsByLayout(this);
        return true;
    }
    return QWidget::event(event);
}

void DashboardView::render() {
    const DashboardViewModel& m = *model_;
    mainArea_ = mainAreaFor(m);
    switch (mainArea_) {
    case MainArea::loading:
        loading_->setProgress(m.loadProgress(), m.loadPhaseLabel());
        mainStack_->setCurrentWidget(loading_);
        break;
    case MainArea::empty: mainStack_->setCurrentWidget(empty_); break;
    case MainArea::error:
        // The error is optional even in the failure phase; without one, an empty text replaces the
        // description of an earlier failure. The text is set before the page comes to the front.
        error_->setError(QString::fromStdString(m.fetchPhase().error ? m.fetchPhase().error->errorDescription() : std::string()));
        mainStack_->setCurrentWidget(error_);
        break;
    case MainArea::content:
        // Built once and then kept in the stack, so going through a reload and back returns to the
        // same page object.
        if (!content_) {
            content_ = new DashboardContentPage(*model_, mainStack_);
            mainStack_->addWidget(content_);
            // The page brings new focus stops, which the order set at construction doesn't know.
            requestTabOrder(this);
        }
        mainStack_->setCurrentWidget(content_);
        break;
    }
    // The sidebar stands beside the stack, so it is refreshed in every phase, also while loading
    // or after a failure.
    renderSidebar();
}

void DashboardView::renderSidebar() {
    // Built from scratch each time, so a field left unset below, such as timesShownIn, goes back
    // to its default instead of keeping the last render's value.
    DeviceSidebar::Inputs in;
    in.latestMetrics = model_->latestMetrics();
    in.sampleCount = model_->sampleCount();
    in.samplesOutsideDay = model_->samplesOutsideDay();
    in.strayDates = model_->samplesWithStrayDates();
    in.undated = model_->samplesWithoutDate();
    in.figuresLeftOut = model_->samplesWithFiguresLeftOut();
    in.unreadableLines = model_->unreadableLineCount();
    in.timeRange = model_->timeRange();
    // Picked files are read in their own zone: the sidebar says which; a
    // stored day only where its zone is not this machine's.
    const QString zone = zoneName(model_->sourceTimezone(), model_->deviceTimeZone());
    // Without samples there are no times to explain. A picked file gets the note even when it says
    // "local time"; a stored day gets it for, say, "UTC+09:00" on a machine in another zone.
    if (model_->sampleCount() > 0 && (model_->externalSourcePath() || zone != QLatin1String("local time")))
        in.timesShownIn = zone;
    in.externalSourcePath = model_->externalSourcePath();
    in.multipleHostnames = model_->multipleHostnamesDetected();
    in.selectedHostname = model_->selectedHostname();
    // The callback holds a plain pointer. That works because the destructor deletes the sidebar,
    // and the callback with it, before the model.
    DashboardViewModel* m = model_.get();
    in.onSelectHostname = [m](const std::optional<std::string>& name) { m->selectHostname(name); };
    // Host name and OS release are read at the first render and kept for the life of the process,
    // so renders, which can be frequent during a load, don't query the system again.
    static const std::string localHostname = platform::hostName();
    static const std::optional<platform::OsRelease> localOs = platform::readOsRelease();
    in.localHostname = localHostname;
    in.localOs = localOs;
    sidebar_->setInputs(std::move(in));
}

}  // namespace tavro::dashboard::views
