/*
 * Lays out nine metric cards, builds each card's chart on demand and hands it the view model's
 * cached series. A model signal runs render(), which sets the subtitles and calls feed() for each
 * card; feed() returns at once while a chart is not built, so a new chart gets its first inputs
 * right after build(). buildCardsNear() starts a chain of single-shot timers that builds one card
 * per tick, while buildAllCards() does the same work in one go. Both keep the order build(),
 * alignRow(), feed(). A moved pin takes the shorter path through renderPins(), which leaves the
 * series alone.
 */
#include "Tavro/dashboard/views/charts_section.h"

#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/charts/cpu_stacked_chart.h"
#include "Tavro/dashboard/charts/multi_series_line_chart.h"
#include "Tavro/dashboard/charts/simple_chart.h"
#include "Tavro/dashboard/charts/step_chart.h"
#include "Tavro/dashboard/views/dashboard_format.h"
#include "Tavro/dashboard/views/dashboard_widgets.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tavro::dashboard::views {

using namespace tavro::dashboard::charts;

// --- ChartCard -------------------------------------------------------------------

ChartCard::ChartCard(const QString& title, int chartHeight, Builder build, QWidget* parent)
    : QWidget(parent), chartHeight_(chartHeight), builder_(std::move(build)) {
    const QPalette pal = palette();
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(12, 12, 12, 12);
    column_->setSpacing(8);
    auto* header = new QHBoxLayout;
    title_ = textLabel(textstyle::headline, primaryColor(pal), title, this);
    subtitle_ = textLabel({11, QFont::Normal, true}, secondaryColor(pal), {}, this);
    // subtitle() reads this hidden flag to tell "no subtitle" from an empty one, so the label has
    // to start hidden.
    subtitle_->hide();
    header->addWidget(title_);
    header->addStretch(1);
    header->addWidget(subtitle_);
    column_->addLayout(header);
    // Holds the chart's place at the chart's height, so the page has nearly its final length
    // before any chart exists. build() swaps it out.
    placeholder_ = new QWidget(this);
    placeholder_->setFixedHeight(chartHeight);
    column_->addWidget(placeholder_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // An explicit minimum replaces the one the layout would derive from the title and subtitle, so
    // long texts do not keep the cards from shrinking in a narrow window.
    setMinimumWidth(10);
    updateAccessibleName();
}

// No value hides the label, while an empty string leaves it visible. The accessible name is
// updated last because it reads both the flag and the text set here.
void ChartCard::setSubtitle(const std::optional<QString>& subtitle) {
    subtitle_->setVisible(subtitle.has_value());
    subtitle_->setText(subtitle.value_or(QString()));
    updateAccessibleName();
}

void ChartCard::setHelp(const QString& help) {
    // On the title row only: over the plot the pointer reads values.
    title_->setToolTip(help);
    subtitle_->setToolTip(help);
    // Read out as text, also where the tooltip had to be markup.
    setAccessibleDescription(Qt::mightBeRichText(help) ? QTextDocumentFragment::fromHtml(help).toPlainText() : help);
}

QString ChartCard::help() const { return title_->toolTip(); }

// Kept in the card as well as passed on: the section calls this before the chart exists, and
// build() applies the kept text later.
void ChartCard::setEmptyText(const QString& text) {
    emptyText_ = text;
    if (chart_) chart_->setEmptyText(text);
}

QString ChartCard::title() const { return title_->text(); }

// isHidden() is the label's own flag. isVisible() would also be false while the card or its page
// is not on screen, and the subtitle would seem to be missing.
std::optional<QString> ChartCard::subtitle() const {
    if (subtitle_->isHidden()) return std::nullopt;
    return subtitle_->text();
}

// With a subtitle the name reads like "GPU (%): Avg 42%"; without one it is the title alone.
void ChartCard::updateAccessibleName() {
    const auto sub = subtitle();
    setAccessibleName(sub ? title() + QStringLiteral(": ") + *sub : title());
}

// Works at most once. A second call, or a card without a builder, returns false, and
// buildAllCards() then skips aligning and feeding.
bool ChartCard::build() {
    if (chart_ || !builder_) return false;
    chart_ = builder_(this);
    chart_->setAccessibleName(title());
    // The first height comes from this chart's own need; alignRow() may raise it afterwards to
    // match its neighbours.
    fitChart(chart_->readoutRoom());
    if (emptyText_) chart_->setEmptyText(*emptyText_);
    // replaceWidget() returns the layout item that held the placeholder and gives up its
    // ownership, hence the delete. The placeholder widget is not deleted with it and goes
    // separately.
    delete column_->replaceWidget(placeholder_, chart_);
    placeholder_->deleteLater();
    placeholder_ = nullptr;
    // A child created under a parent that is already visible stays hidden until it is shown
    // explicitly.
    chart_->show();
    requestTabOrder(this);  // Qt puts a widget made now last in the Tab order
    return true;
}

void ChartCard::fitChart(int headerRoom) {
    if (!chart_) return;
    // The plot keeps the card's chart height under a header of the usual
    // 28 px; a chart whose read-outs need a taller header is that much
    // taller, so no read-out ever takes room from the plot.
    chart_->setMinimumHeaderRoom(headerRoom);
    // In a card of 150 with a header of 40 the chart becomes 150 + 40 - 28 = 162 tall. Below the
    // header remain 122 px, the same as with a 28 px header.
    chart_->setFixedHeight(chartHeight_ + chart_->headerRoom() - ChartViewBase::kHeaderMinimumHeight);
}

void ChartCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    p.fillPath(path, controlBackgroundColor(palette()));
}

// --- ChartsSection ---------------------------------------------------------------

namespace {

// The fixed texts and chart height of one card. The id also names the chart as the origin of a
// pin.
struct CardDescription {
    const char* id;
    const char* title;
    int height;
    const char* help;
    const char* empty;  // what the chart says without data
};

// Indexed by ChartsSection::Card, so the rows must stay in the enum's order. A row too few would
// still compile and leave null strings at the end, and link() cannot make a std::string from a
// null id.
const CardDescription kCardDescriptions[ChartsSection::kCardCount] = {
    {"cpu", "CPU Usage", 280, "CPU Usage: Total CPU utilization (user + system). Always 0-100%.", "No data"},
    {"memory", "Memory (GB)", 280, "Memory breakdown: Active, Wired, Compressed.", "No data"},
    {"thermal", "Thermal State", 150, "Thermal State: CPU throttling level. 0=Nominal, 1=Fair, 2=Serious, 3=Critical.",
     "No thermal sensors"},
    {"pressure", "Memory Pressure", 150, "Memory Pressure: Linux memory health.", "No data"},
    {"swap", "Swap (MB)", 150, "Swap Usage: Memory paged to disk.", "No data"},
    {"disk", "Disk I/O (KB/s)", 150, "Disk I/O: Read and write speeds in KB/s.", "No data"},
    {"network", "Network (MB)", 150, "Network: Data sent and received across all interfaces.", "No data"},
    {"gpu", "GPU (%)", 150, "GPU Utilization: Graphics processor usage percentage.", "No GPU data"},
    {"battery", "Battery", 150, "Battery: Charge level over time.", "No battery data"},
};

// The peak arrives already formatted, the average as a number for `format`. An average of 7.5 with
// "%.1f GB" and the peak "12.0 GB" give "Avg 7.5 GB · Peak 12.0 GB".
QString avgAndPeak(const char* format, const std::optional<double>& avg, const QString& peak) {
    return QStringLiteral("Avg ") + cFormat(format, avg) + QStringLiteral(" \u00B7 Peak ") + peak;
}

}  // namespace

// kCardCount is not a valid argument: it lies one past the end of the table.
const char* ChartsSection::chartID(Card card) { return kCardDescriptions[card].id; }

double ChartsSection::memoryUpperBoundGB(const std::optional<CompactMetric>& latest) {
    // NaN already fails the > 0 test; the isfinite() check is what keeps out infinity. A total of
    // 32768 MB gives an upper bound of 32.
    if (latest && latest->totalMemoryMB && std::isfinite(*latest->totalMemoryMB) && *latest->totalMemoryMB > 0) {
        return *latest->totalMemoryMB / 1024;
    }
    return 16;
}

// Skipping values that are not finite keeps one bad sample from stretching the axis without end.
// Values of 300 and 900 give 1024, values of 300 and 2048 give 2048, and an empty series gives
// 1024.
double ChartsSection::swapUpperBoundMB(const Series& swap) {
    double top = 0;
    for (const auto& p : swap) {
        if (std::isfinite(p.value())) top = std::max(top, p.value());
    }
    return std::max(1024.0, top);
}

std::optional<QString> ChartsSection::subtitle(Card card, const DashboardViewModel& m) {
    switch (card) {
    case cpu: return cpuAverageAndPeak(m);
    case memory: return avgAndPeak("%.1f GB", m.avgMemoryUsedGB(), cFormat("%.1f GB", m.peakMemoryUsedGB()));
    // Thermal and pressure return a string in any case, so their subtitle label stays visible even
    // if the text is empty.
    case thermal: return QString::fromStdString(m.peakThermalState());
    case pressure: return QString::fromStdString(m.peakMemoryPressure());
    case swap:
        if (!m.avgSwapUsedMB()) return std::nullopt;
        return formatMB(*m.avgSwapUsedMB());
    case gpu:
        if (!m.avgGpuUtilization()) return std::nullopt;
        return cFormat("Avg %.0f%%", *m.avgGpuUtilization());
    case battery:
        if (!m.avgBatteryPercent()) return std::nullopt;
        return cFormat("Avg %.0f%%", *m.avgBatteryPercent());
    case disk:
    case network:
    // The switch names every enumerator and has no default, so a compiler that checks enum
    // switches can point out a newly added card.
    case kCardCount: break;
    }
    return std::nullopt;
}

ChartsSection::ChartsSection(DashboardViewModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    processSlot_ = new QVBoxLayout;
    processSlot_->setContentsMargins(0, 0, 0, 0);
    processSlot_->setSpacing(16);
    column->addLayout(processSlot_);

    for (int i = 0; i < kCardCount; ++i) {
        const Card c = static_cast<Card>(i);
        // Captures just the enum value, because the builder runs long after this loop has ended.
        // The class chosen here must match the cast in feed().
        ChartCard::Builder build = [c](QWidget* parent) -> ChartViewBase* {
            switch (c) {
            case cpu: return new CPUStackedChart(parent);
            case thermal:
            case pressure: return new StepChart(parent);
            case swap:
            case battery: return new SimpleChart(parent);
            default: return new MultiSeriesLineChart(parent);
            }
        };
        cards_[i] = new ChartCard(QString::fromUtf8(kCardDescriptions[i].title), kCardDescriptions[i].height, std::move(build), this);
        cards_[i]->setHelp(QString::fromUtf8(kCardDescriptions[i].help));
        cards_[i]->setEmptyText(QString::fromUtf8(kCardDescriptions[i].empty));
    }

    auto* top = new QHBoxLayout;
    top->setSpacing(16);
    top->addWidget(cards_[cpu], 1);
    top->addWidget(cards_[memory], 1);
    column->addLayout(top);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(12);
    for (int i = thermal; i < kCardCount; ++i) {
        // Counts from the first card of the grid: swap has n = 2 and lands in row 0, column 2;
        // battery has n = 6 and lands in row 2, column 0.
        const int n = i - thermal;
        grid->addWidget(cards_[i], n / 3, n % 3);
    }
    // Equal stretch and an equal small minimum share the width evenly between the columns, also in
    // the last row, where battery stands alone.
    for (int col = 0; col < 3; ++col) {
        grid->setColumnStretch(col, 1);
        grid->setColumnMinimumWidth(col, 10);
    }
    column->addLayout(grid);

    connect(&model_, &DashboardViewModel::chartDataChanged, this, &ChartsSection::render);
    connect(&model_, &DashboardViewModel::sourceChanged, this, &ChartsSection::render);
    connect(&model_, &DashboardViewModel::processSeriesChanged, this, &ChartsSection::render);
    // Pins have their own slot, so moving one does not feed the series again.
    connect(&model_, &DashboardViewModel::pinChanged, this, &ChartsSection::renderPins);
    // No chart is built yet, so this first call sets only the subtitles. It comes after the loop
    // because render() uses all the card pointers.
    render();
}

ChartLink ChartsSection::link(Card card) const {
    ChartLink l;
    // A reference member is not made const by a const method, so the callbacks can change the
    // model. They hold this pointer and a copy of the id, not the section, so the model must
    // outlive the charts.
    DashboardViewModel* m = &model_;
    const std::string id = chartID(card);
    l.onZoomSelection = [m](Date a, Date b) { m->setZoom(a, b); };
    l.pinnedDate = model_.pinnedDate();
    // The ids in the table are distinct, so at most one card is the origin of the pin.
    l.isPinOrigin = model_.pinnedChartID() == id;
    l.onPinDate = [m, id](std::optional<Date> date) { m->setPinnedDate(date, id); };
    l.sourceTimezone = model_.sourceTimezone();
    return l;
}

// Gives one chart its complete inputs. The static_casts are unchecked and hold only while the
// cases here match the classes chosen by the builder in the constructor; a card that changes its
// chart class needs both switches changed.
void ChartsSection::feed(Card card) {
    ChartViewBase* chart = cards_[card]->chart();
    if (!chart) return;
    const DashboardViewModel& m = model_;
    const std::uint64_t stamp = m.chartDataGeneration();
    switch (card) {
    case cpu: {
        CPUStackedChart::Inputs in;
        in.userData = m.cachedCpuUserData();
        in.systemData = m.cachedCpuSystemData();
        in.normalizeCPU = m.normalizeCPU();
        in.link = link(card);
        in.buildStamp = stamp;
        static_cast<CPUStackedChart*>(chart)->setInputs(std::move(in));
        return;
    }
    case thermal:
    case pressure: {
        StepChart::Inputs in;
        const bool isThermal = card == thermal;
        in.data = isThermal ? m.cachedThermalStateData() : m.cachedMemoryPressureData();
        // A machine without thermal sensors reports only "unknown" (-1): no
        // state to draw, so the chart says it has no sensors.
        if (isThermal && std::none_of(in.data.begin(), in.data.end(), [](const ChartPoint& p) { return p.value() >= 0; }))
            in.data.clear();
        in.zones = isThermal ? StepChart::thermalZones() : StepChart::pressureZones();
        // The thermal range ends one step above Critical (3), so a line at the highest state does
        // not run along the edge of the plot.
        in.yDomain = isThermal ? ValueRange{0, 4} : ValueRange{0, 5};
        in.lineColor = namedColor(isThermal ? NamedColor::red : NamedColor::purple);
        in.link = link(card);
        in.buildStamp = stamp;
        static_cast<StepChart*>(chart)->setInputs(std::move(in));
        return;
    }
    case swap:
    case battery: {
        SimpleChart::Inputs in;
        in.showArea = true;
        if (card == swap) {
            in.data = m.cachedSwapUsedData();
            in.color = namedColor(NamedColor::red);
            // Needs in.data to be set first, since the range is derived from that series.
            in.yDomain = ValueRange{0, swapUpperBoundMB(in.data)};
            in.valueFormatter = [](double v) { return formatMB(v); };
        } else {
            in.data = m.cachedBatteryData();
            in.color = namedColor(NamedColor::yellow);
            in.yDomain = ValueRange{0, 100};
            in.valueFormatter = [](double v) { return cFormat("%.0f", v); };
            in.unitLabel = QStringLiteral("%");
        }
        in.link = link(card);
        in.buildStamp = stamp;
        static_cast<SimpleChart*>(chart)->setInputs(std::move(in));
        return;
    }
    default: break;
    }
    // Memory, disk, network and GPU are left; they share one chart class and the ending below.
    MultiSeriesLineChart::Inputs in;
    switch (card) {
    case memory:
        // Series, labels and colours run in parallel: entry n of each list belongs to the same
        // line, so all three must keep the same length and order.
        in.seriesData = {m.cachedMemoryActiveData(), m.cachedMemoryWiredData(), m.cachedMemoryCompressedData()};
        in.seriesLabels = {QStringLiteral("Active"), QStringLiteral("Wired"), QStringLiteral("Compressed")};
        in.seriesColors = {namedColor(NamedColor::purple), namedColor(NamedColor::orange), namedColor(NamedColor::blue)};
        in.yDomain = ValueRange{0, memoryUpperBoundGB(m.latestMetrics())};
        break;
    case disk:
        in.seriesData = {m.cachedDiskReadData(), m.cachedDiskWriteData()};
        in.seriesLabels = {QStringLiteral("Read"), QStringLiteral("Write")};
        in.seriesColors = {namedColor(NamedColor::green), namedColor(NamedColor::orange)};
        // Disk and network set a unit but no yDomain, which keeps its default; there is no known
        // ceiling for them here, unlike for memory and the GPU percentage.
        in.valueUnit = ValueUnit::kilobytesPerSecond;
        break;
    case network:
        in.seriesData = {m.cachedNetworkInData(), m.cachedNetworkOutData()};
        in.seriesLabels = {QStringLiteral("In"), QStringLiteral("Out")};
        in.seriesColors = {namedColor(NamedColor::blue), namedColor(NamedColor::cyan)};
        in.valueUnit = ValueUnit::megabytes;
        break;
    case gpu:
        in.seriesData = {m.cachedGpuUtilizationData(), m.cachedGpuRendererData(), m.cachedGpuTilerData()};
        in.seriesLabels = {QStringLiteral("Utilization"), QStringLiteral("Renderer"), QStringLiteral("Tiler")};
        in.seriesColors = {namedColor(NamedColor::green), namedColor(NamedColor::orange), namedColor(NamedColor::cyan)};
        in.yDomain = ValueRange{0, 100};
        break;
    // Cards handled by the first switch do not get this far; returning keeps any other value away
    // from the cast below.
    default: return;
    }
    in.link = link(card);
    in.buildStamp = stamp;
    static_cast<MultiSeriesLineChart*>(chart)->setInputs(std::move(in));
}

// Subtitles come from the model's figures and need no chart, so cards not built yet are kept up to
// date too.
void ChartsSection::render() {
    for (int i = 0; i < kCardCount; ++i) {
        const Card c = static_cast<Card>(i);
        cards_[i]->setSubtitle(subtitle(c, model_));
        feed(c);
    }
}

// Sets the same two pin values as link(). Charts built later get the pin through feed().
void ChartsSection::renderPins() {
    for (int i = 0; i < kCardCount; ++i) {
        if (auto* chart = cards_[i]->chart()) {
            chart->setPin(model_.pinnedDate(), model_.pinnedChartID() == chartID(static_cast<Card>(i)));
        }
    }
}

void ChartsSection::alignRow(Card card) {
    // Mirrors the layout made in the constructor and must change with it. Shorter rows repeat a
    // card to fill three places, which changes nothing: the maximum and fitChart() give the same
    // result twice.
    static constexpr Card kRows[][3] = {
        {cpu, memory, memory}, {thermal, pressure, swap}, {disk, network, gpu}, {battery, battery, battery}};
    for (const auto& row : kRows) {
        if (std::find(std::begin(row), std::end(row), card) == std::end(row)) continue;
        // If two built charts need 28 and 40 and the third is not built, room becomes 40 and both
        // built ones get it; fitChart() ignores the third until its own build aligns the row
        // again.
        int room = 0;
        for (Card c : row)
            if (ChartViewBase* chart = cards_[c]->chart()) room = std::max(room, chart->readoutRoom());
        for (Card c : row) cards_[c]->fitChart(room);
        return;
    }
}

// The latest rectangle replaces the earlier one, and a call while a timer is pending starts no
// second chain. A card that was scrolled past before its turn is therefore not built.
void ChartsSection::buildCardsNear(const QRect& visible) {
    wanted_ = visible;
    if (buildScheduled_) return;
    buildScheduled_ = true;
    QTimer::singleShot(kBuildPause, this, &ChartsSection::buildNextPending);
}

// Scans from the first card on each tick, because wanted_ may have moved since the last one. The
// flag is cleared first: when no card matches, the chain ends and the next buildCardsNear() can
// start a new one.
void ChartsSection::buildNextPending() {
    buildScheduled_ = false;
    for (int i = 0; i < kCardCount; ++i) {
        ChartCard* card = cards_[i];
        // geometry() is in this section's coordinates, like wanted_. Each card must have a
        // builder, as the constructor provides, since a card that stayed unbuilt would be picked
        // again on every tick.
        if (card->isBuilt() || !card->geometry().intersects(wanted_)) continue;
        card->build();
        alignRow(static_cast<Card>(i));
        feed(static_cast<Card>(i));
        // The next card on the next turn: the window stays responsive.
        buildScheduled_ = true;
        QTimer::singleShot(kBuildPause, this, &ChartsSection::buildNextPending);
        return;
    }
}

// A timer still pending from buildCardsNear() is no obstacle: it finds the cards built and ends
// its chain.
void ChartsSection::buildAllCards() {
    for (int i = 0; i < kCardCount; ++i) {
        if (cards_[i]->build()) {
            alignRow(static_cast<Card>(i));
            feed(static_cast<Card>(i));
        }
    }
}

}  // namespace tavro::dashboard::views
