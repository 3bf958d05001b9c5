/*
 * Decides whether a lease renewal may extend a stored lease. The binding check ties the renewal to
 * the journal record and bounds its times; the signature check rebuilds the signed bytes from the
 * response and tests them against a local digest or an Ed25519 key from the bundle. verify runs
 * both over a record that already contains its renewal and returns the new expiry. Failures found
 * by these checks are thrown as typed errors, so a normal return means acceptance.
 */
#include "shared/tunnel/TunnelLeaseRenewalAuthority.h"

#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"

namespace korvel {

namespace {

using Fault = TunnelLeaseRenewalAuthorityError;

// Being noreturn, it ends the path at each call, which is why the optionals tested just before can
// be dereferenced afterwards.
[[noreturn]] void fail(Fault::Case c)
{
    throw Fault(c);
}

std::optional<Date> parseDate(const std::string& s)
{
    return text::parseISO8601(s, text::FractionalSeconds::required);
}

// 3 h 45 min and 4 h 15 min, that is 15 minutes either side of four hours. Both are measured from
// issuedAt to expiresAt, not from the current time.
constexpr double minimumLeaseSeconds = 13500;
constexpr double maximumLeaseSeconds = 15300;

} // namespace

std::string TunnelLeaseRenewalAuthorityError::errorDescription() const
{
    switch (case_) {
    case Case::invalidStoredRecord:
        return "The stored lease cannot carry a renewal.";
    case Case::invalidBinding:
        return "The lease renewal does not fit the lease.";
    case Case::signatureUnsupported:
        return "The lease renewal signature form is not supported.";
    case Case::signatureInvalid:
        return "The lease renewal signature is invalid.";
    case Case::signingKeyMissing:
        return "No usable key verifies the lease renewal.";
    }
    return {};
}

// Takes over the response's fields except the signature, which cannot cover itself. The
// initializer is positional, so its order must follow the struct's declaration; two swapped
// strings would still compile but change the signed message.
TunnelLeaseRenewalUnsignedPayload TunnelLeaseRenewalUnsignedPayload::from(const TunnelLeaseRenewalResponse& r)
{
    return TunnelLeaseRenewalUnsignedPayload{r.schemaVersion,
                                             r.renewalAttemptId,
                                             r.sessionId,
                                             r.nodeId,
                                             r.protocol,
                                             r.configVersion,
                                             r.clientIdentitySha256,
                                             r.previousExpiresAt,
                                             r.expiresAt,
                                             r.authorizationExpiresAt,
                                             r.issuedAt,
                                             r.runtimeAck};
}

// The key names and values are part of the signed message, so renaming a key or adding a field
// makes existing signatures fail. An absent authorizationExpiresAt is left out rather than written
// as null, which would give different bytes.
JsonValue TunnelLeaseRenewalUnsignedPayload::encode() const
{
    JsonObjectWriter ack;
    ack.set("state", runtimeAck.state).set("kind", runtimeAck.kind).set("revisionSha256", runtimeAck.revisionSha256);
    JsonObjectWriter w;
    w.set("schemaVersion", schemaVersion)
        .set("renewalAttemptId", renewalAttemptId)
        .set("sessionId", sessionId)
        .set("nodeId", nodeId)
        .set("protocol", protocolName)
        .set("configVersion", configVersion)
        .set("clientIdentitySha256", clientIdentitySha256)
        .set("previousExpiresAt", previousExpiresAt)
        .set("expiresAt", expiresAt)
        .setIfPresent("authorizationExpiresAt", authorizationExpiresAt)
        .set("issuedAt", issuedAt)
        .set("runtimeAck", ack.take());
    return w.take();
}

Bytes TunnelLeaseRenewalUnsignedPayload::canonicalMessage() const
{
    return canonicalJsonBytes(encode());
}

// Rechecks a renewal that has already been applied, so the record must be prepared or active and
// its expiry must equal the renewal's as text, not merely as the same instant.
Date TunnelLeaseRenewalAuthority::verify(const TunnelLeaseJournalRecord& record, const platform::Bundle& bundle,
                                         Date now, bool allowLocalDigest)
{
    if (record.phase != TunnelLeaseJournalPhase::prepared && record.phase != TunnelLeaseJournalPhase::active) {
        fail(Fault::Case::invalidStoredRecord);
    }
    if (!record.latestRenewal)
        fail(Fault::Case::invalidStoredRecord);
    const TunnelLeaseRenewalResponse& renewal = *record.latestRenewal;
    if (!record.expiresAt || *record.expiresAt != renewal.expiresAt)
        fail(Fault::Case::invalidStoredRecord);
    auto expiry = parseDate(renewal.expiresAt);
    if (!expiry)
        fail(Fault::Case::invalidStoredRecord);

    // Restores the state before the renewal on a copy. If the renewal moved the expiry from A to
    // B, the record now says B, while validateBinding expects the old A. The attempt id is taken
    // from the renewal, so the record's own value plays no part here.
    TunnelLeaseJournalRecord before = record;
    before.expiresAt = renewal.previousExpiresAt;
    before.renewalAttemptId = renewal.renewalAttemptId;
    validateBinding(renewal, before, now);
    verifySignature(renewal, bundle, allowLocalDigest);
    return *expiry;
}

// Expects the record as it was before the renewal. An absent optional never equals a present
// value, so a record without a session, node or identity fails the comparisons.
void TunnelLeaseRenewalAuthority::validateBinding(const TunnelLeaseRenewalResponse& r,
                                                  const TunnelLeaseJournalRecord& j, Date now)
{
    auto require = [](bool condition) {
        if (!condition)
            fail(Fault::Case::invalidBinding);
    };
    require(r.schemaVersion == 1);
    require(j.renewalAttemptId == r.renewalAttemptId);
    require(j.tunnelSessionId == r.sessionId);
    require(j.nodeId == r.nodeId);
    require(j.tunnelProtocol == r.protocol);
    require(j.configVersion == r.configVersion);
    require(j.clientIdentitySha256 == r.clientIdentitySha256);
    require(j.expiresAt == r.previousExpiresAt);
    require(r.runtimeAck.state == "exact_node_ack");
    // Each protocol has its own acknowledgement kind; a matching state with the other protocol's
    // kind is refused.
    if (r.protocol == "wireguard-compatible") {
        require(r.runtimeAck.kind == "wireguard_exact_peer_set");
    } else if (r.protocol == "xray-reality-vless") {
        require(r.runtimeAck.kind == "xray_exact_runtime_set");
    } else {
        fail(Fault::Case::invalidBinding);
    }
    require(text::isLowerHex(r.runtimeAck.revisionSha256, 64));

    auto previous = parseDate(r.previousExpiresAt);
    require(previous.has_value());
    auto expires = parseDate(r.expiresAt);
    require(expires.has_value());
    auto issued = parseDate(r.issuedAt);
    require(issued.has_value());

    // In seconds from issue, a previous expiry of 3600, a new one of 14400 and a current time of
    // 3000 pass: the times rise, the new expiry lies beyond 3060, and the length is between 13500
    // and 15300.
    require(*previous > *issued);
    require(*expires > *previous);
    require(*expires > now.addingSeconds(60));
    // Tolerates an issue time up to and including 30 seconds ahead of the local clock.
    require(!(*issued > now.addingSeconds(30)));
    double length = expires->timeIntervalSince(*issued);
    if (!r.authorizationExpiresAt) {
        require(length >= minimumLeaseSeconds);
    } else {
        // An authorization limit is accepted only for private_ip leases. It may shorten the lease
        // below the minimum only if the lease ends exactly at the limit: with a limit 7200 seconds
        // after issue, an expiry at 7200 passes, while 7000 is too short and 7300 exceeds the
        // limit.
        require(j.egressMode == "private_ip");
        auto authorization = parseDate(*r.authorizationExpiresAt);
        require(authorization.has_value());
        require(*authorization > *issued);
        require(!(*expires > *authorization));
        require(length >= minimumLeaseSeconds || *expires == *authorization);
    }
    // The upper bound applies with or without an authorization limit.
    require(length <= maximumLeaseSeconds);
}

void TunnelLeaseRenewalAuthority::verifySignature(const TunnelLeaseRenewalResponse& response,
                                                  const platform::Bundle& bundle, bool allowLocalDigest)
{
    Bytes message = TunnelLeaseRenewalUnsignedPayload::from(response).canonicalMessage();
    const std::string& signature = response.renewalSignature;

    static constexpr std::string_view localPrefix = "local-sha256:";
    if (text::hasPrefix(signature, localPrefix)) {
        // A plain digest involves no key: it shows that the content is unaltered but not who
        // issued it, so it counts only when the caller permits it.
        if (!allowLocalDigest)
            fail(Fault::Case::signatureUnsupported);
        if (signature != std::string(localPrefix) + crypto::sha256Hex(message))
            fail(Fault::Case::signatureInvalid);
        return;
    }

    // Splits at every colon and keeps empty fields, so a trailing colon yields a fifth field and
    // the form is refused. The four fields are algorithm, version, key id and signature.
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        std::size_t colon = signature.find(':', start);
        fields.push_back(signature.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    if (fields.size() != 4 || fields[0] != "ed25519" || fields[1] != "v1")
        fail(Fault::Case::signatureUnsupported);

    // The key id is compared only when the bundle provides a non-empty one; the public key below
    // is required in either case.
    if (auto keyId = bundle.stringValue("KorvelTunnelConfigKeyId"); keyId && !keyId->empty()) {
        if (fields[2] != *keyId)
            fail(Fault::Case::signatureInvalid);
    }
    auto publicKeyText = bundle.stringValue("KorvelTunnelConfigPublicKeyBase64");
    if (!publicKeyText || publicKeyText->empty())
        fail(Fault::Case::signingKeyMissing);
    auto publicKey = text::base64Decode(*publicKeyText);
    if (!publicKey)
        fail(Fault::Case::signingKeyMissing);

    // Converts the URL-safe Base64 alphabet to the standard one and restores the padding. A
    // 64-byte Ed25519 signature has 86 characters without padding, so two "=" bring it to 88.
    std::string signatureText = fields[3];
    for (char& c : signatureText) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    while (signatureText.size() % 4 != 0)
        signatureText.push_back('=');
    auto signatureBytes = text::base64Decode(signatureText);
    if (!signatureBytes)
        fail(Fault::Case::signingKeyMissing);

    crypto::Ed25519PublicKey key(*publicKey); // a malformed key's own error passes
    if (!key.isValidSignature(*signatureBytes, message))
        fail(Fault::Case::signatureInvalid);
}

} // namespace korvel
