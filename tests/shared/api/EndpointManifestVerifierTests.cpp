/*
 * Tests the manifest records, the verifier and the domain helpers beneath it. Most verifier tests
 * sign a manifest with a fresh key, change one thing and compare the error kind, with an empty
 * result standing for acceptance. Manifests are changed before signing when a rule on versions,
 * dates or endpoints is meant to fail, and after signing when the signature is meant to fail. One
 * fixed key and signature made with OpenSSL tie the rebuilt bytes to a signer outside this code.
 */
#include "tests/shared/api/ManifestTestSupport.h"

#include "shared/models/APIEndpointManifest.h"

#include <gtest/gtest.h>

namespace korvel::test {
namespace {

using ErrorCase = APIEndpointManifestError::Case;

// Made once with `openssl genpkey -algorithm ed25519` and `openssl pkeyutl -sign -rawin` over the bytes
// below, so the canonical writer is checked against an outside signer.
const char* opensslPublicKey = "JpU67aN065sYzGxHlQzAlnlNDV4jumBKETRvdvnTUm8=";
// Keys in sorted order, no white space, slashes unescaped. The signature below covers these exact
// bytes, so a change to this text, or to what sampleManifest() returns by default, needs a new
// signature.
const char* opensslSignedBytes = R"({"endpoints":["https://api.example.com","https://edge.example.net"],)"
                                 R"("expiresAt":1800086400000,"issuedAt":1800000000000,"version":3})";
const char* opensslSignature =
    "WMTn5PBfxxl3Ysq5aYaEfv6xQTfsbnlDLW+C7ERV3Cc+GpzXTuJo1g7Mm3QvtiMMYzO1hjvgG9066mRrcUDADA==";

// The defaults describe an acceptable call, so a test passes only what it wants to vary. The clock
// is an argument, which keeps the lifetime checks independent of the real date.
std::optional<ErrorCase>
verifyError(const SignedAPIEndpointManifest& envelope, std::optional<std::string> key,
            std::optional<std::uint64_t> minimumVersion = std::nullopt, Date now = manifestNow,
            APIEndpointManifestLifetimePolicy policy = APIEndpointManifestLifetimePolicy::remoteRotation,
            std::string primaryHost = "api.example.com")
{
    try {
        APIEndpointManifestVerifier::verify(envelope, key, auditedDomains, primaryHost, minimumVersion, policy, now);
        return std::nullopt;
    } catch (const APIEndpointManifestError& error) {
        return error.kind();
    }
}

TEST(EndpointManifestRecordsTest, JsonForms)
{
    auto manifest = sampleManifest();
    JsonValue json = manifest.encode();
    // The plain record form begins with version, unlike the signed bytes, whose keys are sorted.
    // Only the sorted form may be used for signing.
    EXPECT_EQ(writeJson(json, JsonWriteOptions{false, false}),
              R"({"version":3,"issuedAt":1800000000000,"expiresAt":1800086400000,)"
              R"("endpoints":["https://api.example.com","https://edge.example.net"]})");
    // Unknown keys are ignored when decoding, so a document with an added field can still be read.
    json["extra"] = true;
    EXPECT_EQ(APIEndpointManifest::decode(json), manifest);
    for (const char* key : {"version", "issuedAt", "expiresAt", "endpoints"}) {
        JsonValue missing = manifest.encode();
        missing.erase(key);
        EXPECT_THROW(APIEndpointManifest::decode(missing), DecodingError) << key;
    }
    JsonValue fractional = manifest.encode();
    // A fractional version is an error and is not cut down to 3.
    fractional["version"] = 3.5;
    EXPECT_THROW(APIEndpointManifest::decode(fractional), DecodingError);

    // Decoding takes the signature as plain text and does not judge it. Equality includes it, so
    // two envelopes around the same manifest can differ.
    SignedAPIEndpointManifest a{manifest, "c2ln"};
    auto b = SignedAPIEndpointManifest::decode(a.encode());
    EXPECT_EQ(a, b);
    b.signatureBase64 = "c2lo";
    EXPECT_NE(a, b);
}

TEST(EndpointManifestVerifierTest, OpensslSignedManifestVerifies)
{
    auto manifest = sampleManifest();
    EXPECT_EQ(stringFromBytes(APIEndpointManifestVerifier::signedBytes(manifest)), opensslSignedBytes);
    SignedAPIEndpointManifest envelope{manifest, opensslSignature};
    // The primary host is given in capitals here while the manifest has it in lower case, so this
    // comparison ignores case.
    auto pool = APIEndpointManifestVerifier::verify(envelope, std::string(opensslPublicKey), auditedDomains,
                                                    "API.example.com", std::nullopt,
                                                    APIEndpointManifestLifetimePolicy::remoteRotation, manifestNow);
    ASSERT_EQ(pool.endpoints.size(), 2u);
    EXPECT_EQ(pool.endpoints[1].absoluteString(), "https://edge.example.net");

    // The received text's key order, spacing and slash escaping do not matter: the bytes are rebuilt.
    auto reordered = SignedAPIEndpointManifest::decode(
        parseJson(R"({"signatureBase64":")" + std::string(opensslSignature) +
                  R"(","manifest":{ "endpoints":["https:\/\/api.example.com","https:\/\/edge.example.net"],)"
                  R"( "version":3, "expiresAt":1800086400000, "issuedAt":1800000000000 }})"));
    EXPECT_FALSE(verifyError(reordered, std::string(opensslPublicKey)));

    auto tampered = envelope;
    // Times are signed in whole milliseconds, so this is the smallest change that shows up:
    // 1800086400000 becomes 1800086400001.
    tampered.manifest.expiresAt = tampered.manifest.expiresAt.addingSeconds(0.001);
    EXPECT_EQ(verifyError(tampered, std::string(opensslPublicKey)), ErrorCase::invalidSignature);
}

TEST(EndpointManifestVerifierTest, KeyAndSignatureForm)
{
    ManifestSigner signer;
    ManifestSigner other;
    auto envelope = signer.sign(sampleManifest());
    auto shortSignature = envelope;
    // An Ed25519 signature has 64 bytes and a public key 32; this one and the 31-byte key below
    // are each one byte short.
    shortSignature.signatureBase64 = text::base64Encode(Bytes(63, 1));

    EXPECT_EQ(verifyError(envelope, std::nullopt), ErrorCase::signingKeyUnavailable);
    // An empty key string counts as no key at all, while text that is present but malformed gives
    // invalidSigningKey.
    EXPECT_EQ(verifyError(envelope, std::string()), ErrorCase::signingKeyUnavailable);
    EXPECT_EQ(verifyError(envelope, text::base64Encode(Bytes(31, 7))), ErrorCase::invalidSigningKey);
    EXPECT_EQ(verifyError(envelope, std::string("not base64!")), ErrorCase::invalidSigningKey);
    // A malformed signature is reported as invalidSigningKey too. The kind invalidSignature is
    // left for well-formed input that does not match, such as another signer's key.
    EXPECT_EQ(verifyError(shortSignature, signer.publicKeyBase64()), ErrorCase::invalidSigningKey);
    auto notBase64 = envelope;
    notBase64.signatureBase64 = "####";
    EXPECT_EQ(verifyError(notBase64, signer.publicKeyBase64()), ErrorCase::invalidSigningKey);
    EXPECT_EQ(verifyError(envelope, other.publicKeyBase64()), ErrorCase::invalidSignature);

    // Each round alters one signed field and keeps the old signature, so endpoints, dates and
    // version are all shown to be covered by it.
    for (auto change : {0, 1, 2}) {
        auto tampered = envelope;
        if (change == 0)
            tampered.manifest.endpoints[1] = "https://edge.example.neu";
        if (change == 1)
            tampered.manifest.issuedAt = tampered.manifest.issuedAt.addingSeconds(0.001);
        if (change == 2)
            tampered.manifest.version = 4;
        EXPECT_EQ(verifyError(tampered, signer.publicKeyBase64()), ErrorCase::invalidSignature) << change;
    }
}

TEST(EndpointManifestVerifierTest, VersionAndLifetime)
{
    ManifestSigner s;
    auto key = s.publicKeyBase64();
    // Zero is refused even without a minimum, so the lowest usable version is 1.
    EXPECT_EQ(verifyError(s.sign(sampleManifest(0)), key), ErrorCase::invalidVersion);
    // The minimum is inclusive: 7 passes against 7, while 6 is a rollback.
    EXPECT_FALSE(verifyError(s.sign(sampleManifest(7)), key, 7));
    EXPECT_EQ(verifyError(s.sign(sampleManifest(6)), key, 7), ErrorCase::rollback);
    EXPECT_FALSE(verifyError(s.sign(sampleManifest(1)), key));

    // Both arguments are seconds, the first relative to manifestNow and the second relative to the
    // issue time. Signing comes last, so the signature is good and only the dates can be refused.
    auto window = [&](double issuedOffset, double lifetime) {
        APIEndpointManifest m = sampleManifest();
        m.issuedAt = manifestNow.addingSeconds(issuedOffset);
        m.expiresAt = m.issuedAt.addingSeconds(lifetime);
        return s.sign(m);
    };
    // An issue time up to 300 seconds ahead is accepted, which leaves room for clocks that
    // disagree; 301 is too far.
    EXPECT_FALSE(verifyError(window(300, 3600), key));
    EXPECT_EQ(verifyError(window(301, 3600), key), ErrorCase::invalidLifetime);
    EXPECT_EQ(verifyError(window(-3600, 3600), key), ErrorCase::invalidLifetime); // expires exactly now
    // Remote rotation allows a lifetime of 2,592,000 seconds, which is 30 days, and not a second
    // more. The issue time lies ten seconds back, so the window is already open and far from its
    // end.
    EXPECT_FALSE(verifyError(window(-10, 2'592'000), key));
    EXPECT_EQ(verifyError(window(-10, 2'592'001), key), ErrorCase::invalidLifetime);
    // The bundled seed policy stretches the limit to 15,552,000 seconds, or 180 days, again
    // inclusive.
    EXPECT_FALSE(verifyError(window(-10, 15'552'000), key, std::nullopt, manifestNow,
                             APIEndpointManifestLifetimePolicy::releaseBoundBootstrapSeed));
    EXPECT_EQ(verifyError(window(-10, 15'552'001), key, std::nullopt, manifestNow,
                          APIEndpointManifestLifetimePolicy::releaseBoundBootstrapSeed),
              ErrorCase::invalidLifetime);
}

TEST(EndpointManifestVerifierTest, EndpointRules)
{
    ManifestSigner s;
    auto key = s.publicKeyBase64();
    struct Case {
        std::vector<std::string> endpoints;
        std::optional<ErrorCase> error;
    };
    // One endpoint is too few and nine are too many. The primary host has to come first, so the
    // same pair in reverse order fails. White space is refused and not trimmed, and ":443" is
    // refused although it is the default https port. In the row with both an unaudited and a
    // repeated domain, the unaudited one stands earlier in the list and decides the error.
    const Case cases[] = {
        {{"https://api.example.com", "https://edge.example.net"}, std::nullopt},
        {{"https://api.example.com"}, ErrorCase::invalidEndpoint},
        {{"https://api.example.com", "https://a.example.net", "https://b.example.org", "https://c.example.co.uk",
          "https://d.e1.com", "https://e.e2.com", "https://f.e3.com", "https://g.e4.com", "https://h.e5.com"},
         ErrorCase::invalidEndpoint},
        {{"https://api.example.com", " https://edge.example.net"}, ErrorCase::invalidEndpoint},
        {{"https://api.example.com", "https://edge.example.net\n"}, ErrorCase::invalidEndpoint},
        {{"https://api.example.com", "https://edge.example.com"}, ErrorCase::duplicateRegistrableDomain},
        {{"https://api.example.com", "https://a.b.example.co.uk"}, std::nullopt},
        {{"https://api.example.com", "https://example.co.uk"}, std::nullopt},
        {{"https://api.example.com", "https://co.uk"}, ErrorCase::invalidEndpoint},
        {{"https://api.example.com", "https://edge_1.example.net"}, ErrorCase::invalidEndpoint},
        {{"https://api.example.com", "https://edge.other.net"}, ErrorCase::unauditedDomain},
        {{"https://api.example.com", "https://edge.other.net", "https://x.example.com"}, ErrorCase::unauditedDomain},
        {{"https://edge.example.net", "https://api.example.com"}, ErrorCase::invalidEndpoint},
        {{"https://api.example.com", "https://edge.example.net:443"}, ErrorCase::invalidEndpoint},
        {{"https://api.example.com", "http://edge.example.net"}, ErrorCase::invalidEndpoint},
    };
    for (const auto& c : cases) {
        // The manifest is signed after the endpoints are put in, so the outcome depends on the
        // endpoint rules and not on the signature.
        EXPECT_EQ(verifyError(s.sign(sampleManifest(3, c.endpoints)), key), c.error) << c.endpoints.back();
    }
}

TEST(EndpointManifestVerifierTest, RegistrableDomains)
{
    struct Case {
        const char* host;
        std::optional<std::string> domain;
    };
    // The domain is the public suffix plus one label, in lower case: "a.b.example.co.uk" gives
    // "example.co.uk", and "co.uk" alone has nothing left to register. One bad label spoils the
    // host even when it stands left of the registrable part. The literal with "cher" is split
    // because a hex escape takes in all hex digits that follow, and "c" is one.
    const Case cases[] = {
        {"api.example.com", "example.com"},
        {"API.Example.COM", "example.com"},
        {"a.b.example.co.uk", "example.co.uk"},
        {"example.co.uk", "example.co.uk"},
        {"co.uk", std::nullopt},
        {"localhost", std::nullopt},
        {"a..example.com", std::nullopt},
        {"a_b.example.com", std::nullopt},
        {"-a.example.com", std::nullopt},
        {"b\xC3\xBC"
         "cher.example.com",
         std::nullopt},
        // U+212A KELVIN SIGN lower-cases to an ASCII "k" under full case mapping; it is not an ASCII label.
        {"api.\xE2\x84\xAA"
         "orvel.com",
         std::nullopt},
        {"\xE2\x84\xAA"
         ".example.com",
         std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(registrableDomain(c.host), c.domain) << c.host;
    // DNS limits a label to 63 bytes, so both sides of that edge are checked.
    EXPECT_TRUE(isValidDNSLabel(std::string(63, 'a')));
    EXPECT_FALSE(isValidDNSLabel(std::string(64, 'a')));
}

} // namespace
} // namespace korvel::test
