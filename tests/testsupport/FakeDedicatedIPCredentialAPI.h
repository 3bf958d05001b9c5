#pragma once

#include "shared/api/DedicatedIPCredentialAPI.h"
#include "shared/credentials/DedicatedIPCredentialAccountContext.h"
#include "shared/credentials/DedicatedIPCredentialOperation.h"
#include "shared/credentials/DedicatedIPCredentialPair.h"
#include "shared/credentials/DedicatedIPCredentialResponses.h"
#include "shared/credentials/DedicatedIPStatus.h"

#include "platform/types/Date.h"

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// A scripted dedicated-IP service. By default it behaves like a well-behaved service: it issues grants
// (valid for 300 s, authorisations for an hour, both from Clocks::shared()), redeems them with the credential
// generation the purpose calls for and a receipt for the redeeming pair's operation id, and answers
// revocations and recoveries with receipts in `convergence`. Tests change single answers with the queued
// edits, make a call fail, or hold a call on virtual time (ManualClocks) to interleave two operations.
class FakeDedicatedIPCredentialAPI final : public DedicatedIPCredentialAPI {
public:
    enum class Call { recover, issue, redeem, revoke, revocationStatus };

    std::string dedicatedIPCredentialEnvironment() override { return environment; }
    Task<DedicatedIPDeviceRecoveryResponse> recoverDedicatedIPDeviceAccess(DedicatedIPCredentialAccountContext context,
                                                                           DedicatedIPCredentialPair pair,
                                                                           std::string requestKey,
                                                                           CancellationToken token = {}) override;
    Task<DedicatedIPCredentialGrantResponse>
    issueDedicatedIPCredentialGrant(std::string accountId, std::string deviceId, std::string sessionToken,
                                    DedicatedIPCredentialOperationPurpose purpose, VPNRegionCode region,
                                    DedicatedIPCredentialPair pair, DedicatedIPCredentialOperation operation,
                                    CancellationToken token = {}) override;
    Task<DedicatedIPStatus> redeemDedicatedIPCredentialGrant(std::string grant, DedicatedIPCredentialPair pair,
                                                             std::optional<std::string> nextCredential,
                                                             CancellationToken token = {}) override;
    Task<DedicatedIPCredentialRevokeResponse> revokeDedicatedIPCredential(DedicatedIPCredentialPair pair,
                                                                          CancellationToken token = {}) override;
    Task<DedicatedIPRuntimeRevocation>
    fetchDedicatedIPCredentialRevocationStatus(std::string operationId, DedicatedIPCredentialOperationPurpose purpose,
                                               DedicatedIPCredentialPair pair, CancellationToken token = {}) override;

    // The next call of that kind throws the error (before touching the service state).
    void failNext(Call call, std::exception_ptr error);
    // The next call of that kind takes effect at the service, but its answer is lost: the error is thrown.
    void loseNextAnswer(Call call, std::exception_ptr error);
    // The next call of that kind waits this long on the shared clocks before it runs.
    void delayNext(Call call, Duration delay);

    // A well-formed status of the credential protocol, as the service would send it.
    static DedicatedIPStatus makeStatus(VPNRegionCode region, std::int64_t credentialGeneration,
                                        std::string authorizationExpiresAt);
    static DedicatedIPRuntimeRevocation makeReceipt(std::string operationId, const std::string& convergence);

    std::string environment = "https://api.example.com";
    // Service state: the generation of the bound credential and the region of the assignment.
    std::int64_t serviceGeneration = 0;
    VPNRegionCode assignmentRegion = VPNRegionCode::tokyo;
    // The credential the service has bound; authorisations and rotations of any other are refused.
    std::optional<std::string> boundCredential;
    // runtimeConvergence of the receipts the default answers carry.
    std::string convergence = "converged";

    // Edits applied, first in first out, to the default answers.
    std::deque<std::function<void(DedicatedIPDeviceRecoveryResponse&)>> recoverEdits;
    std::deque<std::function<void(DedicatedIPCredentialGrantResponse&)>> issueEdits;
    std::deque<std::function<void(DedicatedIPStatus&)>> redeemEdits;
    std::deque<std::function<void(DedicatedIPCredentialRevokeResponse&)>> revokeEdits;
    std::deque<std::function<void(DedicatedIPRuntimeRevocation&)>> receiptEdits;

    struct Recovery {
        DedicatedIPCredentialAccountContext context;
        DedicatedIPCredentialPair pair;
        std::string requestKey;
    };
    struct Issue {
        DedicatedIPCredentialOperationPurpose purpose;
        VPNRegionCode region;
        DedicatedIPCredentialPair pair;
        DedicatedIPCredentialOperation operation;
    };
    struct Redemption {
        std::string grant;
        DedicatedIPCredentialPair pair;
        std::optional<std::string> nextCredential;
    };
    struct StatusQuery {
        std::string operationId;
        DedicatedIPCredentialOperationPurpose purpose;
        DedicatedIPCredentialPair pair;
    };
    std::vector<Call> calls;
    std::vector<Recovery> recoveries;
    std::vector<Issue> issues;
    std::vector<Redemption> redemptions;
    std::vector<DedicatedIPCredentialPair> revocations;
    std::vector<StatusQuery> statusQueries;

    std::size_t count(Call call) const;

private:
    Task<void> enter(Call call, CancellationToken token);
    void leave(Call call);

    std::map<Call, std::deque<std::exception_ptr>> failures_;
    std::map<Call, std::deque<Duration>> delays_;
    std::map<Call, std::deque<std::exception_ptr>> lostAnswers_;
    std::map<std::string, DedicatedIPStatus> redeemed_;
    struct GrantRecord {
        Issue issue;
        std::string authorizationExpiresAt;
    };
    std::map<std::string, GrantRecord> grants_;
    int grantCounter_ = 0;
};

} // namespace korvel
