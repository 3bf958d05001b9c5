/*
 * Checks two building blocks for threads: mutexes that enforce a locking order by level, and a
 * queue of limited size. A thread may take a lock only if its level is higher than those it holds,
 * except that a recursive lock may be taken again by its holder. Queue tests cover refusal when
 * full, draining after close, and traffic between several threads. There the order matters:
 * producers are joined first, then the queue is closed, then the consumers end.
 */
#include "platform/concurrency/BoundedQueue.h"
#include "platform/concurrency/OrderedMutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

TEST(OrderedMutex, LocksTakenInRisingOrderAndRecursionOfTheSameLockAreFine)
{
    // The number is the level and the name appears in the failure message. Levels have to rise
    // from one lock to the next.
    OrderedMutex bridge(10, "bridge");
    OrderedRecursiveMutex session(20, "session");
    OrderedMutex queue(30, "queue");
    {
        std::lock_guard a(bridge);
        std::lock_guard b(session);
        std::lock_guard again(session);
        std::lock_guard c(queue);
    }
    {
        // Released out of order, then taken afresh.
        std::unique_lock a(bridge);
        // After both are released in an unusual order, session at level 20 can be taken again. A
        // stale record of queue at level 30 would stop that.
        std::unique_lock c(queue);
        a.unlock();
        c.unlock();
        std::lock_guard b(session);
        EXPECT_TRUE(queue.try_lock());
        queue.unlock();
    }
    // Other threads keep their own record.
    std::lock_guard held(queue);
    // This thread holds level 30 while the other takes level 10, which is fine only because held
    // locks are recorded per thread.
    std::thread([&] { std::lock_guard a(bridge); }).join();
}

TEST(OrderedMutexDeathTest, TakingALowerLevelWhileHoldingAHigherOneStopsADebugBuild)
{
#ifdef NDEBUG
    GTEST_SKIP() << "the check is in debug builds";
#endif
    // This style runs the test program afresh for the child process instead of continuing from a
    // fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OrderedMutex bridge(10, "bridge");
    OrderedRecursiveMutex session(20, "session");
    OrderedMutex peer(20, "peer");
    EXPECT_DEATH(
        {
            std::lock_guard b(session);
            std::lock_guard a(bridge);
        },
        "lock order: taking bridge \\(level 10\\) while holding session \\(level 20\\)");
    // Equal levels are refused too, so two locks of one level can't be held together in either
    // order.
    EXPECT_DEATH(
        {
            std::lock_guard b(session);
            std::lock_guard p(peer);
        },
        "taking peer \\(level 20\\) while holding session");
    // The exception for taking a lock again applies to the recursive type alone.
    EXPECT_DEATH(
        {
            std::lock_guard b(bridge);
            std::lock_guard again(bridge);
        },
        "taking bridge \\(level 10\\) while holding bridge");
}

TEST(BoundedQueue, HoldsAtMostItsCapacityAndCloseDrainsThenEnds)
{
    BoundedQueue<std::string> queue(2);
    std::string a = "a";
    std::string b = "b";
    std::string c = "c";
    // std::move is only a cast; tryPush takes the value out when it accepts the item. That is why
    // c can be checked and used again below.
    EXPECT_TRUE(queue.tryPush(std::move(a)));
    EXPECT_TRUE(queue.tryPush(std::move(b)));
    EXPECT_FALSE(queue.tryPush(std::move(c)));
    EXPECT_EQ(c, "c"); // a refused item stays with the caller
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.tryPop(), "a");

    queue.close();
    // Popping a has made room, so this refusal comes from close and not from a full queue.
    EXPECT_FALSE(queue.push(std::move(c)));
    EXPECT_EQ(queue.pop(), "b");
    // On a closed and empty queue pop returns nothing instead of waiting.
    EXPECT_EQ(queue.pop(), std::nullopt);
    EXPECT_EQ(queue.tryPop(), std::nullopt);
    // A capacity of zero is raised to one, since a queue with no room could never pass an item.
    EXPECT_EQ(BoundedQueue<int>(0).capacity(), 1u);
}

TEST(BoundedQueue, ProducersAndConsumersOnManyThreadsPassEveryItemOnceInEachProducersOrder)
{
    constexpr int producers = 3;
    constexpr int perProducer = 3000;
    // Eight places for 9000 items, so producers keep meeting a full queue.
    BoundedQueue<std::pair<int, int>> queue(8);
    std::vector<std::vector<int>> received(producers);
    std::mutex receivedMutex;
    std::atomic<int> outOfOrder{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < 2; ++c) {
        consumers.emplace_back([&] {
            // Kept per consumer because order can be checked only within one consumer's share.
            // What two consumers receive may interleave freely once merged.
            std::vector<std::vector<int>> mine(producers);
            // Ends when pop returns nothing, which happens only after close and once the queue is
            // empty.
            while (auto item = queue.pop()) {
                mine[static_cast<std::size_t>(item->first)].push_back(item->second);
            }
            std::lock_guard lock(receivedMutex);
            for (int p = 0; p < producers; ++p) {
                if (!std::is_sorted(mine[static_cast<std::size_t>(p)].begin(),
                                    mine[static_cast<std::size_t>(p)].end())) {
                    outOfOrder.fetch_add(1);
                }
                auto& all = received[static_cast<std::size_t>(p)];
                all.insert(all.end(), mine[static_cast<std::size_t>(p)].begin(),
                           mine[static_cast<std::size_t>(p)].end());
            }
        });
    }
    std::atomic<int> dropped{0};
    std::vector<std::thread> producing;
    for (int p = 0; p < producers; ++p) {
        producing.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) {
                // One producer never waits and drops when full, as a packet path would.
                if (p == 0) {
                    if (!queue.tryPush({p, i})) {
                        dropped.fetch_add(1);
                    }
                } else {
                    ASSERT_TRUE(queue.push({p, i}));
                }
            }
        });
    }
    for (auto& t : producing) {
        // All pushing must be over before close, otherwise a waiting producer would have its item
        // refused.
        t.join();
    }
    queue.close();
    for (auto& t : consumers) {
        t.join();
    }
    EXPECT_EQ(outOfOrder.load(), 0);
    // Producer 0 may lose items, but each must be either received or counted as dropped.
    EXPECT_EQ(static_cast<int>(received[0].size()) + dropped.load(), perProducer);
    for (int p = 1; p < producers; ++p) {
        auto values = received[static_cast<std::size_t>(p)];
        // Sorting undoes the split between the consumers. Comparing with 0 to 2999 then reveals
        // lost as well as duplicated items.
        std::sort(values.begin(), values.end());
        std::vector<int> expected(perProducer);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(values, expected);
    }
}

TEST(BoundedQueue, CloseWakesAProducerWaitingForRoomAndAConsumerWaitingForItems)
{
    BoundedQueue<int> full(1);
    ASSERT_TRUE(full.push(1));
    BoundedQueue<int> empty(1);
    std::atomic<int> woken{0};
    std::thread producer([&] {
        if (!full.push(2)) {
            woken.fetch_add(1);
        }
    });
    std::thread consumer([&] {
        if (!empty.pop()) {
            woken.fetch_add(1);
        }
    });
    // The threads may or may not be waiting yet. Both cases must end the same way, so no delay is
    // needed; a missed wake-up would leave a join below hanging.
    full.close();
    empty.close();
    producer.join();
    consumer.join();
    EXPECT_EQ(woken.load(), 2);
}

} // namespace
} // namespace korvel
