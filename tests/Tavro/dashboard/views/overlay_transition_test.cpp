// The entrance and exit of the dashboard's floating cards: where a card ends
// after one change or after a change of mind half way, that it shows at once
// and keeps no opacity effect once at rest or gone, and that nothing moves
// while the page is off screen.
#include "Tavro/dashboard/views/overlay_transition.h"
#include "support/views_test_support.h"

#include <QGraphicsOpacityEffect>
#include <QTest>

namespace tavro::dashboard::views::testing {
namespace {

class SlideFadeTest : public ::testing::Test {
protected:
    void SetUp() override {
        widgetsApp();
        owner = std::make_unique<QWidget>();
        owner->resize(600, 400);
        card = new QWidget(owner.get());
        motion = new SlideFadeTransition(card, kDurationMs);
        motion->setRestGeometry(kRest);
        owner->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(owner.get()));
    }

    void finish() { ASSERT_TRUE(waitUntil([&] { return !motion->isRunning(); }, 5000)); }
    // Runs the current change until it has gone `fraction` of the way.
    void partWay(double fraction) {
        const bool in = motion->isShown();
        ASSERT_TRUE(waitUntil([&] { return in ? motion->progress() >= fraction : motion->progress() <= 1 - fraction; },
                              5000));
        ASSERT_TRUE(motion->isRunning()) << "still on its way";
    }
    void expectAtRest() {
        EXPECT_TRUE(card->isVisible());
        EXPECT_EQ(card->geometry(), kRest);
        EXPECT_EQ(card->graphicsEffect(), nullptr) << "no effect left at rest";
        EXPECT_EQ(motion->progress(), 1);
    }
    void expectGone() {
        EXPECT_FALSE(card->isVisible());
        EXPECT_EQ(card->graphicsEffect(), nullptr) << "no effect left once gone";
        EXPECT_EQ(motion->progress(), 0);
    }

    static constexpr QRect kRest{200, 40, 200, 48};
    // Longer than the dashboard's 0.15 s, so a busy machine still catches
    // the card half way.
    static constexpr int kDurationMs = 1000;
    std::unique_ptr<QWidget> owner;  // the page the card floats on
    QWidget* card = nullptr;
    SlideFadeTransition* motion = nullptr;
};

TEST_F(SlideFadeTest, EntersFromAboveTheTopEdgeFadingInAndLeavesTheSameWay) {
    expectGone();
    motion->setShown(true);
    EXPECT_TRUE(card->isVisible()) << "shown at once, not after the animation";
    partWay(0.3);
    const auto* effect = qobject_cast<QGraphicsOpacityEffect*>(card->graphicsEffect());
    ASSERT_NE(effect, nullptr);
    EXPECT_GT(effect->opacity(), 0);
    EXPECT_LT(effect->opacity(), 1);
    EXPECT_LT(card->geometry().top(), kRest.top()) << "still coming down";
    EXPECT_GT(card->geometry().bottom(), -kRest.height()) << "already partly below the top edge";
    EXPECT_EQ(card->geometry().size(), kRest.size());
    EXPECT_EQ(card->geometry().left(), kRest.left());
    finish();
    expectAtRest();

    motion->setShown(false);
    EXPECT_TRUE(card->isVisible()) << "it leaves visibly";
    partWay(0.3);
    EXPECT_LT(card->geometry().top(), kRest.top());
    finish();
    expectGone();
    EXPECT_EQ(card->geometry(), kRest);
}

// A second change before the first has ended turns round from where the card
// is, and the last change decides how it ends.
TEST_F(SlideFadeTest, AChangeOfMindTurnsRoundAndTheLastChangeDecides) {
    struct Case {
        const char* name;
        std::vector<bool> changes;  // each made part way through the one before
        bool startShown;
    };
    const Case cases[] = {
        {"show then hide", {true, false}, false},
        {"show, hide, show", {true, false, true}, false},
        {"hide then show", {false, true}, true},
        {"hide, show, hide", {false, true, false}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        motion->setShown(c.startShown);
        finish();
        for (std::size_t i = 0; i < c.changes.size(); ++i) {
            if (i > 0) {
                partWay(0.4);
                const double before = motion->progress();
                motion->setShown(c.changes[i]);
                EXPECT_NEAR(motion->progress(), before, 1e-9) << "no jump when it turns";
                EXPECT_TRUE(card->isVisible());
            } else {
                motion->setShown(c.changes[i]);
            }
        }
        finish();
        if (c.changes.back()) expectAtRest();
        else expectGone();
    }
}

TEST_F(SlideFadeTest, TheSameStateTwiceChangesNothingAndANewRestIsFollowed) {
    motion->setShown(true);
    partWay(0.5);
    const double at = motion->progress();
    motion->setShown(true);  // a render with the same state: no restart
    EXPECT_GE(motion->progress(), at);
    // The page laid out again on the way in (a wider window, a longer text).
    const QRect moved = kRest.translated(30, 0).adjusted(0, 0, 20, 0);
    motion->setRestGeometry(moved);
    finish();
    EXPECT_EQ(card->geometry(), moved);
    EXPECT_EQ(card->graphicsEffect(), nullptr);
}

TEST_F(SlideFadeTest, OffScreenItJumpsToTheEnd) {
    owner->hide();
    motion->setShown(true);
    EXPECT_FALSE(motion->isRunning());
    EXPECT_EQ(motion->progress(), 1);
    EXPECT_EQ(card->geometry(), kRest);
    EXPECT_EQ(card->graphicsEffect(), nullptr);
    motion->setShown(false);
    EXPECT_FALSE(motion->isRunning());
    EXPECT_TRUE(card->isHidden());
}

}  // namespace
}  // namespace tavro::dashboard::views::testing
