// Reaching every part of the dashboard: by keyboard alone (Tab in reading
// order, the charts' keys, focus that stays put when its control is
// disabled), by a screen reader (names instead of file names and markup),
// and on a window smaller than the dashboard's minimum.
#include "Tavro/dashboard/charts/chart_view_base.h"
#include "Tavro/dashboard/views/analytics_section.h"
#include "Tavro/dashboard/views/charts_section.h"
#include "Tavro/dashboard/views/controls_header.h"
#include "Tavro/dashboard/views/dashboard_content.h"
#include "Tavro/dashboard/views/dashboard_widgets.h"
#include "Tavro/dashboard/views/device_sidebar.h"
#include "Tavro/dashboard/views/process_table.h"
#include "support/views_test_support.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
#include <QTest>

#include <fstream>

namespace tavro::dashboard::views::testing {
namespace {

class Reach : public ViewsTest {
protected:
    // The window shown and active, its day loaded and every chart built.
    DashboardView& openActive(int days = 1) {
        for (int d = 0; d < days; ++d) {
            const std::string day = "2025-03-1" + std::to_string(d);
            auto samples = minutes(day, 40);
            for (auto& s : samples) {
                s.processes.emplace();
                s.processes->topCPU = std::vector{dashtest::proc(1, "renderer", 30.0), dashtest::proc(2, "cc1plus", 12.0)};
                for (int p = 3; p < 15; ++p) s.processes->topCPU->push_back(dashtest::proc(p, "worker-" + std::to_string(p), 1.0));
                s.processes->topMemory = std::vector{dashtest::proc(1, "renderer", std::nullopt, 800.0)};
            }
            folder.writeDay(day, samples);
            // Two alerts of the day: the alert history has cards.
            std::ofstream(folder.dayFile(day), std::ios::app)
                << dashtest::alertLine(day + "T09:10:00Z", "cpu_high") << '\n'
                << dashtest::alertLine(day + "T09:20:00Z", "memory_warning") << '\n';
        }
        auto& v = openView();
        v.activateWindow();
        QApplication::setActiveWindow(&v);
        v.contentPage()->chartsSection()->buildAllCards();
        processEvents();
        processEvents();  // the tab order is set on the next turn
        return v;
    }
    ControlsHeader& header() { return *view->controlsHeader(); }
    QScrollBar* pageScroll() { return view->contentPage()->scrollArea()->verticalScrollBar(); }

    // What Tab visits from `from`, in order, as names (charts by their card).
    QStringList tabWalk(QWidget* from, int steps) {
        QStringList out;
        from->setFocus(Qt::TabFocusReason);
        processEvents();
        for (int i = 0; i < steps; ++i) {
            QWidget* f = QApplication::focusWidget();
            if (!f) break;
            QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(f);
            QString name = reader ? reader->text(QAccessible::Name) : QString();
            if (qobject_cast<QAbstractItemView*>(f)) name = QStringLiteral("table ") + name;
            if (qobject_cast<charts::ChartViewBase*>(f)) name = QStringLiteral("chart ") + name;
            out << name;
            QTest::keyClick(f, Qt::Key_Tab);
            processEvents();
        }
        return out;
    }
};

TEST_F(Reach, TabWalksThePageInReadingOrderAndReachesChartsAndTables) {
    openActive();
    const QStringList walk = tabWalk(header().refreshButton(), 90);
    const auto at = [&](const QString& name) { return walk.indexOf(name); };
    for (const char* name : {"Refresh local data", "chart CPU Usage", "chart Memory (GB)", "chart Disk I/O (KB/s)",
                             "chart Battery", "table Top CPU", "table Top Memory"}) {
        EXPECT_GE(at(QString::fromUtf8(name)), 0) << name << " in " << walk.join(" | ").toStdString();
    }
    // Top to bottom, left to right: the header, the big charts, the grid, the tables.
    EXPECT_LT(at("Refresh local data"), at("chart CPU Usage"));
    EXPECT_LT(at("chart CPU Usage"), at("chart Memory (GB)"));
    EXPECT_LT(at("chart Memory (GB)"), at("chart Thermal State"));
    EXPECT_LT(at("chart Battery"), at("table Top CPU"));
    EXPECT_LT(at("table Top CPU"), at("table Top Memory"));
    // The alert cards are stops; the list around them is none.
    EXPECT_GT(walk.filter(QStringLiteral("High CPU 95.0%")).size(), 0) << walk.join(" | ").toStdString();
    EXPECT_GE(walk.lastIndexOf("Refresh local data"), 1) << "the walk comes round to the header";
    for (const auto& name : walk) EXPECT_FALSE(name.isEmpty() || name == "chart ") << walk.join(" | ").toStdString();
}

// What a screen reader is told has the focus bears a name: the stop itself
// and any part of it that reports the focus with it (a scroll area's
// viewport).
TEST_F(Reach, WhatReportsTheFocusHasAName) {
    openActive();
    header().refreshButton()->setFocus(Qt::TabFocusReason);
    processEvents();
    for (int step = 0; step < 90; ++step) {
        QWidget* f = QApplication::focusWidget();
        ASSERT_NE(f, nullptr);
        QAccessibleInterface* stop = QAccessible::queryAccessibleInterface(f);
        ASSERT_NE(stop, nullptr);
        for (int i = -1; i < stop->childCount(); ++i) {
            QAccessibleInterface* part = i < 0 ? stop : stop->child(i);
            if (!part || !part->state().focused || part->role() == QAccessible::Cell) continue;
            EXPECT_FALSE(part->text(QAccessible::Name).isEmpty())
                << f->metaObject()->className() << " part " << i << " role " << int(part->role());
        }
        QTest::keyClick(f, Qt::Key_Tab);
        processEvents();
    }
}

// Tabbed into, a table is brought into view (header and rows, the whole
// table where the page has room); the arrows then walk rows that stay in view.
TEST_F(Reach, ATablesRowsStayInViewAsTheKeysWalkThem) {
    auto& v = openActive();
    for (const QSize size : {QSize(1366, 768), QSize(1920, 1080), QSize(1024, 600)}) {
        SCOPED_TRACE(size.width());
        v.resize(size);
        processEvents();
        processEvents();
        QScrollArea* page = v.contentPage()->scrollArea();
        pageScroll()->setValue(0);
        processEvents();
        QAbstractItemView* table = nullptr;
        for (auto* t : v.contentPage()->findChildren<QAbstractItemView*>())
            if (t->accessibleName() == "Top CPU") table = t;
        ASSERT_NE(table, nullptr);
        auto inView = [&](const QRect& r) {
            const QRect onPage(table->mapTo(page->viewport(), r.topLeft()), r.size());
            return page->viewport()->rect().contains(onPage);
        };
        header().refreshButton()->setFocus(Qt::TabFocusReason);
        processEvents();
        table->setCurrentIndex({});
        table->setFocus(Qt::TabFocusReason);
        processEvents();
        const int header = static_cast<QTableView*>(table)->horizontalHeader()->height();
        EXPECT_TRUE(inView(QRect(0, 0, table->width(), header + 23))) << "the header and the first row";
        if (table->height() + 16 <= page->viewport()->height()) {
            EXPECT_TRUE(inView(table->rect())) << "the whole table";
        }
        for (int row = 1; row < table->model()->rowCount(); ++row) {
            QTest::keyClick(table, Qt::Key_Down);
            processEvents();
            ASSERT_EQ(table->currentIndex().row(), row);
            const QRect cell = table->visualRect(table->currentIndex());
            const QRect r(0, table->viewport()->mapTo(table, cell.topLeft()).y(), table->width(), cell.height());
            EXPECT_TRUE(inView(r)) << "row " << row;
        }
        // Only the keyboard's row of the table with the focus is marked:
        // no full highlight under the row once the focus has gone.
        QTest::keyClick(table, Qt::Key_Tab);
        processEvents();
        const QImage shot = table->grab().toImage();
        const QRect last = table->visualRect(table->currentIndex());
        const QColor under = shot.pixelColor(table->viewport()->mapTo(table, last.center() - QPoint(last.width() / 4, 0)));
        const QColor highlight = table->palette().color(QPalette::Active, QPalette::Highlight);
        EXPECT_GT(std::abs(under.lightness() - highlight.lightness()) + std::abs(under.hue() - highlight.hue()), 30)
            << under.name().toStdString();
        table->setFocus(Qt::TabFocusReason);
        processEvents();
        // Back up, from the bottom of the page.
        pageScroll()->setValue(pageScroll()->maximum());
        processEvents();
        QTest::keyClick(table, Qt::Key_Home);
        processEvents();
        EXPECT_TRUE(inView(QRect(0, header, table->width(), 23))) << "the first row again";
    }
}

TEST_F(Reach, AChartsKeysMoveReadPinAndZoom) {
    auto& v = openActive();
    auto* chart = v.contentPage()->chartsSection()->card(ChartsSection::cpu)->chart();
    ASSERT_NE(chart, nullptr);
    chart->setFocus(Qt::TabFocusReason);
    processEvents();
    ASSERT_TRUE(chart->hasFocus());
    // What a screen reader hears on arriving: the chart's name and the keys
    // it answers to, each of those the steps below press.
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(chart);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->text(QAccessible::Name), "CPU Usage");
    const QString heard = reader->text(QAccessible::Description);
    for (const char* key : {"Left and Right arrows", "Shift", "Return", "Delete"})
        EXPECT_TRUE(heard.contains(QLatin1String(key))) << key << " not in: " << heard.toStdString();

    QTest::keyClick(chart, Qt::Key_Right);
    EXPECT_EQ(chart->headerState(), charts::ChartViewBase::HeaderState::hoverReadout);
    EXPECT_TRUE(chart->accessibleDescription().contains("Total:")) << chart->accessibleDescription().toStdString();
    QTest::keyClick(chart, Qt::Key_Return);
    ASSERT_TRUE(vm().pinnedDate());
    EXPECT_EQ(vm().pinnedChartID(), std::string("cpu"));
    EXPECT_EQ(*vm().pinnedDate(), *chart->selectedDate());

    // Shift with the arrows selects ten minutes; Return zooms to them.
    for (int i = 0; i < 10; ++i) QTest::keyClick(chart, Qt::Key_Right, Qt::ShiftModifier);
    EXPECT_TRUE(chart->isDragging());
    QTest::keyClick(chart, Qt::Key_Return);
    waitLoaded();
    EXPECT_TRUE(vm().isZoomed());
    ASSERT_TRUE(vm().zoomStartDate() && vm().zoomEndDate());
    EXPECT_EQ(*vm().zoomEndDate() - *vm().zoomStartDate(), std::chrono::minutes(10));
}

TEST_F(Reach, OlderOnTheOldestDayKeepsTheFocusInTheHeaderAndThePageStill) {
    auto& v = openActive(3);
    ASSERT_EQ(vm().selectedDay(), std::string("2025-03-12"));
    // A chart had the focus before: the page remembers it as its last.
    v.contentPage()->chartsSection()->card(ChartsSection::cpu)->chart()->setFocus(Qt::TabFocusReason);
    processEvents();
    pageScroll()->setValue(0);
    for (const char* day : {"2025-03-11", "2025-03-10"}) {
        header().olderButton()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(header().olderButton(), Qt::Key_Space);
        waitLoaded();
        processEvents();
        EXPECT_EQ(vm().selectedDay(), std::string(day));
        QWidget* focused = QApplication::focusWidget();
        EXPECT_TRUE(focused && header().isAncestorOf(focused)) << (focused ? focused->metaObject()->className() : "none");
        EXPECT_EQ(pageScroll()->value(), 0) << "the page did not move";
    }
    // On the oldest day Older is disabled: the day menu has the focus.
    EXPECT_FALSE(header().olderButton()->isEnabled());
    EXPECT_EQ(QApplication::focusWidget(), header().dayMenuButton());
    EXPECT_EQ(header().dayMenuButton()->accessibleName(), "Day: Mon, Mar 10");
}

TEST_F(Reach, AScreenReaderHearsNamesNotFileNamesOrMarkup) {
    auto& v = openActive();
    int symbols = 0;
    for (auto* label : v.findChildren<QLabel*>()) {
        auto* symbol = dynamic_cast<SymbolLabel*>(label);
        if (!symbol) continue;
        ++symbols;
        EXPECT_TRUE(symbol->accessibleName().isEmpty()) << symbol->symbol().toStdString();
    }
    EXPECT_GT(symbols, 5);
    auto* consumer = v.contentPage()->findChild<TopConsumerCard*>();
    ASSERT_NE(consumer, nullptr);
    EXPECT_EQ(consumer->accessibleName(), "Top consumer: renderer, CPU 30.00%, memory 800 MB");
    for (auto* w : consumer->findChildren<QWidget*>()) {
        EXPECT_FALSE(w->accessibleDescription().contains('<')) << w->accessibleDescription().toStdString();
        EXPECT_FALSE(w->accessibleName().contains('<')) << w->accessibleName().toStdString();
    }
}

TEST_F(Reach, ASmallWindowShowsTheWholeHeaderAndScrollsThePage) {
    auto& v = openActive(2);
    for (const QSize size : {QSize(1024, 700), QSize(1280, 650), QSize(900, 600)}) {
        SCOPED_TRACE(size.width());
        v.resize(size);
        processEvents();
        processEvents();
        EXPECT_EQ(v.size(), size) << "the view gives way to the window";
        const QRect bar = header().rect();
        for (QWidget* control : std::initializer_list<QWidget*>{header().refreshButton(), header().newerButton(),
                                                                header().dayMenuButton(), header().olderButton()}) {
            const QRect r(control->mapTo(&header(), QPoint(0, 0)), control->size());
            EXPECT_TRUE(bar.contains(r)) << control->accessibleName().toStdString();
        }
        // The page is reached whole: what does not fit scrolls.
        auto* page = v.contentPage()->scrollArea();
        const int wide = page->widget()->width(), shown = page->viewport()->width();
        EXPECT_TRUE(wide <= shown || page->horizontalScrollBar()->maximum() >= wide - shown);
        EXPECT_LE(page->mapTo(&v, QPoint(page->width(), 0)).x(), size.width());
    }
}

}  // namespace
}  // namespace tavro::dashboard::views::testing
