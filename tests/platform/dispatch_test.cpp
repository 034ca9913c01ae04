#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <thread>

using namespace tavro::platform;
using namespace std::chrono_literals;

TEST(SerialQueue, RunsTasksInOrderOneAtATime) {
    SerialQueue queue("test.serial");
    std::vector<int> seen;
    std::atomic<int> running{0};
    bool overlapped = false;
    for (int i = 0; i < 100; ++i) {
        queue.async([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            seen.push_back(i);
            running.fetch_sub(1);
        });
    }
    queue.sync([] {});
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, SyncFromInsideTheQueueDoesNotDeadlock) {
    SerialQueue queue("test.reentrant");
    int value = 0;
    queue.sync([&] { queue.sync([&] { value = 7; }); });
    EXPECT_EQ(value, 7);
}

TEST(RepeatingTimer, FiresRepeatedlyAndNeverAfterCancel) {
    SerialQueue queue("test.timer");
    int fired = 0;  // touched on the queue only
    std::latch threeFired(3);
    RepeatingTimer timer(queue, 0ms, 1ms, [&] {
        if (++fired <= 3) threeFired.count_down();
    });
    threeFired.wait();
    // Cancelled on the queue, so no handler runs meanwhile; fires the ticker
    // queued before the cancel are dropped when they come up.
    int atCancel = 0;
    queue.sync([&] {
        timer.cancel();
        atCancel = fired;
    });
    queue.sync([] {});
    EXPECT_EQ(fired, atCancel);
}

TEST(RepeatingTimer, CancelBeforeFirstDeadlineNeverFires) {
    SerialQueue queue("test.timer2");
    std::atomic<int> fired{0};
    {
        // cancel() wakes the ticker and joins it (else this waits the hour out):
        // nothing is left that could fire.
        RepeatingTimer timer(queue, 1h, 1h, [&] { fired++; });
        timer.cancel();
    }
    queue.sync([] {});
    EXPECT_EQ(fired, 0);
}

// The timer that runs its handler on its own thread: it fires repeatedly,
// cancel() waits for a handler under way and none starts after it, and a
// handler may cancel its own timer.
TEST(RepeatingTimer, OnItsOwnThreadFiresUntilCancelledAndMayCancelItself) {
    std::atomic<int> fired{0};
    std::latch threeFired(3);
    RepeatingTimer timer(0ms, 1ms, [&] {
        if (++fired <= 3) threeFired.count_down();
    });
    threeFired.wait();
    timer.cancel();  // joins the ticker: nothing fires after this
    const int atCancel = fired;
    std::this_thread::yield();
    EXPECT_EQ(fired, atCancel);

    std::promise<void> assigned, selfCancelled;
    auto assignedFuture = assigned.get_future().share();
    std::unique_ptr<RepeatingTimer> self;
    self = std::make_unique<RepeatingTimer>(0ms, 1ms, [&, assignedFuture] {
        assignedFuture.wait();
        self.reset();  // detaches the ticker, which then ends
        selfCancelled.set_value();
    });
    assigned.set_value();
    selfCancelled.get_future().wait();
    EXPECT_EQ(self, nullptr);
}

TEST(WorkerPool, RunsOverlappingTasks) {
    std::promise<void> firstStarted, release;
    auto releaseFuture = release.get_future().share();
    std::promise<void> secondRan;
    WorkerPool pool(2);  // declared last: joins before the promises go away
    pool.async([&, releaseFuture] {
        firstStarted.set_value();
        releaseFuture.wait();
    });
    firstStarted.get_future().wait();
    pool.async([&] { secondRan.set_value(); });
    // The second task runs while the first is still blocked.
    EXPECT_EQ(secondRan.get_future().wait_for(2s), std::future_status::ready);
    release.set_value();
}

// Threads start only when work finds every thread busy, and never beyond the limit.
TEST(WorkerPool, StartsThreadsOnlyForWorkSideBySide) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> ran{0};
    WorkerPool pool(3);
    EXPECT_EQ(pool.threadCount(), 0u);
    for (int i = 0; i < 5; ++i) {  // one after another: one thread serves them all
        std::promise<void> done;
        pool.async([&] {
            ++ran;
            done.set_value();
        });
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
        ASSERT_TRUE(pool.waitForIdle(1, 10s));  // the thread is back to waiting
    }
    EXPECT_EQ(pool.threadCount(), 1u);

    // Five blocked tasks side by side: three threads, the other two tasks wait their turn.
    std::atomic<int> started{0};
    std::latch threeStarted(3);
    std::latch allRan(5);
    for (int i = 0; i < 5; ++i)
        pool.async([&, released] {
            if (++started <= 3) threeStarted.count_down();
            released.wait();
            ++ran;
            allRan.count_down();
        });
    threeStarted.wait();
    EXPECT_EQ(pool.threadCount(), 3u);
    EXPECT_EQ(started, 3);  // the limit holds: the others are still queued
    release.set_value();
    allRan.wait();
    EXPECT_EQ(ran, 10);
    EXPECT_EQ(pool.threadCount(), 3u);
}

TEST(Weakly, WorkWhoseOwnerIsGoneDoesNothing) {
    struct Owner { int hits = 0; };
    auto owner = std::make_shared<Owner>();
    auto task = weakly(owner, [](Owner& o) { o.hits++; });
    task();
    EXPECT_EQ(owner->hits, 1);
    std::weak_ptr<Owner> weak = owner;
    owner.reset();
    task();  // must not touch freed memory
    EXPECT_TRUE(weak.expired());
}

TEST(SerialQueue, DestroyedFromItsOwnTaskFinishesWithoutTouchingFreedMemory) {
    auto* queue = new SerialQueue("test.self-destroying");
    std::promise<void> release, ranAfter;
    auto released = release.get_future().share();
    // Everything is queued while the first task holds the queue.
    queue->async([released] { released.wait(); });
    queue->async([queue] { delete queue; });
    queue->async([&] { ranAfter.set_value(); });
    release.set_value();
    EXPECT_EQ(ranAfter.get_future().wait_for(2s), std::future_status::ready);
}
