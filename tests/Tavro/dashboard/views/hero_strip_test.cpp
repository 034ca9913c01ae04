// The hero strip's figures and the painted sparkline.
#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/views/dashboard_content.h"
#include "Tavro/dashboard/views/dashboard_format.h"
#include "Tavro/dashboard/views/charts_section.h"
#include "Tavro/dashboard/views/hero_strip.h"
#include "support/views_test_support.h"

#include <QImage>
#include <QLabel>

namespace tavro::dashboard::views::testing {
namespace {

using charts::NamedColor;
using charts::namedColor;

// Checks the texts, colours and points that HeroStrip::describe derives from a DashboardViewModel,
// and the curve, value range and pixels of HeroSparkline. The tests with data write a stored day,
// open the view and compare the returned figures, where index 0 is CPU, 1 memory and 2 memory
// pressure; they then look at the widgets built from the same figures. The plain tests call the
// helpers directly with hand-made points and need neither a day nor a view. After a zoom is set,
// waitLoaded must run before the figures are read again.
class HeroStripTest : public ViewsTest {};

TEST_F(HeroStripTest, BeforeAnyDataEveryFigureReadsAbsent) {
    // A view model that has loaded nothing. Missing numbers must read as a dash and missing
    // pressure as "Unknown", since a 0 would look like a measurement.
    model = std::make_unique<DashboardViewModel>(environment());
    const auto f = HeroStrip::describe(*model);
    EXPECT_EQ(f[0].value, QStringLiteral("\u2014"));
    EXPECT_EQ(f[0].color, namedColor(NamedColor::green));
    EXPECT_EQ(f[0].detail, QStringLiteral("Avg \u2014 \u00B7 Peak \u2014"));
    EXPECT_EQ(f[1].value, QStringLiteral("\u2014"));
    EXPECT_EQ(f[1].color, namedColor(NamedColor::purple));
    EXPECT_EQ(f[1].detail, QStringLiteral("Avg \u2014 \u00B7 Peak \u2014"));
    EXPECT_EQ(f[2].value, QStringLiteral("Unknown"));
    EXPECT_EQ(f[2].color, charts::secondaryColor(QGuiApplication::palette()));
    EXPECT_EQ(f[2].detail, QStringLiteral("Peak: Unknown \u00B7 Swap: \u2014"));
    for (const auto& figure : f) EXPECT_TRUE(figure.sparkline.empty());
    EXPECT_EQ(f[0].tooltip, QStringLiteral("CPU Usage: Average utilization over the selected period."));
}

// Ten samples whose CPU usage averages 12.345 with a peak of 87.6, used
// memory 4.48 and 10.04 GB, pressure up to warning, swap 2048 MB.
TEST_F(HeroStripTest, FiguresOfALoadedDay) {
    std::vector<model::SystemMetrics> samples;
    for (int i = 0; i < 10; ++i) {
        // The two numbers add up to the CPU usage: nine samples of 3.98333 and one of 87.6 make
        // 123.45, so the average is 12.345 and the peak 87.6.
        auto s = dashtest::sample(stamp("2025-03-10", 36000 + 60 * i), "host-a", i == 4 ? 80.0 : 3.0, i == 4 ? 7.6 : 0.98333333333);
        // Wired and compressed memory are set to 0 below, so active memory alone decides the used
        // figure: five samples each of 4.48 and 10.04 GB average 7.26, shown as 7.3.
        s.memory->activeMB = (i % 2 ? 10.04 : 4.48) * 1024;
        s.memory->wiredMB = 0;
        s.memory->compressedMB = 0;
        s.memory->swapUsedMB = 2048;
        // Only the seventh sample is at warning and the later ones are normal again, so the figure
        // has to show the highest level of the period, not the latest.
        s.memory->pressureLevel = i == 6 ? 2 : 1;
        s.memory->pressureString = i == 6 ? "warning" : "normal";
        samples.push_back(s);
    }
    folder.writeDay("2025-03-10", samples);
    openView();
    const auto f = HeroStrip::describe(vm());
    EXPECT_EQ(f[0].value, QStringLiteral("12%"));
    EXPECT_EQ(f[0].color, namedColor(NamedColor::green));
    EXPECT_EQ(f[0].detail, QStringLiteral("Avg 12.3% \u00B7 Peak 88%"));
    EXPECT_EQ(f[0].sparkline.size(), 10u);
    EXPECT_EQ(f[1].value, QStringLiteral("7.3G"));
    EXPECT_EQ(f[1].detail, QStringLiteral("Avg 7.3 GB \u00B7 Peak 10.0 GB"));
    EXPECT_EQ(f[2].value, QStringLiteral("Warning"));
    EXPECT_EQ(f[2].color, namedColor(NamedColor::yellow));
    EXPECT_EQ(f[2].detail, QStringLiteral("Peak: Warning \u00B7 Swap: 2.0 GB"));

    auto* strip = view->contentPage()->heroStrip();
    EXPECT_EQ(strip->figure(1)->accessibleName(), QStringLiteral("Memory: 7.3G. Avg 7.3 GB \u00B7 Peak 10.0 GB"));
    // The first label found is the title, so this depends on the title being created before the
    // figure's other labels.
    EXPECT_EQ(strip->figure(0)->findChildren<QLabel*>().front()->text(), QStringLiteral("CPU USAGE"));
    EXPECT_EQ(strip->figure(0)->valueLabel()->palette().color(QPalette::WindowText), namedColor(NamedColor::green));
}

TEST_F(HeroStripTest, ZoomMovesMemoryAndPeakButNotTheCpuAverage) {
    std::vector<model::SystemMetrics> samples;
    for (int i = 0; i < 60; ++i) {
        // The first half hour is at 10% and 1 GB, the second at 70% and 8 GB, giving day averages
        // of 40% and 4.5 GB.
        auto s = dashtest::sample(stamp("2025-03-10", 36000 + 60 * i), "host-a", i < 30 ? 10.0 : 70.0, 0);
        s.memory->activeMB = i < 30 ? 1024 : 8192;
        s.memory->wiredMB = 0;
        s.memory->compressedMB = 0;
        samples.push_back(s);
    }
    folder.writeDay("2025-03-10", samples);
    openView();
    const auto whole = HeroStrip::describe(vm());
    EXPECT_EQ(whole[0].value, QStringLiteral("40%"));
    EXPECT_EQ(whole[1].value, QStringLiteral("4.5G"));
    // The range starts at the third point and lasts 20 minutes, so it stays inside the low half,
    // where memory averages 1.0 GB and the CPU peak is 10%.
    const Date from = vm().cachedCpuUsageData()[2].date();
    vm().setZoom(from, from + std::chrono::minutes(20));
    waitLoaded();
    ASSERT_TRUE(vm().isZoomed());
    const auto zoomed = HeroStrip::describe(vm());
    EXPECT_EQ(zoomed[0].value, QStringLiteral("40%"));  // the CPU average is the whole day's
    // The day's average beside the zoom range's peak: each says which it is,
    // in the CPU card's subtitle too.
    EXPECT_EQ(zoomed[0].detail, QStringLiteral("Avg 40.0% (all) \u00B7 Peak 10% (zoom)"));
    EXPECT_EQ(view->contentPage()->chartsSection()->card(ChartsSection::cpu)->subtitle(), zoomed[0].detail);
    EXPECT_EQ(zoomed[1].value, QStringLiteral("1.0G"));
    EXPECT_EQ(view->contentPage()->heroStrip()->figure(1)->model().value, QStringLiteral("1.0G"));
    vm().clearZoom();
    // Without a zoom both numbers cover the same period, so the "(all)" and "(zoom)" marks must go
    // and the peak returns to the day's 70%.
    EXPECT_EQ(HeroStrip::describe(vm())[0].detail, QStringLiteral("Avg 40.0% \u00B7 Peak 70%"));
}

TEST(HeroStripPoints, LastSixtyPointsOrAll) {
    Series s;
    const Date t0{std::chrono::seconds(1741600000)};
    // Each value equals its index, so the y values tell which points were kept: the last 60 of 200
    // are 140 to 199.
    for (int i = 0; i < 200; ++i) s.emplace_back(t0 + std::chrono::seconds(i), double(i), "Usage");
    const auto last = HeroStrip::lastPoints(s);
    ASSERT_EQ(last.size(), 60u);
    EXPECT_EQ(last.front().y(), 140);
    EXPECT_EQ(last.back().y(), 199);
    // Shrinks the series below the limit of 60. The second argument only serves growth and is not
    // used here.
    s.resize(45, s.front());
    EXPECT_EQ(HeroStrip::lastPoints(s).size(), 45u);
}

TEST(HeroStripColor, CpuThresholds) {
    const struct {
        double avg;
        // Both bounds belong to the lower colour: exactly 50 is still green and exactly 80 still
        // yellow.
        NamedColor color;
    } cases[] = {{50, NamedColor::green}, {50.1, NamedColor::yellow}, {80, NamedColor::yellow}, {80.1, NamedColor::red}};
    for (const auto& c : cases) EXPECT_EQ(cpuFigureColor(c.avg), namedColor(c.color)) << c.avg;
}

TEST(HeroSparklineCurve, PassesThroughEveryPointAndKeepsStraightLinesStraight) {
    // The points are unevenly spaced and include a flat step only 1 wide, so the curve is also
    // tested where neighbouring pieces differ much in length.
    const std::vector<QPointF> pts{{0, 20}, {10, 5}, {25, 18}, {40, 2}, {41, 2}, {60, 10}};
    const QPainterPath path = HeroSparkline::catmullRom(pts);
    // moveTo, then three elements per cubic piece ending on the next point.
    ASSERT_EQ(path.elementCount(), 1 + 3 * int(pts.size() - 1));
    for (std::size_t i = 0; i < pts.size(); ++i) {
        // A cubic piece is stored as two control points and then its end point, so point i sits at
        // element 3 * i: point 2 is element 6.
        const auto e = path.elementAt(i == 0 ? 0 : int(3 * i));
        EXPECT_NEAR(e.x, pts[i].x(), 1e-9);
        EXPECT_NEAR(e.y, pts[i].y(), 1e-9);
    }
    const std::vector<QPointF> line{{0, 0}, {10, 10}, {20, 20}, {30, 30}};
    const QPainterPath straight = HeroSparkline::catmullRom(line);
    // Runs over the control points as well as the ends. With all of them on x = y, the drawn curve
    // cannot leave the line.
    for (int i = 0; i < straight.elementCount(); ++i) EXPECT_NEAR(straight.elementAt(i).x, straight.elementAt(i).y, 1e-9);
    EXPECT_TRUE(HeroSparkline::catmullRom({}).isEmpty());
    // A single point gives a lone moveTo. The count is checked because QPainterPath::isEmpty is
    // also true for such a path.
    EXPECT_EQ(HeroSparkline::catmullRom({{3, 4}}).elementCount(), 1);
}

TEST(HeroSparklineDomain, ZeroToARoundValue) {
    auto domain = [](std::vector<double> ys) {
        std::vector<QPointF> pts;
        for (std::size_t i = 0; i < ys.size(); ++i) pts.emplace_back(double(i), ys[i]);
        return HeroSparkline::valueDomain(pts);
    };
    EXPECT_EQ(domain({3, 47, 12}), std::make_pair(0.0, 50.0));
    EXPECT_EQ(domain({1, 2, 4}), std::make_pair(0.0, 5.0));
    EXPECT_EQ(domain({0.3}), std::make_pair(0.0, 0.5));
    // Zero is part of the range and the ends are rounded outwards: -3 goes to -5 and 8 to 10.
    EXPECT_EQ(domain({-3, 8}), std::make_pair(-5.0, 10.0));
    // All values at 0 would give a range of no height, so 0 to 1 stands in for it, as it does for
    // no points at all.
    EXPECT_EQ(domain({0, 0}), std::make_pair(0.0, 1.0));
    EXPECT_EQ(domain({}), std::make_pair(0.0, 1.0));
}

TEST_F(HeroStripTest, SparklinePaintsItsColourOnlyWhereTheCurveIs) {
    HeroSparkline spark;
    spark.resize(120, HeroSparkline::kHeight);
    QImage blank(spark.size(), QImage::Format_ARGB32);
    blank.fill(Qt::transparent);
    // Empty render flags leave out the window background, so a pixel gets alpha only from the
    // sparkline's own painting.
    spark.render(&blank, {}, {}, QWidget::RenderFlags());
    EXPECT_EQ(blank.pixelColor(60, 14).alpha(), 0);  // no points: nothing

    spark.setData({{0, 1}, {1000, 3}, {2000, 2}}, namedColor(NamedColor::purple));
    QImage img(spark.size(), QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    spark.render(&img, {}, {}, QWidget::RenderFlags());
    int painted = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) painted += img.pixelColor(x, y).alpha() > 0;
    // An average of more than 4 pixels in each of the 120 columns, which a thin line alone would
    // hardly reach.
    EXPECT_GT(painted, 120 * 4);  // the area under the curve
    // Column 60 is the middle, where the highest of the three points lies, so a clear pixel here
    // means nothing is painted above the curve.
    EXPECT_EQ(img.pixelColor(60, 1).alpha(), 0);  // above the curve's top (3 of 5)
}

}  // namespace
}  // namespace tavro::dashboard::views::testing
