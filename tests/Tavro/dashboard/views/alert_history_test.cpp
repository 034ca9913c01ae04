// The alert history: identities, ages, clock times, value texts, kind
// styling, the ten cards, one open card at a time and the empty state.
#include "Tavro/dashboard/views/alert_history.h"
#include "Tavro/dashboard/views/dashboard_format.h"
#include "Tavro/dashboard/views/section_widgets.h"
#include "support/sections_test_support.h"

#include <QScrollArea>
#include <QTest>

namespace tavro::dashboard::views {
namespace {

using sections::sectionsApp;
using std::chrono::seconds;

// The value and threshold are the same whatever the type, so events from here differ only in time
// and type. The process lists stay unset; tests that need them fill them in afterwards.
storage::AlertEvent alertAt(std::int64_t secs, const std::string& type) {
    storage::AlertEvent e;
    e.timestamp = Date(seconds(secs));
    e.hostname = "host";
    e.alert.type = type;
    e.alert.value = "95.0%";
    e.alert.threshold = "90%";
    return e;
}

TEST(AlertHistory, IdentityIsTheShortestTimeAndTheType) {
    EXPECT_EQ(alertId(alertAt(1704067200, "cpu_high")), "1704067200.0-cpu_high");
    // Two alerts of the same second must still have different identities, because the panel tells
    // which card is open by this id.
    EXPECT_NE(alertId(alertAt(1704067200, "cpu_high")), alertId(alertAt(1704067200, "memory_warning")));
    auto half = alertAt(1704067200, "x");
    // Half a second has an exact binary form, so its shortest decimal is ".5" and the id gains no
    // trailing digits.
    half.timestamp += std::chrono::milliseconds(500);
    EXPECT_EQ(alertId(half), "1704067200.5-x");
    // A time before the epoch keeps its minus sign, and a whole number of seconds keeps its ".0".
    EXPECT_EQ(alertId(alertAt(-1, "x")), "-1.0-x");
}

TEST(AlertHistory, RelativeTimes) {
    const std::int64_t now = 1704067200;
    // The ages sit on both sides of the unit changes and show that parts of a unit are dropped:
    // 3599 s is 59.98 minutes and reads "59m ago", 86399 s reads "23h ago". An age of -300 is an
    // alert five minutes ahead of the clock, which reads as new. Days are the largest unit, so 40
    // days stay "40d ago".
    struct Case {
        std::int64_t age;
        const char* text;
    } cases[] = {
        {59, "Just now"}, {60, "1m ago"},     {3599, "59m ago"}, {3600, "1h ago"},
        {86399, "23h ago"}, {86400, "1d ago"}, {-300, "Just now"}, {40 * 86400, "40d ago"},
    };
    for (const auto& c : cases) EXPECT_EQ(alertRelativeTime(Date(seconds(now - c.age)), Date(seconds(now))), c.text) << c.age;
}

TEST(AlertHistory, ValueTexts) {
    EXPECT_EQ(formatAlertMemory(512.4), "512 MB");
    // The unit is chosen before rounding: 1023.6 is below 1024, so it stays in MB and then rounds
    // up to "1024 MB" instead of becoming "1.0 GB".
    EXPECT_EQ(formatAlertMemory(1023.6), "1024 MB");
    EXPECT_EQ(formatAlertMemory(1024), "1.0 GB");
    EXPECT_EQ(formatAlertMemory(1536), "1.5 GB");
    EXPECT_EQ(formatAlertMemory(std::nullopt), "\u2014");
    EXPECT_EQ(formatAlertCPU(87.46), "87.5%");
    EXPECT_EQ(formatAlertCPU(std::nullopt), "\u2014");
    // Beyond what any machine shows: absent, as a sample's figure would be.
    EXPECT_EQ(formatAlertCPU(1e300), "\u2014");
    // A negative share is treated like a missing one, not clamped to zero.
    EXPECT_EQ(formatAlertCPU(-1), "\u2014");
    EXPECT_EQ(formatAlertMemory(1e300), "\u2014");
}

TEST(AlertHistory, ClockTimeInTheSourceZone) {
    // The locale is passed in, so the expected month names and AM/PM do not depend on the machine
    // that runs the test.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const Date midnightUtc(seconds(1704067200));  // 2024-01-01 00:00 UTC
    const QTimeZone device("America/New_York");
    // With a source zone given, the device's zone is ignored: midnight UTC plus nine hours is 9:00
    // on the same day.
    EXPECT_EQ(formatAlertTime(midnightUtc, QTimeZone(9 * 3600), english, device), "Jan 1, 9:00:00 AM");
    // Without a source zone the device's zone decides. New York is five hours behind UTC in
    // January, so the date moves back to December 31 as well.
    EXPECT_EQ(formatAlertTime(midnightUtc, std::nullopt, english, device), "Dec 31, 7:00:00 PM");
}

TEST(AlertHistory, KindStyling) {
    using charts::NamedColor;
    // Types are matched exactly, including case: "CPU_HIGH" is not "cpu_high" and falls back to
    // the blue "Alert" with the warning icon, as an empty type does.
    struct Case {
        const char* type;
        NamedColor color;
        const char* title;
        const char* icon;
    } cases[] = {
        {"cpu_high", NamedColor::orange, "High CPU", "cpu"},
        {"memory_warning", NamedColor::yellow, "Memory Warning", "memorychip"},
        {"memory_critical", NamedColor::red, "Memory Critical", "memorychip"},
        {"CPU_HIGH", NamedColor::blue, "Alert", "warning"},
        {"", NamedColor::blue, "Alert", "warning"},
    };
    for (const auto& c : cases) {
        const AlertKind k = alertKind(c.type);
        EXPECT_EQ(k.color, charts::namedColor(c.color)) << c.type;
        EXPECT_EQ(k.title, c.title) << c.type;
        EXPECT_EQ(k.icon, c.icon) << c.type;
    }
}

class AlertHistoryPanel : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt widgets cannot be created without an application object, so this comes before the
        // panel.
        sectionsApp();
        // The default locale is process-wide and is set before the view exists, because the cards'
        // clock times are compared with US English texts such as "Jan 1, 7:00:00 AM".
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // The view takes its clock as a function. Fixing it at kNow makes the ages exact however
        // long the test runs.
        panel = std::make_unique<AlertHistoryView>([] { return Date(seconds(kNow)); });
        panel->resize(350, 600);
        panel->show();
    }
    static constexpr std::int64_t kNow = 1704067200;
    // `count` alerts a minute apart, newest first.
    static std::vector<storage::AlertEvent> alerts(int count) {
        std::vector<storage::AlertEvent> out;
        // Even positions are "cpu_high" and odd ones "memory_critical". Alert i is 60 * i seconds
        // old, so the third is 120 s old and reads "2m ago".
        for (int i = 0; i < count; ++i) out.push_back(alertAt(kNow - 60 * i, i % 2 ? "memory_critical" : "cpu_high"));
        return out;
    }
    std::unique_ptr<AlertHistoryView> panel;
};

TEST_F(AlertHistoryPanel, EmptyStateWithoutAList) {
    panel->setAlerts({}, std::nullopt);
    EXPECT_EQ(panel->countText(), "0");
    EXPECT_TRUE(panel->showsEmptyState());
    EXPECT_TRUE(panel->scrollArea()->isHidden());
    EXPECT_TRUE(panel->cards().empty());
}

TEST_F(AlertHistoryPanel, TenNewestCardsAndTheCountOfAll) {
    // Eleven is one more than the panel shows, so the count and the number of cards must differ.
    const auto list = alerts(11);
    panel->setAlerts(list, std::nullopt);
    sections::pump();
    EXPECT_EQ(panel->countText(), "11");
    EXPECT_FALSE(panel->showsEmptyState());
    ASSERT_EQ(panel->cards().size(), 10u);
    // Comparing ids position by position checks both the order and that the one left out is the
    // last, the oldest.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(panel->cards()[std::size_t(i)]->alertId(), alertId(list[std::size_t(i)]));
    EXPECT_EQ(panel->cards()[0]->relativeTimeText(), "Just now");
    EXPECT_EQ(panel->cards()[2]->relativeTimeText(), "2m ago");
    EXPECT_EQ(panel->cards()[1]->kindTitle(), "Memory Critical");
    EXPECT_EQ(panel->cards()[0]->valueText(), "95.0%");
    EXPECT_LE(panel->scrollArea()->height(), AlertHistoryView::kMaxListHeight);
}

TEST_F(AlertHistoryPanel, OneOpenCardAtATime) {
    panel->setAlerts(alerts(3), std::nullopt);
    sections::pump();
    auto cards = panel->cards();
    AlertCard* a = cards[0];
    AlertCard* b = cards[1];
    // Clicks on the rows, as a user makes them.
    QTest::mouseClick(a->rowButton(), Qt::LeftButton);
    EXPECT_EQ(panel->expandedAlertId(), a->alertId());
    EXPECT_TRUE(a->isExpanded());
    EXPECT_EQ(a->chevronSymbol(), "chevron-up");
    // Opening a second card closes the first without a click on it.
    QTest::mouseClick(b->rowButton(), Qt::LeftButton);
    EXPECT_FALSE(a->isExpanded());
    EXPECT_TRUE(b->isExpanded());
    EXPECT_EQ(a->chevronSymbol(), "chevron-down");
    // A click on the row that is already open closes it, which leaves no card open and
    // expandedAlertId() empty.
    QTest::mouseClick(b->rowButton(), Qt::LeftButton);
    EXPECT_FALSE(panel->expandedAlertId());
    for (auto* c : panel->cards()) EXPECT_FALSE(c->isExpanded());

    // A new list keeps the open card open when it is still listed.
    panel->toggle(b->alertId());
    // The id is copied before the new list is set; from there on the cards are fetched from the
    // panel again and the old pointers are not used.
    const QString open = b->alertId();
    auto next = alerts(3);
    // The insertion in front moves the open alert from position 1 to 2, so the card stays open
    // only if the panel goes by id and not by position.
    next.insert(next.begin(), alertAt(kNow + 5, "memory_warning"));
    panel->setAlerts(next, std::nullopt);
    ASSERT_EQ(panel->cards().size(), 4u);
    EXPECT_TRUE(panel->cards()[2]->isExpanded());
    EXPECT_EQ(panel->cards()[2]->alertId(), open);
    EXPECT_FALSE(panel->cards()[0]->isExpanded());
}

TEST_F(AlertHistoryPanel, OpenCardDetails) {
    auto critical = alertAt(kNow - 7200, "memory_critical");
    // Without a threshold the card reports no threshold text at all, not an empty one or a dash.
    critical.alert.threshold.reset();
    critical.alert.topCPUProcesses.emplace();
    // Seven processes go in and five rows come out. Ranks count from 1 while the names count from
    // 0, so the fifth row is "5 proc 4".
    for (int i = 0; i < 7; ++i) critical.alert.topCPUProcesses->push_back({i, "proc " + std::to_string(i), 87.46, 512.4});
    critical.alert.topMemoryProcesses = std::vector<storage::AlertProcessInfo>{{1, "Übersicht <b>x</b>", 1.0, std::nullopt}};
    auto noLists = alertAt(kNow - 90000, "cpu_high");
    // This alert has one list that is present but empty and one that was never set; neither may
    // produce a section.
    noLists.alert.topMemoryProcesses = std::vector<storage::AlertProcessInfo>{};
    panel->setAlerts({critical, noLists}, QTimeZone(9 * 3600));
    sections::pump();
    AlertCard* card = panel->cards()[0];
    const QColor red = charts::namedColor(charts::NamedColor::red);
    // A closed card has a faint border of the primary colour; opening it changes the border to the
    // kind's own colour at 0.3.
    EXPECT_EQ(card->borderColor(), charts::withOpacity(charts::primaryColor(card->palette()), 0.08));
    EXPECT_TRUE(card->details()->isHidden());
    panel->toggle(card->alertId());
    EXPECT_EQ(card->borderColor(), charts::withOpacity(red, 0.3));
    EXPECT_EQ(card->relativeTimeText(), "2h ago");
    // Two hours before midnight UTC is 22:00 on December 31, and nine hours later in the source
    // zone that is 7:00 on January 1.
    EXPECT_EQ(card->formattedTimeText(), "Jan 1, 7:00:00 AM");
    EXPECT_FALSE(card->thresholdText());
    const auto sections = card->processSections();
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].title, "Top CPU Consumers (per core)");
    ASSERT_EQ(sections[0].rows.size(), 5u);
    EXPECT_EQ(sections[0].rows[0], "1 proc 0 87.5%");
    EXPECT_EQ(sections[0].rows[4], "5 proc 4 87.5%");
    EXPECT_EQ(sections[1].title, "Top Memory Consumers");
    EXPECT_EQ(sections[1].rows[0], "1 Übersicht <b>x</b> \u2014");  // names are plain text

    AlertCard* other = panel->cards()[1];
    // 90000 s is 25 hours, which counts as one whole day.
    EXPECT_EQ(other->relativeTimeText(), "1d ago");
    EXPECT_EQ(other->thresholdText(), "90%");
    EXPECT_TRUE(other->processSections().empty());  // absent and empty lists show nothing
    panel->toggle(card->alertId());
    EXPECT_EQ(card->borderColor(), charts::withOpacity(charts::primaryColor(card->palette()), 0.08));
}

// Any text a file holds, however long: the card keeps its width and its
// chevron, the value is shortened where shown and read whole only from its
// tag; the same for the threshold and the processes' names.
TEST_F(AlertHistoryPanel, LongTextsNeitherWidenCardsNorHideTheirArrows) {
    const std::string digits(300, '9');
    auto longValue = alertAt(kNow - 60, "cpu_high");
    longValue.alert.value = digits;
    longValue.alert.threshold = digits + "%";
    longValue.alert.topCPUProcesses = std::vector<storage::AlertProcessInfo>{{1, std::string(500, 'p'), 1e300, 12.0}};
    // A widget cannot be resized below its minimum width, so the minimum is lifted first.
    panel->setMinimumWidth(0);
    panel->resize(AlertHistoryView::kMaximumWidth, 400);
    // The long alert is the older of the two but is listed first, and the panel keeps the given
    // order, so cards()[0] is the long one.
    panel->setAlerts({longValue, alertAt(kNow, "memory_warning")}, std::nullopt);
    sections::pump();
    // The card is opened so that the long threshold and process name take part in the layout too.
    panel->toggle(panel->cards()[0]->alertId());
    sections::pump();
    EXPECT_LE(panel->minimumSizeHint().width(), AlertHistoryView::kMaximumWidth);
    for (AlertCard* card : panel->cards()) {
        SCOPED_TRACE(card->kindTitle().toStdString());
        EXPECT_LE(card->width(), AlertHistoryView::kMaximumWidth);
        // The chevron, the row's last item, lies whole inside the card.
        QWidget* row = card->rowButton();
        // Only direct children count, in the order they were added to the row. back() is the
        // chevron as long as nothing is added after it.
        const auto children = row->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
        ASSERT_FALSE(children.empty());
        QWidget* chevron = children.back();
        // The chevron's right edge is mapped into the card's coordinates, because its own position
        // is relative to the row.
        EXPECT_LE(chevron->mapTo(card, QPoint(chevron->width(), 0)).x(), card->width());
        EXPECT_LE(row->accessibleName().size(), 60) << "a screen reader reads the row short";
    }
    CapsuleLabel* tag = nullptr;
    // The row holds several kinds of labels; the cast picks out the capsule, and the check below
    // stops the test if there is none.
    for (auto* label : panel->cards()[0]->rowButton()->findChildren<QLabel*>())
        if (auto* capsule = dynamic_cast<CapsuleLabel*>(label)) tag = capsule;
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->text(), QString::fromStdString(digits)) << "whole where asked: the tag's text and name";
    EXPECT_EQ(tag->accessibleName(), QString::fromStdString(digits));
    // The painted text is cut and ends in an ellipsis, while text() still gives all 300 digits.
    EXPECT_TRUE(tag->shownText().endsWith(QChar(0x2026)));
    // Its tooltip wraps the 300 digits rather than running off the screen,
    // and is read as the digits, not as markup.
    EXPECT_TRUE(tag->toolTip().contains(QChar(0x200B)));
    EXPECT_FALSE(tag->accessibleDescription().contains('<'));
    EXPECT_LE(tag->width(), AlertCard::kMaxValueWidth + 12);
    EXPECT_EQ(panel->cards()[0]->thresholdText(), QString::fromStdString(digits + "%"));
    ASSERT_EQ(panel->cards()[0]->processSections().size(), 1u);
    // The CPU figure of 1e300 is beyond the accepted range, so the row ends in a dash.
    EXPECT_TRUE(panel->cards()[0]->processSections()[0].rows[0].endsWith(QStringLiteral("\u2014")));
    // A text of a megabyte is kept to a thousand characters.
    EXPECT_EQ(boundedText(std::string(1 << 20, 'x')).size(), kMaxShownChars + 1);
    // Text within the limit comes back unchanged, with no extra character at its end.
    EXPECT_EQ(boundedText(digits), QString::fromStdString(digits));
}

}  // namespace
}  // namespace tavro::dashboard::views
