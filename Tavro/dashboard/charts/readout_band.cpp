/*
 * Keeps the drag label and an optional legend in one centred row, and holds a list of read-out
 * widgets that it measures but does not lay out. Read-outs are registered with addReadout;
 * shownForm then measures the first one not hidden so that a caller can place it. setLegendEntries
 * has no effect until showLegend has created the legend. What counts as shown is read from the
 * widgets' own hidden flags, not from a copy kept here.
 */
#include "Tavro/dashboard/charts/readout_band.h"

#include "Tavro/dashboard/charts/chart_colors.h"

#include <QHBoxLayout>

#include <algorithm>

namespace tavro::dashboard::charts {

ReadoutBand::ReadoutBand(DragLabel::Form dragForm, QWidget* parent) : QWidget(parent) {
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(0);
    row_->addStretch(1);
    dragLabel_ = new DragLabel(dragForm, this);
    dragLabel_->setVisible(false);
    row_->addWidget(dragLabel_, 0, Qt::AlignVCenter);
    // Equal stretches on both sides centre the content; showLegend relies on this one staying the
    // last item.
    row_->addStretch(1);
}

void ReadoutBand::addReadout(QWidget* readout, bool fillsWidth) {
    // A child widget is clipped to its parent, so the read-out goes to the band's parent, where it
    // can reach below the band.
    readout->setParent(parentWidget());
    readout->setVisible(false);
    readouts_.emplace_back(readout, fillsWidth);
}

QWidget* ReadoutBand::shownReadout() const {
    // isHidden reflects the widget's own flag, so this also works while the window itself is not
    // on screen.
    for (const auto& [w, fills] : readouts_)
        if (!w->isHidden()) return w;
    return nullptr;
}

ReadoutBand::ShownForm ReadoutBand::shownForm(int width) const {
    ShownForm form;
    for (const auto& [w, fills] : readouts_) {
        if (w->isHidden()) continue;
        const QSize hint = w->sizeHint();
        // A centred form with a 300 px hint in a 240 px chart gets 240, and its height is then
        // asked for at that width.
        const int shownWidth = fills ? width : std::min(hint.width(), width);
        const int height = w->hasHeightForWidth() ? w->heightForWidth(shownWidth) : hint.height();
        form.widget = w;
        form.size = QSize(shownWidth, height);
        // Narrower, process names keep a few letters: never below 220 px.
        if (fills) form.narrowWidth = std::min(width, std::max(w->minimumSizeHint().width(), 220));
        break;
    }
    return form;
}

int ReadoutBand::contentHeight() const {
    // A hidden legend counts too, so the height does not change when contentChanged toggles it.
    int height = dragLabel_->sizeHint().height();
    if (legend_) height = std::max(height, legend_->sizeHint().height());
    return height;
}

void ReadoutBand::showLegend() {
    if (legend_) return;
    legend_ = new QWidget(this);
    auto* row = new QHBoxLayout(legend_);
    row->setContentsMargins(0, 0, 0, 2);
    row->setSpacing(12);
    // Index count() - 1 is the trailing stretch, so the legend lands between the drag label and
    // that stretch.
    row_->insertWidget(row_->count() - 1, legend_, 0, Qt::AlignBottom);
}

void ReadoutBand::setLegendEntries(const LegendEntries& entries) {
    if (!legend_ || entries == legendEntries_) return;
    legendEntries_ = entries;
    auto* row = static_cast<QHBoxLayout*>(legend_->layout());
    // takeAt hands over the layout item but leaves its widget alive under legend_, so both are
    // deleted; the entry takes its dot, label and layout with it.
    while (QLayoutItem* item = row->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto& [label, color] : entries) {
        auto* entry = new QWidget(legend_);
        auto* r = new QHBoxLayout(entry);
        r->setContentsMargins(0, 0, 0, 0);
        r->setSpacing(4);
        auto* dot = new Dot(8, entry);
        dot->setColor(color);
        r->addWidget(dot, 0, Qt::AlignVCenter);
        auto* text = makeLabel({11, QFont::Normal, false}, primaryColor(palette()), entry);
        text->setText(label);
        r->addWidget(text, 0, Qt::AlignVCenter);
        row->addWidget(entry);
    }
}

bool ReadoutBand::isLegendShown() const { return legend_ && !legend_->isHidden(); }

QStringList ReadoutBand::legendLabels() const {
    QStringList labels;
    for (const auto& [label, color] : legendEntries_) labels << label;
    return labels;
}

void ReadoutBand::contentChanged(bool empty) {
    if (legend_) legend_->setVisible(empty);
}

}  // namespace tavro::dashboard::charts
