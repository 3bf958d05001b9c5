#pragma once

#include "app/vpn/DedicatedIPCredentialLifecycleError.h"
#include "shared/api/DedicatedIPCredentialAPI.h"
#include "shared/credentials/DedicatedIPCredentialAccountContext.h"
#include "shared/credentials/DedicatedIPCredentialBundle.h"
#include "shared/credentials/DedicatedIPCredentialResponses.h"
#include "shared/credentials/DedicatedIPCredentialScope.h"
#include "shared/credentials/DedicatedIPCredentialStore.h"
#include "shared/credentials/DedicatedIPStatus.h"
#include "shared/models/VPNRegion.h"

#include "platform/concurrency/Task.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace korvel {

// Obtains, recovers, renews, replaces and revokes the device's dedicated-IP credential with the service.
// Holds no credential state: every operation reads the scope's bundle, talks to the service and writes the
// bundle back with the store's generation check. Pending work is written before the first request for it,
// so an interrupted operation is finished by the next one on the same scope. Main thread only; operations
// interleave at their awaits, and of two writers that read the same bundle only the first one succeeds.
class DedicatedIPCredentialLifecycle {
public:
    DedicatedIPCredentialLifecycle(std::shared_ptr<DedicatedIPCredentialAPI> api, DedicatedIPCredentialStore& storage);
    // Over the shared keychain store.
    explicit DedicatedIPCredentialLifecycle(std::shared_ptr<DedicatedIPCredentialAPI> api);

    // The pair a tunnel request may present now: authorised, nothing pending, more than 15 s left.
    Task<std::optional<DedicatedIPCredentialPair>> usableCredentialPair(std::string accountId);
    Task<std::optional<VPNRegionCode>> storedRegion(std::string accountId);
    Task<bool> hasPendingDeviceRecovery(std::string accountId);

    Task<DedicatedIPStatus> recoverDeviceAccess(DedicatedIPCredentialAccountContext context);
    Task<DedicatedIPStatus> claim(DedicatedIPCredentialAccountContext context, VPNRegionCode region);
    Task<DedicatedIPStatus> reclaimAssignment(DedicatedIPCredentialAccountContext context, VPNRegionCode region);
    Task<DedicatedIPStatus> authorize(DedicatedIPCredentialAccountContext context, VPNRegionCode region);
    Task<DedicatedIPStatus> rotate(DedicatedIPCredentialAccountContext context, VPNRegionCode region);
    Task<DedicatedIPCredentialRevokeResponse> revoke(DedicatedIPCredentialAccountContext context, VPNRegionCode region);
    // Deletes the account's bundles of every service environment; asks the service nothing.
    Task<void> removeAllCredentials(std::string accountId);

    // The pair a redemption of the operation presents: for a rotation the next credential with the licence
    // secret, otherwise the bundle's pair. Throws invalidBundle.
    static DedicatedIPCredentialPair redemptionPair(const DedicatedIPCredentialBundle& bundle,
                                                    const DedicatedIPCredentialOperation& operation);
    // 409 with "dedicated_ip_credential_recovery_required".
    static bool isCredentialRecoveryRequired(const std::exception_ptr& error);
    // A new pending operation with fresh secrets and request key.
    static DedicatedIPCredentialOperation makeOperation(DedicatedIPCredentialOperationPurpose purpose,
                                                        VPNRegionCode region);

    // Internal steps, public for the tests that drive them one by one.
    Task<DedicatedIPStatus> completeDeviceRecovery(DedicatedIPCredentialBundle bundle, DedicatedIPCredentialScope scope,
                                                   DedicatedIPCredentialAccountContext context);
    Task<DedicatedIPStatus> beginAuthorization(DedicatedIPCredentialAccountContext context, VPNRegionCode region,
                                               DedicatedIPCredentialScope scope, DedicatedIPCredentialBundle bundle);
    Task<std::optional<DedicatedIPStatus>> settlePendingOperation(DedicatedIPCredentialBundle bundle,
                                                                  DedicatedIPCredentialScope scope,
                                                                  DedicatedIPCredentialAccountContext context);
    Task<DedicatedIPStatus> authorizePair(DedicatedIPCredentialPair pair, DedicatedIPCredentialAccountContext context,
                                          VPNRegionCode region);
    Task<DedicatedIPStatus> runPendingOperation(DedicatedIPCredentialBundle bundle, DedicatedIPCredentialScope scope,
                                                DedicatedIPCredentialAccountContext context, bool forceNewGrant);
    Task<DedicatedIPStatus> rotateForCredentialRecovery(DedicatedIPCredentialBundle bundle,
                                                        DedicatedIPCredentialScope scope,
                                                        DedicatedIPCredentialAccountContext context);
    Task<DedicatedIPStatus> completeRedemption(DedicatedIPStatus status, DedicatedIPCredentialBundle bundle,
                                               DedicatedIPCredentialScope scope, bool allowExpiredAuthorization,
                                               bool fromGrantRedemption);
    DedicatedIPCredentialBundle loadBundle(const DedicatedIPCredentialScope& scope) const;

private:
    DedicatedIPCredentialScope scopeFor(const std::string& accountId) const;

    std::shared_ptr<DedicatedIPCredentialAPI> api_;
    DedicatedIPCredentialStore& storage_;
};

} // namespace korvel
