// ProcessAnalysisSection: the charts of the watched process picked in the
// search bar, over the dashboard's shown range.
//
//   📈 firefox                        Mar 7, 09:15 – 17:40 • 412 samples
//   [CPU %]               [Memory (MB)]
//   [Network (KB)]        [Disk I/O (KB/s)]     (second row only with data)
//
// Shown only while a pattern is selected and its full CPU or memory series
// holds a point; the network and disk cards only when their full series
// hold one. The charts share the dashboard's zoom and pin: a drag zooms the
// whole page, a click pins the moment in every chart (identifiers
// "proc-cpu", "proc-mem", "proc-net", "proc-disk"). Main thread only.
#pragma once

#include "Tavro/dashboard/data/dashboard_view_model.h"
#include "Tavro/dashboard/views/dashboard_format.h"

#include <QWidget>

#include <array>
#include <functional>

class QHBoxLayout;
class QLabel;

namespace tavro::ui {
class ElidedLabel;
}

namespace tavro::dashboard::views {

class ChartCard;

class ProcessAnalysisSection : public QWidget {
    Q_OBJECT
public:
    enum Card { cpu, memory, network, disk, kCardCount };
    static constexpr int kChartHeight = 200;
    static const char* chartID(Card card);

    static bool shouldShow(const DashboardViewModel& model);

    explicit ProcessAnalysisSection(DashboardViewModel& model, QWidget* parent = nullptr,
                                    std::function<DeviceClock()> clock = {});

    void render();
    void renderPins();

    ChartCard* card(Card c) const { return cards_[c]; }
    QString processName() const;
    // A card's tooltip as read: its opening words, the process name, " over time.".
    QString helpText(Card card) const;
    // "Mar 7, 09:15 – 17:40" of the shown CPU series; empty without points.
    QString rangeText() const;
    QString sampleCountText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void feed(Card c);

    DashboardViewModel& model_;
    std::function<DeviceClock()> clock_;
    ui::ElidedLabel* name_;
    QLabel* range_;
    QLabel* bullet_;
    QLabel* count_;
    QWidget* secondRow_;
    std::array<ChartCard*, kCardCount> cards_{};
};

}  // namespace tavro::dashboard::views
