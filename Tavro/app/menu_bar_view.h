// The popover's content: header with the status dot, helper banner, status
// rows, current metrics (cards, top processes, watched processes, process
// search), the start/stop, upload and dashboard buttons and the footer. Built
// at each opening of the popover and dropped at its close. Every published
// change of the monitor or the settings redraws it once per event-loop turn.
#pragma once

#include "Tavro/app/popover_model.h"
#include "Tavro/app/popover_widgets.h"
#include "Tavro/app/shell_actions.h"

#include <QWidget>

class QProgressBar;

namespace tavro::app {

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

private:
    std::array<MetricCardWidget*, 4> cards_;
    QWidget* processes_;
    ProcessListWidget* topCPU_;
    ProcessListWidget* topMemory_;
    WatchedProcessesWidget* watched_;
    ProcessSearchWidget* search_;
};

class MenuBarView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 356;

    MenuBarView(engine::PerformanceMonitor& monitor, model::ConfigurationManager& config, ShellActions actions,
                TimeText timeText = localeTimeText(), QWidget* parent = nullptr);

    // Reads the monitor and the settings and updates every widget now.
    void refresh();
    // The same from figures already read.
    void refreshFrom(const PopoverInputs& inputs);
    const PopoverModel& model() const { return model_; }

    // For tests and the benchmark.
    HealthBannerWidget* banner() const { return banner_; }
    StatusDotWidget* statusDot() const { return dot_; }
    QuickMetricsWidget* metrics() const { return metrics_; }
    QPushButton* startStopButton() const { return startStop_; }
    QPushButton* uploadButton() const { return upload_; }
    QPushButton* dashboardButton() const { return dashboard_; }
    QToolButton* settingsButton() const { return settings_; }
    QPushButton* destinationPrompt() const { return prompt_; }
    QLabel* pendingLabel() const { return pending_; }
    QLabel* errorLabel() const { return error_; }

signals:
    // A button opened a window: the popover makes way for it.
    void closeRequested();

private:
    void scheduleRefresh();
    void apply(const PopoverModel& m);
    void toggleMonitoring();
    void performUpload();

    engine::PerformanceMonitor& monitor_;
    model::ConfigurationManager& config_;
    ShellActions actions_;
    TimeText timeText_;
    bool refreshQueued_ = false;
    PopoverModel model_;
    bool applied_ = false;

    StatusDotWidget* dot_;
    QToolButton* settings_;
    HealthBannerWidget* banner_;
    QLabel* status_;
    QWidget* lastCollectionRow_;
    QLabel* lastCollection_;
    QLabel* pending_;
    QLabel* pendingSize_;
    QLabel* collected_;
    QWidget* uploadedRow_;
    QLabel* uploaded_;
    QLabel* uploadedDetail_;
    QLabel* error_;
    QWidget* metricsSection_;
    QuickMetricsWidget* metrics_;
    QPushButton* startStop_;
    QWidget* uploadBusy_;
    QPushButton* upload_;
    QPushButton* dashboard_;
    QWidget* footerInterval_;
    QLabel* interval_;
    QLabel* uploadInterval_;
    QPushButton* prompt_;
};

}  // namespace tavro::app
