/*
 * Checks how pending revocations are run, repeated and stopped. The queue runs one operation at a
 * time per key and keeps its state in two sets, running and replay. The ledger schedules a journal
 * record there under its journalId, and a retry admits the journal's pending records to the same
 * queue, so both meet on the same keys. Time moves only by hand: a step advances the clock and
 * then drains the event loop so that woken tasks can go on. The last test destroys the rooms while
 * revocations are still waiting.
 */
#include "app/vpn/DirectPendingRevocationQueue.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/keychain/Keychain.h"
#include "tests/app/vpn/LeaseJournalControllerTestSupport.h"
#include "tests/app/vpn/TunnelRoomsTestSupport.h"

#include <gtest/gtest.h>

#include <QObject>

using namespace korvel;
using namespace korvel::platform;
using namespace std::chrono_literals;

namespace {

using Admission = DirectPendingRevocationQueue::Admission;

// In the log a plus marks a start and a minus a normal end, so a plus without its minus is a run
// that is still going or was cancelled.
class RevocationQueueTest : public ManualClocksTest {
protected:
    // An operation that logs its start and end and takes ten seconds of virtual time.
    DirectPendingRevocationQueue::Operation slow(std::string tag)
    {
        // The captures live in the closure and not in the coroutine frame, so the queue has to
        // keep the operation alive until its task has ended.
        return [this, tag](CancellationToken token) -> Task<void> {
            log.push_back(tag + "+");
            // A cancelled sleep does not go on to the next line, so no minus is logged.
            co_await Clocks::shared().sleep(10s, token);
            log.push_back(tag + "-");
        };
    }

    void advance(Duration d)
    {
        clocks().advance(d);
        drainEventLoop();
    }

    std::shared_ptr<DirectPendingRevocationQueue> queue = std::make_shared<DirectPendingRevocationQueue>();
    std::vector<std::string> log;
};

TEST_F(RevocationQueueTest, AKeyRunsOnceAtATimeAndAPlainAdmissionWhileItRunsIsDropped)
{
    EXPECT_TRUE(queue->admit("k", slow("a"), Admission::plain));
    // The key counts as running from its admission, before the operation has started; that is why
    // b is refused already here, and c later during the sleep.
    EXPECT_EQ(queue->running, std::set<std::string>{"k"});
    EXPECT_TRUE(log.empty()) << "the run starts on a later turn of the loop";
    EXPECT_FALSE(queue->admit("k", slow("b"), Admission::plain));
    drainEventLoop();
    EXPECT_FALSE(queue->admit("k", slow("c"), Admission::plain));
    advance(10s);
    EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-"}));
    EXPECT_TRUE(queue->running.empty());
    EXPECT_TRUE(queue->replay.empty());
}

TEST_F(RevocationQueueTest, ReplaysAskedForDuringARunGiveExactlyOneMoreRunOfTheFirstOperation)
{
    queue->admit("k", slow("a"), Admission::plain);
    drainEventLoop();
    // Replay is a set of keys, so three requests leave one mark. The operation passed along is
    // dropped: b never reaches the log, and the rerun uses a again.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(queue->admit("k", slow("b"), Admission::withReplay));
    advance(10s);
    EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "a+"}));
    advance(5s);
    // Traced in seconds: the first run ends at 10 and the rerun starts; this request comes at 15;
    // the rerun ends at 20 and a third run starts, which ends at 30. The last advance, to 40,
    // shows that no fourth follows.
    queue->admit("k", slow("c"), Admission::withReplay); // during the rerun
    advance(5s);
    advance(10s);
    advance(10s);
    EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "a+", "a-", "a+", "a-"}));
    EXPECT_TRUE(queue->running.empty());
    EXPECT_TRUE(queue->replay.empty());
}

TEST_F(RevocationQueueTest, KeysRunSideBySideAndAFailingOperationStillFreesItsKey)
{
    queue->admit("k1", slow("a"), Admission::plain);
    // Asking for a replay on an idle key is an ordinary start: b runs once, since no run was under
    // way to be repeated.
    queue->admit("k2", slow("b"), Admission::withReplay);
    queue->admit(
        "k3",
        [](CancellationToken) -> Task<void> {
            throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
            // Never reached, but it makes the lambda a coroutine, so the exception is carried by
            // the task instead of being thrown out of the call.
            co_return;
        },
        Admission::plain);
    drainEventLoop();
    EXPECT_EQ(log, (std::vector<std::string>{"a+", "b+"}));
    // The failed k3 has already left the set, while the other two are still asleep.
    EXPECT_EQ(queue->running, (std::set<std::string>{"k1", "k2"}));
    advance(10s);
    EXPECT_EQ(log, (std::vector<std::string>{"a+", "b+", "a-", "b-"}));
    EXPECT_TRUE(queue->running.empty());
}

TEST_F(RevocationQueueTest, TheOwnersEndCancelsTheRunsAndFreesTheirKeys)
{
    auto owner = std::make_unique<QObject>();
    queue = std::make_shared<DirectPendingRevocationQueue>(owner.get());
    std::vector<bool> cancelledAtStart;
    queue->admit(
        "queued",
        [&](CancellationToken token) -> Task<void> {
            cancelledAtStart.push_back(token.isCancelled());
            co_return;
        },
        Admission::plain);
    queue->admit("k", slow("a"), Admission::plain);
    drainEventLoop();
    EXPECT_EQ(cancelledAtStart, std::vector<bool>{false});
    // Admitted but not yet started when the owner goes, because the loop does not turn in between.
    // The operation is still called, but with a token that is already cancelled, hence the true
    // below.
    queue->admit(
        "late",
        [&](CancellationToken token) -> Task<void> {
            cancelledAtStart.push_back(token.isCancelled());
            co_return;
        },
        Admission::plain);
    owner.reset();
    drainEventLoop();
    EXPECT_EQ(cancelledAtStart, (std::vector<bool>{false, true}));
    EXPECT_EQ(log, std::vector<std::string>{"a+"}) << "the sleeping run ended by its cancellation";
    EXPECT_TRUE(queue->running.empty());
}

// The revocations' retry, built from its rooms over the fixture's tunnel host and journal.
class PendingRevocationRetryTest : public WithTunnelRooms<LeaseJournalControllerTest> {
protected:
    // The state in which a retry runs: a confirmed tunnel, nothing else going on.
    void confirmedTunnel()
    {
        runningTunnel();
        // The running tunnel alone is not enough for a retry; the board must also say connected,
        // as the first case of the next test shows.
        board.state = ConnectionState::connected();
    }

    // Counts the listings of the journal's whole service. A retry that is turned away before it
    // reads the journal leaves this number unchanged.
    std::size_t journalListings() const
    {
        std::size_t count = 0;
        for (const auto& call : keychain->calls())
            count += call.operation == MemoryKeychain::Operation::copyAll &&
                     call.query.service == TunnelLeaseJournalStore::defaultService;
        return count;
    }

    // Moves one second at a time so that waits which follow one another each get their turn. After
    // 100 rounds it gives up without failing, so the caller's own checks must notice a key that is
    // stuck.
    void settle()
    {
        for (int i = 0; i < 100 && !ledger.revocationQueue()->running.empty(); ++i) {
            drainEventLoop();
            clocks().advance(1s);
        }
        drainEventLoop();
    }
};

TEST_F(PendingRevocationRetryTest, ARetryRunsOnlyWhileAConfirmedTunnelIsUpAndNothingElseDrivesIt)
{
    struct Case {
        const char* name;
        std::function<void()> disturb;
    };
    // Lives outside the cases so that the lock a case takes stays held after its lambda returns,
    // until the release at the end of the row.
    TunnelRun::CommandLock held;
    const Case cases[] = {
        {"still connecting", [&] { board.state = ConnectionState::connecting(); }},
        {"a command in flight", [&] { held = run.takeCommandLock(); }},
        {"an account switch owns the tunnel",
         [&] { board.accountLifecycleTunnelOwner = AccountLifecycleTunnelOwner::accountSwitch; }},
        {"an account deletion owns the tunnel",
         [&] { board.accountLifecycleTunnelOwner = AccountLifecycleTunnelOwner::accountDeletion; }},
        {"a disconnect was requested", [&] { run.disconnectRequested(); }},
        {"no profile known", [&] { run.adopted(nullptr); }},
        {"the system reports reasserting",
         [&] {
             provider()->setReasserting(true);
             // The status change arrives through the event loop. A failed assertion here leaves
             // only the lambda, not the test.
             ASSERT_TRUE(
                 runEventLoopUntil([&] { return run.manager()->connection()->status() == VPNStatus::reasserting; }));
         }},
    };
    confirmedTunnel();
    // Kept so that the profile can be put back after the case that adopts null.
    const auto installed = run.manager();
    // Both records are pending during all the cases, so an empty journal cannot be the reason that
    // nothing runs.
    const auto first = staged(1);
    const auto second = staged(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.disturb();
        // Taken after the disturbance, so that only the retry's own reads can change it.
        const auto listings = journalListings();
        revocation.retryPendingRevocations();
        EXPECT_EQ(journalListings(), listings) << "nothing is read";
        EXPECT_TRUE(ledger.revocationQueue()->running.empty());
        settle();
        EXPECT_TRUE(api->revocations.empty());
        // Undoes every disturbance after each row, whichever it was, so the order of the cases
        // does not matter. The profile has to be back before the wait below, which goes through
        // run.manager().
        board.state = ConnectionState::connected();
        held.release();
        board.accountLifecycleTunnelOwner = std::nullopt;
        run.connectRequested();
        run.adopted(installed);
        provider()->setReasserting(false);
        ASSERT_TRUE(runEventLoopUntil([&] { return run.manager()->connection()->status() == VPNStatus::connected; }));
    }

    // Fails one listing only; the second retry below reads the journal normally and starts both
    // records.
    keychain->failNext(
        keychainInteractionNotAllowed,
        {MemoryKeychain::Operation::copyAll, std::string(TunnelLeaseJournalStore::defaultService), std::nullopt});
    EXPECT_NO_THROW(revocation.retryPendingRevocations());
    EXPECT_TRUE(ledger.revocationQueue()->running.empty()) << "an unreadable journal starts nothing";

    revocation.retryPendingRevocations();
    EXPECT_EQ(ledger.revocationQueue()->running, (std::set<std::string>{first.journalId, second.journalId}));
    settle();
    EXPECT_EQ(api->revocations.size(), 2u);
    EXPECT_TRUE(journal().pendingRevocations().empty());
    EXPECT_FALSE(hasIdentity(first.clientPublicKeyBase64));
    EXPECT_FALSE(hasIdentity(second.clientPublicKeyBase64));
}

TEST_F(PendingRevocationRetryTest, RetriesDuringARevocationMarkOneReplayAndAScheduleStartsNoSecondTask)
{
    confirmedTunnel();
    // The answer takes five seconds, which keeps the revocation in flight while the retries
    // arrive.
    api->onRevoke = [](const TunnelRevocationInput& input) -> Task<TunnelRevocationResponse> {
        co_await Clocks::shared().sleep(5s, CancellationToken());
        co_return TunnelRevocationResponse{true, input.revocationId, false};
    };
    const auto record = staged(1);
    ledger.scheduleRevocation(record);
    // A repeated schedule for a running key is dropped, while a retry marks a replay. The three
    // retries below leave a single mark.
    ledger.scheduleRevocation(record);
    drainEventLoop();
    EXPECT_EQ(api->revocations.size(), 1u);
    for (int i = 0; i < 3; ++i)
        revocation.retryPendingRevocations();
    EXPECT_EQ(ledger.revocationQueue()->replay, std::set<std::string>{record.journalId});
    settle();
    EXPECT_EQ(api->revocations.size(), 1u) << "the replay found the record gone";
    EXPECT_TRUE(ledger.revocationQueue()->replay.empty());
    EXPECT_FALSE(journal().load(TunnelLeaseJournalSlot::pendingRevoke(*record.tunnelSessionId)));
}

// The rooms gone with their ledger and revocations, as a quit leaves them.
class ReleasedRoomsRevocationTest : public LeaseJournalControllerTest {
protected:
    // The rooms are a member with an initializer, so they are already built when this body retires
    // the controller.
    ReleasedRoomsRevocationTest() { retireController(); }

    // Optional so that a test can destroy the rooms midway with reset().
    std::optional<TunnelRooms> rooms{std::in_place, service, *defaults, credentials, api, *pathObserver};
};

TEST_F(ReleasedRoomsRevocationTest, ReleasedRoomsRevokeNothingMoreAndTheirKeysLeaveTheQueue)
{
    rooms->run.adopted(VPNControllerFixture::runningTunnel());
    api->onRevoke = [](const TunnelRevocationInput& input) -> Task<TunnelRevocationResponse> {
        // An answer of false counts as a failed attempt, so the run stays alive, waiting to try
        // again.
        co_return TunnelRevocationResponse{false, input.revocationId, false};
    };
    const auto waiting = staged(1);
    const auto queued = staged(2);
    rooms->ledger.scheduleRevocation(waiting);
    drainEventLoop();
    EXPECT_EQ(api->revocations.size(), 1u) << "the first attempt failed; the second waits a second";
    // The loop does not turn before the reset, so the rooms go while one revocation sleeps between
    // attempts and the other has not started.
    rooms->ledger.scheduleRevocation(queued);
    // Holds the queue itself, because the ledger through which it is reached is gone after the
    // reset.
    const auto queue = rooms->ledger.revocationQueue();
    rooms.reset();
    drainEventLoop();
    // Far beyond the one-second wait, so a retry that had survived the rooms would show up as a
    // second request.
    clocks().advance(std::chrono::minutes(5));
    drainEventLoop();
    EXPECT_EQ(api->revocations.size(), 1u);
    EXPECT_TRUE(queue->running.empty());
    EXPECT_TRUE(queue->replay.empty());
}

} // namespace
