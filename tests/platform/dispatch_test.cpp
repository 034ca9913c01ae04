#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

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
    std::atomic<int> fired{0};
    RepeatingTimer timer(queue, 0ms, 5ms, [&] { fired++; });
    while (fired < 3) std::this_thread::sleep_for(1ms);
    timer.cancel();
    queue.sync([] {});  // drain anything queued before cancel
    int atCancel = fired;
    std::this_thread::sleep_for(30ms);
    queue.sync([] {});
    EXPECT_EQ(fired, atCancel);
}

TEST(RepeatingTimer, CancelBeforeFirstDeadlineNeverFires) {
    SerialQueue queue("test.timer2");
    std::atomic<int> fired{0};
    {
        RepeatingTimer timer(queue, 50ms, 50ms, [&] { fired++; });
        timer.cancel();
    }
    std::this_thread::sleep_for(80ms);
    queue.sync([] {});
    EXPECT_EQ(fired, 0);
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
        ASSERT_EQ(done.get_future().wait_for(2s), std::future_status::ready);
        std::this_thread::sleep_for(50ms);  // the thread goes back to waiting
    }
    EXPECT_EQ(pool.threadCount(), 1u);

    // Five blocked tasks side by side: three threads, the other two tasks wait their turn.
    std::atomic<int> started{0};
    for (int i = 0; i < 5; ++i)
        pool.async([&, released] {
            ++started;
            released.wait();
            ++ran;
        });
    for (int spin = 0; spin < 2000 && started < 3; ++spin) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(started, 3);
    EXPECT_EQ(pool.threadCount(), 3u);
    release.set_value();
    for (int spin = 0; spin < 2000 && ran < 10; ++spin) std::this_thread::sleep_for(1ms);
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
