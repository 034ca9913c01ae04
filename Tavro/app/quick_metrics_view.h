// The popover's current metrics: the four cards (CPU, memory pressure,
// power, uptime) and, when the sample has process figures, the top lists, the
// watched processes and the process search.
#pragma once

#include "Tavro/app/popover_widgets.h"
#include "Tavro/app/process_list_view.h"
#include "Tavro/app/process_search_view.h"
#include "Tavro/app/watched_processes_view.h"

#include <array>
#include <optional>

class QScrollArea;

namespace tavro::engine {
class PerformanceMonitor;
}
namespace tavro::model {
class ConfigurationManager;
}

namespace tavro::app {

// One card of the current-metrics grid; an empty card keeps its place.
class MetricCardWidget : public QFrame {
    Q_OBJECT
public:
    explicit MetricCardWidget(QWidget* parent = nullptr);
    void setModel(const std::optional<MetricCardModel>& model);
    QString valueText() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    RoundedBackground background_;
    QLabel* title_;
    QLabel* value_;
    bool empty_ = true;
};

class QuickMetricsWidget : public QWidget {
    Q_OBJECT
public:
    QuickMetricsWidget(engine::PerformanceMonitor& monitor, model::ConfigurationManager& config,
                       QWidget* parent = nullptr);
    void setModel(const QuickMetricsModel& model, const WatchedSectionModel& watched);
    MetricCardWidget* card(int i) const { return cards_[i]; }
    ProcessListWidget* topCPU() const { return topCPU_; }
    ProcessListWidget* topMemory() const { return topMemory_; }
    WatchedProcessesWidget* watched() const { return watched_; }
    ProcessSearchWidget* search() const { return search_; }
    // The one part that scrolls: lists, watched processes and search.
    QScrollArea* processArea() const { return area_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Scrolls by what the search moved, so the rows under the pointer stay put.
    void keepInPlace(int delta);
    // The open search and its results in view.
    void fitSearch();

    std::array<MetricCardWidget*, 4> cards_;
    QScrollArea* area_;
    QWidget* processes_;
    int searchTop_ = 0;
    int pendingShift_ = 0;
    ProcessListWidget* topCPU_;
    ProcessListWidget* topMemory_;
    WatchedProcessesWidget* watched_;
    ProcessSearchWidget* search_;
};

}  // namespace tavro::app
