#include "shared/models/TunnelWireRecords.h"

#include "platform/text/Text.h"

namespace korvel {

TunnelNetworkProfileRequest TunnelNetworkProfileRequest::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    return TunnelNetworkProfileRequest{r.required<std::string>("mode"), r.required<std::int64_t>("reconnectAttempt"),
                                       r.required<std::vector<std::string>>("recentFailureReasons"),
                                       r.required<std::string>("routingCohort"),
                                       r.required<std::string>("accessNetwork")};
}

JsonValue TunnelNetworkProfileRequest::encode() const
{
    return JsonObjectWriter()
        .set("mode", mode)
        .set("reconnectAttempt", reconnectAttempt)
        .set("recentFailureReasons", recentFailureReasons)
        .set("routingCohort", routingCohort)
        .set("accessNetwork", accessNetwork)
        .take();
}

JsonValue TunnelAttemptCancellationRequest::encode() const
{
    return JsonObjectWriter()
        .set("accountId", accountId)
        .set("deviceId", deviceId)
        .set("sessionToken", sessionToken)
        .take();
}

std::string rawValue(TunnelAttemptCancellationState state)
{
    return state == TunnelAttemptCancellationState::notIssued ? "not_issued" : "revocation_pending";
}

std::optional<TunnelAttemptCancellationState> tunnelAttemptCancellationStateFromRawValue(std::string_view raw)
{
    if (raw == "not_issued")
        return TunnelAttemptCancellationState::notIssued;
    if (raw == "revocation_pending")
        return TunnelAttemptCancellationState::revocationPending;
    return std::nullopt;
}

TunnelAttemptCancellationResponse TunnelAttemptCancellationResponse::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    auto raw = r.required<std::string>("state");
    auto state = tunnelAttemptCancellationStateFromRawValue(raw);
    if (!state) {
        throw DecodingError(DecodingError::Case::dataCorrupted, "state", "Unknown cancellation state \"" + raw + "\"");
    }
    return TunnelAttemptCancellationResponse{*state, r.optional<std::string>("revocationId")};
}

JsonValue TunnelRevocationRequest::encode() const
{
    return JsonObjectWriter()
        .set("accountId", accountId)
        .set("deviceId", deviceId)
        .set("sessionToken", sessionToken)
        .set("tunnelSessionId", tunnelSessionId)
        .set("revocationId", revocationId)
        .take();
}

TunnelRevocationResponse TunnelRevocationResponse::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    return TunnelRevocationResponse{r.required<bool>("revoked"), r.required<std::string>("revocationId"),
                                    r.required<bool>("convergenceReceiptAvailable")};
}

JsonValue TunnelRevocationConvergenceRequest::encode() const
{
    return JsonObjectWriter()
        .set("accountId", accountId)
        .set("deviceId", deviceId)
        .set("sessionToken", sessionToken)
        .take();
}

TunnelRevocationConvergenceResponse TunnelRevocationConvergenceResponse::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    TunnelRevocationConvergenceResponse out;
    out.schemaVersion = r.required<std::int64_t>("schemaVersion");
    out.contract = r.required<std::string>("contract");
    out.revocationId = r.required<std::string>("revocationId");
    out.revocationBindingSha256 = r.required<std::string>("revocationBindingSha256");
    out.nodeId = r.required<std::string>("nodeId");
    out.databaseRevokedAt = r.required<std::string>("databaseRevokedAt");
    out.converged = r.required<bool>("converged");
    out.runtimeRevisionSha256 = r.optional<std::string>("runtimeRevisionSha256");
    out.runtimeAckObservedAt = r.optional<std::string>("runtimeAckObservedAt");
    out.checkedAt = r.required<std::string>("checkedAt");
    out.rawSessionIdentifiersReturned = r.required<bool>("rawSessionIdentifiersReturned");
    out.secretValuesPrinted = r.required<bool>("secretValuesPrinted");
    out.receiptSignature = r.required<std::string>("receiptSignature");
    return out;
}

JsonValue TunnelLeaseRenewalRequest::encode() const
{
    return JsonObjectWriter()
        .set("accountId", accountId)
        .set("deviceId", deviceId)
        .set("sessionToken", sessionToken)
        .set("tunnelSessionId", tunnelSessionId)
        .set("renewalAttemptId", renewalAttemptId)
        .set("nodeId", nodeId)
        .set("protocol", protocol)
        .set("configVersion", configVersion)
        .set("clientIdentitySha256", clientIdentitySha256)
        .set("expectedExpiresAt", expectedExpiresAt)
        .take();
}

TunnelLeaseRenewalRuntimeAck TunnelLeaseRenewalRuntimeAck::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    return TunnelLeaseRenewalRuntimeAck{r.required<std::string>("state"), r.required<std::string>("kind"),
                                        r.required<std::string>("revisionSha256")};
}

JsonValue TunnelLeaseRenewalRuntimeAck::encode() const
{
    return JsonObjectWriter().set("state", state).set("kind", kind).set("revisionSha256", revisionSha256).take();
}

std::optional<Date> TunnelLeaseRenewalResponse::expiresAtDate() const
{
    return text::parseISO8601(expiresAt, text::FractionalSeconds::required);
}

TunnelLeaseRenewalResponse TunnelLeaseRenewalResponse::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    TunnelLeaseRenewalResponse out;
    out.schemaVersion = r.required<std::int64_t>("schemaVersion");
    out.renewalAttemptId = r.required<std::string>("renewalAttemptId");
    out.sessionId = r.required<std::string>("sessionId");
    out.nodeId = r.required<std::string>("nodeId");
    out.protocol = r.required<std::string>("protocol");
    out.configVersion = r.required<std::int64_t>("configVersion");
    out.clientIdentitySha256 = r.required<std::string>("clientIdentitySha256");
    out.previousExpiresAt = r.required<std::string>("previousExpiresAt");
    out.expiresAt = r.required<std::string>("expiresAt");
    out.authorizationExpiresAt = r.optional<std::string>("authorizationExpiresAt");
    out.issuedAt = r.required<std::string>("issuedAt");
    out.runtimeAck = r.required<TunnelLeaseRenewalRuntimeAck>("runtimeAck");
    out.renewalSignature = r.required<std::string>("renewalSignature");
    return out;
}

JsonValue TunnelLeaseRenewalResponse::encode() const
{
    return JsonObjectWriter()
        .set("schemaVersion", schemaVersion)
        .set("renewalAttemptId", renewalAttemptId)
        .set("sessionId", sessionId)
        .set("nodeId", nodeId)
        .set("protocol", protocol)
        .set("configVersion", configVersion)
        .set("clientIdentitySha256", clientIdentitySha256)
        .set("previousExpiresAt", previousExpiresAt)
        .set("expiresAt", expiresAt)
        .setIfPresent("authorizationExpiresAt", authorizationExpiresAt)
        .set("issuedAt", issuedAt)
        .set("runtimeAck", runtimeAck)
        .set("renewalSignature", renewalSignature)
        .take();
}

JsonValue TunnelClientSignalRequest::encode() const
{
    return JsonObjectWriter()
        .set("accountId", accountId)
        .set("deviceId", deviceId)
        .set("sessionToken", sessionToken)
        .set("tunnelSessionId", tunnelSessionId)
        .set("platform", platform)
        .set("appVersion", appVersion)
        .set("outcome", outcome)
        .setIfPresent("failureCode", failureCode)
        .setIfPresent("connectMs", connectMs)
        .setIfPresent("networkProfile", networkProfile)
        .take();
}

bool TunnelClientSignalResponse::countedForRouteLearning() const
{
    return accepted && privacy == "node_hour_aggregate_only" && aggregationWindow == "hour" &&
           signalScope == "coarse_cohort_only";
}

bool TunnelClientSignalResponse::duplicateSessionSignalIgnored() const
{
    return !accepted && reason == "session_signal_already_recorded" && privacy == "node_hour_aggregate_only" &&
           signalScope == "coarse_cohort_only";
}

TunnelClientSignalResponse TunnelClientSignalResponse::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    return TunnelClientSignalResponse{r.required<bool>("accepted"), r.optional<std::string>("reason"),
                                      r.required<std::string>("privacy"), r.optional<std::string>("aggregationWindow"),
                                      r.optional<std::string>("signalScope")};
}

JsonValue DiagnosticUploadRequest::encode() const
{
    return JsonObjectWriter()
        .setIfPresent("accountId", accountId)
        .set("platform", platform)
        .set("appVersion", appVersion)
        .set("summary", summary)
        .set("payload", payload)
        .take();
}

} // namespace korvel
