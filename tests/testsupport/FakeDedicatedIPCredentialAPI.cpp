/*
 * Answers the dedicated-IP credential calls in memory, from public fields a test can set and
 * inspect. Each coroutine first passes through enter, which logs the call and may hold or fail it,
 * then records its arguments and builds a default answer. One queued edit may alter that answer,
 * and leave may throw in place of returning it. Issuing stores grants that redemption looks up,
 * and redemption stores its answers for repeats. The bound credential, generation and region carry
 * over from one call to the next. Nothing here locks, so overlapping calls must interleave on one
 * thread.
 */
#include "tests/testsupport/FakeDedicatedIPCredentialAPI.h"

#include "shared/models/KorvelAPIError.h"

#include "platform/concurrency/Clocks.h"
#include "platform/text/Text.h"

namespace korvel {

namespace {

using Purpose = DedicatedIPCredentialOperationPurpose;

// Reads the shared clock at the time of the call, so expiry texts follow virtual time: at
// 12:00:00, in(300) names 12:05:00.
std::string in(double seconds)
{
    return text::formatISO8601(Clocks::shared().wallNow().addingSeconds(seconds), false);
}

// Uses up one edit per answer. An empty function is used up too but changes nothing, so queueing
// an empty one and then a real one alters only the second answer.
template <class T> void applyEdit(std::deque<std::function<void(T&)>>& edits, T& value)
{
    if (edits.empty())
        return;
    // Moved out and popped before it runs, so an edit may itself queue another edit on the same
    // deque.
    auto edit = std::move(edits.front());
    edits.pop_front();
    if (edit)
        edit(value);
}

} // namespace

// Errors queue up per kind: two queued for issue fail the next two issue calls and let the third
// through. The pointer must not be null, because it is rethrown as it stands.
void FakeDedicatedIPCredentialAPI::failNext(Call call, std::exception_ptr error)
{
    failures_[call].push_back(std::move(error));
}

void FakeDedicatedIPCredentialAPI::loseNextAnswer(Call call, std::exception_ptr error)
{
    lostAnswers_[call].push_back(std::move(error));
}

// Has to run last in a call, once state is stored and the edit is used up, so that a retry meets
// the effects of the lost call. A call refused earlier never gets here and leaves the queued error
// for a later one.
void FakeDedicatedIPCredentialAPI::leave(Call call)
{
    auto& lost = lostAnswers_[call];
    if (lost.empty())
        return;
    auto error = lost.front();
    lost.pop_front();
    std::rethrow_exception(error);
}

void FakeDedicatedIPCredentialAPI::delayNext(Call call, Duration delay)
{
    delays_[call].push_back(delay);
}

// Counts what enter logged, so calls that failed or are still being held are included.
std::size_t FakeDedicatedIPCredentialAPI::count(Call call) const
{
    std::size_t n = 0;
    for (auto c : calls)
        n += c == call ? 1 : 0;
    return n;
}

Task<void> FakeDedicatedIPCredentialAPI::enter(Call call, CancellationToken token)
{
    // Logged before any wait, so a test can see that a held call has arrived.
    calls.push_back(call);
    auto& delays = delays_[call];
    if (!delays.empty()) {
        const auto delay = delays.front();
        // Removed before suspending; otherwise a second call of the same kind arriving meanwhile
        // would take the same delay.
        delays.pop_front();
        co_await Clocks::shared().sleep(delay, token);
    }
    // Looked up after the wait, so an error queued while the call is held still hits it.
    auto& failures = failures_[call];
    if (!failures.empty()) {
        auto error = failures.front();
        failures.pop_front();
        std::rethrow_exception(error);
    }
}

// City and country are fixed texts that do not follow the region, so tests should compare the
// region itself.
DedicatedIPStatus FakeDedicatedIPCredentialAPI::makeStatus(VPNRegionCode region, std::int64_t credentialGeneration,
                                                           std::string authorizationExpiresAt)
{
    DedicatedIPStatus s;
    s.schemaVersion = 2;
    s.feature = "dedicated_ip";
    s.state = DedicatedIPAssignmentState::active;
    s.locationLocked = true;
    s.privacy.crowdAnonymity = "single_credential_exit";
    s.privacy.allocationLinkage = "credential_commitment_separated";
    s.privacy.credentialRecovery = "device_secure_storage_required";
    s.privacy.customerDisclosureRequired = true;
    s.privacy.zeroKnowledgeClaimed = false;
    s.assignment = DedicatedIPAssignmentSummary{region, "City", "JP"};
    s.authorizationExpiresAt = std::move(authorizationExpiresAt);
    s.credentialGeneration = credentialGeneration;
    return s;
}

// The number after the operation id is 0 for "not_applicable" and 1 for any other text, so
// "converged" gives 1.
DedicatedIPRuntimeRevocation FakeDedicatedIPCredentialAPI::makeReceipt(std::string operationId,
                                                                       const std::string& convergence)
{
    return DedicatedIPRuntimeRevocation{std::move(operationId), convergence == "not_applicable" ? 0 : 1, convergence,
                                        "desired_set_only", false};
}

Task<DedicatedIPDeviceRecoveryResponse>
FakeDedicatedIPCredentialAPI::recoverDedicatedIPDeviceAccess(DedicatedIPCredentialAccountContext context,
                                                             DedicatedIPCredentialPair pair, std::string requestKey,
                                                             CancellationToken token)
{
    co_await enter(Call::recover, token);
    recoveries.push_back({context, pair, requestKey});
    // Recovery rebinds without comparing the old credential, and each call counts: generation 1
    // becomes 2, then 3, even with the same request key.
    serviceGeneration += 1;
    boundCredential = pair.credential;
    DedicatedIPDeviceRecoveryResponse response;
    response.region = assignmentRegion;
    response.credentialGeneration = serviceGeneration;
    response.licenseGeneration = 1;
    response.authorizationExpiresAt = in(3600);
    response.paidUntil = in(86400 * 30);
    // The operation id is derived for the rotate purpose, since recovery replaces the bound
    // credential as a rotation does.
    response.runtimeRevocation = makeReceipt(pair.runtimeRevocationOperationId(Purpose::rotate), convergence);
    applyEdit(recoverEdits, response);
    leave(Call::recover);
    co_return response;
}

Task<DedicatedIPCredentialGrantResponse> FakeDedicatedIPCredentialAPI::issueDedicatedIPCredentialGrant(
    std::string, std::string, std::string, DedicatedIPCredentialOperationPurpose purpose, VPNRegionCode region,
    DedicatedIPCredentialPair pair, DedicatedIPCredentialOperation operation, CancellationToken token)
{
    co_await enter(Call::issue, token);
    Issue issue{purpose, region, pair, operation};
    issues.push_back(issue);
    DedicatedIPCredentialGrantResponse response;
    response.schemaVersion = 1;
    response.protocol = "commitment_token_v1";
    response.purpose = purpose;
    // The counter makes each grant text distinct, so two identical requests get two separate
    // grants.
    response.grant =
        std::string(dedicatedIPGrantPrefix) + "grant-" + std::to_string(++grantCounter_) + "-" + std::string(100, 'x');
    response.grantExpiresAt = in(300);
    response.authorizationExpiresAt = in(3600);
    response.licenseGeneration = 1;
    applyEdit(issueEdits, response);
    // Stored after the edit, so redemption recognises an edited grant text and passes on an edited
    // authorisation expiry.
    grants_[response.grant] = GrantRecord{issue, response.authorizationExpiresAt};
    leave(Call::issue);
    co_return response;
}

Task<DedicatedIPStatus>
FakeDedicatedIPCredentialAPI::redeemDedicatedIPCredentialGrant(std::string grant, DedicatedIPCredentialPair pair,
                                                               std::optional<std::string> nextCredential,
                                                               CancellationToken token)
{
    co_await enter(Call::redeem, token);
    redemptions.push_back({grant, pair, nextCredential});
    // A grant is redeemed once; asking again gives the same answer.
    if (auto done = redeemed_.find(grant); done != redeemed_.end()) {
        // Edits act on a copy, so one repeat's edit does not show up in the next.
        auto again = done->second;
        again.replayed = true;
        applyEdit(redeemEdits, again);
        leave(Call::redeem);
        co_return again;
    }
    const auto found = grants_.find(grant);
    if (found == grants_.end())
        throw KorvelAPIError::requestFailed(404, "dedicated_ip_grant_unknown", "", std::nullopt);
    const Issue issue = found->second.issue;
    std::int64_t generation = serviceGeneration;
    DedicatedIPCredentialPair redeeming = pair;
    // A claim binds a new pair and is exempt. Other purposes must present the currently bound
    // credential, also for a rotation, and are refused while nothing is bound.
    if (issue.purpose != Purpose::claim && boundCredential != pair.credential) {
        throw KorvelAPIError::requestFailed(409, "dedicated_ip_credential_unknown", "", std::nullopt);
    }
    if (issue.purpose == Purpose::claim)
        generation = 1;
    // A rotation from generation 3 gives 4, and the new credential keeps the old licence secret.
    // An authorisation leaves the generation alone.
    if (issue.purpose == Purpose::rotate) {
        generation = serviceGeneration + 1;
        if (nextCredential)
            redeeming = DedicatedIPCredentialPair{*nextCredential, pair.licenseSecret};
    }
    serviceGeneration = generation;
    boundCredential = redeeming.credential;
    assignmentRegion = issue.region;
    auto status = makeStatus(issue.region, generation, found->second.authorizationExpiresAt);
    if (issue.purpose == Purpose::claim || issue.purpose == Purpose::rotate) {
        status.runtimeRevocation = makeReceipt(redeeming.runtimeRevocationOperationId(issue.purpose), convergence);
    }
    // Stored before the edit and before leave: repeats start from the unedited answer, and a retry
    // after a lost answer still finds it.
    redeemed_[grant] = status;
    applyEdit(redeemEdits, status);
    leave(Call::redeem);
    co_return status;
}

Task<DedicatedIPCredentialRevokeResponse>
FakeDedicatedIPCredentialAPI::revokeDedicatedIPCredential(DedicatedIPCredentialPair pair, CancellationToken token)
{
    co_await enter(Call::revoke, token);
    revocations.push_back(pair);
    // The receipt does not depend on the bound credential, and the binding stays as it was.
    DedicatedIPCredentialRevokeResponse response{
        true, false, makeReceipt(pair.runtimeRevocationOperationId(Purpose::revoke), convergence)};
    applyEdit(revokeEdits, response);
    leave(Call::revoke);
    co_return response;
}

Task<DedicatedIPRuntimeRevocation> FakeDedicatedIPCredentialAPI::fetchDedicatedIPCredentialRevocationStatus(
    std::string operationId, DedicatedIPCredentialOperationPurpose purpose, DedicatedIPCredentialPair pair,
    CancellationToken token)
{
    co_await enter(Call::revocationStatus, token);
    statusQueries.push_back({operationId, purpose, pair});
    // Built from the current convergence on each query, so a test can change that field between
    // two polls.
    auto receipt = makeReceipt(operationId, convergence);
    applyEdit(receiptEdits, receipt);
    leave(Call::revocationStatus);
    co_return receipt;
}

} // namespace korvel
