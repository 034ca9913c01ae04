// Where the chart's header band and its read-out sit: the band keeps one
// height above the plot, and a read-out is placed clear of what it reads out.
#include "Tavro/dashboard/charts/chart_view_base.h"

#include "Tavro/dashboard/charts/readout_band.h"
#include "Tavro/dashboard/charts/readout_placement.h"

#include <QSpacerItem>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavro::dashboard::charts {

namespace {

double msOf(Date date) { return static_cast<double>(toMSecsSinceEpoch(date)); }

}  // namespace

void ChartViewBase::addReadout(QWidget* readout, bool fillsWidth) {
    band_->addReadout(readout, fillsWidth);
    placeHeader();
}

void ChartViewBase::setHeaderBottomPadding(int padding) {
    headerBottomPadding_ = std::max(0, padding);
    placeHeader();
}

QRect ChartViewBase::headerGeometry() const { return band_->geometry(); }

bool ChartViewBase::isReadoutClear() const { return readoutClear_; }

QRect ChartViewBase::readoutGeometry() const {
    QWidget* shown = band_->shownReadout();
    return shown ? shown->geometry() : QRect();
}

int ChartViewBase::readoutRoom() const {
    return std::max(kHeaderMinimumHeight, band_->contentHeight() + headerBottomPadding_);
}

int ChartViewBase::headerRoom() const { return std::max(readoutRoom(), minimumHeaderRoom_); }

void ChartViewBase::setMinimumHeaderRoom(int height) {
    minimumHeaderRoom_ = height;
    placeHeader();
}

void ChartViewBase::placeHeader() {
    // The band keeps its height whatever it shows, so the plot below never
    // moves: a hover, a pin or new data only change what the band holds.
    const int room = headerRoom();
    if (headerSpace_->sizeHint().height() != room) {
        headerSpace_->changeSize(0, room, QSizePolicy::Minimum, QSizePolicy::Fixed);
        column_->invalidate();
    }
    const QRect geometry(0, 0, width(), room - headerBottomPadding_);
    if (band_->geometry() != geometry) band_->setGeometry(geometry);
    placeReadout();
}

std::vector<QRect> ChartViewBase::readoutKeepOut() const {
    std::vector<QRect> out;
    const QRectF plot = plotRect();
    if (!readoutDate_ || plot.width() <= 0) return out;
    const double t = msOf(*readoutDate_);
    const double span = msOf(drawnRange_.upper) - msOf(drawnRange_.lower);
    const double half = kReadStretch * span / plot.width();
    auto add = [&](QPointF a, QPointF b, double pad) {
        out.push_back(QRectF(a, b).normalized().adjusted(-pad, -pad, pad, pad).toAlignedRect());
    };
    // The stretch of every line and area edge around the moment: its part
    // within 14 px either side, and within 24 px above and below its value
    // at the moment (a spike's slopes further down are not what is read out).
    for (const Trace& trace : traces()) {
        for (const auto* runs : {&trace.runs, &trace.lower}) {
            for (const QList<QPointF>& run : *runs) {
                if (run.isEmpty() || run.back().x() < t - half || run.front().x() > t + half) continue;
                double lo = std::numeric_limits<double>::infinity(), hi = -lo;
                auto take = [&](double y) {
                    if (!std::isfinite(y)) return;
                    lo = std::min(lo, y);
                    hi = std::max(hi, y);
                };
                // The value at the moment, or at the run's end nearest to it.
                double at = run.front().x() >= t ? run.front().y() : run.back().y();
                for (qsizetype i = 0; i < run.size(); ++i) {
                    const QPointF p = run[i];
                    if (p.x() >= t - half && p.x() <= t + half) take(p.y());
                    if (i == 0) continue;
                    const QPointF q = run[i - 1];
                    for (double edge : {t - half, t, t + half}) {
                        if (q.x() < edge && p.x() > edge) {
                            const double y = q.y() + (p.y() - q.y()) * (edge - q.x()) / (p.x() - q.x());
                            if (edge == t) at = y;
                            else take(y);
                        }
                    }
                    if (q.x() <= t && p.x() >= t && (p.x() == t || q.x() == t)) at = p.x() == t ? p.y() : q.y();
                }
                if (!(lo <= hi) || !std::isfinite(at)) continue;
                const QPointF top = widgetPoint(t - half, hi), bottom = widgetPoint(t + half, lo);
                const double y = widgetPoint(t, at).y();
                QRectF stretch = QRectF(top, bottom).normalized();
                stretch.setTop(std::max(stretch.top(), y - kReadReach));
                stretch.setBottom(std::min(stretch.bottom(), y + kReadReach));
                add(stretch.topLeft(), stretch.bottomRight(), kReadPadding);
            }
        }
    }
    // The points marked at the moment.
    for (const OverlayMark& m : readoutPoints_) {
        const QPointF c = widgetPoint(msOf(m.at), m.value);
        if (!std::isfinite(c.x()) || !std::isfinite(c.y())) continue;
        const double r = std::sqrt(std::max<qreal>(m.symbolSize, 1)) / 2 + kReadPadding;
        add(c - QPointF(r, r), c + QPointF(r, r), 0);
    }
    return out;
}

void ChartViewBase::placeReadout() {
    const auto form = band_->shownForm(width());
    bool overBand = false;
    if (form.widget) {
        // Anywhere over the band and the plot, not over the time marks.
        const int bottom = std::max(1, static_cast<int>(std::floor(plotRect().bottom())));
        const QRect room(0, 0, width(), std::min(bottom, height()));
        const auto place =
            charts::placeReadout(form.size, form.narrowWidth, room, readoutKeepOut(), form.widget->geometry());
        if (form.widget->geometry() != place.rect) form.widget->setGeometry(place.rect);
        form.widget->raise();
        readoutClear_ = place.clear;
        overBand = place.rect.intersects(band_->geometry());
    }
    // The legend names what is drawn (a chart without data has none), where
    // no drag label or read-out takes its place.
    const bool dragging = headerState_ == HeaderState::dragLabel;
    band_->contentChanged(xDomain_.has_value() && !dragging && !overBand);
}

}  // namespace tavro::dashboard::charts
