#include "tests/support/LeaseJournalFixtures.h"

namespace korvel::fixtures {

TunnelLeaseJournalRecord activeLeaseRecord(const TunnelConfiguration& configuration,
                                           const std::string& clientPublicKeyBase64)
{
    TunnelLeaseJournalRecord r;
    r.journalId = "6f1c2a9e-4b7d-4c3e-9a51-0d2e8f7b6a41";
    r.phase = TunnelLeaseJournalPhase::active;
    r.accountId = "acct_01J9Z8K7M6";
    r.deviceId = "dev_01J9Z8";
    r.sessionToken = "ks_session_token_0123456789";
    r.tunnelSessionId = configuration.sessionId;
    r.clientPublicKeyBase64 = clientPublicKeyBase64;
    r.clientIdentitySha256 = configuration.dataPlanePolicy.primary.clientIdentitySha256;
    r.nodeId = configuration.nodeId;
    r.tunnelProtocol = configuration.protocol;
    r.configVersion = configuration.coreProfile.configVersion;
    r.expiresAt = configuration.expiresAt;
    r.platform = "macos";
    return r;
}

} // namespace korvel::fixtures
