/*
 * Checks that a wait for a reply ends exactly once, whether by reply, error, time-out or
 * cancellation, and that whoever comes too late is told so. Copies of a gate share one state, so
 * other threads can deliver through their own copy. The first two tests use the manual clock and
 * settle each case in a fixed order; the last one uses the real clock and lets threads compete.
 */
#include "platform/concurrency/ReplyGate.h"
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

class ReplyGateTest : public ManualClocksTest {};

TEST_F(ReplyGateTest, EachWayTheWaitEndsTellsLaterDeliveriesWhatBecameOfThem)
{
    // One way to end a wait: the action that ends it, the text the awaiting coroutine then
    // records, and the answer a later delivery must get. After a time-out that answer is `late`,
    // not `cancelled`.
    struct Case {
        const char* name;
        std::function<void(ReplyGate<std::string>&, CancellationToken&, ManualClocks&)> end;
        const char* outcome;
        ReplyDelivery later;
    };
    const std::vector<Case> cases = {
        {"reply", [](auto& gate, auto&, auto&) { EXPECT_EQ(gate.deliver("pong"), ReplyDelivery::accepted); }, "pong",
         ReplyDelivery::late},
        {"send failure",
         [](auto& gate, auto&, auto&) {
             EXPECT_EQ(gate.deliverError(std::make_exception_ptr(std::runtime_error("unsent"))),
                       ReplyDelivery::accepted);
         },
         "error: unsent", ReplyDelivery::late},
        {"time-out", [](auto&, auto&, ManualClocks& clocks) { clocks.advance(5s); }, "timed out", ReplyDelivery::late},
        {"token", [](auto&, CancellationToken& token, auto&) { token.cancel(); }, "cancelled",
         ReplyDelivery::cancelled},
        {"gate cancelled", [](auto& gate, auto&, auto&) { EXPECT_TRUE(gate.cancel()); }, "cancelled",
         ReplyDelivery::cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyGate<std::string> gate;
        CancellationToken token;
        std::string outcome;
        auto task = startCoroutine([&]() -> Task<void> {
            try {
                auto waiting = gate.wait(5s, token);
                outcome = co_await waiting;
            } catch (const ReplyTimeoutError&) {
                outcome = "timed out";
            } catch (const CancellationError&) {
                outcome = "cancelled";
            } catch (const std::runtime_error& e) {
                // Comes last because a handler for this broad type would also take any error
                // derived from it that is listed further down.
                outcome = std::string("error: ") + e.what();
            }
        });
        // At 4s of the 5s limit the wait must still be open. The time-out case then adds 5s, which
        // takes it well past the limit.
        clocks().advance(4s);
        EXPECT_TRUE(outcome.empty());
        c.end(gate, token, clocks());
        runUntilDone(task);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(gate.deliver("late"), c.later);
        EXPECT_FALSE(gate.cancel());
        EXPECT_EQ(clocks().pendingSleepers(), 0u); // the time-out is retired however the wait ended
    }
}

TEST_F(ReplyGateTest, AReplyBeforeTheWaitIsKeptAndWinsOverACancelledToken)
{
    ReplyGate<int> gate;
    // The thread delivers through its own copy of the gate, and the reply is kept although nobody
    // is waiting yet.
    std::thread([gate] { EXPECT_EQ(gate.deliver(4), ReplyDelivery::accepted); }).join();
    CancellationToken token;
    token.cancel();
    EXPECT_EQ(runUntilDone(gate.wait(1s, token)), 4);
    EXPECT_EQ(clocks().pendingSleepers(), 0u);

    ReplyGate<int> unanswered;
    // The same cancelled token without a stored reply ends the wait at once, and the gate then
    // refuses a delivery as cancelled.
    EXPECT_THROW(runUntilDone(unanswered.wait(1s, token)), CancellationError);
    EXPECT_EQ(unanswered.deliver(1), ReplyDelivery::cancelled);
}

// Reply, send failure, time-out and cancellation from four threads at once: exactly one wins, the awaiter
// sees that one, and every other party learns it lost.
TEST_F(ReplyGateTest, RacingOutcomesFromManyThreadsDecideExactlyOnce)
{
    SystemClocks real;
    // Built from an empty owner, this pointer refers to `real` without owning it and never deletes
    // it. The local clock must therefore outlive every wait that uses it.
    std::shared_ptr<Clocks> realClocks(std::shared_ptr<Clocks>(), &real);
    for (int round = 0; round < 300; ++round) {
        ReplyGate<int> gate;
        CancellationToken token;
        std::string seen;
        auto task = startCoroutine([&]() -> Task<void> {
            try {
                // Every third round has a time-out of zero, so it competes with the three parties;
                // with 1h it plays no part.
                auto waiting = gate.wait(round % 3 == 0 ? 0ms : 1h, token, realClocks);
                seen = "reply " + std::to_string(co_await waiting);
            } catch (const ReplyTimeoutError&) {
                seen = "timed out";
            } catch (const CancellationError&) {
                seen = "cancelled";
            } catch (const std::runtime_error&) {
                seen = "failed";
            }
        });
        std::atomic<bool> go{false};
        std::atomic<int> accepted{0};
        std::string winner;
        std::mutex winnerMutex;
        // The inner lambda copies the name and the action, because the parameters are gone once
        // this function has returned the thread.
        auto party = [&](std::string name, std::function<ReplyDelivery()> act) {
            return std::thread([&, name, act] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                if (act() == ReplyDelivery::accepted) {
                    accepted.fetch_add(1);
                    // A single winner is expected, but the lock keeps the string intact if two
                    // parties should ever both be accepted.
                    std::lock_guard lock(winnerMutex);
                    winner = name;
                }
            });
        };
        std::vector<std::thread> parties;
        parties.push_back(party("reply 7", [&] { return gate.deliver(7); }));
        parties.push_back(
            party("failed", [&] { return gate.deliverError(std::make_exception_ptr(std::runtime_error("x"))); }));
        parties.push_back(party("cancelled", [&] {
            // cancel() answers with a bool, so it is mapped to a delivery result and counted like
            // the other parties.
            const bool first = gate.cancel();
            return first ? ReplyDelivery::accepted : ReplyDelivery::late;
        }));
        go = true;
        for (auto& p : parties) {
            p.join();
        }
        runUntilDone(task);
        ASSERT_LE(accepted.load(), 1) << "round " << round;
        // Party names equal the texts the coroutine records, so the party that was accepted must
        // be the one the awaiter saw. With no party accepted, only the time-out can have ended the
        // wait.
        if (accepted.load() == 1) {
            ASSERT_EQ(seen, winner) << "round " << round;
        } else {
            ASSERT_EQ(seen, "timed out") << "round " << round;
        }
    }
}

} // namespace
} // namespace korvel
