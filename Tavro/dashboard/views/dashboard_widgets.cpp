/*
 * Provides the dashboard's small building blocks: tinted symbols, a rounded panel, progress
 * displays, divider lines, and helpers for tab order and scrolling. In the animated widgets a
 * QVariantAnimation writes one member and calls update(), and paintEvent draws from that member.
 * Tab order takes two steps: requestTabOrder finds the nearest ancestor with the ordersTabs
 * property and posts it one event, and that widget must clear tabOrderPending and call
 * orderTabsByLayout when the event arrives.
 */
#include "Tavro/dashboard/views/dashboard_widgets.h"

#include "Tavro/ui/svg_icons.h"

#include "Tavro/dashboard/charts/chart_colors.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QGraphicsDropShadowEffect>
#include <QLayout>
#include <QScrollArea>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace tavro::dashboard::views {

QPixmap symbolPixmap(const QString& name, const QColor& color, int size) {
    // Sharp on high-density screens too.
    return ui::filledPixmap(QStringLiteral(":/tavro/dashboard/icons/") + name + QStringLiteral(".svg"), color, size, 2);
}

QIcon symbolIcon(const QString& name, const QColor& color, int size) {
    QIcon icon(symbolPixmap(name, color, size));
    QColor faded = color;
    // The disabled look is the same colour at 35% of its own opacity, so 0.6 becomes 0.21. Without
    // this pixmap Qt would derive a disabled version itself.
    faded.setAlphaF(color.alphaF() * 0.35);
    icon.addPixmap(symbolPixmap(name, faded, size), QIcon::Disabled);
    return icon;
}

SymbolLabel::SymbolLabel(const QString& name, const QColor& color, int size, QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignCenter);
    setSymbol(name, color, size);
}

void SymbolLabel::setSymbol(const QString& name, const QColor& color, int size) {
    // Saves rendering the icon again on every refresh. The width test keeps an empty pixmap from
    // counting as up to date, so a symbol that gave no image is tried again.
    if (name == name_ && color == color_ && pixmap().width() > 0) return;
    name_ = name;
    color_ = color;
    setPixmap(symbolPixmap(name, color, size));
    setMinimumSize(size, size);
}

QLabel* textLabel(const TextStyle& style, const QColor& color, const QString& text, QWidget* parent) {
    QLabel* label = charts::makeLabel(style, color, parent);
    label->setText(text);
    return label;
}

// --- RoundedSurface --------------------------------------------------------------

RoundedSurface::RoundedSurface(qreal radius, QWidget* parent) : QFrame(parent), radius_(radius) {
    setFrameShape(QFrame::NoFrame);
}

// An invalid colour means no fill; paintEvent then leaves the background as it is.
void RoundedSurface::setFill(const QColor& fill) {
    fill_ = fill;
    update();
}

void RoundedSurface::setOutline(const QColor& outline, qreal width) {
    outline_ = outline;
    outlineWidth_ = width;
    update();
}

void RoundedSurface::setShadow(qreal radius) {
    if (radius <= 0) {
        // The widget owns its effect: setting null, or a new one as below, deletes the one before.
        setGraphicsEffect(nullptr);
        return;
    }
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(radius * 2);
    shadow->setOffset(0, 0);
    shadow->setColor(QColor(0, 0, 0, 70));
    setGraphicsEffect(shadow);
}

void RoundedSurface::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A pen is centred on its path, so an outline along the very edge would lose its outer half. A
    // 2 px outline moves the path in by 1 px and stays whole.
    const qreal inset = outline_.isValid() ? outlineWidth_ / 2 : 0;
    const QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    QPainterPath path;
    path.addRoundedRect(r, radius_, radius_);
    // Filled first, so the outline lies on top of the fill's edge.
    if (fill_.isValid()) p.fillPath(path, fill_);
    if (outline_.isValid()) {
        p.setPen(QPen(outline_, outlineWidth_));
        p.drawPath(path);
    }
}

// --- ProgressBar -----------------------------------------------------------------

ProgressBar::ProgressBar(int width, QWidget* parent) : QWidget(parent), width_(width), glide_(new QVariantAnimation(this)) {
    setFixedSize(width, 6);
    glide_->setDuration(300);
    glide_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(glide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        shown_ = v.toDouble();
        update();
    });
    setAccessibleName(QStringLiteral("Progress"));
}

void ProgressBar::setValue(double value) {
    // NaN would pass through clamp unchanged, as its comparisons are all false, so it is replaced
    // first. Infinity becomes 0 by the same test, not 1.
    value = std::clamp(std::isfinite(value) ? value : 0.0, 0.0, 1.0);
    // A repeated value leaves a running glide alone; restarting it on each call would keep the bar
    // from arriving.
    if (value == target_) return;
    target_ = value;
    glide_->stop();
    // There is no one to watch the glide, so the bar jumps and already stands right when it
    // appears.
    if (!isVisible()) {
        shown_ = value;
        update();
        return;
    }
    // Starts from what is drawn now, not from the old target: if a glide from 0.2 to 0.6 has
    // reached 0.4 when 0.8 arrives, it goes on from 0.4 without a jump.
    glide_->setStartValue(shown_);
    glide_->setEndValue(value);
    glide_->start();
}

QSize ProgressBar::sizeHint() const { return {width_, 6}; }

void ProgressBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(0, 1, 0, -1);
    const qreal r = track.height() / 2;
    QPainterPath trackPath;
    trackPath.addRoundedRect(track, r, r);
    p.fillPath(trackPath, charts::withOpacity(charts::primaryColor(palette()), 0.1));
    if (shown_ > 0) {
        QRectF done = track;
        // Never narrower than it is high, so the round ends keep their shape: at 220 px wide, 0.01
        // would be 2.2 px and is drawn as a 4 px dot.
        done.setWidth(std::max(track.height(), track.width() * shown_));
        QPainterPath donePath;
        donePath.addRoundedRect(done, r, r);
        p.fillPath(donePath, charts::accentColor(palette()));
    }
}

// --- BusySpinner -----------------------------------------------------------------

BusySpinner::BusySpinner(int diameter, QWidget* parent)
    : QWidget(parent), diameter_(diameter), turn_(new QVariantAnimation(this)) {
    setFixedSize(diameter, diameter);
    turn_->setStartValue(0.0);
    turn_->setEndValue(360.0);
    turn_->setDuration(900);
    // A loop count of -1 repeats until stopped, which hideEvent does.
    turn_->setLoopCount(-1);
    connect(turn_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        angle_ = v.toDouble();
        update();
    });
    setAccessibleName(QStringLiteral("Loading"));
}

QSize BusySpinner::sizeHint() const { return {diameter_, diameter_}; }

bool BusySpinner::isSpinning() const { return turn_->state() == QAbstractAnimation::Running; }

void BusySpinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Turning is tied to being shown, so a hidden spinner causes no timer ticks or repaints.
    turn_->start();
}

void BusySpinner::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    turn_->stop();
}

void BusySpinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // An eighth of the diameter, but at least 1.5 px: a 16 px spinner gets a 2 px stroke, and
    // below 12 px the minimum holds.
    const qreal pen = std::max(1.5, diameter_ / 8.0);
    const QRectF r = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
    const QColor base = charts::primaryColor(palette());
    p.setPen(QPen(charts::withOpacity(base, 0.12), pen));
    p.drawEllipse(r);
    p.setPen(QPen(charts::withOpacity(base, 0.6), pen, Qt::SolidLine, Qt::RoundCap));
    // drawArc counts in sixteenths of a degree, with positive angles counter-clockwise. The minus
    // sign makes the arc turn clockwise; it spans 100 degrees.
    p.drawArc(r, int(-angle_ * 16), 100 * 16);
}

// --- ProgressIndicator -----------------------------------------------------------

ProgressIndicator::ProgressIndicator(int barWidth, QWidget* parent)
    : QWidget(parent), bar_(new ProgressBar(barWidth, this)), spinner_(new BusySpinner(16, this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(bar_, 0, Qt::AlignCenter);
    row->addWidget(spinner_, 0, Qt::AlignCenter);
    spinner_->hide();
}

void ProgressIndicator::setProgress(double progress) {
    const bool spin = progress < 0;
    bar_->setVisible(!spin);
    spinner_->setVisible(spin);
    // The bar is left alone while the spinner shows. It is made visible above before it gets its
    // value, so in a visible window it glides on from where it stood.
    if (!spin) bar_->setValue(progress);
}

// isHidden looks at the spinner's own flag, so the answer holds before the window is on screen,
// when isVisible would be false.
bool ProgressIndicator::showsSpinner() const { return !spinner_->isHidden(); }

}  // namespace tavro::dashboard::views

namespace tavro::dashboard::views {

QColor separatorColor(const QPalette& palette) { return charts::withOpacity(charts::primaryColor(palette), 0.12); }

namespace {
class Divider : public QWidget {
public:
    explicit Divider(Qt::Orientation o, QWidget* parent) : QWidget(parent) {
        if (o == Qt::Vertical) setFixedWidth(1);
        else setFixedHeight(1);
        // Fixed across the line and expanding along it, so a layout stretches the divider but
        // never thickens it.
        setSizePolicy(o == Qt::Vertical ? QSizePolicy::Fixed : QSizePolicy::Expanding,
                      o == Qt::Vertical ? QSizePolicy::Expanding : QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // The colour is worked out at each paint, so the line follows a palette change.
        p.fillRect(rect(), separatorColor(palette()));
    }
};
}  // namespace

QWidget* dividerLine(Qt::Orientation orientation, QWidget* parent) { return new Divider(orientation, parent); }

}  // namespace tavro::dashboard::views

namespace tavro::dashboard::views {

namespace {

// Walks depth first, adding the widget itself before its contents. Layout items come in layout
// order, then children outside any layout; laid-out children turn up in both walks, and `seen`
// stops the second visit.
void collectTabStops(QWidget* w, std::vector<QWidget*>& out, std::vector<QWidget*>& seen) {
    if (std::find(seen.begin(), seen.end(), w) != seen.end()) return;
    seen.push_back(w);
    if (w->focusPolicy() & Qt::TabFocus) out.push_back(w);
    // A scrolling list or a picker is one stop; a scroll area's page is walked.
    if (auto* area = qobject_cast<QScrollArea*>(w)) {
        if (area->widget()) collectTabStops(area->widget(), out, seen);
        return;
    }
    if (qobject_cast<QAbstractScrollArea*>(w) || qobject_cast<QComboBox*>(w)) return;
    // A std::function, because the lambda calls itself for nested layouts. Spacer items have
    // neither widget nor layout and are passed over.
    std::function<void(QLayout*)> walk = [&](QLayout* layout) {
        for (int i = 0; i < layout->count(); ++i) {
            QLayoutItem* item = layout->itemAt(i);
            if (QWidget* child = item->widget()) collectTabStops(child, out, seen);
            else if (QLayout* inner = item->layout()) walk(inner);
        }
    };
    if (w->layout()) walk(w->layout());
    // Child windows such as dialogs are left out, as they have a tab chain of their own.
    for (QObject* o : w->children())
        if (auto* child = qobject_cast<QWidget*>(o); child && !child->isWindow()) collectTabStops(child, out, seen);
}

}  // namespace

void orderTabsByLayout(QWidget* root) {
    std::vector<QWidget*> stops, seen;
    collectTabStops(root, stops, seen);
    // Links neighbours front to back: stops A, B, C give A to B, then B to C. The order matters,
    // since each call places the second widget after the first. With fewer than two stops nothing
    // is done.
    for (std::size_t i = 1; i < stops.size(); ++i) QWidget::setTabOrder(stops[i - 1], stops[i]);
}

QEvent::Type tabOrderEventType() {
    // Registered once, on first use, so the poster and the receiver compare the same number.
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

void keepInView(QWidget* widget, const QRect& wanted, const QRect& needed, int margin) {
    QWidget* inner = widget;
    for (QWidget* w = widget->parentWidget(); w; w = w->parentWidget()) {
        auto* area = qobject_cast<QScrollArea*>(w);
        // The ancestor test skips areas in which the widget is not part of the scrolled page, or
        // is the page itself.
        if (!area || !area->widget() || !area->widget()->isAncestorOf(inner)) continue;
        // In the area's content: the innermost area first, then the ones around it.
        const QPoint at = widget->mapTo(area->widget(), QPoint(0, 0));
        // If the wanted part can't fit with its margins, the needed part is used: 300 px with
        // margins of 10 takes 320, too much for a viewport of 310. The position is mapped anew for
        // each area, because scrolling an inner one has moved the widget.
        const QRect shown = (wanted.height() + 2 * margin <= area->viewport()->height() ? wanted : needed).translated(at);
        // ensureVisible takes a point and the distances to keep around it, so the centre with half
        // the size plus the margin covers the whole rectangle.
        area->ensureVisible(shown.center().x(), shown.center().y(), shown.width() / 2 + margin,
                            shown.height() / 2 + margin);
        inner = area;
    }
}

void requestTabOrder(QWidget* from) {
    for (QWidget* w = from; w; w = w->parentWidget()) {
        if (!w->property("ordersTabs").toBool()) continue;
        // Several requests before the event is delivered lead to one ordering pass.
        if (!w->property("tabOrderPending").toBool()) {
            w->setProperty("tabOrderPending", true);
            // Posted, not sent, so the caller can finish building first. The event queue takes
            // ownership of the event and deletes it.
            QCoreApplication::postEvent(w, new QEvent(tabOrderEventType()));
        }
        // The search ends at the nearest marked ancestor, pending or not; without one the request
        // has no effect.
        return;
    }
}

}  // namespace tavro::dashboard::views
