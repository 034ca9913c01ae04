#include "Tavro/dashboard/views/dashboard_content.h"

#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/views/charts_section.h"
#include "Tavro/dashboard/views/dashboard_widgets.h"
#include "Tavro/dashboard/views/hero_strip.h"
#include "Tavro/dashboard/views/page_sections.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace tavro::dashboard::views {

namespace {

// Half of the window's colour over the page: the page seen at half opacity.
// It lies over the scroll area and takes the pointer and the wheel.
class DimOverlay : public QWidget {
public:
    explicit DimOverlay(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_NoMousePropagation);
        setFocusPolicy(Qt::StrongFocus);  // keys stop here too
        setMouseTracking(true);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), charts::withOpacity(palette().color(QPalette::Window), 0.5));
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
            e->accept();
            return true;
        default: return QWidget::event(e);
        }
    }
};

// The thin translucent material of floating cards.
QColor materialColor(const QPalette& palette) { return charts::withOpacity(palette.color(QPalette::Window), 0.88); }

}  // namespace

DashboardContentPage::DashboardContentPage(DashboardViewModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->viewport()->setAutoFillBackground(false);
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
    dim_->hide();

    const QColor secondary = charts::secondaryColor(palette());
    rebuildCard_ = new RoundedSurface(10, this);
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
    rebuildCard_->hide();

    zoomCapsule_ = new RoundedSurface(15, this);
    zoomCapsule_->setFill(materialColor(palette()));
    zoomCapsule_->setShadow(2);
    {
        auto* l = new QHBoxLayout(zoomCapsule_);
        l->setContentsMargins(16, 8, 16, 8);
        l->setSpacing(8);
        l->addWidget(new BusySpinner(10, zoomCapsule_));
        l->addWidget(textLabel(textstyle::caption, secondary, QStringLiteral("Rebuilding zoom data..."), zoomCapsule_));
    }
    zoomCapsule_->hide();

    installPageSections(*this, model_);

    connect(&model_, &DashboardViewModel::chartDataChanged, hero_, [this] { hero_->render(model_); });
    connect(&model_, &DashboardViewModel::loadStateChanged, this, &DashboardContentPage::renderLoadState);
    hero_->render(model_);
    renderLoadState();
}

QVBoxLayout* DashboardContentPage::processSlot() const { return charts_->processSlot(); }

bool DashboardContentPage::isDimmed() const { return !dim_->isHidden(); }
QWidget* DashboardContentPage::rebuildCard() const { return rebuildCard_; }
QWidget* DashboardContentPage::zoomCapsule() const { return zoomCapsule_; }
QString DashboardContentPage::rebuildPhaseText() const { return rebuildPhase_->isHidden() ? QString() : rebuildPhase_->text(); }

void DashboardContentPage::renderLoadState() {
    const bool rebuilding = model_.isRebuilding();
    dim_->setVisible(rebuilding);
    rebuildCard_->setVisible(rebuilding);
    if (rebuilding) {
        rebuildProgress_->setProgress(model_.loadProgress());
        rebuildPhase_->setText(QString::fromStdString(model_.loadPhaseLabel()));
        rebuildPhase_->setVisible(!model_.loadPhaseLabel().empty());
        // The page keeps no focus while it does not listen.
        if (QWidget* f = focusWidget(); f && scroll_->isAncestorOf(f)) dim_->setFocus();
    }
    zoomCapsule_->setVisible(model_.isZoomRebuilding());
    placeOverlays();
}

void DashboardContentPage::placeOverlays() {
    dim_->setGeometry(scroll_->geometry());
    auto centre = [this](QWidget* w, int top) {
        w->adjustSize();
        const QSize s = w->sizeHint();
        w->setGeometry((width() - s.width()) / 2, top, s.width(), s.height());
        w->raise();
    };
    dim_->raise();
    centre(rebuildCard_, kRebuildCardTop);
    centre(zoomCapsule_, kZoomCapsuleTop);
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
