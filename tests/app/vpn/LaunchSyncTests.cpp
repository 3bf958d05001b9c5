/*
 * Drives the launch restore against fakes of the tunnel host, keychain and revocation service. One
 * fixture installs a connected tunnel, observes it, changes something and checks whether the
 * restore still takes it for the observed one and stops it. The other writes lease records into
 * the journal, runs the staging and reads back the ledger, the board and the journal slots. A test
 * arranges its state before it observes or stages, since both read what is there at that moment.
 * Waiting is done by turning the event loop and advancing the fixture's clock.
 */
#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "app/vpn/CustomerFacingErrorMessage.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/text/Text.h"
#include "tests/app/vpn/LeaseJournalControllerTestSupport.h"
#include "tests/app/vpn/TunnelRoomsTestSupport.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::platform;
using namespace std::chrono_literals;

namespace {

using Phase = TunnelLeaseJournalPhase;

// The launch restore's check and stop of a stale installed tunnel, built from its rooms.
class StaleInstalledTunnelTest : public WithTunnelRooms<LeaseJournalControllerTest> {
protected:
    // Leaves a tunnel connected and adopted by the run. The profile is saved before its start, and
    // the wait for connected comes before the adoption, so an observation taken afterwards sees a
    // settled tunnel.
    std::shared_ptr<VPNManager> installedWith(const std::string& tunnelConfig)
    {
        auto installed = installProfile(SharedIdentifiers::tunnelExtensionBundleIdentifier,
                                        JsonValue{{"tunnelConfig", tunnelConfig}});
        // Switched on here so that a later stop has an on-demand setting to switch off; the stop
        // test reads it back as false.
        installed->isOnDemandEnabled = true;
        installed->onDemandRules = std::vector<OnDemandRule>{OnDemandRule::connect()};
        runUntilDone(service->saveToPreferences(installed));
        installed->connection()->startVPNTunnel();
        EXPECT_TRUE(runEventLoopUntil([&] { return installed->connection()->status() == VPNStatus::connected; }));
        run.adopted(installed);
        return installed;
    }

    // Builds the expected text through the same function and current copy as the message shown, so
    // the tests hold in whatever language the copy is in.
    static std::string textOf(VPNControllerError::Case c)
    {
        return customerFacingErrorMessage(VPNControllerError(c), AppCopy::current());
    }
};

// The launch restore's staging of what an earlier run left in the journal, built from the rooms of one launch.
class LaunchSyncTest : public LeaseJournalControllerTest {
protected:
    LaunchSyncTest()
    {
        retireController();
        relaunch();
    }

    // A launch of its own: new rooms over the same journal, nothing of an earlier launch's restore kept.
    void relaunch()
    {
        // The old rooms are destroyed before the new ones are built, so two launches are not at
        // work on the same journal at once.
        rooms.reset();
        rooms.emplace(service, *defaults, credentials, api, *pathObserver);
    }
    // The reference points into the current rooms and dangles after relaunch(), so ask for it
    // again instead of keeping it.
    LaunchRestore& launchRestore() { return rooms->restore; }

    // Takes its own copy of the record and sets the expiry 60 seconds before the fixture's wall
    // clock, so it has run out without any clock being advanced.
    TunnelLeaseJournalRecord expired(TunnelLeaseJournalRecord record)
    {
        record.expiresAt = text::formatISO8601(clocks().wallNow().addingSeconds(-60), true);
        return record;
    }

    std::optional<TunnelRooms> rooms;
};

TEST_F(StaleInstalledTunnelTest, TheInstalledTunnelIsStillTheObservedOneOnlyWhenNothingMoved)
{
    // With no tunnel installed, an empty observation matches the empty present, so the answer is
    // true. The noProfile pass of the next test relies on this.
    EXPECT_TRUE(restore.isStaleInstalledTunnel(restore.observeInstalledTunnel())) << "nothing, nothing";
    auto installed = installedWith("config-a");
    const auto observed = restore.observeInstalledTunnel();
    EXPECT_TRUE(restore.isStaleInstalledTunnel(observed));

    struct Case {
        const char* name;
        std::function<void()> change;
    };
    // Each change alone must end the match. The reconnect stays last because the loop puts back
    // the adopted manager and its configuration but not the earlier connection: a case after it
    // would be false whatever it changed itself.
    const Case cases[] = {
        {"another object of the same profile", [&] { run.adopted(savedProfiles().front()); }},
        {"another configuration text",
         [&] {
             run.manager()->protocolConfiguration->providerConfiguration = JsonValue{{"tunnelConfig", "b"}};
         }},
        {"configuration not text",
         [&] {
             run.manager()->protocolConfiguration->providerConfiguration = JsonValue{{"tunnelConfig", 7}};
         }},
        {"reconnected",
         [&] {
             installed->connection()->stopVPNTunnel();
             // The stop finishes through the event loop, so the new start waits for disconnected.
             runEventLoopUntil([&] { return installed->connection()->status() == VPNStatus::disconnected; });
             // Status and configuration end up as they were observed, so the clock has to move for
             // the second connection to differ from the first in time.
             clocks().advance(5s);
             installed->connection()->startVPNTunnel();
             runEventLoopUntil([&] { return installed->connection()->status() == VPNStatus::connected; });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto configuration = installed->protocolConfiguration;
        c.change();
        EXPECT_FALSE(restore.isStaleInstalledTunnel(observed));
        run.adopted(installed);
        installed->protocolConfiguration = configuration;
    }
}

TEST_F(StaleInstalledTunnelTest, AStaleTunnelIsStoppedOnlyWhileTheObservationHolds)
{
    enum class Meanwhile { nothing, newerCommand, reconnected, disableFails, noProfile, stopHangs };
    for (const auto meanwhile : {Meanwhile::nothing, Meanwhile::newerCommand, Meanwhile::reconnected,
                                 Meanwhile::disableFails, Meanwhile::noProfile, Meanwhile::stopHangs}) {
        SCOPED_TRACE(static_cast<int>(meanwhile));
        stopTunnelHosts();
        // The disableFails pass leaves its save fault in the store; uncleared, it would break the
        // save inside installedWith in the stopHangs pass.
        store->setFaults({});
        // Clears the error an earlier pass showed, so a state still disconnected at the end proves
        // that this pass published nothing.
        board.state = ConnectionState::disconnected();
        std::shared_ptr<VPNManager> installed;
        if (meanwhile != Meanwhile::noProfile)
            installed = installedWith("config-a");
        // Taken before the configuration is changed below, so that change counts as something that
        // moved after the observation.
        const auto observed = restore.observeInstalledTunnel();
        const auto stillStale = [&] { return restore.isStaleInstalledTunnel(observed); };
        if (meanwhile == Meanwhile::disableFails) {
            // Set after installedWith has saved, so it strikes the save made by the stop. Its
            // error differs from the one handed to the stop, which lets the shown text tell which
            // of the two was published.
            MemoryVPNPreferencesStore::Faults faults;
            faults.save = std::make_exception_ptr(VPNControllerError(VPNControllerError::Case::connectionTimedOut));
            store->setFaults(faults);
        }
        // Here the configuration text goes from "config-a" to "b" while the tunnel stays up; that
        // is enough for stillStale to answer false.
        if (meanwhile == Meanwhile::reconnected)
            run.manager()->protocolConfiguration->providerConfiguration = JsonValue{{"tunnelConfig", "b"}};
        // The provider keeps the stop open, so the connection stays at disconnecting until the
        // held completion is called at the end of the case.
        if (meanwhile == Meanwhile::stopHangs)
            providers.back()->holdStops = true;
        Task<void> task = restore.stopStaleInstalledTunnel(
            std::make_exception_ptr(VPNControllerError(VPNControllerError::Case::configurationUnavailable)),
            stillStale);
        // Raised after the stop was called and before it is run to its end, so this intent is
        // newer than the stop's. The observation still holds in this pass; the intent alone makes
        // the stop stand down.
        if (meanwhile == Meanwhile::newerCommand)
            run.raiseOnDemandIntent(OnDemandIntent::keepDown);
        runAdvancing(task);

        // These two hold for every outcome, including the passes where the stop stood down or
        // failed: no command is left in flight, and manual suppression of on-demand stays on.
        EXPECT_FALSE(board.connectionCommandInFlight());
        EXPECT_TRUE(run.manualOnDemandSuppression());
        switch (meanwhile) {
        case Meanwhile::nothing:
            EXPECT_EQ(board.state(),
                      ConnectionState::error(textOf(VPNControllerError::Case::configurationUnavailable)));
            runEventLoopUntil([&] { return installed->connection()->status() == VPNStatus::disconnected; });
            EXPECT_EQ(installed->connection()->status(), VPNStatus::disconnected);
            // Read from the saved profiles instead of the installed object, so it shows that the
            // switch-off was saved and not just set in memory.
            EXPECT_FALSE(savedProfiles().front()->isOnDemandEnabled);
            break;
        case Meanwhile::newerCommand:
        case Meanwhile::reconnected:
            EXPECT_EQ(board.state(), ConnectionState::disconnected()) << "nothing published";
            EXPECT_EQ(installed->connection()->status(), VPNStatus::connected);
            break;
        case Meanwhile::disableFails:
            EXPECT_EQ(board.state(), ConnectionState::error(textOf(VPNControllerError::Case::connectionTimedOut)))
                << "the step's failure, not the caller's";
            EXPECT_EQ(installed->connection()->status(), VPNStatus::connected);
            break;
        case Meanwhile::noProfile:
            EXPECT_EQ(board.state(), ConnectionState::disconnected())
                << "no tunnel is installed: nothing failed to connect";
            break;
        case Meanwhile::stopHangs:
            EXPECT_EQ(board.state(), ConnectionState::error(textOf(VPNControllerError::Case::connectionTimedOut)))
                << "a stop that never ends is the failure shown";
            EXPECT_EQ(installed->connection()->status(), VPNStatus::disconnecting);
            // The member is emptied before its completion is called, so the held stop is finished
            // once and is not left open when the fixture goes away.
            std::exchange(providers.back()->pendingStop, nullptr)();
            break;
        }
    }
}

// The staging answers false in just one of these cases, a live active lease whose binding is
// incomplete. Records made by lease(n) carry the session id "tunnel-session-n", which the checks
// look up.
TEST_F(LaunchSyncTest, RestoredLeasesAreSortedIntoLiveRetiringRevokedAndDiscarded)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool result;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"empty journal", [] {}, true,
         [&] {
             EXPECT_FALSE(rooms->ledger.restoredLeaseRetirementPending());
             EXPECT_TRUE(rooms->ledger.restoredTerminalSessionIds().empty());
             EXPECT_FALSE(rooms->ledger.activeLease().has_value());
         }},
        {"live private-IP lease",
         [&] {
             auto r = lease(1);
             r.egressMode = "private_ip";
             journal().save(r, TunnelLeaseJournalSlot::active());
         },
         true,
         [&] {
             ASSERT_TRUE(rooms->ledger.activeLease().has_value());
             EXPECT_EQ(rooms->board.activeEgressMode(), DedicatedIPEgressMode::privateIP);
             EXPECT_FALSE(rooms->ledger.restoredLeaseRetirementPending());
         }},
        {"run-out active lease", [&] { journal().save(expired(lease(1)), TunnelLeaseJournalSlot::active()); }, true,
         [&] {
             // A run-out active lease stays in the ledger, marked for retirement, but its egress
             // mode does not reach the board.
             EXPECT_TRUE(rooms->ledger.activeLease().has_value());
             EXPECT_TRUE(rooms->ledger.restoredLeaseRetirementPending());
             EXPECT_EQ(rooms->board.activeEgressMode(), DedicatedIPEgressMode::shared) << "not published";
         }},
        {"live active lease without a complete binding",
         [&] {
             // Without a node id the live lease stops the staging at the active slot. The failed
             // record beside it has run out and would otherwise move to a pending revocation, so
             // finding it still in its slot shows the early end.
             auto r = lease(1);
             r.nodeId.reset();
             journal().save(r, TunnelLeaseJournalSlot::active());
             journal().save(expired(lease(2, Phase::failed)), TunnelLeaseJournalSlot::failed());
         },
         false,
         [&] {
             EXPECT_TRUE(journal().load(TunnelLeaseJournalSlot::active()).has_value());
             EXPECT_TRUE(journal().load(TunnelLeaseJournalSlot::failed()).has_value()) << "not looked at";
         }},
        {"legacy dedicated active lease",
         [&] {
             auto r = lease(1);
             r.egressMode = "dedicated";
             journal().save(r, TunnelLeaseJournalSlot::active());
         },
         true,
         [&] {
             EXPECT_TRUE(rooms->ledger.legacyRetirementPending());
             EXPECT_TRUE(rooms->ledger.restoredTerminalSessionIds().contains("tunnel-session-1"));
             EXPECT_TRUE(rooms->ledger.activeLease().has_value());
         }},
        {"run-out failed lease",
         [&] { journal().save(expired(lease(2, Phase::failed)), TunnelLeaseJournalSlot::failed()); }, true,
         [&] {
             // The record changes slots: it leaves the failed one and is kept under its own
             // session id as a pending revocation.
             EXPECT_FALSE(journal().load(TunnelLeaseJournalSlot::failed()).has_value());
             EXPECT_TRUE(journal().load(TunnelLeaseJournalSlot::pendingRevoke("tunnel-session-2")).has_value());
             EXPECT_TRUE(rooms->ledger.restoredTerminalSessionIds().contains("tunnel-session-2"));
         }},
        {"live failed lease", [&] { journal().save(lease(2, Phase::failed), TunnelLeaseJournalSlot::failed()); }, true,
         [&] {
             // Unlike the run-out one, a live failed lease remains the ledger's failed lease,
             // though its session already counts as terminal.
             EXPECT_TRUE(rooms->ledger.failedLease().has_value());
             EXPECT_TRUE(rooms->ledger.restoredTerminalSessionIds().contains("tunnel-session-2"));
         }},
        {"pending revocations", [&] { staged(3); }, true,
         [&] { EXPECT_TRUE(rooms->ledger.restoredTerminalSessionIds().contains("tunnel-session-3")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetKeychain();
        // Each case is a launch of its own: what an earlier case's restore published is not carried over.
        relaunch();
        // A staging earlier in this launch noted a session the journal no longer holds.
        staged(9);
        ASSERT_TRUE(launchRestore().stageRestoredRevocations());
        ASSERT_TRUE(rooms->ledger.restoredTerminalSessionIds().contains("tunnel-session-9"));
        // Session 9 is now known to the ledger alone. The next staging has to rebuild the set of
        // terminal sessions from the journal; one that merely added to it would keep the 9.
        journal().removeAll();
        c.arrange();
        EXPECT_EQ(launchRestore().stageRestoredRevocations(), c.result);
        EXPECT_FALSE(rooms->ledger.restoredTerminalSessionIds().contains("tunnel-session-9"));
        c.check();
    }
}

TEST_F(LaunchSyncTest, ARunOutRecordThatCannotBeRevokedLeavesNoPrivateKeyBehind)
{
    for (const auto& slot : {TunnelLeaseJournalSlot::active(), TunnelLeaseJournalSlot::failed()}) {
        resetKeychain();
        auto r = expired(lease(1, slot == TunnelLeaseJournalSlot::active() ? Phase::active : Phase::failed));
        // The same gap makes a live active lease fail the staging. On a run-out record the staging
        // succeeds, and the record and its key are deleted, since no revocation can be made from
        // it.
        r.nodeId.reset();
        journal().save(r, slot);
        // The key has to be there first, or its absence afterwards would prove nothing.
        ASSERT_TRUE(hasIdentity(r.clientPublicKeyBase64));
        EXPECT_TRUE(launchRestore().stageRestoredRevocations());
        EXPECT_FALSE(journal().load(slot).has_value());
        EXPECT_FALSE(hasIdentity(r.clientPublicKeyBase64));
    }
}

TEST_F(LaunchSyncTest, StagedRevocationsStartOnceEach)
{
    // One session reaches revocation by way of the failed slot, the other is already pending, so
    // both routes are checked for duplicates.
    journal().save(expired(lease(2, Phase::failed)), TunnelLeaseJournalSlot::failed());
    staged(3);
    EXPECT_TRUE(launchRestore().stageRestoredRevocations());
    EXPECT_TRUE(launchRestore().stageRestoredRevocations()) << "a second pass while they run starts nothing new";
    // Twenty steps of 100 ms give the revocations two seconds of fixture time. The predicate is
    // never true and the timeout is zero, so each call just gives the event loop a turn.
    for (int step = 0; step < 20; ++step) {
        clocks().advance(100ms);
        runEventLoopUntil([] { return false; }, 0ms);
    }
    // Counted by session, since a total of two could also be one session revoked twice. A session
    // without a revocation reads as 0 and fails as well.
    std::map<std::string, int> perSession;
    for (const auto& revocation : api->revocations)
        ++perSession[revocation.tunnelSessionId];
    EXPECT_EQ(perSession["tunnel-session-2"], 1);
    EXPECT_EQ(perSession["tunnel-session-3"], 1);
}

} // namespace
