/*
 * Draws dated series as lines in one plot and fills the header read-out for a hovered or pinned
 * date. New inputs enter through setInputs(), and when takeInputs() answers true, redraw()
 * rebuilds lines, value axis, time domain and traces from inputs_. The read-out, mark and cursor
 * methods read inputs_ again later and index it by position in lines_, so they depend on redraw()
 * having matched lines_ to the current series. Two read-out frames exist from construction on, and
 * showReadout() shows one of them, depending on whether the nearest points carry process lists.
 */
#include "Tavro/dashboard/charts/multi_series_line_chart.h"

#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/charts/chart_formatters.h"

#include <QHBoxLayout>
#include <QLineSeries>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavro::dashboard::charts {

namespace {

// One series' entry of a read-out: dot, name, value.
struct EntryWidgets {
    // The box holds the other three, so hiding it or adding it to a layout treats the entry as a
    // unit. The pointers do not own their widgets, which makes the struct cheap to copy.
    QWidget* box = nullptr;
    Dot* dot = nullptr;
    QLabel* name = nullptr;
    QLabel* value = nullptr;
};

// Palette colours are read once, here. The read-outs overwrite the value's colour with the series
// colour at every showing, while the name keeps the secondary colour. The closing stretch keeps
// dot, name and value together at the left.
EntryWidgets makeEntry(QWidget* parent, int spacing, const TextStyle& valueStyle) {
    EntryWidgets e;
    e.box = new QWidget(parent);
    auto* row = new QHBoxLayout(e.box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    e.dot = new Dot(6, e.box);
    row->addWidget(e.dot, 0, Qt::AlignVCenter);
    e.name = makeLabel({10, QFont::Normal, false}, secondaryColor(parent->palette()), e.box);
    row->addWidget(e.name, 0, Qt::AlignVCenter);
    e.value = makeLabel(valueStyle, primaryColor(parent->palette()), e.box);
    row->addWidget(e.value, 0, Qt::AlignVCenter);
    row->addStretch(1);
    return e;
}

// One series' contribution while a read-out is being filled. The point refers into
// inputs_.seriesData, so an entry must not outlive the call that built it or a change of inputs.
struct Entry {
    QString label;
    QColor color;
    const ChartPoint* point;
};

}  // namespace

// The one-line read-out, for points without process lists.
struct MultiSeriesLineChart::Compact {
    CompactReadout* frame;
    std::vector<EntryWidgets> entries;

    explicit Compact(MultiSeriesLineChart* chart) : frame(new CompactReadout(chart)) { entry(0); }
    // Grows the list on demand and never shrinks it: with one entry present, entry(2) makes two
    // more. Growing may move the vector's storage, so a returned reference holds only until the
    // next call that adds an entry.
    EntryWidgets& entry(std::size_t i) {
        while (entries.size() <= i) {
            auto e = makeEntry(frame->figures(), 4, {11, QFont::DemiBold, true});
            frame->addFigure(e.box);
            entries.push_back(e);
        }
        return entries[i];
    }
};

// The read-out with values on the left and a ranked process list.
struct MultiSeriesLineChart::Expanded {
    ProcessReadout* frame;
    QLabel* time;
    std::vector<EntryWidgets> entries;

    explicit Expanded(MultiSeriesLineChart* chart) : frame(new ProcessReadout(chart)) {
        time = makeLabel({11, QFont::DemiBold, false}, primaryColor(chart->palette()), frame->figures());
        frame->figureColumn()->addWidget(time);
        frame->figureColumn()->addStretch(1);
    }
    // The column is the time label at index 0, then the entries, then the stretch. The size is
    // read before the push, so the first entry goes in at 1 and the second at 2, which keeps
    // series order and leaves the stretch last.
    EntryWidgets& entry(std::size_t i) {
        while (entries.size() <= i) {
            auto e = makeEntry(frame->figures(), 2, {11, QFont::Medium, false});
            frame->figureColumn()->insertWidget(static_cast<int>(entries.size()) + 1, e.box);
            entries.push_back(e);
        }
        return entries[i];
    }
};

// Both read-outs are built before setInputs(), because showReadout() and hideReadouts()
// dereference them without a check. The empty inputs at the end give the chart a drawn state
// before its owner supplies data.
MultiSeriesLineChart::MultiSeriesLineChart(QWidget* parent) : ChartViewBase(DragLabel::Form::standard, parent) {
    showLegend();
    compact_ = std::make_unique<Compact>(this);
    expanded_ = std::make_unique<Expanded>(this);
    addReadout(compact_->frame, false);
    addReadout(expanded_->frame, true);
    // The lambda calls its own copy of the callback, so the function stays alive even when
    // removing the pin leads to new inputs for this chart.
    connect(compact_->frame->unpin(), &QToolButton::clicked, this, [this] {
        if (auto onPin = link().onPinDate) onPin(std::nullopt);
    });
    connect(expanded_->frame->unpin(), &QToolButton::clicked, this, [this] {
        if (auto onPin = link().onPinDate) onPin(std::nullopt);
    });
    setHeaderBottomPadding(4);

    setInputs({});
}

// Defined here because Compact and Expanded are incomplete types in the header, and destroying
// their unique_ptr needs the full definitions.
MultiSeriesLineChart::~MultiSeriesLineChart() = default;

QString MultiSeriesLineChart::formatValue(double value) { return formatLineValue(value); }

// Falls back to the default for a negative index, an index past the colour list and an invalid
// QColor. With one colour given for two series, index 1 takes the default. The sign is tested
// before the cast, which would turn -1 into a huge index.
QColor MultiSeriesLineChart::seriesColor(int index) const {
    if (index >= 0 && static_cast<std::size_t>(index) < inputs_.seriesColors.size() &&
        inputs_.seriesColors[index].isValid())
        return inputs_.seriesColors[index];
    return defaultSeriesColor();
}

// The cost grows with the number of series, not with their points, as just the ends are read.
// Sizes are compared first, so testing x for emptiness also covers y before front() and back() are
// called.
bool MultiSeriesLineChart::drawsSame(const Inputs& a, const Inputs& b) {
    if (a.seriesData.size() != b.seriesData.size()) return false;
    for (std::size_t i = 0; i < a.seriesData.size(); ++i) {
        const auto& x = a.seriesData[i];
        const auto& y = b.seriesData[i];
        if (x.size() != y.size()) return false;
        if (!x.empty() && (x.front().date() != y.front().date() || x.back().date() != y.back().date())) return false;
    }
    return a.seriesLabels == b.seriesLabels && a.link.pinnedDate == b.link.pinnedDate &&
           a.link.isPinOrigin == b.link.isPinOrigin && a.buildStamp == b.buildStamp;
}

void MultiSeriesLineChart::setInputs(Inputs inputs) {
    if (takeInputs(inputs_, hasInputs_, std::move(inputs), &MultiSeriesLineChart::drawsSame)) redraw();
}

void MultiSeriesLineChart::redraw() {
    // A series needs both data and a label to be drawn: three series with two labels give two
    // lines.
    const std::size_t count = std::min(inputs_.seriesData.size(), inputs_.seriesLabels.size());
    // Existing lines are reused, and just the surplus is removed. QChart::removeSeries() hands
    // ownership back to the caller, hence the delete.
    while (lines_.size() > count) {
        auto* line = lines_.back();
        lines_.pop_back();
        chart()->removeSeries(line);
        delete line;
    }
    while (lines_.size() < count) {
        auto* line = new QLineSeries();
        lines_.push_back(line);
        attachSeries(line, true);
        line->setVisible(false);  // it holds the points; the traces paint them
    }

    // The value axis first: large byte rates are drawn in thousands or millions.
    if (inputs_.yDomain) {
        setValueAxis(*inputs_.yDomain, 3);
    } else {
        // The range starts inverted and stays so, lo above hi, when no series has a finite value.
        // Infinities are skipped because a single one would make the range endless.
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (std::size_t i = 0; i < count; ++i)
            for (const auto& p : inputs_.seriesData[i]) {
                if (!std::isfinite(p.value())) continue;
                lo = std::min(lo, p.value());
                hi = std::max(hi, p.value());
            }
        setAutomaticValueAxis(lo, hi, inputs_.valueUnit);
    }
    // Must be read after the axis is set. At a scale of 1,000 a value of 2,500 is stored in its
    // line as 2.5, and the trace below multiplies it back to 2,500.
    const double scale = valueScale();

    std::optional<DateRange> domain;
    std::vector<Trace> traces;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& series = inputs_.seriesData[i];
        QList<QPointF> points;
        std::vector<bool> breaks;
        points.reserve(static_cast<qsizetype>(series.size()));
        // A sample without a finite value adds to neither list, so breaks[k] keeps describing
        // points[k]. The splitting below looks breaks up by the index of the point and relies on
        // this.
        for (const auto& p : series) {
            if (!std::isfinite(p.value())) continue;
            points.append(QPointF(static_cast<double>(toMSecsSinceEpoch(p.date())), p.value() / scale));
            breaks.push_back(p.followsGap);
        }
        auto* line = lines_[i];
        line->setName(inputs_.seriesLabels[i]);
        // Bevel joins: round ones cost a curve at every one of 2,000 points.
        const QPen pen(seriesColor(static_cast<int>(i)), 2, Qt::SolidLine, Qt::FlatCap, Qt::BevelJoin);
        line->setPen(pen);
        line->replace(points);
        Trace trace;
        trace.pen = pen;
        trace.runs = splitRuns(points, [&](qsizetype k) { return breaks[std::size_t(k)]; });
        for (auto& run : trace.runs)
            for (auto& q : run) q.setY(q.y() * scale);  // traces take the data's units
        traces.push_back(std::move(trace));
        // Sorted series need just their ends checked. Series covering 10:00 to 10:30 and 10:05 to
        // 10:40 give a domain of 10:00 to 10:40; when all are empty the domain stays absent.
        if (!series.empty()) {
            const Date first = series.front().date(), last = series.back().date();
            if (!domain) domain = DateRange{first, last};
            domain->lower = std::min(domain->lower, first);
            domain->upper = std::max(domain->upper, last);
        }
    }
    setTimeDomain(domain);
    setTraces(std::move(traces));
    // Comes last, so that marks and read-out are worked out from the new lines, axes and inputs
    // together.
    refreshInteraction();
}

// Takes the nearest point of each series, picks the frame, fills it and hides the other. An empty
// series yields no entry, so positions in entries can differ from series indices, and the colour
// is therefore looked up while the index is known. isLinked alters just the compact form. With no
// entries at all, the compact frame still shows the date.
bool MultiSeriesLineChart::showReadout(Date date, bool isLinked) {
    const std::size_t count =
        std::min({inputs_.seriesData.size(), inputs_.seriesLabels.size(), lines_.size()});
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < count; ++i)
        if (const ChartPoint* p = closestPoint(inputs_.seriesData[i], date))
            entries.push_back({inputs_.seriesLabels[i], seriesColor(static_cast<int>(i)), p});

    // The first present list of each kind, in entry order.
    const std::vector<NetworkProcessSnapshot>* network = nullptr;
    const std::vector<ProcessSnapshot>* processes = nullptr;
    const std::vector<DiskProcessSnapshot>* disk = nullptr;
    for (const auto& e : entries) {
        if (!network && e.point->topNetworkProcesses) network = &*e.point->topNetworkProcesses;
        if (!processes && e.point->topProcesses) processes = &*e.point->topProcesses;
        if (!disk && e.point->topDiskProcesses) disk = &*e.point->topDiskProcesses;
    }
    // A list that is present but empty does not count, so such points get the compact form.
    const bool expanded = (network && !network->empty()) || (processes && !processes->empty()) ||
                          (disk && !disk->empty());
    const auto& zone = link().sourceTimezone;
    const QPalette& pal = palette();

    if (!expanded) {
        expanded_->frame->setVisible(false);
        auto& c = *compact_;
        c.frame->setFill(isLinked ? withOpacity(accentColor(pal), 0.1)
                                  : withOpacity(controlBackgroundColor(pal), 0.95));
        c.frame->date()->setText(ChartFormatters::dateTime(date, zone));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            auto& w = c.entry(i);
            w.dot->setColor(isLinked ? withOpacity(entries[i].color, 0.6) : entries[i].color);
            w.name->setText(entries[i].label);
            w.value->setText(formatValue(entries[i].point->value()));
            setLabelColor(w.value, isLinked ? withOpacity(entries[i].color, 0.7) : entries[i].color);
            w.box->setVisible(true);
        }
        // Entries left from a showing with more series are hidden and kept for reuse.
        for (std::size_t i = entries.size(); i < c.entries.size(); ++i) c.entries[i].box->setVisible(false);
        c.frame->unpin()->setVisible(isLinked && link().isPinOrigin);
        // Runs once texts and visibility are set, so the fitting sees the final content.
        c.frame->fitInto(width());
        c.frame->setVisible(true);
        return true;
    }

    compact_->frame->setVisible(false);
    auto& x = *expanded_;
    x.time->setText(ChartFormatters::time(date, zone));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto& w = x.entry(i);
        w.dot->setColor(entries[i].color);
        w.name->setText(entries[i].label);
        w.value->setText(formatValue(entries[i].point->value()));
        setLabelColor(w.value, entries[i].color);
        w.box->setVisible(true);
    }
    for (std::size_t i = entries.size(); i < x.entries.size(); ++i) x.entries[i].box->setVisible(false);

    // Rows keep the order of the list and stop at kMaxRows; nothing is sorted here, so the data
    // must arrive ranked. The disk branch needs no test for emptiness: the expanded form was
    // chosen and the other two lists have nothing to show.
    std::vector<ProcessRows::Row> rows;
    if (network && !network->empty()) {
        for (const auto& n : *network) {
            if (rows.size() == ProcessRows::kMaxRows) break;
            rows.push_back({QString::fromStdString(n.name),
                            {{QStringLiteral("↓") + formatByteCount(n.bytesIn), namedColor(NamedColor::blue)},
                             {QStringLiteral("↑") + formatByteCount(n.bytesOut), namedColor(NamedColor::cyan)}}});
        }
    } else if (processes && !processes->empty()) {
        for (const auto& s : *processes) {
            if (rows.size() == ProcessRows::kMaxRows) break;
            rows.push_back({QString::fromStdString(s.name),
                            {{QString::fromStdString(s.formattedMemory()), namedColor(NamedColor::orange)}}});
        }
    } else if (disk) {
        for (const auto& d : *disk) {
            if (rows.size() == ProcessRows::kMaxRows) break;
            rows.push_back({QString::fromStdString(d.name),
                            {{QStringLiteral("R ") + QString::fromStdString(d.formattedRead()),
                              namedColor(NamedColor::green)},
                             {QStringLiteral("W ") + QString::fromStdString(d.formattedWrite()),
                              namedColor(NamedColor::orange)}}});
        }
    }
    x.frame->processes()->setRows(rows);
    x.frame->unpin()->setVisible(link().pinnedDate.has_value() && link().isPinOrigin);
    x.frame->setVisible(true);
    return true;
}

void MultiSeriesLineChart::hideReadouts() {
    compact_->frame->setVisible(false);
    expanded_->frame->setVisible(false);
}

// The rule stands at the exact date, while each dot sits on its series' nearest sample and may lie
// beside the rule. Values go in unscaled. Indexing seriesData by lines_ is in range because
// redraw() never makes more lines than there are series.
void MultiSeriesLineChart::addHoverMarks(Date selected, std::vector<OverlayMark>& marks) const {
    marks.push_back(OverlayMark::rule(selected, withOpacity(secondaryColor(palette()), 0.5), 1, {4, 2}));
    for (std::size_t i = 0; i < lines_.size(); ++i)
        if (const ChartPoint* p = closestPoint(inputs_.seriesData[i], selected))
            marks.push_back(OverlayMark::point(p->date(), p->value(), seriesColor(static_cast<int>(i)), 60));
}

void MultiSeriesLineChart::addPinMarks(Date pinned, std::vector<OverlayMark>& marks) const {
    marks.push_back(OverlayMark::rule(pinned, withOpacity(accentColor(palette()), 0.7), 1.5, {6, 3}));
    for (std::size_t i = 0; i < lines_.size(); ++i)
        if (const ChartPoint* p = closestPoint(inputs_.seriesData[i], pinned))
            marks.push_back(OverlayMark::point(p->date(), p->value(), seriesColor(static_cast<int>(i)), 50));
}

// The reference points into inputs_, or to the static empty series when there is nothing to step
// through, so it must not be kept across setInputs(). On equal sizes the earlier series wins: 100,
// 120 and 120 points give the second.
const Series& MultiSeriesLineChart::cursorSamples() const {
    // The series with the most points: every sample time of the chart.
    static const Series none;
    const Series* best = &none;
    const std::size_t count = std::min(inputs_.seriesData.size(), lines_.size());
    for (std::size_t i = 0; i < count; ++i)
        if (inputs_.seriesData[i].size() > best->size()) best = &inputs_.seriesData[i];
    return *best;
}

}  // namespace tavro::dashboard::charts
