// The popover's process search.
#pragma once

#include "Tavro/app/popover_widgets.h"

#include <QTimer>

#include <memory>
#include <vector>

class QLineEdit;
class QVBoxLayout;

namespace tavro::engine {
class PerformanceMonitor;
}
namespace tavro::model {
class ConfigurationManager;
}

namespace tavro::app {

// "Find & Pin Process": a search of the running processes, typed into a
// field and handed to the monitor 0.3 s after the last keystroke. The
// results take the room of all their rows; the popover's lists around them
// scroll (no scroll area of their own).
class ProcessSearchWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDebounceMs = 300;

    ProcessSearchWidget(engine::PerformanceMonitor& monitor, model::ConfigurationManager& config,
                        QWidget* parent = nullptr);
    ~ProcessSearchWidget() override;
    // Redraws from the monitor's published results and pins.
    void refresh();
    bool expanded() const { return expanded_; }
    void expand();
    void collapse();
    QLineEdit* field() const { return field_; }
    int listHeight() const;
    // Where the field starts, from the search's top.
    int fieldTop() const;
    int resultRowCount() const;
    const SearchModel& model() const { return shown_; }

signals:
    void expandedChanged(bool expanded);
    // Other results are shown (or none any more).
    void resultsChanged();

private:
    struct Row;
    void onTextChanged(const QString& text);
    void clearMonitorSearch();
    void apply(const SearchModel& model);

    engine::PerformanceMonitor& monitor_;
    model::ConfigurationManager& config_;
    bool expanded_ = false;
    QTimer debounce_;
    std::string pendingQuery_;

    QToolButton* collapsedButton_;
    QWidget* header_;
    QLabel* grouped_;
    QLabel* maxPinned_;
    QFrame* fieldRow_;
    QLineEdit* field_;
    SymbolButton* clear_;
    QLabel* noMatch_;
    QFrame* results_;
    QVBoxLayout* resultRows_;
    std::vector<std::unique_ptr<Row>> pool_;
    SearchModel shown_;
};

}  // namespace tavro::app
