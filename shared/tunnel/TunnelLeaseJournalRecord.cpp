/*
 * Converts lease records to and from JSON, judges whether a record holds enough to revoke or use a
 * lease, and names the keychain account of each slot. The completeness checks build on one
 * another: session fields first, then the revocation binding, then the stricter lease binding. Two
 * comparisons tell whether records belong to the same lease, a full one and a looser one for
 * records from the time of issuing. Decoding does not run these checks, so a decoded record can
 * still be incomplete or carry another version.
 */
#include "shared/tunnel/TunnelLeaseJournalRecord.h"

#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"

namespace korvel {

namespace {

// Counts user-visible characters, not bytes: an "é" stored as two UTF-8 bytes counts as one.
bool hasAtLeast(const std::string& s, std::size_t n)
{
    return text::graphemeCount(s) >= n;
}

// Indexed by the enum's numeric value, so the order must follow TunnelLeaseJournalPhase. These
// texts are also the stored form: renaming one makes existing records fail to decode.
constexpr std::string_view phaseTexts[] = {"issuing", "pendingCancellation", "prepared", "active",
                                           "failed",  "pendingRevoke"};

} // namespace

std::string rawValue(TunnelLeaseJournalPhase phase)
{
    return std::string(phaseTexts[static_cast<int>(phase)]);
}

std::optional<TunnelLeaseJournalPhase> tunnelLeaseJournalPhaseFromRawValue(std::string_view text)
{
    // The bound 6 is the number of phase texts; a new phase needs its text in the table and a
    // higher bound, or it can be written but not read back.
    for (int i = 0; i < 6; ++i) {
        if (phaseTexts[i] == text)
            return static_cast<TunnelLeaseJournalPhase>(i);
    }
    return std::nullopt;
}

std::optional<Date> TunnelLeaseJournalRecord::parseISO8601(std::string_view value)
{
    return text::parseISO8601(value, text::FractionalSeconds::required);
}

// Gives nullopt both for a missing expiry and for text that does not parse. Fractional seconds are
// mandatory, so a time ending in 10:00:00.000Z parses and one ending in 10:00:00Z does not.
std::optional<Date> TunnelLeaseJournalRecord::signedExpiryDate() const
{
    if (!expiresAt)
        return std::nullopt;
    return parseISO8601(*expiresAt);
}

// Checks form and inner consistency only and does not look at the clock: a lease that has already
// expired still passes, which lets it be revoked. Fields that decoding treats as optional, such as
// the session id and node id, are mandatory here.
bool TunnelLeaseJournalRecord::hasCompleteSessionFields() const
{
    if (version != 1)
        return false;
    if (!hasAtLeast(accountId, 8) || !hasAtLeast(deviceId, 3) || !hasAtLeast(sessionToken, 16))
        return false;
    if (!tunnelSessionId || !hasAtLeast(*tunnelSessionId, 8))
        return false;
    if (!nodeId || !hasAtLeast(*nodeId, 3))
        return false;
    if (!tunnelProtocol || (*tunnelProtocol != "wireguard-compatible" && *tunnelProtocol != "xray-reality-vless")) {
        return false;
    }
    if (!configVersion || *configVersion < 1 || *configVersion > 1'000'000)
        return false;
    if (!clientIdentitySha256 || !text::isLowerHex(*clientIdentitySha256, 64))
        return false;
    auto key = text::base64Decode(clientPublicKeyBase64);
    if (!key || key->size() != 32)
        return false;
    // A key of 32 zero bytes has the right length but is refused as a placeholder value.
    bool anyNonZero = false;
    for (auto b : *key)
        anyNonZero = anyNonZero || b != 0;
    if (!anyNonZero)
        return false;
    // Ties the identity to the key: the hash is taken over the 32 decoded bytes, not over the
    // Base64 text, and must equal the stored lowercase hex.
    if (crypto::sha256Hex(*key) != *clientIdentitySha256)
        return false;
    if (platform != "ios" && platform != "macos")
        return false;
    return signedExpiryDate().has_value();
}

// Answers whether the record can drive a revocation. A dedicated lease passes without a
// commitment, so that older records of that kind can still be retired, but a commitment that is
// present must be 64 lowercase hex digits.
bool TunnelLeaseJournalRecord::isCompleteRevocationBinding() const
{
    if (!hasCompleteSessionFields())
        return false;
    // A missing mode counts as "shared". Shared and private_ip leases must not carry a dedicated
    // credential commitment, and an unknown mode fails at the end.
    std::string mode = egressMode.value_or("shared");
    if (mode == "shared" || mode == "private_ip")
        return !dedicatedIPCredentialCommitment;
    if (mode == "dedicated")
        return !dedicatedIPCredentialCommitment || text::isLowerHex(*dedicatedIPCredentialCommitment, 64);
    return false;
}

bool TunnelLeaseJournalRecord::isCompleteLeaseBinding() const
{
    if (!isCompleteRevocationBinding())
        return false;
    // Adds the one demand that revocation does without: a dedicated lease needs its commitment. An
    // absent egressMode compares unequal to "dedicated" and passes.
    return egressMode != "dedicated" || dedicatedIPCredentialCommitment.has_value();
}

bool TunnelLeaseJournalRecord::requiresLegacyDedicatedCredentialRetirement() const
{
    return egressMode == "dedicated" && !dedicatedIPCredentialCommitment;
}

// Leaves out what may change during a lease's life, such as phase, expiry, renewal data and
// updatedAt, so a renewed copy still matches its earlier one. Optionals compare as stored: an
// absent egressMode does not match a stored "shared", although the completeness check treats both
// alike.
bool TunnelLeaseJournalRecord::hasSameRevocationBinding(const TunnelLeaseJournalRecord& o) const
{
    return version == o.version && journalId == o.journalId && accountId == o.accountId && deviceId == o.deviceId &&
           sessionToken == o.sessionToken && tunnelSessionId == o.tunnelSessionId &&
           clientPublicKeyBase64 == o.clientPublicKeyBase64 && clientIdentitySha256 == o.clientIdentitySha256 &&
           nodeId == o.nodeId && tunnelProtocol == o.tunnelProtocol && configVersion == o.configVersion &&
           platform == o.platform && egressMode == o.egressMode &&
           dedicatedIPCredentialCommitment == o.dedicatedIPCredentialCommitment;
}

// Unlike the revocation binding, this ignores tunnelSessionId, clientIdentitySha256, nodeId,
// tunnelProtocol and configVersion. An issuance record that does not yet hold them can therefore
// match the lease that came out of it.
bool TunnelLeaseJournalRecord::hasSameIssuanceLineage(const TunnelLeaseJournalRecord& o) const
{
    return version == o.version && journalId == o.journalId && accountId == o.accountId && deviceId == o.deviceId &&
           sessionToken == o.sessionToken && clientPublicKeyBase64 == o.clientPublicKeyBase64 &&
           platform == o.platform && egressMode == o.egressMode &&
           dedicatedIPCredentialCommitment == o.dedicatedIPCredentialCommitment;
}

TunnelLeaseJournalRecord TunnelLeaseJournalRecord::decode(const JsonValue& value, JsonDateStrategy dates)
{
    JsonObjectReader r(value);
    TunnelLeaseJournalRecord record;
    record.version = r.required<std::int64_t>("version");
    record.journalId = r.required<std::string>("journalId");
    std::string phaseText = r.required<std::string>("phase");
    auto phase = tunnelLeaseJournalPhaseFromRawValue(phaseText);
    // An unknown phase is a decoding error rather than a default, so a record is not acted on
    // under the wrong phase.
    if (!phase) {
        throw DecodingError(DecodingError::Case::dataCorrupted, "phase", "Unknown phase \"" + phaseText + "\"");
    }
    record.phase = *phase;
    record.accountId = r.required<std::string>("accountId");
    record.deviceId = r.required<std::string>("deviceId");
    record.sessionToken = r.required<std::string>("sessionToken");
    record.tunnelSessionId = r.optional<std::string>("tunnelSessionId");
    record.clientPublicKeyBase64 = r.required<std::string>("clientPublicKeyBase64");
    record.clientIdentitySha256 = r.optional<std::string>("clientIdentitySha256");
    record.nodeId = r.optional<std::string>("nodeId");
    record.tunnelProtocol = r.optional<std::string>("tunnelProtocol");
    record.configVersion = r.optional<std::int64_t>("configVersion");
    record.expiresAt = r.optional<std::string>("expiresAt");
    record.renewalAttemptId = r.optional<std::string>("renewalAttemptId");
    record.platform = r.required<std::string>("platform");
    record.egressMode = r.optional<std::string>("egressMode");
    record.dedicatedIPCredentialCommitment = r.optional<std::string>("dedicatedIPCredentialCommitment");
    record.preferredRegion = r.optional<std::string>("preferredRegion");
    record.networkProfile = r.required<TunnelNetworkProfileRequest>("networkProfile");
    record.previousNodeId = r.optional<std::string>("previousNodeId");
    record.endpointBaseURLStrings = r.required<std::vector<std::string>>("endpointBaseURLStrings");
    // An absent key and an explicit null both leave the envelope empty. The date form is passed
    // on, and a nested error gets the key as prefix so that its path starts at this record.
    if (const JsonValue* envelope = r.find("endpointManifestEnvelope"); envelope && !envelope->is_null()) {
        try {
            record.endpointManifestEnvelope = SignedAPIEndpointManifest::decode(*envelope, dates);
        } catch (const DecodingError& e) {
            throw e.prefixed("endpointManifestEnvelope");
        }
    }
    record.latestRenewal = r.optional<TunnelLeaseRenewalResponse>("latestRenewal");
    // Read by hand because the date form varies by caller; a missing key and a null value give
    // different errors.
    const JsonValue* updatedAt = r.find("updatedAt");
    if (!updatedAt)
        throw DecodingError(DecodingError::Case::keyNotFound, "updatedAt", "No value for key");
    if (updatedAt->is_null())
        throw DecodingError(DecodingError::Case::valueNotFound, "updatedAt", "Value is null");
    try {
        record.updatedAt = decodeDate(*updatedAt, dates);
    } catch (const DecodingError& e) {
        throw e.prefixed("updatedAt");
    }
    return record;
}

JsonValue TunnelLeaseJournalRecord::encode(JsonDateStrategy dates) const
{
    JsonObjectWriter w;
    w.set("version", version);
    w.set("journalId", journalId);
    w.set("phase", rawValue(phase));
    w.set("accountId", accountId);
    w.set("deviceId", deviceId);
    w.set("sessionToken", sessionToken);
    w.setIfPresent("tunnelSessionId", tunnelSessionId);
    w.set("clientPublicKeyBase64", clientPublicKeyBase64);
    w.setIfPresent("clientIdentitySha256", clientIdentitySha256);
    w.setIfPresent("nodeId", nodeId);
    w.setIfPresent("tunnelProtocol", tunnelProtocol);
    w.setIfPresent("configVersion", configVersion);
    w.setIfPresent("expiresAt", expiresAt);
    w.setIfPresent("renewalAttemptId", renewalAttemptId);
    w.set("platform", platform);
    w.setIfPresent("egressMode", egressMode);
    w.setIfPresent("dedicatedIPCredentialCommitment", dedicatedIPCredentialCommitment);
    w.setIfPresent("preferredRegion", preferredRegion);
    w.set("networkProfile", networkProfile);
    w.setIfPresent("previousNodeId", previousNodeId);
    w.set("endpointBaseURLStrings", endpointBaseURLStrings);
    // The envelope must be written with the same date form as updatedAt, since decode reads both
    // with a single strategy.
    if (endpointManifestEnvelope)
        w.set("endpointManifestEnvelope", endpointManifestEnvelope->encode(dates));
    w.setIfPresent("latestRenewal", latestRenewal);
    w.set("updatedAt", encodeDate(updatedAt, dates));
    return w.take();
}

// Sorted keys give equal records equal bytes, which the store relies on to verify a write.
// Comparing records directly would not do: updatedAt is written in whole seconds, so a record
// stamped at 12.7 seconds differs from its reread copy, while their encoded bytes agree.
Bytes TunnelLeaseJournalRecord::keychainData() const
{
    JsonWriteOptions options;
    options.sortedKeys = true;
    return writeJsonBytes(encode(JsonDateStrategy::iso8601), options);
}

std::string TunnelLeaseJournalSlot::account() const
{
    switch (kind_) {
    case Kind::issuance:
        return "issuance-v1";
    case Kind::active:
        return "active-v1";
    case Kind::failed:
        return "failed-v1";
    case Kind::pendingRevoke:
        // Hashing gives a name of fixed length whatever the session id: 7 characters of prefix
        // plus 64 hex digits make 71. The store finds revoke records by this prefix, so the two
        // must change together.
        return "revoke-" + crypto::sha256Hex(sessionId_);
    }
    return {};
}

} // namespace korvel
