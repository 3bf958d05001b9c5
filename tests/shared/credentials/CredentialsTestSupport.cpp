/*
 * Builds the lease record and key text that credential tests share. Both functions are
 * deterministic, so the same arguments give equal results and tests can compare values built
 * separately.
 */
#include "tests/shared/credentials/CredentialsTestSupport.h"

#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"

namespace korvel::credtest {

std::string publicKeyBase64ForSeed(std::uint8_t seed)
{
    // Seed 7 repeats the byte 7 over 32 bytes, the same key completeRecord uses, so
    // publicKeyBase64ForSeed(7) equals that record's clientPublicKeyBase64.
    Bytes key(32, seed);
    return text::base64Encode(key);
}

TunnelLeaseJournalRecord completeRecord(const std::string& journalId, const std::string& tunnelSessionId)
{
    Bytes key(32, 7);
    TunnelLeaseJournalRecord r;
    r.journalId = journalId;
    r.phase = TunnelLeaseJournalPhase::prepared;
    r.accountId = "kvl_ACCOUNT01";
    r.deviceId = "dev-001";
    r.sessionToken = "session-token-0123456789";
    r.tunnelSessionId = tunnelSessionId;
    r.clientPublicKeyBase64 = text::base64Encode(key);
    // The hash covers the raw 32 bytes, not the base64 text stored above.
    r.clientIdentitySha256 = crypto::sha256Hex(key);
    r.nodeId = "node-tokyo-1";
    r.tunnelProtocol = "wireguard-compatible";
    r.configVersion = 42;
    r.expiresAt = "2025-03-01T12:00:00.000Z";
    r.platform = "macos";
    r.networkProfile = TunnelNetworkProfileRequest{"standard", 0, {}, "cohort-a", "wifi"};
    r.endpointBaseURLStrings = {"https://api.example.test/"};
    r.updatedAt = Date::fromUnixSeconds(1740830400); // 2025-03-01T12:00:00Z
    return r;
}

} // namespace korvel::credtest
