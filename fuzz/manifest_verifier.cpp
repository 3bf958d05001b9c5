// The endpoint manifest verifier over a manifest document as fetched. Each input is verified as it is and
// once more signed by the verifying key, so the checks after the signature are reached too.
#include "fuzz/FuzzSupport.h"

#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"
#include "shared/api/APIEndpointManifestVerifier.h"

using namespace korvel;

namespace {

const crypto::Ed25519PrivateKey& signingKey()
{
    static const crypto::Ed25519PrivateKey key(Bytes(32, 7));
    return key;
}

void verify(const SignedAPIEndpointManifest& envelope, const std::string& key, std::uint64_t minimumVersion)
{
    static const std::set<std::string> audited = {"example.com", "example.net", "example.org", "example.co.uk"};
    const Date now = envelope.manifest.issuedAt.addingSeconds(60);
    for (auto policy : {APIEndpointManifestLifetimePolicy::remoteRotation,
                        APIEndpointManifestLifetimePolicy::releaseBoundBootstrapSeed}) {
        try {
            (void)APIEndpointManifestVerifier::verify(envelope, key, audited, "api.example.com", minimumVersion, policy,
                                                      now);
        } catch (const KorvelError&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto value = fuzz::parsed(fuzz::textOf(data, size));
    if (!value)
        return 0;
    SignedAPIEndpointManifest envelope;
    try {
        envelope = SignedAPIEndpointManifest::decode(*value, JsonDateStrategy::millisecondsSince1970);
    } catch (const KorvelError&) {
        return 0;
    }
    static const std::string key = text::base64Encode(signingKey().publicKey().rawRepresentation());
    const std::uint64_t minimumVersion = size % 5;
    verify(envelope, key, minimumVersion);
    try {
        envelope.signatureBase64 =
            text::base64Encode(signingKey().signature(APIEndpointManifestVerifier::signedBytes(envelope.manifest)));
    } catch (const KorvelError&) {
        return 0;
    }
    verify(envelope, key, minimumVersion);
    return 0;
}
