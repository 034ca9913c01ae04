// The popover's watched processes section.
#pragma once

#include "Tavro/app/popover_widgets.h"

#include <memory>
#include <optional>
#include <vector>

class QVBoxLayout;

namespace tavro::engine {
class PerformanceMonitor;
}

namespace tavro::app {

// The watched processes: one row of totals per pinned prefix and watched name.
class WatchedProcessesWidget : public QWidget {
    Q_OBJECT
public:
    WatchedProcessesWidget(engine::PerformanceMonitor& monitor, QWidget* parent = nullptr);
    ~WatchedProcessesWidget() override;
    void setModel(const WatchedSectionModel& model);
    int rowCount() const;

private:
    struct Row;
    engine::PerformanceMonitor& monitor_;
    QFrame* box_;
    QVBoxLayout* rows_;
    QLabel* emptyNote_;
    std::vector<std::unique_ptr<Row>> pool_;
    std::optional<WatchedSectionModel> shown_;
};

}  // namespace tavro::app
