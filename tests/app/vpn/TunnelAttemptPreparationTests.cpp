/*
 * Drives the preparation of a tunnel attempt against a scripted service API and a keychain-backed
 * journal, and checks what is recorded, sent, cancelled and left behind. Handlers set on the API
 * decide how a configuration fetch or a cancellation answers, and its lists of received inputs
 * show what was sent. Data runs from a connection context to an issuing record in the issuance
 * slot, then into the request, and comes back as a prepared journal. A record left in that slot by
 * an earlier attempt is replayed, cancelled and replaced, or blocks the next preparation. The
 * fixture lives through all rounds of a loop, so rounds that must start clean reset the keychain
 * and the received calls themselves.
 */
#include "app/vpn/VPNControllerError.h"
#include "shared/models/KorvelAPIError.h"
#include "shared/tunnel/TunnelIssuanceRecoveryAction.h"
#include "tests/app/vpn/TunnelRoomsTestSupport.h"
#include "tests/testsupport/LeaseJournalFixtures.h"
#include "tests/testsupport/TunnelConfigurationFixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

using namespace korvel;
using namespace korvel::platform;
using namespace std::chrono_literals;

namespace {

using Phase = TunnelLeaseJournalPhase;

// Only the id follows the argument, so two regions made here differ by their code alone.
VPNRegion region(VPNRegionCode code)
{
    VPNRegion made;
    made.id = code;
    made.city = "City";
    made.countryCode = "JP";
    made.status = NodeStatus::healthy;
    return made;
}

// The default answer to a fetch. It ignores its input, so a test can build the same fixture
// configuration again and compare the prepared journal with it field by field.
Task<TunnelConfiguration> issued(const TunnelConfigurationFetchInput&)
{
    co_return fixtures::tunnelConfiguration(fixtures::TunnelFixtureLane::wireGuard);
}

Task<TunnelConfiguration> refused(KorvelAPIError error)
{
    throw error;
    // Never reached, but the co_return makes this function a coroutine. Without it the error would
    // be thrown at the call itself, before a Task exists.
    co_return fixtures::tunnelConfiguration(fixtures::TunnelFixtureLane::wireGuard);
}

// A cancellation that is never acknowledged. As in the refusal above, the co_return after the
// throw is there only to keep this a coroutine.
Task<void> unreachable(const TunnelAttemptCancellationInput&)
{
    throw KorvelAPIError::allEndpointsUnavailable();
    co_return;
}

// The attempt's preparation, built from its rooms over the fixture's journal and service API.
class TunnelAttemptPreparationTest : public WithTunnelRooms<VPNControllerFixture> {
protected:
    // Tests that need another answer assign their own handler over this one. GoogleTest builds a
    // new fixture for each test, so the replacement does not reach the next test, but it does last
    // through the rounds of a loop.
    TunnelAttemptPreparationTest() { api->onFetchConfiguration = issued; }

    // Account and device are the same for all contexts, so passing another token changes the
    // session in that one field and passing another code changes only the region.
    static TunnelConnectionContext context(VPNRegionCode code = VPNRegionCode::tokyo,
                                           std::string sessionToken = "ks_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG")
    {
        TunnelConnectionContext made;
        made.region = region(code);
        made.session = {"acct_0123456789", "dev_0123", std::move(sessionToken)};
        return made;
    }

    // Reads the slot anew at each call, so a result shows the journal at that moment; an empty
    // optional means no record is stored.
    std::optional<TunnelLeaseJournalRecord> issuance() const
    {
        return ledger.journal().load(TunnelLeaseJournalSlot::issuance());
    }

    // Finds out by loading: an exception of whatever type counts as "not there", so false does not
    // tell a missing identity from one that failed to load.
    bool identityExists(const std::string& publicKey) const
    {
        try {
            ReviewSafeWireGuardIdentityStore::shared().load(publicKey);
            return true;
        } catch (...) {
            return false;
        }
    }

    // Runs the coroutine to its end and lets its exception out to the caller, which is why tests
    // can wrap this call in EXPECT_THROW or a try block. Empty preferences leave the choice to the
    // preparation, which then uses the stored ones.
    PreparedTunnelAttempt prepare(const TunnelConnectionContext& with, std::int64_t reconnectAttempt = 0,
                                  std::optional<VPNConnectionPreferences> preferences = std::nullopt)
    {
        return runAdvancing(attempt.prepare(with, reconnectAttempt, preferences));
    }

    // An issuing record left behind by an attempt that never finished.
    TunnelAttempt::IssuanceStart interruptedAttempt(const TunnelConnectionContext& with)
    {
        // Calls the recording step alone, so the journal gets an issuing record and the keychain
        // an identity while no request is sent. The profile and the previous node are fixed here
        // so that a replay can be recognised by them.
        TunnelNetworkProfileRequest profile;
        profile.mode = "standard";
        profile.routingCohort = "cohort";
        profile.accessNetwork = "wifi";
        return attempt.beginIssuance(with, profile, std::string("osaka-edge-07"));
    }
};

// The session an attempt runs under is whole or the attempt does nothing: no record and no request, at the
// preparation and at a recorded issuance alike.
TEST_F(TunnelAttemptPreparationTest, AnAttemptWithoutACompleteSessionIsRefusedBeforeAnythingIsRecordedOrSent)
{
    // Each entry removes one field from an otherwise complete session, so a refusal can be traced
    // to that field.
    const std::vector<std::pair<const char*, std::function<void(DeviceSession&)>>> cases = {
        {"no account", [](DeviceSession& s) { s.accountId.reset(); }},
        {"no device", [](DeviceSession& s) { s.deviceId.reset(); }},
        {"no session token", [](DeviceSession& s) { s.sessionToken.reset(); }},
    };
    for (const auto& [name, take] : cases) {
        SCOPED_TRACE(name);
        auto with = context();
        take(with.session);
        // Turns the outcome into a value: the kind of the controller error, or an empty optional
        // if the step did not throw, which then fails the comparison. An exception of another type
        // is not caught here and fails the test.
        const auto refusal = [](auto&& step) {
            try {
                step();
            } catch (const VPNControllerError& error) {
                return std::optional(error.kind());
            }
            return std::optional<VPNControllerError::Case>();
        };
        EXPECT_EQ(refusal([&] { prepare(with); }), VPNControllerError::Case::deviceSessionMissing);
        EXPECT_EQ(refusal([&] { interruptedAttempt(with); }), VPNControllerError::Case::deviceSessionMissing);
        EXPECT_FALSE(issuance().has_value());
        EXPECT_TRUE(api->configurationFetches.empty());
    }
}

TEST_F(TunnelAttemptPreparationTest, AFreshAttemptIsRecordedBeforeTheRequestAndPreparedInMemoryOnly)
{
    std::optional<TunnelLeaseJournalRecord> storedAtRequest;
    // The journal is read inside the handler, at the moment of the request. Reading it after the
    // preparation returns could not show that the record came first.
    api->onFetchConfiguration = [&](const TunnelConfigurationFetchInput& input) {
        storedAtRequest = issuance();
        return issued(input);
    };
    api->baseURLs = {*platform::URL::parse("https://a.korvel.test"), *platform::URL::parse("https://b.korvel.test")};
    const auto ready = prepare(context());

    ASSERT_TRUE(storedAtRequest.has_value()) << "the record is written before anything is sent";
    const auto& record = *storedAtRequest;
    EXPECT_EQ(record.phase, Phase::issuing);
    EXPECT_EQ(record.platform, "macos");
    EXPECT_EQ(record.egressMode, "shared");
    EXPECT_FALSE(record.dedicatedIPCredentialCommitment.has_value());
    EXPECT_EQ(record.preferredRegion, "tokyo");
    EXPECT_FALSE(record.tunnelSessionId.has_value());
    EXPECT_FALSE(record.previousNodeId.has_value());
    EXPECT_EQ(record.clientPublicKeyBase64, ready.identity.publicKeyBase64);
    EXPECT_TRUE(identityExists(record.clientPublicKeyBase64));

    ASSERT_EQ(api->configurationFetches.size(), 1u);
    const auto& sent = api->configurationFetches.front();
    EXPECT_EQ(sent.tunnelAttemptId, record.journalId);
    // Parsing the id and printing it in lowercase must give the same string back, so the id is a
    // valid UUID already written in lowercase.
    EXPECT_EQ(UUID::fromString(sent.tunnelAttemptId)->lowercaseString(), sent.tunnelAttemptId);
    EXPECT_EQ(sent.platform, "macos");
    EXPECT_EQ(sent.preferredRegion, VPNRegionCode::tokyo);
    EXPECT_EQ(sent.reviewSafeClientPublicKey, ready.identity.publicKeyBase64);
    EXPECT_EQ(sent.networkProfile, record.networkProfile);

    const auto configuration = fixtures::tunnelConfiguration(fixtures::TunnelFixtureLane::wireGuard);
    // The returned journal and the stored record describe one attempt under the same journal id
    // but in different phases: prepared in memory, issuing in the slot.
    const auto& prepared = ready.journal;
    EXPECT_EQ(prepared.phase, Phase::prepared);
    EXPECT_EQ(prepared.journalId, record.journalId);
    EXPECT_EQ(prepared.tunnelSessionId, configuration.sessionId);
    EXPECT_EQ(prepared.nodeId, configuration.nodeId);
    EXPECT_EQ(prepared.tunnelProtocol, configuration.protocol);
    EXPECT_EQ(prepared.configVersion, configuration.coreProfile.configVersion);
    EXPECT_EQ(prepared.expiresAt, configuration.expiresAt);
    EXPECT_EQ(prepared.clientIdentitySha256, configuration.dataPlanePolicy.primary.clientIdentitySha256);
    EXPECT_EQ(prepared.endpointBaseURLStrings,
              (std::vector<std::string>{"https://a.korvel.test", "https://b.korvel.test"}));
    EXPECT_EQ(issuance()->phase, Phase::issuing) << "the keychain keeps the attempt as issuing";
    EXPECT_EQ(ready.networkProfile, record.networkProfile);
    EXPECT_EQ(ready.preferences, profiles.loadConnectionPreferences());
}

TEST_F(TunnelAttemptPreparationTest, TheCallersPreferencesAreKeptAndShapeTheNetworkProfile)
{
    VPNConnectionPreferences given = profiles.loadConnectionPreferences();
    // Flipping the stored value guarantees a difference whatever the default is, so a preparation
    // that fell back to the stored preferences would fail the comparison below.
    given.restrictedNetworkBoost = !given.restrictedNetworkBoost;
    given.trustedWiFiNames = {"Home"};
    const auto ready = prepare(context(), 0, given);
    EXPECT_EQ(ready.preferences, given);
    EXPECT_EQ(ready.networkProfile, history.currentNetworkProfile(given.restrictedNetworkBoost, 0));
}

TEST_F(TunnelAttemptPreparationTest, AnInterruptedAttemptOfTheSameEpochIsReplayedAsFirstIssued)
{
    const auto left = interruptedAttempt(context());
    // The region and the reconnect attempt both differ from the interrupted attempt, so a value
    // taken from the new context instead of the record would show up in the request.
    const auto ready = prepare(context(VPNRegionCode::london), 2);

    ASSERT_EQ(api->configurationFetches.size(), 1u);
    const auto& sent = api->configurationFetches.front();
    EXPECT_EQ(sent.tunnelAttemptId, left.record.journalId);
    EXPECT_EQ(sent.preferredRegion, VPNRegionCode::tokyo) << "the stored region, not the context's";
    EXPECT_EQ(sent.networkProfile, left.record.networkProfile);
    EXPECT_EQ(sent.previousNodeId, "osaka-edge-07");
    EXPECT_EQ(sent.reviewSafeClientPublicKey, left.identity.publicKeyBase64);
    // Comparing the private key shows that the stored identity was loaded again, not merely that
    // the request named the same public key.
    EXPECT_EQ(ready.identity.privateKeyData, left.identity.privateKeyData);
    EXPECT_EQ(ready.networkProfile, left.record.networkProfile);
    EXPECT_TRUE(api->attemptCancellations.empty());
}

TEST_F(TunnelAttemptPreparationTest, AnAttemptThatCannotBeReplayedIsCancelledAndReplaced)
{
    // Three reasons why a record cannot be replayed. The trace prints them as numbers: 0 is
    // otherSessionToken, 1 identityMissing, 2 markedForCancellation.
    enum class Leftover { otherSessionToken, identityMissing, markedForCancellation };
    for (const auto leftover :
         {Leftover::otherSessionToken, Leftover::identityMissing, Leftover::markedForCancellation}) {
        SCOPED_TRACE(static_cast<int>(leftover));
        // Without the reset, the record of the previous round's successful preparation would still
        // fill the slot.
        resetKeychain();
        api->configurationFetches.clear();
        api->attemptCancellations.clear();
        auto left = interruptedAttempt(context());
        if (leftover == Leftover::identityMissing)
            ReviewSafeWireGuardIdentityStore::shared().deleteIdentity(left.identity.publicKeyBase64);
        if (leftover == Leftover::markedForCancellation)
            ledger.markIssuancePendingCancellation(left.record);
        // Only the first case prepares under another token, so it is the one where the check on
        // the cancellation's token can tell the old session from the current one.
        const auto current = leftover == Leftover::otherSessionToken
                                 ? context(VPNRegionCode::tokyo, "ks_ZYXWVUTSRQPONMLKJIHGFEDCBA9876543210zyxwvut")
                                 : context();

        const auto ready = prepare(current);

        ASSERT_EQ(api->attemptCancellations.size(), 1u);
        EXPECT_EQ(api->attemptCancellations.front().tunnelAttemptId, left.record.journalId);
        EXPECT_EQ(api->attemptCancellations.front().sessionToken, left.record.sessionToken)
            << "the old attempt is cancelled with its own session";
        EXPECT_FALSE(identityExists(left.identity.publicKeyBase64));
        ASSERT_EQ(api->configurationFetches.size(), 1u);
        EXPECT_NE(api->configurationFetches.front().tunnelAttemptId, left.record.journalId);
        EXPECT_EQ(issuance()->journalId, ready.journal.journalId);
        EXPECT_TRUE(identityExists(ready.identity.publicKeyBase64));
    }
}

TEST_F(TunnelAttemptPreparationTest, AnUnacknowledgedCancellationBlocksNewIssuesUntilItSucceeds)
{
    // The token differs from the one in the default context, so the preparations below cannot
    // replay this record and have to cancel it first.
    const auto left =
        interruptedAttempt(context(VPNRegionCode::tokyo, "ks_ZYXWVUTSRQPONMLKJIHGFEDCBA9876543210zyxwvut"));
    api->onCancelAttempt = unreachable;
    // The rounds start from different states: the first finds an issuing record, the second the
    // pendingCancellation record that the first left. Both must end the same way, with the
    // identity kept beside the record.
    for (int round = 0; round < 2; ++round) {
        try {
            prepare(context());
            ADD_FAILURE() << "prepared without the cancellation";
        } catch (const TunnelIssuanceRecoveryError& error) {
            EXPECT_EQ(error.kind(), TunnelIssuanceRecoveryError::Case::cancellationNotAcknowledged);
        }
        EXPECT_TRUE(api->configurationFetches.empty());
        EXPECT_EQ(issuance()->phase, Phase::pendingCancellation);
        EXPECT_EQ(issuance()->journalId, left.record.journalId);
        EXPECT_TRUE(identityExists(left.identity.publicKeyBase64));
    }
    EXPECT_EQ(api->attemptCancellations.size(), 2u) << "each preparation asks again";
    api->onCancelAttempt = nullptr;
    // Exactly one fetch is counted after this call, and it belongs to this preparation because the
    // blocked rounds sent none.
    prepare(context());
    EXPECT_EQ(api->configurationFetches.size(), 1u);
}

TEST_F(TunnelAttemptPreparationTest, ARecordOfALaterPhaseOrAMalformedOneBlocksThePreparation)
{
    auto left = interruptedAttempt(context());
    // Each round saves over the same slot and expects the record back unchanged, so a blocked
    // preparation neither removes it nor moves its phase.
    for (const auto phase : {Phase::prepared, Phase::active, Phase::failed, Phase::pendingRevoke}) {
        auto stored = left.record;
        stored.phase = phase;
        ledger.journal().save(stored, TunnelLeaseJournalSlot::issuance());
        EXPECT_THROW(prepare(context()), VPNControllerError);
        EXPECT_EQ(issuance(), stored);
    }
    // Copied from the untouched leftover, so its phase is still issuing and the journal id is the
    // only thing wrong with it.
    auto malformed = left.record;
    malformed.journalId = "NOT-A-UUID";
    ledger.journal().save(malformed, TunnelLeaseJournalSlot::issuance());
    EXPECT_THROW(prepare(context()), VPNControllerError);
    EXPECT_TRUE(api->configurationFetches.empty());
    // Covers the whole test: neither the later phases nor the malformed record led to a
    // cancellation.
    EXPECT_TRUE(api->attemptCancellations.empty());
}

TEST_F(TunnelAttemptPreparationTest, NoAvailableNodeIsAskedAgainThreeTimesAfterGrowingWaits)
{
    struct Case {
        std::string code;
        std::string message;
        std::int64_t status;
        std::optional<double> retryAfter;
        std::vector<Duration> expectedGaps; // between consecutive requests
    };
    // Three gaps mean four requests: with 300, 700 and 1200 ms they fall at about 0, 300, 1000 and
    // 2200 ms. The refusal is recognised by its code or, under http_error, by its message. A
    // retryAfter replaces all three waits but is capped, so 2.0 gives 2 s each and 10.0 gives 5 s
    // each. Another code, or the same code with status 500, gets a single request.
    const std::vector<Case> cases{
        {"no_available_node", "", 503, std::nullopt, {300ms, 700ms, 1200ms}},
        {"http_error", "no_available_node", 503, std::nullopt, {300ms, 700ms, 1200ms}},
        {"no_available_node", "", 503, 2.0, {2s, 2s, 2s}},
        {"no_available_node", "", 503, 10.0, {5s, 5s, 5s}},
        {"capacity", "", 503, std::nullopt, {}},
        {"no_available_node", "", 500, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code + "/" + c.message + "/" + std::to_string(c.status));
        resetKeychain();
        api->configurationFetches.clear();
        api->attemptCancellations.clear();
        std::vector<Duration> at;
        api->onFetchConfiguration = [&](const TunnelConfigurationFetchInput&) {
            // Taken as each request arrives, so the difference between neighbours is the wait
            // between two requests.
            at.push_back(clocks().continuousNow());
            return refused(KorvelAPIError::requestFailed(c.status, c.code, c.message, c.retryAfter));
        };
        Task<PreparedTunnelAttempt> task = attempt.prepare(context(), 0, std::nullopt);
        EXPECT_THROW(runAdvancing(task), KorvelAPIError);
        // Has to be an ASSERT, since the loop below indexes one past each gap and would read
        // beyond the vector if a request were missing.
        ASSERT_EQ(at.size(), c.expectedGaps.size() + 1);
        for (std::size_t i = 0; i < c.expectedGaps.size(); ++i) {
            EXPECT_GE(at[i + 1] - at[i], c.expectedGaps[i]);
            // The 20 ms of slack is far smaller than the distance between the expected waits, so a
            // 300 ms wait cannot pass for a 700 ms one.
            EXPECT_LT(at[i + 1] - at[i], c.expectedGaps[i] + 20ms);
        }
        ASSERT_EQ(api->attemptCancellations.size(), 1u) << "the given-up attempt is cancelled at the service";
        EXPECT_EQ(api->attemptCancellations.front().tunnelAttemptId, api->configurationFetches.front().tunnelAttemptId);
        EXPECT_FALSE(issuance().has_value());
    }
}

TEST_F(TunnelAttemptPreparationTest, AFailedRequestWhoseCancellationFailsLeavesTheRecordForTheNextPreparation)
{
    api->onFetchConfiguration = [](const TunnelConfigurationFetchInput&) {
        return refused(KorvelAPIError::allEndpointsUnavailable());
    };
    // With the fetch and the cancellation both failing, the caller still gets the fetch's
    // KorvelAPIError. The record moves to pendingCancellation and its identity stays, which is the
    // state a later preparation needs to ask again.
    api->onCancelAttempt = unreachable;
    EXPECT_THROW(prepare(context()), KorvelAPIError);
    ASSERT_TRUE(issuance().has_value());
    EXPECT_EQ(issuance()->phase, Phase::pendingCancellation);
    EXPECT_TRUE(identityExists(issuance()->clientPublicKeyBase64));
}

TEST_F(TunnelAttemptPreparationTest, APreviousNodeIsNamedOnlyForARetryAfterFailuresWithAFailedLease)
{
    // The node id is set by hand so that the expected name can only come from this held lease.
    auto failed = fixtures::activeLeaseRecord(fixtures::tunnelConfiguration(fixtures::TunnelFixtureLane::wireGuard));
    failed.nodeId = "tokyo-edge-09";
    struct Case {
        std::int64_t reconnectAttempt;
        bool failures;
        bool lease;
        std::optional<std::string> previous;
    };
    // Columns are the reconnect attempt, whether a failure is in the history, whether a failed
    // lease is held, and the expected node. The first three rows each lack one of the conditions
    // and name no node; the last two meet all of them.
    const std::vector<Case> cases{
        {0, true, true, std::nullopt},    {1, false, true, std::nullopt},   {1, true, false, std::nullopt},
        {1, true, true, "tokyo-edge-09"}, {3, true, true, "tokyo-edge-09"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reconnectAttempt);
        resetKeychain();
        api->configurationFetches.clear();
        // The failures and the held lease are put back in each round so that a row depends on its
        // own flags alone. The second row, for example, holds a lease, and the third must run
        // without one.
        history.clearFailures();
        if (c.failures)
            history.recordConnectionFailure(VPNControllerError(VPNControllerError::Case::connectionTimedOut));
        ledger.holdFailedLease(std::nullopt);
        if (c.lease)
            ledger.holdFailedLease(ActiveTunnelLease{failed});
        prepare(context(), c.reconnectAttempt);
        EXPECT_EQ(api->configurationFetches.front().previousNodeId, c.previous);
    }
}

TEST_F(TunnelAttemptPreparationTest, DedicatedEgressCarriesTheCredentialCommitment)
{
    auto dedicated = context();
    dedicated.egressMode = DedicatedIPEgressMode::dedicated;
    dedicated.dedicatedIPCredentialPair = DedicatedIPCredentialPair::generate();
    const auto ready = prepare(dedicated);
    // The journal carries only the commitment derived from the credential pair, while the request
    // below carries the pair itself.
    const auto commitment = ready.journal.dedicatedIPCredentialCommitment;
    ASSERT_TRUE(commitment.has_value());
    EXPECT_EQ(*commitment, dedicated.dedicatedIPCredentialPair->credentialCommitment());
    EXPECT_EQ(commitment->size(), 64u);
    EXPECT_EQ(ready.journal.egressMode, "dedicated");
    EXPECT_EQ(api->configurationFetches.front().egressMode, DedicatedIPEgressMode::dedicated);
    EXPECT_EQ(api->configurationFetches.front().dedicatedIPCredentialPair, dedicated.dedicatedIPCredentialPair);
}

TEST_F(TunnelAttemptPreparationTest, ARecordThatCannotBeSavedTakesItsNewIdentityAlong)
{
    // The failure is aimed at an add in the journal's service. The identity is stored under a
    // service of its own, so it is not the target and there can be a new identity to take back.
    keychain->failNext(-36, {MemoryKeychain::Operation::add, TunnelLeaseJournalStore::defaultService, std::nullopt});
    EXPECT_THROW(prepare(context()), std::exception);
    EXPECT_FALSE(issuance().has_value());
    // The test never learns the new public key, because the preparation throws, so it counts the
    // items of the whole identity service instead.
    EXPECT_EQ(keychainItemCount(ReviewSafeWireGuardIdentityStore::defaultService), 0u);
    EXPECT_TRUE(api->configurationFetches.empty());
}

} // namespace

namespace {

TEST_F(TunnelAttemptPreparationTest, AGivenUpAttemptIsCancelledUnlessItBecameTheActiveLease)
{
    // The trace shows these as numbers in this order, from 0 for givenUp to 3 for
    // cancellationFails.
    enum class Then { givenUp, becameActive, replacedByAnother, cancellationFails };
    for (const auto then : {Then::givenUp, Then::becameActive, Then::replacedByAnother, Then::cancellationFails}) {
        SCOPED_TRACE(static_cast<int>(then));
        resetKeychain();
        api->attemptCancellations.clear();
        // Clears the handler so that a round does not depend on its place in the list; otherwise a
        // case added after cancellationFails would inherit the failing cancellation.
        api->onCancelAttempt = nullptr;
        const auto ready = prepare(context());
        // From here to the end of the round this name means the stored record and hides the
        // coroutine of the same name above.
        const auto issued = *issuance();
        if (then == Then::becameActive) {
            // The active slot gets a record with the same journal id, while the issuance slot
            // still holds the issuing one. Settling has to notice the match and cancel nothing,
            // since that would end a lease in use.
            auto active = ready.journal;
            active.phase = Phase::active;
            ledger.journal().save(active, TunnelLeaseJournalSlot::active());
        }
        if (then == Then::replacedByAnother) {
            // Another attempt now owns the issuance slot. It differs only in its journal id, so
            // that id is what must keep settling from cancelling or removing it.
            auto other = issued;
            other.journalId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
            ledger.journal().save(other, TunnelLeaseJournalSlot::issuance());
        }
        // Set only after the preparation above has succeeded, so the failure meets the
        // cancellation made while settling.
        if (then == Then::cancellationFails)
            api->onCancelAttempt = unreachable;

        runAdvancing(attempt.settlePreparedJournal(ready));

        switch (then) {
        case Then::givenUp:
            EXPECT_EQ(api->attemptCancellations.size(), 1u);
            EXPECT_FALSE(issuance().has_value());
            EXPECT_FALSE(identityExists(ready.identity.publicKeyBase64));
            break;
        case Then::becameActive:
            EXPECT_TRUE(api->attemptCancellations.empty());
            // The issuing record stays exactly as it was; settling does not clear it for an
            // attempt that became active.
            EXPECT_EQ(issuance(), issued);
            break;
        case Then::replacedByAnother:
            EXPECT_TRUE(api->attemptCancellations.empty());
            EXPECT_NE(issuance()->journalId, issued.journalId);
            break;
        case Then::cancellationFails:
            EXPECT_EQ(issuance()->phase, Phase::pendingCancellation) << "kept for the next preparation";
            // The identity outlives the failed cancellation together with its record, unlike in
            // the givenUp case, where both are gone.
            EXPECT_TRUE(identityExists(ready.identity.publicKeyBase64));
            break;
        }
    }
}

} // namespace
