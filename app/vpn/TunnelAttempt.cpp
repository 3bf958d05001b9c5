/*
 * Takes one VPN connection attempt from a journal record to a tunnel that has been shown to carry
 * traffic. Preparing settles whatever the issuance slot holds, fetches a configuration and returns
 * the result in memory; installing turns that result into the active lease and a saved profile,
 * starts the tunnel and waits for proof before on-demand rules go on. The journal id ties the
 * steps together: it is the attempt id sent to the service and the key by which later steps
 * recognise their own record. Ledger, run and profiles are shared by reference and can change
 * whenever a coroutine is suspended, so the code reads them again after waits and compares them
 * with what it saw before.
 */
#include "app/vpn/TunnelAttempt.h"

#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "app/vpn/ConnectedStep.h"
#include "app/vpn/ConnectionAttemptHistory.h"
#include "app/vpn/LeaseRevocation.h"
#include "app/vpn/TunnelLeaseLedger.h"
#include "app/vpn/TunnelProfiles.h"
#include "app/vpn/TunnelRun.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/MainThread.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/json/Json.h"
#include "platform/log/Milestones.h"
#include "platform/text/Text.h"
#include "shared/api/APIClient.h"
#include "shared/models/KorvelAPIError.h"
#include "shared/models/ServicePlatform.h"
#include "shared/models/SharedIdentifiers.h"
#include "shared/tunnel/DirectTunnelMaterial.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentityStore.h"
#include "shared/tunnel/TunnelIssuanceEpochBinding.h"
#include "shared/tunnel/TunnelIssuanceRecoveryAction.h"
#include "shared/tunnel/TunnelLeaseJournalError.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace korvel {
namespace {

using Phase = TunnelLeaseJournalPhase;
using platform::VPNStatus;

constexpr const char* attemptPlatform = servicePlatform;
constexpr const char* noAvailableNode = "no_available_node";
// The array length is also the retry limit. Refusals 1, 2 and 3 pick 0.3 s, 0.7 s and 1.2 s, and a
// fourth is passed on to the caller, so an added element means one more request.
constexpr std::uint64_t noAvailableNodeMinimumWaits[] = {300'000'000, 700'000'000, 1'200'000'000};
// How long the stop of a retired lease's tunnel may take.
constexpr double retiredTunnelStopTimeout = 8.0;

// No value means the attempt uses no dedicated IP credentials. The commitment is what the record
// and the epoch keep; the credential pair itself stays in the context.
std::optional<std::string> credentialCommitment(const TunnelConnectionContext& context)
{
    if (!context.dedicatedIPCredentialPair)
        return std::nullopt;
    return context.dedicatedIPCredentialPair->credentialCommitment();
}

// The attempt's session; one that is not complete is refused before anything is recorded or sent.
const DeviceSession& completeSession(const TunnelConnectionContext& context)
{
    // Callers dereference the account id, device id and session token without a test of their own
    // and rely on this one.
    if (!context.session.isComplete())
        throw VPNControllerError(VPNControllerError::Case::deviceSessionMissing);
    // The reference points into the caller's context, so it must not outlive it. Coroutines that
    // keep it across a suspension hold their context by value.
    return context.session;
}

// Both overloads must fill the same five fields in the same order, because prepare hands one epoch
// of each kind to the recovery decision.
TunnelIssuanceEpochBinding epochOf(const TunnelConnectionContext& context)
{
    const DeviceSession& session = completeSession(context);
    return {*session.accountId, *session.deviceId, *session.sessionToken, std::string(rawValue(context.egressMode)),
            credentialCommitment(context)};
}

TunnelIssuanceEpochBinding epochOf(const TunnelLeaseJournalRecord& record)
{
    // A record without an egress mode counts as "shared". Records written by beginIssuance do
    // carry one.
    return {record.accountId, record.deviceId, record.sessionToken, record.egressMode.value_or("shared"),
            record.dedicatedIPCredentialCommitment};
}

// Built from the record and not from the current session, so a cancellation goes out under the
// account, device and token the attempt was made with, even after the user has switched to another
// session.
TunnelIssuanceCancellationBinding cancellationBinding(const TunnelLeaseJournalRecord& record)
{
    return {record.journalId, record.accountId, record.deviceId, record.sessionToken, record.clientPublicKeyBase64};
}

// The marker may arrive as the error code or as the message, but the status must be 503 as well. A
// 503 with other text is not repeated.
bool isNoAvailableNodeRefusal(const KorvelAPIError& error)
{
    return error.kind() == KorvelAPIError::Case::requestFailed && error.statusCode() == 503 &&
           (error.code() == noAvailableNode || error.message() == noAvailableNode);
}

// The two limits run one after the other: up to 15 s to connect, then a new 12 s for readiness, so
// verifyStarted can spend about 27 s in these waits before it fails.
constexpr double connectTimeoutSeconds = 15;
constexpr double readinessTimeoutSeconds = 12;
constexpr const char* requiredKillSwitch = "block_on_disconnect";
constexpr const char* directMaterialOption = "korvelDirectConnectionMaterial";

std::string base64Json(const JsonValue& value)
{
    return text::base64Encode(writeJsonBytes(value));
}

std::string profileDescription()
{
    return std::string(AppCopy::current().productName);
}

// The pause and the two timeouts below are upper bounds; the readiness loop shortens them to the
// time left before its deadline.
constexpr Duration readinessPause = std::chrono::milliseconds(150);
constexpr double diagnosticsTimeoutSeconds = 1.25;
constexpr double probeTimeoutSeconds = 2.5;

double secondsOf(Duration d)
{
    return std::chrono::duration<double>(d).count();
}

// One look at the tunnel during the readiness wait.
struct Observation {
    VPNStatus status;
    std::uint64_t pathGeneration;
    // A drop and reconnect between two looks can leave the status at connected both times. A
    // changed date or path generation is what reveals it.
    std::optional<Date> connectedDate;
};

// A status outside the known ones counts as invalid.
VPNStatus normalizedStatus(VPNStatus status)
{
    // A raw 3 comes back unchanged, while 0, 6 or a negative number becomes invalid, which the
    // readiness check treats as an interrupted attempt.
    const auto raw = static_cast<std::int64_t>(status);
    return raw >= 1 && raw <= 5 ? status : VPNStatus::invalid;
}

// Returns a copy, so a caller can hold the text across a suspension and compare it with the
// profile after that has been reloaded or replaced. No profile, no protocol and no stored text all
// give an empty result.
std::optional<std::string> tunnelConfigOf(const std::shared_ptr<platform::VPNManager>& profile)
{
    if (!profile || !profile->protocolConfiguration)
        return std::nullopt;
    const std::string* stored = profile->protocolConfiguration->providerText(tunnelConfigProviderKey);
    return stored ? std::optional<std::string>(*stored) : std::nullopt;
}

} // namespace

TunnelAttempt::TunnelAttempt(TunnelRun& run, TunnelLeaseLedger& leases, ConnectionAttemptHistory& history,
                             TunnelProfiles& profiles, LeaseRevocation& revocation, std::shared_ptr<APIClient> api,
                             const ReviewSafeWireGuardIdentityStore& identities, ConnectionPublication publication,
                             ConnectedStep& connected, DataPlaneProbe probe)
    : run_(run), leases_(leases), history_(history), profiles_(profiles), revocation_(revocation), api_(std::move(api)),
      identities_(identities), publication_(publication), connected_(connected), dataPlaneProbe_(std::move(probe))
{
}

// Preparing.

Task<PreparedTunnelAttempt> TunnelAttempt::prepare(TunnelConnectionContext context, std::int64_t reconnectAttempt,
                                                   std::optional<VPNConnectionPreferences> preferences)
{
    // The chosen preferences travel on in the result, so the installed profile uses the same ones
    // that shaped the network profile requested here.
    const VPNConnectionPreferences chosen = preferences ? *preferences : profiles_.loadConnectionPreferences();
    const TunnelNetworkProfileRequest profile =
        history_.currentNetworkProfile(chosen.restrictedNetworkBoost, reconnectAttempt);
    std::optional<std::string> previousNodeId;
    // A previous node is named only on a retry with recent failure reasons and a failed lease in
    // the ledger. Attempt 0 therefore names none, even if a failed lease is still held.
    if (reconnectAttempt >= 1 && !profile.recentFailureReasons.empty() && leases_.failedLease())
        previousNodeId = leases_.failedLease()->record.nodeId;
    // Computed before the journal is read, so an incomplete session throws while the slot is still
    // untouched.
    const TunnelIssuanceEpochBinding requestEpoch = epochOf(context);

    std::optional<IssuanceStart> attempt;
    const auto stored = leases_.journal().load(TunnelLeaseJournalSlot::issuance());
    if (!stored) {
        attempt = beginIssuance(context, profile, previousNodeId);
    } else {
        // Only these two phases can be settled here. Another phase ends the preparation and leaves
        // the record in place.
        if (stored->phase != Phase::issuing && stored->phase != Phase::pendingCancellation)
            throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
        const auto action = TunnelIssuanceRecoveryAction::resolve(stored->phase, stored->journalId, epochOf(*stored),
                                                                  stored->clientPublicKeyBase64, requestEpoch);
        switch (action.kind) {
        case TunnelIssuanceRecoveryAction::Kind::blocked:
            throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
        case TunnelIssuanceRecoveryAction::Kind::cancelBeforeReplacement: {
            // The mark is stored before the request goes out. If the process ends or the service
            // does not answer, the slot already says that this attempt is being given up. A record
            // that carries the mark already needs no second one.
            if (stored->phase == Phase::issuing)
                leases_.markIssuancePendingCancellation(*stored);
            // Throws unless the service acknowledged and the slot is empty afterwards, so
            // beginIssuance does not overwrite an attempt that is still open at the service.
            co_await discardPreparedIssuance(*action.cancellation);
            attempt = beginIssuance(context, profile, previousNodeId);
            break;
        }
        case TunnelIssuanceRecoveryAction::Kind::replay: {
            std::optional<ReviewSafeWireGuardIdentity> identity;
            try {
                // The record holds the public key only; the private half has to come from the
                // identity store, looked up by that public key.
                identity = identities_.load(stored->clientPublicKeyBase64);
            } catch (...) {
                // The key is gone: the attempt cannot be repeated, so it is cancelled and a fresh one issued.
            }
            if (identity) {
                // The stored record is taken as it is, with its journal id and key, so the service
                // is asked again for the same attempt instead of a second one.
                attempt = IssuanceStart{std::move(*identity), *stored};
            } else {
                const auto marked = leases_.markIssuancePendingCancellation(*stored);
                co_await discardPreparedIssuance(cancellationBinding(marked));
                attempt = beginIssuance(context, profile, previousNodeId);
            }
            break;
        }
        }
    }

    // From here on the request is filled from the record. On a replay that means the region,
    // network profile and previous node of the first issue, not the values worked out at the top
    // of this call.
    const TunnelLeaseJournalRecord& record = attempt->record;
    TunnelConfigurationFetchInput input;
    input.accountId = record.accountId;
    input.deviceId = record.deviceId;
    input.sessionToken = record.sessionToken;
    input.tunnelAttemptId = record.journalId;
    input.platform = record.platform;
    input.egressMode = leaseEgressMode(record);
    // The exception to the rule above: the record keeps just the commitment, so the pair must come
    // from the context.
    input.dedicatedIPCredentialPair = context.dedicatedIPCredentialPair;
    input.preferredRegion =
        record.preferredRegion ? fromRawValue<VPNRegionCode>(*record.preferredRegion) : std::nullopt;
    input.networkProfile = record.networkProfile;
    input.reviewSafeClientPublicKey = attempt->identity.publicKeyBase64;
    input.previousNodeId = record.previousNodeId;

    std::optional<TunnelConfiguration> configuration;
    std::exception_ptr failure;
    try {
        platform::milestone("app: configuration requested");
        configuration = co_await fetchConfiguration(input);
        platform::milestone("app: configuration fetched");
    } catch (...) {
        // A handler may not contain co_await, so the exception is kept and the cancellation runs
        // after the handler has ended. installAndStart uses the same pattern.
        failure = std::current_exception();
    }
    if (failure) {
        // The service may have issued a lease for this attempt: ask it to forget it before giving up.
        std::optional<TunnelLeaseJournalRecord> marked;
        // If the mark cannot be stored, no cancellation is sent and the slot is left to the next
        // preparation.
        try {
            marked = leases_.markIssuancePendingCancellation(record);
        } catch (...) {
        }
        if (marked) {
            // An error here is dropped so that the caller sees why the fetch failed. Without an
            // acknowledgement the key and the marked record stay for the next preparation.
            try {
                co_await discardPreparedIssuance(cancellationBinding(*marked));
            } catch (...) {
            }
        }
        std::rethrow_exception(failure);
    }

    // A copy is completed with the details of the granted lease. installAndStart later checks this
    // binding for completeness and promotes it to the active slot.
    TunnelLeaseJournalRecord prepared = record;
    prepared.phase = Phase::prepared;
    prepared.tunnelSessionId = configuration->sessionId;
    prepared.clientIdentitySha256 = configuration->dataPlanePolicy.primary.clientIdentitySha256;
    prepared.nodeId = configuration->nodeId;
    prepared.tunnelProtocol = configuration->protocol;
    prepared.configVersion = configuration->coreProfile.configVersion;
    prepared.expiresAt = configuration->expiresAt;
    prepared.endpointBaseURLStrings.clear();
    for (const auto& url : api_->tunnelEndpointBaseURLs())
        prepared.endpointBaseURLStrings.push_back(url.absoluteString());
    prepared.endpointManifestEnvelope = api_->tunnelEndpointManifestEnvelope();
    prepared.updatedAt = Clocks::shared().wallNow();

    // The network profile is the record's, so after a replay the result states what was really
    // requested and not what this call would have asked for.
    PreparedTunnelAttempt result{std::move(*configuration), chosen, record.networkProfile, std::move(attempt->identity),
                                 std::move(prepared)};
    co_return result;
}

TunnelAttempt::IssuanceStart TunnelAttempt::beginIssuance(const TunnelConnectionContext& context,
                                                          const TunnelNetworkProfileRequest& networkProfile,
                                                          const std::optional<std::string>& previousNodeId)
{
    // Comes before the key rotation, so a refused session does not cost a new identity.
    const DeviceSession& session = completeSession(context);
    auto identity = identities_.rotate();
    TunnelLeaseJournalRecord record;
    record.version = 1;
    record.journalId = UUID::random().lowercaseString();
    record.phase = Phase::issuing;
    record.accountId = *session.accountId;
    record.deviceId = *session.deviceId;
    record.sessionToken = *session.sessionToken;
    record.clientPublicKeyBase64 = identity.publicKeyBase64;
    record.platform = attemptPlatform;
    record.egressMode = std::string(rawValue(context.egressMode));
    record.dedicatedIPCredentialCommitment = credentialCommitment(context);
    record.preferredRegion = std::string(rawValue(context.region.id));
    record.networkProfile = networkProfile;
    record.previousNodeId = previousNodeId;
    record.updatedAt = Clocks::shared().wallNow();
    try {
        // Must succeed before the service hears of the attempt. If the process ends after the
        // request, this record still holds the id and public key needed to replay or cancel it.
        leases_.journal().save(record, TunnelLeaseJournalSlot::issuance());
    } catch (...) {
        // Without a saved record nothing would point to the new key, so it is removed at once. A
        // failure to remove it is swallowed, and the throw after the inner handler passes on the
        // save error.
        try {
            identities_.deleteIdentity(identity.publicKeyBase64);
        } catch (...) {
        }
        throw;
    }
    return {std::move(identity), std::move(record)};
}

Task<void> TunnelAttempt::discardPreparedIssuance(TunnelIssuanceCancellationBinding binding)
{
    // The acknowledgement comes first because the record holds the attempt id and session needed
    // to ask again. Removing it earlier would leave nothing to retry with.
    const bool acknowledged = co_await requestCancellation(binding, api_);
    if (!acknowledged)
        throw TunnelIssuanceRecoveryError(TunnelIssuanceRecoveryError::Case::cancellationNotAcknowledged);
    // The key goes before the record. If this throws, the record still names the key and a later
    // preparation can repeat the clean-up.
    identities_.deleteIdentity(binding.clientPublicKeyBase64);
    leases_.journal().remove(TunnelLeaseJournalSlot::issuance(), binding.journalId);
    if (!leases_.issuanceIsEmpty())
        throw TunnelIssuanceRecoveryError(TunnelIssuanceRecoveryError::Case::journalCleanupNotVerified);
}

// Static, with binding and client held by value, so a cancellation under way does not depend on
// the TunnelAttempt still existing.
Task<bool> TunnelAttempt::requestCancellation(TunnelIssuanceCancellationBinding binding,
                                              std::shared_ptr<APIClient> client)
{
    // No cancellation token: a caller that gives up must not cut the service's cancellation short.
    TunnelAttemptCancellationInput input;
    input.tunnelAttemptId = binding.journalId;
    input.accountId = binding.accountId;
    input.deviceId = binding.deviceId;
    input.sessionToken = binding.sessionToken;
    // Refusals, timeouts and transport errors all become false, which callers treat as not
    // acknowledged and answer by keeping the record.
    try {
        co_await client->cancelTunnelAttempt(std::move(input));
    } catch (...) {
        co_return false;
    }
    co_return true;
}

Task<void> TunnelAttempt::retirePreviousLease()
{
    // With no active record there is no lease to retire, and the installed profile is not touched.
    if (!leases_.journal().load(TunnelLeaseJournalSlot::active()))
        co_return;
    const auto installed = co_await profiles_.loadManager();
    // A missing profile reads as invalid. That skips the stop below, but the lease is still
    // retired.
    const auto status = installed ? installed->connection()->status() : VPNStatus::invalid;
    if (status != VPNStatus::invalid && status != VPNStatus::disconnected) {
        co_await profiles_.disableOnDemand(installed);
        installed->connection()->stopVPNTunnel();
        // If this throws, the slot is not retired and the record stays active.
        co_await profiles_.waitForTunnelToStop(installed->connection(), retiredTunnelStopTimeout);
    }
    // Read again: the slot may have changed while the tunnel stopped.
    leases_.retireActiveSlot();
}

Task<void> TunnelAttempt::settlePreparedJournal(PreparedTunnelAttempt attempt)
{
    // Any failure leaves the record for the next preparation, which settles it.
    try {
        // The active slot is looked at first: a lease that has been promoted is in use and must
        // not be cancelled.
        const auto active = leases_.journal().load(TunnelLeaseJournalSlot::active());
        if (active && active->journalId == attempt.journal.journalId)
            co_return;
        const auto issuance = leases_.journal().load(TunnelLeaseJournalSlot::issuance());
        // A different id means a newer attempt owns the slot, and its record is left alone.
        if (!issuance || issuance->journalId != attempt.journal.journalId)
            co_return;
        const auto marked = leases_.markIssuancePendingCancellation(*issuance);
        co_await discardPreparedIssuance(cancellationBinding(marked));
    } catch (...) {
    }
}

Task<TunnelConfiguration> TunnelAttempt::fetchConfiguration(TunnelConfigurationFetchInput input,
                                                            CancellationToken token)
{
    // A local copy of the pointer keeps the client alive through the waits, and the loop needs no
    // other member of this object.
    auto client = api_;
    for (std::size_t repeats = 0;; ++repeats) {
        Duration wait{};
        try {
            co_return co_await client->fetchTunnelConfiguration(input, token);
        } catch (const KorvelAPIError& error) {
            // With three waits, repeats 0, 1 and 2 lead to another request and repeats 3 rethrows.
            // Other service errors are rethrown on the first pass, and exceptions of other types
            // are not caught here at all.
            if (!isNoAvailableNodeRefusal(error) || repeats >= std::size(noAvailableNodeMinimumWaits))
                throw;
            // The service's own retry-after value and this round's minimum both enter the delay.
            // The sleep itself stands outside the handler, where co_await is allowed.
            wait = std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(
                retryAfterDelayNanoseconds(error.retryAfterSeconds(), noAvailableNodeMinimumWaits[repeats])));
        }
        co_await Clocks::shared().sleep(wait, ClockKind::continuous, token);
    }
}

// Installing and starting.

Task<void> TunnelAttempt::installAndStart(PreparedTunnelAttempt attempt, TunnelConnectionContext context,
                                          CancellationToken token)
{
    const DeviceSession& session = completeSession(context);
    // Decided before anything is promoted or installed, so a rejected strategy leaves the record
    // in the issuance slot.
    const auto policy = TunnelRecoveryAttemptPolicy::fromConnectionStrategy(attempt.configuration.connectionStrategy);
    if (!policy)
        throw VPNControllerError(VPNControllerError::Case::runtimePolicyRejected);
    run_.policyAdopted(*policy);

    PendingTunnelSignal signal{
        *session.accountId,     *session.deviceId,          *session.sessionToken, attempt.configuration.sessionId,
        attempt.networkProfile, Clocks::shared().wallNow(), appVersionString(),    servicePlatform,
        context.region.id};

    // The lease becomes the active record while the tunnel host saves the profile: each waits for its own disk
    // and the start waits for both. A lease the start refuses is stored before anything is installed.
    std::optional<TunnelLeaseJournalRecord> promoted;
    // An ordinary lease meets neither condition and is promoted further down, during the save.
    // With another kill switch it is stored here and refused below, which leaves a record that
    // retirePreviousLease can find and hand to revocation.
    if (attempt.configuration.routePolicy.killSwitch != requiredKillSwitch || !attempt.journal.isCompleteLeaseBinding())
        promoted = leases_.promote(attempt.journal);

    // Encoded once and reused. This exact text later identifies the profile as this attempt's, by
    // plain string comparison in the readiness checks and in the clean-up after a failure.
    const std::string tunnelConfig = base64Json(attempt.configuration.encode());
    const std::string connectionPreferences = base64Json(attempt.preferences.encode());

    auto target = co_await profiles_.loadOrCreateManager();

    platform::TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = SharedIdentifiers::tunnelExtensionBundleIdentifier;
    protocol.serverAddress = attempt.configuration.selectedRuntime.endpoint.host;
    // Thrown before this function changes any field of the profile, and outside the try block
    // below, so no on-demand clean-up follows.
    if (attempt.configuration.routePolicy.killSwitch != requiredKillSwitch)
        throw VPNControllerError(VPNControllerError::Case::runtimePolicyRejected);
    // This is how block_on_disconnect is carried out: the system sends traffic into the tunnel
    // instead of letting it fall back to the ordinary network when the tunnel is down.
    protocol.includeAllNetworks = true;
    protocol.enforceRoutes = true;
    // True keeps local network addresses outside the tunnel, so printers and similar devices stay
    // reachable.
    protocol.excludeLocalNetworks = attempt.configuration.routePolicy.allowLocalNetwork;
    JsonValue providerConfiguration = JsonValue::object();
    providerConfiguration[tunnelConfigProviderKey] = tunnelConfig;
    providerConfiguration["connectionPreferences"] = connectionPreferences;
    // Only the public key goes into the saved profile. The private key is passed in the start
    // options by startTunnel.
    providerConfiguration["reviewSafeClientPublicKey"] = attempt.identity.publicKeyBase64;
    protocol.providerConfiguration = std::move(providerConfiguration);

    target->protocolConfiguration = std::move(protocol);
    target->localizedDescription = profileDescription();
    // Raised before the save and well before readiness notes the intent generation, so this step
    // does not look like a foreign change to its own wait.
    run_.raiseOnDemandIntentForStep(OnDemandIntent::keepDown);
    target->isEnabled = true;

    std::exception_ptr failure;
    try {
        auto saving = profiles_.disableOnDemand(target);
        // The save goes out on the loop's next turn; the record is stored after it, while the host writes.
        co_await MainThreadYield{};
        std::exception_ptr unpromoted;
        try {
            promoted = leases_.promote(attempt.journal);
        } catch (...) {
            unpromoted = std::current_exception();
        }
        // The save is awaited even when the promotion failed. Otherwise the clean-up could start
        // writing the same profile while the first write was still running.
        co_await saving;
        if (unpromoted)
            std::rethrow_exception(unpromoted);
        platform::milestone("app: profile saved");
        // Last chance to stop before the tunnel host is asked to start. The lease is active by
        // now, so a cancellation here goes through the clean-up below.
        checkCancellation(token);
        startTunnel(signal, *promoted, attempt, target);
        platform::milestone("app: start requested");
        const TunnelRuntimeSnapshot snapshot = co_await verifyStarted(target, *promoted, token);
        platform::milestone("app: journal confirmed");
        checkCancellation(token);
        co_await profiles_.applyOnDemandRules(target, tunnelConfig, attempt.preferences);
        platform::milestone("app: on-demand rules saved");
        // A cancellation that arrived while the rules were being saved still counts: the clean-up
        // switches on-demand off again and the tunnel is not marked connected.
        checkCancellation(token);
        connected_.markTunnelConnected(snapshot);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        co_await suppressOnDemandAfterFailedStart(target, tunnelConfig);
    } catch (...) {
        // The caller learns why the start failed, not why the clean-up did.
    }
    std::rethrow_exception(failure);
}

void TunnelAttempt::startTunnel(const PendingTunnelSignal& signal, const TunnelLeaseJournalRecord& record,
                                const PreparedTunnelAttempt& attempt,
                                const std::shared_ptr<platform::VPNManager>& target)
{
    // The run learns of the attempt before the host is asked to start, so status changes or an
    // exception from the start call find it already recorded.
    run_.started(Clocks::shared().wallNow(), signal);
    const DirectTunnelMaterial material{record, attempt.identity.privateKeyData};
    platform::ProviderOptions options;
    options.emplace(directMaterialOption, writeJsonBytes(material.encode()));
    target->connection()->startVPNTunnel(std::move(options));
}

Task<TunnelRuntimeSnapshot> TunnelAttempt::verifyStarted(std::shared_ptr<platform::VPNManager> target,
                                                         TunnelLeaseJournalRecord started, CancellationToken token)
{
    auto connection = target->connection();
    co_await profiles_.waitForTunnelToConnect(connection, connectTimeoutSeconds, token);
    platform::milestone("app: host seen connected");
    // The readiness snapshot's message asks for the host's journal too; the journal message alone goes only
    // when the answer left it out or the active record moved on since.
    Readiness ready = co_await awaitReadinessAndJournal(connection, readinessTimeoutSeconds, token);
    if (!revocation_.keepAnsweredDirectJournal(ready.journalAsked, ready.directJournal))
        co_await revocation_.fetchDirectJournal(connection);
    TunnelRuntimeSnapshot snapshot = std::move(ready.snapshot);

    // Reached only after readiness and the host's journal have been dealt with. An exception here
    // counts as a failed start and leads to the caller's clean-up.
    leases_.confirmStarted(started);
    co_return snapshot;
}

Task<void> TunnelAttempt::suppressOnDemandAfterFailedStart(std::shared_ptr<platform::VPNManager> target,
                                                           std::string tunnelConfig)
{
    // Needed before the comparison: the copy in memory was filled in by this attempt and would
    // match itself even if another profile had been saved since.
    co_await profiles_.reload(target);
    // A newer attempt's profile is not this attempt's to change.
    if (!run_.manager() || run_.manager() != target || tunnelConfigOf(target) != tunnelConfig)
        co_return;
    run_.raiseOnDemandIntentForStep(OnDemandIntent::keepDown);
    co_await profiles_.disableOnDemand(target);
}

// Readiness.

Task<bool> TunnelAttempt::probeDataPlane(double timeout, CancellationToken token)
{
    // The probe is copied into the coroutine, so a change made through dataPlaneProbe() or the end
    // of this object does not affect one that is running.
    const DataPlaneProbe probe = dataPlaneProbe_;
    co_return co_await probe.run(timeout, std::move(token));
}

Task<TunnelRuntimeSnapshot> TunnelAttempt::awaitReadiness(std::shared_ptr<platform::TunnelProviderSession> connection,
                                                          double timeout, CancellationToken token)
{
    Readiness ready = co_await awaitReadinessAndJournal(std::move(connection), timeout, std::move(token));
    co_return std::move(ready.snapshot);
}

Task<TunnelAttempt::Readiness>
TunnelAttempt::awaitReadinessAndJournal(std::shared_ptr<platform::TunnelProviderSession> connection, double timeout,
                                        CancellationToken token)
{
    // Holding the pointer for the whole wait keeps the reference valid and makes the deadline and
    // later readings come from the same clock.
    const std::shared_ptr<Clocks> sharedClocks = Clocks::sharedPointer();
    Clocks& clocks = *sharedClocks;
    const std::weak_ptr<const void> alive = liveness_.weak();
    // Not a number and negative values become 0, 12 stays 12 s, and infinity is cut to one day
    // below, which keeps the conversion to Duration from overflowing. With 0 the deadline has
    // passed at the first check.
    const double limit = std::isnan(timeout) ? 0.0 : std::max(timeout, 0.0);
    const Duration deadline =
        clocks.uptime() + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::min(limit, 86400.0)));

    // The attempt this wait serves, as it was at entry.
    const TunnelRun::AttemptView bound = run_.attemptView();
    const auto heldSessionId = [this]() -> std::optional<std::string> {
        const auto& held = leases_.activeLease();
        return held ? held->record.tunnelSessionId : std::nullopt;
    };
    const std::optional<std::string> boundSessionId = heldSessionId();
    const std::optional<std::string> boundTunnelConfig = tunnelConfigOf(bound.manager);

    const auto isCurrentAttempt = [&](const TunnelRun::AttemptView& now) {
        if (!bound.manager || now.manager != bound.manager || now.manager->connection() != connection)
            return false;
        if (now.accountChangeOwnsTunnel || now.onDemandIntentGeneration != bound.onDemandIntentGeneration)
            return false;
        // An attempt that held no session id at entry can never count as current, so calling this
        // without an active lease ends at the first check. The same goes for a profile without a
        // stored configuration text.
        if (!boundSessionId || heldSessionId() != boundSessionId)
            return false;
        return boundTunnelConfig && tunnelConfigOf(now.manager) == boundTunnelConfig;
    };
    const auto check = [&] {
        checkCancellation(token);
        // Must come before run_ and leases_ are used: after a suspension this object may be gone,
        // and only the local weak pointer can tell.
        if (alive.expired())
            throw CancellationError();
        const TunnelRun::AttemptView now = run_.attemptView();
        Observation seen{normalizedStatus(connection->status()), now.directAuthenticationPathGeneration,
                         connection->connectedDate()};
        // Connecting and disconnected are not in this list; the loop goes on waiting for them
        // until the deadline.
        if (!isCurrentAttempt(now) || now.disconnectWasRequested || seen.status == VPNStatus::invalid ||
            seen.status == VPNStatus::disconnecting)
            throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
        // Tested last, so an attempt that is both interrupted and out of time is reported as
        // interrupted.
        if (clocks.uptime() >= deadline)
            throw VPNControllerError(VPNControllerError::Case::dataPlaneAuthenticationFailed);
        return seen;
    };
    const auto remaining = [&] { return secondsOf(deadline - clocks.uptime()); };
    const auto pause = [&]() -> Task<void> {
        // With 2 s left it sleeps 150 ms, with 60 ms left only 60 ms, and past the deadline not at
        // all, so the next check reports the timeout promptly.
        const Duration left = deadline - clocks.uptime();
        co_await clocks.sleep(std::clamp(left, Duration::zero(), readinessPause), ClockKind::uptime, token);
    };

    check();
    for (;;) {
        const Observation first = check();
        publication_.waitingForTunnel();
        if (first.status != VPNStatus::connected) {
            co_await pause();
            continue;
        }
        if (remaining() <= 0)
            throw VPNControllerError(VPNControllerError::Case::dataPlaneAuthenticationFailed);
        // With 12 s left the probe gets 2.5 s; with 0.8 s left it gets 0.8 s. The test above keeps
        // zero or negative timeouts away from it.
        const bool probed = co_await probeDataPlane(std::min(remaining(), probeTimeoutSeconds), token);
        platform::milestone(probed ? "app: probe answered" : "app: probe unanswered");
        // Also the liveness test after the suspension, so it has to precede any use of
        // publication_.
        const Observation second = check();
        // For example, generation 4 before the probe and 5 after it discards even a positive
        // answer. The next round starts without a pause.
        if (second.status != VPNStatus::connected || second.pathGeneration != first.pathGeneration ||
            second.connectedDate != first.connectedDate) {
            // The tunnel moved while the probe ran: its answer proves nothing about this path.
            publication_.waitingForTunnel();
            continue;
        }
        if (!probed) {
            co_await pause();
            continue;
        }
        if (remaining() <= 0)
            throw VPNControllerError(VPNControllerError::Case::dataPlaneAuthenticationFailed);
        std::optional<TunnelRuntimeSnapshot> snapshot;
        std::optional<JsonValue> directJournal;
        TunnelProviderDiagnosticsRequest request;
        try {
            // The journal request is optional. Without one the message asks for the snapshot
            // alone, and the result says so through its empty journalAsked.
            if (const auto read = revocation_.directJournalRead())
                request.journal = read->request;
            const Bytes reply = co_await profiles_.exchangeProviderMessage(
                connection, writeJsonBytes(request.encode()), std::min(remaining(), diagnosticsTimeoutSeconds));
            const JsonValue json = parseJson(reply);
            snapshot = TunnelRuntimeSnapshot::decode(json);
            // A reply without this member is not an error. The snapshot still counts, and
            // verifyStarted decides whether to fetch the journal separately.
            if (const JsonValue* journal =
                    JsonObjectReader(json).find(DirectTunnelJournalRequest::diagnosticsReplyMember))
                directJournal = *journal;
        } catch (...) {
            // No snapshot this round.
        }
        // Runs before isRuntimeReady, which reads the ledger. The second look already matched the
        // first, so comparing with either one proves the same connection across the whole round.
        const Observation third = check();
        if (third.status == VPNStatus::connected && third.pathGeneration == first.pathGeneration &&
            third.connectedDate == second.connectedDate && snapshot && isRuntimeReady(*snapshot)) {
            Readiness ready{*snapshot, request.journal, std::move(directJournal)};
            platform::milestone("app: runtime ready");
            co_return ready;
        }
        publication_.waitingForTunnel();
        // Nothing is carried over from a failed round: the next one probes again and asks for a
        // new snapshot.
        co_await pause();
    }
}

bool TunnelAttempt::isRuntimeReady(const TunnelRuntimeSnapshot& snapshot) const
{
    // A host still reporting an earlier lease can be running and authenticated too, so the
    // identity is tested first, and a snapshot without one is refused.
    if (!snapshot.identity || !leases_.namesActiveLease(*snapshot.identity))
        return false;
    return snapshot.authenticatedDataPlane && snapshot.status == "running";
}

} // namespace korvel
