/*
 * Decides whether a tunnel configuration may be used, throwing at the first check that fails. The
 * load function reads the profile, looks for a stored renewal and passes its expiry on to
 * verifyTunnelConfiguration, which goes through expiry, runtime policy, review fallback and
 * signature in that order. A renewed expiry has to come from resolveActiveLeaseJournal, because
 * verifyTunnelConfiguration compares it with the signed expiry and the clock but does not check
 * its origin.
 */
#include "extension/verification/TunnelConfigurationVerifier.h"

#include "extension/core/TunnelCoreError.h"
#include "extension/policy/TunnelRuntimePolicyValidator.h"
#include "extension/verification/TunnelConfigurationUnsignedPayload.h"
#include "extension/verification/TunnelProfileReader.h"
#include "platform/concurrency/Clocks.h"
#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"
#include "shared/tunnel/TunnelLeaseJournalStore.h"
#include "shared/tunnel/TunnelLeaseRenewalAuthority.h"

namespace korvel {

namespace {

using Case = TunnelCoreError::Case;

constexpr std::string_view localDigestPrefix = "local-sha256:";

// Empty parts are kept so that the field count stays exact: "ed25519:v1::abc" gives four parts
// with an empty third, and an empty text gives one empty part. The views point into s, which must
// outlive them.
std::vector<std::string_view> splitKeepingEmpty(std::string_view s, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = s.find(separator, start);
        if (end == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, end - start));
        start = end + 1;
    }
}

// Null means the key is absent or not a string. An empty string is returned as it is, so callers
// test for it themselves. The pointer refers into the bundle's dictionary.
const std::string* infoText(const platform::Bundle& bundle, const char* key)
{
    const JsonValue& info = bundle.infoDictionary();
    if (!info.is_object())
        return nullptr;
    const auto it = info.find(key);
    if (it == info.end() || !it->is_string())
        return nullptr;
    return &it->get_ref<const std::string&>();
}

} // namespace

TunnelCoreError tunnelCoreErrorFromRenewalError(const TunnelLeaseRenewalAuthorityError& error)
{
    using R = TunnelLeaseRenewalAuthorityError::Case;
    switch (error.kind()) {
    case R::invalidStoredRecord:
        return TunnelCoreError::runtimePolicyRejected("stored tunnel renewal invalid");
    case R::invalidBinding:
        return TunnelCoreError::runtimePolicyRejected("tunnel renewal binding invalid");
    case R::signatureUnsupported:
        return TunnelCoreError(Case::configSignatureUnsupported);
    case R::signatureInvalid:
        return TunnelCoreError(Case::configSignatureInvalid);
    case R::signingKeyMissing:
        return TunnelCoreError(Case::configSigningKeyMissing);
    }
    return TunnelCoreError::runtimePolicyRejected("tunnel renewal authority verification failed");
}

bool reviewFallbackPermission(const TunnelConfiguration& configuration, const platform::Bundle& bundle)
{
    return configuration.coreProfile.appReviewFallback && !configuration.coreArtifact.required &&
           allowsMockTunnelCore(bundle);
}

TunnelConfiguration loadVerifiedTunnelConfiguration(const TunnelProtocolConfiguration* protocol)
{
    TunnelConfiguration configuration = loadTunnelConfiguration(protocol);
    const platform::Bundle& bundle = platform::Bundle::main();
    const auto renewedExpiry = resolveActiveLeaseJournal(configuration, Clocks::shared().wallNow(), bundle);
    // Reads the clock a second time, so a lease that runs out while the journal is being resolved
    // is still refused.
    verifyTunnelConfiguration(configuration, bundle, Clocks::shared().wallNow(), renewedExpiry);
    return configuration;
}

std::optional<Date> resolveActiveLeaseJournal(const TunnelConfiguration& configuration, Date now)
{
    return resolveActiveLeaseJournal(configuration, now, platform::Bundle::main());
}

std::optional<Date> resolveActiveLeaseJournal(const TunnelConfiguration& c, Date now, const platform::Bundle& bundle)
{
    const auto record = TunnelLeaseJournalStore::forTunnelSession(c.sessionId).load(TunnelLeaseJournalSlot::active());
    if (!record)
        return std::nullopt;
    // Comes before the test for a renewal, so a record of another session is refused even when it
    // holds none.
    if (record->tunnelSessionId != c.sessionId) {
        throw TunnelCoreError::runtimePolicyRejected("active lease journal mismatch");
    }
    // A record without a renewal is normal before the first one succeeds; the configuration's own
    // expiry then counts.
    if (!record->latestRenewal)
        return std::nullopt;
    // The renewal must belong to this node, protocol, configuration version and client identity. A
    // difference in one of them throws instead of falling back to the configuration's own expiry.
    if (record->nodeId != c.nodeId || record->tunnelProtocol != c.protocol ||
        record->configVersion != c.coreProfile.configVersion ||
        record->clientIdentitySha256 != c.dataPlanePolicy.primary.clientIdentitySha256) {
        throw TunnelCoreError::runtimePolicyRejected("stored tunnel renewal invalid");
    }
    const bool allowsMock = allowsMockTunnelCore(bundle);
    try {
        return TunnelLeaseRenewalAuthority::verify(*record, bundle, now, allowsMock);
    } catch (const TunnelLeaseRenewalAuthorityError& error) {
        throw tunnelCoreErrorFromRenewalError(error);
    } catch (const std::exception&) {
        throw TunnelCoreError::runtimePolicyRejected("tunnel renewal authority verification failed");
    }
}

void verifyTunnelConfiguration(const TunnelConfiguration& c, const platform::Bundle& bundle, Date now,
                               std::optional<Date> renewedExpiry)
{
    // An expiry that does not parse counts as expired. The watchdog relies on this when it
    // dereferences its own parse of the same text.
    const auto expiry = text::parseISO8601(c.expiresAt, text::FractionalSeconds::required);
    if (!expiry)
        throw TunnelCoreError(Case::configExpired);
    // A renewal may extend the lease but not shorten it: against a signed expiry of 12:00, a
    // renewed 11:59 throws, 12:00 passes and 12:30 becomes the effective expiry.
    if (renewedExpiry && *renewedExpiry < *expiry)
        throw TunnelCoreError(Case::configExpired);
    const Date effectiveExpiry = renewedExpiry.value_or(*expiry);
    // Strict comparison: a lease that expires exactly at now is already over.
    if (!(effectiveExpiry > now))
        throw TunnelCoreError(Case::configExpired);

    const bool permission = reviewFallbackPermission(c, bundle);
    // The runtime digests and the signed payload cover the same sections: each is written once.
    CanonicalTextCache sections;
    // Has to precede the validator, the first user of the cache, for the digests and the signature
    // step to share section texts.
    shareCanonicalSections(sections, c);
    TunnelRuntimePolicyValidator{c, permission, &sections}.validate();

    // Stands apart from the validator, so a fallback profile without permission is refused here
    // even if its runtime policy passes.
    if (c.coreProfile.appReviewFallback && !permission)
        throw TunnelCoreError(Case::mockFallbackNotAllowed);

    const std::string& signature = c.configSignature;
    if (text::hasPrefix(signature, localDigestPrefix)) {
        // The digest uses no key, so a match shows that the content is unchanged but not who
        // produced it. It is therefore accepted only under the three conditions of the review
        // fallback.
        if (!(c.coreProfile.appReviewFallback && !c.coreArtifact.required && allowsMockTunnelCore(bundle))) {
            throw TunnelCoreError(Case::configSignatureUnsupported);
        }
        const std::string expected =
            std::string(localDigestPrefix) + crypto::sha256Hex(canonicalUnsignedPayloadText(c, &sections));
        if (expected != signature)
            throw TunnelCoreError(Case::configSignatureInvalid);
        return;
    }

    const auto fields = splitKeepingEmpty(signature, ':');
    // Expects the scheme, its version, the key id and the signature, as in "ed25519:v1:k1:abc"; an
    // extra or missing colon changes the count and is refused.
    if (fields.size() != 4 || fields[0] != "ed25519" || fields[1] != "v1") {
        throw TunnelCoreError(Case::configSignatureUnsupported);
    }
    const std::string* keyId = infoText(bundle, "KorvelTunnelConfigKeyId");
    // The key id is compared only when the bundle names one; without it, the signature check alone
    // decides.
    if (keyId && !keyId->empty() && *keyId != fields[2])
        throw TunnelCoreError(Case::configSignatureInvalid);

    const std::string* publicKeyText = infoText(bundle, "KorvelTunnelConfigPublicKeyBase64");
    // A key text that is absent, empty or not decodable leaves no value here, and all three end in
    // the same error.
    const auto publicKeyBytes =
        publicKeyText && !publicKeyText->empty() ? text::base64Decode(*publicKeyText) : std::nullopt;
    if (!publicKeyBytes)
        throw TunnelCoreError(Case::configSigningKeyMissing);

    // Turns the URL-safe alphabet into standard base64 and restores the padding: "ab-_cd" becomes
    // "ab+/cd", whose length 6 leaves 2 over a multiple of 4, so two "=" follow. A 64-byte Ed25519
    // signature takes 86 characters unpadded and likewise gains two.
    std::string standard(fields[3]);
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    if (standard.size() % 4 != 0)
        standard.append(4 - standard.size() % 4, '=');
    const auto signatureBytes = text::base64Decode(standard);
    if (!signatureBytes)
        throw TunnelCoreError(Case::configSigningKeyMissing);

    const crypto::Ed25519PublicKey publicKey(*publicKeyBytes);
    // The signed bytes are rebuilt from the parsed configuration, so verification depends on the
    // canonical writer giving exactly the text that was signed.
    if (!publicKey.isValidSignature(*signatureBytes, bytesFromString(canonicalUnsignedPayloadText(c, &sections)))) {
        throw TunnelCoreError(Case::configSignatureInvalid);
    }
}

} // namespace korvel
