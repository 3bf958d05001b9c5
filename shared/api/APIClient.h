#pragma once

#include "shared/api/APIEndpointPool.h"
#include "shared/api/AccountAccessContext.h"
#include "shared/api/AccountCreationAPI.h"
#include "shared/api/AccountCreationResponse.h"
#include "shared/api/AccountDeletionAPI.h"
#include "shared/api/AccountSwitchAPI.h"
#include "shared/api/AccountWireRecords.h"
#include "shared/api/DedicatedIPCredentialAPI.h"
#include "shared/api/ExitAddressStatusAPI.h"
#include "shared/api/RegionCatalogAPI.h"
#include "shared/api/SupportAPI.h"
#include "shared/api/SupportWireRecords.h"
#include "shared/api/TunnelConfigurationRequest.h"
#include "shared/models/APIEndpointManifest.h"
#include "shared/models/AccountServiceStatus.h"
#include "shared/models/ClientRelease.h"
#include "shared/models/CustomerExperience.h"
#include "shared/models/Entitlement.h"
#include "shared/models/KorvelAPIError.h"
#include "shared/models/LocaleCode.h"
#include "shared/models/ReferralRequest.h"
#include "shared/models/TunnelWireRecords.h"
#include "shared/models/VPNRegion.h"
#include "shared/models/VPNRegionCatalog.h"
#include "shared/tunnel/APICallInputs.h"
#include "shared/tunnel/TunnelConfiguration.h"

#include "platform/bundle/Bundle.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"
#include "platform/json/Json.h"
#include "platform/types/UUID.h"
#include "platform/url/URL.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The service API client: every call builds one JSON request on the first endpoint of the current pool,
// sends it with failover and returns the decoded reply or throws KorvelAPIError. The live implementation
// is LiveAPIClient; stores, the controller and the tunnel host can be tested against fakes of this
// interface. Used on the main thread only: calls interleave at their awaits.
class APIClient : public DedicatedIPCredentialAPI,
                  public ExitAddressStatusAPI,
                  public SupportTicketAPI,
                  public DiagnosticsUploadAPI,
                  public RegionCatalogAPI,
                  public AccountDeletionAPI,
                  public AccountCreationAPI,
                  public AccountSwitchAPI {
public:
    ~APIClient() override = default;

    // The shared client of the process, created on first use over the built-in service API base URL.
    static std::shared_ptr<APIClient> live();
    // The default endpoint list: exactly the built-in service API base URL. A built-in constant that fails
    // the checks is a build defect and stops the program.
    static std::vector<platform::URL> defaultBaseURLs();
    // The components of a base URL text: scheme and host, no blanks around it, no user, path other than
    // "/", query or fragment.
    static std::optional<platform::URL> baseURLComponents(std::string_view text);
    // "ks_" and 43 characters of unpadded base64url of 32 secure random bytes.
    static std::string createRequestedDeviceSessionToken();

    // Endpoint state.
    virtual void activateVerifiedEndpointPool(const APIEndpointPool& pool, Date expiresAt,
                                              const SignedAPIEndpointManifest& envelope) = 0;
    virtual void expireEndpointPoolIfNeeded(Date now) = 0;
    virtual std::vector<platform::URL> tunnelEndpointBaseURLs() = 0;
    virtual std::optional<SignedAPIEndpointManifest> tunnelEndpointManifestEnvelope() = 0;

    // Accounts and devices.
    Task<AccountCreationResponse> createAnonymousAccount(AccountCreationBinding binding,
                                                         CancellationToken token = {}) override = 0;
    Task<AccountRestoreResponse> restoreAccount(AccountRestoreInput input, CancellationToken token = {}) override = 0;
    Task<DeviceRegistrationResponse> registerDevice(std::string accountId,
                                                    std::optional<std::string> accountAccessToken, std::string platform,
                                                    std::string deviceName, std::string fingerprint,
                                                    std::optional<std::string> requestedSessionToken,
                                                    CancellationToken token = {}) override = 0;
    Task<void> revokeDeviceSession(std::string accountId, std::string accountAccessToken, std::string platform,
                                   std::string deviceName, std::string deviceFingerprint, std::string sessionToken,
                                   CancellationToken token = {}) override = 0;
    Task<Entitlement> fetchEntitlement(std::string accountId, std::string deviceId, std::string sessionToken,
                                       CancellationToken token = {}) override = 0;
    Task<AccountServiceStatus> fetchServiceStatus(std::string accountId, std::optional<std::string> deviceId,
                                                  std::optional<std::string> sessionToken,
                                                  std::optional<std::string> accountAccessToken,
                                                  CancellationToken token = {}) override = 0;
    // The region catalogue (RegionCatalogAPI, and the sign-in's AccountSwitchAPI).
    Task<std::vector<VPNRegion>> fetchRegions(std::optional<AccountAccessContext> context,
                                              std::optional<std::string> platform,
                                              CancellationToken token = {}) override = 0;
    Task<AccountDeletionResponse> deleteAccount(AccountAccessContext context, UUID requestId,
                                                CancellationToken token = {}) override = 0;

    // The service environment of dedicated-IP credentials: scheme, "://", host and port of the primary
    // endpoint the client was built with ("http" only for loopback hosts); empty otherwise.
    std::string dedicatedIPCredentialEnvironment() override = 0;
    // The dedicated and private exit addresses' statuses: ExitAddressStatusAPI.

    // Tunnels.
    virtual Task<TunnelConfiguration> fetchTunnelConfiguration(TunnelConfigurationFetchInput input,
                                                               CancellationToken token = {}) = 0;
    virtual Task<void> cancelTunnelAttempt(TunnelAttemptCancellationInput input, CancellationToken token = {}) = 0;
    virtual Task<TunnelLeaseRenewalResponse> renewTunnel(TunnelRenewalInput input, CancellationToken token = {}) = 0;
    virtual Task<TunnelRevocationResponse> revokeTunnel(TunnelRevocationInput input, CancellationToken token = {}) = 0;
    virtual Task<TunnelRevocationConvergenceResponse> tunnelRevocationConvergence(TunnelRevocationInput input,
                                                                                  CancellationToken token = {}) = 0;
    virtual Task<TunnelRevocationConvergenceResponse>
    tunnelRevocationConvergence(std::string revocationId, std::string accountId, std::string deviceId,
                                std::string sessionToken, CancellationToken token = {}) = 0;
    virtual Task<TunnelClientSignalResponse> reportTunnelSignal(TunnelClientSignalRequest request,
                                                                CancellationToken token = {}) = 0;

    // Client metadata.
    Task<std::optional<ClientRelease>> fetchClientRelease(std::string platform,
                                                          std::optional<std::string> currentVersion,
                                                          CancellationToken token = {}) override = 0;
    Task<CustomerExperience> fetchClientExperience(LocaleCode locale, std::string platform,
                                                   CancellationToken token = {}) override = 0;

    // Support tickets and connection reports: SupportTicketAPI, DiagnosticsUploadAPI.

    // Referral: a GET with query items, or a POST of the body with the context's account id and the
    // environment, on a path under "/v1/referrals/", "/v1/rewards/", "/v1/partners/" or exactly
    // "/v1/attributions/claim". Returns the 2xx body for the caller to decode.
    virtual Task<JsonValue> referralRequestJSON(std::string path, AccountAccessContext context, std::string environment,
                                                std::optional<ReferralRequest> body, std::optional<std::string> cursor,
                                                std::optional<std::string> payoutCursor,
                                                CancellationToken token = {}) = 0;

    template <class T>
    Task<T> referralRequest(std::string path, AccountAccessContext context, std::string environment,
                            std::optional<ReferralRequest> body = std::nullopt,
                            std::optional<std::string> cursor = std::nullopt,
                            std::optional<std::string> payoutCursor = std::nullopt, CancellationToken token = {})
    {
        JsonValue reply =
            co_await referralRequestJSON(std::move(path), std::move(context), std::move(environment), std::move(body),
                                         std::move(cursor), std::move(payoutCursor), std::move(token));
        co_return decodeJson<T>(reply);
    }
};

// The built-in service API base URL when the text names it (scheme and host in any case, an optional
// trailing "/"), else nothing.
std::optional<platform::URL> canonicalBaseURL(std::string_view text);

// Whether requests of this platform carry the marker "distribution=direct_download": only "macos" on a build
// whose bundle key "KorvelClientDistribution" is the text "direct_download".
bool isDirectDownloadDistribution(std::string_view platform);
bool isDirectDownloadDistribution(std::string_view platform, const platform::Bundle& bundle);

// The referral path rule: one of the referral areas, and no segment that is empty, ".", ".." or holds
// "?", "#" or "%".
bool isAllowedReferralPath(std::string_view path);

// The account-access refusal of support calls; nothing when the context may call.
void requireSupportAccess(const AccountAccessContext& context);

} // namespace korvel
