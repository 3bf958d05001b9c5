#include "tests/support/LeaseJournalFixtures.h"

#include "tests/support/TunnelConfigurationFixtures.h"

namespace korvel::fixtures {

TunnelLeaseJournalRecord activeLeaseRecord(const TunnelConfiguration& c)
{
    TunnelLeaseJournalRecord r;
    r.journalId = "6f1c2a9e-4b7d-4c3e-9a51-0d2e8f7b6a41";
    r.phase = TunnelLeaseJournalPhase::active;
    r.accountId = "acct_01J9Z8K7M6";
    r.deviceId = "dev_01J9Z8";
    r.sessionToken = "ks_session_token_0123456789";
    r.tunnelSessionId = c.sessionId;
    r.clientPublicKeyBase64 = TunnelFixtureValues::clientPublicKeyBase64();
    r.clientIdentitySha256 = c.dataPlanePolicy.primary.clientIdentitySha256;
    r.nodeId = c.nodeId;
    r.tunnelProtocol = c.protocol;
    r.configVersion = c.coreProfile.configVersion;
    r.expiresAt = c.expiresAt;
    r.platform = "macos";
    return r;
}

} // namespace korvel::fixtures
