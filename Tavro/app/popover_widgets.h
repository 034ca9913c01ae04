// Small widgets of the popover: labels that elide, symbol buttons, the
// breathing status dot, metric cards, the helper banner, the process lists,
// the watched processes and the process search. Each takes its texts from the
// popover model (popover_model.h) and only sets them; names of processes and
// patterns are always plain text.
#pragma once

#include "Tavro/app/popover_model.h"

#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QVariantAnimation;

namespace tavro::engine {
class PerformanceMonitor;
}
namespace tavro::model {
class ConfigurationManager;
}

namespace tavro::app {

QColor toneColor(Tone tone);
// A font of `pixels` logical pixels.
QFont uiFont(int pixels, QFont::Weight weight = QFont::Normal, bool italic = false);
// Sets text and colour of a label only when they changed.
void setLabel(QLabel* label, const std::string& text);
void setTone(QWidget* widget, Tone tone);
// A plain-text label in the given font and tone.
QLabel* plainLabel(const QString& text, int pixels, Tone tone = Tone::primary, QFont::Weight weight = QFont::Normal,
                   QWidget* parent = nullptr);

// A rounded rectangle of one colour, drawn once per size and then copied:
// updates repaint small parts of it every second.
class RoundedBackground {
public:
    RoundedBackground(QColor fill, qreal radius) : fill_(fill), radius_(radius) {}
    void paint(QWidget* widget, QPainter& painter);

private:
    QColor fill_;
    qreal radius_;
    QPixmap cache_;
};

// One line of plain text, shortened with an ellipsis (middle or end) when
// the row is too narrow.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(Qt::TextElideMode mode, QWidget* parent = nullptr);
    void setFullText(const std::string& text);
    void setElideMode(Qt::TextElideMode mode);
    const QString& fullText() const { return full_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    void relayout();
    QString full_;
    QSize hint_;
    Qt::TextElideMode mode_;
};

// A borderless button showing one symbol.
class SymbolButton : public QToolButton {
    Q_OBJECT
public:
    SymbolButton(Symbol symbol, Tone tone, int iconSize, QWidget* parent = nullptr);
    void setSymbol(Symbol symbol, Tone tone);
    // Tooltip and accessible name.
    void setHelp(const std::string& text);

private:
    Symbol symbol_;
    Tone tone_;
};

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

// The helper banner: a warning sentence for the helper's state and, where
// the user can act, one button. Takes no space for ok.
class HealthBannerWidget : public QFrame {
    Q_OBJECT
public:
    explicit HealthBannerWidget(std::function<void()> onAction, QWidget* parent = nullptr);
    void setState(HelperBannerState state);
    QString text() const;
    QPushButton* button() const { return button_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::function<void()> onAction_;
    QLabel* text_;
    QPushButton* button_;
    std::optional<BannerContent> shown_;
    bool initialised_ = false;
};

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
    engine::PerformanceMonitor& monitor_;
    QLabel* title_;
    QLabel* combined_;
    QFrame* box_;
    QVBoxLayout* rows_;
    std::vector<std::unique_ptr<Row>> pool_;
    std::optional<ProcessListModel> shown_;
};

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

// "Find & Pin Process": a search of the running processes, typed into a
// field and handed to the monitor 0.3 s after the last keystroke.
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
    int resultRowCount() const;
    const SearchModel& model() const { return shown_; }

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
    QScrollArea* results_;
    QVBoxLayout* resultRows_;
    std::vector<std::unique_ptr<Row>> pool_;
    SearchModel shown_;
};

}  // namespace tavro::app
