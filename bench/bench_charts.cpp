// Chart drawing cost offscreen, on 800 x 300 charts of the fixture day:
//  - Repaint: one full paint of a chart holding the full series budget
//    (2,000 points a series), against a bare Qt Charts view of one 2,000-point
//    line (what a plain Qt program would draw) in the same run;
//  - Redraw: new series (a new build stamp) of 2,000 points, and of 500 (the
//    most the dashboard draws, inside a zoom), and the paint;
//  - Hover: one pointer move over 2,000 points and the paint it causes.
#include "support/chart_fixture.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QChartView>
#include <QImage>
#include <QLineSeries>
#include <QMouseEvent>
#include <QPainter>
#include <QValueAxis>

#include <memory>
#include <string>

using namespace tavro::dashboard;
using namespace tavro::dashboard::charts;

namespace {

const ChartBuild& fullDay() {
    // Three days at 30 s: every series keeps its 2,000-point budget.
    static const ChartBuild build = fixture::build(fixture::day(8640), 2000);
    return build;
}

// The same day drawn at the zoomed budget.
const ChartBuild& zoomedDay() {
    static const ChartBuild build = fixture::build(fixture::day(8640), 500);
    return build;
}

enum Kind { kCpu, kMemory, kThermal, kSwap };

std::unique_ptr<ChartViewBase> makeChart(int kind, std::uint64_t stamp = 1) {
    const auto& d = fullDay().drawn;
    ChartLink link;
    link.sourceTimezone = QTimeZone(3600);
    link.onPinDate = [](std::optional<Date>) {};
    switch (kind) {
    case kCpu: {
        auto c = std::make_unique<CPUStackedChart>();
        c->setInputs(fixture::cpuInputs(d, link, stamp));
        return c;
    }
    case kMemory: {
        auto c = std::make_unique<MultiSeriesLineChart>();
        c->setInputs(fixture::memoryInputs(d, link, stamp));
        return c;
    }
    case kThermal: {
        auto c = std::make_unique<StepChart>();
        c->setInputs(fixture::thermalInputs(d, link, stamp));
        return c;
    }
    default: {
        auto c = std::make_unique<SimpleChart>();
        c->setInputs(fixture::swapInputs(d, link, stamp));
        return c;
    }
    }
}

void show(QWidget* w) {
    w->resize(800, 300);
    w->show();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

const char* kindName(int kind) {
    static const char* names[] = {"cpu_stacked", "memory_3_lines", "thermal_steps", "swap_area"};
    return names[kind];
}

void Repaint(benchmark::State& state) {
    auto chart = makeChart(int(state.range(0)));
    show(chart.get());
    QImage image(chart->size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        image.fill(Qt::white);
        chart->render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetLabel(kindName(int(state.range(0))));
}
BENCHMARK(Repaint)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void RepaintBareQtChart(benchmark::State& state) {
    auto* series = new QLineSeries();
    QList<QPointF> points;
    for (const auto& p : fullDay().drawn.memoryActive) points.append({double(toMSecsSinceEpoch(p.date())), p.value()});
    series->replace(points);
    auto* chart = new QChart();
    chart->addSeries(series);
    chart->createDefaultAxes();
    chart->legend()->hide();
    QChartView view(chart);
    view.setRenderHint(QPainter::Antialiasing);
    show(&view);
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        image.fill(Qt::white);
        static_cast<QWidget&>(view).render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetLabel("one_line_2000_points");
}
BENCHMARK(RepaintBareQtChart)->Unit(benchmark::kMillisecond);

void Redraw(benchmark::State& state) {
    const int kind = int(state.range(0));
    auto chart = makeChart(kind);
    show(chart.get());
    const auto& d = state.range(1) == 2000 ? fullDay().drawn : zoomedDay().drawn;
    QImage image(chart->size(), QImage::Format_ARGB32_Premultiplied);
    std::uint64_t stamp = 2;
    ChartLink link;
    for (auto _ : state) {
        switch (kind) {
        case kCpu: static_cast<CPUStackedChart*>(chart.get())->setInputs(fixture::cpuInputs(d, link, stamp++)); break;
        case kMemory: static_cast<MultiSeriesLineChart*>(chart.get())->setInputs(fixture::memoryInputs(d, link, stamp++)); break;
        case kThermal: static_cast<StepChart*>(chart.get())->setInputs(fixture::thermalInputs(d, link, stamp++)); break;
        default: static_cast<SimpleChart*>(chart.get())->setInputs(fixture::swapInputs(d, link, stamp++)); break;
        }
        image.fill(Qt::white);
        chart->render(&image);
    }
    state.SetLabel(std::string(kindName(kind)) + "_" + std::to_string(d.cpuUser.size()) + "_points");
}
BENCHMARK(Redraw)->ArgsProduct({{0, 1, 2, 3}, {2000, 500}})->Unit(benchmark::kMillisecond);

void Hover(benchmark::State& state) {
    auto chart = makeChart(int(state.range(0)));
    show(chart.get());
    QWidget* viewport = chart->chartView()->viewport();
    const QRectF plot = chart->chart()->plotArea();
    const int y = int(plot.center().y());
    int step = 0;
    for (auto _ : state) {
        // Sweep the plot, one pixel or more each event, as a pointer moves.
        const int x = int(plot.left()) + (step * 7) % int(plot.width());
        ++step;
        QMouseEvent move(QEvent::MouseMove, QPointF(x, y), viewport->mapToGlobal(QPointF(x, y)), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
        QApplication::processEvents();  // the paint the move asked for
    }
    state.SetLabel(kindName(int(state.range(0))));
}
BENCHMARK(Hover)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    benchmark::Initialize(&argc, argv);
    std::printf("series: %zu points a line\n", fullDay().drawn.memoryActive.size());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
