/*
 * Builds a card that lists processes with their received, sent and summed network bytes.
 * CompactNetworkTable::setProcesses takes in new data: it updates the count capsule, hands the
 * list to the NetworkTableModel and swaps the table with the "No data" caption. The model then
 * answers the view cell by cell from its own list, with text for display and raw numbers for
 * sorting. Both come from the same byte count, so the order matches the figures shown.
 */
#include "Tavro/dashboard/views/network_table.h"

#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/data/chart_types.h"
#include "Tavro/dashboard/views/dashboard_format.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tavro::dashboard::views {

using charts::NamedColor;
using charts::namedColor;
using charts::primaryColor;
using charts::secondaryColor;
using charts::withOpacity;

QString formatNetworkBytes(std::int64_t bytes) {
    const double kb = double(bytes) / 1024;
    const double mb = kb / 1024;
    if (mb >= 1000) return cFormat("%.1fG", mb / 1024);
    if (mb >= 1) return cFormat("%.1fM", mb);
    return cFormat("%.0fK", kb);
}

std::int64_t NetworkTableModel::totalBytes(const core::ProcessNetworkInfo& p) { return saturatingAdd(p.bytesIn, p.bytesOut); }

void NetworkTableModel::setProcesses(std::vector<core::ProcessNetworkInfo> processes) {
    // The list changes between the two reset calls, so attached views drop their old indexes and
    // read the row count again. Changed outside them, a view could ask for rows that are gone.
    beginResetModel();
    processes_ = std::move(processes);
    endResetModel();
}

QVariant NetworkTableModel::data(const QModelIndex& index, int role) const {
    // Must come first, as the subscript below does no bounds check.
    if (!ownIndex(index)) return {};
    const auto& p = processes_[std::size_t(index.row())];
    const int column = index.column();
    // The name column would fall through to the total here, so callers deal with it first.
    auto bytesOf = [&](int c) -> std::int64_t {
        return c == bytesIn ? p.bytesIn : c == bytesOut ? p.bytesOut : totalBytes(p);
    };
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        if (column == name) return QString::fromStdString(p.name);
        return formatNetworkBytes(bytesOf(column));
    case tablerole::sort:
        if (column == name) return QString::fromStdString(p.name);
        // A raw number, because as text "900K" would sort after "1.2G". The cast is there since
        // std::int64_t is long on some platforms, which matches no single QVariant constructor.
        return qlonglong(bytesOf(column));
    case tablerole::rank:
        // Position in the given list, counted from 1; the figure columns have no rank and return
        // an empty variant.
        if (column == name) return index.row() + 1;
        break;
    case Qt::ToolTipRole:
        if (column == name) return plainToolTip(QString::fromStdString(p.name));
        break;
    case Qt::TextAlignmentRole:
        return int(column == name ? (Qt::AlignLeft | Qt::AlignVCenter) : (Qt::AlignRight | Qt::AlignVCenter));
    case Qt::FontRole: return charts::styledFont({10, QFont::Medium, true});
    case Qt::ForegroundRole: {
        // Read on each query, so cells pick up a changed palette at their next repaint.
        const QPalette pal = QGuiApplication::palette();
        switch (column) {
        case name: return primaryColor(pal);
        case bytesIn: return namedColor(NamedColor::blue);
        case bytesOut: return namedColor(NamedColor::cyan);
        default: return secondaryColor(pal);
        }
    }
    default: break;
    }
    return {};
}

QVariant NetworkTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= kColumnCount) return {};
    switch (role) {
    case Qt::DisplayRole:
        switch (section) {
        case name: return QStringLiteral("Process");
        case bytesIn: return QStringLiteral("\u2193 In");
        case bytesOut: return QStringLiteral("\u2191 Out");
        case total: return QStringLiteral("Total");
        }
        break;
    case Qt::TextAlignmentRole:
        return int(section == name ? (Qt::AlignLeft | Qt::AlignVCenter) : (Qt::AlignRight | Qt::AlignVCenter));
    case Qt::ForegroundRole: return withOpacity(secondaryColor(QGuiApplication::palette()), 0.8);
    default: break;
    }
    return {};
}

CompactNetworkTable::CompactNetworkTable(const QString& title, const QString& icon, const QColor& iconColor, QWidget* parent)
    : QWidget(parent), model_(new NetworkTableModel(this)) {
    const QPalette pal = palette();
    setAccessibleName(title);
    setMaximumWidth(kMaximumWidth);
    auto [surface, column] = fillWithPanel(this);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 10, 12, 10);
    header->setSpacing(6);
    header->addWidget(new SymbolLabel(icon, iconColor, 11, surface));
    header->addWidget(textLabel({12, QFont::DemiBold, false}, primaryColor(pal), title, surface));
    header->addStretch(1);
    count_ = new CapsuleLabel({10, QFont::Medium, false}, secondaryColor(pal), withOpacity(secondaryColor(pal), 0.1), 6, 2,
                              surface);
    header->addWidget(count_);
    column->addLayout(header);
    column->addWidget(dividerLine(Qt::Horizontal, surface));

    QLabel* text = nullptr;
    empty_ = paddedCaption(QStringLiteral("No data"), 20, &text, surface);
    column->addWidget(empty_);

    view_ = new CompactTableView(surface);
    view_->setColumns({{0}, {55}, {55}, {55 + CompactTableView::kSideInset}});
    view_->setModel(model_);
    // Header clicks do not sort, which keeps the rows in the order given.
    view_->horizontalHeader()->setSectionsClickable(false);
    view_->setAccessibleName(title);
    column->addWidget(view_);
    column->addStretch(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    // Starts in the empty state. It needs the capsule, the caption and the view, so it stays after
    // their creation.
    setProcesses({});
}

void CompactNetworkTable::setProcesses(std::vector<core::ProcessNetworkInfo> processes) {
    // Taken before the list is moved into the model, after which its size is no longer known here.
    const bool empty = processes.empty();
    // Counts the whole list, so it can exceed the rows shown, which kMaxRows limits.
    count_->setText(QString::number(qulonglong(processes.size())));
    count_->setAccessibleName(count_->text() + QStringLiteral(" processes"));
    model_->setProcesses(std::move(processes));
    empty_->setVisible(empty);
    view_->setVisible(!empty);
}

QString CompactNetworkTable::countText() const { return count_->text(); }

// isHidden() reads the caption's own flag, so the answer holds even while the card is not on
// screen.
bool CompactNetworkTable::showsEmptyState() const { return !empty_->isHidden(); }

}  // namespace tavro::dashboard::views
