/*
 * Supplies a signer, a fixed time, a sample manifest and a domain set, so that manifest tests can
 * build a signed envelope and verify it without stored keys.
 */
#pragma once

#include "shared/api/APIEndpointManifestVerifier.h"

#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"

#include <set>
#include <string>
#include <vector>

namespace korvel::test {

// Signs manifests with a key generated at test time.
struct ManifestSigner {
    crypto::Ed25519PrivateKey key;

    std::string publicKeyBase64() const { return text::base64Encode(key.publicKey().rawRepresentation()); }

    // Takes the bytes from the verifier's own signedBytes, so signing and verification cannot
    // drift apart in encoding.
    SignedAPIEndpointManifest sign(const APIEndpointManifest& manifest) const
    {
        return SignedAPIEndpointManifest{
            manifest, text::base64Encode(key.signature(APIEndpointManifestVerifier::signedBytes(manifest)))};
    }
};

inline const Date manifestNow = Date::fromUnixMilliseconds(1'800'000'000'000);

inline APIEndpointManifest sampleManifest(std::uint64_t version = 3,
                                          std::vector<std::string> endpoints = {"https://api.example.com",
                                                                                "https://edge.example.net"})
{
    // Valid for 86,400 s, one day, from manifestNow; a test that needs an expired manifest must
    // verify at a later time.
    return APIEndpointManifest{version, manifestNow, manifestNow.addingSeconds(86400), std::move(endpoints)};
}

inline const std::set<std::string> auditedDomains = {"example.com", "example.net", "example.org", "example.co.uk"};

} // namespace korvel::test
