// CompactNetworkTable: the card of the processes that moved the most network
// data in the shown range, in the order given (largest total first):
//
//   icon  Top Network                        [12]
//   ───────────
//   Process              ↓ In   ↑ Out   Total
//   1 firefox           1.2G   40.1M    1.3G
//   ... (at most 8 rows; "No data" for an empty list)
//
// The total is the saturating 64-bit sum of in and out, so a crafted count
// near the 64-bit limit reads as the largest count rather than wrapping.
// Main thread only.
#pragma once

#include "Tavro/dashboard/views/section_widgets.h"
#include "helper-core/process_records.h"

#include <QAbstractTableModel>
#include <QWidget>

#include <cstdint>
#include <vector>

class QLabel;

namespace tavro::dashboard::views {

class CapsuleLabel;

// "%.1fG" of MB / 1024 from 1000 MB, "%.1fM" from 1 MB, else "%.0fK".
QString formatNetworkBytes(std::int64_t bytes);

class NetworkTableModel : public CompactTableModel {
    Q_OBJECT
public:
    enum Column { name, bytesIn, bytesOut, total, kColumnCount };
    static constexpr int kMaxRows = 8;

    explicit NetworkTableModel(QObject* parent = nullptr) : CompactTableModel(kColumnCount, kMaxRows, parent) {}
    void setProcesses(std::vector<core::ProcessNetworkInfo> processes);
    const std::vector<core::ProcessNetworkInfo>& processes() const { return processes_; }
    static std::int64_t totalBytes(const core::ProcessNetworkInfo& p);  // saturating

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    std::size_t entryCount() const override { return processes_.size(); }
    std::vector<core::ProcessNetworkInfo> processes_;
};

class CompactNetworkTable : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaximumWidth = 450;

    CompactNetworkTable(const QString& title, const QString& icon, const QColor& iconColor, QWidget* parent = nullptr);
    void setProcesses(std::vector<core::ProcessNetworkInfo> processes);

    NetworkTableModel* model() const { return model_; }
    CompactTableView* tableView() const { return view_; }
    QString countText() const;
    bool showsEmptyState() const;

private:
    NetworkTableModel* model_;
    CapsuleLabel* count_;
    QWidget* empty_;
    CompactTableView* view_;
};

}  // namespace tavro::dashboard::views
