/*
 * Pins down the rules of the lease journal record: when it is complete enough to revoke or to use
 * as a lease, how two records compare, and how it is written and read. Most tests take the valid
 * record from completeRecord(), change one thing and look at the answer. The stored form is
 * compared byte for byte, so a change in key order, escaping or date format fails here. The last
 * parts cover which JSON the reader refuses, the slot names and when a snapshot counts as empty.
 */
#include "tests/shared/credentials/CredentialsTestSupport.h"

#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"
#include "shared/tunnel/TunnelLeaseJournalRecord.h"

#include <gtest/gtest.h>

#include <functional>

namespace korvel {
namespace {

using credtest::completeRecord;
using Record = TunnelLeaseJournalRecord;

// One row of the table below: change edits a fresh complete record, and the two flags are the
// answers expected afterwards from the revocation check and the lease check.
struct BindingCase {
    const char* name;
    std::function<void(Record&)> change;
    bool revocation;
    bool lease;
};

class TunnelLeaseJournalRecordChecks : public ::testing::TestWithParam<BindingCase> {};

TEST_P(TunnelLeaseJournalRecordChecks, bindingChecksAnswerAsExpected)
{
    // Built anew for each case, so that one row's change cannot reach another.
    Record record = completeRecord();
    GetParam().change(record);
    EXPECT_EQ(record.isCompleteRevocationBinding(), GetParam().revocation);
    EXPECT_EQ(record.isCompleteLeaseBinding(), GetParam().lease);
}

// Has static storage, so the lambdas in the table can use it without a capture.
const std::string commitment(64, 'a');

// Many rows come in pairs around a limit: account and session ids need 8 characters, device and
// node ids 3, the token 16, and configVersion runs from 1 to 1000000. The row dedicatedLegacy is
// the only one where the two checks differ: such a lease can still be revoked but is not complete
// for use. An expiry in the past passes, so these checks look at the form of the date and not at
// the clock.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelLeaseJournalRecordChecks,
    ::testing::Values(
        BindingCase{"complete", [](Record&) {}, true, true},
        BindingCase{"version0", [](Record& r) { r.version = 0; }, false, false},
        BindingCase{"account7", [](Record& r) { r.accountId = "1234567"; }, false, false},
        BindingCase{"account8", [](Record& r) { r.accountId = "12345678"; }, true, true},
        BindingCase{"device2", [](Record& r) { r.deviceId = "ab"; }, false, false},
        BindingCase{"device3", [](Record& r) { r.deviceId = "abc"; }, true, true},
        BindingCase{"token15", [](Record& r) { r.sessionToken = std::string(15, 't'); }, false, false},
        BindingCase{"token16", [](Record& r) { r.sessionToken = std::string(16, 't'); }, true, true},
        BindingCase{"session7", [](Record& r) { r.tunnelSessionId = "1234567"; }, false, false},
        BindingCase{"session8", [](Record& r) { r.tunnelSessionId = "12345678"; }, true, true},
        BindingCase{"sessionAbsent", [](Record& r) { r.tunnelSessionId.reset(); }, false, false},
        BindingCase{"node2", [](Record& r) { r.nodeId = "ab"; }, false, false},
        BindingCase{"node3", [](Record& r) { r.nodeId = "abc"; }, true, true},
        BindingCase{"protocolCase", [](Record& r) { r.tunnelProtocol = "WireGuard-compatible"; }, false, false},
        BindingCase{"protocolXray", [](Record& r) { r.tunnelProtocol = "xray-reality-vless"; }, true, true},
        BindingCase{"configAbsent", [](Record& r) { r.configVersion.reset(); }, false, false},
        BindingCase{"config0", [](Record& r) { r.configVersion = 0; }, false, false},
        BindingCase{"config1", [](Record& r) { r.configVersion = 1; }, true, true},
        BindingCase{"configMax", [](Record& r) { r.configVersion = 1000000; }, true, true},
        BindingCase{"configOver", [](Record& r) { r.configVersion = 1000001; }, false, false},
        BindingCase{"identityUpper",
                    [](Record& r) { r.clientIdentitySha256 = text::uppercased(*r.clientIdentitySha256); }, false,
                    false},
        BindingCase{"key31",
                    [](Record& r) {
                        // The digest is recomputed for the 31-byte key, so it matches and the
                        // length alone is left to cause the refusal. With the old digest the row
                        // would pass even if the length were not checked.
                        Bytes k(31, 7);
                        r.clientPublicKeyBase64 = text::base64Encode(k);
                        r.clientIdentitySha256 = crypto::sha256Hex(k);
                    },
                    false, false},
        BindingCase{"key33",
                    [](Record& r) {
                        // Same approach from the other side of the limit: 33 bytes with a matching
                        // digest.
                        Bytes k(33, 7);
                        r.clientPublicKeyBase64 = text::base64Encode(k);
                        r.clientIdentitySha256 = crypto::sha256Hex(k);
                    },
                    false, false},
        BindingCase{"keyZero",
                    [](Record& r) {
                        // Length and digest are both right here, so the refusal comes from the key
                        // being all zeros. The next two rows turn this round: one keeps the key
                        // and gives a well-formed digest that does not match, the other drops the
                        // final '=' that base64 needs for 32 bytes.
                        Bytes k(32, 0);
                        r.clientPublicKeyBase64 = text::base64Encode(k);
                        r.clientIdentitySha256 = crypto::sha256Hex(k);
                    },
                    false, false},
        BindingCase{"keyOtherDigest", [](Record& r) { r.clientIdentitySha256 = std::string(64, 'b'); }, false, false},
        BindingCase{"keyUnpadded", [](Record& r) { r.clientPublicKeyBase64.pop_back(); }, false, false},
        BindingCase{"platformCase", [](Record& r) { r.platform = "macOS"; }, false, false},
        BindingCase{"platformIos", [](Record& r) { r.platform = "ios"; }, true, true},
        BindingCase{"expiryWholeSeconds", [](Record& r) { r.expiresAt = "2025-03-01T12:00:00Z"; }, false, false},
        BindingCase{"expiryPast", [](Record& r) { r.expiresAt = "2001-01-01T00:00:00.000Z"; }, true, true},
        BindingCase{"sharedWithCommitment", [](Record& r) { r.dedicatedIPCredentialCommitment = commitment; }, false,
                    false},
        BindingCase{"explicitSharedWithCommitment",
                    [](Record& r) {
                        // Spelling out "shared" gives the same answer as the row before, where
                        // egressMode is left as completeRecord() sets it.
                        r.egressMode = "shared";
                        r.dedicatedIPCredentialCommitment = commitment;
                    },
                    false, false},
        BindingCase{"privateIp", [](Record& r) { r.egressMode = "private_ip"; }, true, true},
        BindingCase{"dedicatedLegacy", [](Record& r) { r.egressMode = "dedicated"; }, true, false},
        BindingCase{"dedicatedCommitted",
                    [](Record& r) {
                        // Compared with dedicatedLegacy, the added commitment is what turns the
                        // lease answer to true.
                        r.egressMode = "dedicated";
                        r.dedicatedIPCredentialCommitment = commitment;
                    },
                    true, true},
        BindingCase{"dedicatedUpperCommitment",
                    [](Record& r) {
                        // A malformed commitment is worse than none: dedicated egress without one
                        // still passes the revocation check, but this row fails both.
                        r.egressMode = "dedicated";
                        r.dedicatedIPCredentialCommitment = std::string(64, 'A');
                    },
                    false, false},
        BindingCase{"egressCase", [](Record& r) { r.egressMode = "Shared"; }, false, false},
        BindingCase{"egressTrailingBlank", [](Record& r) { r.egressMode = "shared "; }, false, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(TunnelLeaseJournalRecord, legacyDedicatedRetirementLooksOnlyAtEgressAndCommitment)
{
    Record record = completeRecord();
    EXPECT_FALSE(record.requiresLegacyDedicatedCredentialRetirement());
    // Dedicated egress with no commitment is the whole condition, and adding the commitment below
    // ends it.
    record.egressMode = "dedicated";
    record.version = 7; // nothing else matters
    EXPECT_TRUE(record.requiresLegacyDedicatedCredentialRetirement());
    record.dedicatedIPCredentialCommitment = commitment;
    EXPECT_FALSE(record.requiresLegacyDedicatedCredentialRetirement());
}

TEST(TunnelLeaseJournalRecord, signedExpiryNeedsFractionalSeconds)
{
    Record record = completeRecord();
    ASSERT_TRUE(record.signedExpiryDate());
    // 1740830400 is 2025-03-01T12:00:00Z, the expiry that completeRecord() carries as text with
    // ".000".
    EXPECT_EQ(*record.signedExpiryDate(), Date::fromUnixSeconds(1740830400));
    // The same moment without the fraction gives no date, which is also why the row
    // expiryWholeSeconds fails both checks.
    record.expiresAt = "2025-03-01T12:00:00Z";
    EXPECT_FALSE(record.signedExpiryDate());
    // The fraction is present here; the blank in place of the 'T' is what makes it fail.
    EXPECT_FALSE(Record::parseISO8601("2025-03-01 12:00:00.000Z"));
    // Offsets other than Z are accepted: 21:00:00.250 at +09:00 is 12:00:00.250 UTC.
    EXPECT_TRUE(Record::parseISO8601("2025-03-01T21:00:00.250+09:00"));
}

// Three comparisons, from loose to strict: the issuance lineage ignores the tunnel session, the
// revocation binding includes it, and equality covers the remaining fields too.
TEST(TunnelLeaseJournalRecord, comparisonsSeparateBindingLineageAndEquality)
{
    Record a = completeRecord();
    // These fields change during the life of one lease, so they must affect equality alone. If one
    // of them entered the binding, an updated copy would no longer match its own earlier copy.
    for (auto change : std::vector<std::function<void(Record&)>>{
             [](Record& r) { r.phase = TunnelLeaseJournalPhase::active; },
             [](Record& r) { r.expiresAt = "2025-03-02T12:00:00.000Z"; },
             [](Record& r) { r.updatedAt = r.updatedAt.addingSeconds(5); },
             [](Record& r) { r.latestRenewal = TunnelLeaseRenewalResponse{}; },
         }) {
        // A new copy each round keeps the changes from adding up.
        Record b = a;
        change(b);
        EXPECT_TRUE(a.hasSameRevocationBinding(b));
        EXPECT_TRUE(a.hasSameIssuanceLineage(b));
        EXPECT_NE(a, b);
    }
    Record otherSession = a;
    // A different session under the same journal is another lease to revoke, but it comes from the
    // same issuance.
    otherSession.tunnelSessionId = "tunnel-session-0002";
    EXPECT_FALSE(a.hasSameRevocationBinding(otherSession));
    EXPECT_TRUE(a.hasSameIssuanceLineage(otherSession));

    Record otherJournal = a;
    // Only the last digit of the journal id differs, and that breaks both relations.
    otherJournal.journalId = "3f2504e0-4f89-41d3-9a0c-0305e82c3302";
    EXPECT_FALSE(a.hasSameRevocationBinding(otherJournal));
    EXPECT_FALSE(a.hasSameIssuanceLineage(otherJournal));

    Record sharedSpelledOut = a;
    sharedSpelledOut.egressMode = "shared";
    EXPECT_FALSE(a.hasSameRevocationBinding(sharedSpelledOut)); // absent is not "shared" here
}

TEST(TunnelLeaseJournalSlot, accountNames)
{
    // Stored items are found by these exact strings; changing one would leave items saved under
    // the old name out of reach.
    EXPECT_EQ(TunnelLeaseJournalSlot::issuance().account(), "issuance-v1");
    EXPECT_EQ(TunnelLeaseJournalSlot::active().account(), "active-v1");
    EXPECT_EQ(TunnelLeaseJournalSlot::failed().account(), "failed-v1");
    auto revoke = TunnelLeaseJournalSlot::pendingRevoke("session-x").account();
    // 71 is the 7 characters of "revoke-" plus 64 hex digits of SHA-256. The name has a fixed
    // length whatever the session id, and does not show the id itself.
    EXPECT_EQ(revoke.size(), 71u);
    EXPECT_EQ(revoke, "revoke-" + crypto::sha256Hex(std::string_view("session-x")));
    // The name depends on the session id alone, so staging the same session again reaches the same
    // item.
    EXPECT_EQ(TunnelLeaseJournalSlot::pendingRevoke("a"), TunnelLeaseJournalSlot::pendingRevoke("a"));
    EXPECT_NE(TunnelLeaseJournalSlot::pendingRevoke("a"), TunnelLeaseJournalSlot::pendingRevoke("b"));
}

// The expected text shows the rules of the stored form: keys sorted at each level, slashes escaped
// as \/, an absent egressMode left out instead of written as null, and updatedAt in whole seconds.
// expiresAt is kept as the text it was given, so its ".000" stays.
TEST(TunnelLeaseJournalRecord, keychainFormIsCanonical)
{
    Record record = completeRecord();
    record.endpointManifestEnvelope = SignedAPIEndpointManifest{
        APIEndpointManifest{
            3, Date::fromUnixSeconds(1740787200), Date::fromUnixSeconds(1741392000), {"https://a.test/"}},
        "c2ln"};
    // With 0.75, cutting off and rounding give different results: rounding would store 12:00:01.
    record.updatedAt = record.updatedAt.addingSeconds(0.75); // dropped in the stored form
    const std::string expected =
        R"({"accountId":"kvl_ACCOUNT01","clientIdentitySha256":")" + *record.clientIdentitySha256 +
        R"(","clientPublicKeyBase64":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=","configVersion":42,)"
        R"("deviceId":"dev-001","endpointBaseURLStrings":["https:\/\/api.example.test\/"],)"
        R"("endpointManifestEnvelope":{"manifest":{"endpoints":["https:\/\/a.test\/"],)"
        R"("expiresAt":"2025-03-08T00:00:00Z","issuedAt":"2025-03-01T00:00:00Z","version":3},)"
        R"("signatureBase64":"c2ln"},"expiresAt":"2025-03-01T12:00:00.000Z",)"
        R"("journalId":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","networkProfile":{"accessNetwork":"wifi",)"
        R"("mode":"standard","recentFailureReasons":[],"reconnectAttempt":0,"routingCohort":"cohort-a"},)"
        R"("nodeId":"node-tokyo-1","phase":"prepared","platform":"macos",)"
        R"("sessionToken":"session-token-0123456789","tunnelProtocol":"wireguard-compatible",)"
        R"("tunnelSessionId":"tunnel-session-0001","updatedAt":"2025-03-01T12:00:00Z","version":1})";
    EXPECT_EQ(stringFromBytes(record.keychainData()), expected);

    Record back = Record::decode(parseJson(record.keychainData()));
    // The lost fraction of updatedAt is the only difference, as the comparison with expectedBack
    // shows. Code that compares a loaded record with the one it saved must allow for this.
    EXPECT_NE(back, record);
    Record expectedBack = record;
    expectedBack.updatedAt = Date::fromUnixSeconds(1740830400);
    EXPECT_EQ(back, expectedBack);
    // updatedAt is no part of the revocation binding, so the lost fraction does not matter here.
    EXPECT_TRUE(back.hasSameRevocationBinding(record));
}

TEST(TunnelLeaseJournalRecord, bundleDateFormRoundTripsExactly)
{
    Record record = completeRecord();
    record.updatedAt = record.updatedAt.addingSeconds(0.123456);
    // This form writes the date as a number and keeps the fraction, so the full record compares
    // equal after the trip through text. The reader must be given the same strategy.
    JsonValue json = record.encode(JsonDateStrategy::secondsSinceReferenceDate);
    EXPECT_TRUE(json["updatedAt"].is_number());
    EXPECT_EQ(Record::decode(parseJson(writeJson(json)), JsonDateStrategy::secondsSinceReferenceDate), record);
}

TEST(TunnelLeaseJournalRecord, readingRules)
{
    JsonValue base = completeRecord().encode();
    // Catches DecodingError only; another exception type would escape and fail the test, so the
    // type of the refusal is checked too.
    auto reads = [](const JsonValue& v) {
        try {
            Record::decode(v);
            return true;
        } catch (const DecodingError&) {
            return false;
        }
    };
    EXPECT_TRUE(reads(base));

    // Unknown keys are ignored, so a record with added fields can still be read.
    JsonValue unknownKey = base;
    unknownKey["somethingNew"] = 1;
    EXPECT_TRUE(reads(unknownKey));

    // For an optional field, null reads the same as a missing key.
    JsonValue nullNode = base;
    nullNode["nodeId"] = nullptr;
    ASSERT_TRUE(reads(nullNode));
    EXPECT_FALSE(Record::decode(nullNode).nodeId);

    JsonValue phaseCase = base;
    phaseCase["phase"] = "Prepared";
    EXPECT_FALSE(reads(phaseCase));

    // updatedAt takes whole seconds only, the opposite of expiresAt, whose signed date needs a
    // fraction.
    JsonValue fractional = base;
    fractional["updatedAt"] = "2025-03-01T12:00:00.5Z";
    EXPECT_FALSE(reads(fractional));

    // Numbers are not converted from text, and below 1.5 is not cut down to 1 for configVersion.
    JsonValue stringVersion = base;
    stringVersion["version"] = "1";
    EXPECT_FALSE(reads(stringVersion));

    JsonValue fractionalConfig = base;
    fractionalConfig["configVersion"] = 1.5;
    EXPECT_FALSE(reads(fractionalConfig));

    // These keys are required, and each is removed from its own copy of the base. nodeId is not
    // among them, since a record without it reads well and only fails the completeness checks.
    for (const char* key :
         {"version", "journalId", "phase", "accountId", "deviceId", "sessionToken", "clientPublicKeyBase64", "platform",
          "networkProfile", "endpointBaseURLStrings", "updatedAt"}) {
        JsonValue missing = base;
        missing.erase(key);
        EXPECT_FALSE(reads(missing)) << key;
    }

    JsonValue version2 = base;
    version2["version"] = 2;
    EXPECT_EQ(Record::decode(version2).version, 2); // the store, not the reader, refuses it
}

TEST(TunnelLeaseJournalSnapshot, emptiness)
{
    TunnelLeaseJournalSnapshot snapshot;
    EXPECT_TRUE(snapshot.isEmpty());
    snapshot.failed = completeRecord();
    EXPECT_FALSE(snapshot.isEmpty());
    // Cleared first, so that the pending list alone decides the next answer.
    snapshot.failed.reset();
    snapshot.pendingRevocations.push_back(completeRecord());
    EXPECT_FALSE(snapshot.isEmpty());
}

} // namespace
} // namespace korvel
