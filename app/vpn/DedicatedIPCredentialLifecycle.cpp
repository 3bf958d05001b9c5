/*
 * Claims, authorisations and rotations share one path: an operation is stored, runPendingOperation
 * obtains and redeems a grant for it, and completeRedemption checks the answer and either commits
 * the credential or parks the result until its revocation receipt is terminal. A later call that
 * finds a stored operation goes through settlePendingOperation, which resumes from whatever had
 * been saved. Device recovery is stored in its own field, is looked at before any operation, and
 * ends in completeDeviceRecovery. Revocation uses no grant and deletes the bundle once its receipt
 * is terminal. Each write names the generation of the bundle it replaces, so a step must pass on
 * the bundle it has just written, not the one it read earlier.
 */
#include "app/vpn/DedicatedIPCredentialLifecycle.h"

#include "shared/credentials/DedicatedIPCredentialStoreError.h"
#include "shared/credentials/DedicatedIPTimestamp.h"
#include "shared/models/KorvelAPIError.h"

#include "platform/concurrency/Clocks.h"
#include "platform/types/UUID.h"

#include <limits>

namespace korvel {

namespace {

using Purpose = DedicatedIPCredentialOperationPurpose;
using LifecycleCase = DedicatedIPCredentialLifecycleError::Case;

// Seconds of authorisation that usableCredentialPair demands beyond the present moment.
constexpr double usableMargin = 15;
// Seconds a saved grant must still have for settlement to redeem it. The comparison is strict: 16
// s left is redeemed, exactly 15 s is not.
constexpr double grantRedeemMargin = 15;

DedicatedIPCredentialLifecycleError lifecycleError(LifecycleCase c)
{
    return DedicatedIPCredentialLifecycleError(c);
}

Date lifecycleNow()
{
    return Clocks::shared().wallNow();
}

// Rethrows the stored exception, since its type can be examined only in a handler. Kind, status
// code and service code must all match; a null pointer or any other exception type gives false.
bool isRequestFailed(const std::exception_ptr& error, std::int64_t statusCode, std::string_view code)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const KorvelAPIError& e) {
        return e.kind() == KorvelAPIError::Case::requestFailed && e.statusCode() == statusCode && e.code() == code;
    } catch (...) {
        return false;
    }
}

// Works on its own copy, so the state set here reaches the caller of the operation but not the
// status already stored.
DedicatedIPStatus withState(DedicatedIPStatus status, DedicatedIPAssignmentState state)
{
    status.state = state;
    return status;
}

} // namespace

DedicatedIPCredentialLifecycle::DedicatedIPCredentialLifecycle(std::shared_ptr<DedicatedIPCredentialAPI> api,
                                                               DedicatedIPCredentialStore& storage)
    : api_(std::move(api)), storage_(storage)
{
}

DedicatedIPCredentialLifecycle::DedicatedIPCredentialLifecycle(std::shared_ptr<DedicatedIPCredentialAPI> api)
    : DedicatedIPCredentialLifecycle(std::move(api), DedicatedIPCredentialStore::keychain())
{
}

// The environment comes from the API object, so one account has a separate bundle for each
// environment it is used in.
DedicatedIPCredentialScope DedicatedIPCredentialLifecycle::scopeFor(const std::string& accountId) const
{
    return DedicatedIPCredentialScope(accountId, api_->dedicatedIPCredentialEnvironment());
}

// For steps that cannot start from nothing: an absent bundle becomes credentialMissing, where
// claim and recoverDeviceAccess create one instead.
DedicatedIPCredentialBundle DedicatedIPCredentialLifecycle::loadBundle(const DedicatedIPCredentialScope& scope) const
{
    auto bundle = storage_.load(scope);
    if (!bundle)
        throw lifecycleError(LifecycleCase::credentialMissing);
    return *bundle;
}

DedicatedIPCredentialPair
DedicatedIPCredentialLifecycle::redemptionPair(const DedicatedIPCredentialBundle& bundle,
                                               const DedicatedIPCredentialOperation& operation)
{
    // A rotation replaces the credential and keeps the licence secret. Until completeRedemption
    // commits, bundle.pair is still the old pair, so the new one has to be put together here.
    if (operation.purpose == Purpose::rotate && operation.nextCredential) {
        return DedicatedIPCredentialPair::checked(*operation.nextCredential, bundle.pair.licenseSecret);
    }
    return bundle.pair;
}

// This answer makes a pending authorisation turn into a rotation; see rotateForCredentialRecovery.
bool DedicatedIPCredentialLifecycle::isCredentialRecoveryRequired(const std::exception_ptr& error)
{
    return isRequestFailed(error, 409, "dedicated_ip_credential_recovery_required");
}

DedicatedIPCredentialOperation DedicatedIPCredentialLifecycle::makeOperation(Purpose purpose, VPNRegionCode region)
{
    // A revocation is sent with the pair alone, so it carries no nonce, request key or secrets,
    // just the region and start time.
    if (purpose == Purpose::revoke) {
        return DedicatedIPCredentialOperation::make(purpose, region, std::nullopt, std::nullopt, std::nullopt,
                                                    std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                    std::nullopt, false, lifecycleNow());
    }
    // The secrets and the key are drawn once and stored with the operation. A repeated grant
    // request passes the same operation again and so repeats the same values; drawing new ones on
    // a retry would make it a different request.
    std::string grantNonce = DedicatedIPCredentialPair::canonicalRandomSecret();
    std::optional<std::string> transferSecret;
    if (purpose == Purpose::claim)
        transferSecret = DedicatedIPCredentialPair::canonicalRandomSecret();
    std::string requestKey = "dip." + std::string(rawValue(purpose)) + "." + UUID::random().lowercaseString();
    std::optional<std::string> nextCredential;
    // The next credential exists only inside the operation until the rotation commits, so losing
    // the operation loses the credential.
    if (purpose == Purpose::rotate)
        nextCredential = DedicatedIPCredentialPair::canonicalRandomSecret();
    const Date startedAt = lifecycleNow();
    return DedicatedIPCredentialOperation::make(purpose, region, std::move(grantNonce), std::move(transferSecret),
                                                std::move(requestKey), std::move(nextCredential), std::nullopt,
                                                std::nullopt, std::nullopt, std::nullopt, false, startedAt);
}

// MARK: Queries

Task<std::optional<DedicatedIPCredentialPair>>
DedicatedIPCredentialLifecycle::usableCredentialPair(std::string accountId)
{
    const auto scope = scopeFor(accountId);
    const auto bundle = storage_.load(scope);
    // A missing bundle and an unusable one give the same empty answer; the caller cannot tell them
    // apart here.
    if (!bundle || !bundle->isUsable(lifecycleNow(), usableMargin))
        co_return std::nullopt;
    co_return bundle->pair;
}

Task<std::optional<VPNRegionCode>> DedicatedIPCredentialLifecycle::storedRegion(std::string accountId)
{
    const auto scope = scopeFor(accountId);
    const auto bundle = storage_.load(scope);
    if (!bundle)
        co_return std::nullopt;
    co_return bundle->recoveryRegion();
}

Task<bool> DedicatedIPCredentialLifecycle::hasPendingDeviceRecovery(std::string accountId)
{
    const auto scope = scopeFor(accountId);
    const auto bundle = storage_.load(scope);
    co_return bundle && bundle->deviceRecovery.has_value();
}

// MARK: Device recovery

Task<DedicatedIPStatus> DedicatedIPCredentialLifecycle::recoverDeviceAccess(DedicatedIPCredentialAccountContext context)
{
    const auto scope = scopeFor(context.accountId);
    // A recovery already stored is resumed with its own pair and request key. Generating a new
    // pair at this point would abandon one the service may have accepted.
    const auto bundle = storage_.createIfMissing(scope);
    if (bundle.deviceRecovery)
        co_return co_await completeDeviceRecovery(bundle, scope, context);

    // Recovery replaces everything stored, pending work included: it is the user's way out of any state.
    auto pair = DedicatedIPCredentialPair::generate();
    std::string requestKey = "dip.recover." + UUID::random().lowercaseString();
    // The new bundle is numbered one above the one it replaces, for example 5 over 4, and replace
    // is told to expect 4. Region, credential generation and expiry are left empty until the
    // service has confirmed them.
    auto recovering =
        DedicatedIPCredentialBundle::make(bundle.generation + 1, scope, std::move(pair), std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt, DedicatedIPDeviceRecovery{std::move(requestKey)});
    // This write comes before the request: if the request fails or the app stops, the next call
    // finds deviceRecovery and sends the same pair and key again.
    storage_.replace(recovering, scope, bundle.generation);
    co_return co_await completeDeviceRecovery(recovering, scope, context);
}

// Sends the stored recovery, checks its revocation receipt, then proves the pair by authorising it
// before anything is committed. On every failure the stored bundle keeps deviceRecovery, so the
// step can be run again from the start.
Task<DedicatedIPStatus> DedicatedIPCredentialLifecycle::completeDeviceRecovery(
    DedicatedIPCredentialBundle bundle, DedicatedIPCredentialScope scope, DedicatedIPCredentialAccountContext context)
{
    if (!bundle.deviceRecovery)
        throw lifecycleError(LifecycleCase::operationConflict);
    const auto response =
        co_await api_->recoverDedicatedIPDeviceAccess(context, bundle.pair, bundle.deviceRecovery->requestKey);
    // A recovery replaces the credential, so its runtime revocation carries the rotation's id.
    const std::string expectedId = bundle.pair.runtimeRevocationOperationId(Purpose::rotate);
    // Both generations count from 1, so 0 or a negative number is no valid answer.
    if (response.credentialGeneration < 1 || response.licenseGeneration < 1) {
        throw lifecycleError(LifecycleCase::responseInvalid);
    }
    if (response.runtimeRevocation.operationId != expectedId ||
        !response.runtimeRevocation.isValidDesiredSetReceipt()) {
        throw lifecycleError(LifecycleCase::responseInvalid);
    }
    // A valid receipt that is not yet terminal is not an error in the answer. The caller is told
    // to come back, and the recovery stays stored for that.
    if (!response.runtimeRevocation.isTerminalDesiredSetReceipt()) {
        throw lifecycleError(LifecycleCase::deviceRecoveryPending);
    }
    // This grant belongs to no stored operation. The status it yields must agree with the recovery
    // answer on generation and region, otherwise the two describe different credentials.
    const auto status = co_await authorizePair(bundle.pair, context, response.region);
    if (!status.isValidCredentialProtocolStatus(lifecycleNow()))
        throw lifecycleError(LifecycleCase::responseInvalid);
    if (status.credentialGeneration != response.credentialGeneration) {
        throw lifecycleError(LifecycleCase::responseInvalid);
    }
    if (!status.assignment || status.assignment->region != response.region) {
        throw lifecycleError(LifecycleCase::responseInvalid);
    }
    // The commit leaves out both the operation and deviceRecovery, which is what ends the recovery
    // for later calls.
    auto completed = DedicatedIPCredentialBundle::make(bundle.generation + 1, scope, bundle.pair, response.region,
                                                       response.credentialGeneration, status.authorizationExpiresAt,
                                                       std::nullopt, std::nullopt);
    storage_.replace(completed, scope, bundle.generation);
    co_return status;
}

// MARK: Claim, reclaim and authorisation

Task<DedicatedIPStatus> DedicatedIPCredentialLifecycle::claim(DedicatedIPCredentialAccountContext context,
                                                              VPNRegionCode region)
{
    const auto scope = scopeFor(context.accountId);
    auto bundle = storage_.createIfMissing(scope);
    if (bundle.deviceRecovery)
        co_return co_await completeDeviceRecovery(bundle, scope, context);
    if (bundle.operation) {
        // Older work is finished first and its status is returned in place of the new request.
        // That status belongs to the region stored in the operation, which may differ from the
        // region passed in.
        auto settled = co_await settlePendingOperation(bundle, scope, context);
        if (settled)
            co_return *settled;
        bundle = loadBundle(scope);
    }
    // A credential generation means a claim has already been committed, so the existing credential
    // is authorised rather than claimed twice.
    if (bundle.credentialGeneration)
        co_return co_await beginAuthorization(context, region, scope, bundle);
    auto pending =
        bundle.replacing(std::nullopt, std::nullopt, std::nullopt, std::nullopt, makeOperation(Purpose::claim, region));
    storage_.replace(pending, scope, bundle.generation);
    co_return co_await runPendingOperation(pending, scope, context, false);
}

// Claims the region with a fresh pair when the stored credential cannot be carried on. With no
// bundle, or with an uncommitted one whose region is unknown or the same, it leaves the work to
// claim.
Task<DedicatedIPStatus> DedicatedIPCredentialLifecycle::reclaimAssignment(DedicatedIPCredentialAccountContext context,
                                                                          VPNRegionCode region)
{
    const auto scope = scopeFor(context.accountId);
    const auto loaded = storage_.load(scope);
    if (!loaded)
        co_return co_await claim(context, region);
    const auto bundle = *loaded;

    if (bundle.deviceRecovery) {
        std::optional<DedicatedIPStatus> recovered;
        // The exception is carried out of the handler because co_await is not allowed inside a
        // catch block, and the paths below need it.
        std::exception_ptr failure;
        try {
            recovered = co_await completeDeviceRecovery(bundle, scope, context);
        } catch (...) {
            failure = std::current_exception();
        }
        if (recovered)
            co_return *recovered;
        // Only "no recoverable assignment" turns into a fresh claim; everything else reaches the caller.
        if (!isRequestFailed(failure, 409, "dedicated_ip_recoverable_assignment_missing")) {
            std::rethrow_exception(failure);
        }
    } else {
        // An unfinished claim for the same region is left to claim, which settles it with its
        // stored pair. An unfinished claim for another region, or a committed credential, falls
        // through to a new pair.
        const auto known = bundle.recoveryRegion();
        if (!bundle.credentialGeneration && (!known || *known == region))
            co_return co_await claim(context, region);
    }

    // Drops the old pair and any pending operation or recovery. The generation is the one read at
    // the start, so a write made by another operation during the await above makes the replace
    // fail.
    auto pending = DedicatedIPCredentialBundle::make(bundle.generation + 1, scope,
                                                     DedicatedIPCredentialPair::generate(), std::nullopt, std::nullopt,
                                                     std::nullopt, makeOperation(Purpose::claim, region), std::nullopt);
    storage_.replace(pending, scope, bundle.generation);
    co_return co_await runPendingOperation(pending, scope, context, false);
}

// Needs a stored bundle, unlike claim. Pending work takes precedence, and its status is returned
// instead of a new authorisation.
Task<DedicatedIPStatus> DedicatedIPCredentialLifecycle::authorize(DedicatedIPCredentialAccountContext context,
                                                                  VPNRegionCode region)
{
    const auto scope = scopeFor(context.accountId);
    auto bundle = loadBundle(scope);
    if (bundle.deviceRecovery)
        co_return co_await completeDeviceRecovery(bundle, scope, context);
    if (bundle.operation) {
        auto settled = co_await settlePendingOperation(bundle, scope, context);
        if (settled)
            co_return *settled;
        bundle = loadBundle(scope);
    }
    co_return co_await beginAuthorization(context, region, scope, bundle);
}

// MARK: Rotation and revocation

Task<DedicatedIPStatus> DedicatedIPCredentialLifecycle::rotate(DedicatedIPCredentialAccountContext context,
                                                               VPNRegionCode region)
{
    const auto scope = scopeFor(context.accountId);
    auto bundle = loadBundle(scope);
    if (bundle.deviceRecovery)
        co_return co_await completeDeviceRecovery(bundle, scope, context);
    if (bundle.operation) {
        auto settled = co_await settlePendingOperation(bundle, scope, context);
        if (settled)
            co_return *settled;
        bundle = loadBundle(scope);
    }
    // Completion compares the service's generation with the stored one plus one, so a rotation
    // without a stored generation could never be accepted.
    if (!bundle.credentialGeneration)
        throw lifecycleError(LifecycleCase::credentialMissing);
    auto pending = bundle.replacing(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    makeOperation(Purpose::rotate, region));
    storage_.replace(pending, scope, bundle.generation);
    co_return co_await runPendingOperation(pending, scope, context, false);
}

// Unlike the other operations, this goes on after finishing older work: the credential that
// results from that work is the one to revoke.
Task<DedicatedIPCredentialRevokeResponse>
DedicatedIPCredentialLifecycle::revoke(DedicatedIPCredentialAccountContext context, VPNRegionCode region)
{
    const auto scope = scopeFor(context.accountId);
    auto bundle = loadBundle(scope);
    if (bundle.deviceRecovery) {
        // The recovered status is not needed, but the recovery must be committed first. If it is
        // still pending, the exception ends the revocation here.
        co_await completeDeviceRecovery(bundle, scope, context);
        bundle = loadBundle(scope);
    }
    if (bundle.operation && bundle.operation->purpose != Purpose::revoke) {
        // Settling can succeed and still leave the operation stored, when its receipt is not yet
        // terminal. The bundle is therefore read again, and an operation that remains stops the
        // revocation.
        co_await settlePendingOperation(bundle, scope, context);
        bundle = loadBundle(scope);
        if (bundle.operation && bundle.operation->purpose != Purpose::revoke) {
            throw lifecycleError(LifecycleCase::operationConflict);
        }
    }
    // A revocation stored by an earlier call is reused, so repeated calls send the same pair
    // without another write.
    if (!bundle.operation) {
        auto pending = bundle.replacing(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                        makeOperation(Purpose::revoke, region));
        storage_.replace(pending, scope, bundle.generation);
        // The removal below must name the generation just written, not the one that was read.
        bundle = pending;
    }
    auto response = co_await api_->revokeDedicatedIPCredential(bundle.pair);
    // Until the receipt is terminal, the bundle stays, since its pair is needed to ask again. The
    // response goes to the caller in both cases.
    if (response.runtimeRevocation && response.runtimeRevocation->isTerminalDesiredSetReceipt()) {
        storage_.remove(scope, bundle.generation);
    }
    co_return response;
}

Task<void> DedicatedIPCredentialLifecycle::removeAllCredentials(std::string accountId)
{
    storage_.removeAllKnownScopes(accountId);
    co_return;
}

// MARK: Grant issuance

Task<DedicatedIPStatus> DedicatedIPCredentialLifecycle::beginAuthorization(DedicatedIPCredentialAccountContext context,
                                                                           VPNRegionCode region,
                                                                           DedicatedIPCredentialScope scope,
                                                                           DedicatedIPCredentialBundle bundle)
{
    if (bundle.operation)
        throw lifecycleError(LifecycleCase::operationConflict);
    // The four empty arguments leave pair, region, generation and expiry as they are; only the
    // operation is set.
    auto written = bundle.replacing(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    makeOperation(Purpose::authorize, region));
    storage_.replace(written, scope, bundle.generation);
    co_return co_await runPendingOperation(written, scope, context, false);
}

// Drives a stored claim, authorisation or rotation from grant to committed result. The bundle
// passed in must be the one now in the store, because the first write expects its generation.
Task<DedicatedIPStatus> DedicatedIPCredentialLifecycle::runPendingOperation(DedicatedIPCredentialBundle bundle,
                                                                            DedicatedIPCredentialScope scope,
                                                                            DedicatedIPCredentialAccountContext context,
                                                                            bool forceNewGrant)
{
    if (!bundle.operation || bundle.operation->purpose == Purpose::revoke) {
        throw lifecycleError(LifecycleCase::operationConflict);
    }
    auto op = *bundle.operation;
    auto current = bundle;
    // A grant already recorded is redeemed as it is, unless the caller has decided that it is
    // spent or too old.
    if (forceNewGrant || !op.grant) {
        const auto answer = co_await api_->issueDedicatedIPCredentialGrant(
            context.accountId, context.deviceId, context.sessionToken, op.purpose, op.region, bundle.pair, op);
        op = op.recordingGrant(answer.grant, answer.grantExpiresAt, answer.authorizationExpiresAt);
        // The grant is saved before it is redeemed. If the answer to the redemption is lost,
        // settlement still has the grant and the expiry it must match.
        current = bundle.replacing(std::nullopt, std::nullopt, std::nullopt, std::nullopt, op);
        storage_.replace(current, scope, bundle.generation);
    }

    std::exception_ptr failure;
    try {
        // A rotation presents the old pair together with the next credential. Failures of
        // completeRedemption are caught here too, and apart from the recovery case below they are
        // rethrown unchanged.
        const auto status = co_await api_->redeemDedicatedIPCredentialGrant(*op.grant, current.pair, op.nextCredential);
        co_return co_await completeRedemption(status, current, scope, false, true);
    } catch (...) {
        failure = std::current_exception();
    }
    // Only an authorisation is turned into a rotation. The rotation started here fails this test
    // itself, so the two cannot call each other endlessly.
    if (op.purpose == Purpose::authorize && isCredentialRecoveryRequired(failure)) {
        co_return co_await rotateForCredentialRecovery(current, scope, context);
    }
    std::rethrow_exception(failure);
}

// MARK: Redemption and settlement

Task<DedicatedIPStatus> DedicatedIPCredentialLifecycle::completeRedemption(DedicatedIPStatus status,
                                                                           DedicatedIPCredentialBundle bundle,
                                                                           DedicatedIPCredentialScope scope,
                                                                           bool allowExpiredAuthorization,
                                                                           bool fromGrantRedemption)
{
    const auto invalid = [] { return lifecycleError(LifecycleCase::responseInvalid); };
    if (!status.conformsToCredentialProtocol())
        throw invalid();
    const bool current = isUnexpiredTimestamp(status.authorizationExpiresAt, lifecycleNow(), 0);
    if (!current && !allowExpiredAuthorization)
        throw invalid();
    if (!status.credentialGeneration || !status.authorizationExpiresAt || !bundle.operation)
        throw invalid();
    const auto op = *bundle.operation;
    if (!status.assignment || status.assignment->region != op.region)
        throw invalid();
    // A status obtained by recovery came from another grant, whose expiry authorizePair has
    // already compared, so the recorded one does not apply to it.
    if (fromGrantRedemption &&
        (!op.grantAuthorizationExpiresAt || *op.grantAuthorizationExpiresAt != *status.authorizationExpiresAt)) {
        throw invalid();
    }
    const auto pair = redemptionPair(bundle, op);
    const std::int64_t generation = *status.credentialGeneration;
    // The generation must follow from the stored one. With 3 stored, an authorisation must report
    // 3 and a rotation 4; a claim needs none stored and must report 1.
    switch (op.purpose) {
    case Purpose::claim:
        if (bundle.credentialGeneration || generation != 1)
            throw invalid();
        break;
    case Purpose::authorize:
        if (bundle.credentialGeneration != generation || status.runtimeRevocation)
            throw invalid();
        break;
    case Purpose::rotate:
        // The maximum is tested before the addition, because signed overflow is undefined
        // behaviour.
        if (!bundle.credentialGeneration || *bundle.credentialGeneration == std::numeric_limits<std::int64_t>::max() ||
            generation != *bundle.credentialGeneration + 1) {
            throw invalid();
        }
        break;
    case Purpose::revoke:
        throw lifecycleError(LifecycleCase::operationConflict);
    }

    bool commit = true;
    if (op.purpose != Purpose::authorize) {
        // For a rotation the id comes from the pair with the next credential, not from the stored
        // pair.
        const std::string id = pair.runtimeRevocationOperationId(op.purpose);
        const auto& receipt = status.runtimeRevocation;
        if (!receipt || receipt->operationId != id || !receipt->isValidDesiredSetReceipt())
            throw invalid();
        if (receipt->isTerminalDesiredSetReceipt()) {
            // An expired authorisation is accepted only if the status itself confirms this
            // revocation.
            if (!current && !status.confirmsRuntimeRevocation(id))
                throw invalid();
        } else {
            commit = false;
        }
    }

    if (commit) {
        // Here a rotation's next credential becomes the stored pair. Passing no operation ends the
        // pending work.
        auto committed =
            bundle.replacing(pair, status.assignment->region, generation, status.authorizationExpiresAt, std::nullopt);
        storage_.replace(committed, scope, bundle.generation);
        // A result that expired while waiting is still committed, but reported as suspended
        // because the pair needs a new authorisation first.
        co_return current ? status : withState(status, DedicatedIPAssignmentState::suspended);
    }
    // The runtimes have not acknowledged the revocation yet: keep the result and finish on a later settlement.
    auto recorded = op.recordingResult(status, !fromGrantRedemption);
    auto waiting = bundle.replacing(std::nullopt, std::nullopt, std::nullopt, std::nullopt, recorded);
    storage_.replace(waiting, scope, bundle.generation);
    co_return withState(status, DedicatedIPAssignmentState::provisioning);
}

// Resumes a stored operation at the furthest point it reached: a parked result, a saved grant, a
// pair the service may know, or a new grant. It returns empty only when nothing is pending.
Task<std::optional<DedicatedIPStatus>> DedicatedIPCredentialLifecycle::settlePendingOperation(
    DedicatedIPCredentialBundle bundle, DedicatedIPCredentialScope scope, DedicatedIPCredentialAccountContext context)
{
    if (!bundle.operation)
        co_return std::nullopt;
    const auto op = *bundle.operation;

    // A pending revocation always ends in an exception, even on success, so that the caller does
    // not carry on with a credential that is gone.
    if (op.purpose == Purpose::revoke) {
        const auto response = co_await api_->revokeDedicatedIPCredential(bundle.pair);
        if (!response.runtimeRevocation)
            throw lifecycleError(LifecycleCase::responseInvalid);
        if (!response.runtimeRevocation->isTerminalDesiredSetReceipt()) {
            throw DedicatedIPCredentialLifecycleError::revocationPending(*response.runtimeRevocation);
        }
        storage_.remove(scope, bundle.generation);
        throw lifecycleError(LifecycleCase::revocationCompleted);
    }

    // The redemption has already succeeded, so only the receipt is fetched again and put into the
    // saved status. Expiry is tolerated because the runtimes may take longer than the
    // authorisation lasts.
    if (op.resultStatus) {
        const auto pair = redemptionPair(bundle, op);
        const std::string id = pair.runtimeRevocationOperationId(op.purpose);
        auto receipt = co_await api_->fetchDedicatedIPCredentialRevocationStatus(id, op.purpose, pair);
        auto status = *op.resultStatus;
        status.runtimeRevocation = std::move(receipt);
        co_return co_await completeRedemption(status, bundle, scope, true, !op.resultAuthorizationRecovered);
    }

    bool recover = false;
    if (op.grant && op.grantExpiresAt) {
        // A timestamp that cannot be parsed is treated like a grant that is too old.
        const auto expiry = parseDedicatedIPTimestamp(*op.grantExpiresAt);
        if (expiry && expiry->timeIntervalSince(lifecycleNow()) > grantRedeemMargin) {
            std::exception_ptr failure;
            try {
                const auto status =
                    co_await api_->redeemDedicatedIPCredentialGrant(*op.grant, bundle.pair, op.nextCredential);
                co_return co_await completeRedemption(status, bundle, scope, false, true);
            } catch (...) {
                failure = std::current_exception();
            }
            // An authorisation that failed for another reason simply gets a new grant below. A
            // failed claim or rotation may have taken effect with its answer lost, so its pair is
            // tried first.
            if (op.purpose == Purpose::authorize) {
                if (isCredentialRecoveryRequired(failure)) {
                    co_return co_await rotateForCredentialRecovery(bundle, scope, context);
                }
            } else {
                recover = true;
            }
        } else {
            recover = true;
        }
    } else {
        recover = true;
    }

    // Recovery needs a pair the service may already know: the claim's pair or the rotation's next one.
    std::optional<DedicatedIPCredentialPair> recoveryPair;
    if (recover) {
        if (op.purpose == Purpose::claim) {
            recoveryPair = bundle.pair;
        } else if (op.purpose == Purpose::rotate && op.nextCredential) {
            // A next credential that does not form a valid pair leaves recoveryPair empty, and the
            // operation goes on to a new grant.
            try {
                recoveryPair = DedicatedIPCredentialPair::checked(*op.nextCredential, bundle.pair.licenseSecret);
            } catch (const DedicatedIPCredentialStoreError&) {
            }
        }
    }
    if (recoveryPair) {
        std::optional<DedicatedIPStatus> recovered;
        try {
            // If the service accepts the pair, the claim or rotation did take effect. The receipt
            // is fetched separately because completeRedemption requires the one for the original
            // purpose.
            auto status = co_await authorizePair(*recoveryPair, context, op.region);
            const std::string id = recoveryPair->runtimeRevocationOperationId(op.purpose);
            status.runtimeRevocation =
                co_await api_->fetchDedicatedIPCredentialRevocationStatus(id, op.purpose, *recoveryPair);
            recovered = std::move(status);
        } catch (...) {
            // Reissue below.
        }
        // This stands outside the try block, so a recovered status that fails its checks reaches
        // the caller instead of causing a new grant.
        if (recovered)
            co_return co_await completeRedemption(*recovered, bundle, scope, false, false);
    }
    // The old grant is ignored, but the operation keeps its request key, nonce and next
    // credential.
    co_return co_await runPendingOperation(bundle, scope, context, true);
}

// Authorises a pair without touching the store, so that recovery can test one before committing
// it. The operation made here is not saved; callers check generation and region themselves.
Task<DedicatedIPStatus> DedicatedIPCredentialLifecycle::authorizePair(DedicatedIPCredentialPair pair,
                                                                      DedicatedIPCredentialAccountContext context,
                                                                      VPNRegionCode region)
{
    const auto op = makeOperation(Purpose::authorize, region);
    const auto answer = co_await api_->issueDedicatedIPCredentialGrant(
        context.accountId, context.deviceId, context.sessionToken, Purpose::authorize, op.region, pair, op);
    auto status = co_await api_->redeemDedicatedIPCredentialGrant(answer.grant, pair, std::nullopt);
    // The redeemed status must carry the expiry announced with this grant.
    if (!status.authorizationExpiresAt || *status.authorizationExpiresAt != answer.authorizationExpiresAt) {
        throw lifecycleError(LifecycleCase::responseInvalid);
    }
    co_return status;
}

// Replaces the refused authorisation with a rotation for the same region. From this write on the
// stored work is the rotation, so a failure afterwards is settled as a rotation by the next call.
Task<DedicatedIPStatus> DedicatedIPCredentialLifecycle::rotateForCredentialRecovery(
    DedicatedIPCredentialBundle bundle, DedicatedIPCredentialScope scope, DedicatedIPCredentialAccountContext context)
{
    if (!bundle.operation || bundle.operation->purpose != Purpose::authorize || !bundle.credentialGeneration) {
        throw lifecycleError(LifecycleCase::operationConflict);
    }
    auto written = bundle.replacing(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    makeOperation(Purpose::rotate, bundle.operation->region));
    storage_.replace(written, scope, bundle.generation);
    co_return co_await runPendingOperation(written, scope, context, false);
}

} // namespace korvel
