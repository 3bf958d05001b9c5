// Interleavings between threads, hammered many times. Each test here reproduced a fault; they also run under
// ThreadSanitizer and AddressSanitizer, which see what an ordinary build cannot.
#include "platform/concurrency/AsyncMutex.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/LivenessGuard.h"
#include "platform/concurrency/MainThread.h"
#include "platform/concurrency/MainThreadExecutor.h"
#include "platform/concurrency/OneShot.h"
#include "platform/concurrency/RandomSource.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/errors/KorvelError.h"
#include "platform/observable/ObservableObject.h"
#include "platform/testing/ManualClocks.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;

// Lines threads up by yielding until another thread sets the flag. What that thread wrote before
// setting it is visible on return. There is no time limit, so a flag that is never set hangs the
// test.
void spinUntil(const std::atomic<bool>& flag)
{
    while (!flag.load()) {
        std::this_thread::yield();
    }
}

// ---- 1. A cancellation callback never outlives its registration

TEST(CancellationRace, DestroyingARegistrationWaitsForItsCallbackRunningOnAnotherThread)
{
    for (int round = 0; round < 400; ++round) {
        CancellationToken token;
        // Held on the heap so that freeing it below turns any later access by the callback into a
        // use after free, which AddressSanitizer reports.
        auto owner = std::make_unique<std::array<int, 8>>();
        std::atomic<bool> started{false};
        std::atomic<bool> finished{false};
        auto registration = std::make_unique<CancellationRegistration>(token, [&, data = owner.get()] {
            started = true;
            for (int i = 0; i < 20; ++i) {
                ++(*data)[static_cast<std::size_t>(i) % data->size()];
                std::this_thread::yield();
            }
            finished = true;
        });
        std::thread canceller([token] { token.cancel(); });
        // Even rounds make sure the callback has begun, so the reset meets it in progress. Odd
        // rounds leave the order open, and the callback may then never run at all.
        if (round % 2 == 0) {
            spinUntil(started); // the callback is surely running when the registration goes
        }
        registration.reset();
        // Read straight after the reset and before the join, since it is the reset and not the end
        // of the thread that must have waited. Not started is fine, and so is started and
        // finished; started but unfinished means the registration went away under a running
        // callback.
        const bool wasStarted = started.load();
        const bool wasFinished = finished.load();
        owner.reset(); // what the callback touches is gone now
        canceller.join();
        ASSERT_TRUE(!wasStarted || wasFinished) << "round " << round;
    }
}

TEST(CancellationRace, ACallbackMayDropItsOwnRegistrationOnTheCancellingThread)
{
    for (bool onWorker : {false, true}) {
        CancellationToken token;
        std::unique_ptr<CancellationRegistration> registration;
        int calls = 0;
        registration = std::make_unique<CancellationRegistration>(token, [&] {
            ++calls;
            // Waiting for the running callback, as the previous test demands from another thread,
            // would deadlock here, because the caller is that callback. Both passes cancel on the
            // thread that runs the callback: once a worker, once the main thread.
            registration.reset(); // must not wait for itself
        });
        if (onWorker) {
            std::thread([token] { token.cancel(); }).join();
        } else {
            token.cancel();
        }
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(registration, nullptr);
    }
}

TEST(CancellationRace, ChildTokensDroppedWhileTheParentIsCancelledElsewhere)
{
    for (int round = 0; round < 300; ++round) {
        CancellationToken parent;
        std::vector<CancellationToken> children;
        std::atomic<int> calls{0};
        for (int i = 0; i < 4; ++i) {
            children.push_back(parent.child());
            children.back().onCancel([&calls] { calls.fetch_add(1); });
        }
        std::thread canceller([parent] { parent.cancel(); });
        // Drops the test's tokens while the parent may be working through its children. Depending
        // on timing, between 0 and 4 callbacks run, so only the upper limit can be checked.
        children.clear();
        canceller.join();
        EXPECT_LE(calls.load(), 4);
    }
}

// ---- 2. Tasks unwinding after their owner is gone

class OwnerLifetimeTest : public ManualClocksTest {};

// The owner lives in a buffer that is filled with a pattern once the owner is destroyed: any later write
// to the dead mutex shows as a changed byte, also without a sanitizer.
TEST_F(OwnerLifetimeTest, AGuardOrAPostedHandOverOutlivingItsMutexTouchesNothingOfIt)
{
    struct Owner {
        AsyncMutex mutex;
    };
    enum class Ending { holderCancelled, handOverPosted, waiterQueued };
    // For waiterQueued neither branch below applies: the mutex dies while the holder sleeps with
    // its guard and the waiter is still in the queue.
    for (Ending ending : {Ending::holderCancelled, Ending::handOverPosted, Ending::waiterQueued}) {
        SCOPED_TRACE(static_cast<int>(ending));
        // The buffer has exactly the size and alignment of the owner, so every byte checked at the
        // end once belonged to it. It outlives the owner, which keeps reading it valid after the
        // destructor has run.
        alignas(Owner) std::array<unsigned char, sizeof(Owner)> storage{};
        Owner* owner = new (storage.data()) Owner;
        std::vector<std::string> log;
        TaskHandle holder = TaskHandle::start([owner, &log](CancellationToken token) -> Task<void> {
            auto guard = co_await owner->mutex.lock();
            log.push_back("holder locked");
            auto sleeping = Clocks::shared().sleep(1h, token);
            co_await sleeping;
            log.push_back("holder done");
        });
        // Locks without a token and is never cancelled by the test, so a CancellationError seen
        // here comes from the destruction of the mutex.
        TaskHandle waiter = TaskHandle::start([owner, &log](CancellationToken) -> Task<void> {
            try {
                auto locking = owner->mutex.lock();
                auto guard = co_await locking;
                log.push_back("waiter locked");
            } catch (const CancellationError&) {
                log.push_back("waiter cancelled");
            }
        });
        drainEventLoop();
        ASSERT_EQ(owner->mutex.waiterCount(), 1u);

        if (ending == Ending::holderCancelled) {
            holder.cancel(); // resumes later, from the loop, and unwinds its guard
        } else if (ending == Ending::handOverPosted) {
            clocks().advance(1h); // the holder releases; the hand-over to the waiter is queued
        }
        // An object made by placement new is ended by calling its destructor; the storage itself
        // stays. The pattern must be written after this call, as the destructor may still change
        // the bytes.
        owner->~Owner();
        std::memset(storage.data(), 0xA5, storage.size());
        // Goes past the 1h sleep, so in the waiterQueued case the holder wakes now and releases a
        // guard whose mutex is long gone.
        clocks().advance(2h);
        drainEventLoop();

        EXPECT_TRUE(holder.isFinished());
        EXPECT_TRUE(waiter.isFinished());
        for (unsigned char byte : storage) {
            ASSERT_EQ(byte, 0xA5);
        }
        // Once the hand-over has been posted the lock is granted, and the waiter still gets its
        // guard although the mutex has died since. In the other two cases nothing was released
        // before the destruction, so the waiter is still queued and its wait ends with
        // CancellationError.
        const char* waiterEnd = ending == Ending::handOverPosted ? "waiter locked" : "waiter cancelled";
        EXPECT_NE(std::find(log.begin(), log.end(), waiterEnd), log.end());
    }
}

TEST_F(OwnerLifetimeTest, CancelAndWaitReturnsOnlyOnceEveryTaskHasUnwound)
{
    struct View {
        AsyncMutex mutex;
        std::vector<std::string> log;
        TaskScope scope;

        // A destructor body runs before the members are destroyed, so the tasks unwind while the
        // mutex and log they use still exist. Without this wait they could reach both through a
        // dangling pointer.
        ~View() { scope.cancelAndWait(); }

        void start(const std::string& name)
        {
            scope.spawn([this, name](CancellationToken token) -> Task<void> {
                // Declared ahead of the guard, so it is destroyed after it: the entry is written
                // when the lock has already been given up. It runs on every way out of the
                // coroutine, including cancellation.
                struct Unwound {
                    View* view;
                    std::string name;
                    ~Unwound() { view->log.push_back(name + " unwound"); }
                } unwound{this, name};
                // The token goes to the lock as well as to the sleep, so cancelling reaches b and
                // c in the queue and a in its sleep.
                auto locking = mutex.lock(token);
                auto guard = co_await locking;
                auto sleeping = Clocks::shared().sleep(1h, token);
                co_await sleeping;
            });
        }
    };
    std::vector<std::string> seen;
    {
        auto view = std::make_unique<View>();
        view->start("a");
        view->start("b");
        view->start("c");
        drainEventLoop();
        EXPECT_EQ(view->mutex.waiterCount(), 2u);
        View* raw = view.get();
        // Cancelling only requests the end; the coroutines unwind later, which is why the log is
        // still empty on the next line.
        raw->scope.cancelAll(); // cancelled, not yet unwound
        EXPECT_TRUE(raw->log.empty());
        EXPECT_TRUE(raw->scope.cancelAndWait());
        // Copied out while the view is alive, since the log goes with it at the end of the block.
        seen = raw->log;
    }
    // The order in which the tasks unwind is not part of the promise, so the names are sorted
    // before comparing.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"a unwound", "b unwound", "c unwound"}));
    EXPECT_EQ(clocks().pendingSleepers(), 0u);
}

TEST_F(OwnerLifetimeTest, CancelAndWaitGivesUpOnATaskThatCancellationCannotEnd)
{
    OneShot<int> never;
    TaskScope scope;
    bool ended = false;
    scope.spawn([&](CancellationToken) -> Task<void> {
        auto waiting = never.wait(); // no token: cancellation does not reach it
        co_await waiting;
        ended = true;
    });
    // The result tells the caller whether all tasks have ended. False means that one is still
    // suspended and may yet touch what it captured, so the owner's state is not free to go.
    EXPECT_FALSE(scope.cancelAndWait());
    EXPECT_EQ(scope.activeCount(), 1u);
    // Lets the stuck task finish while the locals it refers to are still alive; afterwards the
    // same call reports success.
    never.resolve(1);
    drainEventLoop();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(scope.cancelAndWait());
}

// ---- 3. One error described on several threads

class DescribedError : public KorvelError {
public:
    // Returns a new string on each call, so what() cannot hand out a pointer into this result: the
    // temporary would be gone before the caller reads it. The text has to be kept with the error.
    std::string errorDescription() const override
    {
        return "The described operation failed for a reason long enough to live on the heap.";
    }
};

TEST(KorvelErrorRace, WhatReturnsOneStableTextEvenWhileOtherThreadsDescribeTheSameError)
{
    const std::string expected = DescribedError().errorDescription();
    {
        DescribedError error;
        const char* first = error.what();
        const char* second = error.what();
        // Compares the two addresses, not the characters: the second call must return the same
        // stored text rather than build another.
        EXPECT_EQ(first, second);
        EXPECT_EQ(std::string(first), expected); // the first text is still intact after the second call
    }
    // Each round makes a new error, so the first what() call on it is contested by four threads
    // every time, instead of once for the whole test.
    for (int round = 0; round < 200; ++round) {
        // As OneShot::fail hands it to every awaiter: one exception object, rethrown on several threads.
        const std::exception_ptr shared = std::make_exception_ptr(DescribedError());
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 20; ++i) {
                    try {
                        std::rethrow_exception(shared);
                    } catch (const KorvelError& e) {
                        // The right side is a std::string, so this compares the text. Mismatches
                        // are counted and asserted on the main thread after the joins.
                        if (e.what() != expected) {
                            wrong.fetch_add(1);
                        }
                    }
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        ASSERT_EQ(wrong.load(), 0) << "round " << round;
    }
}

TEST(KorvelErrorRace, CopyingAnErrorWhileAnotherThreadDescribesItGivesTheSameText)
{
    const std::string expected = DescribedError().errorDescription();
    for (int round = 0; round < 200; ++round) {
        const std::exception_ptr shared = std::make_exception_ptr(DescribedError());
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                try {
                    std::rethrow_exception(shared);
                } catch (const DescribedError& e) {
                    // Threads 0 and 2 describe the shared error while 1 and 3 copy it. A copy may
                    // be taken before, during or after the text is first produced, and must give
                    // the full text in each case.
                    if (t % 2 == 0) {
                        if (e.what() != expected) {
                            wrong.fetch_add(1);
                        }
                    } else {
                        // Catching by value elsewhere copies the text the describing thread may be writing.
                        const DescribedError copy = e;
                        if (copy.what() != expected) {
                            wrong.fetch_add(1);
                        }
                    }
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        ASSERT_EQ(wrong.load(), 0) << "round " << round;
    }
}

// ---- 4. Shared clocks and random source held by a worker while they are replaced

TEST(SharedInstanceRace, ClocksAndRandomSourceAWorkerHoldsStayUsableWhenReplaced)
{
    // Kept so the end of the test can put back the clocks that were installed before.
    const auto previousClocks = Clocks::sharedPointer();
    Clocks::setShared(std::make_shared<ManualClocks>());
    RandomSource::setShared(std::make_shared<SeededRandomSource>(1));

    std::atomic<bool> held{false};
    std::atomic<bool> replaced{false};
    // Plain variables are enough: the worker writes them and the main thread reads them only after
    // the join.
    Duration uptimeSeen{};
    std::uint64_t drawn = 0;
    std::thread worker([&] {
        // Takes plain references, which keep nothing alive by themselves. They must stay usable,
        // and lead to the new instances, after setShared has replaced the old ones.
        Clocks& clocks = Clocks::shared();
        RandomSource& source = RandomSource::shared();
        held = true;
        spinUntil(replaced);
        // The first clocks and source are gone by now; what the worker holds reads the new ones.
        uptimeSeen = clocks.uptime();
        drawn = source.nextUInt64();
    });
    // Without this wait the worker might fetch its references after the replacement, and the test
    // would prove nothing.
    spinUntil(held);
    auto later = std::make_shared<ManualClocks>();
    later->advance(1000s);
    Clocks::setShared(later);
    RandomSource::setShared(std::make_shared<SeededRandomSource>(2));
    later.reset();
    replaced = true;
    worker.join();
    // A new ManualClocks starts at an uptime of 1000s, so advancing it by 1000s gives 2000s. A
    // reading of 1000s would have come from the first clocks.
    EXPECT_EQ(uptimeSeen, 2000s);
    // A new generator with seed 2 supplies the expected first draw; the replaced source had seed
    // 1.
    EXPECT_EQ(drawn, SeededRandomSource(2).nextUInt64());

    // Readers on two threads while the main thread keeps replacing both.
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                (void)Clocks::shared().continuousNow();
                (void)RandomSource::shared().uniformInt(0, 9);
            }
        });
    }
    // Each pass drops the instances of the pass before while the readers may be in the middle of a
    // call on them.
    for (int round = 0; round < 300; ++round) {
        Clocks::setShared(std::make_shared<ManualClocks>());
        RandomSource::setShared(std::make_shared<SystemRandomSource>());
    }
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    // Done only after the readers have been joined. Both settings are global to the process and
    // would otherwise affect later tests.
    Clocks::setShared(previousClocks);
    RandomSource::setShared(nullptr);
}

// ---- 5. Published values change on the main thread only

class PublishedCounter : public ObservableObject {
public:
    // Tied to its owner through `this`: setting the value makes the owner emit didChange, which
    // the next test listens to.
    Published<int> value{this, "value", 0};
};

TEST(PublishedRace, AWorkerPublishesThroughTheMainLoopInOrder)
{
    auto counter = std::make_unique<PublishedCounter>();
    std::vector<int> seen;
    // Neither this flag nor `seen` is locked, because the handler is expected to run on the main
    // thread only, where both are also read.
    bool offMain = false;
    QObject::connect(counter.get(), &ObservableObject::didChange, [&] {
        seen.push_back(counter->value.get());
        offMain = offMain || !isMainThread();
    });
    // The setter can be copied to other threads and does not keep the counter alive; it may still
    // be called once the counter is gone.
    auto setter = counter->value.anyThreadSetter();
    std::thread worker([setter] {
        for (int i = 1; i <= 1000; ++i) {
            setter(i);
        }
    });
    // The main thread keeps reading while the worker publishes.
    int reads = 0;
    // Waits for one notification per value. The limit on passes ends the loop if an update is
    // lost, so the size check below fails instead of the test hanging.
    while (seen.size() < 1000u && reads < 1000000) {
        drainEventLoop();
        ++reads;
    }
    worker.join();
    drainEventLoop();
    ASSERT_EQ(seen.size(), 1000u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(counter->value.get(), 1000);
    EXPECT_FALSE(offMain);

    // Calls that arrive after the owner is gone are dropped.
    std::atomic<bool> started{false};
    std::thread late([setter, &started] {
        for (int i = 0; i < 1000; ++i) {
            setter(-i);
            started = true;
        }
    });
    // At least one call has been made before the counter goes, so the destruction meets updates
    // already under way as well as calls still to come.
    spinUntil(started);
    counter.reset();
    late.join();
    drainEventLoop();
    // The same rule holds for a call made on the main thread. There is no value left to compare,
    // so this part passes by running through without a crash.
    setter(5);
    drainEventLoop();
}

TEST(PublishedDeathTest, AssigningOffTheMainThreadStopsADebugBuild)
{
#ifdef NDEBUG
    GTEST_SKIP() << "the check is in debug builds";
#endif
    // In this style the child process starts the test binary afresh instead of carrying on from a
    // fork, which matters in a process that uses threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PublishedCounter counter;
    // The statement runs in the child process, so the parent's counter keeps its value. The text
    // must match what the child prints to stderr as it dies.
    EXPECT_DEATH(std::thread([&] { counter.value = 1; }).join(), "Published::set called off the main thread");
    EXPECT_DEATH(std::thread([&] { counter.value.mutate([](int& v) { ++v; }); }).join(),
                 "Published::mutate called off the main thread");
}

// ---- 6. Main-thread work never runs on a worker

TEST(MainThreadExecutorRace, WorkFromManyThreadsRunsOnTheMainThreadInEachThreadsOrder)
{
    constexpr int threads = 4;
    constexpr int perThread = 500;
    // One list per posting thread. The posted work alone fills them, on the main thread, so they
    // need no lock even with four posters.
    std::vector<std::vector<int>> seen(threads);
    bool offMain = false;
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // The indices are captured by value because the loop has moved on, and the poster
                // may have ended, by the time the work runs.
                postToMainThread([&, t, i] {
                    offMain = offMain || !isMainThread();
                    seen[static_cast<std::size_t>(t)].push_back(i);
                });
            }
        });
    }
    for (auto& p : posters) {
        p.join();
    }
    // Runs after all posters have been joined, so all 4 * 500 = 2000 items are already queued.
    drainEventLoop();
    EXPECT_FALSE(offMain);
    for (const auto& s : seen) {
        ASSERT_EQ(s.size(), static_cast<std::size_t>(perThread));
        // Only the order within one thread is promised; items of different threads may interleave
        // freely.
        EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    }
}

TEST(MainThreadExecutorRace, WorkForAnOwnerThatIsGoneIsDropped)
{
    auto guard = std::make_unique<LivenessGuard>();
    int ran = 0;
    std::thread([&, owner = guard->weak()] { MainThreadExecutor::shared().post(owner, [&] { ++ran; }); }).join();
    drainEventLoop();
    EXPECT_EQ(ran, 1);

    // Posted while the guard is alive but run after it is gone, so checking the owner at posting
    // time would not be enough: it has to be checked again when the work is due.
    std::thread([&, owner = guard->weak()] { MainThreadExecutor::shared().post(owner, [&] { ++ran; }); }).join();
    guard.reset();
    drainEventLoop();
    EXPECT_EQ(ran, 1);
}

TEST(MainThreadDeathTest, AfterTheApplicationIsGoneWorkFromAWorkerIsDroppedNotRunThere)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The process ends below, before main() would destroy the application a second time.
            QCoreApplication::instance()->~QCoreApplication();
            std::atomic<int> failures{0};
            std::thread([&] {
                // Each fault has its own bit, so the exit code names what went wrong: 1 if the
                // worker is taken for the main thread, 2 if the work ran, 4 if post reported
                // success. An exit code of 6 would mean the work was both accepted and run.
                if (isMainThread()) {
                    failures.fetch_or(1);
                }
                if (MainThreadExecutor::shared().post([&] { failures.fetch_or(2); })) {
                    failures.fetch_or(4);
                }
            }).join();
            std::_Exit(failures.load());
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- 7. Cancelled awaiters: the resolver learns its value was dropped; a lock waiter leaves the queue

TEST(OneShotRace, ResolveReportsTrueExactlyWhenTheAwaiterGetsTheValue)
{
    int delivered = 0;
    int dropped = 0;
    for (int round = 0; round < 500; ++round) {
        OneShot<int> shot;
        CancellationToken token;
        std::optional<int> got;
        bool cancelled = false;
        auto task = startCoroutine([&]() -> Task<void> {
            try {
                auto waiting = shot.wait(token);
                got = co_await waiting;
            } catch (const CancellationError&) {
                cancelled = true;
            }
        });
        // Makes sure the coroutine is suspended in its wait before the two threads are let loose.
        drainEventLoop();
        std::atomic<bool> go{false};
        bool resolved = false;
        std::thread resolver([&] {
            spinUntil(go);
            resolved = shot.resolve(round);
        });
        std::thread canceller([&] {
            spinUntil(go);
            token.cancel();
        });
        go = true;
        resolver.join();
        canceller.join();
        runUntilDone(task);
        // Both sides must agree: true from resolve means the awaiter received the value, false
        // means it did not. A resolver can thus rely on the result to know whether its value still
        // needs handling.
        ASSERT_EQ(resolved, got.has_value()) << "round " << round;
        // Exactly one of the two endings may happen; neither or both would fail here.
        ASSERT_NE(got.has_value(), cancelled);
        (resolved ? delivered : dropped)++;
    }
    EXPECT_EQ(delivered + dropped, 500);
}

TEST(OneShot, AbandonedByItsOnlyAwaiterItRefusesLaterResultsAndLaterAwaitersSeeTheCancellation)
{
    OneShot<int> shot;
    CancellationToken token;
    auto task = shot.wait(token);
    drainEventLoop();
    token.cancel();
    EXPECT_THROW(runUntilDone(task), CancellationError);
    EXPECT_FALSE(shot.resolve(1));
    EXPECT_FALSE(shot.fail(std::make_exception_ptr(std::runtime_error("late"))));
    // Losing its only awaiter settles the shot for good, so even a wait without a token gets the
    // cancellation instead of waiting forever.
    EXPECT_THROW(runUntilDone(shot.wait()), CancellationError);

    // With a second awaiter still waiting, the value still has somewhere to go.
    OneShot<int> shared;
    CancellationToken first;
    auto leaving = shared.wait(first);
    auto staying = shared.wait();
    drainEventLoop();
    first.cancel();
    EXPECT_THROW(runUntilDone(leaving), CancellationError);
    // One awaiter leaving does not settle the shot as long as another remains.
    EXPECT_TRUE(shared.resolve(7));
    EXPECT_EQ(runUntilDone(staying), 7);
}

TEST_F(OwnerLifetimeTest, ALockWaiterWithATokenLeavesTheQueueWhenCancelledFromAnyThread)
{
    AsyncMutex mutex;
    auto held = mutex.tryLock();
    ASSERT_TRUE(held.has_value());
    std::vector<std::string> log;
    // This constructor builds each token separately. Filling the vector with copies of one token
    // would make them share their state, and cancelling the second would cancel all three.
    std::vector<CancellationToken> tokens(3);
    std::vector<TaskHandle> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(TaskHandle::start([&, i](CancellationToken) -> Task<void> {
            try {
                auto locking = mutex.lock(tokens[static_cast<std::size_t>(i)]);
                auto guard = co_await locking;
                log.push_back(std::to_string(i) + " locked");
            } catch (const CancellationError&) {
                log.push_back(std::to_string(i) + " cancelled");
            }
        }));
    }
    drainEventLoop();
    EXPECT_EQ(mutex.waiterCount(), 3u);
    std::thread([&] { tokens[1].cancel(); }).join();
    drainEventLoop();
    EXPECT_EQ(mutex.waiterCount(), 2u);
    EXPECT_EQ(log, (std::vector<std::string>{"1 cancelled"}));

    // Releasing once is enough for both remaining waiters: 0 gets the lock, drops its guard at the
    // end of the try block, and that passes the lock to 2.
    held.reset();
    drainEventLoop();
    EXPECT_EQ(log, (std::vector<std::string>{"1 cancelled", "0 locked", "2 locked"}));
    EXPECT_FALSE(mutex.isLocked());

    CancellationToken already;
    already.cancel();
    // The lock is free here, yet a cancelled token still refuses it, and nothing stays locked
    // afterwards.
    EXPECT_THROW(runUntilDone(mutex.lock(already)), CancellationError);
    EXPECT_FALSE(mutex.isLocked());
}

TEST_F(OwnerLifetimeTest, LockHandOversRacingWithCancellationsFromAWorkerGrantEachWaiterOnceOrNotAtAll)
{
    for (int round = 0; round < 200; ++round) {
        AsyncMutex mutex;
        auto held = mutex.tryLock();
        constexpr int count = 6;
        std::vector<CancellationToken> tokens(count);
        // Results are added rather than assigned, so a waiter that was both granted and cancelled
        // ends at 3, and one that never finished stays at 0.
        std::vector<int> outcome(count, 0); // 1 locked, 2 cancelled
        std::vector<TaskHandle> waiters;
        for (int i = 0; i < count; ++i) {
            waiters.push_back(TaskHandle::start([&, i](CancellationToken) -> Task<void> {
                const auto index = static_cast<std::size_t>(i);
                try {
                    auto locking = mutex.lock(tokens[index]);
                    auto guard = co_await locking;
                    outcome[index] += 1;
                } catch (const CancellationError&) {
                    outcome[index] += 2;
                }
            }));
        }
        drainEventLoop();
        std::thread canceller([&] {
            for (int i = 0; i < count; i += 2) {
                tokens[static_cast<std::size_t>(i)].cancel();
            }
        });
        // Starts the chain of hand-overs on the main thread while the worker cancels waiters 0, 2
        // and 4, so a cancellation may hit a waiter that is queued, being granted or already done.
        held.reset();
        drainEventLoop();
        canceller.join();
        // The first drain may end before the last cancellation arrives; this one, after the join,
        // handles what was left.
        drainEventLoop();
        for (int i = 0; i < count; ++i) {
            const int o = outcome[static_cast<std::size_t>(i)];
            ASSERT_TRUE(o == 1 || o == 2) << "round " << round << " waiter " << i << " outcome " << o;
            // Waiters 1, 3 and 5 are never cancelled, so they must get the lock even when
            // neighbours drop out of the queue around them.
            if (i % 2 == 1) {
                ASSERT_EQ(o, 1);
            }
        }
        // A grant lost to a cancelled waiter would leave the lock held for ever.
        ASSERT_FALSE(mutex.isLocked());
        ASSERT_EQ(mutex.waiterCount(), 0u);
    }
}

} // namespace
} // namespace korvel
