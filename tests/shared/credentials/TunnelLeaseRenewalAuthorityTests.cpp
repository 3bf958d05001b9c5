/*
 * Checks how a stored tunnel lease renewal is verified against the app bundle's public key, the
 * lease record and a fixed clock. The fixture builds a matching record, renewal and bundle; a test
 * bends one part, signs the result through signedRecord and hands it to verify, directly or
 * through failure, which turns the exception into its error kind. Because signing comes after a
 * change to the renewal, a binding test fails on the binding rule and not on the signature. Tests
 * of the signature itself do the reverse and edit a record that has already been signed.
 */
#include "tests/shared/credentials/CredentialsTestSupport.h"

#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"
#include "shared/tunnel/TunnelLeaseRenewalAuthority.h"
#include "tests/testsupport/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

namespace korvel {
namespace {

using E = TunnelLeaseRenewalAuthorityError;
using Response = TunnelLeaseRenewalResponse;
using Record = TunnelLeaseJournalRecord;

const Date now = Date::fromUnixSeconds(1740830400); // 2025-03-01T12:00:00Z

// Times are offsets from the fixed now, so results don't depend on the machine's clock. The text
// carries fractional seconds, which renewal times need: the issuedUnparsable case writes the
// instant of iso(-10) without a fraction and is refused.
std::string iso(double secondsFromNow)
{
    return text::formatISO8601(now.addingSeconds(secondsFromNow), true);
}

// Holds one consistent set of signer, bundle, record and renewal. GoogleTest builds a new fixture
// object for each test, so tests may change these members freely.
class RenewalAuthorityTest : public ::testing::Test {
protected:
    RenewalAuthorityTest()
    {
        JsonValue info = JsonValue::object();
        // The bundle publishes the public half of signer under the same key id that signedRecord
        // uses by default. If either differs, verification stops at the key and no longer reaches
        // the signature.
        info["KorvelTunnelConfigKeyId"] = "key-1";
        info["KorvelTunnelConfigPublicKeyBase64"] = text::base64Encode(signer.publicKey().rawRepresentation());
        bundle = makeBundle("renewal-bundle", info);

        record = credtest::completeRecord();
        record.phase = TunnelLeaseJournalPhase::active;
        // The record keeps an older attempt id than the renewal on purpose. verify accepts that
        // difference, while validateBinding, called directly, rejects it.
        record.renewalAttemptId = "renewal-attempt-1";
        Response& r = renewal;
        r.schemaVersion = 1;
        r.renewalAttemptId = "renewal-attempt-2";
        // These values are copied from the record because the binding compares them. The optionals
        // are dereferenced unchecked, so completeRecord has to fill them.
        r.sessionId = *record.tunnelSessionId;
        r.nodeId = *record.nodeId;
        r.protocol = *record.tunnelProtocol;
        r.configVersion = *record.configVersion;
        r.clientIdentitySha256 = *record.clientIdentitySha256;
        r.issuedAt = iso(-10);
        r.previousExpiresAt = iso(1800);
        // The lease runs 14400 seconds from issue, not from now: issued at -10, it ends at now +
        // 14390.
        r.expiresAt = iso(-10 + 14400);
        r.runtimeAck = TunnelLeaseRenewalRuntimeAck{"exact_node_ack", "wireguard_exact_peer_set", std::string(64, 'e')};
    }

    // Signs r as it stands and puts it into a copy of the fixture's record. Changes to record must
    // therefore be made before this call, and changes to r made before it are covered by the
    // signature.
    Record signedRecord(Response r, const std::string& keyId = "key-1")
    {
        Bytes message = TunnelLeaseRenewalUnsignedPayload::from(r).canonicalMessage();
        // The message was built before this assignment, so the signature covers the other fields
        // and not itself.
        r.renewalSignature = "ed25519:v1:" + keyId + ":" + text::base64UrlEncode(signer.signature(message));
        Record result = record;
        // The record's own expiry has to equal that of its latest renewal; without this line
        // verify reports invalidStoredRecord before any other rule can be tested.
        result.expiresAt = r.expiresAt;
        result.latestRenewal = r;
        return result;
    }

    // Writes info as the bundle's Info.json and opens the bundle. Each call in these tests passes
    // a new name, so no bundle overwrites the file of an earlier one.
    std::shared_ptr<platform::Bundle> makeBundle(const std::string& name, const JsonValue& info)
    {
        auto dir = directory.path() / name;
        std::filesystem::create_directories(dir / "Contents");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before Bundle is given the directory.
        std::ofstream(dir / "Contents" / "Info.json") << writeJson(info);
        return std::make_shared<platform::Bundle>(dir);
    }

    // Runs verify on the current bundle and returns the kind of the error. Exceptions of other
    // types are not caught and fail the test by themselves.
    E::Case failure(const Record& r, bool allowLocal = false)
    {
        try {
            TunnelLeaseRenewalAuthority::verify(r, *bundle, now, allowLocal);
        } catch (const E& e) {
            return e.kind();
        }
        // The value returned below is also one that some tests expect, so this recorded failure is
        // what keeps an unexpected success from passing there.
        ADD_FAILURE() << "verified";
        return E::Case::invalidStoredRecord;
    }

    crypto::Ed25519PrivateKey signer;
    // Declared before bundle, so it is destroyed after it and the bundle's directory outlives the
    // fixture's pointer.
    testing::TemporaryDirectory directory{"korvel-renewal"};
    std::shared_ptr<platform::Bundle> bundle;
    Record record;
    Response renewal;
};

TEST_F(RenewalAuthorityTest, aRenewalSignedAtTestTimeVerifies)
{
    Record r = signedRecord(renewal);
    // verify returns the new lease end: issued at -10 plus 14400 gives 14390 seconds after now.
    EXPECT_EQ(TunnelLeaseRenewalAuthority::verify(r, *bundle, now, false), now.addingSeconds(14390));
    EXPECT_EQ(r.renewalAttemptId, "renewal-attempt-1"); // verify works on a copy
}

TEST_F(RenewalAuthorityTest, canonicalMessageLayout)
{
    // Not a date on purpose: the payload copies the text without parsing it, and the slash shows
    // that it is written unescaped.
    renewal.authorizationExpiresAt = "a/b";
    std::string message = stringFromBytes(TunnelLeaseRenewalUnsignedPayload::from(renewal).canonicalMessage());
    // rfind with position 0 can match only at the start, so this is a prefix test. The signature
    // covers exact bytes, so key order, spacing and escaping must not change.
    EXPECT_EQ(message.rfind(R"({"authorizationExpiresAt":"a/b","clientIdentitySha256":)", 0), 0u);
    EXPECT_NE(message.find(R"("runtimeAck":{"kind":"wireguard_exact_peer_set","revisionSha256":")"), std::string::npos);
    EXPECT_NE(message.find(R"(,"schemaVersion":1,"sessionId":"tunnel-session-0001"})"), std::string::npos);
}

TEST_F(RenewalAuthorityTest, storedRecordMustCarryTheRenewal)
{
    for (auto phase : {TunnelLeaseJournalPhase::issuing, TunnelLeaseJournalPhase::pendingCancellation,
                       TunnelLeaseJournalPhase::failed, TunnelLeaseJournalPhase::pendingRevoke}) {
        // Signed anew for each phase, so the phase is the only thing wrong with the record.
        Record r = signedRecord(renewal);
        r.phase = phase;
        EXPECT_EQ(failure(r), E::Case::invalidStoredRecord);
    }
    // The fixture never sets latestRenewal; only signedRecord does.
    Record withoutRenewal = record;
    EXPECT_EQ(failure(withoutRenewal), E::Case::invalidStoredRecord);
    Record otherExpiry = signedRecord(renewal);
    // Changed after signing: the renewal inside still ends at 14390 and its signature still fits,
    // but the record's own expiry no longer agrees.
    otherExpiry.expiresAt = iso(20000);
    EXPECT_EQ(failure(otherExpiry), E::Case::invalidStoredRecord);
    Record absentExpiry = signedRecord(renewal);
    absentExpiry.expiresAt.reset();
    EXPECT_EQ(failure(absentExpiry), E::Case::invalidStoredRecord);
}

// One broken rule. The name becomes part of the test name, so it must be unique and made of
// letters, digits or underscores.
struct BindingBreach {
    const char* name;
    std::function<void(Response&, Record&)> change;
};

class RenewalBindingBreaches : public RenewalAuthorityTest, public ::testing::WithParamInterface<BindingBreach> {};

TEST_P(RenewalBindingBreaches, failWithInvalidBinding)
{
    Response r = renewal;
    // Must run before signedRecord, which copies record and signs r. A change made later would
    // surface as another error kind.
    GetParam().change(r, record);
    EXPECT_EQ(failure(signedRecord(r)), E::Case::invalidBinding);
}

// Apart from the one broken rule, a case tries to stay within the others, since invalidBinding
// doesn't tell which rule failed. Where a time moves, its neighbours often move too, to keep the
// lease length and order valid.
INSTANTIATE_TEST_SUITE_P(
    Rules, RenewalBindingBreaches,
    ::testing::Values(
        BindingBreach{"schema", [](Response& r, Record&) { r.schemaVersion = 2; }},
        BindingBreach{"session", [](Response& r, Record&) { r.sessionId = "other-session"; }},
        BindingBreach{"node", [](Response& r, Record&) { r.nodeId = "node-other"; }},
        BindingBreach{"protocolOfRecord", [](Response&, Record& j) { j.tunnelProtocol = "xray-reality-vless"; }},
        BindingBreach{"configVersion", [](Response& r, Record&) { r.configVersion = 43; }},
        BindingBreach{"identity", [](Response& r, Record&) { r.clientIdentitySha256 = std::string(64, 'f'); }},
        BindingBreach{"ackState", [](Response& r, Record&) { r.runtimeAck.state = "node_ack"; }},
        BindingBreach{"ackKindOfOtherProtocol", [](Response& r, Record&) { r.runtimeAck.kind = "xray_exact_runtime_set"; }},
        BindingBreach{"unknownProtocol",
                      [](Response& r, Record& j) {
                          // Both sides name the same protocol, so the comparison between them
                          // passes and the refusal comes from the protocol being unknown.
                          r.protocol = "openvpn";
                          j.tunnelProtocol = "openvpn";
                      }},
        BindingBreach{"revisionUpper", [](Response& r, Record&) { r.runtimeAck.revisionSha256 = std::string(64, 'E'); }},
        BindingBreach{"revision63", [](Response& r, Record&) { r.runtimeAck.revisionSha256 = std::string(63, 'e'); }},
        BindingBreach{"revision65", [](Response& r, Record&) { r.runtimeAck.revisionSha256 = std::string(65, 'e'); }},
        BindingBreach{"issuedUnparsable", [](Response& r, Record&) { r.issuedAt = "2025-03-01T11:59:50Z"; }},
        BindingBreach{"previousBeforeIssue", [](Response& r, Record&) { r.previousExpiresAt = iso(-20); }},
        BindingBreach{"expiryNotAfterPrevious",
                      [](Response& r, Record&) {
                          // Equal ends are refused: the new expiry must be later than the previous
                          // one. The length is 14410 seconds, still within bounds.
                          r.previousExpiresAt = iso(14400);
                          r.expiresAt = iso(14400);
                      }},
        BindingBreach{"expiryAtNowPlus60",
                      [](Response& r, Record&) {
                          // Issued this early, the lease is 14060 seconds long and valid in
                          // length. What fails is the end: exactly 60 seconds after now is still
                          // too close.
                          r.issuedAt = iso(-14000);
                          r.previousExpiresAt = iso(30);
                          r.expiresAt = iso(60);
                      }},
        BindingBreach{"issuedTooFarAhead",
                      [](Response& r, Record&) {
                          // One millisecond past the 30 seconds by which an issue time may lie
                          // ahead of now. The expiry moves along, so the length stays 14400.
                          r.issuedAt = "2025-03-01T12:00:30.001Z";
                          r.previousExpiresAt = iso(1800);
                          r.expiresAt = "2025-03-01T16:00:30.001Z";
                      }},
        BindingBreach{"tooShort", [](Response& r, Record&) { r.expiresAt = "2025-03-01T15:44:49.999Z"; }},
        BindingBreach{"tooLong", [](Response& r, Record&) { r.expiresAt = "2025-03-01T16:14:50.001Z"; }},
        BindingBreach{"authorizationWithoutPrivateIp",
                      [](Response& r, Record&) { r.authorizationExpiresAt = iso(-10 + 14400); }},
        BindingBreach{"authorizationShared",
                      [](Response& r, Record& j) {
                          // The authorization ends exactly with the lease, so the times agree and
                          // only the egress mode rules it out.
                          j.egressMode = "shared";
                          r.authorizationExpiresAt = iso(-10 + 14400);
                      }},
        BindingBreach{"authorizationDedicated",
                      [](Response& r, Record& j) {
                          j.egressMode = "dedicated";
                          r.authorizationExpiresAt = iso(-10 + 14400);
                      }},
        BindingBreach{"privateIpEndsAfterAuthorization",
                      [](Response& r, Record& j) {
                          // The lease would end at 7190, after the authorization at 6990.
                          j.egressMode = "private_ip";
                          r.expiresAt = iso(-10 + 7200);
                          r.authorizationExpiresAt = iso(-10 + 7000);
                      }},
        BindingBreach{"privateIpShortWithoutMatchingEnd",
                      [](Response& r, Record& j) {
                          // Here the lease ends at 7190, before the authorization at 7990. A lease
                          // this short is accepted only if both ends are equal, as
                          // leaseLengthBoundsAndClockMargins shows.
                          j.egressMode = "private_ip";
                          r.expiresAt = iso(-10 + 7200);
                          r.authorizationExpiresAt = iso(-10 + 8000);
                      }}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(RenewalAuthorityTest, leaseLengthBoundsAndClockMargins)
{
    // Both bounds are inclusive: 14400 minus and plus 900 seconds. The tooShort and tooLong cases
    // lie one millisecond outside them.
    for (double length : {13500.0, 15300.0}) {
        Response r = renewal;
        r.expiresAt = iso(-10 + length);
        EXPECT_NO_THROW(TunnelLeaseRenewalAuthority::verify(signedRecord(r), *bundle, now, false)) << length;
    }
    Response issuedAtMargin = renewal;
    // Exactly 30 seconds ahead is still accepted; issuedTooFarAhead fails one millisecond later.
    issuedAtMargin.issuedAt = iso(30);
    issuedAtMargin.expiresAt = iso(30 + 14400);
    EXPECT_NO_THROW(TunnelLeaseRenewalAuthority::verify(signedRecord(issuedAtMargin), *bundle, now, false));

    record.egressMode = "private_ip";
    Response shortPrivate = renewal;
    shortPrivate.expiresAt = iso(-10 + 7200);
    // With private_ip, 7200 seconds is allowed although it is below 13500, because the lease ends
    // exactly when the authorization does.
    shortPrivate.authorizationExpiresAt = shortPrivate.expiresAt;
    EXPECT_NO_THROW(TunnelLeaseRenewalAuthority::verify(signedRecord(shortPrivate), *bundle, now, false));
}

// signedRecord stores the new expiry in the record, so the previous one can't be compared there.
// Called directly with the record as it was before renewal, validateBinding also compares the
// attempt id and the previous expiry.
TEST_F(RenewalAuthorityTest, bindingRulesOnAttemptAndPreviousExpiryHoldOnlyOutsideVerify)
{
    Record before = record;
    before.expiresAt = renewal.previousExpiresAt;
    EXPECT_THROW(TunnelLeaseRenewalAuthority::validateBinding(renewal, before, now), E); // attempt id differs
    before.renewalAttemptId = renewal.renewalAttemptId;
    EXPECT_NO_THROW(TunnelLeaseRenewalAuthority::validateBinding(renewal, before, now));
    // The renewal claims a previous expiry of 1800, so 1700 in the record breaks the match even
    // with equal attempt ids.
    before.expiresAt = iso(1700);
    EXPECT_THROW(TunnelLeaseRenewalAuthority::validateBinding(renewal, before, now), E);
}

TEST_F(RenewalAuthorityTest, signatureForms)
{
    Record good = signedRecord(renewal);
    Bytes message = TunnelLeaseRenewalUnsignedPayload::from(renewal).canonicalMessage();
    // Swaps only the signature text on a copy of a valid record, so the binding holds and the
    // result depends on the signature alone.
    auto withSignature = [&](const std::string& signature) {
        Record r = good;
        r.latestRenewal->renewalSignature = signature;
        return r;
    };
    // The local form is a plain SHA-256 of the canonical message and needs no key; it is accepted
    // only when the caller passes allowLocal.
    std::string local = "local-sha256:" + crypto::sha256Hex(message);
    EXPECT_EQ(failure(withSignature(local), false), E::Case::signatureUnsupported);
    EXPECT_NO_THROW(TunnelLeaseRenewalAuthority::verify(withSignature(local), *bundle, now, true));
    // The first 12 characters are the prefix, restored to lower case so that only the hex digits
    // are upper case. The form is recognised, but the digest comparison is case-sensitive.
    EXPECT_EQ(failure(withSignature(text::uppercased(local).replace(0, 12, "local-sha256")), true),
              E::Case::signatureInvalid);

    std::string sig = good.latestRenewal->renewalSignature;
    // Base64url text has no colon, so what follows the last one is the whole signature.
    std::string sigPart = sig.substr(sig.rfind(':') + 1);
    // A wrong number of parts, prefix or version is signatureUnsupported; a well-formed signature
    // naming another key id is signatureInvalid.
    EXPECT_EQ(failure(withSignature("ed25519:v1:" + sigPart)), E::Case::signatureUnsupported);
    EXPECT_EQ(failure(withSignature("ed25519:v1:key-1:" + sigPart + ":x")), E::Case::signatureUnsupported);
    EXPECT_EQ(failure(withSignature("ED25519:v1:key-1:" + sigPart)), E::Case::signatureUnsupported);
    EXPECT_EQ(failure(withSignature("ed25519:v2:key-1:" + sigPart)), E::Case::signatureUnsupported);
    EXPECT_EQ(failure(withSignature("ed25519:v1::" + sigPart)), E::Case::signatureInvalid);
    EXPECT_EQ(failure(withSignature("ed25519:v1:key-2:" + sigPart)), E::Case::signatureInvalid);
    // Text that can't be decoded is reported as signingKeyMissing, the same kind as an absent
    // public key.
    EXPECT_EQ(failure(withSignature("ed25519:v1:key-1:" + sigPart + "*")), E::Case::signingKeyMissing);
    // Padding is optional: a 64-byte signature takes 86 base64url characters, and two more fill
    // the last group of four.
    EXPECT_NO_THROW(
        TunnelLeaseRenewalAuthority::verify(withSignature("ed25519:v1:key-1:" + sigPart + "=="), *bundle, now, false));

    Record tampered = good;
    // Still 64 lower-case hex digits, so the binding rules accept it and only the signature
    // reveals the change.
    tampered.latestRenewal->runtimeAck.revisionSha256 = std::string(64, 'd');
    EXPECT_EQ(failure(tampered), E::Case::signatureInvalid);
}

TEST_F(RenewalAuthorityTest, bundleKeys)
{
    Record good = signedRecord(renewal);
    std::string sig = good.latestRenewal->renewalSignature;
    JsonValue noKeyId = JsonValue::object();
    noKeyId["KorvelTunnelConfigPublicKeyBase64"] = text::base64Encode(signer.publicKey().rawRepresentation());
    // failure and the verify calls read this member when they run, so replacing it switches the
    // keys while the signed record stays the same.
    bundle = makeBundle("renewal-no-key-id", noKeyId);
    Record emptyKeyId = good;
    emptyKeyId.latestRenewal->renewalSignature = "ed25519:v1::" + sig.substr(sig.rfind(':') + 1);
    EXPECT_NO_THROW(TunnelLeaseRenewalAuthority::verify(emptyKeyId, *bundle, now, false));

    JsonValue noPublicKey = JsonValue::object();
    noPublicKey["KorvelTunnelConfigKeyId"] = "key-2";
    bundle = makeBundle("renewal-no-public-key", noPublicKey);
    EXPECT_EQ(failure(good), E::Case::signatureInvalid); // the key id is checked first
    // Now the key id matches, so the check goes on to the public key and finds none.
    noPublicKey["KorvelTunnelConfigKeyId"] = "key-1";
    bundle = makeBundle("renewal-no-public-key-2", noPublicKey);
    EXPECT_EQ(failure(good), E::Case::signingKeyMissing);
    // A build without the key setting writes both keys empty.
    JsonValue emptyKeys = JsonValue::object();
    emptyKeys["KorvelTunnelConfigKeyId"] = "";
    emptyKeys["KorvelTunnelConfigPublicKeyBase64"] = "";
    bundle = makeBundle("renewal-empty-keys", emptyKeys);
    EXPECT_EQ(failure(good), E::Case::signingKeyMissing);
}

} // namespace
} // namespace korvel
