/*
 * Covers two ways of obtaining a signed endpoint manifest: from a resource in the application
 * bundle and by download from one of the known endpoints. The bundle tests write a signed document
 * into a temporary bundle and vary the expected digest, manifest version and release numbers
 * around it. The download tests queue answers on a fake transport, fetch through a distributor and
 * inspect the request or the error. Both paths limit a document to 65536 bytes. A last test looks
 * at a client that was given only an endpoint pool.
 */
#include "tests/shared/api/APIClientTestSupport.h"
#include "tests/shared/api/ManifestTestSupport.h"

#include "shared/api/APIEndpointManifestBundledBootstrap.h"
#include "shared/api/APIEndpointManifestDistributor.h"

namespace korvel::test {
namespace {

using BootstrapCase = APIEndpointManifestBundledBootstrapError::Case;
using DistributionCase = APIEndpointManifestDistributionError::Case;

class SeedTest : public ::testing::Test {
protected:
    SeedTest() : bundle_(JsonValue{{"CFBundleShortVersionString", "2.3"}, {"CFBundleVersion", "14"}})
    {
        // The digest is taken over exactly these bytes, so it has to be computed after the final
        // text is written and no byte may change later.
        document_ = writeJson(signer_.sign(sampleManifest(4)).encode(), JsonWriteOptions{false, false});
        bundle_.writeResource("KorvelAPIEndpointManifest.v1.json", document_);
        digest_ = crypto::sha256Hex(document_);
    }

    // The arguments are the expected values for the release, while the bundle itself stays at 2.3
    // build 14. An empty result means the seed loaded.
    std::optional<BootstrapCase> loadError(std::optional<std::string> digest, std::optional<std::uint64_t> version,
                                           std::optional<std::string> marketing, std::optional<std::string> build)
    {
        try {
            APIEndpointManifestBundledBootstrap::load(*bundle_.bundle(), digest, version, marketing, build);
            return std::nullopt;
        } catch (const APIEndpointManifestBundledBootstrapError& e) {
            return e.kind();
        }
    }

    ManifestSigner signer_;
    TemporaryBundle bundle_;
    std::string document_;
    std::string digest_;
};

TEST_F(SeedTest, ReleaseBinding)
{
    EXPECT_FALSE(loadError(digest_, 4, "2.3", "14"));
    auto binding = BootstrapCase::bindingUnavailable;
    EXPECT_EQ(loadError(std::nullopt, 4, "2.3", "14"), binding);
    // The digest must be lower-case hex of full length; the next check drops one character and
    // leaves 63.
    EXPECT_EQ(loadError(text::uppercased(digest_), 4, "2.3", "14"), binding);
    EXPECT_EQ(loadError(digest_.substr(1), 4, "2.3", "14"), binding);
    EXPECT_EQ(loadError(digest_, 0, "2.3", "14"), binding);
    EXPECT_EQ(loadError(digest_, 4, "2", "14"), binding);
    EXPECT_EQ(loadError(digest_, 4, "2.3.1.0", "14"), binding);
    // A build number must be positive and written without leading zeros, so "014" is refused
    // outright and not read as 14.
    EXPECT_EQ(loadError(digest_, 4, "2.3", "0"), binding);
    EXPECT_EQ(loadError(digest_, 4, "2.3", "014"), binding);
    EXPECT_EQ(loadError(digest_, 4, "2.3", std::nullopt), binding);
    EXPECT_EQ(loadError(digest_, 4, "2.3.1", "1"), BootstrapCase::releaseMismatch);
    EXPECT_EQ(loadError(digest_, 4, "2.3", "15"), BootstrapCase::releaseMismatch);
    // Digest and release agree here; the document itself carries version 4 where 5 is expected.
    EXPECT_EQ(loadError(digest_, 5, "2.3", "14"), BootstrapCase::versionMismatch);
    // The added space leaves the JSON meaning the same but changes the digest, which shows that
    // the file's bytes are compared and not its contents.
    bundle_.writeResource("KorvelAPIEndpointManifest.v1.json", document_ + " ");
    EXPECT_EQ(loadError(digest_, 4, "2.3", "14"), BootstrapCase::digestMismatch);
    std::filesystem::remove(bundle_.path() / "Contents" / "Resources" / "KorvelAPIEndpointManifest.v1.json");
    EXPECT_EQ(loadError(digest_, 4, "2.3", "14"), BootstrapCase::resourceUnavailable);
}

TEST_F(SeedTest, ResourceSizeAndContent)
{
    auto decodeError = [](const Bytes& data, std::uint64_t version = 4) -> std::optional<BootstrapCase> {
        try {
            // The digest is computed from the same data, so it matches in each call and the errors
            // come from size or content.
            APIEndpointManifestBundledBootstrap::decode(data, crypto::sha256Hex(data), version);
            return std::nullopt;
        } catch (const APIEndpointManifestBundledBootstrapError& e) {
            return e.kind();
        }
    };
    EXPECT_EQ(decodeError({}), BootstrapCase::invalidResource);
    EXPECT_EQ(decodeError(bytesFromString("not json")), BootstrapCase::invalidResource);
    // White space after a JSON value is allowed, so padding reaches exactly 65536 bytes without
    // harming the document. That size is accepted and one byte more is not.
    std::string padded = document_ + std::string(65536 - document_.size(), ' ');
    EXPECT_FALSE(decodeError(bytesFromString(padded)));
    EXPECT_EQ(decodeError(bytesFromString(padded + " ")), BootstrapCase::invalidResource);
}

class DistributorTest : public ::testing::Test {
protected:
    DistributorTest() { document_ = writeJson(signer_.sign(sampleManifest(4)).encode()); }
    APIEndpointManifestDistributor distributor(std::size_t endpoints = 1)
    {
        std::vector<platform::URL> urls{makeURL("https://api.example.com"), makeURL("https://edge.example.net"),
                                        makeURL("https://edge.example.org")};
        // Keeps the first one to three addresses, in order. One endpoint leaves nothing to fail
        // over to.
        urls.resize(endpoints);
        return APIEndpointManifestDistributor::verifiedUnexpiredPool(APIEndpointPool{urls}, transport_);
    }
    // Uses a distributor with a single endpoint, so one queued answer settles the result and no
    // failover can hide the error.
    std::optional<DistributionCase> fetchError(FakeTransport::Answer answer)
    {
        transport_->push(answer);
        try {
            runUntilDone(distributor().fetch());
            return std::nullopt;
        } catch (const APIEndpointManifestDistributionError& e) {
            return e.kind();
        }
    }
    // An acceptable answer that the tests copy and then spoil in one field, so a refusal points at
    // that field.
    FakeTransport::Answer good() const
    {
        FakeTransport::Answer a;
        a.body = document_;
        return a;
    }

    ManifestSigner signer_;
    std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
    std::string document_;
};

TEST_F(DistributorTest, FetchesTheWellKnownDocument)
{
    transport_->push(good());
    auto envelope = runUntilDone(distributor().fetch());
    // Signing the same manifest again gives the same signature, because Ed25519 is deterministic,
    // so whole envelopes can be compared.
    EXPECT_EQ(envelope, signer_.sign(sampleManifest(4)));
    const auto& sent = transport_->lastRequest();
    EXPECT_EQ(sent.url.absoluteString(), "https://api.example.com/.well-known/korvelvpn/api-endpoints-v1.json");
    EXPECT_EQ(sent.headers, (Headers{{"Accept", "application/json"}}));
    EXPECT_EQ(sent.timeoutInterval, std::chrono::seconds(5));
    EXPECT_EQ(sent.cachePolicy, platform::HTTPCachePolicy::reloadIgnoringLocalCacheData);

    // One endpoint: no failover; three: the executor moves on.
    transport_->fail(platform::URLError::timedOut);
    EXPECT_THROW(runUntilDone(distributor(1).fetch()), APIEndpointExhaustedError);
    transport_->fail(platform::URLError::timedOut).push(good());
    EXPECT_NO_THROW(runUntilDone(distributor(3).fetch()));
    EXPECT_EQ(transport_->lastRequest().url.host(), "edge.example.net");

    // A badly signed document is returned unverified.
    auto forged = signer_.sign(sampleManifest(4));
    forged.signatureBase64 = text::base64Encode(Bytes(64, 9));
    FakeTransport::Answer a = good();
    a.body = writeJson(forged.encode());
    transport_->push(a);
    // Getting an envelope back from fetch therefore says nothing about its signature; the verifier
    // has to run before the endpoints are used.
    EXPECT_EQ(runUntilDone(distributor().fetch()), forged);
}

TEST_F(DistributorTest, RefusesUnacceptableAnswers)
{
    auto invalid = DistributionCase::invalidResponse;
    // The body is good in all three rounds, so the status alone causes the refusal, even for 204,
    // which is a success code.
    for (int status : {204, 301, 500}) {
        auto a = good();
        a.statusCode = status;
        EXPECT_EQ(fetchError(a), invalid) << status;
    }
    auto otherHost = good();
    otherHost.url = "https://evil.example.com/.well-known/korvelvpn/api-endpoints-v1.json";
    // An answer whose URL names another host raises a policy error. fetchError catches only
    // distribution errors, hence the direct check.
    EXPECT_THROW(runUntilDone([&] {
                     transport_->push(otherHost);
                     return distributor().fetch();
                 }()),
                 APIEndpointPolicyError);
    auto jsonPatch = good();
    // A type that merely ends in "+json" is not enough; the match is on application/json, and
    // letter case is ignored, as the next answer shows.
    jsonPatch.mimeType = "application/merge-patch+json";
    EXPECT_EQ(fetchError(jsonPatch), invalid);
    auto upper = good();
    upper.mimeType = "APPLICATION/JSON";
    EXPECT_FALSE(fetchError(upper));
    auto declared = good();
    // The declared length alone is enough for a refusal, though the body is small, and it yields
    // invalidResponse. A body that really is too long yields responseTooLarge.
    declared.expectedContentLength = 65537;
    EXPECT_EQ(fetchError(declared), invalid);
    auto large = good();
    large.body = document_ + std::string(65537 - document_.size(), ' ');
    EXPECT_EQ(fetchError(large), DistributionCase::responseTooLarge);
    // The transport is told to stop one byte past the limit, so a huge answer is never held whole.
    auto huge = good();
    huge.body = document_ + std::string(4 << 20, ' ');
    EXPECT_EQ(fetchError(huge), DistributionCase::responseTooLarge);
    // The one extra byte is what tells a document of exactly 65536 bytes from a longer one that
    // was cut off.
    EXPECT_EQ(transport_->lastRequest().maximumResponseBytes, 65537u);
    auto garbage = good();
    // Valid JSON, but without the fields of an envelope.
    garbage.body = "{}";
    EXPECT_EQ(fetchError(garbage), invalid);
}

TEST_F(APIClientTest, TunnelEndpointsWithoutAManifest)
{
    // With no manifest installed, the tunnel addresses are the pool's own and there is no envelope
    // to hand on.
    auto client = std::make_shared<LiveAPIClient>(APIEndpointPool{APIClient::defaultBaseURLs()}, transport_);
    EXPECT_EQ(client->tunnelEndpointBaseURLs(), APIClient::defaultBaseURLs());
    EXPECT_FALSE(client->tunnelEndpointManifestEnvelope());
}

} // namespace
} // namespace korvel::test
