#include "Tavro/dashboard/views/dashboard_content.h"

#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/views/charts_section.h"
#include "Tavro/dashboard/views/dashboard_widgets.h"
#include "Tavro/dashboard/views/hero_strip.h"
#include "Tavro/dashboard/views/overlay_transition.h"
#include "Tavro/dashboard/views/page_sections.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <cmath>

namespace tavro::dashboard::views {

// Half of the window's colour over the page: the page seen at half opacity.
// While dimmed it lies over the scroll area and takes the pointer, the wheel
// and the keys. The dimming fades in and out; the page listens again as soon
// as the fade out begins.
class DimOverlay : public QWidget {
public:
    explicit DimOverlay(QWidget* parent) : QWidget(parent), fade_(new QVariantAnimation(this)) {
        setAttribute(Qt::WA_NoMousePropagation);
        setMouseTracking(true);
        fade_->setEasingCurve(QEasingCurve::InOutQuad);
        connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            level_ = v.toDouble();
            update();
        });
        connect(fade_, &QVariantAnimation::finished, this, [this] { settle(); });
        hide();
    }

    bool isDimmed() const { return dimmed_; }
    double level() const { return level_; }  // 0 clear .. 1 dimmed

    // Holds the keyboard's focus while dimmed; it goes back to `from` after.
    void takeFocusFrom(QWidget* from) {
        taken_ = from;
        setFocus(Qt::OtherFocusReason);
    }

    void setDimmed(bool dimmed) {
        if (dimmed == dimmed_) return;
        dimmed_ = dimmed;
        fade_->stop();
        setAttribute(Qt::WA_TransparentForMouseEvents, !dimmed);
        setFocusPolicy(dimmed ? Qt::StrongFocus : Qt::NoFocus);  // keys stop here too
        if (!dimmed && hasFocus()) {
            // The focus goes back where it was taken from.
            if (taken_ && taken_->isVisible() && taken_->isEnabled()) taken_->setFocus(Qt::OtherFocusReason);
            else focusNextChild();
        }
        if (!dimmed) taken_ = nullptr;
        const double end = dimmed ? 1.0 : 0.0;
        if (!parentWidget() || !parentWidget()->isVisible()) {
            level_ = end;
            settle();
            return;
        }
        show();
        {
            const QSignalBlocker quiet(fade_);  // setting the ends announces a value
            fade_->setStartValue(level_);
            fade_->setEndValue(end);
            fade_->setDuration(std::max(1, static_cast<int>(std::lround(kDurationMs * std::abs(end - level_)))));
        }
        fade_->start();
    }

    static constexpr int kDurationMs = 150;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), charts::withOpacity(palette().color(QPalette::Window), 0.5 * level_));
    }
    bool event(QEvent* e) override {
        switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            if (!dimmed_) return QWidget::event(e);
            e->accept();
            return true;
        default: return QWidget::event(e);
        }
    }

private:
    void settle() {
        level_ = dimmed_ ? 1.0 : 0.0;
        setVisible(dimmed_);
        update();
    }

    QVariantAnimation* fade_;
    double level_ = 0;
    bool dimmed_ = false;
    QPointer<QWidget> taken_;
};

namespace {

// The thin translucent material of floating cards.
QColor materialColor(const QPalette& palette) { return charts::withOpacity(palette.color(QPalette::Window), 0.88); }

}  // namespace

DashboardContentPage::DashboardContentPage(DashboardViewModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    // Narrower than the page can lay out (small screens): it scrolls sideways too.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->viewport()->setAutoFillBackground(false);
    // A Tab stop of its own: the keys scroll the page. Its viewport reports
    // the focus with it over the accessibility bus: it bears the name too.
    scroll_->setAccessibleName(QStringLiteral("Dashboard page"));
    scroll_->viewport()->setAccessibleName(QStringLiteral("Dashboard page"));
    layout->addWidget(scroll_);

    column_ = new QWidget;
    column_->setAutoFillBackground(false);
    auto* c = new QVBoxLayout(column_);
    c->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    c->setSpacing(kSectionSpacing);
    hero_ = new HeroStrip(column_);
    c->addWidget(hero_);
    charts_ = new ChartsSection(model_, column_);
    c->addWidget(charts_);
    belowCharts_ = new QVBoxLayout;
    belowCharts_->setContentsMargins(0, 0, 0, 0);
    belowCharts_->setSpacing(kSectionSpacing);
    c->addLayout(belowCharts_);
    c->addStretch(1);
    scroll_->setWidget(column_);
    column_->installEventFilter(this);
    scroll_->viewport()->installEventFilter(this);
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, &DashboardContentPage::requestVisibleCharts);

    dim_ = new DimOverlay(this);

    const QColor secondary = charts::secondaryColor(palette());
    // Each floating card lies in a holder with room for its shadow; the
    // holder is what fades and moves.
    auto holder = [this] {
        auto* h = new QWidget(this);
        auto* l = new QVBoxLayout(h);
        l->setContentsMargins(kShadowRoom, kShadowRoom, kShadowRoom, kShadowRoom);
        return h;
    };
    rebuildHolder_ = holder();
    rebuildCard_ = new RoundedSurface(10, rebuildHolder_);
    rebuildHolder_->layout()->addWidget(rebuildCard_);
    rebuildCard_->setFill(materialColor(palette()));
    rebuildCard_->setShadow(4);
    {
        auto* l = new QVBoxLayout(rebuildCard_);
        l->setContentsMargins(24, 12, 24, 12);
        l->setSpacing(8);
        rebuildProgress_ = new ProgressIndicator(200, rebuildCard_);
        l->addWidget(rebuildProgress_, 0, Qt::AlignHCenter);
        rebuildPhase_ = textLabel(textstyle::caption, secondary, {}, rebuildCard_);
        rebuildPhase_->setAlignment(Qt::AlignCenter);
        l->addWidget(rebuildPhase_, 0, Qt::AlignHCenter);
    }
    rebuildMotion_ = new SlideFadeTransition(rebuildHolder_, kRebuildTransitionMs);

    zoomHolder_ = holder();
    zoomCapsule_ = new RoundedSurface(15, zoomHolder_);
    zoomHolder_->layout()->addWidget(zoomCapsule_);
    zoomCapsule_->setFill(materialColor(palette()));
    zoomCapsule_->setShadow(2);
    {
        auto* l = new QHBoxLayout(zoomCapsule_);
        l->setContentsMargins(16, 8, 16, 8);
        l->setSpacing(8);
        l->addWidget(new BusySpinner(10, zoomCapsule_));
        l->addWidget(textLabel(textstyle::caption, secondary, QStringLiteral("Rebuilding zoom data..."), zoomCapsule_));
    }
    zoomMotion_ = new SlideFadeTransition(zoomHolder_, kZoomTransitionMs);

    installPageSections(*this, model_);

    connect(&model_, &DashboardViewModel::chartDataChanged, hero_, [this] { hero_->render(model_); });
    connect(&model_, &DashboardViewModel::loadStateChanged, this, &DashboardContentPage::renderLoadState);
    hero_->render(model_);
    renderLoadState();
}

QVBoxLayout* DashboardContentPage::processSlot() const { return charts_->processSlot(); }

bool DashboardContentPage::isDimmed() const { return dim_->isDimmed(); }
double DashboardContentPage::dimLevel() const { return dim_->isVisible() ? dim_->level() : 0.0; }
QWidget* DashboardContentPage::rebuildCard() const { return rebuildCard_; }
QWidget* DashboardContentPage::zoomCapsule() const { return zoomCapsule_; }
QString DashboardContentPage::rebuildPhaseText() const { return rebuildPhase_->isHidden() ? QString() : rebuildPhase_->text(); }

void DashboardContentPage::renderLoadState() {
    const bool rebuilding = model_.isRebuilding();
    if (rebuilding) {
        rebuildProgress_->setProgress(model_.loadProgress());
        rebuildPhase_->setText(QString::fromStdString(model_.loadPhaseLabel()));
        rebuildPhase_->setVisible(!model_.loadPhaseLabel().empty());
    }
    // The overlays fade; the page's content stays as it is meanwhile.
    dim_->setDimmed(rebuilding);
    rebuildMotion_->setShown(rebuilding);
    zoomMotion_->setShown(model_.isZoomRebuilding());
    // The page keeps no focus while it does not listen (where the focus is
    // now, not where it was last in the page).
    if (rebuilding)
        if (QWidget* f = QApplication::focusWidget(); f && scroll_->isAncestorOf(f)) dim_->takeFocusFrom(f);
    placeOverlays();
}

void DashboardContentPage::placeOverlays() {
    dim_->setGeometry(scroll_->geometry());
    auto rest = [this](QWidget* holder, int top) {
        holder->adjustSize();
        const QSize s = holder->sizeHint();
        return QRect((width() - s.width()) / 2, top - kShadowRoom, s.width(), s.height());
    };
    rebuildMotion_->setRestGeometry(rest(rebuildHolder_, kRebuildCardTop));
    zoomMotion_->setRestGeometry(rest(zoomHolder_, kZoomCapsuleTop));
    // Back to front: the dimming, the rebuild card, the zoom capsule.
    dim_->raise();
    rebuildHolder_->raise();
    zoomHolder_->raise();
}

void DashboardContentPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeOverlays();
    requestVisibleCharts();
}

void DashboardContentPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    requestVisibleCharts();
}

bool DashboardContentPage::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == column_ || watched == scroll_->viewport()) &&
        (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)) {
        requestVisibleCharts();
    }
    return QWidget::eventFilter(watched, event);
}

void DashboardContentPage::requestVisibleCharts() {
    if (!isVisible()) return;
    // The visible part of the page and a little below it, in the section's coordinates.
    const QRect viewport(QPoint(0, scroll_->verticalScrollBar()->value()), scroll_->viewport()->size());
    const QRect near = viewport.adjusted(0, 0, 0, kBuildLookahead);
    charts_->buildCardsNear(QRect(charts_->mapFrom(column_, near.topLeft()), near.size()));
}

}  // namespace tavro::dashboard::views
