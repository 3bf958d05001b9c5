/*
 * Turns a connection request into a leased tunnel configuration, with a journal record in the
 * issuance slot saved before the service is asked, so that an interrupted attempt can be replayed
 * or cancelled later. Preparation first settles whatever record the slot holds, then fetches with
 * the identifiers in the record, and returns a journal copy in the prepared phase which is not yet
 * saved. Cancellation keeps a fixed order: mark the record, get the service's acknowledgement,
 * delete the key, remove the record. A stale record, a failed fetch and a prepared attempt that
 * goes no further all end in that same cancellation.
 */
#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/Clocks.h"
#include "platform/log/Milestones.h"
#include "shared/api/APIClient.h"
#include "shared/models/KorvelAPIError.h"
#include "shared/models/ServicePlatform.h"
#include "shared/tunnel/TunnelIssuanceEpochBinding.h"
#include "shared/tunnel/TunnelIssuanceRecoveryAction.h"

#include <chrono>

namespace korvel {
namespace {

using Phase = TunnelLeaseJournalPhase;

constexpr const char* attemptPlatform = servicePlatform;
constexpr const char* noAvailableNode = "no_available_node";
// Nanoseconds, indexed by the number of repeats so far: 0.3 s, 0.7 s, then 1.2 s. The length of
// the array is also the limit on repeats, so another entry means another request.
constexpr std::uint64_t noAvailableNodeMinimumWaits[] = {300'000'000, 700'000'000, 1'200'000'000};

// The journal stores only this commitment, not the credential pair itself. Without a pair it is
// nullopt, which makes a request without a dedicated IP differ from one with it.
std::optional<std::string> credentialCommitment(const TunnelConnectionContext& context)
{
    if (!context.dedicatedIPCredentialPair)
        return std::nullopt;
    return context.dedicatedIPCredentialPair->credentialCommitment();
}

// The live request's side of the comparison made during recovery. The fields must be given in the
// same order as in the overload for records, or equal attempts would look different.
TunnelIssuanceEpochBinding epochOf(const TunnelConnectionContext& context)
{
    return {context.accountId, context.deviceId, context.sessionToken, std::string(rawValue(context.egressMode)),
            credentialCommitment(context)};
}

// A record without an egress mode is read as "shared".
TunnelIssuanceEpochBinding epochOf(const TunnelLeaseJournalRecord& record)
{
    return {record.accountId, record.deviceId, record.sessionToken, record.egressMode.value_or("shared"),
            record.dedicatedIPCredentialCommitment};
}

// The public key travels along although the service is not sent it: discardPreparedIssuance needs
// it to find the local key to delete.
TunnelIssuanceCancellationBinding cancellationBinding(const TunnelLeaseJournalRecord& record)
{
    return {record.journalId, record.accountId, record.deviceId, record.sessionToken, record.clientPublicKeyBase64};
}

// The refusal's name is accepted in either the code or the message. A 503 with neither is an
// ordinary failure and is not repeated.
bool isNoAvailableNodeRefusal(const KorvelAPIError& error)
{
    return error.kind() == KorvelAPIError::Case::requestFailed && error.statusCode() == 503 &&
           (error.code() == noAvailableNode || error.message() == noAvailableNode);
}

} // namespace

// Throws configurationUnavailable when the slot holds a record that cannot be settled here, and
// otherwise lets fetch and cancellation errors through. Once it returns, the issuance slot still
// holds the record in its issuing phase; installAndStartTunnel promotes the returned copy.
Task<PreparedTunnelAttempt> VPNController::prepareTunnelAttempt(TunnelConnectionContext context,
                                                                std::int64_t reconnectAttempt,
                                                                std::optional<VPNConnectionPreferences> preferences)
{
    const VPNConnectionPreferences chosen = preferences ? *preferences : loadConnectionPreferences();
    const TunnelNetworkProfileRequest profile =
        attemptHistory.currentNetworkProfile(chosen.restrictedNetworkBoost, reconnectAttempt);
    // Filled only on a reconnect that has both recent failure reasons and a failed lease. Attempt
    // 0 therefore sends no previous node, even if an old failed lease is still around.
    std::optional<std::string> previousNodeId;
    if (reconnectAttempt >= 1 && !profile.recentFailureReasons.empty() && leases_.failedLease())
        previousNodeId = leases_.failedLease()->record.nodeId;
    const TunnelIssuanceEpochBinding requestEpoch = epochOf(context);

    std::optional<IssuanceStart> attempt;
    const auto stored = leases_.journal().load(TunnelLeaseJournalSlot::issuance());
    if (!stored) {
        attempt = beginIssuance(context, profile, previousNodeId);
    } else {
        // A record in another phase is refused, because beginning a new issuance would save over
        // it in the same slot.
        if (stored->phase != Phase::issuing && stored->phase != Phase::pendingCancellation)
            throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
        const auto action = TunnelIssuanceRecoveryAction::resolve(stored->phase, stored->journalId, epochOf(*stored),
                                                                  stored->clientPublicKeyBase64, requestEpoch);
        switch (action.kind) {
        case TunnelIssuanceRecoveryAction::Kind::blocked:
            throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
        // Marking comes before the request to the service, so if the cancellation fails the slot
        // still says what is owed and the next preparation can take it up. A record already
        // pending is not marked twice.
        case TunnelIssuanceRecoveryAction::Kind::cancelBeforeReplacement: {
            if (stored->phase == Phase::issuing)
                leases_.markIssuancePendingCancellation(*stored);
            co_await discardPreparedIssuance(*action.cancellation);
            // Reached only after the old attempt was acknowledged as cancelled and the slot read
            // empty; a throw from the line above leaves the old record in place.
            attempt = beginIssuance(context, profile, previousNodeId);
            break;
        }
        // A replay keeps the journal id and the key pair, so the service gets the same attempt id
        // and public key as before. The profile, region and previous node also come from the
        // stored record, not from the values worked out above.
        case TunnelIssuanceRecoveryAction::Kind::replay: {
            std::optional<ReviewSafeWireGuardIdentity> identity;
            try {
                identity = reviewSafeIdentityStore.load(stored->clientPublicKeyBase64);
            } catch (...) {
                // The key is gone: the attempt cannot be repeated, so it is cancelled and a fresh one issued.
            }
            if (identity) {
                attempt = IssuanceStart{std::move(*identity), *stored};
            } else {
                // Cancelling needs only the identifiers in the record, so it works without the
                // private key.
                const auto marked = leases_.markIssuancePendingCancellation(*stored);
                co_await discardPreparedIssuance(cancellationBinding(marked));
                attempt = beginIssuance(context, profile, previousNodeId);
            }
            break;
        }
        }
    }

    // Refers into attempt, which must not be reassigned from here on.
    const TunnelLeaseJournalRecord& record = attempt->record;
    // Filled from the record and not from the context, so a replay repeats what was first asked.
    // The credential pair is the exception: the record has only its commitment, which is part of
    // the epoch compared above.
    TunnelConfigurationFetchInput input;
    input.accountId = record.accountId;
    input.deviceId = record.deviceId;
    input.sessionToken = record.sessionToken;
    input.tunnelAttemptId = record.journalId;
    input.platform = record.platform;
    input.egressMode = leaseEgressMode(record);
    input.dedicatedIPCredentialPair = context.dedicatedIPCredentialPair;
    input.preferredRegion =
        record.preferredRegion ? fromRawValue<VPNRegionCode>(*record.preferredRegion) : std::nullopt;
    input.networkProfile = record.networkProfile;
    input.reviewSafeClientPublicKey = attempt->identity.publicKeyBase64;
    input.previousNodeId = record.previousNodeId;

    std::optional<TunnelConfiguration> configuration;
    // C++ does not allow co_await inside a catch handler, so the error is kept and the
    // cancellation runs after the block.
    std::exception_ptr failure;
    try {
        platform::milestone("app: configuration requested");
        configuration = co_await fetchTunnelConfiguration(input);
        platform::milestone("app: configuration fetched");
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The service may have issued a lease for this attempt: ask it to forget it before giving up.
        std::optional<TunnelLeaseJournalRecord> marked;
        try {
            marked = leases_.markIssuancePendingCancellation(record);
        } catch (...) {
        }
        // If marking failed, no cancellation is sent. Errors from either step are dropped, so the
        // caller sees why the fetch failed.
        if (marked) {
            try {
                co_await discardPreparedIssuance(cancellationBinding(*marked));
            } catch (...) {
            }
        }
        std::rethrow_exception(failure);
    }

    // A copy, because the journal still needs the issuing record until promotion. The lease's
    // session, node, protocol and expiry come from the fetched configuration.
    TunnelLeaseJournalRecord prepared = record;
    prepared.phase = Phase::prepared;
    prepared.tunnelSessionId = configuration->sessionId;
    prepared.clientIdentitySha256 = configuration->dataPlanePolicy.primary.clientIdentitySha256;
    prepared.nodeId = configuration->nodeId;
    prepared.tunnelProtocol = configuration->protocol;
    prepared.configVersion = configuration->coreProfile.configVersion;
    prepared.expiresAt = configuration->expiresAt;
    // Cleared first, so the list holds just the current endpoints and not those the copied record
    // may have carried.
    prepared.endpointBaseURLStrings.clear();
    for (const auto& url : api->tunnelEndpointBaseURLs())
        prepared.endpointBaseURLStrings.push_back(url.absoluteString());
    prepared.endpointManifestEnvelope = api->tunnelEndpointManifestEnvelope();
    prepared.updatedAt = Clocks::shared().wallNow();

    // The configuration and identity are moved out only now that their fields have been copied
    // into the prepared record. The network profile returned is the record's, which after a replay
    // can differ from the one computed at the top.
    PreparedTunnelAttempt result{std::move(*configuration), chosen, record.networkProfile, std::move(attempt->identity),
                                 std::move(prepared)};
    co_return result;
}

// Creates a key pair and the record that names it, and saves the record before returning, so no
// request can go out for an attempt the journal does not know. Callers must have settled the slot
// first.
VPNController::IssuanceStart VPNController::beginIssuance(const TunnelConnectionContext& context,
                                                          const TunnelNetworkProfileRequest& networkProfile,
                                                          const std::optional<std::string>& previousNodeId)
{
    auto identity = reviewSafeIdentityStore.rotate();
    TunnelLeaseJournalRecord record;
    record.version = 1;
    // Also sent to the service as the tunnel attempt id, which is how a later cancellation names
    // this attempt.
    record.journalId = UUID::random().lowercaseString();
    record.phase = Phase::issuing;
    record.accountId = context.accountId;
    record.deviceId = context.deviceId;
    record.sessionToken = context.sessionToken;
    record.clientPublicKeyBase64 = identity.publicKeyBase64;
    record.platform = attemptPlatform;
    record.egressMode = std::string(rawValue(context.egressMode));
    record.dedicatedIPCredentialCommitment = credentialCommitment(context);
    record.preferredRegion = std::string(rawValue(context.region.id));
    record.networkProfile = networkProfile;
    record.previousNodeId = previousNodeId;
    record.updatedAt = Clocks::shared().wallNow();
    // If the save fails, no record would name the new key, so it is deleted again. A failure of
    // that deletion is swallowed, and the bare throw then passes on the save's own error.
    try {
        leases_.journal().save(record, TunnelLeaseJournalSlot::issuance());
    } catch (...) {
        try {
            reviewSafeIdentityStore.deleteIdentity(identity.publicKeyBase64);
        } catch (...) {
        }
        throw;
    }
    return {std::move(identity), std::move(record)};
}

// Finishes the cancellation of one attempt, and throws if any step cannot be confirmed. Callers
// that must not fail because of it catch the error themselves.
Task<void> VPNController::discardPreparedIssuance(TunnelIssuanceCancellationBinding binding)
{
    const bool acknowledged = co_await requestTunnelAttemptCancellation(binding, api);
    // Without an acknowledgement both key and record stay, so the same cancellation can be tried
    // again.
    if (!acknowledged)
        throw TunnelIssuanceRecoveryError(TunnelIssuanceRecoveryError::Case::cancellationNotAcknowledged);
    // The key goes before the record: if the order were reversed and the deletion failed, a key
    // would remain that no record names.
    reviewSafeIdentityStore.deleteIdentity(binding.clientPublicKeyBase64);
    leases_.journal().remove(TunnelLeaseJournalSlot::issuance(), binding.journalId);
    // Removal is given a journal id, so the slot is checked afterwards: anything still in it would
    // stand in the way of a new issuance.
    if (!leases_.issuanceIsEmpty())
        throw TunnelIssuanceRecoveryError(TunnelIssuanceRecoveryError::Case::journalCleanupNotVerified);
}

// Turns every exception into false, leaving the caller to decide what a missing acknowledgement
// means. The client is taken by value, so it stays alive while the coroutine is suspended.
Task<bool> VPNController::requestTunnelAttemptCancellation(TunnelIssuanceCancellationBinding binding,
                                                           std::shared_ptr<APIClient> client)
{
    // No cancellation token: a caller that gives up must not cut the service's cancellation short.
    TunnelAttemptCancellationInput input;
    input.tunnelAttemptId = binding.journalId;
    input.accountId = binding.accountId;
    input.deviceId = binding.deviceId;
    input.sessionToken = binding.sessionToken;
    try {
        co_await client->cancelTunnelAttempt(std::move(input));
    } catch (...) {
        co_return false;
    }
    co_return true;
}

// Cancels a prepared attempt, but only while the issuance slot still holds that attempt's record.
Task<void> VPNController::settlePreparedAttemptJournal(PreparedTunnelAttempt attempt)
{
    // Any failure leaves the record for the next preparation, which settles it.
    try {
        const auto active = leases_.journal().load(TunnelLeaseJournalSlot::active());
        // A promoted attempt is in use as the active lease, so it must not be cancelled from here.
        if (active && active->journalId == attempt.journal.journalId)
            co_return;
        const auto issuance = leases_.journal().load(TunnelLeaseJournalSlot::issuance());
        // A different journal id belongs to another attempt, which this call leaves alone.
        if (!issuance || issuance->journalId != attempt.journal.journalId)
            co_return;
        const auto marked = leases_.markIssuancePendingCancellation(*issuance);
        co_await discardPreparedIssuance(cancellationBinding(marked));
    } catch (...) {
    }
}

// Repeats the request only for the no-available-node refusal; other errors go straight to the
// caller.
Task<TunnelConfiguration> VPNController::fetchTunnelConfiguration(TunnelConfigurationFetchInput input,
                                                                  CancellationToken token)
{
    // Taken once, so that the repeats use the same client even if the member is replaced during a
    // wait.
    auto client = api;
    for (std::size_t repeats = 0;; ++repeats) {
        Duration wait{};
        try {
            co_return co_await client->fetchTunnelConfiguration(input, token);
        } catch (const KorvelAPIError& error) {
            // With three waits, refusals at repeats 0, 1 and 2 lead to another request, and the
            // one at repeat 3 is rethrown: four requests at most.
            if (!isNoAvailableNodeRefusal(error) || repeats >= std::size(noAvailableNodeMinimumWaits))
                throw;
            wait = std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(
                retryAfterDelayNanoseconds(error.retryAfterSeconds(), noAvailableNodeMinimumWaits[repeats])));
        }
        // Stands outside the handler because co_await is not allowed in one. The token is passed
        // on so that a cancelled caller need not sit out the wait.
        co_await Clocks::shared().sleep(wait, ClockKind::continuous, token);
    }
}

} // namespace korvel
