/*
 * Runs the service side of a tunnel's life: fetching a configuration, renewing, cancelling or
 * revoking it, and reporting signals and diagnostics. Revoking and converging are separate steps:
 * a revocation is acknowledged first, and a signed receipt fetched by tunnelRevocationConvergence
 * later tells whether it has taken effect. cancelTunnelAttempt joins the two by polling for that
 * receipt, while revokeTunnel leaves this to its caller. One lower-case UUID ties the steps
 * together and is compared at each of them.
 */
#include "shared/api/LiveAPIClient.h"

#include "shared/api/ConvergenceReceiptSignature.h"

#include "platform/text/Text.h"

#include <algorithm>
#include <array>

namespace korvel {

namespace {

// A UUID in its canonical lower-case text, so identifiers placed in paths stay one plain segment.
bool isCanonicalLowercaseUUID(const std::string& text)
{
    // Parsing alone would also let other spellings through. Printing the value again and comparing
    // refuses upper-case digits, which matters because replies are later compared with this text
    // exactly.
    auto uuid = UUID::fromString(text);
    return uuid && uuid->lowercaseString() == text;
}

bool isAsciiAlphanumeric(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// "^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"
bool isNodeIdentifier(std::string_view text)
{
    // The limit of 128 is the first character plus up to 127 more. "node-1.a" passes; ".." fails
    // because the first character must be a letter or digit.
    return !text.empty() && text.size() <= 128 && isAsciiAlphanumeric(text.front()) &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return isAsciiAlphanumeric(c) || c == '.' || c == '_' || c == '-'; });
}

} // namespace

Task<TunnelConfiguration> LiveAPIClient::fetchTunnelConfiguration(TunnelConfigurationFetchInput input,
                                                                  CancellationToken token)
{
    bool dedicated = input.egressMode == DedicatedIPEgressMode::dedicated;
    // Mode and credential pair must agree in both directions: dedicated mode without a pair is
    // refused, and so is a pair given with another mode.
    if (dedicated != input.dedicatedIPCredentialPair.has_value())
        throw KorvelAPIError::invalidResponse();
    // Private egress is confirmed before a configuration is requested. The caller must name a
    // region and the assignment must be in that same region, so a user is not given a tunnel
    // elsewhere than the private IP.
    if (input.egressMode == DedicatedIPEgressMode::privateIP) {
        auto status = co_await fetchPrivateIPStatus(input.accountId, input.deviceId, input.sessionToken, token);
        if (!status.mayUsePrivateEgress(now()) || !input.preferredRegion || !status.assignment ||
            status.assignment->region != *input.preferredRegion) {
            throw KorvelAPIError::invalidResponse();
        }
    }
    auto request = makeRequest("POST", "/v1/tunnel/config");
    // The attempt waits for it; a past lease's revocation and its convergence polls do not.
    request.priority = platform::HTTPPriority::high;
    TunnelConfigurationRequest body;
    body.accountId = input.accountId;
    body.deviceId = input.deviceId;
    body.sessionToken = input.sessionToken;
    body.tunnelAttemptId = input.tunnelAttemptId;
    body.platform = input.platform;
    body.egressMode = std::string(rawValue(input.egressMode));
    // Given the check at the top, this is reached with a pair only in dedicated mode, so the
    // secrets are not sent for other modes.
    if (input.dedicatedIPCredentialPair) {
        body.dedicatedIpCredential = input.dedicatedIPCredentialPair->credential;
        body.dedicatedIpLicenseSecret = input.dedicatedIPCredentialPair->licenseSecret;
    }
    if (input.preferredRegion)
        body.preferredRegion = std::string(rawValue(*input.preferredRegion));
    body.networkProfile = input.networkProfile;
    body.reviewSafeClientPublicKey = input.reviewSafeClientPublicKey;
    body.reviewSafeCoreArtifact = TunnelCoreArtifactRequest::installedArtifact("korvel-wireguard-baseline",
                                                                               {"review-safe-core-manifest"}, bundle());
    body.xrayCoreArtifact = TunnelCoreArtifactRequest::installedArtifact(
        "korvel-xray-tun2socks", {"restricted-core-manifest", "xray-core-manifest", "core-manifest"}, bundle());
    body.previousNodeId = input.previousNodeId;
    setBody(request, body.encode());
    co_return co_await send<TunnelConfiguration>(std::move(request), true, token);
}

// Returns normally in two cases: the attempt was never issued, or its revocation has converged.
// The attempt id doubles as the revocation id, which lets the receipts be matched without a second
// identifier.
Task<void> LiveAPIClient::cancelTunnelAttempt(TunnelAttemptCancellationInput input, CancellationToken token)
{
    if (!isCanonicalLowercaseUUID(input.tunnelAttemptId))
        throw KorvelAPIError::invalidResponse();
    auto request =
        makeRequest("POST", "/v1/tunnel/attempts/" + input.tunnelAttemptId + "/cancel", std::chrono::seconds(5));
    setBody(request, TunnelAttemptCancellationRequest{input.accountId, input.deviceId, input.sessionToken}.encode());
    auto reply = co_await send<TunnelAttemptCancellationResponse>(std::move(request), true, token);

    // With nothing issued there is nothing to revoke. A revocation id in such a reply contradicts
    // its state, so the reply is refused.
    if (reply.state == TunnelAttemptCancellationState::notIssued) {
        if (reply.revocationId)
            throw KorvelAPIError::invalidResponse();
        co_return;
    }
    // A missing id also compares unequal here, so polling starts only for a revocation that is
    // confirmed as this attempt's.
    if (reply.revocationId != input.tunnelAttemptId)
        throw KorvelAPIError::invalidResponse();

    // Waits in seconds before each poll. The four polls come after 0, 1, 3 and 7 seconds of
    // waiting in total, plus the time the requests take.
    static constexpr std::array<int, 4> delaysSeconds = {0, 1, 2, 4};
    for (int delay : delaysSeconds) {
        if (delay > 0)
            co_await clocks().sleep(std::chrono::seconds(delay), ClockKind::uptime, token);
        // The first round does not sleep, so cancellation is tested here as well before another
        // request goes out.
        checkCancellation(token);
        // An invalid receipt throws out of the loop at once. Only a valid receipt that has not
        // converged leads to another poll.
        auto receipt = co_await tunnelRevocationConvergence(input.tunnelAttemptId, input.accountId, input.deviceId,
                                                            input.sessionToken, token);
        if (receipt.revocationId != input.tunnelAttemptId)
            throw KorvelAPIError::invalidResponse();
        if (receipt.converged)
            co_return;
    }
    // Running out of polls is reported as a failure although the service has accepted the
    // revocation, so the caller must not read it as "still active".
    throw KorvelAPIError::invalidResponse();
}

// Sends the caller's view of the lease, including configuration version and expected expiry, with
// the renewal attempt's own id. The reply is returned as decoded.
Task<TunnelLeaseRenewalResponse> LiveAPIClient::renewTunnel(TunnelRenewalInput input, CancellationToken token)
{
    auto request = makeRequest("POST", "/v1/tunnel/renew", std::chrono::seconds(15));
    setBody(request,
            TunnelLeaseRenewalRequest{input.accountId, input.deviceId, input.sessionToken, input.tunnelSessionId,
                                      input.renewalAttemptId, input.nodeId, input.tunnelProtocol, input.configVersion,
                                      input.clientIdentitySha256, input.expectedExpiresAt}
                .encode());
    co_return co_await send<TunnelLeaseRenewalResponse>(std::move(request), true, token);
}

// Success means that the service acknowledged this revocation, not that it has converged; the same
// revocation id can then be passed to tunnelRevocationConvergence.
Task<TunnelRevocationResponse> LiveAPIClient::revokeTunnel(TunnelRevocationInput input, CancellationToken token)
{
    if (!isCanonicalLowercaseUUID(input.revocationId))
        throw KorvelAPIError::invalidResponse();
    auto request = makeRequest("POST", "/v1/tunnel/revoke", std::chrono::seconds(3));
    setBody(request, TunnelRevocationRequest{input.accountId, input.deviceId, input.sessionToken, input.tunnelSessionId,
                                             input.revocationId}
                         .encode());
    auto reply = co_await send<TunnelRevocationResponse>(std::move(request), true, token);
    if (!reply.revoked || reply.revocationId != input.revocationId)
        throw KorvelAPIError::invalidResponse();
    co_return reply;
}

// Takes the input used for revokeTunnel, so the same record serves both steps. The tunnel session
// id in it is not sent.
Task<TunnelRevocationConvergenceResponse> LiveAPIClient::tunnelRevocationConvergence(TunnelRevocationInput input,
                                                                                     CancellationToken token)
{
    co_return co_await tunnelRevocationConvergence(input.revocationId, input.accountId, input.deviceId,
                                                   input.sessionToken, token);
}

// Makes one request and returns the receipt only if every check holds. The converged flag is not
// one of the conditions, so the caller has to read it.
Task<TunnelRevocationConvergenceResponse>
LiveAPIClient::tunnelRevocationConvergence(std::string revocationId, std::string accountId, std::string deviceId,
                                           std::string sessionToken, CancellationToken token)
{
    if (!isCanonicalLowercaseUUID(revocationId))
        throw KorvelAPIError::invalidResponse();
    // The id goes into the path unescaped, which is sound because the UUID check above leaves only
    // hexadecimal digits and hyphens.
    auto request =
        makeRequest("POST", "/v1/tunnel/revocations/" + revocationId + "/convergence", std::chrono::seconds(5));
    setBody(request, TunnelRevocationConvergenceRequest{accountId, deviceId, sessionToken}.encode());
    auto receipt = co_await send<TunnelRevocationConvergenceResponse>(std::move(request), true, token);

    auto invalid = [] { return KorvelAPIError::invalidResponse(); };
    if (receipt.schemaVersion != 1)
        throw invalid();
    if (receipt.contract != "session_bound_runtime_convergence_receipt_v1")
        throw invalid();
    if (receipt.revocationId != revocationId)
        throw invalid();
    // 64 hexadecimal digits are the length of a SHA-256 digest.
    if (!text::isLowerHex(receipt.revocationBindingSha256, 64))
        throw invalid();
    if (!isNodeIdentifier(receipt.nodeId))
        throw invalid();
    auto revokedAt = parseReceiptDate(receipt.databaseRevokedAt);
    if (!revokedAt)
        throw invalid();
    auto checkedAt = parseReceiptDate(receipt.checkedAt);
    if (!checkedAt)
        throw invalid();
    // The service cannot have checked a revocation before it was made; equal times are accepted.
    if (*revokedAt > *checkedAt)
        throw invalid();
    // Together with the next check this bounds the receipt's age by the local clock. At 12:00:00
    // it accepts check times from 11:55:00 to 12:00:30, so a slightly fast server clock passes and
    // an old receipt does not.
    if (*checkedAt > now().addingSeconds(30))
        throw invalid();
    if (*checkedAt < now().addingSeconds(-300))
        throw invalid();
    if (receipt.rawSessionIdentifiersReturned || receipt.secretValuesPrinted)
        throw invalid();
    if (!isConsistentConvergenceEvidence(receipt))
        throw invalid();
    if (!verifyConvergenceReceiptSignature(receipt, bundle()))
        throw invalid();
    co_return receipt;
}

// Adds no identity headers, unlike uploadTunnelDiagnostics; the body is just the encoded signal.
Task<TunnelClientSignalResponse> LiveAPIClient::reportTunnelSignal(TunnelClientSignalRequest signal,
                                                                   CancellationToken token)
{
    auto request = makeRequest("POST", "/v1/tunnel/signals");
    setBody(request, signal.encode());
    co_return co_await send<TunnelClientSignalResponse>(std::move(request), false, token);
}

namespace {

// Exists to check the shape of the upload's answer. Both fields are read as required and the date
// as ISO 8601.
struct DiagnosticUploadResponse {
    std::string id;
    Date createdAt;

    static DiagnosticUploadResponse decode(const JsonValue& value)
    {
        JsonObjectReader r(value);
        DiagnosticUploadResponse out;
        out.id = r.required<std::string>("id");
        out.createdAt = decodeDate(r.required<JsonValue>("createdAt"), JsonDateStrategy::iso8601);
        return out;
    }
};

} // namespace

// Identifies the sender by device and session, with no account access token. The decoded answer is
// dropped, but decoding it still makes a malformed reply fail the upload.
Task<void> LiveAPIClient::uploadTunnelDiagnostics(DiagnosticUploadRequest upload, std::string deviceId,
                                                  std::string sessionToken, CancellationToken token)
{
    auto request = makeRequest("POST", "/v1/tunnel/diagnostics");
    setIdentityHeaders(request, deviceId, sessionToken, std::nullopt);
    setBody(request, upload.encode());
    co_await send<DiagnosticUploadResponse>(std::move(request), false, token);
}

} // namespace korvel
