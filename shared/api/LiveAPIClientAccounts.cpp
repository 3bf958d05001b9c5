/*
 * Carries out the account, device, entitlement, service-status and region calls. A call builds its
 * request, adds the identity it needs and awaits send; account ids are escaped before they enter a
 * path. Device-session revocation and account deletion also inspect the decoded reply, so a 2xx
 * status alone is not success there. Fetching regions may take a second request, from the
 * account's list to the public one. Failover is allowed except for a device registration without a
 * requested session token.
 */
#include "shared/api/LiveAPIClient.h"

#include "shared/api/NodeListResponse.h"
#include "shared/models/ServiceStatusCredentials.h"
#include "shared/models/VPNRegionCatalog.h"

namespace korvel {

Task<AccountCreationResponse> LiveAPIClient::createAnonymousAccount(AccountCreationBinding binding,
                                                                    CancellationToken token)
{
    // Checked before anything is sent, because both the idempotency key and the body are built
    // from the binding.
    if (!binding.isValid())
        throw KorvelAPIError::invalidResponse();
    auto request = makeRequest("POST", "/v1/accounts");
    // The key depends only on the binding's token: abc gives korvel-account-create:abc. A repeat
    // with the same binding carries the same key, even at another endpoint.
    request.setHeader("Idempotency-Key", "korvel-account-create:" + binding.appStoreAccountToken);
    setBody(request, AccountCreationRequest::fromBinding(binding).encode());
    co_return co_await send<AccountCreationResponse>(std::move(request), true, token);
}

Task<Entitlement> LiveAPIClient::fetchEntitlement(std::string accountId, std::string deviceId, std::string sessionToken,
                                                  CancellationToken token)
{
    auto request = makeRequest("GET", "/v1/accounts/" + percentEncodedPathSegment(accountId) + "/entitlement");
    setIdentityHeaders(request, deviceId, sessionToken, std::nullopt);
    co_return co_await send<Entitlement>(std::move(request), true, token);
}

Task<AccountServiceStatus> LiveAPIClient::fetchServiceStatus(std::string accountId, std::optional<std::string> deviceId,
                                                             std::optional<std::string> sessionToken,
                                                             std::optional<std::string> accountAccessToken,
                                                             CancellationToken token)
{
    auto credentials = serviceStatusCredentials(deviceId, sessionToken, accountAccessToken);
    auto request = makeRequest("GET", "/v1/accounts/" + percentEncodedPathSegment(accountId) + "/service-status");
    // The headers come from the result of serviceStatusCredentials, not from the raw arguments, so
    // that its choice of credentials takes effect.
    setIdentityHeaders(request, credentials.deviceId, credentials.sessionToken, credentials.accountAccessToken);
    co_return co_await send<AccountServiceStatus>(std::move(request), true, token);
}

Task<AccountRestoreResponse> LiveAPIClient::restoreAccount(AccountRestoreInput input, CancellationToken token)
{
    auto request = makeRequest("POST", "/v1/accounts/restore");
    // The support code and recovery key travel in the body and no identity headers are set, so a
    // restore needs no existing session.
    setBody(request, AccountRestoreRequest{input.supportCode, input.recoveryKey}.encode());
    co_return co_await send<AccountRestoreResponse>(std::move(request), true, token);
}

Task<DeviceRegistrationResponse>
LiveAPIClient::registerDevice(std::string accountId, std::optional<std::string> accountAccessToken,
                              std::string platform, std::string deviceName, std::string fingerprint,
                              std::optional<std::string> requestedSessionToken, CancellationToken token)
{
    auto request = makeRequest("POST", "/v1/devices");
    setIdentityHeaders(request, std::nullopt, std::nullopt, accountAccessToken);
    // With a token chosen by the caller, a repeat at another endpoint asks for the same session
    // token. Without one, the request is not allowed to fail over.
    bool allowFailover = requestedSessionToken.has_value();
    setBody(request,
            DeviceRegistrationRequest{accountId, platform, deviceName, fingerprint, requestedSessionToken}.encode());
    co_return co_await send<DeviceRegistrationResponse>(std::move(request), allowFailover, token);
}

Task<void> LiveAPIClient::revokeDeviceSession(std::string accountId, std::string accountAccessToken,
                                              std::string platform, std::string deviceName,
                                              std::string deviceFingerprint, std::string sessionToken,
                                              CancellationToken token)
{
    // Five seconds replaces makeRequest's default of sixty.
    auto request = makeRequest("POST", "/v1/device-sessions/revoke", std::chrono::seconds(5));
    setIdentityHeaders(request, std::nullopt, sessionToken, accountAccessToken);
    setBody(request, DeviceSessionRevocationRequest{accountId, platform, deviceName, deviceFingerprint}.encode());
    auto reply = co_await send<DeviceSessionRevocationResponse>(std::move(request), true, token);
    // A 2xx reply that does not confirm the revocation is reported as an error, not taken as done.
    if (!reply.revoked)
        throw KorvelAPIError::invalidResponse();
}

Task<std::vector<VPNRegion>> LiveAPIClient::fetchRegions(std::optional<AccountAccessContext> context,
                                                         std::optional<std::string> platform, CancellationToken token)
{
    auto target = regionCatalogRequestPath(context ? std::optional(context->accountId) : std::nullopt,
                                           context ? context->deviceId : std::nullopt,
                                           context ? context->sessionToken : std::nullopt, platform);
    auto request = makeRequest("GET", target.path);
    // The next line dereferences context, so authenticated may be true only when a context was
    // given.
    if (target.authenticated)
        setIdentityHeaders(request, context->deviceId, context->sessionToken, std::nullopt);

    std::optional<NodeListResponse> reply;
    bool fallBack = false;
    try {
        reply = co_await send<NodeListResponse>(std::move(request), true, token);
    } catch (const KorvelAPIError& error) {
        // A service without the account's list answers 404, 405 or 501: use the public list instead.
        bool unsupported = error.kind() == KorvelAPIError::Case::requestFailed &&
                           (error.statusCode() == 404 || error.statusCode() == 405 || error.statusCode() == 501);
        // Other failures, such as 401 or 500, are passed on, and so is an error from a list that
        // was already public.
        if (!target.authenticated || !unsupported)
            throw;
        // C++ does not allow co_await inside a catch handler, so the handler only records the
        // decision and the second request follows it.
        fallBack = true;
    }
    // Sent without identity headers. A failure here goes to the caller, as there is no third
    // attempt.
    if (fallBack)
        reply = co_await send<NodeListResponse>(makeRequest("GET", "/v1/nodes"), true, token);
    co_return VPNRegionCatalog::selectableRegions(reply->regionEntries());
}

Task<AccountDeletionResponse> LiveAPIClient::deleteAccount(AccountAccessContext context, UUID requestId,
                                                           CancellationToken token)
{
    // Refused locally with the same kind of error as a 401 answer, so callers can treat both alike
    // and nothing is sent.
    if (!context.isAuthenticated()) {
        throw KorvelAPIError::requestFailed(401, "access_required", "Open korvelVPN once more, then try again.",
                                            std::nullopt);
    }
    auto request = makeRequest("DELETE", "/v1/accounts/" + percentEncodedPathSegment(context.accountId));
    setIdentityHeaders(request, context.deviceId, context.sessionToken, context.accountAccessToken);
    // The key is the same for the same requestId, which ties a repeated deletion to the first one.
    request.setHeader("Idempotency-Key", "korvel-account-deletion:" + requestId.lowercaseString());
    setBody(request, AccountDeletionRequest{}.encode());
    auto reply = co_await send<AccountDeletionResponse>(std::move(request), true, token);
    if (!reply.deleted)
        throw KorvelAPIError::invalidResponse();
    // A reply without a refund action is accepted. One that is present must be valid and hold at
    // most 16 receipt references: 16 pass, 17 throw. This error can therefore follow a deletion
    // that the service has already reported as done.
    if (reply.appStoreRefundAction &&
        (!reply.appStoreRefundAction->isValid() || reply.appStoreRefundAction->receiptReferences.size() > 16)) {
        throw KorvelAPIError::invalidResponse();
    }
    co_return reply;
}

} // namespace korvel
