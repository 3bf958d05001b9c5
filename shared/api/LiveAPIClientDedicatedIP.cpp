/*
 * Sends private IP and dedicated IP requests and checks grant, redemption and revocation replies
 * against what was asked. A credential is first committed to by hash in
 * issueDedicatedIPCredentialGrant; the credential itself follows with the returned grant in
 * redeemDedicatedIPCredentialGrant, so the two run in that order. Revocation needs no grant and
 * ends with a receipt whose operation id is worked out locally from the credential pair. In the
 * request methods a failed check throws invalidResponse, also when the input was at fault and
 * nothing was sent.
 */
#include "shared/api/LiveAPIClient.h"

namespace korvel {

// Reduces the primary URL to scheme, host and port, so URLs that differ only in path give the same
// text. An empty result means there is no usable environment: the scheme or host is missing, or
// the scheme is not acceptable for that host.
std::string LiveAPIClient::dedicatedIPCredentialEnvironment()
{
    const platform::URL& primary = immutablePrimaryPool_.primary();
    auto scheme = primary.scheme();
    auto host = primary.host();
    if (!scheme || !host || host->empty())
        return {};
    bool loopback = *host == "localhost" || *host == "127.0.0.1" || *host == "::1";
    if (*scheme != "https" && !(*scheme == "http" && loopback))
        return {};
    std::string environment = *scheme + "://" + *host;
    // Appended in pieces: GCC 12 at -O3 reports an overflow that cannot happen in `":" + text`.
    if (auto port = primary.port()) {
        environment += ':';
        environment += std::to_string(*port);
    }
    return environment;
}

// Also serves as the check that fetchTunnelConfiguration makes before it asks for a private IP
// tunnel, so a throw from here stops that tunnel request as well.
Task<PrivateIPStatus> LiveAPIClient::fetchPrivateIPStatus(std::string accountId, std::string deviceId,
                                                          std::string sessionToken, CancellationToken token)
{
    checkCancellation(token);
    // Direct-download builds always use production; store builds have no sandbox service here either.
    std::string environment = "production";
    auto request = makeRequest("POST", "/v1/private-ip/status");
    setBody(request, PrivateIPStatusRequest{accountId, deviceId, sessionToken, environment}.encode());
    auto status = co_await send<PrivateIPStatus>(std::move(request), true, token);
    // A reply that decodes can still describe another feature or a later schema. Only schema 1 for
    // this exact product, with the base membership requirement set, reaches the caller.
    if (status.schemaVersion != 1 || status.feature != "private_ip" || status.productKind != "exclusive_ip" ||
        !status.baseMembershipRequired) {
        throw KorvelAPIError::invalidResponse();
    }
    co_return status;
}

} // namespace korvel

#include "shared/api/DedicatedIPWireRecords.h"
#include "shared/credentials/DedicatedIPCredentialScope.h"

#include "platform/text/Text.h"

namespace korvel {

// Sends both halves of the credential pair beside the account, device and session. The caller
// supplies requestKey, and the reply is passed on as decoded.
Task<DedicatedIPDeviceRecoveryResponse>
LiveAPIClient::recoverDedicatedIPDeviceAccess(DedicatedIPCredentialAccountContext context,
                                              DedicatedIPCredentialPair pair, std::string requestKey,
                                              CancellationToken token)
{
    auto request = makeRequest("POST", "/v1/dedicated-ip/credentials/recover");
    std::map<std::string, std::string> body{{"accountId", context.accountId},       {"deviceId", context.deviceId},
                                            {"sessionToken", context.sessionToken}, {"credential", pair.credential},
                                            {"licenseSecret", pair.licenseSecret},  {"requestKey", requestKey}};
    setBody(request, encodeJson(body));
    co_return co_await send<DedicatedIPDeviceRecoveryResponse>(std::move(request), true, token);
}

// Obtains a grant for authorizing or rotating without sending the current credential: the request
// holds a commitment to it, or to its successor, plus the license secret. The purpose and region
// arguments must repeat what the operation already records, so a stored operation cannot be issued
// for something else.
Task<DedicatedIPCredentialGrantResponse>
LiveAPIClient::issueDedicatedIPCredentialGrant(std::string accountId, std::string deviceId, std::string sessionToken,
                                               DedicatedIPCredentialOperationPurpose purpose, VPNRegionCode region,
                                               DedicatedIPCredentialPair pair, DedicatedIPCredentialOperation operation,
                                               CancellationToken token)
{
    using Purpose = DedicatedIPCredentialOperationPurpose;
    // Revocation has its own endpoint and takes no grant. The nonce and request key are optional
    // in the operation but dereferenced for the request below, so they must be present here.
    if (purpose == Purpose::revoke || operation.purpose != purpose || operation.region != region ||
        !operation.grantNonce || !operation.requestKey) {
        throw KorvelAPIError::invalidResponse();
    }
    // A rotation without a next credential, or a credential that is not unpadded base64url, is refused
    // before anything is sent.
    std::optional<std::string> committed = purpose == Purpose::rotate ? operation.nextCredential : pair.credential;
    if (!committed || committed->find('=') != std::string::npos)
        throw KorvelAPIError::invalidResponse();
    // The hash covers the decoded bytes, not the base64url text, so text that does not decode has
    // no commitment and ends the call.
    auto bytes = text::base64UrlDecode(*committed);
    if (!bytes)
        throw KorvelAPIError::invalidResponse();
    // The label goes into the digest call with the bytes. Changing the label or the input bytes
    // changes the commitment for the same credential.
    std::string commitment = sha256HexDigest("korvelvpn:dedicated-ip:credential-commitment:v1", *bytes);

    auto request = makeRequest("POST", "/v1/dedicated-ip/credentials/issue");
    setBody(request,
            DedicatedIPCredentialGrantIssueRequest{accountId, deviceId, sessionToken, std::string(rawValue(purpose)),
                                                   std::string(rawValue(region)), *operation.grantNonce, commitment,
                                                   pair.licenseSecret, operation.allocationTransferSecret,
                                                   *operation.requestKey}
                .encode());
    auto reply = co_await send<DedicatedIPCredentialGrantResponse>(std::move(request), true, token);
    // The purpose must come back unchanged, so a grant for authorizing is never handed to a caller
    // that asked to rotate.
    if (!reply.isValid(now(), 300) || reply.purpose != purpose)
        throw KorvelAPIError::invalidResponse();
    co_return reply;
}

// Second step after issuing: here the credential itself is sent, with nextCredential set for a
// rotation. The status is checked against the current time before it is returned.
Task<DedicatedIPStatus> LiveAPIClient::redeemDedicatedIPCredentialGrant(std::string grant,
                                                                        DedicatedIPCredentialPair pair,
                                                                        std::optional<std::string> nextCredential,
                                                                        CancellationToken token)
{
    auto request = makeRequest("POST", "/v1/dedicated-ip/credentials/redeem");
    setBody(request, DedicatedIPCredentialRedeemRequest{grant, pair.credential, nextCredential}.encode());
    auto status = co_await send<DedicatedIPStatus>(std::move(request), true, token);
    if (!status.isValidCredentialProtocolStatus(now()))
        throw KorvelAPIError::invalidResponse();
    co_return status;
}

// Returns only once a receipt for this very revocation is at hand, either from the reply or from
// one further status request. That second request can throw after the service has already answered
// "revoked", so an exception does not prove that the credential still works.
Task<DedicatedIPCredentialRevokeResponse> LiveAPIClient::revokeDedicatedIPCredential(DedicatedIPCredentialPair pair,
                                                                                     CancellationToken token)
{
    using Purpose = DedicatedIPCredentialOperationPurpose;
    auto request = makeRequest("POST", "/v1/dedicated-ip/credentials/revoke");
    setBody(request, DedicatedIPCredentialRevokeRequest{pair.credential, pair.licenseSecret}.encode());
    auto reply = co_await send<DedicatedIPCredentialRevokeResponse>(std::move(request), true, token);
    std::string expected = pair.runtimeRevocationOperationId(Purpose::revoke);
    // Tested before the receipt, so a refusal is never turned into a success by a receipt that
    // came with it.
    if (!reply.revoked)
        throw KorvelAPIError::invalidResponse();
    // A receipt that is absent, belongs to another operation or fails its own check is not an
    // error yet. It only leads to the status request below, which applies the same two checks and
    // throws if they fail.
    if (reply.runtimeRevocation && reply.runtimeRevocation->operationId == expected &&
        reply.runtimeRevocation->isValidDesiredSetReceipt()) {
        co_return reply;
    }
    auto receipt = co_await fetchDedicatedIPCredentialRevocationStatus(expected, Purpose::revoke, pair, token);
    co_return DedicatedIPCredentialRevokeResponse{true, true, receipt};
}

// Asks for the receipt of an earlier revocation or rotation. It is a single request with no
// polling, so a caller that wants to wait has to call again.
Task<DedicatedIPRuntimeRevocation>
LiveAPIClient::fetchDedicatedIPCredentialRevocationStatus(std::string operationId,
                                                          DedicatedIPCredentialOperationPurpose purpose,
                                                          DedicatedIPCredentialPair pair, CancellationToken token)
{
    // Authorizing has no revocation to report on, so that purpose is refused before a request is
    // built.
    if (purpose == DedicatedIPCredentialOperationPurpose::authorize)
        throw KorvelAPIError::invalidResponse();
    auto request = makeRequest("POST", "/v1/dedicated-ip/credentials/revocations/status");
    setBody(request, DedicatedIPCredentialRevocationStatusRequest{operationId, std::string(rawValue(purpose)),
                                                                  pair.credential, pair.licenseSecret}
                         .encode());
    auto receipt = co_await send<DedicatedIPRuntimeRevocation>(std::move(request), true, token);
    if (!receipt.isValidDesiredSetReceipt() || receipt.operationId != operationId) {
        throw KorvelAPIError::invalidResponse();
    }
    co_return receipt;
}

// Reads the status by account, device and session alone, so no credential pair is needed. The
// reply is returned as decoded.
Task<DedicatedIPStatus> LiveAPIClient::fetchDedicatedIPStatus(std::string accountId, std::string deviceId,
                                                              std::string sessionToken, CancellationToken token)
{
    auto request = makeRequest("POST", "/v1/dedicated-ip/status");
    setBody(request, DedicatedIPStatusRequest{accountId, deviceId, sessionToken}.encode());
    co_return co_await send<DedicatedIPStatus>(std::move(request), true, token);
}

} // namespace korvel
