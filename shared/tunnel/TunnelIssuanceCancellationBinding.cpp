#include "shared/tunnel/TunnelIssuanceCancellationBinding.h"

#include "platform/text/Text.h"
#include "platform/types/UUID.h"

namespace korvel {

namespace tunnelissuance {

bool isCanonicalJournalId(const std::string& journalId)
{
    auto uuid = UUID::fromString(journalId);
    return uuid && uuid->lowercaseString() == journalId;
}

bool isUsableClientKey(const std::string& clientPublicKeyBase64)
{
    auto key = text::base64Decode(clientPublicKeyBase64);
    if (!key || key->size() != 32)
        return false;
    for (auto b : *key) {
        if (b != 0)
            return true;
    }
    return false;
}

} // namespace tunnelissuance

std::optional<TunnelIssuanceCancellationBinding>
TunnelIssuanceCancellationBinding::make(TunnelLeaseJournalPhase phase, const std::string& journalId,
                                        const TunnelIssuanceEpochBinding& epoch,
                                        const std::string& clientPublicKeyBase64)
{
    if (phase != TunnelLeaseJournalPhase::issuing && phase != TunnelLeaseJournalPhase::pendingCancellation) {
        return std::nullopt;
    }
    if (!epoch.isValid() || !tunnelissuance::isCanonicalJournalId(journalId) ||
        !tunnelissuance::isUsableClientKey(clientPublicKeyBase64)) {
        return std::nullopt;
    }
    return TunnelIssuanceCancellationBinding{journalId, epoch.accountId, epoch.deviceId, epoch.sessionToken,
                                             clientPublicKeyBase64};
}

TunnelIssuanceCancellationBinding TunnelIssuanceCancellationBinding::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    return TunnelIssuanceCancellationBinding{
        r.required<std::string>("journalId"),
        r.required<std::string>("accountId"),
        r.required<std::string>("deviceId"),
        r.required<std::string>("sessionToken"),
        r.required<std::string>("clientPublicKeyBase64"),
    };
}

JsonValue TunnelIssuanceCancellationBinding::encode() const
{
    return JsonObjectWriter()
        .set("journalId", journalId)
        .set("accountId", accountId)
        .set("deviceId", deviceId)
        .set("sessionToken", sessionToken)
        .set("clientPublicKeyBase64", clientPublicKeyBase64)
        .take();
}

} // namespace korvel
