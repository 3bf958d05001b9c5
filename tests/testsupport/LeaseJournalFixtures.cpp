/*
 * Builds a lease record from a configuration, and a signed renewal answer from such a record.
 * Values are copied along that chain, so the answer names the same session, node and key digest as
 * the configuration.
 */
#include "tests/testsupport/LeaseJournalFixtures.h"

#include "platform/text/Text.h"
#include "shared/tunnel/TunnelLeaseRenewalAuthority.h"
#include "tests/testsupport/SignedTunnelConfigurations.h"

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
    // Copied, not computed from clientPublicKeyBase64: passing a key other than the
    // configuration's gives a record whose key and digest disagree.
    r.clientIdentitySha256 = configuration.dataPlanePolicy.primary.clientIdentitySha256;
    r.nodeId = configuration.nodeId;
    r.tunnelProtocol = configuration.protocol;
    r.configVersion = configuration.coreProfile.configVersion;
    r.expiresAt = configuration.expiresAt;
    r.platform = "macos";
    return r;
}

TunnelLeaseRenewalResponse signedRenewalAnswer(const TunnelLeaseJournalRecord& record, Date now)
{
    TunnelLeaseRenewalResponse renewal;
    renewal.schemaVersion = 1;
    renewal.renewalAttemptId = record.renewalAttemptId.value_or("");
    // The record must hold this and the other dereferenced fields; activeLeaseRecord assigns each
    // of them.
    renewal.sessionId = *record.tunnelSessionId;
    renewal.nodeId = *record.nodeId;
    renewal.protocol = *record.tunnelProtocol;
    renewal.configVersion = *record.configVersion;
    renewal.clientIdentitySha256 = *record.clientIdentitySha256;
    renewal.previousExpiresAt = *record.expiresAt;
    renewal.issuedAt = text::formatISO8601(now.addingSeconds(-1), true);
    // With now at 12:00:00, the lease is issued at 11:59:59 and expires at 15:59:59, exactly 4
    // hours later.
    renewal.expiresAt = text::formatISO8601(now.addingSeconds(4 * 3600 - 1), true);
    renewal.runtimeAck = {"exact_node_ack", "wireguard_exact_peer_set", std::string(64, 'e')};
    // Comes after the fields are filled: changing a signed field later would invalidate the
    // signature.
    const Bytes message = TunnelLeaseRenewalUnsignedPayload::from(renewal).canonicalMessage();
    renewal.renewalSignature = std::string("ed25519:v1:") + TestSigningKeys::keyId + ":" +
                               text::base64UrlEncode(TestSigningKeys::configurationKey().signature(message));
    return renewal;
}

} // namespace korvel::fixtures
