/*
 * Checks cancellation tokens, the registration that ties a callback to a scope, and the task
 * handles and scopes built on them. Tokens are tested alone first: copies share one state, and
 * cancellation passes from parent to child. The task tests then start coroutine bodies that sleep
 * on manual clocks, and move them on by advancing the clock, cancelling or draining the event
 * loop. Cancelling makes a pending sleep throw CancellationError inside the body, which may
 * swallow or rethrow it.
 */
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/testing/ManualClocks.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, CopiesShareTheFlagAndCallbacksRunOnceInOrder)
{
    CancellationToken token;
    CancellationToken copy = token;
    std::vector<int> calls;
    token.onCancel([&] { calls.push_back(1); });
    // onCancel returns an id that removeCallback takes; removing the second callback leaves 1 and
    // 3 in the order they were registered.
    const auto removed = copy.onCancel([&] { calls.push_back(2); });
    copy.onCancel([&] { calls.push_back(3); });
    copy.removeCallback(removed);

    EXPECT_FALSE(copy.isCancelled());
    copy.cancel();
    // The second cancel, through the other copy, must not run the callbacks again.
    token.cancel();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));

    // Registered after the fact: runs at once.
    bool late = false;
    token.onCancel([&] { late = true; });
    EXPECT_TRUE(late);
    EXPECT_THROW(checkCancellation(token), CancellationError);
    EXPECT_NO_THROW(checkCancellation(CancellationToken()));
}

TEST(CancellationToken, ChildFollowsParentButNotTheOtherWayRound)
{
    CancellationToken parent;
    CancellationToken first = parent.child();
    CancellationToken grandchild = first.child();
    CancellationToken second = parent.child();

    // Cancelling one child must reach neither the parent nor its sibling.
    second.cancel();
    EXPECT_FALSE(parent.isCancelled());
    EXPECT_FALSE(first.isCancelled());

    parent.cancel();
    EXPECT_TRUE(first.isCancelled());
    // The grandchild was made from first, so the cancellation has to travel down two levels.
    EXPECT_TRUE(grandchild.isCancelled());

    // A child made after the parent was cancelled starts out cancelled rather than waiting for a
    // signal that has already passed.
    CancellationToken ofCancelled = parent.child();
    EXPECT_TRUE(ofCancelled.isCancelled());
}

TEST(CancellationToken, ChildrenThatGoAwayDoNotPileUpOnTheParent)
{
    CancellationToken parent;
    // Observes the marker without owning it. After the block the callback's copy is the only one
    // that could keep it alive, so an expired probe shows that the callback was destroyed.
    std::weak_ptr<int> probe;
    {
        CancellationToken child = parent.child();
        auto marker = std::make_shared<int>(1);
        probe = marker;
        child.onCancel([marker] {});
    }
    // The child's state, and what its callbacks hold, is gone although the parent lives on.
    EXPECT_TRUE(probe.expired());
    // Cancelling must cope with a child that no longer exists.
    parent.cancel();
}

TEST(CancellationToken, RacingCancelsFromManyThreadsRunEachCallbackOnce)
{
    // A race may not show in a single run, so it is repeated with a new token each round.
    for (int round = 0; round < 10; ++round) {
        CancellationToken token;
        std::atomic<int> calls{0};
        token.onCancel([&] { calls.fetch_add(1); });
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            // Each thread captures its own copy of the token, and all copies act on the same
            // state.
            threads.emplace_back([token] { token.cancel(); });
        }
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(calls.load(), 1);
    }
}

TEST(CancellationRegistration, StopsReactingWhenDestroyed)
{
    CancellationToken token;
    int calls = 0;
    {
        // The registration ends with this block, before the cancel, so its callback must not run.
        CancellationRegistration registration(token, [&] { ++calls; });
    }
    token.cancel();
    EXPECT_EQ(calls, 0);
}

// Gives these tests the manual clocks of the base fixture, so that an hour's sleep takes no real
// time.
class TaskHandleTest : public ManualClocksTest {};

TEST_F(TaskHandleTest, FinishedCompletesForEveryWayABodyEndsAndNeverRethrows)
{
    struct Case {
        const char* name;
        std::function<Task<void>(CancellationToken)> body;
    };
    // None of these lambdas captures anything, so the bodies depend only on the token passed to
    // them.
    const std::vector<Case> cases = {
        {"returns", [](CancellationToken token) -> Task<void> { co_await Clocks::shared().sleep(1s, token); }},
        {"throws",
         [](CancellationToken token) -> Task<void> {
             co_await Clocks::shared().sleep(1s, token);
             throw std::runtime_error("boom");
         }},
        {"cancelled",
         [](CancellationToken token) -> Task<void> {
             co_await Clocks::shared().sleep(1s, token);
             throw CancellationError();
         }},
        {"throws before suspending",
         [](CancellationToken) -> Task<void> {
             throw std::runtime_error("early");
             // Never reached, but it makes the lambda a coroutine. Without it the lambda would be
             // an ordinary function that throws when called, before any Task exists.
             co_return;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskHandle handle = TaskHandle::start(c.body);
        // Taken while the sleeping bodies are still suspended, so it tests a waiter that has to be
        // woken. The second finished() below tests the one that comes late.
        auto waiter = handle.finished();
        clocks().advance(1s);
        EXPECT_TRUE(handle.isFinished());
        // finished() reports only that the body ended; the body's exception does not come out of
        // it.
        EXPECT_NO_THROW(runUntilDone(waiter));
        // Awaiting a finished task does not suspend.
        EXPECT_TRUE(handle.finished().isReady());
    }
}

TEST_F(TaskHandleTest, CancelEndsASleepingBodyAndItsCapturesOutliveTheCall)
{
    std::vector<std::string> log;
    // A coroutine lambda reads its captures from the closure object, and this closure is a
    // temporary that ends with the statement. The handle's task has to keep its own copy alive, or
    // label would dangle once the sleep is over.
    TaskHandle handle = TaskHandle::start([&log, label = std::string("body")](CancellationToken token) -> Task<void> {
        try {
            co_await Clocks::shared().sleep(1h, token);
            log.push_back(label + " woke");
        } catch (const CancellationError&) {
            log.push_back(label + " cancelled");
            throw;
        }
    });
    // Runs what is ready without moving the clock, so the body stays in its one-hour sleep.
    drainEventLoop();
    EXPECT_FALSE(handle.isFinished());

    handle.cancel();
    // The flag is set at once, but the body sees the exception only when it is resumed, hence the
    // wait that follows.
    EXPECT_TRUE(handle.isCancelled());
    runUntilDone(handle.finished());
    EXPECT_EQ(log, (std::vector<std::string>{"body cancelled"}));
    EXPECT_EQ(clocks().pendingSleepers(), 0u);
}

TEST_F(TaskHandleTest, ParentTokenCancelsTheTaskAndDroppingTheHandleDoesNot)
{
    CancellationToken parent;
    bool cancelled = false;
    bool woke = false;
    auto body = [&](bool* flag) {
        // flag is captured by value because it is a parameter of the outer lambda and is gone once
        // that returns. The variables of the test itself can be captured by reference.
        return [&, flag](CancellationToken token) -> Task<void> {
            try {
                co_await Clocks::shared().sleep(10s, token);
                woke = true;
            } catch (const CancellationError&) {
                *flag = true;
            }
        };
    };
    TaskHandle child = TaskHandle::start(body(&cancelled), parent);
    // Started without the parent token, so the parent's cancel must not touch it.
    TaskHandle::start(body(&cancelled)); // handle dropped at once

    parent.cancel();
    runUntilDone(child.finished());
    EXPECT_TRUE(cancelled);

    // Reset so that a later true could come only from the second task. That one alone can still
    // set woke, as the first has already been cancelled.
    cancelled = false;
    clocks().advance(10s);
    EXPECT_TRUE(woke);
    EXPECT_FALSE(cancelled);
}

TEST_F(TaskHandleTest, ScopeCancelsItsTasksWhenDestroyedAndCountsOnlyRunningOnes)
{
    // Declared before the scope, because the cancelled bodies still count here after the scope has
    // been destroyed.
    int cancelled = 0;
    auto sleeper = [&](Duration d) {
        return [&, d](CancellationToken token) -> Task<void> {
            try {
                co_await Clocks::shared().sleep(d, token);
            } catch (const CancellationError&) {
                ++cancelled;
                throw;
            }
        };
    };
    {
        TaskScope scope;
        scope.spawn(sleeper(1s));
        scope.spawn(sleeper(1h));
        // This body ends without suspending, so it is already finished and is not counted among
        // the active tasks.
        scope.spawn([](CancellationToken) -> Task<void> { co_return; });
        EXPECT_EQ(scope.activeCount(), 2u);
        clocks().advance(1s);
        EXPECT_EQ(scope.activeCount(), 1u);
        EXPECT_EQ(cancelled, 0);
    }
    // The scope's end requests the cancellation; draining lets the remaining one-hour sleeper run
    // its catch block. The one-second sleeper had finished normally, so the count is 1.
    drainEventLoop();
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(clocks().pendingSleepers(), 0u);
}

TEST_F(TaskHandleTest, InvalidHandleIsFinishedAndItsTokenCancelled)
{
    TaskHandle handle;
    EXPECT_FALSE(handle.isValid());
    EXPECT_TRUE(handle.isFinished());
    EXPECT_TRUE(handle.token().isCancelled());
    EXPECT_TRUE(handle.finished().isReady());
    // On a handle without a task this must do nothing rather than crash.
    handle.cancel();
}

} // namespace
} // namespace korvel
