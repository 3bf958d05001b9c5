/*
 * Checks the tunnel side of an account switch: recording what the lease journal still holds,
 * stopping the owned tunnels, then revoking leases, removing profiles and clearing the account's
 * state. Control runs in that order: accountSwitchCleanup() turns the journal into a record,
 * prepareAccountSwitchTunnels() returns such a record after the stops, and resetLocalTunnelState()
 * consumes it. The reset works under the switch's claim on the tunnel, taken by the preparation or
 * by claimForSwitch(), and returns false while a deletion holds it. Table rows share one fixture,
 * so journal, faults and api callbacks carry over from row to row unless a row resets them.
 */
#include "platform/keychain/Keychain.h"
#include "tests/app/vpn/AccountCleanupRoomsTestSupport.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::platform;
using namespace std::chrono_literals;

namespace {

using Phase = TunnelLeaseJournalPhase;
using Slot = TunnelLeaseJournalSlot;
using BindingSlot = AccountSwitchTunnelJournalSlot;
using ControllerCase = VPNControllerError::Case;

// The switch's steps on the tunnel's side, built from their rooms.
class AccountSwitchTest : public AccountCleanupRoomsTest {
protected:
    // The record must hold a tunnelSessionId, because the optional is dereferenced unchecked; a
    // record from issuance() has it reset and cannot be passed. The journal id goes in first and
    // comes back as the revocation id that a response must repeat.
    TunnelRevocationInput inputOf(const TunnelLeaseJournalRecord& r) const
    {
        return {r.journalId, r.accountId, r.deviceId, r.sessionToken, *r.tunnelSessionId};
    }

    // Runs on virtual time, so stop waits and query delays cost no real time. The reset reports a
    // failed step by returning false, and the same cleanup can then be passed in again.
    bool reset(const AccountSwitchTunnelCleanup& cleanup)
    {
        return runVirtual(tunnelCleanup.resetLocalTunnelState(cleanup));
    }
};

// What an account switch still has to settle, read by the ledger built from its rooms over the journal.
class AccountSwitchCleanupTest : public WithTunnelRooms<AccountLifecycleTest> {
protected:
    static TunnelRevocationInput inputOf(const TunnelLeaseJournalRecord& r)
    {
        return {r.journalId, r.accountId, r.deviceId, r.sessionToken, *r.tunnelSessionId};
    }

    // Builds a cleanup and keeps only its error. This is not a pure read: a successful build moves
    // an issuance in phase issuing to pendingCancellation. An exception of another type passes
    // through and fails the test.
    std::optional<ControllerCase> cleanupError()
    {
        try {
            ledger.accountSwitchCleanup();
            return std::nullopt;
        } catch (const VPNControllerError& error) {
            return error.kind();
        }
    }
};

// Bindings follow slot order: active, failed, then pendingRevoke. The revocation and the public
// key come from the first binding, so they change when a lease appears in an earlier slot.
TEST_F(AccountSwitchCleanupTest, TheCleanupNamesEveryLeaseInSlotOrderAndRevokesTheFirst)
{
    EXPECT_EQ(ledger.accountSwitchCleanup(), AccountSwitchTunnelCleanup::empty());

    const auto first = staged(3);
    const auto second = staged(4);
    auto cleanup = ledger.accountSwitchCleanup();
    ASSERT_EQ(cleanup.journalBindings->size(), 2u);
    // The expected lease is read back from the first binding, so the test does not fix which of
    // the two staged leases sorts first.
    EXPECT_EQ(cleanup.revocation, inputOf((*cleanup.journalBindings)[0].record))
        << "only pending revocations: the first of them in the journal's order";

    // These two are saved after the pending ones yet must come out in front, which shows that the
    // order is by slot and not by time of writing.
    const auto active = lease(1);
    const auto failed = lease(2, Phase::failed);
    journal().save(active, Slot::active());
    journal().save(failed, Slot::failed());
    cleanup = ledger.accountSwitchCleanup();
    ASSERT_EQ(cleanup.journalBindings->size(), 4u);
    EXPECT_EQ((*cleanup.journalBindings)[0], (AccountSwitchTunnelJournalBinding{BindingSlot::active, active}));
    EXPECT_EQ((*cleanup.journalBindings)[1], (AccountSwitchTunnelJournalBinding{BindingSlot::failed, failed}));
    EXPECT_EQ((*cleanup.journalBindings)[2].slot, BindingSlot::pendingRevoke);
    // The revocation has moved from a pending lease to the active one, and the key below must
    // belong to that same lease.
    EXPECT_EQ(cleanup.revocation, inputOf(active));
    EXPECT_EQ(cleanup.clientPublicKeyBase64, active.clientPublicKeyBase64);
    EXPECT_FALSE(cleanup.issuanceCancellation);

    // An issuance has no tunnel session to revoke, so it is carried as a cancellation that names
    // the attempt by its journal id and client key.
    const auto issuing = issuance(5);
    cleanup = ledger.accountSwitchCleanup();
    EXPECT_EQ(cleanup.issuanceCancellation,
              (TunnelIssuanceCancellationBinding{issuing.journalId, issuing.accountId, issuing.deviceId,
                                                 issuing.sessionToken, issuing.clientPublicKeyBase64}));
    EXPECT_EQ(journal().load(Slot::issuance())->phase, Phase::pendingCancellation)
        << "a recorded attempt may only be cancelled";
    // By now the issuance is in pendingCancellation, and the build must accept that phase and give
    // an equal record, otherwise a repeated switch could not go on.
    EXPECT_EQ(ledger.accountSwitchCleanup(), cleanup) << "a second build on the same journal";
}

// The leases are checked before the issuance is moved to pendingCancellation. In the other order a
// failed build would leave an attempt marked for cancellation with no cleanup record returned for
// it.
TEST_F(AccountSwitchCleanupTest, AnIncompleteLeaseFailsTheCleanupBeforeTheIssuanceIsTouched)
{
    // Sixty-four lowercase characters are the accepted form. The variants below break one rule at
    // a time: "A" plus substr(1) keeps the length at 64 but changes the case, while substr(1)
    // alone gives 63.
    const std::string commitment(64, 'a');
    struct Case {
        const char* name;
        std::optional<std::string> egress;
        std::optional<std::string> commitment;
    };
    const Case cases[] = {
        {"dedicated without a commitment", "dedicated", std::nullopt},
        {"shared with a commitment", "shared", commitment},
        {"private with a commitment", "private_ip", commitment},
        {"uppercase commitment", "dedicated", "A" + commitment.substr(1)},
        {"63 characters", "dedicated", commitment.substr(1)},
        {"unknown egress", "residential", std::nullopt},
    };
    // Saved once for all rows. Each row must leave it in phase issuing, so one that touched it
    // would make the following rows fail too.
    issuance(9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = lease(1, Phase::failed);
        record.egressMode = c.egress;
        record.dedicatedIPCredentialCommitment = c.commitment;
        journal().save(record, Slot::failed());
        EXPECT_EQ(cleanupError(), ControllerCase::configurationUnavailable);
        EXPECT_EQ(journal().load(Slot::issuance())->phase, Phase::issuing);
    }
    // The counterpart to the table: same lease number, phase and slot, now with a matching egress
    // and commitment. Its success shows that the failures above come from those two fields.
    auto dedicated = lease(1, Phase::failed);
    dedicated.egressMode = "dedicated";
    dedicated.dedicatedIPCredentialCommitment = commitment;
    journal().save(dedicated, Slot::failed());
    EXPECT_EQ(cleanupError(), std::nullopt) << "a dedicated lease with its commitment is complete";
}

// In the issuance slot the build accepts issuing and pendingCancellation, and refuses the four
// phases listed here, which belong to a lease that is further along.
TEST_F(AccountSwitchCleanupTest, AnIssuanceRecordPastIssuanceFailsTheCleanupAndStaysAsItWas)
{
    for (const auto phase : {Phase::prepared, Phase::active, Phase::failed, Phase::pendingRevoke}) {
        SCOPED_TRACE(rawValue(phase));
        auto record = lease(1, phase);
        journal().save(record, Slot::issuance());
        EXPECT_EQ(cleanupError(), ControllerCase::configurationUnavailable);
        // The whole record is compared, so a phase changed before the check failed would show up
        // here.
        EXPECT_EQ(journal().load(Slot::issuance()), record) << "neither cancelled nor changed";
    }
    // issuance(2) first writes the record in phase issuing; the second save puts the changed phase
    // into the same slot.
    auto pending = issuance(2);
    pending.phase = Phase::pendingCancellation;
    journal().save(pending, Slot::issuance());
    EXPECT_EQ(cleanupError(), std::nullopt) << "one already being cancelled is used as it is";
    EXPECT_EQ(journal().load(Slot::issuance()), pending);
}

// The waits between queries double, 1, 2 and 4 seconds, which puts the queries at 0, 1, 3 and 7
// seconds. After a fourth query without convergence the revocation fails and no further wait
// follows.
TEST_F(AccountSwitchTest, RevocationWaitsForConvergenceOnItsSchedule)
{
    struct Case {
        const char* name;
        TunnelRevocationResponse response;
        // Null in the rows that expect no query. Calling an empty std::function throws, so an
        // unexpected query in those rows would surface as a failure.
        std::function<bool(int)> converged; // by query number, from 1
        // Since the start. A list, not a vector: GCC 12 at -O3 wrongly finds uninitialised strings in the
        // clean-up the table needs should a vector's allocation throw.
        std::initializer_list<Duration> queries;
        // Holds an expected VPNControllerError. An error of the service itself is marked by
        // serviceError instead, because it must come out with its own type.
        std::optional<ControllerCase> error;
        bool serviceError = false;
    };
    const auto record = lease(1);
    const Case cases[] = {
        {"no receipt offered", {true, record.journalId, false}, nullptr, {}, std::nullopt},
        {"converged at once", {true, record.journalId, true}, [](int) { return true; }, {0s}, std::nullopt},
        {"converged at the third query",
         {true, record.journalId, true},
         [](int n) { return n == 3; },
         {0s, 1s, 3s},
         std::nullopt},
        {"never converged",
         {true, record.journalId, true},
         [](int) { return false; },
         {0s, 1s, 3s, 7s},
         ControllerCase::configurationUnavailable},
        {"not revoked", {false, record.journalId, true}, nullptr, {}, ControllerCase::configurationUnavailable},
        {"another revocation", {true, "other", true}, nullptr, {}, ControllerCase::configurationUnavailable},
        {"a failing second query",
         {true, record.journalId, true},
         [](int n) -> bool {
             // An error from a query ends the polling at once: the expected times stop at 1s, with
             // no retry at 3s.
             if (n == 2)
                 throw KorvelAPIError::invalidResponse();
             return false;
         },
         {0s, 1s},
         std::nullopt,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api->revocations.clear();
        std::vector<Duration> queries;
        // The virtual clock runs on from row to row, so query times are measured from a start
        // taken anew in each row.
        const auto start = clocks().continuousNow();
        // These callbacks capture the row's locals by reference. That holds because the revocation
        // runs to its end inside the row and the next row replaces both callbacks.
        api->onRevoke = [&](const TunnelRevocationInput&) -> Task<TunnelRevocationResponse> { co_return c.response; };
        api->onConvergence = [&](const TunnelRevocationInput& input) -> Task<TunnelRevocationConvergenceResponse> {
            // The time is noted before the row's function is asked, so a query that throws still
            // counts, and the list's size is the query number starting from 1.
            queries.push_back(clocks().continuousNow() - start);
            TunnelRevocationConvergenceResponse receipt;
            receipt.revocationId = input.revocationId;
            receipt.converged = c.converged(static_cast<int>(queries.size()));
            co_return receipt;
        };
        const auto failure = failureOf(revocation.revokeTunnelWithConvergence(inputOf(record)));
        EXPECT_EQ(api->revocations.size(), 1u);
        EXPECT_EQ(queries, std::vector<Duration>(c.queries));
        EXPECT_EQ(static_cast<bool>(failure), c.error.has_value() || c.serviceError);
        if (c.serviceError) {
            EXPECT_THROW(std::rethrow_exception(failure), KorvelAPIError);
        } else if (failure) {
            // controllerError() gives nullopt for any other exception type, so a service error
            // that turned up here would not match the expected case.
            EXPECT_EQ(controllerError(failure), c.error);
        }
    }
}

// The foreign profile is installed between the two owned ones, so the preparation has to pass over
// it and still reach the second.
TEST_F(AccountSwitchTest, PreparationStopsOnlyOwnedTunnelsAndKeepsTheSwitchOwnership)
{
    const auto first = ownedTunnel("first");
    const auto foreign = foreignProfile("foreign");
    const auto second = ownedTunnel("second");
    // Taken before the preparation, so the later comparison covers the whole stored profile,
    // including its on-demand switch and rules.
    const auto foreignBefore = storedProfiles().at("foreign");
    journal().save(lease(1), Slot::active());

    const auto cleanup = runVirtual(tunnelCleanup.prepareAccountSwitchTunnels());
    // A cleanup built now equals the returned one, so nothing in the journal changed after the
    // preparation recorded it.
    EXPECT_EQ(cleanup, ledger.accountSwitchCleanup());
    EXPECT_EQ(board.accountLifecycleTunnelOwner(), AccountLifecycleTunnelOwner::accountSwitch);
    EXPECT_TRUE(isDown(first));
    EXPECT_TRUE(isDown(second));
    // On-demand must be off in the store as well as the tunnel being down, because an on-demand
    // rule could bring a stopped tunnel up again.
    for (const auto* name : {"first", "second"}) {
        EXPECT_FALSE(storedProfiles().at(name).isOnDemandEnabled) << name;
    }
    EXPECT_EQ(storedProfiles().at("foreign"), foreignBefore);
    EXPECT_TRUE(runVirtual(tunnelCleanup.quiesceTunnelActivity())) << "the switch holds the tunnel";
}

// The owned profiles are handled one after the other and the journal comes last. A fault at the
// first profile therefore leaves the second running, while a fault in the leases shows only after
// both have stopped.
TEST_F(AccountSwitchTest, AFailedPreparationLeavesLaterProfilesAloneAndGivesTheTunnelBack)
{
    struct Case {
        const char* name;
        std::function<void()> fault;
        bool secondTouched;
    };
    const Case cases[] = {
        {"profiles cannot be loaded", [&] { targeted->failLoads = 1; }, false},
        {"switch-off of the first refused", [&] { targeted->refuseSaves = {"first"}; }, false},
        {"first does not stop", [&] { heldStops = {"first"}; }, false},
        {"legacy dedicated lease not revoked",
         [&] {
             auto legacy = lease(7);
             legacy.egressMode = "dedicated";
             journal().save(legacy, Slot::failed());
             api->onRevoke = [](const TunnelRevocationInput& input) -> Task<TunnelRevocationResponse> {
                 co_return TunnelRevocationResponse{false, input.revocationId, false};
             };
         },
         true},
        {"incomplete lease in the journal",
         [&] {
             // The journal is read after the stops, so this lease makes the preparation fail with
             // both tunnels already down. They stay down; a failure does not start them again.
             auto broken = lease(8);
             broken.nodeId = "n";
             journal().save(broken, Slot::active());
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old faults must be gone before the tunnels are set up. A save still refused for
        // "first" would hit ownedTunnel(), which saves the profile itself.
        stopTunnelHosts();
        journal().removeAll();
        heldStops.clear();
        targeted->refuseSaves.clear();
        const auto first = ownedTunnel("first");
        const auto second = ownedTunnel("second");
        c.fault();
        // failureOf() takes a Task<void>, so this wrapper drops the returned cleanup. It gets the
        // object as a parameter and captures nothing, so the coroutine does not depend on the
        // closure's lifetime.
        const auto failure = failureOf([](AccountTunnelCleanup& part) -> Task<void> {
            co_await part.prepareAccountSwitchTunnels();
        }(tunnelCleanup));
        EXPECT_TRUE(failure);
        EXPECT_EQ(board.accountLifecycleTunnelOwner(), std::nullopt);
        EXPECT_EQ(isDown(second), c.secondTouched);
        // Runs after the checks, since it lets the held stop complete. Without it the pending
        // completion would reach into the next row.
        releaseStops();
        targeted->failLoads = 0;
    }

    // With another owner in place the preparation is refused and must leave that claim alone,
    // unlike the rows above, where it gives back the claim it took itself.
    claimForDeletion();
    const auto refused = failureOf(
        [](AccountTunnelCleanup& part) -> Task<void> { co_await part.prepareAccountSwitchTunnels(); }(tunnelCleanup));
    EXPECT_EQ(controllerError(refused), ControllerCase::connectionInterrupted);
    EXPECT_EQ(board.accountLifecycleTunnelOwner(), AccountLifecycleTunnelOwner::accountDeletion);
}

TEST_F(AccountSwitchTest, TheResetSettlesTheIssuanceRemovesOwnedProfilesAndForgetsTheAccount)
{
    arrangeRefusedForAnInactivePlan();
    ownedTunnel("first");
    ownedTunnel("second");
    foreignProfile("foreign");
    const auto foreignBefore = storedProfiles().at("foreign");
    const auto issued = issuance(1);
    const auto cleanup = runVirtual(tunnelCleanup.prepareAccountSwitchTunnels());

    // All this state is set after the preparation, so finding it gone below is the work of the
    // reset.
    ledger.activate(lease(2));
    board.publication().egressModeAdopted(DedicatedIPEgressMode::dedicated);
    ledger.setLegacyRetirementPending(true);
    run.adopted(savedProfiles().front());
    history.recordSuccessfulRegion(VPNRegionCode::tokyo);
    defaults->set(preferences::pausedUntil.key, 1.0);
    defaults->set(preferences::manualOnDemandSuppression.key, true);

    EXPECT_TRUE(reset(cleanup));
    // The cleanup was recorded with an issuance and no lease, so one cancellation goes out and no
    // revocation, even though the ledger was given lease(2) afterwards.
    ASSERT_EQ(api->attemptCancellations.size(), 1u);
    EXPECT_EQ(api->attemptCancellations[0].tunnelAttemptId, issued.journalId);
    EXPECT_TRUE(api->revocations.empty());
    EXPECT_TRUE(journal().accountLifecycleSnapshot().isEmpty());
    EXPECT_EQ(identityCount(), 0u);
    const auto left = storedProfiles();
    ASSERT_EQ(left.size(), 1u) << "only the other provider's profile stays";
    EXPECT_EQ(left.at("foreign"), foreignBefore);

    // A finished reset does not give up the claim; the switch still owns the tunnel until it is
    // released separately.
    EXPECT_EQ(board.accountLifecycleTunnelOwner(), AccountLifecycleTunnelOwner::accountSwitch);
    EXPECT_FALSE(run.manager());
    EXPECT_FALSE(ledger.activeLease());
    EXPECT_EQ(board.activeEgressMode(), DedicatedIPEgressMode::shared);
    EXPECT_FALSE(board.shouldShowPlanForLastError());
    EXPECT_FALSE(ledger.legacyRetirementPending());
    EXPECT_EQ(board.state(), ConnectionState::disconnected());
    for (const auto* key : {preferences::pausedUntil.key, preferences::manualOnDemandSuppression.key,
                            preferences::lastSuccessfulRegion.key}) {
        EXPECT_FALSE(defaults->object(key)) << key;
    }
}

TEST_F(AccountSwitchTest, TheLeaseOfAConnectedTunnelIsRevokedAndTheStoppedHostDropsItsCopy)
{
    auto running = ownedTunnel("first");
    run.adopted(running);
    const auto active = lease(1);
    journal().save(active, Slot::active());
    ledger.activate(active);

    // The preparation stops the tunnel but sends no revocation; the single one counted below
    // includes both steps, and the purge is asked of a host whose tunnel is already down.
    const auto cleanup = runVirtual(tunnelCleanup.prepareAccountSwitchTunnels());
    ASSERT_TRUE(isDown(running));
    EXPECT_TRUE(reset(cleanup));
    ASSERT_EQ(api->revocations.size(), 1u);
    EXPECT_EQ(api->revocations[0], inputOf(active));
    EXPECT_EQ(journalMessages(),
              (std::vector<DirectTunnelJournalRequest>{{"direct-purge", *active.tunnelSessionId, active.journalId}}))
        << "the host of the stopped tunnel is asked to drop its copy";
    EXPECT_TRUE(journal().accountLifecycleSnapshot().isEmpty());
    EXPECT_EQ(identityCount(), 0u);
    EXPECT_TRUE(storedProfiles().empty());
    // Checked again at the end, because asking the host for the purge must not bring the tunnel
    // back up.
    EXPECT_TRUE(isDown(running));
}

TEST_F(AccountSwitchTest, WithoutAProfileARecordedLeaseGoneFromTheJournalIsStillRevoked)
{
    // Built by hand to stand for a record whose lease has since left the journal: it has a
    // revocation and a key but no bindings, so the reset has to work from those two fields alone.
    auto cleanup = AccountSwitchTunnelCleanup::empty();
    const auto old = lease(1);
    cleanup.revocation = inputOf(old);
    cleanup.clientPublicKeyBase64 = old.clientPublicKeyBase64;
    cleanup.journalBindings.reset();
    // Takes the claim that prepareAccountSwitchTunnels() would have taken, as this test calls the
    // reset directly.
    claimForSwitch();

    EXPECT_TRUE(reset(cleanup));
    ASSERT_EQ(api->revocations.size(), 1u);
    EXPECT_EQ(api->revocations[0], inputOf(old));
    EXPECT_TRUE(journalMessages().empty()) << "no tunnel host to ask";
    EXPECT_FALSE(hasIdentity(old.clientPublicKeyBase64));
}

// A first connect whose profile was never saved leaves its lease in the journal and no profile: no tunnel host
// holds a copy, so the switch settles without asking one, on its first run.
TEST_F(AccountSwitchTest, LeasesWithoutAnyOwnedProfileSettleWithoutAPurge)
{
    // Another provider's profile must not count as a tunnel host to ask, so its presence may not
    // lead to a purge request.
    foreignProfile("foreign");
    const auto active = lease(1);
    journal().save(active, Slot::active());
    const auto failed = lease(2, Phase::failed);
    journal().save(failed, Slot::failed());
    ledger.activate(active);
    // The profile the failed connect made and never saved is still the run's.
    run.adopted(service->makeManager());

    const auto cleanup = runVirtual(tunnelCleanup.prepareAccountSwitchTunnels());
    EXPECT_TRUE(reset(cleanup));
    // The cleanup's revocation names one lease, the active one. The second request comes from the
    // journal bindings, so the reset settles each bound lease and not just the first.
    EXPECT_EQ(api->revocations.size(), 2u);
    EXPECT_TRUE(journalMessages().empty()) << "no tunnel host to ask";
    EXPECT_TRUE(journal().accountLifecycleSnapshot().isEmpty());
    EXPECT_EQ(identityCount(), 0u);
    EXPECT_EQ(storedProfiles().size(), 1u) << "the other provider's profile stays";
}

// All records are compared with the journal before the first request goes out. In the second row
// the active lease matches and only the issuance differs, yet no revocation may be sent.
TEST_F(AccountSwitchTest, TheSettlementRefusesMismatchedRecordsBeforeAnyRequest)
{
    claimForSwitch();
    const auto active = lease(1);
    journal().save(active, Slot::active());
    const auto issued = issuance(2);
    const auto recorded = ledger.accountSwitchCleanup();
    const auto removing = answer;

    struct Case {
        const char* name;
        std::function<void(AccountSwitchTunnelCleanup&)> change;
    };
    // The first row keeps the journal id and changes another field, so a match by key alone is not
    // enough. The second changes the token of the issuance in the same way.
    const Case cases[] = {
        {"one key, another lease",
         [](AccountSwitchTunnelCleanup& c) { (*c.journalBindings)[0].record.nodeId = "node-osaka-1"; }},
        {"another issuance", [](AccountSwitchTunnelCleanup& c) { c.issuanceCancellation->sessionToken += "x"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row alters a fresh copy, so that one mismatch at a time is tested.
        auto changed = recorded;
        c.change(changed);
        EXPECT_FALSE(reset(changed));
        EXPECT_TRUE(api->revocations.empty());
        EXPECT_TRUE(api->attemptCancellations.empty());
        EXPECT_EQ(journal().load(Slot::active()), active);
        EXPECT_TRUE(hasIdentity(active.clientPublicKeyBase64));
        EXPECT_TRUE(hasIdentity(issued.clientPublicKeyBase64));
    }
}

TEST_F(AccountSwitchTest, ALeaseMovedToItsRevokeSlotSinceTheRecordIsRevokedOnceAndRemovedFromBoth)
{
    claimForSwitch();
    const auto active = lease(1);
    journal().save(active, Slot::active());
    const auto recorded = ledger.accountSwitchCleanup();
    // The move comes after the record was built, so the record names the active slot while the
    // journal holds the lease under pendingRevoke. Both must be seen as one lease, giving one
    // revocation and one purge.
    journal().stagePendingRevocation(active, {Slot::active()});
    // The reset stops the owned tunnel; its host still answers the purge.
    runningTunnel();

    EXPECT_TRUE(reset(recorded));
    EXPECT_EQ(api->revocations.size(), 1u);
    EXPECT_EQ(journalMessages(),
              (std::vector<DirectTunnelJournalRequest>{{"direct-purge", *active.tunnelSessionId, active.journalId}}));
    EXPECT_TRUE(journal().accountLifecycleSnapshot().isEmpty());
    EXPECT_FALSE(hasIdentity(active.clientPublicKeyBase64));
}

// The flag tells which side of the revocation a fault falls on. Clearing the repair journal,
// loading the profiles and stopping the tunnels come before it, and removing the profiles comes
// after it.
TEST_F(AccountSwitchTest, AFailedResetKeepsTheLeasesAndASecondRunFinishesIt)
{
    struct Case {
        const char* name;
        std::function<void()> fault;
        bool revocationSentFirst;
    };
    const Case cases[] = {
        {"an owned tunnel does not stop", [&] { heldStops = {"second"}; }, false},
        {"a profile cannot be removed", [&] { targeted->keepOnRemove = {"first"}; }, true},
        {"profiles cannot be loaded", [&] { targeted->failLoads = 1; }, false},
        {"the service does not revoke",
         [&] {
             api->onRevoke = [](const TunnelRevocationInput& input) -> Task<TunnelRevocationResponse> {
                 co_return TunnelRevocationResponse{false, input.revocationId, false};
             };
         },
         true},
        {"the repair journal stays",
         [&] {
             keychain->failNext(
                 keychainInteractionNotAllowed,
                 {MemoryKeychain::Operation::remove, std::string(KorvelCredentialStore::defaultService), std::nullopt});
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopTunnelHosts();
        api->revocations.clear();
        // The last field is false, so no receipt is offered and the revocation ends without
        // convergence queries.
        api->onRevoke = [](const TunnelRevocationInput& input) -> Task<TunnelRevocationResponse> {
            co_return TunnelRevocationResponse{true, input.revocationId, false};
        };
        ownedTunnel("first");
        ownedTunnel("second");
        foreignProfile("foreign");
        claimForSwitch();
        // The issuance as recorded before the switch; a run that cancelled it leaves only the record of it.
        issuance(2);
        auto cleanup = ledger.accountSwitchCleanup();
        // Recorded before the switch, no longer in the journal: revoked without asking the tunnel host.
        const auto old = lease(1);
        // The journal holds just the issuance here, so the ledger fills in no revocation; the old
        // lease is added by hand.
        cleanup.revocation = inputOf(old);
        cleanup.clientPublicKeyBase64 = old.clientPublicKeyBase64;
        // Serves as the marker for the in-memory leases: still there after the failed run, gone
        // after the finished one.
        ledger.activate(lease(3));

        c.fault();
        EXPECT_FALSE(reset(cleanup));
        EXPECT_TRUE(ledger.activeLease()) << "the leases stay for the next run";
        EXPECT_EQ(board.accountLifecycleTunnelOwner(), AccountLifecycleTunnelOwner::accountSwitch);
        EXPECT_EQ(api->revocations.empty(), !c.revocationSentFirst);
        EXPECT_TRUE(storedProfiles().contains("foreign"));

        // The faults are lifted, and the second run gets the very same cleanup. It has to cope
        // with whatever the first run already settled, such as a revocation that was sent before a
        // profile refused to go.
        releaseStops();
        targeted->keepOnRemove.clear();
        targeted->failLoads = 0;
        keychain->clearFaults();
        api->onRevoke = [](const TunnelRevocationInput& input) -> Task<TunnelRevocationResponse> {
            co_return TunnelRevocationResponse{true, input.revocationId, false};
        };
        EXPECT_TRUE(reset(cleanup));
        EXPECT_FALSE(ledger.activeLease());
        EXPECT_TRUE(journal().accountLifecycleSnapshot().isEmpty());
        EXPECT_EQ(identityCount(), 0u);
        const auto left = storedProfiles();
        EXPECT_EQ(left.size(), 1u);
        EXPECT_TRUE(left.contains("foreign"));
        // Needed because a successful reset keeps the claim, and the next row claims the tunnel
        // again.
        giveBackClaims();
    }
}

// The refusal has to come before any clearing: the runtime snapshot and the pending repair are set
// up as markers and must both survive.
TEST_F(AccountSwitchTest, TheResetIsRefusedWhileADeletionHoldsTheTunnel)
{
    arrangeProtectionRepairPending();
    claimForDeletion();
    rooms.showConnection(board.state(), board.activeRegion(),
                         TunnelRuntimeSnapshot{"running", true, {}, {}, std::nullopt});
    EXPECT_FALSE(reset(AccountSwitchTunnelCleanup::empty()));
    EXPECT_TRUE(board.runtimeSnapshot());
    EXPECT_TRUE(board.protectionPreferenceRepairPending());
}

TEST_F(AccountSwitchTest, ACancelledRevocationSendsNoFurtherQuery)
{
    const auto record = lease(1);
    int queries = 0;
    api->onConvergence = [&](const TunnelRevocationInput& input) -> Task<TunnelRevocationConvergenceResponse> {
        ++queries;
        TunnelRevocationConvergenceResponse receipt;
        receipt.revocationId = input.revocationId;
        receipt.converged = false;
        co_return receipt;
    };
    CancellationToken token;
    auto revoking = revocation.revokeTunnelWithConvergence(inputOf(record), token);
    // The first query runs at 0s and the second at 1s. The next advance reaches 2s, short of the
    // third query at 3s, so the cancellation falls in the middle of a wait.
    drainEventLoop();
    clocks().advance(1s);
    drainEventLoop();
    clocks().advance(1s);
    drainEventLoop();
    ASSERT_EQ(queries, 2) << "the third query waits two more seconds";
    token.cancel();
    // runVirtual() would carry the clock past 3s if the wait went on, so a cancellation that was
    // ignored would show as a third query.
    EXPECT_THROW(runVirtual(std::move(revoking)), CancellationError);
    EXPECT_EQ(queries, 2);
}

// The rows build on each other: the first leaves the active lease in the journal, and the second
// settles that same lease without saving it again.
TEST_F(AccountSwitchTest, AnUnconfirmedPurgeOrALeaseWrittenMeanwhileLeavesTheJournalForTheNextRun)
{
    claimForSwitch();
    runningTunnel();
    const auto active = lease(1);
    journal().save(active, Slot::active());
    // Its identity exists from here on, but the lease enters the journal only in the second row,
    // from inside the revocation.
    const auto bystander = lease(9);
    const auto recorded = ledger.accountSwitchCleanup();
    // Keeps the fixture's own reply, which the first row replaces and the second puts back.
    const auto removing = answer;

    struct Case {
        const char* name;
        std::function<void()> fault;
        bool activeRemoved;
    };
    const Case cases[] = {
        {"the tunnel host keeps its copy",
         [&] {
             answer = [&](const Bytes&, PacketTunnelProvider::MessageCompletion done) {
                 done(replyBytes({active, false}));
             };
         },
         false},
        {"a lease written while the revocation ran",
         [&] {
             answer = removing;
             // The save happens after the records were compared, so the recorded lease is settled
             // and removed, but the journal is not empty at the end and the reset reports false.
             api->onRevoke = [&](const TunnelRevocationInput& input) -> Task<TunnelRevocationResponse> {
                 journal().save(bystander, Slot::failed());
                 co_return TunnelRevocationResponse{true, input.revocationId, false};
             };
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api->revocations.clear();
        c.fault();
        EXPECT_FALSE(reset(recorded));
        // Counted anew in each row: the lease left by the unconfirmed purge is revoked again on
        // the next run, so the request has to bear repeating.
        EXPECT_EQ(api->revocations.size(), 1u);
        EXPECT_EQ(journal().load(Slot::active()).has_value(), !c.activeRemoved);
        EXPECT_EQ(hasIdentity(active.clientPublicKeyBase64), !c.activeRemoved);
        EXPECT_TRUE(hasIdentity(bystander.clientPublicKeyBase64)) << "no identity is swept while a lease is left";
    }
}

// The repair journal is cleared before anything in memory is touched. The snapshot, pending signal
// and region set up here must therefore survive when that removal fails, and no disconnect may
// have been requested.
TEST_F(AccountSwitchTest, AResetThatCannotClearTheRepairJournalInterruptsNothing)
{
    claimForSwitch();
    rooms.showConnection(board.state(), VPNRegion{}, TunnelRuntimeSnapshot{"running", true, {}, {}, std::nullopt});
    arrangePendingSignal(run, PendingTunnelSignal{});
    keychain->failNext(
        keychainInteractionNotAllowed,
        {MemoryKeychain::Operation::remove, std::string(KorvelCredentialStore::defaultService), std::nullopt});
    EXPECT_FALSE(reset(AccountSwitchTunnelCleanup::empty()));
    EXPECT_TRUE(board.runtimeSnapshot());
    EXPECT_TRUE(run.pendingTunnelSignal());
    EXPECT_TRUE(board.activeRegion());
    EXPECT_FALSE(run.disconnectWasRequested());
}

} // namespace
