#include "extension/core/TunnelCoreError.h"
#include "extension/verification/TunnelConfigurationUnsignedPayload.h"
#include "extension/verification/TunnelConfigurationVerifier.h"
#include "extension/verification/TunnelProfileReader.h"
#include "platform/keychain/Keychain.h"
#include "platform/testing/ManualClocks.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/text/Text.h"
#include "shared/tunnel/TunnelLeaseJournalStore.h"
#include "shared/tunnel/TunnelLeaseRenewalAuthority.h"
#include "tests/testsupport/LeaseJournalFixtures.h"
#include "tests/testsupport/SignedTunnelConfigurations.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::fixtures;
using Case = TunnelCoreError::Case;

namespace {

const Date beforeExpiry = *text::parseISO8601("2030-05-01T06:00:00.000Z", text::FractionalSeconds::required);
const Date fixtureExpiry =
    *text::parseISO8601(std::string(TunnelFixtureValues::expiresAt), text::FractionalSeconds::required);

// Runs the check and gives the TunnelCoreError it threw (nullopt when it passed).
template <class F> std::optional<TunnelCoreError> coreErrorOf(F&& f)
{
    try {
        f();
    } catch (const TunnelCoreError& error) {
        return error;
    }
    return std::nullopt;
}

std::string describe(const std::optional<TunnelCoreError>& e)
{
    if (!e)
        return "passed";
    return e->kind() == Case::runtimePolicyRejected ? e->reason()
                                                    : "case " + std::to_string(static_cast<int>(e->kind()));
}

class VerificationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        keychain_ = std::make_shared<platform::MemoryKeychain>();
        platform::KeychainStores::setSystem(keychain_);
    }
    void TearDown() override { platform::KeychainStores::reset(); }

    std::optional<TunnelCoreError> verify(const TunnelConfiguration& c, Date now = beforeExpiry,
                                          std::optional<Date> renewed = std::nullopt)
    {
        return coreErrorOf([&] { verifyTunnelConfiguration(c, bundle_.bundle(), now, renewed); });
    }

    TestSigningBundle bundle_;
    std::shared_ptr<platform::MemoryKeychain> keychain_;
};

TEST_F(VerificationTest, GoldenConfigurationsOfBothLanesPass)
{
    for (auto lane : {TunnelFixtureLane::wireGuard, TunnelFixtureLane::xrayFlexiblePort}) {
        SCOPED_TRACE(static_cast<int>(lane));
        const auto config = SignedTunnelConfigurationBuilder(lane).build();
        EXPECT_EQ(describe(verify(config)), "passed");
        EXPECT_EQ(
            describe(coreErrorOf([&] { EXPECT_FALSE(resolveActiveLeaseJournal(config, beforeExpiry).has_value()); })),
            "passed");
    }
}

} // namespace

namespace {

const Date renewalIssued = *text::parseISO8601("2030-05-01T05:59:00.000Z", text::FractionalSeconds::required);
const std::string renewedExpiryText = "2030-05-01T09:52:20.000Z";
const Date renewedExpiry = *text::parseISO8601(renewedExpiryText, text::FractionalSeconds::required);

TunnelLeaseJournalRecord activeRecord(const TunnelConfiguration& c)
{
    return activeLeaseRecord(c);
}

// A record whose stored renewal the service signed with the test key.
TunnelLeaseJournalRecord renewedRecord(const TunnelConfiguration& c)
{
    TunnelLeaseJournalRecord r = activeRecord(c);
    TunnelLeaseRenewalResponse renewal;
    renewal.schemaVersion = 1;
    renewal.renewalAttemptId = "0b6f1e3c-2d4a-4f5b-8c7d-9e0f1a2b3c4d";
    renewal.sessionId = c.sessionId;
    renewal.nodeId = c.nodeId;
    renewal.protocol = c.protocol;
    renewal.configVersion = c.coreProfile.configVersion;
    renewal.clientIdentitySha256 = c.dataPlanePolicy.primary.clientIdentitySha256;
    renewal.previousExpiresAt = c.expiresAt;
    renewal.expiresAt = renewedExpiryText;
    renewal.issuedAt = text::formatISO8601(renewalIssued, true);
    renewal.runtimeAck = {"exact_node_ack", "wireguard_exact_peer_set", std::string(64, 'e')};
    const Bytes message = TunnelLeaseRenewalUnsignedPayload::from(renewal).canonicalMessage();
    renewal.renewalSignature = std::string("ed25519:v1:") + TestSigningKeys::keyId + ":" +
                               text::base64UrlEncode(TestSigningKeys::configurationKey().signature(message));
    r.latestRenewal = renewal;
    r.expiresAt = renewal.expiresAt;
    r.renewalAttemptId = renewal.renewalAttemptId;
    return r;
}

void store(const TunnelLeaseJournalRecord& record)
{
    TunnelLeaseJournalStore::forTunnelSession(*record.tunnelSessionId).save(record, TunnelLeaseJournalSlot::active());
}

const Date afterConfigExpiry = *text::parseISO8601("2030-05-01T09:00:00.000Z", text::FractionalSeconds::required);

TEST_F(VerificationTest, ExpiryWithoutARenewal)
{
    const auto config = SignedTunnelConfigurationBuilder().build();
    EXPECT_EQ(describe(verify(config, fixtureExpiry.addingSeconds(-0.001))), "passed");
    EXPECT_EQ(verify(config, fixtureExpiry)->kind(), Case::configExpired);
    const auto wholeSeconds = SignedTunnelConfigurationBuilder().withExpiresAt("2030-05-01T08:30:00Z").build();
    EXPECT_EQ(verify(wholeSeconds)->kind(), Case::configExpired);
    // An active record without a renewal leaves the configuration's own expiry in force.
    store(activeRecord(config));
    EXPECT_FALSE(resolveActiveLeaseJournal(config, beforeExpiry).has_value());
}

TEST_F(VerificationTest, AStoredRenewalExtendsTheLease)
{
    const auto config = SignedTunnelConfigurationBuilder().build();
    EXPECT_EQ(verify(config, afterConfigExpiry)->kind(), Case::configExpired);
    store(renewedRecord(config));
    const auto renewed = resolveActiveLeaseJournal(config, afterConfigExpiry);
    ASSERT_TRUE(renewed.has_value());
    EXPECT_EQ(*renewed, renewedExpiry);
    EXPECT_EQ(describe(verify(config, afterConfigExpiry, renewed)), "passed");
    EXPECT_EQ(verify(config, renewedExpiry, renewed)->kind(), Case::configExpired);
    // A renewal may only extend: one before the configuration's own expiry fails even while both lie ahead.
    EXPECT_EQ(verify(config, beforeExpiry, fixtureExpiry.addingSeconds(-60))->kind(), Case::configExpired);
}

TEST_F(VerificationTest, StoredRenewalsThatDoNotBelongToTheConfiguration)
{
    const auto config = SignedTunnelConfigurationBuilder().build();
    auto withoutSession = activeRecord(config);
    withoutSession.tunnelSessionId.reset();
    TunnelLeaseJournalStore::forTunnelSession(config.sessionId).save(withoutSession, TunnelLeaseJournalSlot::active());
    EXPECT_EQ(describe(coreErrorOf([&] { resolveActiveLeaseJournal(config, beforeExpiry); })),
              "active lease journal mismatch");

    struct Row {
        const char* name;
        std::function<void(TunnelLeaseJournalRecord&)> edit;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"other node", [](auto& r) { r.nodeId = "osaka-edge-02"; }, "stored tunnel renewal invalid"},
        {"other version", [](auto& r) { r.configVersion = 8; }, "stored tunnel renewal invalid"},
        {"identity in capitals", [](auto& r) { r.clientIdentitySha256 = text::uppercased(*r.clientIdentitySha256); },
         "stored tunnel renewal invalid"},
        {"failed phase", [](auto& r) { r.phase = TunnelLeaseJournalPhase::failed; }, "stored tunnel renewal invalid"},
        {"binding", [](auto& r) { r.latestRenewal->runtimeAck.kind = "xray_exact_runtime_set"; },
         "tunnel renewal binding invalid"},
        {"signature", [](auto& r) { r.latestRenewal->issuedAt = "2030-05-01T05:59:01.000Z"; }, "case 8"},
        {"unsupported", [](auto& r) { r.latestRenewal->renewalSignature = "rsa:v1:k:AAAA"; }, "case 9"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto record = renewedRecord(config);
        row.edit(record);
        store(record);
        EXPECT_EQ(describe(coreErrorOf([&] { resolveActiveLeaseJournal(config, afterConfigExpiry); })), row.expected);
    }
}

TEST_F(VerificationTest, SignatureForms)
{
    const JsonValue json = SignedTunnelConfigurationBuilder().json();
    const std::string signature = json["configSignature"].get<std::string>();
    const std::string field = signature.substr(signature.rfind(':') + 1);
    const auto withSignature = [&](std::string text) {
        JsonValue copy = json;
        copy["configSignature"] = std::move(text);
        return TunnelConfiguration::decode(copy);
    };
    const std::string padding((4 - field.size() % 4) % 4, '=');
    struct Row {
        std::string signature;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {signature, "passed"},
        {signature + padding, "passed"},
        {"ed25519:v1:" + std::string(TestSigningKeys::keyId) + ":x:" + field, "case 9"},
        {"ED25519:v1:" + std::string(TestSigningKeys::keyId) + ":" + field, "case 9"},
        {"ed25519:v2:" + std::string(TestSigningKeys::keyId) + ":" + field, "case 9"},
        {"ed25519:v1:other-key:" + field, "case 8"},
        {"ed25519:v1::" + field, "case 8"},
        {"ed25519:v1:" + std::string(TestSigningKeys::keyId) + ":" + field.substr(0, 10) + "*" + field.substr(11),
         "case 10"},
        {"ed25519:v1:" + std::string(TestSigningKeys::keyId) + ":" + field.substr(0, 40), "case 8"},
        {TestSigningKeys::localDigestSignature(json), "case 9"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.signature);
        EXPECT_EQ(describe(verify(withSignature(row.signature))), row.expected);
    }

    // Without a key id in the bundle the key id field is not compared.
    TestSigningBundle noKeyId({{"KorvelTunnelConfigKeyId", nullptr}}, false);
    EXPECT_EQ(describe(coreErrorOf([&] {
                  verifyTunnelConfiguration(withSignature("ed25519:v1::" + field), noKeyId.bundle(), beforeExpiry, {});
              })),
              "passed");
}

TEST_F(VerificationTest, TamperingAndSigningKeys)
{
    // A member the runtime policy does not look at, changed after signing.
    const auto tampered = SignedTunnelConfigurationBuilder().tamper("/city", "Osaka").build();
    EXPECT_EQ(verify(tampered)->kind(), Case::configSignatureInvalid);
    const crypto::Ed25519PrivateKey otherKey;
    EXPECT_EQ(verify(SignedTunnelConfigurationBuilder().signedWith(otherKey, TestSigningKeys::keyId).build())->kind(),
              Case::configSignatureInvalid);

    const auto config = SignedTunnelConfigurationBuilder().build();
    for (const JsonValue& key : {JsonValue(nullptr), JsonValue(""), JsonValue("not base64!"), JsonValue(42)}) {
        TestSigningBundle bundle({{"KorvelTunnelConfigPublicKeyBase64", key}}, false);
        EXPECT_EQ(describe(coreErrorOf([&] { verifyTunnelConfiguration(config, bundle.bundle(), beforeExpiry, {}); })),
                  "case 10")
            << key.dump();
    }
    TestSigningBundle shortKey({{"KorvelTunnelConfigPublicKeyBase64", text::base64Encode(Bytes(31, 7))}}, false);
    EXPECT_THROW(verifyTunnelConfiguration(config, shortKey.bundle(), beforeExpiry, {}), crypto::CryptoKitError);
}

SignedTunnelConfigurationBuilder signedReviewFallbackProfile(bool required)
{
    SignedTunnelConfigurationBuilder builder;
    builder.set("/coreProfile/appReviewFallback", true).editJson([required](JsonValue& j) {
        for (const char* p : {"/coreArtifact", "/laneArtifacts/selected", "/laneArtifacts/reviewSafeStandard",
                              "/laneArtifacts/restrictedNetworkResilience", "/selectedRuntime/artifact",
                              "/dataPlanePolicy/primary/artifact"}) {
            j[JsonValue::json_pointer(std::string(p) + "/required")] = required;
        }
    });
    return builder;
}

TEST_F(VerificationTest, ReviewFallbackPermission)
{
    TestSigningBundle allowing({{"KorvelAllowMockTunnelCore", " Yes\n"}}, false);
    const auto check = [&](const TunnelConfiguration& c, const TestSigningBundle& b) {
        return describe(coreErrorOf([&] { verifyTunnelConfiguration(c, b.bundle(), beforeExpiry, {}); }));
    };
    // A required artefact rules the fallback out whatever the signature and the bundle say.
    EXPECT_EQ(check(signedReviewFallbackProfile(true).build(), allowing), "case 15");
    EXPECT_EQ(check(signedReviewFallbackProfile(true).signedWithLocalDigest().build(), allowing), "case 15");
    EXPECT_EQ(check(signedReviewFallbackProfile(true).build(), bundle_), "case 15");
    // Without the bundle's permission the artefacts must be required, which the runtime policy sees first.
    EXPECT_EQ(check(signedReviewFallbackProfile(false).build(), bundle_), "restricted artifact unsafe");
#if defined(KORVEL_ALLOW_MOCK_CORE) && KORVEL_ALLOW_MOCK_CORE
    EXPECT_EQ(check(signedReviewFallbackProfile(false).build(), allowing), "passed");
    EXPECT_EQ(check(signedReviewFallbackProfile(false).signedWithLocalDigest().build(), allowing), "passed");
    JsonValue upper = signedReviewFallbackProfile(false).signedWithLocalDigest().json();
    upper["configSignature"] =
        "local-sha256:" + text::uppercased(upper["configSignature"].get<std::string>().substr(13));
    EXPECT_EQ(check(TunnelConfiguration::decode(upper), allowing), "case 8");
    // The local digest stays unsupported on an ordinary profile, even in a build that allows the mock core.
    EXPECT_EQ(check(SignedTunnelConfigurationBuilder().signedWithLocalDigest().build(), allowing), "case 9");
#else
    EXPECT_EQ(check(signedReviewFallbackProfile(false).build(), allowing), "restricted artifact unsafe");
#endif
}

TEST_F(VerificationTest, LoadVerifiedConfigurationFromTheProfile)
{
    TunnelProtocolConfiguration protocol;
    protocol.providerConfiguration = JsonValue{{"tunnelConfig", SignedTunnelConfigurationBuilder().base64()}};
    auto clocks = std::make_shared<ManualClocks>();
    clocks->setWallNow(beforeExpiry);
    Clocks::setShared(clocks);
    const auto loaded = loadVerifiedTunnelConfiguration(&protocol);
    EXPECT_EQ(loaded.sessionId, TunnelFixtureValues::sessionId);
    protocol.providerConfiguration =
        JsonValue{{"tunnelConfig", SignedTunnelConfigurationBuilder().tamper("/region", "osaka").base64()}};
    EXPECT_EQ(describe(coreErrorOf([&] { loadVerifiedTunnelConfiguration(&protocol); })), "case 8");
    Clocks::setShared(nullptr);
}

} // namespace
