// The popover's "Top CPU" and "Top Memory" lists.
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

// "Top CPU" or "Top Memory": up to five rows with a pin button each.
class ProcessListWidget : public QWidget {
    Q_OBJECT
public:
    ProcessListWidget(engine::PerformanceMonitor& monitor, QWidget* parent = nullptr);
    ~ProcessListWidget() override;
    void setModel(const ProcessListModel& model);
    int rowCount() const;

private:
    struct Row;
    // The shown row whose pin button has the keyboard's focus.
    std::optional<std::size_t> focusedRow() const;
    engine::PerformanceMonitor& monitor_;
    QLabel* title_;
    QLabel* combined_;
    QFrame* box_;
    QVBoxLayout* rows_;
    QLabel* measuring_;
    std::vector<std::unique_ptr<Row>> pool_;
    std::optional<ProcessListModel> shown_;
};

}  // namespace tavro::app
