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
    QWidget* box = nullptr;
    Dot* dot = nullptr;
    QLabel* name = nullptr;
    QLabel* value = nullptr;
};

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

struct Entry {
    QString label;
    QColor color;
    const ChartPoint* point;
};

}  // namespace

// The one-line read-out, for points without process lists.
// In a narrow chart the date goes above the values.
struct MultiSeriesLineChart::Compact {
    ReadoutFrame* frame;
    QBoxLayout* outer;
    QLabel* date;
    QWidget* values;
    QHBoxLayout* row;
    std::vector<EntryWidgets> entries;
    UnpinButton* unpin;

    explicit Compact(MultiSeriesLineChart* chart) {
        frame = new ReadoutFrame(chart);
        frame->setRadius(6);
        frame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        outer = new QBoxLayout(QBoxLayout::LeftToRight, frame);
        outer->setContentsMargins(10, 4, 10, 4);
        outer->setSpacing(12);
        date = makeLabel({11, QFont::Normal, true}, secondaryColor(chart->palette()), frame);
        outer->addWidget(date, 0, Qt::AlignLeft | Qt::AlignVCenter);
        values = new QWidget(frame);
        row = new QHBoxLayout(values);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(12);
        unpin = new UnpinButton(14, secondaryColor(chart->palette()), values);
        row->addWidget(unpin, 0, Qt::AlignVCenter);
        outer->addWidget(values, 0, Qt::AlignLeft | Qt::AlignVCenter);
    }
    EntryWidgets& entry(std::size_t i) {
        while (entries.size() <= i) {
            auto e = makeEntry(values, 4, {11, QFont::DemiBold, true});
            row->insertWidget(row->indexOf(unpin), e.box, 0, Qt::AlignVCenter);
            entries.push_back(e);
        }
        return entries[i];
    }
    // Its height in the narrow layout, date above values, with one entry.
    int tallestHeight() {
        entry(0);
        const auto direction = outer->direction();
        const int spacing = outer->spacing();
        outer->setDirection(QBoxLayout::TopToBottom);
        outer->setSpacing(2);
        const int height = outer->sizeHint().height();
        outer->setDirection(direction);
        outer->setSpacing(spacing);
        return height;
    }
    void fitInto(int width) {
        outer->setDirection(QBoxLayout::LeftToRight);
        outer->setSpacing(12);
        if (outer->sizeHint().width() > width) {
            outer->setDirection(QBoxLayout::TopToBottom);
            outer->setSpacing(2);
        }
    }
};

// The read-out with values on the left and a ranked process list.
struct MultiSeriesLineChart::Expanded {
    ReadoutFrame* frame;
    QWidget* values;
    QVBoxLayout* valuesColumn;
    QLabel* time;
    std::vector<EntryWidgets> entries;
    ProcessRows* processes;
    UnpinButton* unpin;

    explicit Expanded(MultiSeriesLineChart* chart) {
        const QPalette& pal = chart->palette();
        frame = new ReadoutFrame(chart);
        frame->setRadius(8);
        frame->setFill(withOpacity(controlBackgroundColor(pal), 0.95));
        frame->setOutline(withOpacity(secondaryColor(pal), 0.2));
        frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        auto* row = new QHBoxLayout(frame);
        row->setContentsMargins(10, 6, 10, 6);
        row->setSpacing(0);
        values = new QWidget(frame);
        values->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        valuesColumn = new QVBoxLayout(values);
        valuesColumn->setContentsMargins(0, 0, 0, 0);
        valuesColumn->setSpacing(2);
        time = makeLabel({11, QFont::DemiBold, false}, primaryColor(pal), values);
        valuesColumn->addWidget(time);
        valuesColumn->addStretch(1);
        row->addWidget(values, 0, Qt::AlignVCenter);
        auto* divider = new QFrame(frame);
        divider->setFrameShape(QFrame::VLine);
        divider->setFixedHeight(50);
        divider->setStyleSheet(QStringLiteral("color: %1").arg(withOpacity(secondaryColor(pal), 0.5).name(QColor::HexArgb)));
        row->addSpacing(8);
        row->addWidget(divider, 0, Qt::AlignVCenter);
        row->addSpacing(8);
        processes = new ProcessRows(frame);
        processes->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        row->addWidget(processes, 1, Qt::AlignVCenter);
        unpin = new UnpinButton(16, withOpacity(secondaryColor(pal), 0.6), frame);
        row->addSpacing(8);
        row->addWidget(unpin, 0, Qt::AlignVCenter);
    }
    EntryWidgets& entry(std::size_t i) {
        while (entries.size() <= i) {
            auto e = makeEntry(values, 2, {11, QFont::Medium, false});
            valuesColumn->insertWidget(static_cast<int>(entries.size()) + 1, e.box);
            entries.push_back(e);
        }
        return entries[i];
    }
};

MultiSeriesLineChart::MultiSeriesLineChart(QWidget* parent) : ChartViewBase(DragLabel::Form::standard, parent) {
    showLegend();
    compact_ = std::make_unique<Compact>(this);
    expanded_ = std::make_unique<Expanded>(this);
    addReadout(compact_->frame, false);
    addReadout(expanded_->frame, true);
    connect(compact_->unpin, &QToolButton::clicked, this, [this] {
        if (auto onPin = link().onPinDate) onPin(std::nullopt);
    });
    connect(expanded_->unpin, &QToolButton::clicked, this, [this] {
        if (auto onPin = link().onPinDate) onPin(std::nullopt);
    });
    setHeaderBottomPadding(4);

    setInputs({});
}

MultiSeriesLineChart::~MultiSeriesLineChart() = default;

QString MultiSeriesLineChart::formatValue(double value) { return formatLineValue(value); }

QColor MultiSeriesLineChart::seriesColor(int index) const {
    if (index >= 0 && static_cast<std::size_t>(index) < inputs_.seriesColors.size() &&
        inputs_.seriesColors[index].isValid())
        return inputs_.seriesColors[index];
    return defaultSeriesColor();
}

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
    const std::size_t count = std::min(inputs_.seriesData.size(), inputs_.seriesLabels.size());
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
    }

    // The value axis first: large byte rates are drawn in thousands or millions.
    if (inputs_.yDomain) {
        setValueAxis(*inputs_.yDomain, 3);
    } else {
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (std::size_t i = 0; i < count; ++i)
            for (const auto& p : inputs_.seriesData[i]) {
                if (!std::isfinite(p.value())) continue;
                lo = std::min(lo, p.value());
                hi = std::max(hi, p.value());
            }
        auto [range, ticks] = automaticValueRange(std::isfinite(lo) ? lo : 0, std::isfinite(hi) ? hi : 0);
        setValueAxis(range, ticks, true);
    }
    const double scale = valueScale();

    std::optional<DateRange> domain;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& series = inputs_.seriesData[i];
        QList<QPointF> points;
        points.reserve(static_cast<qsizetype>(series.size()));
        for (const auto& p : series) {
            if (!std::isfinite(p.value())) continue;
            points.append(QPointF(static_cast<double>(toMSecsSinceEpoch(p.date())), p.value() / scale));
        }
        auto* line = lines_[i];
        line->setName(inputs_.seriesLabels[i]);
        // Bevel joins: round ones cost a curve at every one of 2,000 points.
        line->setPen(QPen(seriesColor(static_cast<int>(i)), 2, Qt::SolidLine, Qt::FlatCap, Qt::BevelJoin));
        line->replace(points);
        line->setPointsVisible(points.size() == 1);  // a lone sample draws no line
        if (!series.empty()) {
            const Date first = series.front().date(), last = series.back().date();
            if (!domain) domain = DateRange{first, last};
            domain->lower = std::min(domain->lower, first);
            domain->upper = std::max(domain->upper, last);
        }
    }
    setTimeDomain(domain);
    refreshInteraction();
}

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
    const bool expanded = (network && !network->empty()) || (processes && !processes->empty()) ||
                          (disk && !disk->empty());
    const auto& zone = link().sourceTimezone;
    const QPalette& pal = palette();

    if (!expanded) {
        expanded_->frame->setVisible(false);
        auto& c = *compact_;
        c.frame->setFill(isLinked ? withOpacity(accentColor(pal), 0.1)
                                  : withOpacity(controlBackgroundColor(pal), 0.95));
        c.date->setText(ChartFormatters::dateTime(date, zone));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            auto& w = c.entry(i);
            w.dot->setColor(isLinked ? withOpacity(entries[i].color, 0.6) : entries[i].color);
            w.name->setText(entries[i].label);
            w.value->setText(formatValue(entries[i].point->value()));
            setLabelColor(w.value, isLinked ? withOpacity(entries[i].color, 0.7) : entries[i].color);
            w.box->setVisible(true);
        }
        for (std::size_t i = entries.size(); i < c.entries.size(); ++i) c.entries[i].box->setVisible(false);
        c.unpin->setVisible(isLinked && link().isPinOrigin);
        c.fitInto(width());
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
    x.processes->setRows(rows);
    x.unpin->setVisible(link().pinnedDate.has_value() && link().isPinOrigin);
    x.frame->setVisible(true);
    return true;
}

int MultiSeriesLineChart::tallestReadoutHeight(QWidget* readout) const {
    if (readout == compact_->frame) return compact_->tallestHeight();
    return ChartViewBase::tallestReadoutHeight(readout);
}

void MultiSeriesLineChart::hideReadouts() {
    compact_->frame->setVisible(false);
    expanded_->frame->setVisible(false);
}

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

}  // namespace tavro::dashboard::charts
