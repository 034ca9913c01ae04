/*
 * Shows processes in a compact table that can be narrowed by how often each was seen and ordered
 * by average, peak or presence. The model keeps the list as it was given and a second list derived
 * from it by filterAndSortProcesses; new data, a new filter or a new sort mode recompute the
 * second one, which supplies the rows. The widget passes chip and header clicks to the model and
 * then shows either the table or a caption when no rows are left. The order of the given list
 * matters, since it stands for the ranking by average.
 */
#include "Tavro/dashboard/views/process_table.h"

#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/views/dashboard_format.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace tavro::dashboard::views {

using charts::NamedColor;
using charts::namedColor;
using charts::primaryColor;
using charts::secondaryColor;
using charts::withOpacity;

// processSortMode reads these texts back, so changing one also changes which strings it accepts.
// They are not the column titles: presence is "Presence" here and "Pres" in the header.
QString rawValue(ProcessSortMode mode) {
    switch (mode) {
    case ProcessSortMode::usage: return QStringLiteral("Avg");
    case ProcessSortMode::peak: return QStringLiteral("Peak");
    case ProcessSortMode::presence: return QStringLiteral("Presence");
    }
    return {};
}

// More than display text: filterAndSortProcesses compares it with impactLabel, so "Sustained",
// "Recurring" and "Spike" must be spelled the same in both, or the filter finds nothing.
QString rawValue(ProcessFilterMode mode) {
    switch (mode) {
    case ProcessFilterMode::all: return QStringLiteral("All");
    case ProcessFilterMode::sustained: return QStringLiteral("Sustained");
    case ProcessFilterMode::recurring: return QStringLiteral("Recurring");
    case ProcessFilterMode::spike: return QStringLiteral("Spike");
    }
    return {};
}

// The reverse of rawValue, found by trying the known modes. The match is exact, so "Avg" gives
// usage while "avg" gives nothing.
std::optional<ProcessSortMode> processSortMode(const QString& raw) {
    for (auto m : kProcessSortModes)
        if (rawValue(m) == raw) return m;
    return std::nullopt;
}

std::optional<ProcessFilterMode> processFilterMode(const QString& raw) {
    for (auto m : kProcessFilterModes)
        if (rawValue(m) == raw) return m;
    return std::nullopt;
}

// Uses the same colours as impactColor for the three classes, so a chip matches the badges of the
// rows it keeps. Change both together.
QColor chipColor(ProcessFilterMode mode, const QPalette& palette) {
    switch (mode) {
    case ProcessFilterMode::all: return secondaryColor(palette);
    case ProcessFilterMode::sustained: return namedColor(NamedColor::red);
    case ProcessFilterMode::recurring: return namedColor(NamedColor::orange);
    case ProcessFilterMode::spike: return namedColor(NamedColor::green);
    }
    return secondaryColor(palette);
}

// Share of samples in which the process appeared: 30 events in 120 samples give 25. Without
// samples the result is 0, which avoids a division by zero and puts the process under "Spike".
double presencePercent(const ProcessAggregate& p) {
    if (p.totalSamples < 1) return 0;
    return double(p.eventCount) / double(p.totalSamples) * 100;
}

// The lower bounds are inclusive: 75 is "Sustained" and 25 is "Recurring". The unrounded share
// decides, so 74.6 is shown as "75%" and still counts as "Recurring".
QString impactLabel(double presence) {
    if (presence >= 75.0) return QStringLiteral("Sustained");
    if (presence >= 25.0) return QStringLiteral("Recurring");
    return QStringLiteral("Spike");
}

QColor impactColor(const QString& label) {
    if (label == QLatin1String("Sustained")) return namedColor(NamedColor::red);
    if (label == QLatin1String("Recurring")) return namedColor(NamedColor::orange);
    if (label == QLatin1String("Spike")) return namedColor(NamedColor::green);
    return namedColor(NamedColor::gray);
}

std::vector<ProcessAggregate> filterAndSortProcesses(const std::vector<ProcessAggregate>& processes,
                                                     ProcessFilterMode filter, ProcessSortMode sort, bool isCPU) {
    std::vector<ProcessAggregate> out;
    out.reserve(processes.size());
    // For the filter "all" this is "All", which impactLabel never returns, so that case is tested
    // separately below.
    const QString wanted = rawValue(filter);
    for (const auto& p : processes) {
        if (filter == ProcessFilterMode::all || impactLabel(presencePercent(p)) == wanted) out.push_back(p);
    }
    switch (sort) {
    // Nothing is sorted here: the given order is taken as the ranking by average, so callers must
    // pass the list in that order.
    case ProcessSortMode::usage: break;
    case ProcessSortMode::peak:
        // Largest first. The stable sort leaves processes with equal peaks in the given order, so
        // ties do not jump about between refreshes.
        std::stable_sort(out.begin(), out.end(), [isCPU](const ProcessAggregate& a, const ProcessAggregate& b) {
            return isCPU ? a.peakCPU > b.peakCPU : a.peakMemoryMB > b.peakMemoryMB;
        });
        break;
    case ProcessSortMode::presence:
        std::stable_sort(out.begin(), out.end(), [](const ProcessAggregate& a, const ProcessAggregate& b) {
            return presencePercent(a) > presencePercent(b);
        });
        break;
    }
    return out;
}

// --- ProcessTableModel -------------------------------------------------------------

ProcessTableModel::ProcessTableModel(Config config, QObject* parent)
    : CompactTableModel(kColumnCount, kMaxRows, parent), config_(std::move(config)) {}

void ProcessTableModel::setProcesses(std::vector<ProcessAggregate> processes) {
    // A full reset, since rows may come, go or move; views drop their selection and persistent
    // indexes. The current filter and sort mode are applied to the new list.
    beginResetModel();
    all_ = std::move(processes);
    ordered_ = filterAndSortProcesses(all_, filter_, sort_, config_.isCPU);
    endResetModel();
}

void ProcessTableModel::setSortMode(ProcessSortMode mode) {
    if (mode == sort_) return;
    sort_ = mode;
    // Sorting keeps the same set of records, so the rows are moved rather than reset and a view
    // can keep its selection. The header is announced separately because it highlights the active
    // column.
    reorder();
    emit headerDataChanged(Qt::Horizontal, 0, kColumnCount - 1);
}

void ProcessTableModel::setFilterMode(ProcessFilterMode mode) {
    // Choosing the current filter again returns here, so views are not reset for nothing.
    if (mode == filter_) return;
    filter_ = mode;
    beginResetModel();  // the number of rows changes
    ordered_ = filterAndSortProcesses(all_, filter_, sort_, config_.isCPU);
    endResetModel();
}

// Recomputes the order and carries persistent indexes along by record id. If the record at row 0
// ends up at row 3, an index to row 0 becomes one to row 3 in the same column.
void ProcessTableModel::reorder() {
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    std::vector<RecordId> ids;
    ids.reserve(before.size());
    // The ids must be read before ordered_ is replaced, as the old row numbers mean nothing
    // afterwards.
    for (const auto& i : before) ids.push_back(ordered_[std::size_t(i.row())].id);
    ordered_ = filterAndSortProcesses(all_, filter_, sort_, config_.isCPU);
    QModelIndexList after;
    after.reserve(before.size());
    for (std::size_t k = 0; k < std::size_t(before.size()); ++k) {
        int row = -1;
        for (int r = 0; r < rowCount(); ++r) {
            if (ordered_[std::size_t(r)].id == ids[k]) {
                row = r;
                break;
            }
        }
        // A record not found among the rows gets an invalid index, so nothing goes on pointing at
        // a different process. Both lists must have the same length and order for
        // changePersistentIndexList.
        after.push_back(row < 0 ? QModelIndex() : index(row, before[qsizetype(k)].column()));
    }
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void ProcessTableModel::refreshTexts() {
    // Only the average and peak texts come from the formatters, so only those columns are
    // announced. Without rows there would be no valid index to name.
    if (rowCount() > 0) emit dataChanged(index(0, average), index(rowCount() - 1, peak), {Qt::DisplayRole});
}

QVariant ProcessTableModel::data(const QModelIndex& index, int role) const {
    if (!ownIndex(index)) return {};
    // The row indexes ordered_ directly, so the check above has to come first.
    const ProcessAggregate& p = ordered_[std::size_t(index.row())];
    const int column = index.column();
    const QPalette pal = QGuiApplication::palette();
    const double share = presencePercent(p);
    switch (role) {
    case Qt::DisplayRole:
        switch (column) {
        case name: return QString::fromStdString(p.name);
        // Calling an empty std::function would throw, so a missing formatter gives an empty text.
        case average: return config_.valueFormatter ? config_.valueFormatter(p) : QString();
        case peak: return config_.peakFormatter ? config_.peakFormatter(p) : QString();
        case presence: return cFormat("%.0f%%", share);
        case impact: return impactLabel(share);
        }
        break;
    // Plain values instead of display text, so that 9 ranks below 10, which a comparison of
    // strings would get wrong.
    case tablerole::sort:
        switch (column) {
        case name: return QString::fromStdString(p.name);
        case average: {
            // The given order: earlier entries rank higher.
            const auto it = std::find_if(all_.begin(), all_.end(), [&](const auto& e) { return e.id == p.id; });
            // The position in the given list, negated so that a larger value means a higher rank:
            // the first entry gives 0, the third -2. It does not depend on the current filter or
            // sort mode.
            return -double(it - all_.begin());
        }
        case peak: return config_.isCPU ? p.peakCPU : p.peakMemoryMB;
        case presence: return share;
        // Repeats the bounds of impactLabel as numbers, so both must be changed together.
        case impact: return share >= 75 ? 2 : share >= 25 ? 1 : 0;
        }
        break;
    case tablerole::rank:
        // Counts from 1 in the order shown, so a process's rank changes with the filter and the
        // sort mode.
        if (column == name) return index.row() + 1;
        break;
    case tablerole::badge:
        if (column == impact) return impactColor(impactLabel(share));
        break;
    case Qt::ToolTipRole:
        if (column == name) return plainToolTip(QString::fromStdString(p.name));
        break;
    case Qt::AccessibleTextRole:
        return data(index, Qt::DisplayRole);
    case Qt::TextAlignmentRole:
        if (column == name) return int(Qt::AlignLeft | Qt::AlignVCenter);
        if (column == impact) return int(Qt::AlignCenter);
        return int(Qt::AlignRight | Qt::AlignVCenter);
    case Qt::FontRole: {
        if (column == name) return charts::styledFont({11, QFont::Normal, false});
        // The column the table is sorted by is set in bolder type; the foreground colours below
        // follow the same rule.
        const bool strong = (column == average && sort_ == ProcessSortMode::usage) ||
                            (column == peak && sort_ == ProcessSortMode::peak) ||
                            (column == presence && sort_ == ProcessSortMode::presence);
        return charts::styledFont({10, strong ? QFont::DemiBold : QFont::Normal, false});
    }
    case Qt::ForegroundRole:
        switch (column) {
        case name: return primaryColor(pal);
        case average: return sort_ == ProcessSortMode::usage ? config_.iconColor : primaryColor(pal);
        case peak: return sort_ == ProcessSortMode::peak ? config_.iconColor : secondaryColor(pal);
        case presence: return sort_ == ProcessSortMode::presence ? namedColor(NamedColor::blue) : secondaryColor(pal);
        default: break;
        }
        break;
    default: break;
    }
    return {};
}

// The single place that ties columns to sort modes. Name and impact have none, so a click on their
// headers changes nothing.
std::optional<ProcessSortMode> ProcessTableModel::sortModeOf(int column) {
    switch (column) {
    case average: return ProcessSortMode::usage;
    case peak: return ProcessSortMode::peak;
    case presence: return ProcessSortMode::presence;
    default: return std::nullopt;
    }
}

QVariant ProcessTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= kColumnCount) return {};
    const auto mode = sortModeOf(section);
    switch (role) {
    case Qt::DisplayRole:
        switch (section) {
        case name: return QStringLiteral("Process");
        case average: return QStringLiteral("Avg");
        case peak: return QStringLiteral("Peak");
        case presence: return QStringLiteral("Pres");
        case impact: return QStringLiteral("Impact");
        }
        break;
    case Qt::TextAlignmentRole:
        if (section == name) return int(Qt::AlignLeft | Qt::AlignVCenter);
        if (section == impact) return int(Qt::AlignCenter);
        return int(Qt::AlignRight | Qt::AlignVCenter);
    case Qt::ForegroundRole: {
        const QPalette pal = QGuiApplication::palette();
        // The active column gets the full text colour, the others a fainter one. setSortMode
        // announces the header so that this is read again.
        if (mode && *mode == sort_) return primaryColor(pal);
        return withOpacity(secondaryColor(pal), 0.8);
    }
    case tablerole::activeSort: return mode.has_value() && *mode == sort_;
    default: break;
    }
    return {};
}

// The requested direction is ignored: each mode has one fixed order, highest first.
void ProcessTableModel::sort(int column, Qt::SortOrder) {
    if (const auto mode = sortModeOf(column)) setSortMode(*mode);
}

// --- CompactProcessTable -----------------------------------------------------------

CompactProcessTable::CompactProcessTable(const QString& title, const QString& icon, const QColor& iconColor,
                                         ProcessTableModel::Formatter valueFormatter,
                                         ProcessTableModel::Formatter peakFormatter, bool isCPU, QWidget* parent)
    : QWidget(parent) {
    model_ = new ProcessTableModel({iconColor, std::move(valueFormatter), std::move(peakFormatter), isCPU}, this);
    const QPalette pal = palette();
    setAccessibleName(title);

    auto [surface, column] = fillWithPanel(this);

    auto* titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(12, 8, 12, 8);
    titleRow->setSpacing(6);
    titleRow->addWidget(new SymbolLabel(icon, iconColor, 11, surface));
    title_ = textLabel({12, QFont::DemiBold, false}, primaryColor(pal), title, surface);
    titleRow->addWidget(title_);
    titleRow->addStretch(1);
    column->addLayout(titleRow);

    auto* chipRow = new QHBoxLayout;
    chipRow->setContentsMargins(12, 0, 12, 8);
    chipRow->setSpacing(4);
    for (auto mode : kProcessFilterModes) {
        auto* c = new FilterChip(rawValue(mode), chipColor(mode, pal), surface);
        c->setSelected(mode == ProcessFilterMode::all);
        connect(c, &QAbstractButton::clicked, this, [this, mode] { setFilterMode(mode); });
        // Indexed by the enum's value, so the values must start at 0 and stay within the array;
        // setFilterMode finds the chips the same way.
        chips_[std::size_t(mode)] = c;
        chipRow->addWidget(c);
    }
    chipRow->addStretch(1);
    column->addLayout(chipRow);
    column->addWidget(dividerLine(Qt::Horizontal, surface));

    emptyBox_ = paddedCaption({}, 20, &empty_, surface);
    column->addWidget(emptyBox_);

    view_ = new CompactTableView(surface);
    view_->setColumns({{0}, {44}, {44}, {38}, {58 + CompactTableView::kSideInset}});
    view_->setModel(model_);
    view_->setAccessibleName(title);
    connect(view_->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int section) {
        if (const auto mode = ProcessTableModel::sortModeOf(section)) setSortMode(*mode);
    });
    column->addWidget(view_);
    column->addStretch(1);

    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    // Comes last because it needs the caption, its box and the view, and a new table has to start
    // with its caption rather than an empty grid.
    showContent();
}

void CompactProcessTable::setProcesses(std::vector<ProcessAggregate> processes) {
    model_->setProcesses(std::move(processes));
    showContent();
}

// Sorting never changes the number of rows, so the choice between table and caption stands and
// showContent is not needed.
void CompactProcessTable::setSortMode(ProcessSortMode mode) { model_->setSortMode(mode); }

void CompactProcessTable::setFilterMode(ProcessFilterMode mode) {
    model_->setFilterMode(mode);
    // Every chip is set from the mode, so exactly one ends up selected, even when the selected
    // chip is clicked again.
    for (auto m : kProcessFilterModes) chips_[std::size_t(m)]->setSelected(m == mode);
    showContent();
}

void CompactProcessTable::showContent() {
    QString text;
    // No data at all is tested first. The second text is for a filter that leaves nothing, such as
    // "No spike processes"; it cannot come up for "All", which drops no process.
    if (model_->processes().empty()) text = QStringLiteral("No data");
    else if (model_->filteredAndSortedProcesses().empty())
        text = QStringLiteral("No ") + rawValue(model_->filterMode()).toLower() + QStringLiteral(" processes");
    empty_->setText(text);
    emptyBox_->setVisible(!text.isEmpty());
    view_->setVisible(text.isEmpty());
}

// isHidden tells whether the box itself was hidden. isVisible would also be false while the window
// is not yet shown, and the text would be missed.
QString CompactProcessTable::emptyText() const { return emptyBox_->isHidden() ? QString() : empty_->text(); }

QString CompactProcessTable::title() const { return title_->text(); }

}  // namespace tavro::dashboard::views
