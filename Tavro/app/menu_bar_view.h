// The popover's content: header with the status dot, helper banner, status
// rows, current metrics (cards, top processes, watched processes, process
// search), the start/stop, upload and dashboard buttons and the footer. Built
// at each opening of the popover and dropped at its close. Every published
// change of the monitor or the settings redraws it once per event-loop turn.
#pragma once

#include "Tavro/app/popover_model.h"
#include "Tavro/app/popover_widgets.h"
#include "Tavro/app/quick_metrics_view.h"
#include "Tavro/app/shell_actions.h"

#include <QWidget>

class QProgressBar;
class QVariantAnimation;

namespace tavro::app {

// The header's status dot: green while collecting, else gray; breathes
// (grows to 1.3 times and fades to 0.7) while collecting and shown.
class StatusDotWidget : public QWidget {
    Q_OBJECT
public:
    explicit StatusDotWidget(QWidget* parent = nullptr);
    void setActive(bool active, const std::string& accessibleName);
    bool breathing() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    void updateBreathing();
    bool active_ = false;
    double phase_ = 0;
    QVariantAnimation* animation_;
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
    // The process lists are shown: they take all the height the popover has.
    bool fillsPopover() const { return model_.metrics && model_.metrics->hasProcesses; }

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

signals:
    // A button opened a window: the popover makes way for it.
    void closeRequested();
    // What changed is laid out: the height the content asks for may be another.
    void laidOut();

private:
    void scheduleRefresh();
    void apply(const PopoverModel& m);
    void performUpload();
    void orderTabs();

    engine::PerformanceMonitor& monitor_;
    model::ConfigurationManager& config_;
    ShellActions actions_;
    TimeText timeText_;
    bool refreshQueued_ = false;
    PopoverModel model_;
    bool applied_ = false;
    QList<QWidget*> tabChain_;

    StatusDotWidget* dot_;
    QToolButton* settings_;
    HealthBannerWidget* banner_;
    FigureStop* statusRow_;
    QLabel* status_;
    FigureStop* lastCollectionRow_;
    QLabel* lastCollection_;
    FigureStop* pendingRow_;
    QLabel* pending_;
    QLabel* pendingSize_;
    FigureStop* collectedRow_;
    QLabel* collected_;
    FigureStop* uploadedRow_;
    QLabel* uploaded_;
    QLabel* uploadedDetail_;
    FigureStop* setAsideRow_;
    QLabel* setAside_;
    FigureStop* refusedRow_;
    QLabel* refused_;
    FigureStop* errorRow_;
    QLabel* error_;
    QWidget* metricsSection_;
    QuickMetricsWidget* metrics_;
    QPushButton* startStop_;
    QWidget* uploadBusy_;
    QPushButton* upload_;
    QPushButton* dashboard_;
    FigureStop* footerInterval_;
    QLabel* interval_;
    QLabel* uploadInterval_;
    QPushButton* prompt_;
};

}  // namespace tavro::app
