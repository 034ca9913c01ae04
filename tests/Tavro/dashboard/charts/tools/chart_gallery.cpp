// tavro-chart-gallery: renders every chart kind from the fixture day to PNG
// files, idle and with a hover, a pin and a drag in progress, at the sizes
// the dashboard gives them, for looking at them.
//
//   QT_QPA_PLATFORM=offscreen tavro-chart-gallery OUTPUT_DIR
#include "support/chart_fixture.h"

#include <QApplication>
#include <QDir>
#include <QLocale>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <iostream>

using namespace tavro::dashboard;
using namespace tavro::dashboard::charts;

namespace {

// Filled in by main before the first shoot; Card::save builds each file path from it.
QString outDir;

// main never calls exec(), so posted layout and repaint events would otherwise stay in the queue.
// Handling one may post another, hence several passes.
void settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// The position is in viewport coordinates and the event is delivered before sendEvent returns.
// `button` is the one that caused the event and `buttons` those held after it: a press passes left
// and left, a held move none and left, a release left and none.
void mouse(ChartViewBase* chart, QEvent::Type type, QPointF pos, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent event(type, pos, chart->chartView()->viewport()->mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(chart->chartView()->viewport(), &event);
    settle();
}

// Takes only x from the chart's mapping and puts y at half the viewport's height, so the 0 passed
// as value doesn't decide where the pointer lands.
QPointF at(ChartViewBase* chart, Date date) {
    QPointF p = chart->viewportPosition(date, 0);
    p.setY(chart->chartView()->viewport()->height() / 2.0);
    return p;
}

// A card around the chart, as the dashboard frames it.
struct Card {
    QWidget frame;
    // The layout makes the chart a child of `frame`, which then owns and deletes it; the chart
    // must therefore come from new. With margins of 12 on each side, a chart of 800 x 300 gives a
    // card of 824 x 324.
    Card(ChartViewBase* chart, QSize size) {
        frame.setAutoFillBackground(true);
        QPalette p = frame.palette();
        p.setColor(QPalette::Window, controlBackgroundColor(p));
        frame.setPalette(p);
        auto* layout = new QVBoxLayout(&frame);
        layout->setContentsMargins(12, 12, 12, 12);
        layout->addWidget(chart);
        chart->setFixedSize(size);
        frame.show();
        settle();
    }
    // Settles first so that changes made just before the call are in the picture. A failed write
    // is only printed: the run goes on to the next image.
    void save(const QString& name) {
        settle();
        const QString path = outDir + "/" + name + ".png";
        if (!frame.grab().save(path)) std::cerr << "cannot write " << path.toStdString() << "\n";
        else std::cout << path.toStdString() << "\n";
    }
};

// Takes four pictures of one chart, each state reached from the one before, so the order of the
// steps matters. `Inputs` is deduced and passed by value because the pin is written into it
// halfway.
template <class Chart, class Inputs>
void shoot(const QString& name, Inputs inputs, QSize size, Date hover, Date pin, Date dragFrom, Date dragTo) {
    auto* chart = new Chart();
    Card card(chart, size);
    chart->setInputs(inputs);
    card.save(name + "-idle");
    mouse(chart, QEvent::MouseMove, at(chart, hover), Qt::NoButton, Qt::NoButton);
    card.save(name + "-hover");
    // The handlers set in main do nothing, so a click would bring no pin back. The pin is put into
    // the link and the inputs are handed over again.
    inputs.link.pinnedDate = pin;
    inputs.link.isPinOrigin = true;
    chart->setInputs(inputs);
    // The pointer still rests on the hover date; this ends the hover before the pinned picture. It
    // goes to the chart itself, unlike the mouse events, which go to the viewport.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(chart, &leave);
    card.save(name + "-pinned");
    // The picture is taken between the held move and the release, while the selection is still
    // open.
    mouse(chart, QEvent::MouseButtonPress, at(chart, dragFrom), Qt::LeftButton, Qt::LeftButton);
    mouse(chart, QEvent::MouseMove, at(chart, dragTo), Qt::NoButton, Qt::LeftButton);
    card.save(name + "-drag");
    mouse(chart, QEvent::MouseButtonRelease, at(chart, dragTo), Qt::LeftButton, Qt::NoButton);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    if (argc < 2) {
        std::cerr << "usage: tavro-chart-gallery OUTPUT_DIR\n";
        return 2;
    }
    // Must precede every shoot, since save neither creates folders nor checks for them.
    outDir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(outDir);

    const auto samples = fixture::day();
    const auto built = fixture::build(samples);
    // A reference into `built`, which has to stay alive as long as `d` is used.
    const auto& d = built.drawn;
    ChartLink link;
    link.sourceTimezone = fixture::zoneOf(samples);
    link.onPinDate = [](std::optional<Date>) {};
    link.onZoomSelection = [](Date, Date) {};

    // Turns an hour with decimals into a date counted from the start of the fixture day: 14.2 *
    // 3600 = 51120 s is 14:12, and 9.5 is 9:30.
    const auto t = [](double hour) { return fixture::dateAt(fixture::kDayStart + std::int64_t(hour * 3600)); };
    const QSize wide(800, 300), large(560, 280), small(360, 150);

    // The dates are hover, pin, drag start and drag end: here 14:12, 9:30, and 10:00 to 15:30.
    shoot<CPUStackedChart>("cpu", fixture::cpuInputs(d, link), wide, t(14.2), t(9.5), t(10), t(15.5));
    shoot<CPUStackedChart>("cpu-card", fixture::cpuInputs(d, link), large, t(14.2), t(9.5), t(10), t(15.5));
    shoot<MultiSeriesLineChart>("memory", fixture::memoryInputs(d, link), wide, t(14.2), t(9.5), t(10), t(15.5));
    shoot<MultiSeriesLineChart>("memory-card", fixture::memoryInputs(d, link), large, t(11), t(9.5), t(10), t(15.5));
    shoot<MultiSeriesLineChart>("network", fixture::networkInputs(d, link), wide, t(14.2), t(9.5), t(10), t(15.5));
    shoot<MultiSeriesLineChart>("network-card", fixture::networkInputs(d, link), small, t(14.2), t(9.5), t(10), t(15.5));
    shoot<MultiSeriesLineChart>("disk-card", fixture::diskInputs(d, link), small, t(14.2), t(9.5), t(10), t(15.5));
    shoot<MultiSeriesLineChart>("gpu", fixture::gpuInputs(d, link), wide, t(14.2), t(9.5), t(10), t(15.5));
    shoot<MultiSeriesLineChart>("gpu-card", fixture::gpuInputs(d, link), small, t(14.2), t(9.5), t(10), t(15.5));
    shoot<StepChart>("thermal", fixture::thermalInputs(d, link), wide, t(14.2), t(9.5), t(10), t(15.5));
    shoot<StepChart>("thermal-card", fixture::thermalInputs(d, link), small, t(14.2), t(9.5), t(10), t(15.5));
    shoot<StepChart>("pressure-card", fixture::pressureInputs(d, link), small, t(14.2), t(9.5), t(10), t(15.5));
    shoot<SimpleChart>("swap", fixture::swapInputs(d, link), wide, t(14.2), t(9.5), t(10), t(15.5));
    shoot<SimpleChart>("battery-card", fixture::batteryInputs(d, link), small, t(14.2), t(9.5), t(10), t(15.5));

    // Edge cases: one sample, no samples.
    const auto one = fixture::build(fixture::day(1));
    // Hover, pin and drag start fall together at hour 0; the drag ends at hour 1.
    shoot<CPUStackedChart>("one-point-cpu", fixture::cpuInputs(one.drawn, link), wide, t(0), t(0), t(0), t(1));
    shoot<SimpleChart>("one-point-battery", fixture::batteryInputs(one.drawn, link), wide, t(0), t(0), t(0), t(1));
    const CachedChartData none;
    shoot<MultiSeriesLineChart>("empty-memory", fixture::memoryInputs(none, link), wide, t(0), t(0), t(0), t(1));
    shoot<StepChart>("empty-thermal", fixture::thermalInputs(none, link), wide, t(0), t(0), t(0), t(1));
    return 0;
}
