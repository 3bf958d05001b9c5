/*
 * Abstract interface for issuing, redeeming, revoking and recovering dedicated-IP credentials. A
 * grant is issued for a purpose, a region and a credential pair, and a grant is later redeemed
 * together with a pair to obtain a DedicatedIPStatus. Revocation is a separate call, and its
 * progress is asked for by operation id and purpose. These calls answer through Tasks and accept a
 * cancellation token.
 */
#pragma once

#include "shared/credentials/DedicatedIPCredentialAccountContext.h"
#include "shared/credentials/DedicatedIPCredentialOperation.h"
#include "shared/credentials/DedicatedIPCredentialPair.h"
#include "shared/credentials/DedicatedIPCredentialResponses.h"
#include "shared/credentials/DedicatedIPRuntimeRevocation.h"
#include "shared/credentials/DedicatedIPStatus.h"
#include "shared/models/VPNRegion.h"

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"

#include <optional>
#include <string>

namespace korvel {

// The calls through which the dedicated-IP credential lifecycle reaches the service.
class DedicatedIPCredentialAPI {
public:
    // Lets an implementation be destroyed through a pointer to this interface.
    virtual ~DedicatedIPCredentialAPI() = default;

    virtual std::string dedicatedIPCredentialEnvironment() = 0;
    // Arguments are taken by value so that a coroutine implementation owns them across its
    // suspensions. Default arguments follow the static type, so an override has to repeat the
    // token's default.
    virtual Task<DedicatedIPDeviceRecoveryResponse>
    recoverDedicatedIPDeviceAccess(DedicatedIPCredentialAccountContext context, DedicatedIPCredentialPair pair,
                                   std::string requestKey, CancellationToken token = {}) = 0;
    virtual Task<DedicatedIPCredentialGrantResponse>
    issueDedicatedIPCredentialGrant(std::string accountId, std::string deviceId, std::string sessionToken,
                                    DedicatedIPCredentialOperationPurpose purpose, VPNRegionCode region,
                                    DedicatedIPCredentialPair pair, DedicatedIPCredentialOperation operation,
                                    CancellationToken token = {}) = 0;
    virtual Task<DedicatedIPStatus> redeemDedicatedIPCredentialGrant(std::string grant, DedicatedIPCredentialPair pair,
                                                                     std::optional<std::string> nextCredential,
                                                                     CancellationToken token = {}) = 0;
    virtual Task<DedicatedIPCredentialRevokeResponse> revokeDedicatedIPCredential(DedicatedIPCredentialPair pair,
                                                                                  CancellationToken token = {}) = 0;
    // The request needs both the operation id and the purpose, so a caller has to keep them until
    // it asks.
    virtual Task<DedicatedIPRuntimeRevocation>
    fetchDedicatedIPCredentialRevocationStatus(std::string operationId, DedicatedIPCredentialOperationPurpose purpose,
                                               DedicatedIPCredentialPair pair, CancellationToken token = {}) = 0;
};

} // namespace korvel
