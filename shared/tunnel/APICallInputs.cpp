#include "shared/tunnel/APICallInputs.h"

#include "shared/models/KorvelAPIError.h"
#include "shared/tunnel/TunnelLeaseJournalRecord.h"

#include "platform/text/Text.h"

namespace korvel {

TunnelRevocationInput TunnelRevocationInput::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    return TunnelRevocationInput{r.required<std::string>("revocationId"), r.required<std::string>("accountId"),
                                 r.required<std::string>("deviceId"), r.required<std::string>("sessionToken"),
                                 r.required<std::string>("tunnelSessionId")};
}

JsonValue TunnelRevocationInput::encode() const
{
    return JsonObjectWriter()
        .set("revocationId", revocationId)
        .set("accountId", accountId)
        .set("deviceId", deviceId)
        .set("sessionToken", sessionToken)
        .set("tunnelSessionId", tunnelSessionId)
        .take();
}

TunnelRenewalInput::TunnelRenewalInput(const TunnelLeaseJournalRecord& record)
{
    if (!record.isCompleteLeaseBinding())
        throw KorvelAPIError::invalidResponse();
    if (!record.tunnelSessionId || !record.renewalAttemptId)
        throw KorvelAPIError::invalidResponse();
    // "^[0-9a-f]{8}-[0-9a-f]{4}-[45][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"
    if (!text::isLowerHexUUID(*record.renewalAttemptId, "45")) {
        throw KorvelAPIError::invalidResponse();
    }
    if (!record.nodeId || !record.tunnelProtocol || !record.configVersion || !record.clientIdentitySha256 ||
        !record.expiresAt) {
        throw KorvelAPIError::invalidResponse();
    }
    accountId = record.accountId;
    deviceId = record.deviceId;
    sessionToken = record.sessionToken;
    tunnelSessionId = *record.tunnelSessionId;
    renewalAttemptId = *record.renewalAttemptId;
    nodeId = *record.nodeId;
    tunnelProtocol = *record.tunnelProtocol;
    configVersion = *record.configVersion;
    clientIdentitySha256 = *record.clientIdentitySha256;
    expectedExpiresAt = *record.expiresAt;
}

} // namespace korvel
