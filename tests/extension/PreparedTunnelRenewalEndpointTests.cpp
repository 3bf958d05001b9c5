#include "extension/renewal/PreparedTunnelRenewalEndpoint.h"
#include "platform/text/Text.h"
#include "shared/api/APIBuildSettings.h"
#include "shared/api/APIEndpointManifestTrust.h"
#include "shared/api/APIEndpointManifestVerifier.h"
#include "shared/models/APIEndpointManifest.h"
#include "tests/testsupport/FakeTransport.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tests/testsupport/SignedTunnelConfigurations.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace korvel;
using korvel::test::FakeTransport;

namespace {

const Date now = Date::fromUnixSeconds(1900000000);

class RenewalEndpointTest : public ::testing::Test {
protected:
    TunnelLeaseJournalRecord record() const
    {
        TunnelLeaseJournalRecord r;
        r.journalId = "journal";
        r.endpointBaseURLStrings = {serviceAPIBaseURLText};
        return r;
    }

    PreparedTunnelRenewalEndpoint prepare(const TunnelLeaseJournalRecord& r)
    {
        return runUntilDone(PreparedTunnelRenewalEndpoint::prepare(r, now, {}, [this] { return transport_; }));
    }

    static std::optional<APIEndpointManifestError::Case> errorOf(const std::function<void()>& f)
    {
        try {
            f();
        } catch (const APIEndpointManifestError& e) {
            return e.kind();
        }
        return std::nullopt;
    }

    static SignedAPIEndpointManifest envelopeExpiringAt(Date expiresAt)
    {
        SignedAPIEndpointManifest envelope;
        envelope.manifest.version = 3;
        envelope.manifest.issuedAt = expiresAt.addingSeconds(-86400);
        envelope.manifest.expiresAt = expiresAt;
        envelope.manifest.endpoints = {"https://edge.korvelvpn.com"};
        envelope.signatureBase64 = "c2ln";
        return envelope;
    }

    std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
};

TEST_F(RenewalEndpointTest, BuiltInEndpointWithoutManifest)
{
    transport_->answer(503);
    const auto r = record();
    int transportsMade = 0;
    const auto prepared = runUntilDone(PreparedTunnelRenewalEndpoint::prepare(r, now, {}, [&] {
        ++transportsMade;
        return transport_;
    }));
    EXPECT_EQ(prepared.record, r);
    const auto builtIn = canonicalBaseURL(serviceAPIBaseURLText);
    ASSERT_TRUE(builtIn);
    const auto onBuiltIn = [&](const platform::HTTPRequest& request) {
        return request.url.absoluteString().rfind(builtIn->absoluteString(), 0) == 0;
    };
    // One manifest fetch from the built-in base URL on the way; its failure changes nothing.
    ASSERT_EQ(transport_->requestCount(), 1u);
    EXPECT_TRUE(onBuiltIn(transport_->lastRequest())) << transport_->lastRequest().url.absoluteString();
    EXPECT_NE(transport_->lastRequest().url.absoluteString().find("/.well-known/korvelvpn/api-endpoints-v1.json"),
              std::string::npos);

    // The client knows only the built-in base URL, carries no manifest, and its calls go there.
    ASSERT_NE(prepared.client, nullptr);
    EXPECT_EQ(prepared.client->tunnelEndpointBaseURLs(), std::vector<platform::URL>{*builtIn});
    EXPECT_FALSE(prepared.client->tunnelEndpointManifestEnvelope());
    transport_->answer(503);
    EXPECT_ANY_THROW(runUntilDone(prepared.client->fetchEntitlement("account", "device", "session")));
    ASSERT_GE(transport_->requestCount(), 2u);
    for (const auto& request : transport_->requests())
        EXPECT_TRUE(onBuiltIn(request)) << request.url.absoluteString();
    // The fetch and the client each get a transport of their own.
    EXPECT_EQ(transportsMade, 2);
}

TEST_F(RenewalEndpointTest, OtherEndpointListsAreRefused)
{
    for (const std::vector<std::string>& endpoints :
         {std::vector<std::string>{}, std::vector<std::string>{serviceAPIBaseURLText, "https://b.korvelvpn.com"},
          std::vector<std::string>{"https://evil.example.net"}}) {
        auto r = record();
        r.endpointBaseURLStrings = endpoints;
        EXPECT_EQ(errorOf([&] { prepare(r); }), APIEndpointManifestError::Case::invalidEndpoint);
    }
    EXPECT_EQ(transport_->requestCount(), 0u);
}

// A manifest the service signed, current at now: the built-in host first, then an audited second domain.
struct SignedManifest {
    crypto::Ed25519PrivateKey key;

    std::string publicKeyBase64() const { return text::base64Encode(key.publicKey().rawRepresentation()); }
    SignedAPIEndpointManifest sign(APIEndpointManifest manifest) const
    {
        const auto signature = key.signature(APIEndpointManifestVerifier::signedBytes(manifest));
        return SignedAPIEndpointManifest{std::move(manifest), text::base64Encode(signature)};
    }
    SignedAPIEndpointManifest current() const
    {
        return sign(APIEndpointManifest{4,
                                        now.addingSeconds(-3600),
                                        now.addingSeconds(3600),
                                        {serviceAPIBaseURLText, "https://relay.korvel-edge.net"}});
    }
};

JsonValue manifestTrustInfo(const std::string& publicKeyBase64)
{
    return {{APIEndpointManifestTrust::publicKeyInfoKey, publicKeyBase64},
            {APIEndpointManifestTrust::auditedDomainsInfoKey, JsonValue::array({"korvel-edge.net"})}};
}

TEST_F(RenewalEndpointTest, AVerifiedCurrentManifestGivesTheClientItsEndpoints)
{
    const SignedManifest signer;
    const fixtures::TestSigningBundle bundle(manifestTrustInfo(signer.publicKeyBase64()));
    auto r = record();
    r.endpointManifestEnvelope = signer.current();
    r.endpointBaseURLStrings = {serviceAPIBaseURLText, "https://relay.korvel-edge.net"};
    const auto prepared = prepare(r);
    EXPECT_EQ(prepared.record, r);
    EXPECT_EQ(transport_->requestCount(), 0u); // the stored manifest is current: nothing to refresh

    ASSERT_NE(prepared.client, nullptr);
    const auto urls = prepared.client->tunnelEndpointBaseURLs();
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(urls[1].absoluteString(), "https://relay.korvel-edge.net");
    EXPECT_EQ(prepared.client->tunnelEndpointManifestEnvelope(), r.endpointManifestEnvelope);
    // The second endpoint takes over when the first is unreachable.
    transport_->fail(platform::URLError::cannotConnectToHost).answer(503);
    EXPECT_ANY_THROW(runUntilDone(prepared.client->fetchEntitlement("account", "device", "session")));
    ASSERT_EQ(transport_->requestCount(), 2u);
    EXPECT_EQ(transport_->requests()[1].url.host(), std::optional<std::string>("relay.korvel-edge.net"));
}

TEST_F(RenewalEndpointTest, AManifestThatDoesNotVerifyFallsBackToTheBuiltInURL)
{
    const SignedManifest signer;
    const SignedManifest other;
    struct Row {
        const char* name;
        JsonValue info;
        std::function<SignedAPIEndpointManifest()> envelope;
    };
    const std::vector<Row> rows = {
        {"no key in the bundle", JsonValue::object(), [&] { return signer.current(); }},
        {"empty key", manifestTrustInfo(""), [&] { return signer.current(); }},
        {"another key", manifestTrustInfo(other.publicKeyBase64()), [&] { return signer.current(); }},
        {"endpoints changed after signing", manifestTrustInfo(signer.publicKeyBase64()),
         [&] {
             auto e = signer.current();
             e.manifest.endpoints[1] = "https://relay.korvel-other.net";
             return e;
         }},
        {"unaudited domain", manifestTrustInfo(signer.publicKeyBase64()),
         [&] {
             return signer.sign(APIEndpointManifest{4,
                                                    now.addingSeconds(-3600),
                                                    now.addingSeconds(3600),
                                                    {serviceAPIBaseURLText, "https://relay.unaudited.net"}});
         }},
        {"primary not the built-in host", manifestTrustInfo(signer.publicKeyBase64()),
         [&] {
             return signer.sign(APIEndpointManifest{4,
                                                    now.addingSeconds(-3600),
                                                    now.addingSeconds(3600),
                                                    {"https://relay.korvel-edge.net", serviceAPIBaseURLText}});
         }},
    };
    const auto builtIn = canonicalBaseURL(serviceAPIBaseURLText);
    ASSERT_TRUE(builtIn);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fixtures::TestSigningBundle bundle(row.info);
        transport_ = std::make_shared<FakeTransport>();
        transport_->answer(503);
        auto r = record();
        r.endpointManifestEnvelope = row.envelope();
        r.endpointBaseURLStrings = {serviceAPIBaseURLText, "https://relay.korvel-edge.net"};
        const auto prepared = prepare(r);
        EXPECT_EQ(prepared.record, r);
        EXPECT_EQ(prepared.client->tunnelEndpointBaseURLs(), std::vector<platform::URL>{*builtIn});
        EXPECT_FALSE(prepared.client->tunnelEndpointManifestEnvelope());
        EXPECT_EQ(transport_->requestCount(), 1u); // the refresh on the way
    }
}

TEST_F(RenewalEndpointTest, AnExpiredManifestIsRefreshedAndIgnored)
{
    transport_->fail(-1004);
    auto r = record();
    r.endpointManifestEnvelope = envelopeExpiringAt(now);
    r.endpointBaseURLStrings = {"https://edge.korvelvpn.com"};
    const auto prepared = prepare(r);
    EXPECT_EQ(transport_->requestCount(), 1u);
    EXPECT_EQ(prepared.record, r);
}

} // namespace

namespace {

// The tunnel host must accept exactly the manifests the application adopted.
TEST(EndpointManifestTrust, BothBundlesCarryTheSameManifestKeyAndDomains)
{
    const std::filesystem::path app = std::filesystem::path(KORVEL_TEST_BUNDLE_DIR).parent_path();
    const platform::Bundle application(app);
    const platform::Bundle host(app / "Contents/Library/SystemExtensions/com.korvel.vpn.macos.tunnel.systemextension");
    ASSERT_EQ(host.bundleIdentifier(), std::optional<std::string>("com.korvel.vpn.macos.tunnel"));
    const auto a = APIEndpointManifestTrust::fromBundle(application);
    const auto h = APIEndpointManifestTrust::fromBundle(host);
    ASSERT_TRUE(h.publicKeyBase64.has_value());
    EXPECT_EQ(a.publicKeyBase64, h.publicKeyBase64);
    EXPECT_EQ(a.auditedRegistrableDomains, h.auditedRegistrableDomains);
    EXPECT_EQ(h.requiredPrimaryHost, canonicalBaseURL(serviceAPIBaseURLText)->host());
    EXPECT_TRUE(h.auditedRegistrableDomains.contains(*registrableDomain(h.requiredPrimaryHost)));
}

} // namespace
