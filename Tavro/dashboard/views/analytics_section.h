// AnalyticsSection: the framed block of the dashboard page that sums up the
// shown range (the zoom range while zoomed, else everything loaded):
//
//   ▤ Analytics
//   ───────────────────────────────────────────────────────────────────
//   CPU          MEMORY        EVENTS          NETWORK        ★ TOP CONSUMER
//   Avg  Peak    Avg  Peak     Thermal Press.  In     Out     firefox
//   ───────────────────────────────────────────────────────────────────
//   [Top CPU]  [Top Memory]  [Top Network]  [Alert History]
//
// Every figure follows the zoom except the CPU average, which is always the
// whole range's. CPU figures of processes are shown per core while the
// model's normalizeCPU is on (divided by the latest sample's CPU count when
// it is at least 1, else by 8); system-wide figures never are. The alert
// history gets the model's alerts, which the zoom does not filter (and which
// are none while picked files are shown).
//
// The section re-renders from the model's signals; the tables and the alert
// history keep their own sort, filter and open card meanwhile. Main thread only.
#pragma once

#include "Tavro/dashboard/data/dashboard_view_model.h"
#include "Tavro/dashboard/views/alert_history.h"
#include "Tavro/dashboard/views/dashboard_format.h"

#include <QWidget>

#include <array>
#include <functional>
#include <optional>

class QGridLayout;
class QLabel;

namespace tavro::ui {
class ElidedLabel;
}

namespace tavro::dashboard::views {

class CompactNetworkTable;
class CompactProcessTable;
class SymbolLabel;

// One summary card's contents.
struct SummaryFigure {
    QString label;
    QString value;
    QColor color;
    bool operator==(const SummaryFigure&) const = default;
};

struct SummaryStatCardModel {
    QString icon;
    QColor iconColor;
    QString title;  // shown upper-cased
    SummaryFigure primary;
    SummaryFigure secondary;
    std::optional<QString> detail;
    bool operator==(const SummaryStatCardModel&) const = default;
};

class SummaryStatCard : public QWidget {
    Q_OBJECT
public:
    explicit SummaryStatCard(QWidget* parent = nullptr);
    void setModel(const SummaryStatCardModel& model);
    const SummaryStatCardModel& model() const { return model_; }
    QString titleText() const;
    QLabel* primaryValueLabel() const { return values_[0]; }

private:
    SummaryStatCardModel model_;
    SymbolLabel* icon_;
    QLabel* title_;
    std::array<QLabel*, 2> captions_{};
    std::array<QLabel*, 2> values_{};
    QLabel* detail_;
};

class TopConsumerCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int kEmptyHeight = 32;
    explicit TopConsumerCard(QWidget* parent = nullptr);
    void render(const DashboardViewModel& model);
    bool showsConsumer() const;
    QString nameText() const;
    QString cpuText() const;

private:
    QWidget* consumer_;
    QWidget* none_;
    ui::ElidedLabel* name_;
    QLabel* cpu_;
    QWidget* memoryGroup_;
    QLabel* memory_;
};

class SummaryStatsRow : public QWidget {
    Q_OBJECT
public:
    // The CPU, memory, events and network cards for the model's figures.
    static std::array<SummaryStatCardModel, 4> describe(const DashboardViewModel& model, const DeviceClock& clock = {});
    // The peak's time: "h:mm:ss AP" when the loaded data lie within one day,
    // else "MMM d, h:mm AP"; in the samples' zone when known (days too),
    // else the device's.
    static QString formatPeakTime(Date date, const DashboardViewModel& model, const DeviceClock& clock = {});
    // "%.1f GB" from 1 GB, "%.1f MB" from 1 MB, else "%.0f KB" (0 KB for a
    // negative count). Steps of 1024.
    static QString formatBytes(std::int64_t bytes);

    explicit SummaryStatsRow(QWidget* parent = nullptr);
    void render(const DashboardViewModel& model, const DeviceClock& clock = {});
    SummaryStatCard* card(int index) const { return cards_[std::size_t(index)]; }
    TopConsumerCard* topConsumer() const { return topConsumer_; }

private:
    std::array<SummaryStatCard*, 4> cards_{};
    TopConsumerCard* topConsumer_;
};

// A per-process CPU percentage as shown: divided by the model's CPU count
// divisor while normalizeCPU is on.
double shownProcessCPU(const DashboardViewModel& model, double percent);

class AnalyticsSection : public QWidget {
    Q_OBJECT
public:
    // `clock` gives the device's zone, locale and current moment (peak times
    // and alert ages); the machine's clock when empty.
    using ClockSource = std::function<DeviceClock()>;
    explicit AnalyticsSection(DashboardViewModel& model, ClockSource clock = {}, QWidget* parent = nullptr);

    // Everything from the model's current values.
    void render();

    SummaryStatsRow* summaryRow() const { return summary_; }
    CompactProcessTable* cpuTable() const { return cpuTable_; }
    CompactProcessTable* memoryTable() const { return memoryTable_; }
    CompactNetworkTable* networkTable() const { return networkTable_; }
    AlertHistoryView* alertHistory() const { return alerts_; }
    // The four tables side by side (true), or in two rows when the section
    // is too narrow for them with each process name as much room as in two
    // rows at the dashboard's smallest window.
    bool isOneRow() const;
    int oneRowWidth() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void renderFigures();
    void renderAlerts();
    void arrangeTables();

    DashboardViewModel& model_;
    ClockSource clock_;
    SummaryStatsRow* summary_;
    CompactProcessTable* cpuTable_;
    CompactProcessTable* memoryTable_;
    CompactNetworkTable* networkTable_;
    AlertHistoryView* alerts_;
    QWidget* tablesBox_;
    QGridLayout* tables_;
    bool arranged_ = false;
    bool oneRow_ = true;
};

}  // namespace tavro::dashboard::views
