#include "shared/models/ReferralRecords.h"
#include "shared/models/ReferralRequest.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

bool decodes(auto decode, std::string_view text)
{
    try {
        decode(parseJson(text));
        return true;
    } catch (const DecodingError&) {
        return false;
    }
}

const char* const wallet = R"({"enabled":true,"environment":"production","code":"OWN42",
    "shareUrl":"https://korvelvpn.com/r/OWN42","inviterEligible":false,"canClaim":true,"slotsUsed":2,
    "successfulInvites":3,"rewards":[{"id":"r1","role":"inviter","plan":"plus","duration":"P1W","state":"pending",
    "holdUntil":"2026-12-20T10:00:00.000Z","claimBy":"2027-01-20T10:00:00.000Z","extra":7}],"nextCursor":"c2"})";

TEST(ReferralRecords, WalletReadsEveryMemberAndIgnoresUnknownKeys)
{
    const auto w = ReferralWallet::decode(parseJson(wallet));
    EXPECT_TRUE(w.enabled);
    EXPECT_EQ(w.code, "OWN42");
    EXPECT_FALSE(w.inviterEligible);
    EXPECT_EQ(w.slotsUsed, 2);
    EXPECT_EQ(w.successfulInvites, 3);
    EXPECT_EQ(w.attribution, std::nullopt);
    ASSERT_EQ(w.rewards.size(), 1u);
    EXPECT_EQ(w.rewards[0].plan, "plus");
    EXPECT_EQ(w.rewards[0].startsAt, std::nullopt);
    EXPECT_EQ(w.rewards[0].lastError, std::nullopt);
    EXPECT_EQ(w.nextCursor, "c2");
}

TEST(ReferralRecords, WalletRequiredAndOptionalMembers)
{
    auto edited = [](auto change) {
        JsonValue json = parseJson(wallet);
        change(json);
        return json.dump();
    };
    const auto decodeWallet = [](const JsonValue& j) { return ReferralWallet::decode(j); };
    struct Case {
        const char* what;
        std::string json;
        bool decodes;
    };
    const Case cases[] = {
        {"no rewards key", edited([](JsonValue& j) { j.erase("rewards"); }), false},
        {"empty rewards", edited([](JsonValue& j) { j["rewards"] = JsonValue::array(); }), true},
        {"attribution null", edited([](JsonValue& j) { j["attribution"] = nullptr; }), true},
        {"attribution present", edited([](JsonValue& j) {
             j["attribution"] = {{"code", "FRIEND7"}};
         }),
         true},
        {"attribution without code", edited([](JsonValue& j) { j["attribution"] = JsonValue::object(); }), false},
        {"slotsUsed 1.5", edited([](JsonValue& j) { j["slotsUsed"] = 1.5; }), false},
        {"slotsUsed text", edited([](JsonValue& j) { j["slotsUsed"] = "2"; }), false},
        {"cursor null", edited([](JsonValue& j) { j["nextCursor"] = nullptr; }), true},
        {"cursor number", edited([](JsonValue& j) { j["nextCursor"] = 2; }), false},
        {"reward without role", edited([](JsonValue& j) { j["rewards"][0].erase("role"); }), false},
        {"reward startsAt number", edited([](JsonValue& j) { j["rewards"][0]["startsAt"] = 1; }), false},
        {"canClaim text", edited([](JsonValue& j) { j["canClaim"] = "true"; }), false},
        {"code as long as a code can be", edited([](JsonValue& j) { j["code"] = std::string(32, 'A'); }), true},
        {"code longer than any code", edited([](JsonValue& j) { j["code"] = std::string(33, 'A'); }), false},
        {"attribution longer than any code", edited([](JsonValue& j) {
             j["attribution"] = {{"code", std::string(33, 'F')}};
         }),
         false},
        {"not an object", "[]", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodes(decodeWallet, c.json), c.decodes) << c.what;
}

TEST(ReferralRecords, PartnerSummaryAndAcknowledgement)
{
    const auto empty = ReferralPartnerSummary::decode(parseJson("{}"));
    EXPECT_EQ(empty, ReferralPartnerSummary{});

    const auto full = ReferralPartnerSummary::decode(parseJson(R"({"partner":{"id":"p","status":"approved",
        "displayName":"Ann","payoutVerified":true},"code":"P1","shareUrl":"https://korvelvpn.com/p/P1",
        "entries":[{"id":"e1","kind":"credit","state":"confirmed","amount":"250","currency":"USD","amountScale":100,
        "createdAt":"2026-11-02T08:30:00.250Z"}],"payouts":[{"id":"o1","state":"paid","usdCents":"5000",
        "period":"2026-10"}],"nextCursor":"e2","nextPayoutCursor":"o2","totals":[{"state":"confirmed","count":1}]})"));
    ASSERT_TRUE(full.partner);
    EXPECT_TRUE(full.partner->payoutVerified);
    EXPECT_EQ(full.entries->at(0).amountScale, 100);
    EXPECT_EQ(full.entries->at(0).usdCents, std::nullopt);
    EXPECT_EQ(full.payouts->at(0).period, "2026-10");
    EXPECT_EQ(full.totals->at(0).usdCents, std::nullopt);
    EXPECT_EQ(full.nextPayoutCursor, "o2");

    const auto decodeSummary = [](const JsonValue& j) { return ReferralPartnerSummary::decode(j); };
    EXPECT_FALSE(decodes(decodeSummary, R"({"payouts":[{"id":"o","state":"paid","usdCents":5000,"period":"x"}]})"));
    EXPECT_FALSE(decodes(decodeSummary, R"({"partner":{"id":"p","status":"approved","displayName":"A"}})"));
    EXPECT_FALSE(decodes(decodeSummary, R"({"totals":[{"state":"paid","usdCents":"1"}]})"));
    EXPECT_TRUE(decodes(decodeSummary, JsonValue{{"code", std::string(32, 'P')}}.dump()));
    EXPECT_FALSE(decodes(decodeSummary, JsonValue{{"code", std::string(33, 'P')}}.dump()));

    const auto decodeAck = [](const JsonValue& j) { return ReferralAcknowledgement::decode(j); };
    EXPECT_TRUE(decodes(decodeAck, "{}"));
    EXPECT_EQ(ReferralAcknowledgement::decode(parseJson(R"({"ok":false})")).ok, false);
    EXPECT_EQ(ReferralAcknowledgement::decode(parseJson(R"({"ok":true})")).ok, true);
    EXPECT_FALSE(decodes(decodeAck, R"({"ok":"true"})"));
}

TEST(ReferralRecords, RequestWritesOnlyWhatIsSet)
{
    EXPECT_EQ(ReferralRequest{}.encode().dump(), R"({"accountId":""})");
    ReferralRequest claim;
    claim.accountId = "acct";
    claim.environment = "production";
    claim.code = "friend7";
    claim.method = "code";
    claim.provider = "stripe";
    EXPECT_EQ(
        claim.encode().dump(),
        R"({"accountId":"acct","environment":"production","code":"friend7","method":"code","provider":"stripe"})");
    ReferralRequest application;
    application.termsAccepted = false;
    EXPECT_EQ(application.encode().dump(), R"({"accountId":"","termsAccepted":false})");
}

} // namespace
} // namespace korvel
