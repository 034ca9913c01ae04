/*
 * Shows four chart cards for the process selected in the model and refreshes them on the model's
 * signals. The constructor lays out the cards; render() decides what is visible, has each visible
 * card build its chart and calls feed() to fill it with series, colours and callbacks.
 * renderPins() is the lighter path that only moves the pin. User input runs the other way: the
 * chart callbacks set the zoom or pin on the shared model rather than on this section.
 */
#include "Tavro/dashboard/views/process_analysis_section.h"

#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/charts/multi_series_line_chart.h"
#include "Tavro/dashboard/charts/simple_chart.h"
#include "Tavro/dashboard/views/charts_section.h"
#include "Tavro/dashboard/views/dashboard_widgets.h"
#include "Tavro/dashboard/views/section_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace tavro::dashboard::views {

using namespace tavro::dashboard::charts;

namespace {

struct CardDescription {
    const char* id;
    const char* title;
    const char* help;  // followed by the process name and " over time."
};

// Indexed by Card, so the rows must follow the enum's order. A missing row would still compile and
// leave null pointers.
const CardDescription kCardDescriptions[ProcessAnalysisSection::kCardCount] = {
    {"proc-cpu", "CPU %", "CPU usage of "},
    {"proc-mem", "Memory (MB)", "Memory usage of "},
    {"proc-net", "Network (KB)", "Network in/out of "},
    {"proc-disk", "Disk I/O (KB/s)", "Disk read/write rate of "},
};

}  // namespace

const char* ProcessAnalysisSection::chartID(Card card) { return kCardDescriptions[card].id; }

// render() dereferences selectedProcess() on the strength of the first test, so that test has to
// stay.
bool ProcessAnalysisSection::shouldShow(const DashboardViewModel& m) {
    return m.selectedProcess().has_value() && m.hasProcessSearchResults();
}

ProcessAnalysisSection::ProcessAnalysisSection(DashboardViewModel& model, QWidget* parent,
                                               std::function<DeviceClock()> clock)
    : QWidget(parent), model_(model), clock_(std::move(clock)) {
    // Calling an empty std::function throws, and render() calls the clock, so the default is set
    // before the first render at the end.
    if (!clock_) clock_ = [] { return DeviceClock{}; };
    const QPalette pal = palette();
    const QColor secondary = secondaryColor(pal);
    setAccessibleName(QStringLiteral("Process analysis"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->addWidget(new SymbolLabel(QStringLiteral("chart-uptrend"), namedColor(NamedColor::purple), 14, this));
    name_ = charts::elidedLabel(textstyle::headline, primaryColor(pal), Qt::ElideRight, this);
    name_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    header->addWidget(name_, 0);
    header->addStretch(1);
    range_ = textLabel(textstyle::caption, secondary, {}, this);
    header->addWidget(range_);
    bullet_ = textLabel(textstyle::caption, withOpacity(secondary, 0.5), QStringLiteral("\u2022"), this);
    header->addWidget(bullet_);
    count_ = textLabel(textstyle::caption, secondary, {}, this);
    header->addWidget(count_);
    column->addLayout(header);

    for (int i = 0; i < kCardCount; ++i) {
        const Card c = static_cast<Card>(i);
        // The chart type chosen here must match the static_casts in feed(). The card is captured
        // by value because the loop variable is gone when the builder runs later.
        ChartCard::Builder build = [c](QWidget* parent) -> ChartViewBase* {
            if (c == cpu || c == memory) return new SimpleChart(parent);
            return new MultiSeriesLineChart(parent);
        };
        cards_[i] = new ChartCard(QString::fromUtf8(kCardDescriptions[i].title), kChartHeight, std::move(build), this);
    }
    auto* first = new QHBoxLayout;
    first->setSpacing(16);
    first->addWidget(cards_[cpu], 1);
    first->addWidget(cards_[memory], 1);
    column->addLayout(first);
    // The row is a widget of its own so that render() can hide it whole, along with the spacing
    // the column would leave for it.
    secondRow_ = new QWidget(this);
    auto* second = new QHBoxLayout(secondRow_);
    second->setContentsMargins(0, 0, 0, 0);
    second->setSpacing(16);
    second->addWidget(cards_[network], 1);
    second->addWidget(cards_[disk], 1);
    column->addWidget(secondRow_);

    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(&model_, &DashboardViewModel::processSeriesChanged, this, &ProcessAnalysisSection::render);
    connect(&model_, &DashboardViewModel::chartDataChanged, this, &ProcessAnalysisSection::render);
    connect(&model_, &DashboardViewModel::sourceChanged, this, &ProcessAnalysisSection::render);
    // A moved pin changes no data, so it skips the copying of series that render() does.
    connect(&model_, &DashboardViewModel::pinChanged, this, &ProcessAnalysisSection::renderPins);
    render();
}

void ProcessAnalysisSection::render() {
    const bool shown = shouldShow(model_);
    // The signals stay connected while the section is hidden, so a later selection brings it back
    // through this same call.
    setVisible(shown);
    if (!shown) return;
    const QString name = QString::fromStdString(*model_.selectedProcess());
    name_->setFullText(name);
    const Series& cpuSeries = model_.processSearchCPUData();
    // The section can be shown for its memory series alone, so the CPU series may be empty, and
    // front() and back() on it would be undefined. The range shown is that of its first and last
    // points, which relies on time order.
    const bool hasRange = !cpuSeries.empty();
    range_->setVisible(hasRange);
    bullet_->setVisible(hasRange);
    if (hasRange) range_->setText(formatProcessDataRange(cpuSeries.front().date(), cpuSeries.back().date(),
                                                             shownIn(model_.sourceTimezone(), clock_())));
    count_->setText(QString::number(qulonglong(cpuSeries.size())) + QStringLiteral(" samples"));

    const bool net = model_.hasProcessNetworkData(), diskData = model_.hasProcessDiskData();
    // The flags are set before the loop below, which skips hidden cards.
    cards_[network]->setVisible(net);
    cards_[disk]->setVisible(diskData);
    secondRow_->setVisible(net || diskData);
    for (int i = 0; i < kCardCount; ++i) {
        const Card c = static_cast<Card>(i);
        // helpText() reads the name from name_, so the label has to be set before this point.
        cards_[i]->setHelp(plainToolTip(helpText(c)));
        // isHidden() is the card's own flag, not that of its parents, so cards are filled even
        // before the page is on screen.
        if (cards_[i]->isHidden()) continue;
        // feed() returns without doing anything when the card has no chart, so building comes
        // first.
        cards_[i]->build();
        feed(c);
    }
}

// Sets the pin on the charts that exist and marks as origin the one whose identifier the model
// holds. Nothing is lost by returning while hidden, as feed() passes the pin again at the next
// render.
void ProcessAnalysisSection::renderPins() {
    if (isHidden()) return;
    for (int i = 0; i < kCardCount; ++i) {
        if (auto* chart = cards_[i]->chart()) {
            chart->setPin(model_.pinnedDate(), model_.pinnedChartID() == chartID(static_cast<Card>(i)));
        }
    }
}

void ProcessAnalysisSection::feed(Card card) {
    ChartViewBase* chart = cards_[card]->chart();
    if (!chart) return;
    const DashboardViewModel& m = model_;
    DashboardViewModel* model = &model_;
    const std::string id = chartID(card);
    ChartLink link;
    // The callbacks outlive this call, so they hold the model's address and a copy of the
    // identifier instead of references to locals. The model must outlive the charts.
    link.onZoomSelection = [model](Date a, Date b) { model->setZoom(a, b); };
    link.pinnedDate = m.pinnedDate();
    link.isPinOrigin = m.pinnedChartID() == id;
    // The identifier goes along with the date so that isPinOrigin can later single out the chart
    // that was clicked.
    link.onPinDate = [model, id](std::optional<Date> date) { model->setPinnedDate(date, id); };
    link.sourceTimezone = m.sourceTimezone();
    const std::uint64_t stamp = m.processDataGeneration();

    if (card == cpu || card == memory) {
        SimpleChart::Inputs in;
        in.showArea = true;
        if (card == cpu) {
            in.data = m.processSearchCPUData();
            in.color = namedColor(NamedColor::orange);
            // 12.5 reads "12.50%". The memory chart sets no formatter and keeps the default of its
            // inputs.
            in.valueFormatter = [](double v) { return QString::asprintf("%.2f%%", v); };
        } else {
            in.data = m.processSearchMemoryData();
            in.color = namedColor(NamedColor::purple);
        }
        in.link = std::move(link);
        in.buildStamp = stamp;
        static_cast<SimpleChart*>(chart)->setInputs(std::move(in));
        return;
    }
    MultiSeriesLineChart::Inputs in;
    // Series, labels and colours are matched by position, so the three lists must keep the same
    // order and length.
    if (card == network) {
        in.seriesData = {m.processSearchNetworkInData(), m.processSearchNetworkOutData()};
        in.seriesLabels = {QStringLiteral("In"), QStringLiteral("Out")};
        in.seriesColors = {namedColor(NamedColor::blue), namedColor(NamedColor::cyan)};
        in.valueUnit = ValueUnit::kilobytes;
    } else {
        in.seriesData = {m.processSearchDiskReadData(), m.processSearchDiskWriteData()};
        in.seriesLabels = {QStringLiteral("Read"), QStringLiteral("Write")};
        in.seriesColors = {namedColor(NamedColor::green), namedColor(NamedColor::orange)};
        in.valueUnit = ValueUnit::kilobytesPerSecond;
    }
    in.link = std::move(link);
    in.buildStamp = stamp;
    static_cast<MultiSeriesLineChart*>(chart)->setInputs(std::move(in));
}

// Uses the label's full text, not the shortened one on screen: for the CPU card of firefox, "CPU
// usage of firefox over time."
QString ProcessAnalysisSection::helpText(Card card) const {
    return QString::fromUtf8(kCardDescriptions[card].help) + name_->fullText() + QStringLiteral(" over time.");
}

QString ProcessAnalysisSection::processName() const { return name_->fullText(); }

// render() hides the label without clearing it, so the flag is checked to avoid returning the
// range of an earlier series.
QString ProcessAnalysisSection::rangeText() const { return range_->isHidden() ? QString() : range_->text(); }

QString ProcessAnalysisSection::sampleCountText() const { return count_->text(); }

// Qt paints a parent before its children, so this faint tint lies behind the header and the cards.
void ProcessAnalysisSection::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 12, 12);
    p.fillPath(path, withOpacity(namedColor(NamedColor::purple), 0.05));
}

}  // namespace tavro::dashboard::views
