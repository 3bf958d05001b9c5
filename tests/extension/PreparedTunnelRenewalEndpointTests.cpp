#include "extension/renewal/PreparedTunnelRenewalEndpoint.h"
#include "shared/api/APIBuildSettings.h"
#include "shared/api/APIEndpointManifest.h"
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
    const auto prepared = prepare(r);
    EXPECT_TRUE(prepared.client != nullptr);
    EXPECT_EQ(prepared.record, r);
    ASSERT_EQ(transport_->requestCount(), 1u);
    EXPECT_NE(transport_->lastRequest().url.absoluteString().find("/.well-known/korvelvpn/api-endpoints-v1.json"),
              std::string::npos);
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
