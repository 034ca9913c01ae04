// DashboardContentPage: the scrolling page the dashboard shows once samples
// are loaded, with the overlays of a reload.
//
//   scroll area (16 px padding, 20 px between sections)
//     HeroStrip
//     ChartsSection      — processSlot(): watched-process search bar and analysis
//     belowChartsSlot()  — the analytics section: summary cards, top process
//                          and network tables, alert history
//   over it, while the model rebuilds: the page dimmed to half and deaf to the
//   pointer, the rebuild card (progress and phase, 40 px from the top); while
//   a zoom range is rebuilt: the zoom capsule (12 px from the top, in front).
//   The dimming fades in and out in 0.15 s; the rebuild card enters and
//   leaves with it (fading while it moves down from the top edge), the zoom
//   capsule the same way in 0.2 s. None of it holds the page up: the content
//   changes at once, and the page listens again as soon as the dimming goes.
//
// The sections of both slots are put there by installPageSections()
// (page_sections.cpp); each keeps itself current from the model's signals.
#pragma once

#include "Tavro/dashboard/data/dashboard_view_model.h"

#include <QWidget>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace tavro::dashboard::views {

class ChartsSection;
class DimOverlay;
class HeroStrip;
class SlideFadeTransition;
class ProgressIndicator;
class RoundedSurface;

class DashboardContentPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPadding = 16;
    static constexpr int kSectionSpacing = 20;
    static constexpr int kRebuildCardTop = 40;
    static constexpr int kZoomCapsuleTop = 12;
    static constexpr int kBuildLookahead = 200;
    static constexpr int kRebuildTransitionMs = 150;
    static constexpr int kZoomTransitionMs = 200;
    static constexpr int kShadowRoom = 8;  // around a floating card, for its shadow  // charts are built this far below the visible part

    explicit DashboardContentPage(DashboardViewModel& model, QWidget* parent = nullptr);

    DashboardViewModel& viewModel() const { return model_; }
    QScrollArea* scrollArea() const { return scroll_; }
    HeroStrip* heroStrip() const { return hero_; }
    ChartsSection* chartsSection() const { return charts_; }

    // Places for the sections of the page's second part: at the top of the
    // charts section (above the CPU and memory cards), and below the charts
    // section. Sections added here are laid out 16 and 20 px apart.
    QVBoxLayout* processSlot() const;
    QVBoxLayout* belowChartsSlot() const { return belowCharts_; }

    // The overlays of a reload. isDimmed() is the state asked for; the
    // dimming drawn now is dimLevel() (0 none .. 1 the page at half). The
    // cards move in holders: rebuildTransition() and zoomTransition().
    bool isDimmed() const;
    double dimLevel() const;
    QWidget* rebuildCard() const;
    QWidget* zoomCapsule() const;
    SlideFadeTransition* rebuildTransition() const { return rebuildMotion_; }
    SlideFadeTransition* zoomTransition() const { return zoomMotion_; }
    ProgressIndicator* rebuildProgress() const { return rebuildProgress_; }
    QString rebuildPhaseText() const;

    // Shows the model's load state (overlays); the sections follow the model themselves.
    void renderLoadState();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeOverlays();
    void requestVisibleCharts();

    DashboardViewModel& model_;
    QScrollArea* scroll_;
    QWidget* column_;
    HeroStrip* hero_;
    ChartsSection* charts_;
    QVBoxLayout* belowCharts_;
    DimOverlay* dim_;
    QWidget* rebuildHolder_;
    RoundedSurface* rebuildCard_;
    SlideFadeTransition* rebuildMotion_;
    ProgressIndicator* rebuildProgress_;
    QLabel* rebuildPhase_;
    QWidget* zoomHolder_;
    RoundedSurface* zoomCapsule_;
    SlideFadeTransition* zoomMotion_;
};

}  // namespace tavro::dashboard::views
