/*
 * Draws user and system CPU load as two stacked areas on a fixed 0 to 100 scale, with a read-out
 * for the selected moment. New inputs are compared with the old ones, and a difference that
 * matters leads to a redraw, which turns the samples into points, splits them at gaps and passes
 * them to the base class as traces. The read-out, the hover marks and the pin marks look their
 * samples up through the same function, so for one date they agree on the samples. The constructor
 * ends with empty inputs, which puts the chart into its no-data state.
 */
#include "Tavro/dashboard/charts/cpu_stacked_chart.h"

#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/charts/chart_formatters.h"

#include <QAreaSeries>
#include <QHBoxLayout>
#include <QLineSeries>
#include <QVBoxLayout>

#include <cmath>

namespace tavro::dashboard::charts {

namespace {
// Chart coordinates are doubles, which hold millisecond counts of this size exactly.
double msOf(Date d) { return static_cast<double>(toMSecsSinceEpoch(d)); }
// Dots, legend and traces take their colours from these two functions; changing a colour here
// keeps them in step.
QColor userColor() { return namedColor(NamedColor::orange); }
QColor systemColor() { return withOpacity(namedColor(NamedColor::red), 0.8); }
}  // namespace

// Holds plain pointers into the widget tree. The frame is a child of the chart and the rest are
// its descendants, so Qt deletes them and this struct must not.
struct CPUStackedChart::Readout {
    ProcessReadout* frame;
    QLabel* time;
    Dot* userDot;
    QLabel* user;
    Dot* systemDot;
    QLabel* system;
    QLabel* total;

    explicit Readout(CPUStackedChart* chart) : frame(new ProcessReadout(chart)) {
        const QPalette& pal = chart->palette();
        QWidget* figures = frame->figures();
        QVBoxLayout* column = frame->figureColumn();
        time = makeLabel({11, QFont::DemiBold, false}, primaryColor(pal), figures);
        column->addWidget(time);
        auto* pair = new QWidget(figures);
        auto* pairRow = new QHBoxLayout(pair);
        pairRow->setContentsMargins(0, 0, 0, 0);
        pairRow->setSpacing(8);
        // The dot and label are passed as references to pointers, so each call fills in two
        // members of the struct.
        auto entry = [&](Dot*& dot, QLabel*& text, const QColor& color) {
            auto* box = new QWidget(pair);
            auto* r = new QHBoxLayout(box);
            r->setContentsMargins(0, 0, 0, 0);
            r->setSpacing(2);
            dot = new Dot(6, box);
            dot->setColor(color);
            r->addWidget(dot, 0, Qt::AlignVCenter);
            text = makeLabel({11, QFont::Medium, false}, primaryColor(pal), box);
            r->addWidget(text, 0, Qt::AlignVCenter);
            pairRow->addWidget(box);
        };
        entry(userDot, user, userColor());
        entry(systemDot, system, systemColor());
        // The dots name the series for a screen reader.
        userDot->setAccessibleName(QStringLiteral("User"));
        systemDot->setAccessibleName(QStringLiteral("System"));
        pairRow->addStretch(1);
        column->addWidget(pair);
        total = makeLabel({12, QFont::Bold, false}, primaryColor(pal), figures);
        column->addWidget(total);
    }
};

CPUStackedChart::CPUStackedChart(QWidget* parent) : ChartViewBase(DragLabel::Form::withDuration, parent) {
    userArea_ = new QAreaSeries(new QLineSeries());
    // Parenting the line series to its area ties their lifetimes together: deleting the area
    // deletes the line.
    userArea_->upperSeries()->setParent(userArea_);
    userArea_->setName(QStringLiteral("User"));
    userArea_->setPen(Qt::NoPen);
    userArea_->setBrush(userColor());
    // The second line is the lower edge, which redraw fills with the user values; the user area
    // has none and rests on the axis.
    systemArea_ = new QAreaSeries(new QLineSeries(), new QLineSeries());
    systemArea_->upperSeries()->setParent(systemArea_);
    systemArea_->lowerSeries()->setParent(systemArea_);
    systemArea_->setName(QStringLiteral("System"));
    systemArea_->setPen(Qt::NoPen);
    systemArea_->setBrush(systemColor());
    attachSeries(userArea_, true);
    attachSeries(systemArea_, true);
    // They hold the points and name the legend; the traces paint them.
    userArea_->setVisible(false);
    systemArea_->setVisible(false);
    showLegend();

    // The load band behind the plot: hard steps at 50 and 80 percent.
    QLinearGradient band(0, 1, 0, 0);
    // Coordinates are fractions of the plot area and the gradient runs from bottom (y 1) to top (y
    // 0), so stop 0.8 lies at the height of 80 percent. This matches the values as long as the
    // axis runs from 0 to 100.
    band.setCoordinateMode(QGradient::ObjectBoundingMode);
    const QColor green = withOpacity(namedColor(NamedColor::green), 0.15);
    const QColor yellow = withOpacity(namedColor(NamedColor::yellow), 0.15);
    const QColor red = withOpacity(namedColor(NamedColor::red), 0.15);
    // The tiny offsets keep both colours of an edge as separate stops, so the change has no
    // visible blend.
    band.setStops({{0.0, green}, {0.5, green}, {0.5000001, yellow}, {0.8, yellow}, {0.8000001, red}, {1.0, red}});
    chart()->setPlotAreaBackgroundBrush(band);
    chart()->setPlotAreaBackgroundPen(Qt::NoPen);

    readout_ = std::make_unique<Readout>(this);
    addReadout(readout_->frame, true);
    connect(readout_->frame->unpin(), &QToolButton::clicked, this, [this] {
        // The callback may be empty, hence the test. It is copied first, so it survives if the
        // call leads to the inputs being replaced. An empty date means no pin.
        if (auto onPin = link().onPinDate) onPin(std::nullopt);
    });
    // Comes last because redraw writes to both areas and hideReadouts dereferences readout_, all
    // created above.
    setInputs({});
}

// Defined here, where Readout is a complete type, because destroying the unique_ptr needs its full
// definition.
CPUStackedChart::~CPUStackedChart() = default;

// Compares sizes, the first and last user dates and a few settings, not each sample, so the cost
// does not grow with the data. Values that change under the same dates are noticed through
// buildStamp alone. Equal sizes are established first, so one emptiness test covers front() and
// back() of both.
bool CPUStackedChart::drawsSame(const Inputs& a, const Inputs& b) {
    if (a.userData.size() != b.userData.size() || a.systemData.size() != b.systemData.size()) return false;
    if (!a.userData.empty() && (a.userData.front().date() != b.userData.front().date() ||
                                a.userData.back().date() != b.userData.back().date()))
        return false;
    return a.normalizeCPU == b.normalizeCPU && a.link.pinnedDate == b.link.pinnedDate &&
           a.link.isPinOrigin == b.link.isPinOrigin && a.buildStamp == b.buildStamp;
}

void CPUStackedChart::setInputs(Inputs inputs) {
    if (takeInputs(inputs_, hasInputs_, std::move(inputs), &CPUStackedChart::drawsSame)) redraw();
}

void CPUStackedChart::redraw() {
    const auto& user = inputs_.userData;
    const auto& system = inputs_.systemData;
    QList<QPointF> userPoints, lower, upper;
    std::vector<bool> userBreaks, systemBreaks;
    userPoints.reserve(static_cast<qsizetype>(user.size()));
    for (const auto& p : user)
        if (std::isfinite(p.value())) {
            // The gap flag is stored only together with its point, so index k means the same
            // sample in both lists even after non-finite values were dropped.
            userPoints.append({msOf(p.date()), p.value()});
            userBreaks.push_back(p.followsGap);
        }
    // System stacks on user at the same date: the series share their dates,
    // else the nearest user sample stands under it.
    const bool shared = user.size() == system.size();
    lower.reserve(static_cast<qsizetype>(system.size()));
    upper.reserve(static_cast<qsizetype>(system.size()));
    for (std::size_t i = 0; i < system.size(); ++i) {
        const auto& p = system[i];
        if (!std::isfinite(p.value())) continue;
        // With user at 30 and system at 12, the system area runs from 30 to 42. The index i is
        // valid for user only because shared is tested first. With no user sample, or one that is
        // not finite, the base is 0 and the system area stands on the axis.
        double base = 0;
        if (shared && user[i].date() == p.date()) base = user[i].value();
        else if (const ChartPoint* u = closestPoint(user, p.date())) base = u->value();
        if (!std::isfinite(base)) base = 0;
        lower.append({msOf(p.date()), base});
        upper.append({msOf(p.date()), base + p.value()});
        systemBreaks.push_back(p.followsGap);
    }
    userArea_->upperSeries()->replace(userPoints);
    systemArea_->lowerSeries()->replace(lower);
    systemArea_->upperSeries()->replace(upper);
    Trace userTrace, systemTrace;
    userTrace.kind = systemTrace.kind = Trace::Kind::area;
    userTrace.brush = userColor();
    systemTrace.brush = systemColor();
    userTrace.runs = splitRuns(userPoints, [&](qsizetype k) { return userBreaks[std::size_t(k)]; });
    // Upper and lower edge are split by the same flags, so run n of one has the same dates as run
    // n of the other.
    const auto systemRun = [&](qsizetype k) { return systemBreaks[std::size_t(k)]; };
    systemTrace.runs = splitRuns(upper, systemRun);
    systemTrace.lower = splitRuns(lower, systemRun);
    setTraces({std::move(userTrace), std::move(systemTrace)});
    chart()->setPlotAreaBackgroundVisible(!user.empty());

    // The user dates alone set the time span, and front and back are taken as its ends, so the
    // samples must be in date order.
    setTimeDomain(user.empty() ? std::nullopt
                               : std::optional<DateRange>(DateRange{user.front().date(), user.back().date()}));
    setValueAxis({0, 100}, 3);
    // Runs after the points, domain and axis are in place, so that it works with the new state.
    refreshInteraction();
}

// Gives both samples or nothing. Each is the nearest in its own series, so their dates can differ.
// The pointers lead into inputs_ and do not outlive the next change of inputs.
std::optional<std::pair<const ChartPoint*, const ChartPoint*>> CPUStackedChart::findClosestData(Date date) const {
    const ChartPoint* u = closestPoint(inputs_.userData, date);
    const ChartPoint* s = closestPoint(inputs_.systemData, date);
    if (!u || !s) return std::nullopt;
    return std::make_pair(u, s);
}

// Without data it returns false and leaves the frame as it was. The time shown is that of the user
// sample, not the date asked for.
bool CPUStackedChart::showReadout(Date date, bool) {
    const auto pair = findClosestData(date);
    if (!pair) return false;
    const auto [u, s] = *pair;
    auto& r = *readout_;
    r.time->setText(ChartFormatters::time(u->date(), link().sourceTimezone));
    r.user->setText(formatPercent(u->value(), 1));
    r.system->setText(formatPercent(s->value(), 1));
    // Summed from the raw values, not the formatted ones: 31.25 and 8.5 give 39.75, which also
    // picks the colour.
    const double total = u->value() + s->value();
    r.total->setText(QStringLiteral("Total: ") + formatPercent(total, 1));
    setLabelColor(r.total, loadLevelColor(total));

    const auto& list = u->topProcesses;
    r.frame->setNoProcesses(!list || list->empty());
    if (list && !list->empty()) {
        std::vector<ProcessRows::Row> rows;
        for (const auto& p : *list) {
            // The list is taken in its given order, so it must arrive ranked; the row numbers come
            // from position.
            if (rows.size() == ProcessRows::kMaxRows) break;
            double cpu = p.cpu;
            // On 8 cores a process at 240 shows as 30. The test for at least one core also
            // prevents a division by zero.
            if (inputs_.normalizeCPU && p.cpuCores >= 1) cpu /= static_cast<double>(p.cpuCores);
            // arg() applies to the suffix before the two are joined, so a "%1" inside a process
            // name stays untouched.
            rows.push_back({QString::fromStdString(p.name) + QStringLiteral(" (%1)").arg(p.pid),
                            {{formatPercent(cpu, 2), namedColor(NamedColor::orange)}},
                            {10, QFont::DemiBold, false}});
        }
        r.frame->processes()->setRows(rows);
    }
    // The button appears just on the chart where the pin was set; others showing the same pin have
    // none.
    r.frame->unpin()->setVisible(link().pinnedDate.has_value() && link().isPinOrigin);
    r.frame->setVisible(true);
    return true;
}

void CPUStackedChart::hideReadouts() { readout_->frame->setVisible(false); }

// The rule snaps to the user sample's date, not the selected one, and the point sits on top of the
// stack: 30 and 12 put it at 42.
void CPUStackedChart::addHoverMarks(Date selected, std::vector<OverlayMark>& marks) const {
    const auto pair = findClosestData(selected);
    if (!pair) return;
    const auto [u, s] = *pair;
    marks.push_back(OverlayMark::rule(u->date(), withOpacity(primaryColor(palette()), 0.6), 2, {5, 3}));
    marks.push_back(OverlayMark::point(u->date(), u->value() + s->value(), namedColor(NamedColor::red), 80));
}

// Snaps and stacks as the hover marks do, so a pin and a hover on the same date mark the same
// place.
void CPUStackedChart::addPinMarks(Date pinned, std::vector<OverlayMark>& marks) const {
    const auto pair = findClosestData(pinned);
    if (!pair) return;
    const auto [u, s] = *pair;
    marks.push_back(OverlayMark::rule(u->date(), withOpacity(accentColor(palette()), 0.7), 1.5, {6, 3}));
    marks.push_back(OverlayMark::point(u->date(), u->value() + s->value(), namedColor(NamedColor::red), 50));
}

// The user series also supplies the dates of the rules and the read-out's time, so the cursor and
// those marks share one set of dates.
const Series& CPUStackedChart::cursorSamples() const { return inputs_.userData; }

}  // namespace tavro::dashboard::charts
