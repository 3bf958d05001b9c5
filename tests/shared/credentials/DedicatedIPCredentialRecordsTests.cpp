/*
 * Pins the acceptance rules of the dedicated IP credential records, mostly through tables that
 * start from a conforming record, change one thing and compare the verdict. The small builders at
 * the top supply those conforming records, and their times are offsets from one fixed start, so
 * expiry limits can be hit to the second. Later tests build on earlier layers: secrets form pairs,
 * pairs yield operation ids, operations collect a grant and then a result, and bundles hold a pair
 * together with an operation. Refusals by constructors and recording steps surface as store errors
 * whose kind is checked, while the validity methods answer with a plain bool.
 */
#include "shared/credentials/DedicatedIPCredentialBundle.h"
#include "shared/credentials/DedicatedIPCredentialOperation.h"
#include "shared/credentials/DedicatedIPCredentialPair.h"
#include "shared/credentials/DedicatedIPCredentialResponses.h"
#include "shared/credentials/DedicatedIPCredentialScope.h"
#include "shared/credentials/DedicatedIPCredentialStoreError.h"
#include "shared/credentials/DedicatedIPEgressMode.h"
#include "shared/credentials/DedicatedIPStatus.h"
#include "shared/credentials/DedicatedIPTimestamp.h"

#include "platform/text/Text.h"

#include "tests/testsupport/ManualClocksSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace korvel {
namespace {

using Purpose = DedicatedIPCredentialOperationPurpose;
using StoreCase = DedicatedIPCredentialStoreError::Case;

// 2026-01-01T00:00:00Z, where ManualClocks start.
const Date start = Date::fromUnixSeconds(1767225600);

// Without the fraction flag the text has whole seconds only, so offsets such as 15.001 need
// fraction set to true or the part that matters is lost.
std::string at(double secondsAfterStart, bool fraction = false)
{
    return text::formatISO8601(start.addingSeconds(secondsAfterStart), fraction);
}

// Repeats one byte 32 times, so equal seeds give equal secrets and different seeds give different
// ones. Tests use separate seeds for the credential, licence secret, nonce and transfer because
// some rules reject a value that appears in two roles.
std::string secret(std::uint8_t seed)
{
    return text::base64UrlEncode(Bytes(32, seed));
}

// The length is that of the whole grant, prefix included, so grantText(80) is exactly 80
// characters. It must not be smaller than the prefix, because the subtraction is unsigned.
std::string grantText(std::size_t length = 120)
{
    std::string g(dedicatedIPGrantPrefix);
    g.append(length - g.size(), 'g');
    return g;
}

// The defaults describe a finished revocation, so a test for an unfinished one has to pass
// "awaiting_runtime_ack" itself. Whether the receipt is valid also depends on the form of the
// operation id handed in.
DedicatedIPRuntimeRevocation receipt(std::string operationId, std::string convergence = "converged",
                                     std::int64_t count = 1)
{
    return DedicatedIPRuntimeRevocation{std::move(operationId), count, std::move(convergence), "desired_set_only",
                                        false};
}

// Fills in every field that the credential protocol check looks at, so a test can break one of
// them and know which rule answered. The default expiry, an hour after start, equals the
// authorisation expiry that the tests record with a grant, which lets the status be recorded as
// that operation's result.
DedicatedIPStatus credentialStatus(VPNRegionCode region = VPNRegionCode::tokyo, std::int64_t generation = 1,
                                   std::optional<std::string> expiry = std::nullopt)
{
    DedicatedIPStatus s;
    s.schemaVersion = 2;
    s.feature = "dedicated_ip";
    s.state = DedicatedIPAssignmentState::active;
    s.locationLocked = true;
    s.privacy.crowdAnonymity = "single_credential_exit";
    s.privacy.allocationLinkage = "credential_commitment_separated";
    s.privacy.credentialRecovery = "device_secure_storage_required";
    s.privacy.customerDisclosureRequired = true;
    s.privacy.zeroKnowledgeClaimed = false;
    s.assignment = DedicatedIPAssignmentSummary{region, "Tokyo", "JP"};
    s.authorizationExpiresAt = expiry ? *expiry : at(3600);
    s.credentialGeneration = generation;
    return s;
}

// A claim that has been started but holds no grant and no result yet. Tests move it on with
// recordingGrant and then recordingResult.
DedicatedIPCredentialOperation claimOperation(VPNRegionCode region = VPNRegionCode::tokyo)
{
    return DedicatedIPCredentialOperation::make(Purpose::claim, region, secret(3), secret(4),
                                                "dip.claim.request-key-01", std::nullopt, std::nullopt, std::nullopt,
                                                std::nullopt, std::nullopt, false, start);
}

// Passes only if the body throws a store error of the expected kind. An exception of another type
// is not caught here and fails the test by escaping, and a body that returns normally is reported
// as "no error".
template <class F> void expectStoreError(StoreCase expected, F&& body)
{
    try {
        body();
        ADD_FAILURE() << "no error";
    } catch (const DedicatedIPCredentialStoreError& e) {
        EXPECT_EQ(e.kind(), expected);
    }
}

class DedicatedIPRecordsTest : public ManualClocksTest {};

// MARK: Digests and scopes

TEST(DedicatedIPDigestTest, LabelledDigestMatchesKnownValueAndSeparatesDomains)
{
    // A fixed expected value guards the way label and data are combined. Digests go into scope
    // digests and item names, so a change that is merely self-consistent would still yield
    // different names for the same scope.
    EXPECT_EQ(sha256HexDigest("abc", std::string_view("abc")),
              "c9192bd987566522ca25c9570da9b0701f29a406f237df56e48dca76e03d0211");
    const auto a = sha256HexDigest("label-a", std::string_view("data"));
    const auto b = sha256HexDigest("label-b", std::string_view("data"));
    EXPECT_NE(a, b);
    // The third digest covers empty data, which must still come out as 64 lowercase hex digits.
    for (const auto& d : {a, b, sha256HexDigest("x", std::string_view())}) {
        EXPECT_TRUE(text::matchesWholeRegex(d, "[0-9a-f]{64}")) << d;
    }
}

TEST(DedicatedIPScopeTest, EnvironmentAndAccountRules)
{
    struct Case {
        std::string account;
        std::string environment;
        bool accepted;
    };
    // Account ids need at least 8 characters: "account" has 7 and fails, "account1" has 8 and
    // passes. An environment must be a bare lowercase origin with an optional port, so a trailing
    // slash, path, query, fragment or user part is refused. Plain http is accepted only for the
    // loopback forms listed here.
    const std::vector<Case> cases = {
        {"account1", "https://api.example.com", true},
        {"account", "https://api.example.com", false},
        {"account1", "", false},
        {"account1", "https://api.example.com:8443", true},
        {"account1", "https://api.example.com/", false},
        {"account1", "https://api.example.com/v1", false},
        {"account1", "https://api.example.com?x=1", false},
        {"account1", "https://api.example.com#f", false},
        {"account1", "https://user@api.example.com", false},
        {"account1", "https://API.example.com", false},
        {"account1", "HTTPS://api.example.com", false},
        {"account1", "http://localhost:8080", true},
        {"account1", "http://127.0.0.1", true},
        {"account1", "http://[::1]:9000", true},
        {"account1", "http://api.example.com", false},
        {"account1", "ftp://api.example.com", false},
        {"account1", "api.example.com", false},
    };
    for (const auto& c : cases) {
        bool accepted = true;
        try {
            DedicatedIPCredentialScope scope(c.account, c.environment);
        } catch (const DedicatedIPCredentialStoreError& e) {
            EXPECT_EQ(e.kind(), StoreCase::invalidScope);
            accepted = false;
        }
        // Prints both inputs, since the table has no case names.
        EXPECT_EQ(accepted, c.accepted) << c.account << " " << c.environment;
    }
    // The static helper applies the same minimum account length as the constructor, so a digest
    // cannot be had for an account that could not form a scope.
    expectStoreError(StoreCase::invalidScope, [] { DedicatedIPCredentialScope::accountDigestOf("account"); });
    EXPECT_NO_THROW(DedicatedIPCredentialScope::accountDigestOf("account1"));
}

TEST(DedicatedIPScopeTest, DigestsSeparateAccountsEnvironmentsAndCoverTheZeroByte)
{
    const DedicatedIPCredentialScope a("account-one", "https://a.example.com");
    const DedicatedIPCredentialScope b("account-one", "https://b.example.com");
    const DedicatedIPCredentialScope c("account-two", "https://a.example.com");
    // The account digest ignores the environment, while the scope digest changes with either of
    // the two.
    EXPECT_EQ(a.accountDigest, b.accountDigest);
    EXPECT_NE(a.digest, b.digest);
    EXPECT_NE(a.accountDigest, c.accountDigest);
    EXPECT_NE(a.digest, c.digest);
    // Hashes environment and account run together with nothing between them. The real digest must
    // differ, because without a separator two different splits of the same characters would
    // collide.
    EXPECT_NE(a.digest, sha256HexDigest(dedicatedIPDigestLabel::keychainScope,
                                        std::string_view("https://a.example.comaccount-one")));
    // An account digest is 64 characters and the dot is 1, which leaves 41 for the fixed name
    // prefix: 41 + 64 + 1 = 106. The full item name adds another 64, giving 170. Items of one
    // account in different environments share the first 106 characters, so they can be recognised
    // by prefix.
    const std::string prefix = std::string(DedicatedIPCredentialScope::itemNamePrefix) + a.accountDigest + ".";
    EXPECT_EQ(prefix.size(), 106u);
    EXPECT_EQ(a.itemName().size(), 170u);
    EXPECT_TRUE(text::hasPrefix(a.itemName(), prefix));
    EXPECT_TRUE(text::hasPrefix(b.itemName(), prefix));
}

// MARK: Timestamps and receipts

TEST(DedicatedIPTimestampTest, ParsesInternetDateTimesOnly)
{
    EXPECT_TRUE(parseDedicatedIPTimestamp("2030-01-01T00:00:00Z"));
    EXPECT_TRUE(parseDedicatedIPTimestamp("2030-01-01T00:00:00.123+09:00"));
    EXPECT_TRUE(parseDedicatedIPTimestamp("2030-01-01T00:00:00.250Z"));
    // A zone is required, as this text differs from the first accepted one only by its missing Z.
    // The next text also has a space in place of the T.
    EXPECT_FALSE(parseDedicatedIPTimestamp("2030-01-01T00:00:00"));
    EXPECT_FALSE(parseDedicatedIPTimestamp("2030-01-01 00:00:00"));
}

TEST(DedicatedIPTimestampTest, UnexpiredWindow)
{
    struct Case {
        std::optional<std::string> text;
        double margin;
        bool expected;
    };
    // The expiry must lie strictly beyond now plus margin: 15 s left with a margin of 15 fails,
    // 15.001 s passes. The far end is inclusive at 259500 s, so a timestamp too far ahead is
    // refused as well. Negative and NaN margins, absent text and unreadable text give false
    // instead of throwing.
    const std::vector<Case> cases = {
        {at(15, true), 15, false}, {text::formatISO8601(start.addingSeconds(15.001), true), 15, true},
        {at(259500), 0, true},     {at(259501), 0, false},
        {at(100), -1, false},      {at(100), std::nan(""), false},
        {std::nullopt, 0, false},  {"not a date", 0, false},
        {at(-1), 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isUnexpiredTimestamp(c.text, start, c.margin), c.expected)
            << c.text.value_or("<none>") << " " << c.margin;
    }
}

TEST(DedicatedIPReceiptTest, ValidityAndFinality)
{
    // The first digit of the third group is 8, and the table shows that this matters: the same id
    // with a 4 there is rejected, as is the uppercase spelling.
    const std::string id = "0123abcd-0123-8abc-9abc-0123456789ab";
    struct Case {
        DedicatedIPRuntimeRevocation receipt;
        bool valid;
        bool terminal;
    };
    // Takes a generic lambda and returns a changed copy, so table rows can alter fields that
    // receipt() has no parameter for.
    auto with = [&](auto change) {
        auto r = receipt(id);
        change(r);
        return r;
    };
    // The count must agree with the convergence word: "not_applicable" goes with 0 and fails with
    // 1, while "converged" fails with 0. "awaiting_runtime_ack" is the row that is valid but not
    // terminal; each row that fails validity is not terminal either.
    const std::vector<Case> cases = {
        {receipt(id, "not_applicable", 0), true, true},
        {receipt(id, "not_applicable", 1), false, false},
        {receipt(id, "converged", 0), false, false},
        {receipt(id, "awaiting_runtime_ack", 3), true, false},
        {receipt(id, "converged", 2), true, true},
        {receipt("0123ABCD-0123-8ABC-9ABC-0123456789AB"), false, false},
        {receipt("0123abcd-0123-4abc-9abc-0123456789ab"), false, false},
        {receipt(id, "unknown", 1), false, false},
        {with([](auto& r) { r.convergenceScope = "all"; }), false, false},
        {with([](auto& r) { r.establishedFlowTerminationAttested = true; }), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.receipt.isValidDesiredSetReceipt(), c.valid) << c.receipt.encode().dump();
        EXPECT_EQ(c.receipt.isTerminalDesiredSetReceipt(), c.terminal) << c.receipt.encode().dump();
    }

    // An accepted revocation is enough here: the receipt is still awaiting acknowledgement and the
    // response confirms it. The status check further down is stricter and wants a terminal
    // receipt. A matching id, the revoked flag and a receipt are all required.
    DedicatedIPCredentialRevokeResponse response{true, false, receipt(id, "awaiting_runtime_ack", 1)};
    EXPECT_TRUE(response.confirmsRevocation(id));
    EXPECT_FALSE(response.confirmsRevocation("other"));
    response.revoked = false;
    EXPECT_FALSE(response.confirmsRevocation(id));
    EXPECT_FALSE((DedicatedIPCredentialRevokeResponse{true, false, std::nullopt}).confirmsRevocation(id));
}

TEST(DedicatedIPGrantResponseTest, ValidityTable)
{
    auto base = [] {
        DedicatedIPCredentialGrantResponse r;
        r.schemaVersion = 1;
        r.protocol = "commitment_token_v1";
        r.purpose = Purpose::claim;
        r.grant = grantText();
        r.grantExpiresAt = at(300);
        r.authorizationExpiresAt = at(3600);
        r.licenseGeneration = 1;
        return r;
    };
    struct Case {
        const char* name;
        std::function<void(DedicatedIPCredentialGrantResponse&)> change;
        bool valid;
    };
    // The grant length runs from 80 to 2048, both ends included. The row with the other prefix is
    // 6 + 100 = 106 characters long, so only its prefix can make it fail. Authorisation must
    // outlast the grant, since equal expiries are refused, and each expiry has its own upper limit
    // that still passes at the exact second.
    const std::vector<Case> cases = {
        {"base", [](auto&) {}, true},
        {"grant 79", [](auto& r) { r.grant = grantText(79); }, false},
        {"grant 80", [](auto& r) { r.grant = grantText(80); }, true},
        {"grant 2048", [](auto& r) { r.grant = grantText(2048); }, true},
        {"grant 2049", [](auto& r) { r.grant = grantText(2049); }, false},
        {"prefix case", [](auto& r) { r.grant[0] = 'D'; }, false},
        {"other prefix", [](auto& r) { r.grant = std::string("abcd1.").append(100, 'g'); }, false},
        {"equal expiries", [](auto& r) { r.authorizationExpiresAt = r.grantExpiresAt; }, false},
        {"grant 600 s", [](auto& r) { r.grantExpiresAt = at(600); }, true},
        {"grant 601 s", [](auto& r) { r.grantExpiresAt = at(601); }, false},
        {"authorisation 259500 s", [](auto& r) { r.authorizationExpiresAt = at(259500); }, true},
        {"authorisation 259501 s", [](auto& r) { r.authorizationExpiresAt = at(259501); }, false},
        {"revoke", [](auto& r) { r.purpose = Purpose::revoke; }, false},
        {"rotate", [](auto& r) { r.purpose = Purpose::rotate; }, true},
        {"licence 0", [](auto& r) { r.licenseGeneration = 0; }, false},
        {"schema 2", [](auto& r) { r.schemaVersion = 2; }, false},
        {"zero knowledge", [](auto& r) { r.zeroKnowledgeClaimed = true; }, false},
        {"expired grant", [](auto& r) { r.grantExpiresAt = at(0); }, false},
    };
    for (const auto& c : cases) {
        // Each row changes a fresh response, so no change carries over into the next one.
        auto r = base();
        c.change(r);
        EXPECT_EQ(r.isValid(start, 300), c.valid) << c.name;
    }
    // The response itself is the valid base, so the negative second argument alone causes the
    // refusal.
    EXPECT_FALSE(base().isValid(start, -1));
}

// MARK: Status checks

TEST(DedicatedIPStatusTest, CredentialProtocolAndEgressChecks)
{
    struct Case {
        const char* name;
        std::function<void(DedicatedIPStatus&)> change;
        bool conforms;
        bool egress;
    };
    // Conforming is about the shape of the status and ignores the clock, so an expiry 10 s in the
    // past still conforms. Egress also needs the active state and more than the 15 s margin left,
    // which is why an expiry in 10 s conforms but gives no egress. A suspended or provisioning
    // assignment conforms too, without allowing egress.
    const std::vector<Case> cases = {
        {"complete", [](auto&) {}, true, true},
        {"zero knowledge absent", [](auto& s) { s.privacy.zeroKnowledgeClaimed.reset(); }, false, false},
        {"zero knowledge true", [](auto& s) { s.privacy.zeroKnowledgeClaimed = true; }, false, false},
        {"generation 0", [](auto& s) { s.credentialGeneration = 0; }, false, false},
        {"suspended", [](auto& s) { s.state = DedicatedIPAssignmentState::suspended; }, true, false},
        {"provisioning", [](auto& s) { s.state = DedicatedIPAssignmentState::provisioning; }, true, false},
        {"releasing", [](auto& s) { s.state = DedicatedIPAssignmentState::releasing; }, false, false},
        {"not entitled", [](auto& s) { s.state = DedicatedIPAssignmentState::notEntitled; }, false, false},
        {"past expiry", [](auto& s) { s.authorizationExpiresAt = at(-10); }, true, false},
        {"expiry in 10 s", [](auto& s) { s.authorizationExpiresAt = at(10); }, true, false},
        {"unreadable expiry", [](auto& s) { s.authorizationExpiresAt = "2030-01-01 00:00:00"; }, false, false},
        {"feature case", [](auto& s) { s.feature = "Dedicated_IP"; }, false, false},
        {"unlocked", [](auto& s) { s.locationLocked = false; }, false, false},
        {"no assignment", [](auto& s) { s.assignment.reset(); }, false, false},
        {"no disclosure", [](auto& s) { s.privacy.customerDisclosureRequired = false; }, false, false},
    };
    for (const auto& c : cases) {
        auto s = credentialStatus();
        c.change(s);
        EXPECT_EQ(s.conformsToCredentialProtocol(), c.conforms) << c.name;
        EXPECT_EQ(s.mayUseDedicatedEgress(start, 15), c.egress) << c.name;
    }

    // This check adds the clock to the shape rules but takes no margin, so 10 s left is valid here
    // although egress with a 15 s margin refuses it. The upper limit is inclusive: 259500 s
    // passes, 259501 s does not.
    auto tenSeconds = credentialStatus(VPNRegionCode::tokyo, 1, at(10));
    EXPECT_TRUE(tenSeconds.isValidCredentialProtocolStatus(start));
    EXPECT_TRUE(credentialStatus(VPNRegionCode::tokyo, 1, at(259500)).isValidCredentialProtocolStatus(start));
    EXPECT_FALSE(credentialStatus(VPNRegionCode::tokyo, 1, at(259501)).isValidCredentialProtocolStatus(start));
    EXPECT_FALSE(credentialStatus(VPNRegionCode::tokyo, 1, at(-1)).isValidCredentialProtocolStatus(start));
}

TEST(DedicatedIPStatusTest, SchemaOneEgressNeedsRecoverableAccount)
{
    DedicatedIPStatus s;
    s.schemaVersion = 1;
    s.feature = "dedicated_ip";
    s.state = DedicatedIPAssignmentState::active;
    s.locationLocked = true;
    s.privacy.crowdAnonymity = "single_account_exit";
    s.privacy.accountRecoverable = true;
    s.privacy.customerDisclosureRequired = true;
    s.assignment = DedicatedIPAssignmentSummary{VPNRegionCode::london, "London", "GB"};
    // Schema 1 egress works with neither a credential generation nor an authorisation expiry set.
    // In their place the account must be marked recoverable, and an absent mark counts as a
    // refusal.
    EXPECT_TRUE(s.mayUseDedicatedEgress(start, 15));
    EXPECT_FALSE(s.conformsToCredentialProtocol());
    s.privacy.accountRecoverable.reset();
    EXPECT_FALSE(s.mayUseDedicatedEgress(start, 15));
}

TEST(DedicatedIPStatusTest, ConfirmsOnlyTerminalReceiptWithTheId)
{
    const std::string id = "0123abcd-0123-8abc-9abc-0123456789ab";
    auto s = credentialStatus();
    s.runtimeRevocation = receipt(id);
    EXPECT_TRUE(s.confirmsRuntimeRevocation(id));
    // Differs from the recorded id in the last character only, so the comparison has to cover the
    // whole id.
    EXPECT_FALSE(s.confirmsRuntimeRevocation("0123abcd-0123-8abc-9abc-0123456789ac"));
    s.runtimeRevocation = receipt(id, "awaiting_runtime_ack", 2);
    EXPECT_FALSE(s.confirmsRuntimeRevocation(id));
}

TEST(DedicatedIPStatusTest, DecodingIsStrictAboutEnumerationsAndDropsUnknownKeys)
{
    auto json = credentialStatus().encode();
    json["extra"] = "dropped";
    // The delivery state is kept as text, and "paidUntil" decodes even though "x" is no date. The
    // region is an enumeration and must be a known name.
    json["delivery"] = {{"state", "restoring"}, {"stage", "routing"}, {"region", "tokyo"}, {"paidUntil", "x"}};
    const auto decoded = DedicatedIPStatus::decode(json);
    EXPECT_FALSE(decoded.encode().contains("extra"));
    ASSERT_TRUE(decoded.delivery);
    EXPECT_TRUE(decoded.delivery->isPreparing());
    auto delivery = *decoded.delivery;
    // An unfamiliar spelling of the state does not throw; it simply does not count as preparing,
    // because the match is case sensitive.
    delivery.state = "Provisioning";
    EXPECT_FALSE(delivery.isPreparing());

    // An unknown region fails the whole decode in both places it can occur, instead of leaving
    // that part empty.
    auto badRegion = json;
    badRegion["assignment"]["region"] = "paris";
    EXPECT_THROW(DedicatedIPStatus::decode(badRegion), DecodingError);
    auto badDelivery = json;
    badDelivery["delivery"]["region"] = "paris";
    EXPECT_THROW(DedicatedIPStatus::decode(badDelivery), DecodingError);
}

TEST(DedicatedIPEnumerationTest, RawTextsMatchExactly)
{
    EXPECT_EQ(fromRawValue<DedicatedIPEgressMode>("dedicated"), DedicatedIPEgressMode::dedicated);
    EXPECT_FALSE(fromRawValue<DedicatedIPEgressMode>("dedicated_ip"));
    EXPECT_FALSE(fromRawValue<DedicatedIPEgressMode>("private-ip"));
    EXPECT_FALSE(fromRawValue<DedicatedIPEgressMode>("Shared"));
    EXPECT_EQ(rawValue(Purpose::rotate), "rotate");
    EXPECT_FALSE(fromRawValue<Purpose>("Claim"));
}

// MARK: Secrets, pairs and operation ids

TEST(DedicatedIPPairTest, CanonicalSecrets)
{
    const auto s = DedicatedIPCredentialPair::canonicalRandomSecret();
    // 32 bytes are 256 bits, and at 6 bits per character that takes 43 characters without padding.
    EXPECT_EQ(s.size(), 43u);
    EXPECT_EQ(text::base64UrlDecode(s)->size(), 32u);
    EXPECT_TRUE(DedicatedIPCredentialPair::isCanonicalRandomSecret(s));

    // 43 characters carry 258 bits, 2 more than needed. Zero bytes encode as all A, and a final B
    // sets one of the spare bits, so the text stands for the same 32 bytes in a second spelling.
    // Refusing it keeps one text per secret, which matters where secrets are compared as strings.
    std::string nonZeroTail = secret(0);
    nonZeroTail.back() = 'B';
    for (const std::string& bad : {nonZeroTail, secret(1).substr(0, 42), secret(1) + "A", secret(1).substr(0, 42) + "+",
                                   secret(1).substr(0, 42) + "/", secret(1).substr(0, 42) + "="}) {
        EXPECT_FALSE(DedicatedIPCredentialPair::isCanonicalRandomSecret(bad)) << bad;
    }
    // Both secrets are canonical, so the refusal comes from their being equal.
    expectStoreError(StoreCase::invalidBundle, [] { DedicatedIPCredentialPair::checked(secret(1), secret(1)); });
    const auto pair = DedicatedIPCredentialPair::generate();
    EXPECT_NE(pair.credential, pair.licenseSecret);
}

TEST(DedicatedIPPairTest, FailingRandomSourceThrowsItsStatus)
{
    // The source is static and shared by the whole test process, so it stays replaced until it is
    // set again below.
    DedicatedIPCredentialPair::setSecretSource([](std::size_t, Bytes&) { return std::int32_t{-42}; });
    try {
        DedicatedIPCredentialPair::generate();
        ADD_FAILURE() << "no error";
    } catch (const DedicatedIPCredentialStoreError& e) {
        // Compares the complete error, so the status returned by the source has to reach the
        // caller unchanged.
        EXPECT_EQ(e, DedicatedIPCredentialStoreError::randomGeneration(-42));
    }
    // Takes the failing source out again; otherwise later tests that generate secrets would fail
    // too.
    DedicatedIPCredentialPair::setSecretSource({});
}

TEST(DedicatedIPPairTest, RuntimeRevocationOperationIds)
{
    const DedicatedIPCredentialPair pair{secret(1), secret(2)};
    std::set<std::string> ids;
    for (auto purpose : {Purpose::claim, Purpose::rotate, Purpose::revoke}) {
        // The id is derived from the pair and the purpose rather than drawn at random, so asking
        // again gives the same id. It must also pass the receipt's own id check, or no receipt
        // could ever confirm the operation.
        const auto id = pair.runtimeRevocationOperationId(purpose);
        EXPECT_EQ(id, pair.runtimeRevocationOperationId(purpose));
        EXPECT_TRUE(receipt(id).isValidDesiredSetReceipt()) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 3u);
    // Authorising has no runtime revocation, so asking for its id is an error.
    expectStoreError(StoreCase::invalidBundle, [&] { pair.runtimeRevocationOperationId(Purpose::authorize); });
}

// MARK: Operation rules

TEST_F(DedicatedIPRecordsTest, OperationConstructionRules)
{
    struct Case {
        const char* name;
        Purpose purpose;
        std::optional<std::string> nonce, transfer, requestKey, next, grant, grantExpiry, grantAuthorization;
        bool valid;
    };
    const std::string key = "dip.test.request-key-0001";
    // An empty brace means an absent value, not an empty string. A revoke carries none of the
    // optional values, a claim needs a transfer secret, an authorise must not have one, and a
    // rotate needs the next secret. The grant and its two expiries come together or not at all: a
    // grant with one expiry fails, and so does an expiry without a grant.
    const std::vector<Case> cases = {
        {"plain revoke", Purpose::revoke, {}, {}, {}, {}, {}, {}, {}, true},
        {"revoke with key", Purpose::revoke, {}, {}, key, {}, {}, {}, {}, false},
        {"revoke with nonce", Purpose::revoke, secret(3), {}, {}, {}, {}, {}, {}, false},
        {"revoke with grant", Purpose::revoke, {}, {}, {}, {}, grantText(), at(60), at(3600), false},
        {"claim", Purpose::claim, secret(3), secret(4), key, {}, {}, {}, {}, true},
        {"claim without transfer", Purpose::claim, secret(3), {}, key, {}, {}, {}, {}, false},
        {"authorise with transfer", Purpose::authorize, secret(3), secret(4), key, {}, {}, {}, {}, false},
        {"rotate without next", Purpose::rotate, secret(3), {}, key, {}, {}, {}, {}, false},
        {"rotate", Purpose::rotate, secret(3), {}, key, secret(5), {}, {}, {}, true},
        {"short key", Purpose::authorize, secret(3), {}, "short", {}, {}, {}, {}, false},
        {"grant 79", Purpose::authorize, secret(3), {}, key, {}, grantText(79), at(60), at(3600), false},
        {"grant 2049", Purpose::authorize, secret(3), {}, key, {}, grantText(2049), at(60), at(3600), false},
        {"grant one expiry", Purpose::authorize, secret(3), {}, key, {}, grantText(), at(60), {}, false},
        {"grant", Purpose::authorize, secret(3), {}, key, {}, grantText(), at(60), at(3600), true},
        {"expiry without grant", Purpose::authorize, secret(3), {}, key, {}, {}, at(60), {}, false},
    };
    for (const auto& c : cases) {
        bool built = true;
        try {
            DedicatedIPCredentialOperation::make(c.purpose, VPNRegionCode::tokyo, c.nonce, c.transfer, c.requestKey,
                                                 c.next, c.grant, c.grantExpiry, c.grantAuthorization, std::nullopt,
                                                 false, start);
        } catch (const DedicatedIPCredentialStoreError& e) {
            EXPECT_EQ(e.kind(), StoreCase::invalidBundle);
            built = false;
        }
        EXPECT_EQ(built, c.valid) << c.name;
    }
}

TEST_F(DedicatedIPRecordsTest, RecordingResultRules)
{
    const auto op = claimOperation();
    const auto grantAuthorization = at(3600);
    // A result cannot be recorded before a grant, even if the status itself is in order.
    expectStoreError(StoreCase::invalidBundle, [&] { op.recordingResult(credentialStatus(), false); });
    // Recording returns a new operation and leaves the const original as it was.
    const auto withGrant = op.recordingGrant(grantText(), at(60), grantAuthorization);
    EXPECT_NO_THROW(withGrant.recordingResult(credentialStatus(), false));
    expectStoreError(StoreCase::invalidBundle,
                     [&] { withGrant.recordingResult(credentialStatus(VPNRegionCode::london), false); });
    auto skewed = credentialStatus();
    // One second later than the authorisation expiry stored with the grant. With false the two
    // must agree, so this is refused; with true the same status is accepted.
    skewed.authorizationExpiresAt = at(3601);
    expectStoreError(StoreCase::invalidBundle, [&] { withGrant.recordingResult(skewed, false); });
    EXPECT_NO_THROW(withGrant.recordingResult(skewed, true));
    expectStoreError(StoreCase::invalidBundle, [&] { withGrant.recordingGrant("dipg1.short", at(60), at(3600)); });
}

TEST(DedicatedIPOperationTest, StartedAtKeepsWholeMilliseconds)
{
    const auto op = DedicatedIPCredentialOperation::make(Purpose::revoke, VPNRegionCode::tokyo, {}, {}, {}, {}, {}, {},
                                                         {}, {}, false, Date::fromUnixSeconds(1.2345678));
    // 1.2345678 s is 1234.5678 ms, and the fraction is cut off, where rounding would give 1235.
    // With a whole number stored, the encoded operation decodes to an equal one.
    EXPECT_EQ(op.startedAt, 1234);
    const auto decoded = DedicatedIPCredentialOperation::decode(op.encode());
    EXPECT_EQ(decoded, op);
    // Infinity has no millisecond count, so it must be refused before any conversion to an
    // integer.
    expectStoreError(StoreCase::invalidBundle, [] {
        DedicatedIPCredentialOperation::make(Purpose::revoke, VPNRegionCode::tokyo, {}, {}, {}, {}, {}, {}, {}, {},
                                             false, Date{std::numeric_limits<double>::infinity()});
    });
}

// MARK: Bundle rules

TEST_F(DedicatedIPRecordsTest, BundleValidityAndUsability)
{
    const DedicatedIPCredentialScope scope("account-one", "https://api.example.com");
    const DedicatedIPCredentialPair pair{secret(1), secret(2)};
    const auto fresh = DedicatedIPCredentialBundle::make(1, scope, pair, {}, {}, {}, {}, {});
    // The authorised bundle has a region, a credential generation and an expiry, which the fresh
    // one lacks. The leading 2 is the bundle's own generation, counted separately from the
    // credential generation of 1.
    const auto authorised =
        DedicatedIPCredentialBundle::make(2, scope, pair, VPNRegionCode::tokyo, 1, at(3600), {}, {});
    EXPECT_TRUE(fresh.isValid(scope.digest));
    EXPECT_TRUE(authorised.isValid(scope.digest));
    EXPECT_FALSE(fresh.isValid(DedicatedIPCredentialScope("account-two", "https://api.example.com").digest));

    auto claimWithRegion = fresh;
    claimWithRegion.operation = claimOperation();
    EXPECT_TRUE(claimWithRegion.isValid(scope.digest));
    // While a claim is under way the region belongs to the operation, so a bundle that also has
    // its own region is invalid.
    claimWithRegion.region = VPNRegionCode::tokyo;
    EXPECT_FALSE(claimWithRegion.isValid(scope.digest));

    auto nonceIsLicence = fresh;
    // Building this operation succeeds because it knows nothing of the pair. Only the bundle sees
    // both, so the clash between nonce and licence secret is found there.
    nonceIsLicence.operation =
        DedicatedIPCredentialOperation::make(Purpose::claim, VPNRegionCode::tokyo, pair.licenseSecret, secret(4),
                                             "dip.claim.request-key-01", {}, {}, {}, {}, {}, false, start);
    EXPECT_FALSE(nonceIsLicence.isValid(scope.digest));

    auto recoveryWithGeneration = authorised;
    // A device recovery cannot stand beside an existing credential generation.
    recoveryWithGeneration.deviceRecovery = DedicatedIPDeviceRecovery{"dip.recover.0123456789abcdef"};
    EXPECT_FALSE(recoveryWithGeneration.isValid(scope.digest));

    auto expiryWithoutGeneration = fresh;
    expiryWithoutGeneration.authorizationExpiresAt = at(3600);
    EXPECT_FALSE(expiryWithoutGeneration.isValid(scope.digest));

    // A recorded result must carry the receipt of the operation's own id.
    auto withResult = fresh;
    auto status = credentialStatus();
    // A receipt that is still awaiting acknowledgement is good enough for a stored result; only
    // its id has to fit the pair and the purpose.
    status.runtimeRevocation = receipt(pair.runtimeRevocationOperationId(Purpose::claim), "awaiting_runtime_ack", 1);
    withResult.operation =
        claimOperation().recordingGrant(grantText(), at(60), at(3600)).recordingResult(status, false);
    EXPECT_TRUE(withResult.isValid(scope.digest));
    // Same pair, but the id derived for a revoke. Recording it still works, since the operation
    // cannot derive ids without the pair, and the bundle check then turns it down.
    status.runtimeRevocation = receipt(pair.runtimeRevocationOperationId(Purpose::revoke), "awaiting_runtime_ack", 1);
    withResult.operation =
        claimOperation().recordingGrant(grantText(), at(60), at(3600)).recordingResult(status, false);
    EXPECT_FALSE(withResult.isValid(scope.digest));

    EXPECT_TRUE(authorised.isUsable(start, 15));
    EXPECT_FALSE(fresh.isUsable(start, 15));
    // The authorisation is unchanged and still current, so it is the pending revoke alone that
    // makes the bundle unusable.
    auto pending = authorised;
    pending.operation = DedicatedIPCredentialOperation::make(Purpose::revoke, VPNRegionCode::tokyo, {}, {}, {}, {}, {},
                                                             {}, {}, {}, false, start);
    EXPECT_FALSE(pending.isUsable(start, 15));

    // A replacement raises the generation by one, here from 2 to 3, and carries the remaining
    // values over. A pending operation is the exception: unless one is passed in, the successor
    // has none.
    const auto successor = authorised.replacing();
    EXPECT_EQ(successor.generation, 3u);
    auto expected = authorised;
    expected.generation = 3;
    EXPECT_EQ(successor, expected);
    EXPECT_EQ(pending.replacing().operation, std::nullopt);
}

} // namespace
} // namespace korvel
