#include "extension/renewal/PreparedTunnelRenewalEndpoint.h"
#include "shared/api/APIBuildSettings.h"
#include "shared/models/APIEndpointManifest.h"
#include "tests/support/FakeTransport.h"
#include "tests/support/ManualClocksSupport.h"

#include <gtest/gtest.h>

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

TEST_F(RenewalEndpointTest, AStillValidManifestCannotBeVerifiedHere)
{
    auto r = record();
    r.endpointManifestEnvelope = envelopeExpiringAt(now.addingSeconds(1));
    EXPECT_EQ(errorOf([&] { prepare(r); }), APIEndpointManifestError::Case::signingKeyUnavailable);
    EXPECT_EQ(transport_->requestCount(), 0u);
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
