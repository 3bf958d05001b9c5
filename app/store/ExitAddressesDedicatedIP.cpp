// The dedicated-IP operations: status refresh and reconciliation with this device's stored credential,
// device recovery, claim, rotation and revocation. Each runs under a lease of kind dedicatedIP; after every
// await it publishes nothing more once the credentials changed (binding first) or its lease is no longer
// current (lease second). Outcomes are notices, never texts.
#include "app/store/CommercialLeases.h"
#include "app/store/ExitAddresses.h"
#include "shared/credentials/DedicatedIPCredentialResponses.h"

#include "app/vpn/DedicatedIPCredentialLifecycle.h"
#include "shared/api/ExitAddressStatusAPI.h"
#include "shared/models/KorvelAPIError.h"

namespace korvel {

namespace {

using LE = DedicatedIPCredentialLifecycleError;

// Rethrows to sort the stored exception by type, so the pointer must not be null. An exception of
// another type gives none.
std::optional<LE> lifecycleError(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const LE& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

// Needs the status and the code together: a 409 with a different code is false and ends in
// refreshFailed.
bool isRecoveryPendingAnswer(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const KorvelAPIError& e) {
        return e.kind() == KorvelAPIError::Case::requestFailed && e.statusCode() == 409 &&
               e.code() == "dedicated_ip_credential_recovery_pending";
    } catch (...) {
        return false;
    }
}

// includingAttention makes needs_attention count as well. A fetched status is judged with it, a
// published one after a failed refresh without it, so such a failure keeps a restoring status but
// drops one that needs attention.
bool isDeliveryInProgress(const std::optional<DedicatedIPDelivery>& delivery, bool includingAttention)
{
    if (!delivery)
        return false;
    return delivery->state == "provisioning" || delivery->state == "restoring" ||
           (includingAttention && delivery->state == "needs_attention");
}

DedicatedIPCredentialAccountContext credentialContext(const DeviceSessionContext& session)
{
    return DedicatedIPCredentialAccountContext{session.accountId, session.deviceId, session.sessionToken};
}

} // namespace

// After a change of credentials the busy flag may already belong to an operation of the new ones,
// so an old operation must leave it alone.
void ExitAddresses::closeDedicatedIPOperation(const AccountStateRefreshBinding& binding)
{
    if (credentials_.refreshBinding() == binding)
        isDedicatedIPLoading = false;
}

// Callers can return at once on false, because the busy flag has been dealt with here.
// closeDedicatedIPOperation() compares the binding again, as it may have changed while the lease
// was being checked.
Task<bool> ExitAddresses::mayPublish(AccountStateRefreshBinding binding, CommercialOperationLease lease)
{
    if (credentials_.refreshBinding() != binding)
        co_return false;
    auto current = isLeaseCurrent(coordinator_, lease);
    if (co_await current)
        co_return true;
    closeDedicatedIPOperation(binding);
    co_return false;
}

// Publishes no notice in any case, so a caller that gets none just returns false. A throw from the
// store passes to the caller's own try block.
Task<std::optional<VPNRegionCode>> ExitAddresses::heldCredentialRegion(DeviceSessionContext session,
                                                                       AccountStateRefreshBinding binding,
                                                                       CommercialOperationLease lease)
{
    auto regionStep = lifecycle_->storedRegion(session.accountId);
    auto storedRegion = co_await regionStep;
    if (!storedRegion) {
        closeDedicatedIPOperation(binding);
        co_return std::nullopt;
    }
    auto current = mayPublish(binding, lease);
    if (!co_await current)
        co_return std::nullopt;
    co_return storedRegion;
}

Task<void> ExitAddresses::refreshDedicatedIPStatus()
{
    auto begin = beginLease(coordinator_, CommercialOperationKind::dedicatedIP, credentials_.commercialBinding());
    auto lease = co_await begin;
    if (!lease)
        co_return;
    auto body = refreshDedicatedIPStatus(*lease);
    co_await body;
    // Given back before the private-IP refresh, which runs without a lease, so the lease isn't
    // held during that request.
    auto finish = finishLease(coordinator_, *lease);
    co_await finish;
    auto privateIP = refreshPrivateIPStatus();
    co_await privateIP;
}

Task<void> ExitAddresses::refreshDedicatedIPStatus(CommercialOperationLease lease)
{
    // A missing session is handled before the lease check: without a session the published status
    // is dropped, whoever holds the lease.
    auto session = credentials_.deviceSession();
    if (!session) {
        resetDedicatedIPState();
        co_return;
    }
    auto current = isLeaseCurrent(coordinator_, lease);
    if (!co_await current)
        co_return;
    auto binding = credentials_.refreshBinding();
    isDedicatedIPLoading = true;
    dedicatedIPNotice = std::nullopt;
    auto& lifecycle = *lifecycle_;
    auto context = credentialContext(*session);

    // Failures are kept in a pointer and handled after the try block, since co_await isn't allowed
    // inside a catch handler.
    std::exception_ptr failure;
    std::optional<DedicatedIPStatus> fetched;
    std::optional<DedicatedIPStatus> result;
    try {
        auto request = api_->fetchDedicatedIPStatus(session->accountId, session->deviceId, session->sessionToken);
        fetched = co_await request;
        auto regionStep = lifecycle.storedRegion(session->accountId);
        std::optional<VPNRegionCode> storedRegion = co_await regionStep;
        // Refers into fetched, which therefore must not be assigned again before the last use of
        // f.
        const auto& f = *fetched;
        // These states leave the credential alone: the fetched status is published as it came.
        // needs_attention counts as a delivery in progress here.
        if (f.state == DedicatedIPAssignmentState::notEntitled || isDeliveryInProgress(f.delivery, true)) {
            result = f;
        } else if (f.assignment && (f.state == DedicatedIPAssignmentState::provisioning ||
                                    f.state == DedicatedIPAssignmentState::active ||
                                    f.state == DedicatedIPAssignmentState::suspended)) {
            // This device already holding the address's credential renews it: a reclaim would replace the
            // credential, and the service would end the tunnels that use the old one. A renewal that fails (the
            // service no longer binds this credential, say) reclaims as before.
            std::optional<DedicatedIPStatus> renewed;
            bool renewalFailed = false;
            // An empty storedRegion never equals the assigned region. So a device with no
            // credential, with one for another region or without a usable pair skips the renewal
            // and goes to the reclaim.
            if (storedRegion == f.assignment->region) {
                auto usable = lifecycle.usableCredentialPair(session->accountId);
                if (co_await usable) {
                    try {
                        auto authorize = lifecycle.authorize(context, *storedRegion);
                        renewed = co_await authorize;
                    } catch (...) {
                        renewalFailed = true;
                    }
                }
            }
            // The renewal took time, and a reclaim replaces the credential at the service, so it
            // must not start once the credentials have changed or the lease is gone.
            if (renewalFailed) {
                auto stillCurrent = mayPublish(binding, lease);
                if (!co_await stillCurrent)
                    co_return;
            }
            if (renewed) {
                result = std::move(renewed);
            } else {
                auto reclaim = lifecycle.reclaimAssignment(context, f.assignment->region);
                result = co_await reclaim;
            }
        } else {
            // Reached without a renewable assignment, for example when the address is unassigned
            // or releasing. A device recovery begun earlier is taken up first, before the stored
            // credential is considered.
            auto pendingStep = lifecycle.hasPendingDeviceRecovery(session->accountId);
            bool pendingRecovery = co_await pendingStep;
            if (pendingRecovery) {
                auto recover = lifecycle.recoverDeviceAccess(context);
                result = co_await recover;
            } else if (!storedRegion) {
                result = f;
            } else {
                // There is no assignment to renew, yet this device still holds a credential, so
                // authorising it decides the status.
                std::exception_ptr authorizeFailure;
                try {
                    auto authorize = lifecycle.authorize(context, *storedRegion);
                    result = co_await authorize;
                } catch (...) {
                    authorizeFailure = std::current_exception();
                }
                // With locationLocked set and no assignment the fetched status is published; with
                // locationLocked false the failure is rethrown to the outer handler and ends in
                // failDedicatedIPRefresh().
                if (authorizeFailure) {
                    auto stillCurrent = mayPublish(binding, lease);
                    if (!co_await stillCurrent)
                        co_return;
                    // A locked location without an assignment keeps what the service reported.
                    if (!(f.locationLocked && !f.assignment))
                        std::rethrow_exception(authorizeFailure);
                    result = f;
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto fail = failDedicatedIPRefresh(failure, lease, binding);
        co_await fail;
        co_return;
    }

    auto stillCurrent = mayPublish(binding, lease);
    if (!co_await stillCurrent)
        co_return;
    // Each path to this point has set result. The delivery published is the one the status request
    // reported, even when the rest of the status came from a credential step.
    DedicatedIPStatus published = *result;
    published.delivery = fetched->delivery;
    applyDedicatedIPStatus(published);
    closeDedicatedIPOperation(binding);
}

Task<void> ExitAddresses::failDedicatedIPRefresh(std::exception_ptr error, CommercialOperationLease lease,
                                                 AccountStateRefreshBinding binding)
{
    auto current = mayPublish(binding, lease);
    if (!co_await current)
        co_return;
    auto lifecycleFailure = lifecycleError(error);
    // A completed revocation is an ending and not an error: the state is reset and no notice is
    // shown.
    if (lifecycleFailure && lifecycleFailure->kind() == LE::Case::revocationCompleted) {
        resetDedicatedIPState();
    } else if (lifecycleFailure && lifecycleFailure->kind() == LE::Case::deviceRecoveryPending) {
        // Keeps the published status but leaves the dedicated mode while the recovery is pending.
        if (selectedEgressMode.get() == DedicatedIPEgressMode::dedicated) {
            selectedEgressMode = DedicatedIPEgressMode::shared;
        }
        dedicatedIPNotice = DedicatedIPOperationNotice::recoveryPending;
    } else if (lifecycleFailure && lifecycleFailure->kind() == LE::Case::revocationPending &&
               lifecycleFailure->receipt()) {
        applyDedicatedIPRuntimeRevocation(*lifecycleFailure->receipt());
    } else {
        // A refresh that fails during provisioning or restoring keeps the last known status, so
        // the progress stays visible. Otherwise the state is reset, which also clears the notice;
        // that is why the notice is set afterwards. A revocationPending error without a receipt
        // ends up here too.
        const auto& published = dedicatedIPStatus.get();
        if (!(published && isDeliveryInProgress(published->delivery, false)))
            resetDedicatedIPState();
        dedicatedIPNotice = isRecoveryPendingAnswer(error) ? DedicatedIPOperationNotice::recoveryPending
                                                           : DedicatedIPOperationNotice::refreshFailed;
    }
    closeDedicatedIPOperation(binding);
}

// True means that a follow-up refresh was run, which includes a recovery that is still pending. It
// doesn't mean that the address is usable again.
Task<bool> ExitAddresses::recoverDedicatedIPCredential()
{
    auto session = credentials_.deviceSession();
    if (!session)
        co_return false;
    auto begin = beginLease(coordinator_, CommercialOperationKind::dedicatedIP, credentials_.commercialBinding());
    auto lease = co_await begin;
    if (!lease)
        co_return false;
    auto binding = credentials_.refreshBinding();
    isDedicatedIPLoading = true;
    dedicatedIPNotice = std::nullopt;
    // Changes the mode and not the stored choice, so applyDedicatedIPStatus() can select the
    // address again when the recovered status grants it.
    if (selectedEgressMode.get() == DedicatedIPEgressMode::dedicated)
        selectedEgressMode = DedicatedIPEgressMode::shared;

    bool followUp = false;
    std::optional<DedicatedIPStatus> recovered;
    std::exception_ptr failure;
    try {
        auto recover = lifecycle_->recoverDeviceAccess(credentialContext(*session));
        recovered = co_await recover;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        if (credentials_.refreshBinding() == binding) {
            auto current = isLeaseCurrent(coordinator_, *lease);
            if (co_await current) {
                applyDedicatedIPStatus(*recovered);
                followUp = true;
            }
            closeDedicatedIPOperation(binding);
        }
    } else if (credentials_.refreshBinding() == binding) {
        auto lifecycleFailure = lifecycleError(failure);
        if (lifecycleFailure && lifecycleFailure->kind() == LE::Case::deviceRecoveryPending) {
            dedicatedIPNotice = DedicatedIPOperationNotice::recoveryPending;
            followUp = true;
        } else {
            dedicatedIPNotice = DedicatedIPOperationNotice::refreshFailed;
        }
        closeDedicatedIPOperation(binding);
    }
    // The lease is given back before the follow-up, because refreshDedicatedIPStatus() begins one
    // of its own.
    auto finish = finishLease(coordinator_, *lease);
    co_await finish;
    if (!followUp)
        co_return false;
    auto refresh = refreshDedicatedIPStatus();
    co_await refresh;
    co_return true;
}

// ---- Claim, rotation and revocation ----

Task<bool> ExitAddresses::runDedicatedIPCommand(std::function<Task<bool>(CommercialOperationLease)> body)
{
    auto begin = beginLease(coordinator_, CommercialOperationKind::dedicatedIP, credentials_.commercialBinding());
    auto lease = co_await begin;
    if (!lease)
        co_return false;
    // finishLease() is reached when the body returns, so a body has to turn a failing service call
    // into a result instead of letting it throw.
    auto run = body(*lease);
    bool result = co_await run;
    auto finish = finishLease(coordinator_, *lease);
    co_await finish;
    co_return result;
}

Task<bool> ExitAddresses::claimDedicatedIP(VPNRegion region)
{
    // The lambda isn't a coroutine itself. It hands back the task of runClaim(), whose parameters
    // are held in that coroutine's own frame.
    auto command = runDedicatedIPCommand(
        [this, region](CommercialOperationLease lease) { return runClaim(region, std::move(lease)); });
    co_return co_await command;
}

Task<bool> ExitAddresses::rotateDedicatedIPCredential()
{
    auto command = runDedicatedIPCommand([this](CommercialOperationLease lease) { return runRotation(lease); });
    co_return co_await command;
}

Task<bool> ExitAddresses::revokeDedicatedIPCredential()
{
    auto command = runDedicatedIPCommand([this](CommercialOperationLease lease) { return runRevocation(lease); });
    co_return co_await command;
}

Task<bool> ExitAddresses::runClaim(VPNRegion region, CommercialOperationLease lease)
{
    auto current = isLeaseCurrent(coordinator_, lease);
    if (!co_await current)
        co_return false;
    auto session = credentials_.deviceSession();
    // A claim needs a published status that says unassigned, so some status must have been applied
    // before. The region must also report an available node: healthy with a count of 1 passes,
    // healthy with 0 or no count ends in claimFailed before a request is sent.
    bool claimable = session && (region.status == NodeStatus::healthy || region.status == NodeStatus::degraded) &&
                     region.availableNodeCount && *region.availableNodeCount >= 1 && dedicatedIPStatus.get() &&
                     dedicatedIPStatus.get()->state == DedicatedIPAssignmentState::unassigned;
    if (!claimable) {
        dedicatedIPNotice = DedicatedIPOperationNotice::claimFailed;
        co_return false;
    }
    auto binding = credentials_.refreshBinding();
    isDedicatedIPLoading = true;
    dedicatedIPNotice = std::nullopt;

    std::optional<DedicatedIPStatus> claimed;
    try {
        auto claim = lifecycle_->claim(credentialContext(*session), region.id);
        claimed = co_await claim;
    } catch (...) {
    }
    // Checked before the result is looked at, so neither a success nor a failure is published for
    // changed credentials.
    auto stillCurrent = mayPublish(binding, lease);
    if (!co_await stillCurrent)
        co_return false;
    if (!claimed) {
        dedicatedIPNotice = DedicatedIPOperationNotice::claimFailed;
        closeDedicatedIPOperation(binding);
        co_return false;
    }
    applyDedicatedIPStatus(*claimed);
    // Set after applying, which may leave a notice of its own or clear the present one.
    dedicatedIPNotice = DedicatedIPOperationNotice::assignmentRequested;
    closeDedicatedIPOperation(binding);
    co_return true;
}

Task<bool> ExitAddresses::runRotation(CommercialOperationLease lease)
{
    auto current = isLeaseCurrent(coordinator_, lease);
    if (!co_await current)
        co_return false;
    auto session = credentials_.deviceSession();
    if (!session)
        co_return false;
    auto binding = credentials_.refreshBinding();
    isDedicatedIPLoading = true;
    dedicatedIPNotice = std::nullopt;

    std::optional<DedicatedIPStatus> rotated;
    bool failed = false;
    try {
        auto held = heldCredentialRegion(*session, binding, lease);
        auto storedRegion = co_await held;
        // heldCredentialRegion() has already cleared the busy flag where that was due, so nothing
        // is left to do.
        if (!storedRegion)
            co_return false;
        auto rotate = lifecycle_->rotate(credentialContext(*session), *storedRegion);
        rotated = co_await rotate;
    } catch (...) {
        failed = true;
    }
    auto stillCurrent = mayPublish(binding, lease);
    if (!co_await stillCurrent)
        co_return false;
    if (failed) {
        dedicatedIPNotice = DedicatedIPOperationNotice::refreshFailed;
        closeDedicatedIPOperation(binding);
        co_return false;
    }
    applyDedicatedIPStatus(*rotated);
    closeDedicatedIPOperation(binding);
    co_return true;
}

// True covers a revocation that is done and one that is still under way; the latter shows as a
// published status in the releasing state.
Task<bool> ExitAddresses::runRevocation(CommercialOperationLease lease)
{
    auto current = isLeaseCurrent(coordinator_, lease);
    if (!co_await current)
        co_return false;
    auto session = credentials_.deviceSession();
    if (!session)
        co_return false;
    auto binding = credentials_.refreshBinding();
    isDedicatedIPLoading = true;
    dedicatedIPNotice = std::nullopt;

    std::optional<DedicatedIPCredentialRevokeResponse> response;
    std::exception_ptr failure;
    try {
        auto held = heldCredentialRegion(*session, binding, lease);
        auto storedRegion = co_await held;
        if (!storedRegion)
            co_return false;
        auto revoke = lifecycle_->revoke(credentialContext(*session), *storedRegion);
        response = co_await revoke;
    } catch (...) {
        failure = std::current_exception();
    }
    auto stillCurrent = mayPublish(binding, lease);
    if (!co_await stillCurrent)
        co_return false;
    if (failure) {
        auto lifecycleFailure = lifecycleError(failure);
        // revocationPending arrives as an exception but can carry a receipt, and with one it is
        // published as releasing. Without the receipt it counts as a failure.
        if (lifecycleFailure && lifecycleFailure->kind() == LE::Case::revocationPending &&
            lifecycleFailure->receipt()) {
            applyDedicatedIPRuntimeRevocation(*lifecycleFailure->receipt());
            closeDedicatedIPOperation(binding);
            co_return true;
        }
        if (lifecycleFailure && lifecycleFailure->kind() == LE::Case::revocationCompleted) {
            resetDedicatedIPState();
            closeDedicatedIPOperation(binding);
            co_return true;
        }
        dedicatedIPNotice = DedicatedIPOperationNotice::refreshFailed;
        closeDedicatedIPOperation(binding);
        co_return false;
    }
    if (!response->runtimeRevocation) {
        closeDedicatedIPOperation(binding);
        co_return false;
    }
    const auto& receipt = *response->runtimeRevocation;
    // A valid receipt with converged or not_applicable resets the state at once. Any other
    // convergence, or a receipt that isn't valid, marks the published status as releasing. Either
    // way a dedicated choice falls back to shared.
    if (receipt.isValidDesiredSetReceipt() &&
        (receipt.runtimeConvergence == "converged" || receipt.runtimeConvergence == "not_applicable")) {
        resetDedicatedIPState();
    } else {
        applyDedicatedIPRuntimeRevocation(receipt);
    }
    closeDedicatedIPOperation(binding);
    co_return true;
}

// Takes no lease and reads no session: the account is named by the caller, and nothing is
// published. The caller learns of a failure from the result alone.
Task<bool> ExitAddresses::removeAccountCredentials(std::string accountId)
{
    try {
        auto removal = lifecycle_->removeAllCredentials(std::move(accountId));
        co_await removal;
    } catch (...) {
        co_return false;
    }
    co_return true;
}

} // namespace korvel
