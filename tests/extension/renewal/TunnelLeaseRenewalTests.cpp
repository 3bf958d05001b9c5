#include "extension/core/TunnelCoreError.h"
#include "extension/renewal/TunnelLeaseRenewal.h"
#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"
#include "shared/api/APIBuildSettings.h"
#include "shared/api/APIEndpointManifestTrust.h"
#include "shared/api/APIEndpointManifestVerifier.h"
#include "shared/tunnel/TunnelLeaseRenewalAuthority.h"
#include "tests/extension/renewal/RenewalTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

using namespace korvel;
using namespace korvel::test;
using Slot = TunnelLeaseJournalSlot;

namespace {

class LeaseRenewalTest : public RenewalFixture {
protected:
    using RenewalFixture::RenewalFixture;

    TunnelLeaseRenewal renewal(std::optional<std::string> sessionId) const
    {
        return TunnelLeaseRenewal(
            std::move(sessionId), [this] { return leaseClock_.now(); }, [this] { return transport_; });
    }
    // One attempt with the provider's session id set to the configuration's.
    void renew(CancellationToken token = {})
    {
        const auto attempt = renewal(configuration_.sessionId);
        runUntilDone(attempt.renew(configuration_.sessionId, leaseClock_.now(), token));
    }
    std::size_t journalWrites() const
    {
        std::size_t writes = 0;
        for (const auto& call : keychain_->calls())
            writes += call.operation == platform::MemoryKeychain::Operation::update;
        return writes;
    }
    std::string requestedAttemptId(std::size_t index) const
    {
        return transport_->jsonBody(index).at("renewalAttemptId").get<std::string>();
    }
    // The index of each renewal request among all requests.
    std::vector<std::size_t> renewIndexes() const
    {
        std::vector<std::size_t> indexes;
        for (std::size_t i = 0; i < transport_->requestCount(); ++i) {
            if (transport_->requests()[i].url.absoluteString().find("/v1/tunnel/renew") != std::string::npos)
                indexes.push_back(i);
        }
        return indexes;
    }
};

template <class F> std::string failureOf(F&& f)
{
    try {
        f();
    } catch (const TunnelCoreError& e) {
        return e.kind() == TunnelCoreError::Case::runtimePolicyRejected
                   ? e.reason()
                   : "case " + std::to_string(static_cast<int>(e.kind()));
    } catch (const KorvelAPIError& e) {
        return "api " + std::to_string(e.statusCode());
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "renewed";
}

TEST_F(LeaseRenewalTest, AnAcceptedRenewalIsStoredWithItsAttempt)
{
    store(activeRecord());
    serveSignedRenewals();
    const std::size_t writesBefore = journalWrites();
    renew();

    const auto stored = storedRecord();
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->renewalAttemptId);
    EXPECT_TRUE(text::matchesWholeRegex(*stored->renewalAttemptId,
                                        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    ASSERT_TRUE(stored->latestRenewal);
    EXPECT_EQ(stored->latestRenewal->renewalAttemptId, *stored->renewalAttemptId);
    EXPECT_EQ(stored->expiresAt, stored->latestRenewal->expiresAt);
    EXPECT_EQ(stored->latestRenewal->previousExpiresAt, configuration_.expiresAt);
    EXPECT_EQ(stored->phase, TunnelLeaseJournalPhase::active);
    EXPECT_NEAR(stored->updatedAt.timeIntervalSince(leaseClock_.now()), 0, 1); // stored in whole seconds
    // The request carried the id that was written before it; two writes: the attempt, then the answer.
    ASSERT_EQ(renewIndexes().size(), 1u);
    EXPECT_EQ(requestedAttemptId(renewIndexes()[0]), *stored->renewalAttemptId);
    EXPECT_EQ(journalWrites() - writesBefore, 2u);
    // The shared journal is untouched.
    EXPECT_FALSE(TunnelLeaseJournalStore::shared().load(Slot::active()));
}

TEST_F(LeaseRenewalTest, AnUnansweredAttemptIdIsSentAgainAndAnAnsweredOneIsNot)
{
    store(activeRecord());
    transport_->setHandler([](const platform::HTTPRequest& request) -> FakeTransport::Step {
        if (request.url.absoluteString().find("/v1/tunnel/renew") == std::string::npos)
            return FakeTransport::Answer{404};
        return FakeTransport::Answer{503};
    });
    EXPECT_EQ(failureOf([&] { renew(); }), "api 503");
    const auto afterFailure = storedRecord();
    ASSERT_TRUE(afterFailure && afterFailure->renewalAttemptId);
    EXPECT_FALSE(afterFailure->latestRenewal);
    EXPECT_EQ(afterFailure->expiresAt, configuration_.expiresAt);
    const std::string first = *afterFailure->renewalAttemptId;

    serveSignedRenewals();
    const std::size_t writesBefore = journalWrites();
    renew();
    EXPECT_EQ(requestedAttemptId(renewIndexes().back()), first);
    EXPECT_EQ(journalWrites() - writesBefore, 1u); // only the answer: the id was already stored

    const auto renewedExpiry = storedRecord()->expiresAt;
    clocks().advance(std::chrono::seconds(60));
    renew();
    const auto stored = storedRecord();
    EXPECT_NE(requestedAttemptId(renewIndexes().back()), first);
    EXPECT_EQ(stored->latestRenewal->renewalAttemptId, requestedAttemptId(renewIndexes().back()));
    // The second renewal extends the first.
    EXPECT_EQ(stored->latestRenewal->previousExpiresAt, renewedExpiry);
    EXPECT_NE(stored->expiresAt, renewedExpiry);
}

TEST_F(LeaseRenewalTest, RecordsThatCannotBeRenewed)
{
    struct Row {
        const char* name;
        std::function<std::optional<TunnelLeaseJournalRecord>(TunnelLeaseJournalRecord)> record;
        std::string failure;
    };
    const std::vector<Row> rows = {
        {"no record", [](auto) { return std::nullopt; }, "active lease journal missing"},
        {"another session",
         [](auto r) {
             r.tunnelSessionId = "tsn_other_session_0001";
             return r;
         },
         "active lease journal missing"},
        {"no session",
         [](auto r) {
             r.tunnelSessionId.reset();
             return r;
         },
         "active lease journal missing"},
        {"failed phase",
         [](auto r) {
             r.phase = TunnelLeaseJournalPhase::failed;
             return r;
         },
         "active lease journal missing"},
        {"issuing phase",
         [](auto r) {
             r.phase = TunnelLeaseJournalPhase::issuing;
             return r;
         },
         "active lease journal missing"},
        // Not renewable as a request: retried like an unreachable service.
        {"short session token",
         [](auto r) {
             r.sessionToken = "short";
             return r;
         },
         "api 0"},
    };
    serveSignedRenewals();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sessionStore().remove(Slot::active());
        if (auto r = row.record(activeRecord()))
            store(*r);
        EXPECT_EQ(failureOf([&] { renew(); }), row.failure);
        EXPECT_EQ(renewRequests(), 0u);
    }
}

TEST_F(LeaseRenewalTest, WithoutASessionIdTheSharedJournalIsUsed)
{
    TunnelLeaseJournalStore::shared().save(activeRecord(), Slot::active());
    transport_->setHandler([this](const platform::HTTPRequest& request) -> FakeTransport::Step {
        if (request.url.absoluteString().find("/v1/tunnel/renew") == std::string::npos)
            return FakeTransport::Answer{404};
        const auto record = TunnelLeaseJournalStore::shared().load(Slot::active());
        return FakeTransport::Answer{200, writeJson(signedAnswer(*record).encode())};
    });
    const auto attempt = renewal(std::nullopt);
    runUntilDone(attempt.renew(configuration_.sessionId, leaseClock_.now(), {}));
    EXPECT_TRUE(TunnelLeaseJournalStore::shared().load(Slot::active())->latestRenewal);
    EXPECT_FALSE(storedRecord());
}

TEST_F(LeaseRenewalTest, AnAnswerAfterStopBeganIsDropped)
{
    store(activeRecord());
    CancellationToken token;
    transport_->setHandler([&](const platform::HTTPRequest& request) -> FakeTransport::Step {
        if (request.url.absoluteString().find("/v1/tunnel/renew") == std::string::npos)
            return FakeTransport::Answer{404};
        token.cancel(); // the stop arrives while the service answers
        return FakeTransport::Answer{200, writeJson(signedAnswer(*storedRecord()).encode())};
    });
    EXPECT_EQ(failureOf([&] { renew(token); }), "cancelled");
    const auto stored = storedRecord();
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->latestRenewal);
    EXPECT_EQ(stored->expiresAt, configuration_.expiresAt);
}

TEST_F(LeaseRenewalTest, RefusedAnswersEndTheTunnelUnstored)
{
    struct Row {
        const char* name;
        std::function<void(TunnelLeaseRenewalResponse&)> edit;
        std::string failure;
    };
    const auto configSignatureInvalid =
        "case " + std::to_string(static_cast<int>(TunnelCoreError::Case::configSignatureInvalid));
    const auto configSignatureUnsupported =
        "case " + std::to_string(static_cast<int>(TunnelCoreError::Case::configSignatureUnsupported));
    const std::vector<Row> rows = {
        {"expiry changed after signing",
         [](auto& r) {
             const auto signedExpiry = text::parseISO8601(r.expiresAt, text::FractionalSeconds::required);
             r.expiresAt = text::formatISO8601(signedExpiry->addingSeconds(1), true);
         },
         configSignatureInvalid},
        {"another node", [](auto& r) { r.nodeId = "osaka-edge-02"; }, "tunnel renewal binding invalid"},
        {"another attempt", [](auto& r) { r.renewalAttemptId = "00000000-0000-4000-8000-000000000000"; },
         "tunnel renewal binding invalid"},
        {"unknown form", [](auto& r) { r.renewalSignature = "rsa:v1:k:c2ln"; }, configSignatureUnsupported},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        store(activeRecord());
        transport_->setHandler([&](const platform::HTTPRequest& request) -> FakeTransport::Step {
            if (request.url.absoluteString().find("/v1/tunnel/renew") == std::string::npos)
                return FakeTransport::Answer{404};
            auto answer = signedAnswer(*storedRecord());
            row.edit(answer);
            return FakeTransport::Answer{200, writeJson(answer.encode())};
        });
        EXPECT_EQ(failureOf([&] { renew(); }), row.failure);
        EXPECT_FALSE(storedRecord()->latestRenewal);
    }
}

TEST_F(LeaseRenewalTest, LocalDigestAnswersOnlyWhereTheMockCoreIsAllowed)
{
    for (const bool bundleAllows : {false, true}) {
        SCOPED_TRACE(bundleAllows);
        const fixtures::TestSigningBundle bundle(JsonValue{{"KorvelAllowMockTunnelCore", bundleAllows}});
        store(activeRecord());
        transport_->setHandler([&](const platform::HTTPRequest& request) -> FakeTransport::Step {
            if (request.url.absoluteString().find("/v1/tunnel/renew") == std::string::npos)
                return FakeTransport::Answer{404};
            auto answer = signedAnswer(*storedRecord());
            answer.renewalSignature =
                "local-sha256:" + crypto::sha256Hex(TunnelLeaseRenewalUnsignedPayload::from(answer).canonicalMessage());
            return FakeTransport::Answer{200, writeJson(answer.encode())};
        });
#if defined(KORVEL_ALLOW_MOCK_CORE) && KORVEL_ALLOW_MOCK_CORE
        const bool accepted = bundleAllows;
#else
        const bool accepted = false;
#endif
        const auto unsupported =
            "case " + std::to_string(static_cast<int>(TunnelCoreError::Case::configSignatureUnsupported));
        EXPECT_EQ(failureOf([&] { renew(); }), accepted ? "renewed" : unsupported);
        EXPECT_EQ(storedRecord()->latestRenewal.has_value(), accepted);
    }
}

// The stored manifest of the application: the built-in host first, then an audited relay.
class ManifestRenewalTest : public LeaseRenewalTest {
protected:
    ManifestRenewalTest()
        : LeaseRenewalTest(
              JsonValue{{APIEndpointManifestTrust::publicKeyInfoKey,
                         text::base64Encode(manifestKey().publicKey().rawRepresentation())},
                        {APIEndpointManifestTrust::auditedDomainsInfoKey, JsonValue::array({"korvel-edge.net"})}})
    {
    }

    TunnelLeaseJournalRecord recordWithManifest(const crypto::Ed25519PrivateKey& signer) const
    {
        // Whole seconds: the journal keeps its dates that way, and the signature covers them.
        const Date now = Date::fromUnixSeconds(std::floor(leaseClock_.now().timeIntervalSince1970()));
        APIEndpointManifest manifest{7,
                                     now.addingSeconds(-3600),
                                     now.addingSeconds(86400),
                                     {serviceAPIBaseURLText, "https://relay.korvel-edge.net"}};
        const auto signature = signer.signature(APIEndpointManifestVerifier::signedBytes(manifest));
        auto r = activeRecord();
        r.endpointManifestEnvelope = SignedAPIEndpointManifest{manifest, text::base64Encode(signature)};
        r.endpointBaseURLStrings = manifest.endpoints;
        return r;
    }

    // The built-in host cannot be reached; the relay answers renewals.
    void serveOnlyOnTheRelay()
    {
        transport_->setHandler([this](const platform::HTTPRequest& request) -> FakeTransport::Step {
            if (request.url.host() != std::optional<std::string>("relay.korvel-edge.net"))
                return FakeTransport::Failure{platform::URLError::cannotConnectToHost};
            return FakeTransport::Answer{200, writeJson(signedAnswer(*storedRecord()).encode())};
        });
    }

    static std::optional<std::string> builtInHost() { return canonicalBaseURL(serviceAPIBaseURLText)->host(); }

    // The service's manifest key, made before the fixture writes it into the bundle.
    static const crypto::Ed25519PrivateKey& manifestKey()
    {
        static const crypto::Ed25519PrivateKey key;
        return key;
    }
};

TEST_F(ManifestRenewalTest, AVerifiedManifestLetsTheRenewalUseItsEndpoints)
{
    store(recordWithManifest(manifestKey()));
    serveOnlyOnTheRelay();
    renew();
    const auto stored = storedRecord();
    ASSERT_TRUE(stored->latestRenewal);
    // The manifest is the application's: kept as it was.
    EXPECT_EQ(stored->endpointManifestEnvelope, recordWithManifest(manifestKey()).endpointManifestEnvelope);
    ASSERT_GE(transport_->requestCount(), 2u);
    EXPECT_EQ(transport_->requests().front().url.host(), builtInHost());
    EXPECT_EQ(transport_->lastRequest().url.host(), std::optional<std::string>("relay.korvel-edge.net"));
}

TEST_F(ManifestRenewalTest, AnUnverifiedManifestLeavesOnlyTheBuiltInURL)
{
    const crypto::Ed25519PrivateKey stranger;
    store(recordWithManifest(stranger));
    serveOnlyOnTheRelay();
    EXPECT_EQ(failureOf([&] { renew(); }), "api 0"); // unreachable: retried by the watchdog
    EXPECT_FALSE(storedRecord()->latestRenewal);
    for (const auto& request : transport_->requests())
        EXPECT_EQ(request.url.host(), builtInHost()) << request.url.absoluteString();
}

} // namespace
