/*
 * Stands in for the tunnel API without any network. Calls about tunnel configuration,
 * cancellation, renewal, revocation, convergence and signals store their input and then run the
 * test's handler if one is set; without one, fetching and renewing fail while the others succeed
 * with a plain result. The remaining asynchronous calls keep nothing and fail with
 * invalidResponse, so code that strays into them gets an error instead of made-up data. Endpoint
 * questions are answered from fields.
 */
#include "tests/testsupport/FakeTunnelAPIClient.h"

namespace korvel {
namespace {

// The co_return is never reached, but it makes this function a coroutine, so the error travels in
// the returned Task and meets the caller at co_await, as a failed network call would. Without it
// the exception would leave the call itself.
Task<void> refusedCall()
{
    throw KorvelAPIError::invalidResponse();
    co_return;
}

// Gives any result type the same refusal. Awaiting refusedCall makes this a coroutine and always
// throws; the throw after it keeps the body from ending without a value, so T needs no default
// constructor.
template <class T> Task<T> refuse()
{
    co_await refusedCall();
    throw KorvelAPIError::invalidResponse();
}

} // namespace

// Deliberately without effect: activating or expiring a pool leaves baseURLs and manifestEnvelope
// as they were, so a test sees exactly the endpoints set in those fields.
void FakeTunnelAPIClient::activateVerifiedEndpointPool(const APIEndpointPool&, Date, const SignedAPIEndpointManifest&)
{
}
void FakeTunnelAPIClient::expireEndpointPoolIfNeeded(Date) {}
std::vector<platform::URL> FakeTunnelAPIClient::tunnelEndpointBaseURLs()
{
    return baseURLs;
}
std::optional<SignedAPIEndpointManifest> FakeTunnelAPIClient::tunnelEndpointManifestEnvelope()
{
    return manifestEnvelope;
}

// A plain function that passes on the Task from refuse, as the other refused calls do. The
// arguments are dropped, so a test cannot read back what was sent.
Task<AccountCreationResponse> FakeTunnelAPIClient::createAnonymousAccount(AccountCreationBinding, CancellationToken)
{
    return refuse<AccountCreationResponse>();
}
Task<AccountRestoreResponse> FakeTunnelAPIClient::restoreAccount(AccountRestoreInput, CancellationToken)
{
    return refuse<AccountRestoreResponse>();
}
Task<DeviceRegistrationResponse> FakeTunnelAPIClient::registerDevice(std::string, std::optional<std::string>,
                                                                     std::string, std::string, std::string,
                                                                     std::optional<std::string>, CancellationToken)
{
    return refuse<DeviceRegistrationResponse>();
}
// There is no result to produce, so refusedCall serves directly without the template.
Task<void> FakeTunnelAPIClient::revokeDeviceSession(std::string, std::string, std::string, std::string, std::string,
                                                    std::string, CancellationToken)
{
    return refusedCall();
}
Task<Entitlement> FakeTunnelAPIClient::fetchEntitlement(std::string, std::string, std::string, CancellationToken)
{
    return refuse<Entitlement>();
}
Task<AccountServiceStatus> FakeTunnelAPIClient::fetchServiceStatus(std::string, std::optional<std::string>,
                                                                   std::optional<std::string>,
                                                                   std::optional<std::string>, CancellationToken)
{
    return refuse<AccountServiceStatus>();
}
// Fails instead of giving an empty list, which a caller could take for a service that has no
// regions.
Task<std::vector<VPNRegion>> FakeTunnelAPIClient::fetchRegions(std::optional<AccountAccessContext>,
                                                               std::optional<std::string>, CancellationToken)
{
    return refuse<std::vector<VPNRegion>>();
}
Task<AccountDeletionResponse> FakeTunnelAPIClient::deleteAccount(AccountAccessContext, UUID, CancellationToken)
{
    return refuse<AccountDeletionResponse>();
}
// A constant and not a Task, so this answers even though the dedicated IP calls around it are
// refused.
std::string FakeTunnelAPIClient::dedicatedIPCredentialEnvironment()
{
    return "https://api.korvel.test";
}
Task<DedicatedIPStatus> FakeTunnelAPIClient::fetchDedicatedIPStatus(std::string, std::string, std::string,
                                                                    CancellationToken)
{
    return refuse<DedicatedIPStatus>();
}
Task<PrivateIPStatus> FakeTunnelAPIClient::fetchPrivateIPStatus(std::string, std::string, std::string,
                                                                CancellationToken)
{
    return refuse<PrivateIPStatus>();
}

Task<TunnelConfiguration> FakeTunnelAPIClient::fetchTunnelConfiguration(TunnelConfigurationFetchInput input,
                                                                        CancellationToken)
{
    // Recorded before the handler check, so attempts that fail are counted too. The input is
    // copied here because the handler still needs it below.
    configurationFetches.push_back(input);
    // A test that sets no handler sees an unreachable service, an error distinct from the
    // invalidResponse of the refused calls.
    if (!onFetchConfiguration)
        throw KorvelAPIError::allEndpointsUnavailable();
    // The copy lives in this coroutine's frame until the handler's Task is done. A coroutine
    // lambda reads its captures from the lambda object, so calling the field directly would leave
    // them dangling if the test replaced or cleared it during the await. The handlers below are
    // copied for the same reason.
    auto handler = onFetchConfiguration;
    co_return co_await handler(input);
}

// Cancellation succeeds quietly when no handler is set; a test that wants it to fail or wait must
// supply one. The token is not passed on, so cancelling it does not interrupt the handler by
// itself.
Task<void> FakeTunnelAPIClient::cancelTunnelAttempt(TunnelAttemptCancellationInput input, CancellationToken)
{
    attemptCancellations.push_back(input);
    if (onCancelAttempt) {
        auto handler = onCancelAttempt;
        co_await handler(input);
    }
}

Task<TunnelLeaseRenewalResponse> FakeTunnelAPIClient::renewTunnel(TunnelRenewalInput input, CancellationToken)
{
    renewals.push_back(input);
    // As with fetching, a renewal has no default success, because a lease the test did not
    // describe would have to be invented.
    if (!onRenew)
        throw KorvelAPIError::allEndpointsUnavailable();
    auto handler = onRenew;
    co_return co_await handler(input);
}

Task<TunnelRevocationResponse> FakeTunnelAPIClient::revokeTunnel(TunnelRevocationInput input, CancellationToken)
{
    revocations.push_back(input);
    if (onRevoke) {
        auto handler = onRevoke;
        co_return co_await handler(input);
    }
    // Echoes the caller's revocationId, so a caller that matches the answer to its request finds
    // them equal: revoking "r1" returns "r1" as revoked, with a convergence receipt to ask for.
    TunnelRevocationResponse response;
    response.revoked = true;
    response.revocationId = input.revocationId;
    response.convergenceReceiptAvailable = true;
    co_return response;
}

Task<TunnelRevocationConvergenceResponse> FakeTunnelAPIClient::tunnelRevocationConvergence(TunnelRevocationInput input,
                                                                                           CancellationToken)
{
    convergenceChecks.push_back(input);
    if (onConvergence) {
        auto handler = onConvergence;
        co_return co_await handler(input);
    }
    // Reports convergence at once, so after a default revocation the first check already ends the
    // wait. A test of repeated checks sets onConvergence and can count the inputs in
    // convergenceChecks.
    TunnelRevocationConvergenceResponse response;
    response.revocationId = input.revocationId;
    response.converged = true;
    co_return response;
}

Task<TunnelRevocationConvergenceResponse>
FakeTunnelAPIClient::tunnelRevocationConvergence(std::string revocationId, std::string accountId, std::string deviceId,
                                                 std::string sessionToken, CancellationToken token)
{
    // Packs the separate values in the field order of TunnelRevocationInput and leaves the fifth
    // field empty, having no value for it. Going through the other overload means both forms land
    // in convergenceChecks and use the same handler.
    TunnelRevocationInput input{std::move(revocationId), std::move(accountId), std::move(deviceId),
                                std::move(sessionToken), std::string()};
    // The input is moved into a by-value parameter that the other coroutine keeps in its own
    // frame, so returning its Task after this function has ended leaves no reference to a local.
    return tunnelRevocationConvergence(std::move(input), std::move(token));
}

Task<TunnelClientSignalResponse> FakeTunnelAPIClient::reportTunnelSignal(TunnelClientSignalRequest request,
                                                                         CancellationToken)
{
    // Kept even when the handler later throws, so a test can check what was reported whatever the
    // outcome.
    signalReports.push_back(request);
    if (onSignal) {
        auto handler = onSignal;
        co_return co_await handler(request);
    }
    TunnelClientSignalResponse response;
    response.accepted = true;
    co_return response;
}

// Unlike signals, diagnostics are refused and not recorded.
Task<void> FakeTunnelAPIClient::uploadTunnelDiagnostics(DiagnosticUploadRequest, std::string, std::string,
                                                        CancellationToken)
{
    return refusedCall();
}
// The refusal is an error and not an empty optional, so a caller cannot read it as an answer that
// no release exists.
Task<std::optional<ClientRelease>> FakeTunnelAPIClient::fetchClientRelease(std::string, std::optional<std::string>,
                                                                           CancellationToken)
{
    return refuse<std::optional<ClientRelease>>();
}
Task<CustomerExperience> FakeTunnelAPIClient::fetchClientExperience(LocaleCode, std::string, CancellationToken)
{
    return refuse<CustomerExperience>();
}
Task<SupportTicketResponse> FakeTunnelAPIClient::createSupportTicket(SupportTicketCreationInput, CancellationToken)
{
    return refuse<SupportTicketResponse>();
}
// Throws where an empty vector would look like an account without tickets.
Task<std::vector<CustomerSupportTicket>> FakeTunnelAPIClient::fetchSupportTickets(AccountAccessContext,
                                                                                  CancellationToken)
{
    return refuse<std::vector<CustomerSupportTicket>>();
}
Task<CustomerSupportTicket> FakeTunnelAPIClient::fetchSupportTicket(std::string, AccountAccessContext,
                                                                    CancellationToken)
{
    return refuse<CustomerSupportTicket>();
}
Task<CustomerSupportTicket> FakeTunnelAPIClient::replyToSupportTicket(std::string, std::string, AccountAccessContext,
                                                                      std::string, CancellationToken)
{
    return refuse<CustomerSupportTicket>();
}
// The result type is raw JSON, yet the refusal still comes as an exception and not as an error
// object in the JSON.
Task<JsonValue> FakeTunnelAPIClient::referralRequestJSON(std::string, AccountAccessContext, std::string,
                                                         std::optional<ReferralRequest>, std::optional<std::string>,
                                                         std::optional<std::string>, CancellationToken)
{
    return refuse<JsonValue>();
}
Task<DedicatedIPDeviceRecoveryResponse>
FakeTunnelAPIClient::recoverDedicatedIPDeviceAccess(DedicatedIPCredentialAccountContext, DedicatedIPCredentialPair,
                                                    std::string, CancellationToken)
{
    return refuse<DedicatedIPDeviceRecoveryResponse>();
}
// Nothing is issued and no operation is remembered, so a repeat of the same operation fails in the
// same way as the first.
Task<DedicatedIPCredentialGrantResponse> FakeTunnelAPIClient::issueDedicatedIPCredentialGrant(
    std::string, std::string, std::string, DedicatedIPCredentialOperationPurpose, VPNRegionCode,
    DedicatedIPCredentialPair, DedicatedIPCredentialOperation, CancellationToken)
{
    return refuse<DedicatedIPCredentialGrantResponse>();
}
Task<DedicatedIPStatus> FakeTunnelAPIClient::redeemDedicatedIPCredentialGrant(std::string, DedicatedIPCredentialPair,
                                                                              std::optional<std::string>,
                                                                              CancellationToken)
{
    return refuse<DedicatedIPStatus>();
}
Task<DedicatedIPCredentialRevokeResponse> FakeTunnelAPIClient::revokeDedicatedIPCredential(DedicatedIPCredentialPair,
                                                                                           CancellationToken)
{
    return refuse<DedicatedIPCredentialRevokeResponse>();
}
// Refused regardless of any earlier call: the tunnel revocations recorded above have no bearing on
// this status.
Task<DedicatedIPRuntimeRevocation>
FakeTunnelAPIClient::fetchDedicatedIPCredentialRevocationStatus(std::string, DedicatedIPCredentialOperationPurpose,
                                                                DedicatedIPCredentialPair, CancellationToken)
{
    return refuse<DedicatedIPRuntimeRevocation>();
}

} // namespace korvel
