/*
 * Drives the launch restore of an installed tunnel against an in-memory preferences store, a lease
 * journal and a scripted tunnel host. Most tests save a lease, install a profile whose encoded
 * configuration names the same session, and run the restore while virtual time advances. They then
 * compare the state on the board, the ledger and journal, the stored preferences and the tunnel's
 * own status. Several tests halt the restore at one of its waits and let another command act
 * before it resumes, to check that it stands down.
 */
#include "app/copy/AppCopy.h"
#include "app/vpn/CustomerFacingErrorMessage.h"
#include "app/vpn/ProtectionPreferenceRepairJournal.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/text/Text.h"
#include "platform/vpn/VPNConnectionError.h"
#include "tests/app/vpn/LeaseJournalControllerTestSupport.h"
#include "tests/app/vpn/TunnelRoomsTestSupport.h"
#include "tests/testsupport/LeaseJournalFixtures.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::platform;
using namespace std::chrono_literals;

namespace {

// A tunnel an earlier run left installed, whose host answers the journal and diagnostics messages for the lease
// it runs; the launch restore is built from fresh rooms as a fresh launch would make them (no profile loaded).
class InstalledTunnelRestoreTest : public LeaseJournalControllerTest {
protected:
    InstalledTunnelRestoreTest()
    {
        // The base fixture's controller goes before the rooms are made, so that the two do not act
        // on the same service and preferences side by side.
        retireController();
        launchRooms();
        // The handler looks up diagnostics and hostCopy at each message, so a test changes the
        // host's answers by assigning to those members, even between two waits of a running
        // restore.
        answer = [this](const Bytes& message, PacketTunnelProvider::MessageCompletion done) {
            const JsonValue json = parseJson(message);
            if (json.value("command", std::string()) == "diagnostics") {
                done(writeJsonBytes(diagnostics.encode()));
                return;
            }
            // A purge is answered with no record and the flag set. Any other journal command gets
            // hostCopy, which a test can replace with a foreign record to make the journal check
            // fail.
            const auto request = DirectTunnelJournalRequest::decode(json);
            if (request.command == DirectTunnelJournalRequest::purgeCommand)
                done(replyBytes({std::nullopt, true}));
            else
                done(replyBytes({hostCopy, false}));
        };
    }

    // The rooms' background work ends before the signing bundle goes.
    ~InstalledTunnelRestoreTest() override { endRooms(); }

    // The lease of session n, bound to Tokyo, with the host's diagnostics proving it.
    TunnelLeaseJournalRecord regionalLease(int n)
    {
        // Besides returning the record this rewrites the fixture's diagnostics, so the latest call
        // decides which lease the host vouches for. A test that wants other diagnostics has to
        // change them after this call.
        auto record = lease(n);
        record.preferredRegion = "tokyo";
        diagnostics.status = "running";
        diagnostics.authenticatedDataPlane = true;
        // The optionals are dereferenced unchecked, so the base record must carry a session, node,
        // protocol and version.
        diagnostics.identity = TunnelRuntimeIdentity{*record.tunnelSessionId,
                                                     *record.nodeId,
                                                     *record.tunnelProtocol,
                                                     *record.configVersion,
                                                     "tokyo",
                                                     "Tokyo",
                                                     "JP"};
        return record;
    }

    // The installed profile of the lease's session (region facts included), expiring at the given time.
    std::shared_ptr<VPNManager> installedTunnel(const TunnelLeaseJournalRecord& record, Date expiresAt,
                                                bool running = true, bool onDemand = true)
    {
        JsonValue document = JsonValue::object();
        document["sessionId"] = *record.tunnelSessionId;
        // The expiry is the caller's and not record.expiresAt, so the profile and the lease can
        // run out separately. A test that wants both expired has to set both.
        document["expiresAt"] = text::formatISO8601(expiresAt, true);
        // A record without a node, protocol or version gives an empty string or 0 here and not a
        // missing key.
        document["nodeId"] = record.nodeId.value_or("");
        document["region"] = "tokyo";
        document["city"] = "Tokyo";
        document["countryCode"] = "JP";
        document["protocol"] = record.tunnelProtocol.value_or("");
        document["coreProfile"] = JsonValue{{"configVersion", record.configVersion.value_or(0)}};
        auto installed = installProfile(SharedIdentifiers::tunnelExtensionBundleIdentifier,
                                        JsonValue{{"tunnelConfig", text::base64Encode(writeJsonBytes(document))}});
        // The flag and the rules change together: with on-demand off the rules are absent, not an
        // empty list.
        installed->isOnDemandEnabled = onDemand;
        installed->onDemandRules =
            onDemand ? std::optional(std::vector<OnDemandRule>{OnDemandRule::connect()}) : std::nullopt;
        // Saved before the start, so that the profile a restore loads from the store already has
        // these on-demand settings.
        runUntilDone(service->saveToPreferences(installed));
        if (running) {
            installed->connection()->startVPNTunnel();
            // The start completes only as events are processed. This is an EXPECT because a fatal
            // assertion cannot be used in a function that returns a value.
            EXPECT_TRUE(runEventLoopUntil([&] { return installed->connection()->status() == VPNStatus::connected; }));
        }
        return installed;
    }

    // A fresh launch: new rooms, no profile known to them, nothing published.
    void relaunch()
    {
        // Faults of the case before go first, so that the steps below and the new rooms do not run
        // into them.
        store->setFaults({});
        stopTunnelHosts();
        resetKeychain();
        endRooms();
        // Removed and not set to false, because the tests tell an absent suppression from one
        // stored as off. A pause end left behind would likewise be taken up by the next case's
        // restore.
        defaults->removeObject(preferences::manualOnDemandSuppression.key);
        defaults->removeObject(preferences::pausedUntil.key);
        launchRooms();
    }
    void launchRooms()
    {
        rooms_.emplace(service, *defaults, credentials, api, *pathObserver);
        // Has to be in place before a restore runs, since the restore may start a proof of the
        // data plane.
        rooms_->attempt.dataPlaneProbe() = inProcessProbe();
    }
    void endRooms()
    {
        // The lock was taken from these rooms, so it is given back while they still exist.
        anotherCommandsLock_.release();
        rooms_.reset();
    }
    TunnelRooms& rooms() { return *rooms_; }
    FakeConnectionBoard& board() { return rooms_->board; }

    // Virtual time moves on while the task runs, so the waits and time-outs inside the restore
    // pass without real delay.
    void restore() { runAdvancing(rooms().restore.run()); }

    // Lets the background proof of the data plane the restore started run to its end in virtual time.
    void proveToTheEnd()
    {
        // Must be called while the follower still has a running proof. The fatal assertion returns
        // only from this helper, so the calling test goes on after a failure.
        const auto proof = rooms().follower->dataPlaneAuthenticationTask();
        ASSERT_TRUE(proof.isValid()) << "a proof runs";
        runAdvancing(proof.finished());
    }

    // Another command holding the rooms' command lock, or giving it back.
    void anotherCommandHoldsTheLock(bool held)
    {
        // Released first in both directions, so a repeated call with true does not ask for a lock
        // the fixture itself still holds.
        anotherCommandsLock_.release();
        if (held)
            anotherCommandsLock_ = rooms().run.takeCommandLock();
    }
    // A pause in force until `end`, as the restore's own step takes up a stored end; no timer runs.
    void arrangePauseInForce(Date end)
    {
        // The end must be one that resumeStored accepts, which the assertion checks: still ahead
        // when this is called, and not further ahead than a pause may last.
        defaults->set(preferences::pausedUntil.key, end.timeIntervalSince1970());
        ASSERT_EQ(rooms().pause.resumeStored(), end);
    }
    std::optional<Date> pauseInForce()
    {
        // Asks what would be shown for a disconnected tunnel: a paused state with its end while a
        // pause is in force, otherwise none. The board is not consulted, so this tells a pause
        // that is in force from one that is merely stored or displayed.
        const auto shown = rooms().pause.connectionState(VPNStatus::disconnected);
        if (shown.kind != ConnectionState::Kind::paused)
            return std::nullopt;
        return shown.pausedUntil;
    }
    void endBackgroundProtectionRepair() { runUntilDone(rooms().protection.drain()); }

    // Every state written from now on while the recorder lives, equal values included.
    struct StateWrites {
        // Recording begins at construction, so a test first arranges the state it starts from and
        // then creates the recorder. The state is read from the board at the moment of each change
        // signal, which keeps short-lived states that a look at the end would miss.
        explicit StateWrites(FakeConnectionBoard& board)
        {
            QObject::connect(&board, &ObservableObject::didChange, &context, [this, &board](const QString& p) {
                if (p == "state")
                    written.push_back(board.state());
            });
        }
        // Receiver of the connection. Qt drops the connection when this object is destroyed, so
        // the lambda is not called for a recorder that is gone.
        QObject context;
        std::vector<ConnectionState> written;
    };

    // Expected texts go through the same message function as the shown ones, so the tests compare
    // which error was reported and not its wording.
    static std::string textOf(VPNControllerError::Case c)
    {
        return customerFacingErrorMessage(VPNControllerError(c), AppCopy::current());
    }

    ApplicationSigningBundle bundle;
    TunnelRuntimeSnapshot diagnostics;

private:
    // Optional so that a test can end one set of rooms and make another for its next case.
    std::optional<TunnelRooms> rooms_;
    TunnelRun::CommandLock anotherCommandsLock_;
};

// The stale-profile text is expected as soon as one of three things holds: the tunnel runs,
// on-demand is on, or the suppression is not stored as on. "down, on-demand on" therefore still
// gets the text although it is suppressed. Only a tunnel that is down, without on-demand and
// suppressed counts as taken down by the user; then an earlier error stays, while connecting and
// disconnecting become disconnected.
TEST_F(InstalledTunnelRestoreTest, ARetiredInstalledTunnelIsShownAsStaleUnlessTheUserHadAlreadyTakenItDown)
{
    enum class Suppression { absent, off, on };
    struct Case {
        const char* name;
        bool expired; // else its session is over (a revocation of it is pending)
        bool running;
        bool onDemand;
        Suppression suppression;
        ConnectionState before;
        std::optional<ConnectionState> after; // none: the stale-profile text
    };
    const ConnectionState earlier = ConnectionState::error("earlier failure");
    const Case cases[] = {
        {"running with on-demand", false, true, true, Suppression::off, ConnectionState::disconnected(), {}},
        {"expired and running", true, true, true, Suppression::off, ConnectionState::disconnected(), {}},
        {"down, on-demand on", false, false, true, Suppression::on, ConnectionState::disconnected(), {}},
        {"down, not suppressed", false, false, false, Suppression::off, ConnectionState::disconnected(), {}},
        {"down, suppression absent", false, false, false, Suppression::absent, ConnectionState::disconnected(), {}},
        {"taken down after an error", false, false, false, Suppression::on, earlier, earlier},
        {"taken down while connecting", false, false, false, Suppression::on, ConnectionState::connecting(),
         ConnectionState::disconnected()},
        {"taken down, expired", true, false, false, Suppression::on, ConnectionState::connecting(),
         ConnectionState::disconnected()},
        {"taken down while stopping", false, false, false, Suppression::on, ConnectionState::disconnecting(),
         ConnectionState::disconnected()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relaunch();
        auto record = regionalLease(1);
        // Gives each row one reason for retirement. An expired row keeps its lease in the active
        // slot and has a profile that ended a second ago; the others have a pending revocation and
        // a profile good for ten more minutes.
        if (c.expired)
            journal().save(record, TunnelLeaseJournalSlot::active());
        else
            staged(1);
        const Date now = clocks().wallNow();
        auto installed =
            installedTunnel(record, c.expired ? now.addingSeconds(-1) : now.addingSeconds(600), c.running, c.onDemand);
        // relaunch removed the key, so doing nothing here leaves it absent, while off is written
        // out as false.
        if (c.suppression != Suppression::absent)
            defaults->set(preferences::manualOnDemandSuppression.key, c.suppression == Suppression::on);
        // A region is shown beforehand, so that its absence at the end proves that the restore
        // cleared it.
        rooms().showConnection(c.before, VPNRegion(VPNRegionCode::tokyo, "Tokyo", "JP", NodeStatus::healthy),
                               board().runtimeSnapshot());
        StateWrites writes(board());

        restore();

        EXPECT_EQ(board().state(), c.after.value_or(ConnectionState::error(
                                       textOf(VPNControllerError::Case::installedConfigurationStale))));
        EXPECT_FALSE(writes.written.empty()) << "written again, also when the same";
        EXPECT_FALSE(board().activeRegion().has_value());
        EXPECT_NE(installed->connection()->status(), VPNStatus::connected);
        // Holds also for the rows that began with the suppression off or absent: retiring the
        // tunnel marks it as taken down.
        EXPECT_TRUE(rooms().run.manualOnDemandSuppression());
        EXPECT_FALSE(rooms().follower->dataPlaneAuthenticationTask().isValid());
    }
}

// The first state written must already be the one the tunnel's status calls for, so a passing
// wrong state fails the row. A tunnel that reports itself connected is shown as connecting until
// its data plane is proven; the proof then ends in connected or in the authentication error.
TEST_F(InstalledTunnelRestoreTest, AnAdoptedTunnelIsPublishedFromItsStatusAndConnectedOnlyOnceProven)
{
    // A profile whose configuration names no session is the run's as it is.
    struct Case {
        const char* name;
        std::function<std::shared_ptr<VPNManager>()> arrange;
        std::function<ConnectionState()> expected;
        bool proofStarted;
        // Compared only in rows that start a proof.
        std::optional<ConnectionState> afterProof = std::nullopt;
    };
    // Captured by reference in both lambdas of the pause row: arrange sets it, and expected reads
    // it afterwards.
    Date pauseEnd = clocks().wallNow();
    const Case cases[] = {
        {"down, no pause", [&] { return installProfile(); }, [] { return ConnectionState::disconnected(); }, false},
        {"down during a pause",
         [&] {
             pauseEnd = clocks().wallNow().addingSeconds(300);
             arrangePauseInForce(pauseEnd);
             return installProfile();
         },
         [&] { return ConnectionState::paused(pauseEnd); }, false},
        {"a pause that is over",
         [&] {
             // Its end came while nothing ran: the wall clock moved past it.
             const auto end = clocks().wallNow().addingSeconds(1);
             // The pause has to be taken up while its end is still a second ahead, because an end
             // already past would not be accepted. Only then does the clock jump to one second
             // beyond it.
             arrangePauseInForce(end);
             clocks().setWallNow(end.addingSeconds(1));
             return installProfile();
         },
         [] { return ConnectionState::disconnected(); }, false},
        {"still starting",
         [&] {
             // An empty optional leaves the start unanswered, so the tunnel stays connecting. An
             // optional that holds a null exception pointer, as the loop sets it, lets the start
             // succeed.
             providerStart = [](const std::optional<ProviderOptions>&) { return std::optional<std::exception_ptr>(); };
             auto installed = installProfile();
             installed->connection()->startVPNTunnel();
             runEventLoopUntil([&] { return installed->connection()->status() == VPNStatus::connecting; });
             return installed;
         },
         [] { return ConnectionState::connecting(); }, false},
        {"running its valid lease",
         [&] {
             auto record = regionalLease(1);
             journal().save(record, TunnelLeaseJournalSlot::active());
             return installedTunnel(record, clocks().wallNow().addingSeconds(600));
         },
         [] { return ConnectionState::connecting(); }, true, ConnectionState::connected()},
        {"running, its data plane never proven",
         [&] {
             auto record = regionalLease(1);
             journal().save(record, TunnelLeaseJournalSlot::active());
             // Has to follow regionalLease, which sets this flag to true.
             diagnostics.authenticatedDataPlane = false;
             return installedTunnel(record, clocks().wallNow().addingSeconds(600));
         },
         [] { return ConnectionState::connecting(); }, true,
         ConnectionState::error(textOf(VPNControllerError::Case::dataPlaneAuthenticationFailed))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relaunch();
        // Set again for each row before its arrangement, because the "still starting" row replaces
        // it with one that does not answer.
        providerStart = [](const std::optional<ProviderOptions>&) {
            return std::optional<std::exception_ptr>(nullptr);
        };
        auto installed = c.arrange();
        // An old error on the board makes a restore that published nothing visible as such.
        board().publication().shown(ConnectionState::error("earlier failure"));
        StateWrites writes(board());
        // Beginning a proof raises this generation, so comparing it before and after tells whether
        // one was started, whatever has become of its task.
        const auto generationOfProof = rooms().run.dataPlaneAuthenticationGeneration();
        // The tunnel host reports itself still starting until the restore is over, so a proof it begins is
        // seen running before it ends.
        const std::string hostStatus = diagnostics.status;
        diagnostics.status = "starting";

        restore();
        diagnostics.status = hostStatus;

        ASSERT_FALSE(writes.written.empty());
        EXPECT_EQ(writes.written.front(), c.expected());
        EXPECT_EQ(rooms().run.dataPlaneAuthenticationGeneration() > generationOfProof, c.proofStarted);
        if (c.proofStarted) {
            ASSERT_TRUE(board().activeRegion().has_value()) << "from the installed configuration";
            EXPECT_EQ(board().activeRegion()->id, VPNRegionCode::tokyo);
            EXPECT_EQ(board().state(), ConnectionState::connecting()) << "not connected before the proof";
            proveToTheEnd();
            EXPECT_EQ(board().state(), c.afterProof);
            if (c.afterProof == ConnectionState::connected())
                EXPECT_EQ(board().activeRegion()->id, VPNRegionCode::tokyo);
            else
                EXPECT_FALSE(rooms().ledger.activeLease().has_value()) << "the unproven tunnel's lease was let go";
        } else {
            EXPECT_FALSE(board().activeRegion().has_value());
        }
    }
}

TEST_F(InstalledTunnelRestoreTest, ARestoreOfAProvenTunnelNeverShowsItConnectingAgain)
{
    auto record = regionalLease(1);
    journal().save(record, TunnelLeaseJournalSlot::active());
    auto installed = installedTunnel(record, clocks().wallNow().addingSeconds(600));
    // The first restore adopts the tunnel and may start its proof; the second one below is the one
    // under test.
    restore();
    // The in-process probe may have proven the tunnel already.
    if (rooms().follower->dataPlaneAuthenticationTask().isValid())
        proveToTheEnd();
    ASSERT_EQ(board().state(), ConnectionState::connected());
    // Created only now, because the first restore rightly showed connecting and that write must
    // not be counted.
    StateWrites writes(board());
    restore();
    // A status change still queued could write one more state, so the queue is emptied before the
    // checks.
    drainEventLoop();
    EXPECT_EQ(board().state(), ConnectionState::connected());
    EXPECT_FALSE(rooms().follower->dataPlaneAuthenticationTask().isValid()) << "a proven tunnel is not proven again";
    // An empty list passes too: a second restore need not write anything, as long as it does not
    // write something else.
    for (const auto& written : writes.written)
        EXPECT_EQ(written, ConnectionState::connected()) << "never back to connecting";
}

TEST_F(InstalledTunnelRestoreTest, ACommandOrAnAccountChangeAtAnyWaitLeavesTheRestoreStandingDown)
{
    // The run of a session that is over: loads, journal check, repair, the profile, and the adoption's stop;
    // left alone it ends with the stale-profile text. The status observation goes on showing the tunnel the
    // adoption may already have stopped; the restore itself publishes nothing once it stood down.
    enum class Change { commandStarts, accountOwnerAppears };
    // An error with a text of its own, so a state that still equals it was not replaced by the
    // restore's stale-profile text or by a tunnel status.
    const ConnectionState sentinel = ConnectionState::error("the command's own state");
    for (const auto change : {Change::commandStarts, Change::accountOwnerAppears}) {
        bool reachedEnd = false;
        // Tries one interruption point after another. The restore gets `waits` rounds of events,
        // with 20 ms of virtual time after each, and then the change comes; with 0 it comes before
        // the first round. The search ends at the first count that lets the restore finish by
        // itself. The bound of 399 rounds, just under 8 seconds of virtual time, keeps a restore
        // that hangs from looping here for ever.
        for (int waits = 0; !reachedEnd && waits < 400; ++waits) {
            SCOPED_TRACE(std::to_string(static_cast<int>(change)) + " after wait " + std::to_string(waits));
            // Each count of waits needs a launch from scratch, since the interrupted run before it
            // may have changed the journal and stopped the tunnel.
            relaunch();
            auto record = regionalLease(1);
            staged(1);
            auto installed = installedTunnel(record, clocks().wallNow().addingSeconds(600));
            board().publication().shown(sentinel);

            Task<void> task = rooms().restore.run();
            // The collector records the end of the task in this shared object, so the loop can see
            // whether the restore is done without awaiting it. The same task is driven to its end
            // further down.
            auto outcome = std::make_shared<testdetail::Outcome<void>>();
            auto collector = testdetail::collect(task, outcome);
            for (int i = 0; i < waits && !outcome->done; ++i) {
                drainEventLoop();
                if (!outcome->done)
                    clocks().advance(20ms);
            }
            // The restore ended before the change could come. This undisturbed run shows the text
            // that the interrupted ones must not publish.
            if (outcome->done) {
                reachedEnd = true;
                EXPECT_EQ(board().state(),
                          ConnectionState::error(textOf(VPNControllerError::Case::installedConfigurationStale)));
                break;
            }
            if (change == Change::commandStarts)
                anotherCommandHoldsTheLock(true);
            else
                board().accountLifecycleTunnelOwner = AccountLifecycleTunnelOwner::accountSwitch;
            // Read after the change and not taken from the sentinel, because the status
            // observation may have replaced the sentinel during the rounds already run.
            const ConnectionState atTakeover = board().state();
            StateWrites writes(board());
            runAdvancing(task);
            drainEventLoop();
            for (const auto& written : writes.written)
                EXPECT_NE(written.kind, ConnectionState::Kind::error) << "no failure of the restore's own";
            // Two outcomes are allowed: no write at all, with the state as it was at the takeover,
            // or writes that end in what the tunnel's current status amounts to.
            if (writes.written.empty())
                EXPECT_EQ(board().state(), atTakeover) << "nothing published";
            else
                EXPECT_EQ(board().state(), rooms().pause.connectionState(installed->connection()->status()))
                    << "only the tunnel's own status";
        }
        // Without this, a restore that never came to an end would pass, having merely been
        // interrupted at every count tried.
        EXPECT_TRUE(reachedEnd);
    }
}

TEST_F(InstalledTunnelRestoreTest, AStoredPauseStillRunningKeepsTheTunnelDownAndAnyOtherIsDropped)
{
    struct Case {
        const char* name;
        std::optional<double> storedAhead; // seconds from now; none: nothing stored
        bool restored;
    };
    // The limits from both sides: half a second past the end is already over, and 7300 seconds is
    // refused for being too long although it lies ahead, while 3600 is accepted.
    const Case cases[] = {
        {"an hour ahead", 3600, true},
        {"just over", -0.5, false},
        {"over", -30, false},
        {"longer than a pause may be", 7300, false},
        {"nothing stored", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relaunch();
        auto record = regionalLease(1);
        journal().save(record, TunnelLeaseJournalSlot::active());
        auto installed = installedTunnel(record, clocks().wallNow().addingSeconds(600));
        // Read once, so that the stored end and the expected one are counted from the same
        // instant.
        const Date now = clocks().wallNow();
        if (c.storedAhead)
            defaults->set(preferences::pausedUntil.key, now.addingSeconds(*c.storedAhead).timeIntervalSince1970());
        const auto generation = rooms().run.onDemandIntentGeneration();
        const auto generationOfProof = rooms().run.dataPlaneAuthenticationGeneration();

        restore();

        if (c.restored) {
            const Date until = now.addingSeconds(*c.storedAhead);
            EXPECT_EQ(board().state(), ConnectionState::paused(until));
            EXPECT_EQ(pauseInForce(), until);
            EXPECT_TRUE(defaults->object(preferences::pausedUntil.key).has_value()) << "kept as stored";
            // Exactly one raise: the tunnel is taken down for the pause a single time.
            EXPECT_EQ(rooms().run.onDemandIntentGeneration(), generation + 1);
            EXPECT_TRUE(rooms().run.manualOnDemandSuppression());
            EXPECT_FALSE(rooms().ledger.activeLease().has_value());
            EXPECT_TRUE(journal().load(TunnelLeaseJournalSlot::pendingRevoke(*record.tunnelSessionId)).has_value())
                << "the lease went to revocation";
            EXPECT_EQ(installed->connection()->status(), VPNStatus::disconnected);
            // The host ends the pause; the application has no timer of its own that would end it (and clear its
            // stored end) or connect again.
            api->configurationFetches.clear();
            // One second beyond the stored hour, so a timer set for the end of the pause would
            // have fired by now.
            clocks().advance(std::chrono::seconds(3601));
            drainEventLoop();
            EXPECT_TRUE(api->configurationFetches.empty()) << "no timer of its own";
            EXPECT_TRUE(defaults->object(preferences::pausedUntil.key).has_value()) << "no timer of its own";
        } else {
            // A refused end is also removed from the preferences, so the next launch does not meet
            // it again. The tunnel is then adopted as if no pause had been stored.
            EXPECT_FALSE(defaults->object(preferences::pausedUntil.key).has_value());
            EXPECT_TRUE(rooms().run.dataPlaneAuthenticationGeneration() > generationOfProof) << "adopted";
            EXPECT_EQ(installed->connection()->status(), VPNStatus::connected);
        }
    }
}

TEST_F(InstalledTunnelRestoreTest, AFailedJournalCheckStopsTheUnchangedTunnelAndEndsTheRestore)
{
    auto record = regionalLease(1);
    journal().save(record, TunnelLeaseJournalSlot::active());
    auto installed = installedTunnel(record, clocks().wallNow().addingSeconds(600));
    // The host hands back a copy of another binding: the check fails.
    auto foreign = record;
    // Only the node differs from the journal's record, so it is the binding alone that makes the
    // check fail.
    foreign.nodeId = "node-osaka-9";
    hostCopy = foreign;
    // This pause would be accepted if the restore went on past the failed check, which makes its
    // absence below meaningful.
    defaults->set(preferences::pausedUntil.key, clocks().wallNow().addingSeconds(600).timeIntervalSince1970());

    restore();
    drainEventLoop();

    EXPECT_EQ(installed->connection()->status(), VPNStatus::disconnected) << "down before the restore ends";
    EXPECT_EQ(board().state().kind, ConnectionState::Kind::error) << "not hidden by the stop's own statuses";
    // Checked on the stored profile: with on-demand left on, the system could bring the stopped
    // tunnel up again.
    EXPECT_FALSE(savedProfiles().front()->isOnDemandEnabled);
    EXPECT_TRUE(rooms().run.manualOnDemandSuppression());
    EXPECT_FALSE(pauseInForce().has_value()) << "no pause restored";
    // The failed check stops the tunnel but does not retire the lease, which stays in the active
    // slot.
    EXPECT_TRUE(journal().load(TunnelLeaseJournalSlot::active()).has_value()) << "nothing staged";
    EXPECT_FALSE(board().connectionCommandInFlight());
}

TEST_F(InstalledTunnelRestoreTest, ARestoredLeaseToRetireIsStoppedStagedAndTheRestoreGoesOn)
{
    // The lease of the installed tunnel ran out and no renewal keeps it.
    auto record = regionalLease(1);
    // The lease's expiry and the profile's are set separately, so both are put a minute back to
    // agree with each other.
    record.expiresAt = text::formatISO8601(clocks().wallNow().addingSeconds(-60), true);
    journal().save(record, TunnelLeaseJournalSlot::active());
    auto installed = installedTunnel(record, clocks().wallNow().addingSeconds(-60));

    restore();

    // The retirement is finished within the restore: nothing is left pending, and both the ledger
    // and the journal's active slot are empty.
    EXPECT_FALSE(rooms().ledger.restoredLeaseRetirementPending());
    EXPECT_FALSE(rooms().ledger.activeLease().has_value());
    EXPECT_FALSE(journal().load(TunnelLeaseJournalSlot::active()).has_value());
    EXPECT_EQ(installed->connection()->status(), VPNStatus::disconnected);
    // The stop left the tunnel down, without on-demand and suppressed. By the rule of the first
    // test here that counts as taken down already, so no stale-profile text appears.
    EXPECT_EQ(board().state(), ConnectionState::disconnected())
        << "the adoption that follows finds the profile already taken down by the restore";
}

// A connect that starts and ends while the restore waits for its own stop: the restore's wait cannot tell it
// from its own raise of the on-demand intent by the command lock, which is free again. It must stand down, so
// neither the connect's lease is retired nor the wait's time-out shown over the connect's tunnel.
TEST_F(InstalledTunnelRestoreTest, AConnectThatRunsWithinTheRestoresStopWaitKeepsItsTunnelAndLease)
{
    // A run-out lease makes the restore stop the tunnel itself, and that stop is the wait in which
    // the connect is placed.
    auto record = regionalLease(1);
    record.expiresAt = text::formatISO8601(clocks().wallNow().addingSeconds(-60), true);
    journal().save(record, TunnelLeaseJournalSlot::active());
    auto installed = installedTunnel(record, clocks().wallNow().addingSeconds(-60));
    // Keeps back the completion of the stop, so the restore stays in its wait until the test lets
    // the stop finish.
    providers.back()->holdStops = true;

    Task<void> task = rooms().restore.run();
    auto outcome = std::make_shared<testdetail::Outcome<void>>();
    auto collector = testdetail::collect(task, outcome);
    // Also ends when the restore is done, so a restore that never stopped the tunnel is reported
    // by the assertion below and not by a time-out here.
    ASSERT_TRUE(runEventLoopUntil([&] { return outcome->done || providers.back()->pendingStop; }));
    ASSERT_FALSE(outcome->done) << "the restore waits for its stop";

    // The connect, from its start to its end, in no time: the old tunnel goes down, its own comes up with a
    // lease of its own, and it is shown connected.
    anotherCommandHoldsTheLock(true);
    // This raise makes the generation the restore holds outdated. It is what still shows that a
    // command ran once the lock is free again.
    rooms().run.raiseOnDemandIntent(OnDemandIntent::bringUp);
    rooms().run.connectRequested();
    // From here the host's diagnostics speak for lease 2 as well. Journal and ledger take the new
    // lease before the held stop is released, so a restore that wrongly went on would find the
    // connect's lease in the place of its own and retire it.
    const auto fresh = regionalLease(2);
    journal().save(fresh, TunnelLeaseJournalSlot::active());
    rooms().ledger.activate(fresh);
    providers.back()->holdStops = false;
    // The slot is emptied before the callback runs, so the same completion cannot be called twice.
    // Stops are no longer held by then, so a later one goes through at once.
    std::exchange(providers.back()->pendingStop, nullptr)();
    ASSERT_TRUE(runEventLoopUntil([&] { return installed->connection()->status() == VPNStatus::disconnected; }));
    installed->connection()->startVPNTunnel();
    ASSERT_TRUE(runEventLoopUntil([&] { return installed->connection()->status() == VPNStatus::connected; }));
    board().publication().shown(ConnectionState::connected());
    anotherCommandHoldsTheLock(false);

    // Created after the connect's own connected state was published, so it records only what comes
    // once the restore resumes.
    StateWrites writes(board());
    runAdvancing(task);
    drainEventLoop();
    for (const auto& written : writes.written)
        EXPECT_NE(written, ConnectionState::error(textOf(VPNControllerError::Case::connectionTimedOut)))
            << "the restore's stop wait timed out over the connect's tunnel";
    EXPECT_EQ(installed->connection()->status(), VPNStatus::connected);
    ASSERT_TRUE(rooms().ledger.activeLease().has_value());
    // The journal id tells whose lease this is, since both leases are bound to the same region.
    EXPECT_EQ(rooms().ledger.activeLease()->record.journalId, fresh.journalId);
    EXPECT_EQ(journal().load(TunnelLeaseJournalSlot::active())->journalId, fresh.journalId);
    for (const auto& staged : journal().pendingRevocations())
        EXPECT_NE(staged.journalId, fresh.journalId) << "the connect's lease was staged for revocation";
    // Ends a proof that may still be running for the connect's tunnel before the fixture is taken
    // down.
    rooms().follower->cancelDataPlaneAuthentication();
}

// The restore holds the on-demand intent only while it runs. Its own raises carry the hold along; once anyone else
// raised the intent, a later raise of the restore's own does not take it back, so the restore stands down.
TEST_F(InstalledTunnelRestoreTest, TheRestoreHoldsTheIntentOnlyWhileItRunsAndOnlyItsOwnRaisesCarryIt)
{
    {
        LaunchRestore& restore = rooms().restore;
        // No restore runs yet in this block, so the shared generation moves by one while the hold
        // stays empty.
        const auto generationBefore = rooms().run.onDemandIntentGeneration();
        restore.raiseRestoreIntent(OnDemandIntent::keepDown);
        EXPECT_EQ(rooms().run.onDemandIntentGeneration(), generationBefore + 1);
        EXPECT_EQ(restore.restoreIntentGeneration(), std::nullopt) << "a raise outside a restore holds nothing";
    }

    // Both rounds halt the restore in the wait for its own stop. In the first, the generation it
    // holds is still the current one, so it goes on and retires the lease; in the second it has
    // lost the hold and must leave the lease alone.
    for (const bool anotherRaise : {false, true}) {
        SCOPED_TRACE(anotherRaise ? "another raise meanwhile" : "only the restore's own raises");
        relaunch();
        LaunchRestore& restore = rooms().restore;
        // One instant serves for the lease and the profile, so both have run out by the same
        // minute.
        const Date past = clocks().wallNow().addingSeconds(-60);
        auto record = regionalLease(1);
        record.expiresAt = text::formatISO8601(past, true);
        journal().save(record, TunnelLeaseJournalSlot::active());
        auto installed = installedTunnel(record, past);
        providers.back()->holdStops = true;

        Task<void> task = rooms().restore.run();
        auto outcome = std::make_shared<testdetail::Outcome<void>>();
        auto collector = testdetail::collect(task, outcome);
        ASSERT_TRUE(runEventLoopUntil([&] { return outcome->done || providers.back()->pendingStop; }));
        ASSERT_FALSE(outcome->done) << "the restore waits for its stop";
        EXPECT_EQ(restore.restoreIntentGeneration(), rooms().run.onDemandIntentGeneration())
            << "the raise before the stop carried the hold";

        if (anotherRaise) {
            // The order matters. If the restore holds generation 5, this raise makes it 6 and the
            // restore's own raise makes it 7; the hold must not move on to 7, since the 6 in
            // between was someone else's.
            rooms().run.raiseOnDemandIntent(OnDemandIntent::keepDown);
            restore.raiseRestoreIntent(OnDemandIntent::keepDown);
            EXPECT_NE(restore.restoreIntentGeneration(), rooms().run.onDemandIntentGeneration());
        }
        providers.back()->holdStops = false;
        std::exchange(providers.back()->pendingStop, nullptr)();
        runAdvancing(task);

        EXPECT_EQ(restore.restoreIntentGeneration(), std::nullopt) << "the hold ends with the restore";
        // Only a restore that still holds the intent goes on to retire the lease it found expired.
        const auto active = journal().load(TunnelLeaseJournalSlot::active());
        // The lease still in the active slot means that it was not retired, which is expected only
        // after the foreign raise. An empty slot counts as retired.
        EXPECT_EQ(active && active->journalId == record.journalId, anotherRaise);
    }
}

TEST_F(InstalledTunnelRestoreTest, AFailedFirstLoadEndsTheRestoreDisconnectedWithNoText)
{
    // A tunnel host not set up yet fails every load: nothing was tried, so nothing failed to connect. A state a
    // newer command published meanwhile is left as it is.
    const std::exception_ptr failures[] = {
        std::make_exception_ptr(VPNControllerError(VPNControllerError::Case::networkUnavailable)),
        std::make_exception_ptr(
            VPNConnectionError(VPNConnectionError::Case::serviceUnavailable, "the tunnel host cannot be reached"))};
    for (const auto& failure : failures) {
        for (const bool newer : {false, true}) {
            SCOPED_TRACE(newer);
            relaunch();
            // With a profile installed, the failing load is the only thing that keeps the restore
            // from finding it.
            installProfile();
            board().publication().shown(ConnectionState::connecting());
            MemoryVPNPreferencesStore::Faults faults;
            faults.load = failure;
            store->setFaults(faults);
            Task<void> task = rooms().restore.run();
            // The newer intent is raised before the task is driven on, so it is in force when the
            // restore finishes dealing with the failed load. The connecting state then belongs to
            // the newer command and must stay.
            if (newer)
                rooms().run.raiseOnDemandIntent(OnDemandIntent::keepDown);
            runAdvancing(task);
            EXPECT_EQ(board().state(), newer ? ConnectionState::connecting() : ConnectionState::disconnected());
            // Cleared at the end of the round too, so that the last one leaves no failing store
            // behind for the tear-down.
            store->setFaults({});
        }
    }
}

TEST_F(InstalledTunnelRestoreTest, ALeftoverLegacyDedicatedLeaseIsRetiredAndTheRestoreEndsInAnError)
{
    for (const bool serviceRevokes : {true, false}) {
        SCOPED_TRACE(serviceRevokes);
        relaunch();
        // With no handler set the service accepts the revocation; with this one each attempt fails
        // as if the network were down.
        api->onRevoke = serviceRevokes ? nullptr
                                       : std::function<Task<TunnelRevocationResponse>(const TunnelRevocationInput&)>(
                                             [](const TunnelRevocationInput&) -> Task<TunnelRevocationResponse> {
                                                 throw VPNControllerError(VPNControllerError::Case::networkUnavailable);
                                                 // Not reached, but it makes the lambda a coroutine.
                                                 // The exception is therefore kept in the task and
                                                 // surfaces where that is awaited, not at the call.
                                                 co_return TunnelRevocationResponse{};
                                             });
        auto record = regionalLease(1);
        // The egress mode is the only thing wrong with this lease: its binding matches and its
        // profile has ten minutes left, so otherwise it would be adopted.
        record.egressMode = "dedicated";
        journal().save(record, TunnelLeaseJournalSlot::active());
        auto installed = installedTunnel(record, clocks().wallNow().addingSeconds(600));
        defaults->set(preferences::pausedUntil.key, clocks().wallNow().addingSeconds(600).timeIntervalSince1970());

        restore();

        EXPECT_EQ(board().state(), ConnectionState::error(textOf(VPNControllerError::Case::configurationUnavailable)));
        EXPECT_EQ(installed->connection()->status(), VPNStatus::disconnected) << "stopped first";
        // A failed revocation keeps the lease active and its retirement pending, so it is not
        // lost. The tunnel is down and the same error is shown in both rounds.
        EXPECT_EQ(rooms().ledger.legacyRetirementPending(), !serviceRevokes);
        EXPECT_EQ(rooms().ledger.activeLease().has_value(), !serviceRevokes);
        EXPECT_FALSE(pauseInForce().has_value()) << "no pause restored";
        EXPECT_FALSE(rooms().follower->dataPlaneAuthenticationTask().isValid()) << "nothing adopted";
    }
    // The handler of the last round is dropped, so that a revocation made during the tear-down is
    // not refused by it.
    api->onRevoke = nullptr;
}

// A controller whose tunnel host cannot be activated: its activation is the first wait of loading or creating the
// profile, and the rooms have no activation of their own.
class InstalledTunnelActivationTest : public LeaseJournalControllerTest {};

TEST_F(InstalledTunnelActivationTest, AProfileThatCannotBeHadEndsDisconnectedUnlessACommandTookOverMeanwhile)
{
    std::function<void()> duringActivation;
    for (const bool commandStarts : {false, true}) {
        SCOPED_TRACE(commandStarts);
        // A lock taken from the controller is given back before that controller is retired,
        // whatever the order of the rounds.
        anotherCommandHoldsTheLock(false);
        retireController();
        controller = std::make_unique<VPNController>(
            VPNController::Platform{service, defaults, credentials, api, pathObserver, nullptr, [&]() -> Task<void> {
                                        if (duringActivation)
                                            duringActivation();
                                        throw VPNControllerError(VPNControllerError::Case::networkUnavailable);
                                        // Makes the lambda a coroutine, so the failure arrives
                                        // when the activation is awaited and not when it is
                                        // called.
                                        co_return;
                                    }});
        duringActivation = [&] {
            if (commandStarts)
                anotherCommandHoldsTheLock(true);
        };
        // What stood before the restore stays only when the command took over. No command shows connecting
        // while the host cannot be activated.
        testAccess(*controller).arrangeShownState(ConnectionState::connecting());
        runAdvancing(controller->restoreInstalledTunnel());
        EXPECT_EQ(controller->state(), commandStarts ? ConnectionState::connecting() : ConnectionState::disconnected())
            << "a declined prompt is no failed connection";
    }
    // Given back at the end of the test, while the controller it was taken from still exists.
    anotherCommandHoldsTheLock(false);
}

TEST_F(InstalledTunnelRestoreTest, AnUnfinishedProtectionChangeEndsTheRestoreBeforeAnyLeaseOrPauseIsTouched)
{
    // A run-out lease waiting for retirement, its tunnel running, and a pause stored ahead.
    auto record = regionalLease(1);
    // The same run-out lease that is stopped and retired in an undisturbed restore, so its
    // survival below is due to the unfinished protection change alone.
    record.expiresAt = text::formatISO8601(clocks().wallNow().addingSeconds(-60), true);
    journal().save(record, TunnelLeaseJournalSlot::active());
    auto installed = installedTunnel(record, clocks().wallNow().addingSeconds(-60));
    defaults->set(preferences::pausedUntil.key, clocks().wallNow().addingSeconds(600).timeIntervalSince1970());
    // A repair record this version cannot read cannot be settled.
    ASSERT_TRUE(credentials->set(R"({"version":3})", ProtectionPreferenceRepairJournal::storageKey));
    // Kept for the comparison at the end: an unchanged generation shows that the restore raised no
    // intent of its own.
    const auto generation = rooms().run.onDemandIntentGeneration();

    restore();
    // Repair work may still be running in the background, so it is brought to its end before the
    // checks; a late change to the state or the lease would then be seen.
    endBackgroundProtectionRepair();

    EXPECT_EQ(board().state(), ConnectionState::error(std::string(AppCopy::current().protectionApplyFailed)));
    // The expired lease is recognised as one to retire, but the retirement stays pending: the
    // ledger still has it active and the journal holds the record unchanged.
    EXPECT_TRUE(rooms().ledger.restoredLeaseRetirementPending());
    EXPECT_TRUE(rooms().ledger.activeLease().has_value());
    EXPECT_EQ(journal().load(TunnelLeaseJournalSlot::active()), record);
    // The stored end is neither dropped nor put in force, so it is there for a later restore to
    // judge.
    EXPECT_TRUE(defaults->object(preferences::pausedUntil.key).has_value());
    EXPECT_FALSE(pauseInForce().has_value());
    EXPECT_EQ(rooms().run.onDemandIntentGeneration(), generation);
    // Still connected although its lease ran out, because the stop belongs to the retirement,
    // which was not reached.
    EXPECT_EQ(installed->connection()->status(), VPNStatus::connected);
}

} // namespace
