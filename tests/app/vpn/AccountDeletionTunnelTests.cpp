/*
 * Checks how an account change claims the VPN tunnel and how an account deletion stops it and
 * erases its local state. Control follows one order: a claim is taken, owned tunnels are stopped,
 * then the erase removes profiles, leases, keys and preferences. The claim lives on the shared
 * board, and the erase refuses to run unless the deletion holds it. The fixture splits its
 * expectations in two, because a failed erase detaches from the installation yet keeps the leases
 * for a second run. Table rows share one fixture, so loops undo claims and faults between rows.
 */
#include "app/vpn/ProtectionPreferencePersistenceTransaction.h"
#include "app/vpn/ProtectionPreferenceRepairJournal.h"
#include "platform/keychain/Keychain.h"
#include "tests/app/vpn/AccountCleanupRoomsTestSupport.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::platform;
using namespace std::chrono_literals;

namespace {

using Phase = TunnelLeaseJournalPhase;
using Slot = TunnelLeaseJournalSlot;
using Owner = AccountLifecycleTunnelOwner;
using ControllerCase = VPNControllerError::Case;

// The deletion's steps on the tunnel's side, built from their rooms.
class AccountDeletionTest : public AccountCleanupRoomsTest {
protected:
    // Takes the deletion's claim as well as stopping the tunnels. The result is returned instead
    // of asserted, so tests can also check a refused claim or an unclean stop.
    bool stopForDeletion() { return runVirtual(tunnelCleanup.stopTunnelForAccountLifecycle()); }

    // Gives back what the erase threw, or null when it succeeded. It expects the deletion's claim
    // to be held already, normally through stopForDeletion().
    std::exception_ptr erase() { return failureOf(tunnelCleanup.eraseAccountLifecycleTunnelState()); }

    // What the rooms hold for the deleted account, as a connect through a private exit leaves it and a restore
    // that owes the retirement of its lease.
    void holdAccountState()
    {
        ledger.activate(lease(20));
        board.publication().egressModeAdopted(DedicatedIPEgressMode::privateIP);
        ledger.setRestoredLeaseRetirementPending(true);
        run.started(clocks().wallNow());
        // The value itself does not matter: later checks only ask whether the key is present or
        // gone.
        defaults->set(preferences::pausedUntil.key, 1.0);
        defaults->set(preferences::lastSuccessfulRegion.key, std::string("tokyo"));
    }

    // The full result of a successful erase, in the stores and in memory. The claim must still
    // belong to the deletion, since the erase does not give it back.
    void expectErased()
    {
        EXPECT_TRUE(journal().accountLifecycleSnapshot().isEmpty());
        EXPECT_EQ(identityCount(), 0u);
        EXPECT_FALSE(ledger.activeLease());
        EXPECT_EQ(board.activeEgressMode(), DedicatedIPEgressMode::shared);
        EXPECT_FALSE(ledger.restoredLeaseRetirementPending());
        EXPECT_EQ(board.accountLifecycleTunnelOwner(), Owner::accountDeletion);
        // The suppression key is not set by holdAccountState(); the deletion's stop writes it, so
        // the erase has to remove that trace too.
        for (const auto* key : {preferences::pausedUntil.key, preferences::manualOnDemandSuppression.key,
                                preferences::lastSuccessfulRegion.key}) {
            EXPECT_FALSE(defaults->object(key)) << key;
        }
    }

    // Detached from the installation: what every erase after its guard leaves.
    void expectDetached()
    {
        // Kept apart from expectErased() because a failed erase must satisfy this part as well.
        // The checks for the start time and the plan hint only mean something if
        // holdAccountState() and arrangeRefusedForAnInactivePlan() ran before.
        EXPECT_FALSE(run.manager());
        EXPECT_FALSE(run.connectionStartedAt());
        EXPECT_FALSE(board.shouldShowPlanForLastError());
        EXPECT_EQ(board.state(), ConnectionState::disconnected());
    }
};

// Runs both claims against each kind of owner. A free tunnel is refused while a command is in
// flight, but an owner that repeats its own claim succeeds even then.
TEST_F(AccountDeletionTest, TheClaimsFollowTheOwnerAndTheCommandInFlight)
{
    enum class Claim { switching, deleting };
    struct Case {
        const char* name;
        // The owner before the claim; `after` is the owner expected once it has returned, which
        // for a refused claim is the same one.
        std::optional<Owner> owner;
        bool inFlight;
        Claim claim;
        bool result;
        std::optional<Owner> after;
    };
    const Case cases[] = {
        {"switch, free", std::nullopt, false, Claim::switching, true, Owner::accountSwitch},
        {"switch, command in flight", std::nullopt, true, Claim::switching, false, std::nullopt},
        {"switch, held by a switch", Owner::accountSwitch, true, Claim::switching, true, Owner::accountSwitch},
        {"switch, held by a deletion", Owner::accountDeletion, false, Claim::switching, false, Owner::accountDeletion},
        {"deletion, free", std::nullopt, false, Claim::deleting, true, Owner::accountDeletion},
        {"deletion, command in flight", std::nullopt, true, Claim::deleting, false, std::nullopt},
        {"deletion, held by a switch", Owner::accountSwitch, false, Claim::deleting, false, Owner::accountSwitch},
        {"deletion, held by a deletion", Owner::accountDeletion, true, Claim::deleting, true, Owner::accountDeletion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Frees the lock left by the previous row before the owner is arranged. The third row
        // needs this: the second leaves a command in flight, and claimAs() would then fail to take
        // the free tunnel for the switch.
        anotherCommandHoldsTheLock(false);
        claimAs(c.owner);
        anotherCommandHoldsTheLock(c.inFlight);
        // Set up anew for each row, because a claim that goes on ends the pause and removes its
        // stored end.
        arrangePauseInForce(clocks().wallNow().addingSeconds(600));
        const auto generation = run.onDemandIntentGeneration();
        const bool result =
            c.claim == Claim::switching ? runVirtual(tunnelCleanup.quiesceTunnelActivity()) : stopForDeletion();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(board.accountLifecycleTunnelOwner(), c.after);
        const bool drained = !pauseInForce() && !pauseStored();
        // Success alone does not mean draining. A switch that repeats its claim returns true but
        // leaves the pause alone, while a deletion that repeats its claim runs the stop again and
        // drains. So the third row gives true and no drain, the last row true and a drain.
        const bool claimed = c.result && c.owner != Owner::accountSwitch;
        EXPECT_EQ(drained, claimed) << "only a claim that goes on drains";
        // Only the deletion's stop moves the on-demand generation; a switch's quiesce drains the
        // pause but leaves the generation as it was.
        EXPECT_EQ(run.onDemandIntentGeneration() != generation, claimed && c.claim == Claim::deleting);
    }
}

// Fixes the order of a claim: ownership first, then the end of the background repair, then the
// lock that earlier preference operations hold. Each stage is held open by the test so that the
// claim can be observed waiting there.
TEST_F(AccountDeletionTest, AClaimWaitsForTheRepairAndThePreferenceOperationsBeforeIt)
{
    // A repair that failed retries in the background; the read of its next attempt is held, so that attempt is
    // under way, with the preference lock, when the claim comes. A preference operation waits behind it.
    ASSERT_TRUE(credentials->set("{unreadable", ProtectionPreferenceRepairJournal::storageKey));
    ASSERT_FALSE(runUntilDone(rooms.protection.repairIfNeeded()));
    // The block must be in place before the clock moves, or the retry could read the record and
    // finish before the claim arrives.
    auto read = keychain->blockNext(
        {MemoryKeychain::Operation::copyData, std::nullopt, ProtectionPreferenceRepairJournal::storageKey});
    clocks().advance(5s);
    ASSERT_TRUE(runEventLoopUntil([&] { return read->hasEntered(); }));
    auto& lock = rooms.protection.lock();
    bool operationHeld = false;
    // The lambda captures nothing and takes references as parameters. The closure is a temporary
    // that is gone after this statement, so a resumed coroutine could not use captures, while its
    // parameters live on in the coroutine frame.
    auto operation = [](ProtectionPreferenceOperationCoordinator& coordinator, bool& held) -> Task<void> {
        co_await coordinator.acquire();
        // The coroutine ends without releasing the lock; the test releases it by hand further
        // down, which is what keeps the claim waiting until then.
        held = true;
    }(lock, operationHeld);
    bool claimed = false;
    auto claim = [](AccountTunnelCleanup& part, bool& done) -> Task<void> {
        done = co_await part.quiesceTunnelActivity();
    }(tunnelCleanup, claimed);
    drainEventLoop();
    EXPECT_EQ(board.accountLifecycleTunnelOwner(), Owner::accountSwitch) << "claimed before any wait";
    EXPECT_TRUE(lock.isHeld()) << "its attempt is still under way";
    read->release();
    ASSERT_TRUE(runEventLoopUntil([&] { return operationHeld; }));
    EXPECT_EQ(clocks().pendingSleepers(), 0u)
        << "cancelled, it ends with the attempt under way instead of waiting for the next";
    drainEventLoop();
    EXPECT_FALSE(claimed) << "a preference operation still holds the lock";
    lock.release();
    drainEventLoop();
    EXPECT_TRUE(claimed);
    EXPECT_FALSE(lock.isHeld());
    // The claim forgot the cancelled task: once given back, the repair that is still pending starts again.
    giveBackClaims();
    EXPECT_TRUE(protectionRepairRetriesWithin());
    endBackgroundProtectionRepair();
}

// Two owned tunnels surround a foreign one, so stopping must go by ownership and cannot end at the
// first match. The foreign profile is compared whole, not just its on-demand switch.
TEST_F(AccountDeletionTest, TheDeletionStopStopsOwnedTunnelsAndLeavesOthers)
{
    const auto first = ownedTunnel("first");
    foreignProfile("foreign");
    const auto second = ownedTunnel("second");
    const auto foreignBefore = storedProfiles().at("foreign");
    // Shows a connection with a runtime snapshot first, so that the cleared snapshot and the
    // disconnected state at the end are real changes.
    rooms.showConnection(ConnectionState::connected(), board.activeRegion(),
                         TunnelRuntimeSnapshot{"running", true, {}, {}, std::nullopt});

    EXPECT_TRUE(stopForDeletion());
    EXPECT_TRUE(isDown(first));
    EXPECT_TRUE(isDown(second));
    EXPECT_FALSE(storedProfiles().at("first").isOnDemandEnabled);
    EXPECT_FALSE(storedProfiles().at("second").isOnDemandEnabled);
    EXPECT_EQ(storedProfiles().at("foreign"), foreignBefore);
    EXPECT_TRUE(defaults->boolValue(preferences::manualOnDemandSuppression.key));
    EXPECT_TRUE(run.disconnectWasRequested());
    EXPECT_FALSE(board.runtimeSnapshot());
    EXPECT_EQ(board.state(), ConnectionState::disconnected());
}

// One profile fails either to save its switch-off or to stop in time. The stop then reports false
// but still brings the second tunnel down and keeps the claim, so the deletion stays the owner.
TEST_F(AccountDeletionTest, AFailingProfileDoesNotKeepTheOthersFromStopping)
{
    struct Case {
        const char* name;
        std::function<void()> fault;
    };
    const Case cases[] = {
        {"switch-off refused", [&] { targeted->refuseSaves = {"first"}; }},
        {"stop runs out", [&] { heldStops = {"first"}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopTunnelHosts();
        giveBackClaims();
        ownedTunnel("first");
        const auto second = ownedTunnel("second");
        board.publication().shown(ConnectionState::connected());
        c.fault();
        EXPECT_FALSE(stopForDeletion());
        EXPECT_TRUE(isDown(second));
        EXPECT_EQ(board.state(), ConnectionState::connected()) << "not published after an unclean stop";
        EXPECT_EQ(board.accountLifecycleTunnelOwner(), Owner::accountDeletion);
        // Lifts both faults whichever row set them; otherwise the refused save of the first row
        // would still apply in the second.
        targeted->refuseSaves.clear();
        releaseStops();
    }
}

// The state is built once and used by all three rows. That works only because a refusal changes
// nothing: had one row erased anything, the checks of the next would fail.
TEST_F(AccountDeletionTest, TheEraseIsRefusedUnlessADeletionHoldsTheTunnelAndNoCommandRuns)
{
    arrangeRefusedForAnInactivePlan();
    const auto active = lease(1);
    journal().save(active, Slot::active());
    holdAccountState();
    run.adopted(ownedTunnel("first"));
    // No owner, the wrong owner, and the right owner with a command in flight. The last row shows
    // that the deletion's claim alone is not enough.
    const std::pair<std::optional<Owner>, bool> cases[] = {
        {std::nullopt, false}, {Owner::accountSwitch, false}, {Owner::accountDeletion, true}};
    for (const auto& [owner, inFlight] : cases) {
        // The claim alone: the deletion's own stop would take down the tunnel this checks is left up.
        board.accountLifecycleTunnelOwner = owner;
        anotherCommandHoldsTheLock(inFlight);
        EXPECT_EQ(controllerError(erase()), ControllerCase::connectionInterrupted);
        EXPECT_TRUE(run.manager());
        EXPECT_TRUE(ledger.activeLease());
        EXPECT_TRUE(defaults->object(preferences::pausedUntil.key));
        EXPECT_EQ(journal().load(Slot::active()), active);
        EXPECT_TRUE(hasIdentity(active.clientPublicKeyBase64));
        EXPECT_FALSE(isDown(run.manager()));
    }
}

// Leases lie in several places of the journal while the only installed profile is foreign, so no
// owned tunnel is there to take part. The journal and keys must still end up empty.
TEST_F(AccountDeletionTest, WithoutAnOwnedProfileEveryLeaseAndKeyIsErasedDirectly)
{
    arrangeRefusedForAnInactivePlan();
    foreignProfile("foreign");
    const auto foreignBefore = storedProfiles().at("foreign");
    journal().save(lease(1), Slot::active());
    journal().save(lease(2, Phase::failed), Slot::failed());
    staged(3);
    issuance(4);
    holdAccountState();
    ASSERT_TRUE(stopForDeletion());

    EXPECT_EQ(erase(), nullptr);
    expectErased();
    expectDetached();
    EXPECT_EQ(storedProfiles().at("foreign"), foreignBefore);
    // The erase is local: it asks the service to revoke nothing, even with an active lease in the
    // journal.
    EXPECT_TRUE(api->revocations.empty());
}

TEST_F(AccountDeletionTest, OwnedProfilesAreRemovedAndTheJournalVerifiedEmpty)
{
    arrangeRefusedForAnInactivePlan();
    ownedTunnel("first");
    ownedTunnel("second");
    foreignProfile("foreign");
    const auto foreignBefore = storedProfiles().at("foreign");
    issuance(1);
    holdAccountState();
    ASSERT_TRUE(stopForDeletion());
    // Adopted after the stop, so that the run holds a manager which the erase must let go of for
    // expectDetached() to pass.
    run.adopted(savedProfiles().front());

    EXPECT_EQ(erase(), nullptr);
    expectErased();
    expectDetached();
    const auto left = storedProfiles();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.at("foreign"), foreignBefore);
}

// With leases journalled for a tunnel that was running, the erase also sends purge requests to the
// tunnel's host. It does so after the stop, so the host is already down when they arrive.
TEST_F(AccountDeletionTest, TheLeasesOfAConnectedTunnelArePurgedFromTheStoppedHostAndErased)
{
    arrangeRefusedForAnInactivePlan();
    auto running = ownedTunnel("first");
    run.adopted(running);
    const auto active = lease(1);
    journal().save(active, Slot::active());
    const auto pending = staged(2);
    holdAccountState();
    ASSERT_TRUE(stopForDeletion());
    ASSERT_TRUE(isDown(running));

    EXPECT_EQ(erase(), nullptr);
    expectErased();
    expectDetached();
    // A set, so a repeated request for one journal counts once. The comparison below still demands
    // both the active and the staged lease and no other id.
    std::set<std::string> purged;
    for (const auto& request : journalMessages()) {
        EXPECT_EQ(request.command, DirectTunnelJournalRequest::purgeCommand);
        purged.insert(request.journalId);
    }
    EXPECT_EQ(purged, (std::set<std::string>{active.journalId, pending.journalId}));
    EXPECT_TRUE(storedProfiles().empty());
}

// Each row breaks a different step of the erase, then lifts the fault and erases again. A failure
// must leave enough behind for that second run to finish the work.
TEST_F(AccountDeletionTest, AFailedEraseDetachesKeepsTheLeasesAndASecondRunFinishes)
{
    struct Case {
        const char* name;
        std::function<void()> fault;
        bool keysDeleted; // the keychain steps ran before the failure
    };
    const Case cases[] = {
        {"switch-off of one and stop of the other fail",
         [&] {
             targeted->refuseSaves = {"first"};
             heldStops = {"second"};
         },
         false},
        {"repair journal stays",
         [&] {
             keychain->failNext(
                 keychainInteractionNotAllowed,
                 {MemoryKeychain::Operation::remove, std::string(KorvelCredentialStore::defaultService), std::nullopt});
         },
         false},
        {"repair journal stays and profiles cannot be loaded",
         [&] {
             keychain->failNext(
                 keychainInteractionNotAllowed,
                 {MemoryKeychain::Operation::remove, std::string(KorvelCredentialStore::defaultService), std::nullopt});
             // Fails one load only, on top of the refused removal, so two steps of the same erase
             // go wrong.
             targeted->failLoads = 1;
         },
         false},
        {"a profile stays installed", [&] { targeted->keepOnRemove = {"first"}; }, true},
        {"identities cannot be deleted",
         [&] {
             // Unlike the single failures above, this one repeats until clearFaults(), so trying
             // the removal again within the same erase cannot succeed.
             keychain->failNext(keychainInteractionNotAllowed,
                                {MemoryKeychain::Operation::remove,
                                 std::string(ReviewSafeWireGuardIdentityStore::defaultService), std::nullopt},
                                MemoryKeychain::always);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopTunnelHosts();
        giveBackClaims();
        arrangeRefusedForAnInactivePlan();
        ownedTunnel("first");
        ownedTunnel("second");
        foreignProfile("foreign");
        const auto issued = issuance(1);
        holdAccountState();
        ASSERT_TRUE(stopForDeletion());
        // On-demand brought back meanwhile, so the erase has work to do.
        for (const auto& profile : savedProfiles()) {
            // The foreign profile is left out, since the erase must not touch it and it has to
            // survive both runs.
            if (profileName(*profile) != "foreign")
                profile->connection()->startVPNTunnel();
        }
        drainEventLoop();
        run.adopted(savedProfiles().front());

        c.fault();
        const auto failure = erase();
        ASSERT_TRUE(failure);
        expectDetached();
        EXPECT_TRUE(ledger.activeLease()) << "kept for the next run";
        EXPECT_EQ(board.activeEgressMode(), DedicatedIPEgressMode::privateIP);
        // Keys are gone only in the row where a profile stays installed; in the other rows the
        // issued identity is still there after the failure.
        EXPECT_EQ(hasIdentity(issued.clientPublicKeyBase64), !c.keysDeleted);
        EXPECT_TRUE(storedProfiles().contains("foreign"));

        targeted->refuseSaves.clear();
        targeted->keepOnRemove.clear();
        targeted->failLoads = 0;
        keychain->clearFaults();
        releaseStops();
        // Runs without a new stop. That is possible because the failed erase kept the deletion's
        // claim; without it this call would be refused.
        EXPECT_EQ(erase(), nullptr);
        expectErased();
        const auto left = storedProfiles();
        EXPECT_EQ(left.size(), 1u);
        EXPECT_TRUE(left.contains("foreign"));
    }
}

// Ending an ownership that is not held must change neither the owner nor the waiting repair. Only
// the matching end frees the tunnel and lets the repair retry.
TEST_F(AccountDeletionTest, EndingAnOwnershipTouchesOnlyItsOwnAndThenLetsAPendingRepairRun)
{
    enum class End { switching, deleting };
    struct Case {
        std::optional<Owner> owner;
        End end;
        bool ends;
    };
    const Case cases[] = {
        {Owner::accountSwitch, End::switching, true},  {Owner::accountSwitch, End::deleting, false},
        {Owner::accountDeletion, End::deleting, true}, {Owner::accountDeletion, End::switching, false},
        {std::nullopt, End::switching, false},
    };
    for (const auto& c : cases) {
        giveBackClaims();
        // The repair has to be pending before the claim is taken, so that it is the claim that
        // holds it back and the end that starts it again.
        arrangeProtectionRepairPending();
        claimAs(c.owner);
        if (c.end == End::switching)
            tunnelCleanup.endAccountSwitchTunnelOwnership();
        else
            tunnelCleanup.endAccountDeletionTunnelOwnership();
        EXPECT_EQ(board.accountLifecycleTunnelOwner(), c.ends ? std::nullopt : c.owner);
        // For rows that end nothing, the whole default wait of five seconds must pass without an
        // attempt. With no owner at all, an end is likewise no trigger for the repair.
        EXPECT_EQ(protectionRepairRetriesWithin(), c.ends) << "the repair waited for the end";
        // The repair reads the credential store on a thread of its own: it must end before the store goes.
        endBackgroundProtectionRepair();
    }
}

} // namespace
