// CompactProcessTable: the card of the heaviest processes of the shown range
// for one metric (CPU or memory). Each process falls into an impact class by
// its presence, the share of the range's samples that listed it:
// "Sustained" from 75 %, "Recurring" from 25 %, else "Spike". Chips narrow
// the list to one class, the "Avg", "Peak" and "Pres" headers order it
// (always highest first, stable), and the first 10 processes are shown.
//
//   title row     icon  title
//   chip row      All  Sustained  Recurring  Spike
//   ───────────
//   Process               Avg▾   Peak   Pres   Impact
//   1 firefox           12.3%  40.1%    98%  [Sustained]
//   ...                                   (or "No data" / "No spike processes")
//
// ProcessTableModel holds the list and the two choices; it is an ordinary
// table model (display texts, tablerole::sort keys, sort()), so the view is a
// plain CompactTableView over it. Main thread only.
#pragma once

#include "Tavro/dashboard/data/chart_types.h"
#include "Tavro/dashboard/views/section_widgets.h"

#include <QAbstractTableModel>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <vector>

class QLabel;

namespace tavro::dashboard::views {

enum class ProcessSortMode { usage, peak, presence };
enum class ProcessFilterMode { all, sustained, recurring, spike };

inline constexpr std::array<ProcessSortMode, 3> kProcessSortModes{ProcessSortMode::usage, ProcessSortMode::peak,
                                                                    ProcessSortMode::presence};
inline constexpr std::array<ProcessFilterMode, 4> kProcessFilterModes{
    ProcessFilterMode::all, ProcessFilterMode::sustained, ProcessFilterMode::recurring, ProcessFilterMode::spike};

// Raw values: "Avg", "Peak", "Presence"; "All", "Sustained", "Recurring", "Spike".
QString rawValue(ProcessSortMode mode);
QString rawValue(ProcessFilterMode mode);
std::optional<ProcessSortMode> processSortMode(const QString& raw);
std::optional<ProcessFilterMode> processFilterMode(const QString& raw);
QColor chipColor(ProcessFilterMode mode, const QPalette& palette);

// eventCount / totalSamples × 100; 0 without samples.
double presencePercent(const ProcessAggregate& process);
// "Sustained" (≥ 75), "Recurring" (≥ 25) or "Spike".
QString impactLabel(double presence);
// Red, orange, green for the three labels; gray for any other text.
QColor impactColor(const QString& label);

// The list narrowed to `filter` and ordered by `sort` (stable, highest
// first; `usage` keeps the given order), before the cut to 10 rows.
std::vector<ProcessAggregate> filterAndSortProcesses(const std::vector<ProcessAggregate>& processes,
                                                     ProcessFilterMode filter, ProcessSortMode sort, bool isCPU);

class ProcessTableModel : public CompactTableModel {
    Q_OBJECT
public:
    enum Column { name, average, peak, presence, impact, kColumnCount };
    static constexpr int kMaxRows = 10;
    using Formatter = std::function<QString(const ProcessAggregate&)>;

    struct Config {
        QColor iconColor;          // the accent of the sort column's figures
        Formatter valueFormatter;  // "Avg" cell
        Formatter peakFormatter;   // "Peak" cell
        bool isCPU = true;         // the peak order uses peakCPU, else peakMemoryMB
    };

    explicit ProcessTableModel(Config config, QObject* parent = nullptr);

    void setProcesses(std::vector<ProcessAggregate> processes);
    const std::vector<ProcessAggregate>& processes() const { return all_; }
    // The filtered and ordered list, before the cut to kMaxRows.
    const std::vector<ProcessAggregate>& filteredAndSortedProcesses() const { return ordered_; }

    ProcessSortMode sortMode() const { return sort_; }
    ProcessFilterMode filterMode() const { return filter_; }
    void setSortMode(ProcessSortMode mode);
    void setFilterMode(ProcessFilterMode mode);
    // The formatters' texts may have changed (CPU normalisation): repaint them.
    void refreshTexts();

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    // Orders by the "Avg" (the given order), "Peak" or "Pres" column, always
    // highest first (the order argument is not used); other columns are ignored.
    void sort(int column, Qt::SortOrder order = Qt::DescendingOrder) override;
    static std::optional<ProcessSortMode> sortModeOf(int column);

private:
    std::size_t entryCount() const override { return ordered_.size(); }
    void reorder();

    Config config_;
    std::vector<ProcessAggregate> all_;
    std::vector<ProcessAggregate> ordered_;
    ProcessSortMode sort_ = ProcessSortMode::usage;
    ProcessFilterMode filter_ = ProcessFilterMode::all;
};

class CompactProcessTable : public QWidget {
    Q_OBJECT
public:
    CompactProcessTable(const QString& title, const QString& icon, const QColor& iconColor,
                        ProcessTableModel::Formatter valueFormatter, ProcessTableModel::Formatter peakFormatter,
                        bool isCPU, QWidget* parent = nullptr);

    void setProcesses(std::vector<ProcessAggregate> processes);
    void refreshTexts() { model_->refreshTexts(); }

    ProcessTableModel* model() const { return model_; }
    CompactTableView* tableView() const { return view_; }
    FilterChip* chip(ProcessFilterMode mode) const { return chips_[std::size_t(mode)]; }
    // The chips and headers act through these.
    void setSortMode(ProcessSortMode mode);
    void setFilterMode(ProcessFilterMode mode);
    // "No data", "No spike processes", ...; empty while rows are shown.
    QString emptyText() const;
    QWidget* emptyState() const { return emptyBox_; }
    QString title() const;

private:
    void showContent();

    ProcessTableModel* model_;
    QLabel* title_;
    std::array<FilterChip*, 4> chips_{};
    QWidget* emptyBox_;
    QLabel* empty_;
    CompactTableView* view_;
};

}  // namespace tavro::dashboard::views
