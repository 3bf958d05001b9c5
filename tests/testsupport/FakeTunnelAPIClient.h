/*
 * Lets a test play the service for the tunnel code and then check what that code asked. The test
 * first puts its answers in the handlers and its endpoint state in the plain fields, then runs the
 * code under test through the APIClient interface, and last reads the lists. A handler has the
 * same input and result as the call it answers, but gets no cancellation token. All this state is
 * public and has no lock, so the calls, the changes to handlers and the checks belong on one
 * thread.
 */
#pragma once

#include "shared/api/APIClient.h"

#include <functional>
#include <vector>

namespace korvel {

// The service API as the tunnel code sees it. The tunnel calls are recorded and answered by replaceable
// handlers; the defaults behave like a willing service (cancellations accepted, revocations revoked and
// converged, signals accepted) except for configurations, which fail until a test gives a handler. Every
// other call fails with invalidResponse.
class FakeTunnelAPIClient final : public APIClient {
public:
    // Each handler gets its input by reference, so one written as a coroutine may use it after a
    // suspension only while the caller's object still lives; copying it first avoids that
    // dependence. A lambda's captures live inside the std::function, so replacing a handler while
    // a task it returned is still suspended destroys captures that the task may yet read.
    std::function<Task<TunnelConfiguration>(const TunnelConfigurationFetchInput&)> onFetchConfiguration;
    // There is no value to return, so a test refuses a cancellation by throwing and accepts it by
    // finishing normally.
    std::function<Task<void>(const TunnelAttemptCancellationInput&)> onCancelAttempt;
    std::function<Task<TunnelLeaseRenewalResponse>(const TunnelRenewalInput&)> onRenew;
    std::function<Task<TunnelRevocationResponse>(const TunnelRevocationInput&)> onRevoke;
    std::function<Task<TunnelRevocationConvergenceResponse>(const TunnelRevocationInput&)> onConvergence;
    std::function<Task<TunnelClientSignalResponse>(const TunnelClientSignalRequest&)> onSignal;

    // No method declared here empties these lists, so a test with several stages clears them
    // itself or compares sizes: two fetches in the first stage and one in the second leave a size
    // of 3. Growth may move the elements, so copy an entry rather than hold a reference to it
    // across another call.
    std::vector<TunnelConfigurationFetchInput> configurationFetches;
    std::vector<TunnelAttemptCancellationInput> attemptCancellations;
    std::vector<TunnelRenewalInput> renewals;
    std::vector<TunnelRevocationInput> revocations;
    // Has the same element type as revocations, so the compiler does not notice a test that reads
    // the wrong one of the two.
    std::vector<TunnelRevocationInput> convergenceChecks;
    std::vector<TunnelClientSignalRequest> signalReports;

    // Starts empty, as manifestEnvelope starts without a value. A test that needs endpoints in
    // place sets them before it runs the code that asks for them.
    std::vector<platform::URL> baseURLs;
    std::optional<SignedAPIEndpointManifest> manifestEnvelope;

    void activateVerifiedEndpointPool(const APIEndpointPool& pool, Date expiresAt,
                                      const SignedAPIEndpointManifest& envelope) override;
    // The time comes from the caller, so a test can place now on either side of an expiry without
    // moving a clock.
    void expireEndpointPoolIfNeeded(Date now) override;
    // Returns a copy: a list already handed out stays as it was when the test changes baseURLs
    // later.
    std::vector<platform::URL> tunnelEndpointBaseURLs() override;
    std::optional<SignedAPIEndpointManifest> tunnelEndpointManifestEnvelope() override;

    // C++ takes a default argument from the static type of the object expression, not from the
    // override that runs. Keep the token's default here, and in the methods below, equal to the
    // one in APIClient, or a call through the base would pass a different token from a direct
    // call.
    Task<AccountCreationResponse> createAnonymousAccount(AccountCreationBinding binding,
                                                         CancellationToken token = {}) override;
    Task<AccountRestoreResponse> restoreAccount(AccountRestoreInput input, CancellationToken token = {}) override;
    Task<DeviceRegistrationResponse> registerDevice(std::string accountId,
                                                    std::optional<std::string> accountAccessToken, std::string platform,
                                                    std::string deviceName, std::string fingerprint,
                                                    std::optional<std::string> requestedSessionToken,
                                                    CancellationToken token = {}) override;
    // Takes six strings in a row, so swapped arguments still compile; check the order when
    // changing a call or this signature.
    Task<void> revokeDeviceSession(std::string accountId, std::string accountAccessToken, std::string platform,
                                   std::string deviceName, std::string deviceFingerprint, std::string sessionToken,
                                   CancellationToken token = {}) override;
    Task<Entitlement> fetchEntitlement(std::string accountId, std::string deviceId, std::string sessionToken,
                                       CancellationToken token = {}) override;
    Task<AccountServiceStatus> fetchServiceStatus(std::string accountId, std::optional<std::string> deviceId,
                                                  std::optional<std::string> sessionToken,
                                                  std::optional<std::string> accountAccessToken,
                                                  CancellationToken token = {}) override;
    // Both the account context and the platform may be absent, so regions can be asked for before
    // there is an account.
    Task<std::vector<VPNRegion>> fetchRegions(std::optional<AccountAccessContext> context,
                                              std::optional<std::string> platform,
                                              CancellationToken token = {}) override;
    Task<AccountDeletionResponse> deleteAccount(AccountAccessContext context, UUID requestId,
                                                CancellationToken token = {}) override;
    std::string dedicatedIPCredentialEnvironment() override;
    Task<DedicatedIPStatus> fetchDedicatedIPStatus(std::string accountId, std::string deviceId,
                                                   std::string sessionToken, CancellationToken token = {}) override;
    Task<PrivateIPStatus> fetchPrivateIPStatus(std::string accountId, std::string deviceId, std::string sessionToken,
                                               CancellationToken token = {}) override;
    // The input is taken by value, so a coroutine body owns it across suspensions even if the
    // caller passed a temporary. The token has no place in the handler's type: a test whose answer
    // depends on cancellation must capture its own means of seeing it.
    Task<TunnelConfiguration> fetchTunnelConfiguration(TunnelConfigurationFetchInput input,
                                                       CancellationToken token = {}) override;
    Task<void> cancelTunnelAttempt(TunnelAttemptCancellationInput input, CancellationToken token = {}) override;
    Task<TunnelLeaseRenewalResponse> renewTunnel(TunnelRenewalInput input, CancellationToken token = {}) override;
    Task<TunnelRevocationResponse> revokeTunnel(TunnelRevocationInput input, CancellationToken token = {}) override;
    Task<TunnelRevocationConvergenceResponse> tunnelRevocationConvergence(TunnelRevocationInput input,
                                                                          CancellationToken token = {}) override;
    // This overload is chosen when the revocation id and session details come as four separate
    // strings. It has no TunnelRevocationInput among its arguments, which is what onConvergence
    // and convergenceChecks work with.
    Task<TunnelRevocationConvergenceResponse> tunnelRevocationConvergence(std::string revocationId,
                                                                          std::string accountId, std::string deviceId,
                                                                          std::string sessionToken,
                                                                          CancellationToken token = {}) override;
    Task<TunnelClientSignalResponse> reportTunnelSignal(TunnelClientSignalRequest request,
                                                        CancellationToken token = {}) override;
    Task<void> uploadTunnelDiagnostics(DiagnosticUploadRequest request, std::string deviceId, std::string sessionToken,
                                       CancellationToken token = {}) override;
    Task<std::optional<ClientRelease>> fetchClientRelease(std::string platform,
                                                          std::optional<std::string> currentVersion,
                                                          CancellationToken token = {}) override;
    Task<CustomerExperience> fetchClientExperience(LocaleCode locale, std::string platform,
                                                   CancellationToken token = {}) override;
    Task<SupportTicketResponse> createSupportTicket(SupportTicketCreationInput input,
                                                    CancellationToken token = {}) override;
    Task<std::vector<CustomerSupportTicket>> fetchSupportTickets(AccountAccessContext context,
                                                                 CancellationToken token = {}) override;
    Task<CustomerSupportTicket> fetchSupportTicket(std::string id, AccountAccessContext context,
                                                   CancellationToken token = {}) override;
    // The caller supplies the idempotency key, so it can repeat a reply under the same key.
    Task<CustomerSupportTicket> replyToSupportTicket(std::string id, std::string message, AccountAccessContext context,
                                                     std::string idempotencyKey, CancellationToken token = {}) override;
    Task<JsonValue> referralRequestJSON(std::string path, AccountAccessContext context, std::string environment,
                                        std::optional<ReferralRequest> body, std::optional<std::string> cursor,
                                        std::optional<std::string> payoutCursor, CancellationToken token = {}) override;

    Task<DedicatedIPDeviceRecoveryResponse> recoverDedicatedIPDeviceAccess(DedicatedIPCredentialAccountContext context,
                                                                           DedicatedIPCredentialPair pair,
                                                                           std::string requestKey,
                                                                           CancellationToken token = {}) override;
    Task<DedicatedIPCredentialGrantResponse>
    issueDedicatedIPCredentialGrant(std::string accountId, std::string deviceId, std::string sessionToken,
                                    DedicatedIPCredentialOperationPurpose purpose, VPNRegionCode region,
                                    DedicatedIPCredentialPair pair, DedicatedIPCredentialOperation operation,
                                    CancellationToken token = {}) override;
    // Takes no account, device or session token, unlike the issuing call above: the grant and the
    // pair stand in for them.
    Task<DedicatedIPStatus> redeemDedicatedIPCredentialGrant(std::string grant, DedicatedIPCredentialPair pair,
                                                             std::optional<std::string> nextCredential,
                                                             CancellationToken token = {}) override;
    Task<DedicatedIPCredentialRevokeResponse> revokeDedicatedIPCredential(DedicatedIPCredentialPair pair,
                                                                          CancellationToken token = {}) override;
    Task<DedicatedIPRuntimeRevocation>
    fetchDedicatedIPCredentialRevocationStatus(std::string operationId, DedicatedIPCredentialOperationPurpose purpose,
                                               DedicatedIPCredentialPair pair, CancellationToken token = {}) override;
};

} // namespace korvel
