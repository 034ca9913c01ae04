/*
 * Builds the analytics panel and keeps it in step with a DashboardViewModel: a heading, a row of
 * summary cards, then the process tables, the network table and the alert history. The model is
 * the only source of data. Its chart and process signals lead to renderFigures(), while a change
 * of source also hands over the alerts. The summary row first turns the model into plain card
 * descriptions and then gives those to the cards, so wording and colours are settled apart from
 * the widgets. The grid below switches between one row and two, checked again after a resize and
 * after new figures.
 */
#include "Tavro/dashboard/views/analytics_section.h"

#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/views/dashboard_content.h"
#include "Tavro/dashboard/views/dashboard_view.h"
#include "Tavro/dashboard/views/dashboard_widgets.h"
#include "Tavro/dashboard/views/device_sidebar.h"
#include "Tavro/dashboard/views/network_table.h"
#include "Tavro/dashboard/views/process_table.h"
#include "Tavro/dashboard/views/section_widgets.h"

#include <QDateTime>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cmath>

namespace tavro::dashboard::views {

using charts::NamedColor;
using charts::namedColor;
using charts::primaryColor;
using charts::secondaryColor;
using charts::withOpacity;

namespace {

// The outer look shared by the summary cards and the top-consumer card.
QVBoxLayout* cardColumn(QWidget* card) {
    auto* v = new QVBoxLayout(card);
    v->setContentsMargins(12, 8, 12, 8);
    v->setSpacing(6);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // An explicit minimum replaces the one the labels would ask for, so a narrow window can
    // squeeze the cards below the width of their text instead of being held wide by them.
    card->setMinimumWidth(10);
    return v;
}

// Hands the two labels back through `title` and `symbol` so that the caller can fill them later.
// The widgets belong to `parent`, but the returned layout has no owner until the caller adds it to
// another layout.
QHBoxLayout* cardHeading(const QString& icon, const QColor& iconColor, QLabel** title, SymbolLabel** symbol,
                         QWidget* parent) {
    auto* h = new QHBoxLayout;
    h->setSpacing(4);
    *symbol = new SymbolLabel(icon, iconColor, 10, parent);
    h->addWidget(*symbol);
    *title = textLabel({9, QFont::DemiBold, false}, secondaryColor(parent->palette()), {}, parent);
    h->addWidget(*title);
    h->addStretch(1);
    return h;
}

// The calendar day of a moment depends on the zone: 1704067200 s is Jan 1, 2024 in UTC but still
// Dec 31 in New York.
QDate dayOn(Date date, const QTimeZone& zone) { return QDateTime::fromMSecsSinceEpoch(toMSecsSinceEpoch(date), zone).date(); }

// True when both lists name the same processes in the same order. The sizes are compared first
// because this form of std::equal reads as many items from `b` as `a` has, and would run past the
// end of a shorter `b`.
bool sameIds(const std::vector<ProcessAggregate>& a, const std::vector<ProcessAggregate>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) { return x.id == y.id; });
}

}  // namespace

// --- SummaryStatCard ---------------------------------------------------------------

SummaryStatCard::SummaryStatCard(QWidget* parent) : QWidget(parent) {
    auto* v = cardColumn(this);
    // The icon is replaced by the first setModel().
    v->addLayout(cardHeading(QStringLiteral("cpu"), secondaryColor(palette()), &title_, &icon_, this));
    auto* figures = new QHBoxLayout;
    figures->setSpacing(12);
    // Column 0 holds the primary figure and column 1 the secondary one; setModel() fills them by
    // the same index.
    for (int i = 0; i < 2; ++i) {
        auto* col = new QVBoxLayout;
        col->setSpacing(1);
        captions_[std::size_t(i)] = textLabel({9, QFont::Normal, false}, secondaryColor(palette()), {}, this);
        values_[std::size_t(i)] = textLabel({13, QFont::DemiBold, true}, primaryColor(palette()), {}, this);
        col->addWidget(captions_[std::size_t(i)]);
        col->addWidget(values_[std::size_t(i)]);
        figures->addLayout(col);
    }
    figures->addStretch(1);
    v->addLayout(figures);
    detail_ = textLabel({9, QFont::Normal, false}, withOpacity(secondaryColor(palette()), 0.7), {}, this);
    v->addWidget(detail_);
    detail_->hide();
}

// Shows a new description, doing nothing when it equals the one on show. The title label starts
// out empty and so marks a card that was never filled: without that test, a first description
// equal to the default model_ would be skipped and leave the card blank.
void SummaryStatCard::setModel(const SummaryStatCardModel& m) {
    if (m == model_ && !title_->text().isEmpty()) return;
    model_ = m;
    icon_->setSymbol(m.icon, m.iconColor, 10);
    title_->setText(m.title.toUpper());
    const SummaryFigure* figures[2] = {&model_.primary, &model_.secondary};
    for (std::size_t i = 0; i < 2; ++i) {
        captions_[i]->setText(figures[i]->label);
        values_[i]->setText(figures[i]->value);
        charts::setLabelColor(values_[i], figures[i]->color);
    }
    detail_->setText(m.detail.value_or(QString()));
    // A hidden label takes no room in the layout, so a card without a detail has no blank line at
    // its foot.
    detail_->setVisible(m.detail.has_value());
    // Reads as "Memory: Avg 8.0 GB, Peak 12.0 GB", with the title in its own case rather than the
    // capitals shown on the card.
    setAccessibleName(m.title + QStringLiteral(": ") + m.primary.label + QLatin1Char(' ') + m.primary.value +
                      QStringLiteral(", ") + m.secondary.label + QLatin1Char(' ') + m.secondary.value);
}

QString SummaryStatCard::titleText() const { return title_->text(); }

// --- TopConsumerCard ---------------------------------------------------------------

TopConsumerCard::TopConsumerCard(QWidget* parent) : QWidget(parent) {
    const QPalette pal = palette();
    auto* v = cardColumn(this);
    // The heading doesn't change after construction, so its labels are kept in local variables
    // only; the card owns them as their parent.
    QLabel* title;
    SymbolLabel* star;
    v->addLayout(cardHeading(QStringLiteral("star-fill"), namedColor(NamedColor::yellow), &title, &star, this));
    title->setText(QStringLiteral("TOP CONSUMER"));

    consumer_ = new QWidget(this);
    auto* c = new QVBoxLayout(consumer_);
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(6);
    name_ = charts::elidedLabel({13, QFont::DemiBold, false}, primaryColor(pal), Qt::ElideRight, consumer_);
    // With its width hint ignored, a long process name is cut with an ellipsis instead of widening
    // the card.
    name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    c->addWidget(name_);
    auto* figures = new QHBoxLayout;
    figures->setSpacing(12);
    // Makes one icon and figure pair in a box of its own and returns the box, so that the icon and
    // the text can be hidden together. Only the memory box is kept, as the CPU figure is there
    // whenever a consumer is.
    auto group = [&](const QString& icon, const QColor& color, QLabel** value) {
        auto* box = new QWidget(consumer_);
        auto* g = new QHBoxLayout(box);
        g->setContentsMargins(0, 0, 0, 0);
        g->setSpacing(3);
        g->addWidget(new SymbolLabel(icon, color, 9, box));
        *value = textLabel({11, QFont::Medium, true}, color, {}, box);
        g->addWidget(*value);
        figures->addWidget(box);
        return box;
    };
    group(QStringLiteral("cpu"), namedColor(NamedColor::orange), &cpu_);
    memoryGroup_ = group(QStringLiteral("memorychip"), namedColor(NamedColor::purple), &memory_);
    figures->addStretch(1);
    c->addLayout(figures);
    v->addWidget(consumer_);

    auto* none = textLabel({13, QFont::Normal, false}, secondaryColor(pal), kEmDash, this);
    none->setFixedHeight(kEmptyHeight);
    none_ = none;
    v->addWidget(none_);
    // Until the first render() the card shows the dash, the same state as for a model without a
    // top consumer.
    consumer_->hide();
}

void TopConsumerCard::render(const DashboardViewModel& model) {
    const auto top = model.topCpuConsumer();
    consumer_->setVisible(top.has_value());
    none_->setVisible(!top);
    // The hidden labels keep the texts of the last consumer, so nameText() and cpuText() describe
    // the present state only while showsConsumer() is true.
    if (!top) {
        setAccessibleName(QStringLiteral("Top consumer: none"));
        return;
    }
    name_->setFullText(QString::fromStdString(top->name));
    cpu_->setText(cFormat("%.2f%%", shownProcessCPU(model, top->avgCPU)));
    // No memory figure where the process is none of the top memory ones.
    memory_->setText(top->avgMemoryMB ? formatMB(*top->avgMemoryMB) : QString());
    memoryGroup_->setVisible(top->avgMemoryMB.has_value());
    // Put together from the label texts, so it has to come after they are set. The memory part is
    // left out when there is no figure, in line with the hidden box.
    setAccessibleName(QStringLiteral("Top consumer: ") + name_->fullText() + QStringLiteral(", CPU ") + cpu_->text() +
                      (top->avgMemoryMB ? QStringLiteral(", memory ") + memory_->text() : QString()));
}

// Asks for the card's own choice. isVisible() would also be false while the window or another
// ancestor is not shown.
bool TopConsumerCard::showsConsumer() const { return !consumer_->isHidden(); }
QString TopConsumerCard::nameText() const { return name_->fullText(); }
QString TopConsumerCard::cpuText() const { return cpu_->text(); }
// --- SummaryStatsRow ---------------------------------------------------------------

double shownProcessCPU(const DashboardViewModel& model, double percent) {
    return model.normalizeCPU() ? percent / model.cpuCountDivisor() : percent;
}

// Prints the time of the peak, with the date only when the loaded data spans more than one day.
// For data from Dec 31, 11:50 PM to Jan 1, 12:10 AM, a peak at five past midnight reads "Jan 1,
// 12:05 AM"; if the data began at midnight it would read "12:05:00 AM".
QString SummaryStatsRow::formatPeakTime(Date date, const DashboardViewModel& model, const DeviceClock& clock) {
    // An absent bound is replaced by the peak itself. With both absent the two days are equal and
    // the short form is used.
    const Date first = model.dataStartDate().value_or(date);
    const Date last = model.dataEndDate().value_or(date);
    // The days are those of the zone the time is printed in: a day of another
    // zone's samples is one day there, however it falls here.
    const QTimeZone zone = model.sourceTimezone() ? *model.sourceTimezone() : clock.zone;
    const bool sameDay = dayOn(first, zone) == dayOn(last, zone);
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(toMSecsSinceEpoch(date), zone);
    return clock.locale.toString(t, sameDay ? QStringLiteral("h:mm:ss AP") : QStringLiteral("MMM d, h:mm AP"));
}

// The unit is chosen before rounding, in steps of 1024: 1572864 bytes read "1.5 MB", while 1048575
// bytes are still below 1 MB and read "1024 KB". Anything under 1 MB is given in whole KB.
QString SummaryStatsRow::formatBytes(std::int64_t bytes) {
    const double kb = double(bytes) / 1024;
    const double mb = kb / 1024;
    const double gb = mb / 1024;
    if (gb >= 1) return cFormat("%.1f GB", gb);
    if (mb >= 1) return cFormat("%.1f MB", mb);
    return cFormat("%.0f KB", kb > 0 ? kb : 0.0);  // negative counts read 0
}

// Works out the texts and colours of the four cards, in their order from left to right, without
// touching a widget. render() passes each entry to the card at the same index.
std::array<SummaryStatCardModel, 4> SummaryStatsRow::describe(const DashboardViewModel& m, const DeviceClock& clock) {
    const QColor orange = namedColor(NamedColor::orange), purple = namedColor(NamedColor::purple),
                 green = namedColor(NamedColor::green), yellow = namedColor(NamedColor::yellow),
                 blue = namedColor(NamedColor::blue), cyan = namedColor(NamedColor::cyan);
    std::array<SummaryStatCardModel, 4> cards;

    const auto avg = m.avgCpuUsage();
    const auto peak = m.peakCpuUsage();
    cards[0] = {QStringLiteral("cpu"),
                orange,
                QStringLiteral("CPU"),
                {QStringLiteral("Avg"), cFormat("%.1f%%", avg), cpuFigureColor(avg)},
                {QStringLiteral("Peak"), QString::fromStdString(m.formattedPeakCpu()),
                 cpuFigureColor(peak ? std::optional<double>(peak->value) : std::nullopt)},
                std::nullopt};
    // Without a peak the detail stays empty and the card hides that line.
    if (peak) cards[0].detail = QStringLiteral("Peak @ ") + formatPeakTime(peak->date, m, clock);

    cards[1] = {QStringLiteral("memorychip"),
                purple,
                QStringLiteral("Memory"),
                {QStringLiteral("Avg"), cFormat("%.1f GB", m.avgMemoryUsedGB()), purple},
                {QStringLiteral("Peak"), cFormat("%.1f GB", m.peakMemoryUsedGB()), purple},
                std::nullopt};

    // The icon turns orange when either count is at least 1, while each figure is coloured by its
    // own count. With 0 thermal and 2 pressure events the icon is orange, the 0 green and the 2
    // yellow.
    const std::int64_t thermal = m.thermalWarningCount(), pressure = m.memoryPressureEventCount();
    cards[2] = {QStringLiteral("warning"),
                thermal >= 1 || pressure >= 1 ? orange : green,
                QStringLiteral("Events"),
                {QStringLiteral("Thermal"), QString::number(thermal), thermal >= 1 ? orange : green},
                {QStringLiteral("Pressure"), QString::number(pressure), pressure >= 1 ? yellow : green},
                std::nullopt};

    cards[3] = {QStringLiteral("network"),
                blue,
                QStringLiteral("Network"),
                {QStringLiteral("In"), formatBytes(m.totalNetworkBytesIn()), blue},
                {QStringLiteral("Out"), formatBytes(m.totalNetworkBytesOut()), cyan},
                std::nullopt};
    return cards;
}

SummaryStatsRow::SummaryStatsRow(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // The stat cards and the top-consumer card have the same stretch, so they share the width
    // evenly. The gaps between their contents come from the cards' own margins, as the row has no
    // spacing.
    for (auto& c : cards_) {
        c = new SummaryStatCard(this);
        row->addWidget(c, 1);
    }
    topConsumer_ = new TopConsumerCard(this);
    row->addWidget(topConsumer_, 1);
}

void SummaryStatsRow::render(const DashboardViewModel& model, const DeviceClock& clock) {
    const auto models = describe(model, clock);
    for (std::size_t i = 0; i < cards_.size(); ++i) cards_[i]->setModel(models[i]);
    topConsumer_->render(model);
}

namespace {
// The tables' box at the dashboard's smallest window: the window less the
// sidebar and the page's padding (a little wider than it really is, which
// errs towards two rows).
constexpr int kNarrowestTablesWidth =
    DashboardView::kMinimumSize.width() - DeviceSidebar::kWidth - 2 * DashboardContentPage::kPadding;
// Used both to lay out the grid and in oneRowWidth(), so the width worked out there matches the
// real layout.
constexpr int kTablesMargin = 16, kTablesSpacing = 16;
}  // namespace

// --- AnalyticsSection --------------------------------------------------------------

AnalyticsSection::AnalyticsSection(DashboardViewModel& model, ClockSource clock, QWidget* parent)
    : QWidget(parent), model_(model), clock_(std::move(clock)) {
    // Calling an empty std::function throws, so a default clock steps in here, before the first
    // render() needs one.
    if (!clock_) clock_ = [] { return DeviceClock{}; };
    const QPalette pal = palette();
    setAccessibleName(QStringLiteral("Analytics"));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The rows lie on the section's own surface: the header on the control
    // background, the two boxes on half of it over the same colour.
    auto* header = new QWidget(this);
    auto* h = new QHBoxLayout(header);
    h->setContentsMargins(16, 12, 16, 12);
    h->addWidget(new SymbolLabel(QStringLiteral("chart-bar"), charts::accentColor(pal), 14, header));
    h->addWidget(textLabel({15, QFont::DemiBold, false}, primaryColor(pal), QStringLiteral("Analytics"), header));
    h->addStretch(1);
    column->addWidget(header);
    column->addWidget(dividerLine(Qt::Horizontal, this));

    auto* summaryBox = new QWidget(this);
    auto* s = new QVBoxLayout(summaryBox);
    s->setContentsMargins(16, 16, 16, 16);
    summary_ = new SummaryStatsRow(summaryBox);
    s->addWidget(summary_);
    column->addWidget(summaryBox);
    column->addWidget(dividerLine(Qt::Horizontal, this));

    auto* tablesBox = new QWidget(this);
    // The choice between one row and two rests on the width of this box, so its resizes are
    // watched rather than the section's.
    tablesBox->installEventFilter(this);
    tablesBox_ = tablesBox;
    auto* t = new QGridLayout(tablesBox);
    tables_ = t;
    t->setContentsMargins(kTablesMargin, kTablesMargin, kTablesMargin, kTablesMargin);
    t->setSpacing(kTablesSpacing);
    // The text functions outlive this constructor, so they hold a copy of this pointer and no
    // reference to a local. They read the model at each call, which lets refreshTexts() pick up a
    // change of normalisation. The model must outlive the tables.
    DashboardViewModel* m = &model_;
    auto cpuText = [m](double v) { return cFormat("%.2f%%", shownProcessCPU(*m, v)); };
    cpuTable_ = new CompactProcessTable(
        QStringLiteral("Top CPU"), QStringLiteral("cpu"), namedColor(NamedColor::orange),
        [cpuText](const ProcessAggregate& p) { return cpuText(p.avgCPU); },
        [cpuText](const ProcessAggregate& p) { return cpuText(p.peakCPU); }, true, tablesBox);
    memoryTable_ = new CompactProcessTable(
        QStringLiteral("Top Memory"), QStringLiteral("memorychip"), namedColor(NamedColor::purple),
        [](const ProcessAggregate& p) { return formatMB(p.avgMemoryMB); },
        [](const ProcessAggregate& p) { return formatMB(p.peakMemoryMB); }, false, tablesBox);
    networkTable_ = new CompactNetworkTable(QStringLiteral("Top Network"), QStringLiteral("network"),
                                            namedColor(NamedColor::blue), tablesBox);
    alerts_ = new AlertHistoryView([this] { return clock_().now; }, tablesBox);
    // The grid shares the width by its column stretches alone: the tables'
    // own minimums decide between one row and two (arrangeTables), so they
    // must not also hold the section wide.
    for (QWidget* w : std::initializer_list<QWidget*>{cpuTable_, memoryTable_, networkTable_, alerts_}) {
        QSizePolicy policy = w->sizePolicy();
        policy.setHorizontalPolicy(QSizePolicy::Ignored);
        w->setSizePolicy(policy);
    }
    column->addWidget(tablesBox);
    // The four widgets enter the grid only here; until then they are mere children of the box.
    arrangeTables();

    // Alerts are passed on only when the source changes; the other two signals refresh just the
    // summary and the tables.
    connect(&model_, &DashboardViewModel::chartDataChanged, this, &AnalyticsSection::renderFigures);
    connect(&model_, &DashboardViewModel::processSeriesChanged, this, &AnalyticsSection::renderFigures);
    connect(&model_, &DashboardViewModel::sourceChanged, this, &AnalyticsSection::render);
    // The signals report later changes only, so what the model already holds is drawn once here.
    render();
}

void AnalyticsSection::render() {
    renderFigures();
    renderAlerts();
}

// Brings the summary, the process tables and the network table up to date, touching rows only
// where a list differs, and then checks the arrangement again.
void AnalyticsSection::renderFigures() {
    summary_->render(model_, clock_());
    // The pairs hold the addresses of the model's lists, so no list is copied for the comparison.
    for (auto [table, list] : {std::pair{cpuTable_, &model_.topCPUProcesses()}, std::pair{memoryTable_, &model_.topMemoryProcesses()}}) {
        // The same build's list only needs its texts again (normalisation).
        if (sameIds(table->model()->processes(), *list)) table->refreshTexts();
        else table->setProcesses(*list);
    }
    if (networkTable_->model()->processes() != model_.topNetworkProcesses()) {
        networkTable_->setProcesses(model_.topNetworkProcesses());
    }
    arrangeTables();  // wider figures may need more room
}

// The least box width at which the four parts go side by side: the larger of what their minimums
// add up to and what keeps the process tables roomy. Margins and gaps take 2 * 16 + 3 * 16 = 80 px
// of it.
int AnalyticsSection::oneRowWidth() const {
    int width = 2 * kTablesMargin + 3 * kTablesSpacing;
    for (auto* table : {cpuTable_, memoryTable_}) width += table->tableView()->minimumSizeHint().width();
    width += networkTable_->tableView()->minimumSizeHint().width();
    width += AlertHistoryView::kMinimumWidth;
    // Each process table as wide as in two rows at the smallest window, so
    // its names never get less room than they have there.
    const int twoRowTable = (kNarrowestTablesWidth - 2 * kTablesMargin - kTablesSpacing) / 2;
    return std::max(width, 2 * kTablesMargin + 3 * kTablesSpacing + 4 * twoRowTable);
}

void AnalyticsSection::arrangeTables() {
    // Side by side when the four fit with names as roomy as in two rows at
    // the smallest window; else the network table and the alert history go
    // below the process tables.
    const bool oneRow = tablesBox_->width() >= oneRowWidth();
    // Resizes and renders come often, so the grid is left alone unless the choice flips. arranged_
    // lets the first call through whatever oneRow_ holds, since the widgets are not in the grid
    // yet.
    if (arranged_ && oneRow == oneRow_) return;
    arranged_ = true;
    oneRow_ = oneRow;
    QWidget* order[] = {cpuTable_, memoryTable_, networkTable_, alerts_};
    // Taking a widget out of the layout neither deletes it nor changes its parent, so it can be
    // added again at its new place.
    for (auto* w : order) tables_->removeWidget(w);
    // A column keeps its stretch after its widgets are gone. Without this reset, columns 2 and 3
    // would go on claiming width after a change from one row to two.
    for (int c = 0; c < 4; ++c) tables_->setColumnStretch(c, 0);
    for (int i = 0; i < 4; ++i) {
        // For the network table (i = 2) this gives row 0, column 2 in one row, and row 1, column 0
        // in two.
        const int row = oneRow ? 0 : i / 2, col = oneRow ? i : i % 2;
        // Aligned to the top, a short table keeps its own height instead of being stretched to
        // that of its tallest neighbour.
        tables_->addWidget(order[i], row, col, Qt::AlignTop);
        tables_->setColumnStretch(col, 1);
    }
}

bool AnalyticsSection::isOneRow() const { return oneRow_; }

// The box already has its new width when the resize event arrives. The event is only observed and
// then passed on, so the box's own layout still handles it.
bool AnalyticsSection::eventFilter(QObject* watched, QEvent* event) {
    if (watched == tablesBox_ && event->type() == QEvent::Resize) arrangeTables();
    return QWidget::eventFilter(watched, event);
}

// An equal list and zone leave the cards as they are, including their ages, which are worked out
// when a card is built.
void AnalyticsSection::renderAlerts() { alerts_->setAlerts(model_.alertEvents(), model_.sourceTimezone()); }

void AnalyticsSection::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset centres the 1 px outline on whole pixels: a line at 0.5 covers the
    // pixel from 0 to 1. On the bare edge half of it would fall outside the widget and be clipped.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    p.fillPath(path, charts::controlBackgroundColor(palette()));
    p.setPen(QPen(withOpacity(primaryColor(palette()), 0.08), 1));
    p.drawPath(path);
}

}  // namespace tavro::dashboard::views
