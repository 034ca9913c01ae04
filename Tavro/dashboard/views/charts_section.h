// ChartsSection: the middle block of the dashboard page. At its top a slot
// for the watched-process sections (search bar and analysis); then the CPU
// and memory cards side by side; then a grid of three columns holding the
// thermal, memory pressure, swap, disk, network, GPU and battery cards.
//
// Every card is a ChartCard: a title, a subtitle of figures and one chart of
// Tavro/dashboard/charts configured from the view model (series, labels,
// colours, value range, pin, zoom and time zone). A card's chart is built
// when the card first comes near the visible part of the page, one card per
// turn of the event loop, so opening the page never stalls the window.
#pragma once

#include "Tavro/dashboard/charts/chart_view_base.h"
#include "Tavro/dashboard/data/dashboard_view_model.h"

#include <QWidget>

#include <array>
#include <functional>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace tavro::dashboard::views {

// A titled card around one chart.
class ChartCard : public QWidget {
    Q_OBJECT
public:
    using Builder = std::function<charts::ChartViewBase*(QWidget* parent)>;

    ChartCard(const QString& title, int chartHeight, Builder build, QWidget* parent = nullptr);

    void setSubtitle(const std::optional<QString>& subtitle);
    // The help text: the tooltip of the title row, and the card's
    // accessible description.
    void setHelp(const QString& help);
    QString help() const;
    // What the chart says while it has no data.
    void setEmptyText(const QString& text);
    QString title() const;
    std::optional<QString> subtitle() const;

    bool isBuilt() const { return chart_ != nullptr; }
    charts::ChartViewBase* chart() const { return chart_; }
    // Builds the chart now (once); true when this call built it.
    bool build();
    // Gives the chart a read-out band of at least `headerRoom` px above a
    // plot of the card's chart height less the usual 28 px header.
    void fitChart(int headerRoom);
    int chartHeight() const { return chartHeight_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void updateAccessibleName();

    QLabel* title_;
    QLabel* subtitle_;
    QVBoxLayout* column_;
    QWidget* placeholder_;
    int chartHeight_;
    Builder builder_;
    charts::ChartViewBase* chart_ = nullptr;
    std::optional<QString> emptyText_;
};

class ChartsSection : public QWidget {
    Q_OBJECT
public:
    // The cards in page order; their chart identifiers are chartID().
    enum Card { cpu, memory, thermal, pressure, swap, disk, network, gpu, battery, kCardCount };
    static const char* chartID(Card card);
    static constexpr int kBuildPause = 1;  // ms between two chart builds

    // Value ranges: memory up to the machine's memory in GB (16 when the
    // total is absent, not positive or not finite); swap up to the larger of
    // 1024 MB and the largest value.
    static double memoryUpperBoundGB(const std::optional<CompactMetric>& latest);
    static double swapUpperBoundMB(const Series& swap);
    // The subtitle of a card for the model's current figures; none for the
    // disk and network cards and for absent swap, GPU and battery averages.
    static std::optional<QString> subtitle(Card card, const DashboardViewModel& model);

    explicit ChartsSection(DashboardViewModel& model, QWidget* parent = nullptr);

    // Where the watched-process search bar and analysis go (above the cards).
    QVBoxLayout* processSlot() const { return processSlot_; }

    ChartCard* card(Card c) const { return cards_[c]; }
    // Builds the charts of the cards that intersect `visible` (in this
    // widget's coordinates), one per event-loop turn: each after a pause of a
    // timer's tick, so the paint of the last one, input and other timers come
    // first.
    void buildCardsNear(const QRect& visible);
    // Builds every card now (tests, screenshots).
    void buildAllCards();
    bool hasPendingBuilds() const { return buildScheduled_; }

    // New inputs from the model for every built chart and every subtitle.
    void render();
    // Only the pin moved.
    void renderPins();

private:
    charts::ChartLink link(Card card) const;
    // The built cards of the row of `card` get one band height, the
    // tallest any of them needs, so cards side by side end level.
    void alignRow(Card card);
    void feed(Card card);
    void buildNextPending();

    DashboardViewModel& model_;
    QVBoxLayout* processSlot_;
    std::array<ChartCard*, kCardCount> cards_{};
    QRect wanted_;
    bool buildScheduled_ = false;
};

}  // namespace tavro::dashboard::views
