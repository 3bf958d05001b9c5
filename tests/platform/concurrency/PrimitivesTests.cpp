/*
 * Checks the single-result holder, the coroutine lock and the random sources through their public
 * calls. A coroutine started here runs at once up to its first unfinished await. After that it
 * moves on only while the test drains the event loop, runs a task to its end or advances the
 * manual clock. Checks placed between those steps therefore see states that are still pending, and
 * moving a drain changes what a test proves. The random source tests need no loop and compare
 * equally seeded generators step by step.
 */
#include "platform/concurrency/AsyncMutex.h"
#include "platform/concurrency/OneShot.h"
#include "platform/concurrency/RandomSource.h"
#include "platform/concurrency/TaskHandle.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;

TEST(OneShot, ResolvedFromAnotherThreadResumesTheAwaiterOnTheMainThreadOnce)
{
    OneShot<int> shot;
    int resumes = 0;
    QThread* resumedOn = nullptr;
    auto task = startCoroutine([&]() -> Task<int> {
        const int value = co_await shot.wait();
        ++resumes;
        resumedOn = QThread::currentThread();
        co_return value;
    });
    drainEventLoop();
    EXPECT_FALSE(task.isReady());

    // Each flag starts at the opposite of its expected result, so a call that never wrote its flag
    // would fail the check.
    bool first = false;
    bool second = true;
    bool failed = true;
    std::thread([&] {
        first = shot.resolve(42);
        second = shot.resolve(7);
        failed = shot.fail(std::make_exception_ptr(std::runtime_error("late")));
    }).join();

    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_FALSE(failed);
    EXPECT_EQ(runUntilDone(task), 42);
    // One more drain gives a wrongly queued second resume the chance to run before the count is
    // checked.
    drainEventLoop();
    EXPECT_EQ(resumes, 1);
    EXPECT_EQ(resumedOn, QCoreApplication::instance()->thread());
    // Later awaiters see the first value without suspending.
    auto again = shot.wait();
    EXPECT_TRUE(again.isReady());
    EXPECT_EQ(runUntilDone(again), 42);
}

TEST(OneShot, RacingResolutionsLetExactlyOneWin)
{
    OneShot<int> shot;
    std::atomic<int> winners{0};
    std::atomic<int> winner{-1};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            if (shot.resolve(i)) {
                winners.fetch_add(1);
                winner.store(i);
            }
        });
    }
    // The winner stores its index after raising the count, so both values are final only once
    // every thread has been joined.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(runUntilDone(shot.wait()), winner.load());
}

TEST(OneShot, ResolvingOnTheMainThreadDoesNotRunTheAwaiterInsideTheCall)
{
    OneShot<std::string> shot;
    std::vector<std::string> seen;
    auto first = startCoroutine([&]() -> Task<void> { seen.push_back("1:" + co_await shot.wait()); });
    auto second = startCoroutine([&]() -> Task<void> { seen.push_back("2:" + co_await shot.wait()); });

    // Both coroutines are already suspended here. Resolving only schedules them, so code that
    // resolves on the main thread is not re-entered by its awaiters; they run at the drain, in the
    // order they began waiting.
    shot.resolve("x");
    EXPECT_TRUE(seen.empty());
    drainEventLoop();
    EXPECT_EQ(seen, (std::vector<std::string>{"1:x", "2:x"}));
}

TEST(OneShot, FailureReachesTheAwaiter)
{
    OneShot<void> shot;
    auto task = shot.wait();
    EXPECT_TRUE(shot.fail(std::make_exception_ptr(std::runtime_error("broken"))));
    EXPECT_FALSE(shot.resolve());
    EXPECT_THROW(runUntilDone(task), std::runtime_error);
}

TEST(OneShot, WaitWithTokenThrowsOnlyWhenCancelledFirst)
{
    {
        OneShot<int> shot;
        CancellationToken token;
        auto task = shot.wait(token);
        token.cancel();
        EXPECT_THROW(runUntilDone(task), CancellationError);
        // Its only awaiter left: a late value reaches nobody, and the resolver is told so.
        EXPECT_FALSE(shot.resolve(1));
    }
    {
        OneShot<int> shot;
        CancellationToken token;
        auto task = shot.wait(token);
        shot.resolve(5);
        token.cancel(); // resolution came first
        EXPECT_EQ(runUntilDone(task), 5);
    }
    {
        OneShot<void> shot;
        CancellationToken token;
        token.cancel();
        EXPECT_THROW(runUntilDone(shot.wait(token)), CancellationError);
        // A wait refused because its token was already cancelled does not use up the shot, unlike
        // the first block, where a suspended awaiter was cancelled. Resolving still takes effect,
        // and the next wait succeeds with the same cancelled token.
        shot.resolve();
        EXPECT_NO_THROW(runUntilDone(shot.wait(token))); // already resolved wins over the token
    }
}

class AsyncMutexTest : public ManualClocksTest {
protected:
    // Takes the lock, notes it, holds it for `hold` of virtual time.
    TaskHandle locker(const std::string& name, Duration hold)
    {
        return TaskHandle::start([this, name, hold](CancellationToken token) -> Task<void> {
            auto guard = co_await mutex.lock();
            // Logged before the cancellation check, so a cancelled task still shows that it had
            // its turn. The check then throws, the guard releases the lock during unwinding, and
            // no "done" entry follows.
            log.push_back(name + (token.isCancelled() ? " locked (cancelled)" : " locked"));
            checkCancellation(token);
            // The fresh token cuts the sleep off from the task's own cancellation: once past the
            // check, a task holds the lock for the whole time.
            co_await clocks().sleep(hold, ClockKind::uptime, CancellationToken());
            log.push_back(name + " done");
        });
    }

    AsyncMutex mutex;
    std::vector<std::string> log;
};

TEST_F(AsyncMutexTest, WaitersGetTheLockFirstInFirstOutAndACancelledOneStillTakesItsTurn)
{
    TaskHandle a = locker("a", 1s);
    TaskHandle b = locker("b", 1s);
    TaskHandle c = locker("c", 1s);
    TaskHandle d = locker("d", 1s);
    // Task a took the free lock while starting, so four tasks leave three waiters, without any
    // drain.
    EXPECT_EQ(mutex.waiterCount(), 3u);

    c.cancel();
    drainEventLoop();
    EXPECT_FALSE(c.isFinished()); // still queued
    EXPECT_EQ(mutex.waiterCount(), 3u);

    // Only a, b and d sleep while holding the lock, 1s each, so 3s of the 5s are used; c throws
    // before its sleep.
    clocks().advance(5s);
    EXPECT_EQ(log, (std::vector<std::string>{"a locked", "a done", "b locked", "b done", "c locked (cancelled)",
                                             "d locked", "d done"}));
    EXPECT_TRUE(c.isFinished());
    EXPECT_TRUE(d.isFinished());
    EXPECT_FALSE(mutex.isLocked());
}

TEST_F(AsyncMutexTest, UnlockHandsOverWithoutTheLockEverBeingFree)
{
    auto held = mutex.tryLock();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(mutex.tryLock().has_value());

    auto waiter = startCoroutine([&]() -> Task<void> {
        auto guard = co_await mutex.lock();
        AsyncMutex::Guard moved = std::move(guard);
        EXPECT_FALSE(guard.ownsLock());
        EXPECT_TRUE(moved.ownsLock());
        log.push_back("waiter");
    });

    held->unlock();
    // The waiter has not resumed yet, but the lock already counts as its own.
    EXPECT_TRUE(mutex.isLocked());
    EXPECT_FALSE(mutex.tryLock().has_value()); // a newcomer cannot jump the queue
    runUntilDone(waiter);
    EXPECT_EQ(log, (std::vector<std::string>{"waiter"}));
    EXPECT_FALSE(mutex.isLocked());

    held.reset(); // an already released guard does nothing
    EXPECT_FALSE(mutex.isLocked());
}

TEST(RandomSource, SeededIsRepeatableAndRangesHoldTheirBounds)
{
    SeededRandomSource a(7);
    SeededRandomSource b(7);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(a.nextUInt64(), b.nextUInt64());
    }

    struct Range {
        std::int64_t lo;
        std::int64_t hi;
    };
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    // The pairs sit at the edges of the type: min to max spans 2^64 values, a count that does not
    // fit in 64 bits, and the last two touch either end, where a careless addition would overflow.
    for (Range r : {Range{0, 2}, Range{-3, -1}, Range{min, max}, Range{max - 1, max}, Range{min, min + 1}}) {
        bool sawLo = false;
        bool sawHi = false;
        for (int i = 0; i < 200; ++i) {
            const auto v = a.uniformInt(r.lo, r.hi);
            ASSERT_GE(v, r.lo);
            ASSERT_LE(v, r.hi);
            sawLo = sawLo || v == r.lo;
            sawHi = sawHi || v == r.hi;
        }
        // The difference is taken in double because max - min overflows a signed 64-bit integer.
        // Near the ends both bounds may round to the same double, giving 0, which still counts as
        // narrow. Only the full range is exempt, since 200 draws cannot be expected to hit its
        // ends.
        if (r.hi - static_cast<double>(r.lo) < 10) {
            EXPECT_TRUE(sawLo && sawHi) << r.lo << ".." << r.hi;
        }
    }
    EXPECT_EQ(a.uniformInt(5, 5), 5);
    // Reversed bounds are accepted and yield the first argument.
    EXPECT_EQ(a.uniformInt(5, 1), 5);

    for (int i = 0; i < 200; ++i) {
        const double v = a.uniformDouble(-1.5, 2.0);
        ASSERT_GE(v, -1.5);
        // The upper bound is excluded here, whereas uniformInt includes it.
        ASSERT_LT(v, 2.0);
    }
    EXPECT_EQ(a.uniformDouble(3.0, 3.0), 3.0);
}

TEST(RandomSource, SharedIsReplaceable)
{
    RandomSource::setShared(std::make_shared<SeededRandomSource>(1));
    // Mirrors the shared source with the same seed. Each draw advances the state, so both must
    // make the same calls in the same order.
    SeededRandomSource expected(1);
    EXPECT_EQ(RandomSource::shared().nextUInt64(), expected.nextUInt64());
    EXPECT_EQ(RandomSource::shared().uniformInt(0, 1000), expected.uniformInt(0, 1000));
    // Also keeps the seeded source from leaking into tests that run later in this process.
    RandomSource::setShared(nullptr);
    EXPECT_NE(RandomSource::shared().nextUInt64(), expected.nextUInt64()); // the system source again
}

} // namespace
} // namespace korvel
