/*
 * Turns a signed manifest into an endpoint pool, or throws at the first check that fails. The
 * signature is tested over a fresh canonical encoding of the decoded manifest, and version,
 * lifetime and endpoints are judged only after it holds. Each endpoint is then reduced to its
 * registrable domain, which must be audited and used once. The caller passes in the current time
 * and the lowest acceptable version, so nothing is remembered between calls.
 */
#include "shared/api/APIEndpointManifestVerifier.h"

#include "platform/crypto/Crypto.h"
#include "platform/json/Json.h"
#include "platform/text/Text.h"
#include "platform/url/URL.h"

namespace korvel {

namespace {

using ErrorCase = APIEndpointManifestError::Case;

// Empty parts are kept: "a..b" gives "a", "" and "b", and an empty text gives one empty part, so a
// doubled or trailing dot in a host later fails the label check.
std::vector<std::string> splitKeepingEmpty(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string current;
    for (char c : text) {
        if (c == separator) {
            parts.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    parts.push_back(current);
    return parts;
}

} // namespace

const std::set<std::string>& APIEndpointManifestVerifier::twoLabelPublicSuffixes()
{
    // Built once, on first use; entries must be lowercase, since they are compared with lowercased
    // hosts.
    static const std::set<std::string> suffixes = {"co.jp",  "ne.jp", "or.jp",  "co.uk",  "org.uk", "com.au", "net.au",
                                                   "org.au", "co.nz", "com.br", "com.cn", "com.hk", "com.sg"};
    return suffixes;
}

bool isValidDNSLabel(const std::string& label)
{
    // DNS allows 1 to 63 octets in a label.
    if (label.empty() || label.size() > 63)
        return false;
    if (label.front() == '-' || label.back() == '-')
        return false;
    for (unsigned char c : label) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

std::optional<std::string> registrableDomain(const std::string& host)
{
    // ASCII only: full case mapping would turn a non-ASCII letter (the Kelvin sign) into an ASCII one.
    auto labels = splitKeepingEmpty(text::asciiLowercased(host), '.');
    if (labels.size() < 2)
        return std::nullopt;
    for (const auto& label : labels) {
        if (!isValidDNSLabel(label))
            return std::nullopt;
    }
    std::size_t n = labels.size();
    std::string lastTwo = labels[n - 2] + "." + labels[n - 1];
    if (!APIEndpointManifestVerifier::twoLabelPublicSuffixes().contains(lastTwo))
        return lastTwo;
    // The host is itself a public suffix, such as "co.uk", so no label is left to name a domain
    // below it.
    if (n == 2)
        return std::nullopt;
    return labels[n - 3] + "." + lastTwo;
}

// Signer and verifier must produce identical bytes, so a change to the manifest's field names,
// date form or encoding invalidates existing signatures.
Bytes APIEndpointManifestVerifier::signedBytes(const APIEndpointManifest& manifest)
{
    return canonicalJsonBytes(manifest.encode(JsonDateStrategy::millisecondsSince1970));
}

APIEndpointPool APIEndpointManifestVerifier::verify(const SignedAPIEndpointManifest& envelope,
                                                    const std::optional<std::string>& publicKeyBase64,
                                                    const std::set<std::string>& auditedRegistrableDomains,
                                                    const std::string& requiredPrimaryHost,
                                                    std::optional<std::uint64_t> minimumVersion,
                                                    APIEndpointManifestLifetimePolicy lifetimePolicy, Date now)
{
    if (!publicKeyBase64 || publicKeyBase64->empty())
        throw APIEndpointManifestError(ErrorCase::signingKeyUnavailable);
    auto keyBytes = text::base64Decode(*publicKeyBase64);
    if (!keyBytes || keyBytes->size() != 32)
        throw APIEndpointManifestError(ErrorCase::invalidSigningKey);
    auto signature = text::base64Decode(envelope.signatureBase64);
    if (!signature || signature->size() != 64)
        throw APIEndpointManifestError(ErrorCase::invalidSigningKey);
    std::optional<crypto::Ed25519PublicKey> key;
    try {
        key.emplace(*keyBytes);
    } catch (const crypto::CryptoKitError&) {
        throw APIEndpointManifestError(ErrorCase::invalidSigningKey);
    }
    const APIEndpointManifest& manifest = envelope.manifest;
    Bytes message = signedBytes(manifest);
    if (!key->isValidSignature(*signature, message))
        throw APIEndpointManifestError(ErrorCase::invalidSignature);

    if (manifest.version == 0)
        throw APIEndpointManifestError(ErrorCase::invalidVersion);
    // With a minimum of 7, version 7 passes again and version 6 is a rollback; without a minimum
    // the check is skipped.
    if (minimumVersion && manifest.version < *minimumVersion)
        throw APIEndpointManifestError(ErrorCase::rollback);

    // The issue time may lie up to 300 seconds ahead of now, which tolerates clocks that differ.
    // Expiry is strict: a manifest expiring exactly now is refused.
    bool lifetimeOK = manifest.issuedAt <= now.addingSeconds(300) && manifest.expiresAt > now &&
                      manifest.expiresAt > manifest.issuedAt &&
                      manifest.expiresAt.timeIntervalSince(manifest.issuedAt) <= maximumLifetimeSeconds(lifetimePolicy);
    if (!lifetimeOK)
        throw APIEndpointManifestError(ErrorCase::invalidLifetime);

    if (manifest.endpoints.size() < 2 || manifest.endpoints.size() > 8) {
        throw APIEndpointManifestError(ErrorCase::invalidEndpoint);
    }
    std::vector<platform::URL> kept;
    std::set<std::string> seenDomains;
    for (const auto& entry : manifest.endpoints) {
        // Padded text is refused, not trimmed, so the address that gets parsed is exactly the
        // signed text.
        if (text::trimmingWhitespaceAndNewlines(entry) != entry)
            throw APIEndpointManifestError(ErrorCase::invalidEndpoint);
        auto url = platform::URL::parse(entry);
        if (!url || !isValidHTTPSEndpoint(*url))
            throw APIEndpointManifestError(ErrorCase::invalidEndpoint);
        auto domain = registrableDomain(url->host().value_or(""));
        if (!domain)
            throw APIEndpointManifestError(ErrorCase::invalidEndpoint);
        if (!auditedRegistrableDomains.contains(*domain))
            throw APIEndpointManifestError(ErrorCase::unauditedDomain);
        // The hosts "a.example.com" and "b.example.com" both give "example.com", so the second one
        // throws.
        if (!seenDomains.insert(*domain).second) {
            throw APIEndpointManifestError(ErrorCase::duplicateRegistrableDomain);
        }
        kept.push_back(*url);
    }
    // Order matters: the first endpoint becomes the pool's primary, so it must be on the required
    // host. Letter case is ignored.
    if (text::lowercased(kept.front().host().value_or("")) != text::lowercased(requiredPrimaryHost)) {
        throw APIEndpointManifestError(ErrorCase::invalidEndpoint);
    }
    return APIEndpointPool::validatedHTTPSEndpoints(std::move(kept));
}

} // namespace korvel
