/*
 * Declares the client that carries out the app's service calls over HTTP. An operation builds its
 * request with makeRequest, adds a body and identity headers where needed, and hands it to send,
 * which leaves transport and error mapping to exchange and then decodes the body. The active pool,
 * its executor, the expiry and the manifest envelope describe one state and change together on
 * activation and on expiry. Expiry is checked when requests are made and endpoints are read, so no
 * timer is involved.
 */
#pragma once

#include "shared/api/APIClient.h"
#include "shared/api/APIEndpointExecutor.h"
#include "shared/api/URLSessionAPITransport.h"

#include "platform/bundle/Bundle.h"
#include "platform/concurrency/Clocks.h"
#include "platform/http/HTTP.h"

#include <chrono>
#include <memory>

namespace korvel {

// Percent-encodes an identifier for one path segment: Unicode letters, marks and digits and "-._~" stay,
// everything else is escaped; a lone "." or ".." is escaped too, so the text stays one segment.
std::string percentEncodedPathSegment(std::string_view identifier);

// The live service API client over an endpoint pool and a transport.
class LiveAPIClient : public APIClient {
public:
    // Where the client reads the time and the bundle's information keys; the process-wide ones by default.
    struct Environment {
        // Null selects Clocks::shared(). The clock decides when a pool expires, so a controlled
        // clock can drive expiry.
        std::shared_ptr<Clocks> clocks;
        // Null selects Bundle::main().
        std::shared_ptr<const platform::Bundle> bundle;
    };

    // The pool's primary endpoint is also kept aside as the fallback for the life of the client.
    // The pool given here has no expiry; only an activated manifest brings one.
    LiveAPIClient(APIEndpointPool endpointPool, std::shared_ptr<APITransport> transport, Environment environment = {});
    // One endpoint, taken without the pool checks; the caller passes a valid endpoint.
    LiveAPIClient(platform::URL baseURL, std::shared_ptr<APITransport> transport, Environment environment = {});

    // The caller must already have verified the envelope's signature; this call only compares the
    // pool and the expiry with its manifest. It throws APIEndpointManifestError and keeps the
    // current pool when they disagree.
    void activateVerifiedEndpointPool(const APIEndpointPool& pool, Date expiresAt,
                                      const SignedAPIEndpointManifest& envelope) override;
    // Does nothing while no expiry is set, so repeated calls do no harm.
    void expireEndpointPoolIfNeeded(Date now) override;
    // More than a getter: it may drop an expired pool first, so the result can shrink from several
    // endpoints to one.
    std::vector<platform::URL> tunnelEndpointBaseURLs() override;
    // Empty until a manifest is activated and again after it expires. While present, it lists the
    // active pool's endpoints in the same order.
    std::optional<SignedAPIEndpointManifest> tunnelEndpointManifestEnvelope() override;

    Task<AccountCreationResponse> createAnonymousAccount(AccountCreationBinding binding,
                                                         CancellationToken token = {}) override;
    Task<AccountRestoreResponse> restoreAccount(AccountRestoreInput input, CancellationToken token = {}) override;
    // Passing no requestedSessionToken also gives up failover to another endpoint.
    Task<DeviceRegistrationResponse> registerDevice(std::string accountId,
                                                    std::optional<std::string> accountAccessToken, std::string platform,
                                                    std::string deviceName, std::string fingerprint,
                                                    std::optional<std::string> requestedSessionToken,
                                                    CancellationToken token = {}) override;
    // Completes normally only when the service confirms the revocation.
    Task<void> revokeDeviceSession(std::string accountId, std::string accountAccessToken, std::string platform,
                                   std::string deviceName, std::string deviceFingerprint, std::string sessionToken,
                                   CancellationToken token = {}) override;
    Task<Entitlement> fetchEntitlement(std::string accountId, std::string deviceId, std::string sessionToken,
                                       CancellationToken token = {}) override;
    Task<AccountServiceStatus> fetchServiceStatus(std::string accountId, std::optional<std::string> deviceId,
                                                  std::optional<std::string> sessionToken,
                                                  std::optional<std::string> accountAccessToken,
                                                  CancellationToken token = {}) override;
    // The result has been through VPNRegionCatalog::selectableRegions, so it need not equal the
    // service's raw node list.
    Task<std::vector<VPNRegion>> fetchRegions(std::optional<AccountAccessContext> context,
                                              std::optional<std::string> platform,
                                              CancellationToken token = {}) override;
    // Reuse requestId when repeating the same deletion, because the idempotency key is built from
    // it; a new id gives a new key.
    Task<AccountDeletionResponse> deleteAccount(AccountAccessContext context, UUID requestId,
                                                CancellationToken token = {}) override;

    std::string dedicatedIPCredentialEnvironment() override;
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
    Task<DedicatedIPStatus> fetchDedicatedIPStatus(std::string accountId, std::string deviceId,
                                                   std::string sessionToken, CancellationToken token = {}) override;
    Task<PrivateIPStatus> fetchPrivateIPStatus(std::string accountId, std::string deviceId, std::string sessionToken,
                                               CancellationToken token = {}) override;

    Task<TunnelConfiguration> fetchTunnelConfiguration(TunnelConfigurationFetchInput input,
                                                       CancellationToken token = {}) override;
    Task<void> cancelTunnelAttempt(TunnelAttemptCancellationInput input, CancellationToken token = {}) override;
    Task<TunnelLeaseRenewalResponse> renewTunnel(TunnelRenewalInput input, CancellationToken token = {}) override;
    Task<TunnelRevocationResponse> revokeTunnel(TunnelRevocationInput input, CancellationToken token = {}) override;
    Task<TunnelRevocationConvergenceResponse> tunnelRevocationConvergence(TunnelRevocationInput input,
                                                                          CancellationToken token = {}) override;
    // Overload for a caller that has the revocation id and the session details but no
    // TunnelRevocationInput.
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
    Task<CustomerSupportTicket> replyToSupportTicket(std::string id, std::string message, AccountAccessContext context,
                                                     std::string idempotencyKey, CancellationToken token = {}) override;

    // Returns plain JSON rather than a typed record, so the caller has to decode it.
    Task<JsonValue> referralRequestJSON(std::string path, AccountAccessContext context, std::string environment,
                                        std::optional<ReferralRequest> body, std::optional<std::string> cursor,
                                        std::optional<std::string> payoutCursor, CancellationToken token = {}) override;

    // The send routine: sends one built request through a copy of the current executor and decodes a 2xx
    // body as T; any other status becomes KorvelAPIError::requestFailed.
    template <class T> Task<T> send(platform::HTTPRequest request, bool allowFailover, CancellationToken token)
    {
        // The request is moved away here and cannot be reused. A status outside 2xx throws at this
        // point and never reaches the decoder.
        platform::HTTPResponse response = co_await exchange(std::move(request), allowFailover, token);
        // Nothing here catches a decoding failure, so it leaves send just as decodeJson threw it.
        co_return decodeJson<T>(response.body);
    }
    // The 2xx answer of one request, or the error the send routine makes of it.
    Task<platform::HTTPResponse> exchange(platform::HTTPRequest request, bool allowFailover, CancellationToken token);

protected:
    // Pipeline steps: expiry check, URL on the first endpoint, method, time-out, JSON content headers.
    platform::HTTPRequest makeRequest(std::string_view method, std::string_view path,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Replaces the whole body; makeRequest has already set the JSON content type that goes with
    // it.
    static void setBody(platform::HTTPRequest& request, const JsonValue& body);
    // Sets a header only when its optional holds a value, so calls with partial identity can share
    // this helper. An empty string still counts as a value and produces a header.
    static void setIdentityHeaders(platform::HTTPRequest& request, const std::optional<std::string>& deviceId,
                                   const std::optional<std::string>& sessionToken,
                                   const std::optional<std::string>& accountAccessToken);

    // Wall-clock time, because it is compared with the absolute expiry date of a manifest.
    Date now() const;
    const platform::Bundle& bundle() const;
    // A supplied clock is owned by environment_, so do not keep the reference longer than the
    // client.
    Clocks& clocks() const;

    // Has to stay declared before the executor and the fallback pool, because the constructor
    // builds both from this member and members are initialised in declaration order.
    APIEndpointPool endpointPool_;
    // Built from the pool and the transport, so each change of endpointPool_ needs a new executor,
    // or requests would keep going to the old endpoints.
    APIEndpointExecutor endpointExecutor_;
    // Holds the construction-time primary alone and is not reassigned, so there is an endpoint to
    // return to after expiry.
    APIEndpointPool immutablePrimaryPool_;
    // Empty means that the current pool does not expire.
    std::optional<Date> endpointPoolExpiresAt_;
    // Set and cleared together with endpointPoolExpiresAt_, so either both hold a value or neither
    // does.
    std::optional<SignedAPIEndpointManifest> endpointManifestEnvelope_;
    // Declared after endpointExecutor_ because the constructor copies the transport into the
    // executor and then moves it here. In the reverse order the executor would get an emptied
    // pointer.
    std::shared_ptr<APITransport> transport_;
    Environment environment_;
};

} // namespace korvel
