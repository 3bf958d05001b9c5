#include "app/referral/ReferralTexts.h"
#include "app/views/referral/ReferralCenterPresentation.h"
#include "tests/testsupport/AppViewTestSupport.h"

namespace korvel {
namespace {

using namespace referral;

const Formats en{AppLanguage::english, "en-US", "UTC"};

std::string english(std::string_view key)
{
    return referralText(key, AppLanguage::english);
}

ReferralReward reward(std::string plan, std::string duration, std::string state)
{
    ReferralReward r;
    r.id = "r";
    r.plan = std::move(plan);
    r.duration = std::move(duration);
    r.state = std::move(state);
    r.holdUntil = "2026-12-20T10:00:00.000Z";
    r.claimBy = "2027-01-20T10:00:00.000Z";
    return r;
}

class ReferralPresentationTest : public AppViewTest {};

TEST_F(ReferralPresentationTest, WriteButtonsCountUserPerceivedCharacters)
{
    ReferralCenterState s;
    EXPECT_FALSE(canClaim(s));
    s.code = " \n\t ";
    EXPECT_FALSE(canClaim(s));
    s.code = " ab ";
    EXPECT_TRUE(canClaim(s));
    s.busy = true;
    EXPECT_FALSE(canClaim(s));

    const auto application = [](auto change) {
        ReferralCenterState a;
        a.name = "Al";
        a.description = std::string(20, 'x');
        a.email = "a";
        a.website = "w";
        a.accepted = true;
        change(a);
        return canSubmitPartnerApplication(a);
    };
    EXPECT_TRUE(application([](auto&) {}));
    EXPECT_FALSE(application([](auto& a) { a.accepted = false; }));
    EXPECT_FALSE(application([](auto& a) { a.busy = true; }));
    EXPECT_FALSE(application([](auto& a) { a.name = "A"; }));
    EXPECT_TRUE(application([](auto& a) { a.name = "  "; }));
    EXPECT_FALSE(application([](auto& a) { a.name = "e\u0301"; })) << "one character of two code points";
    EXPECT_FALSE(application([](auto& a) { a.description = std::string(19, 'x'); }));
    EXPECT_FALSE(application([](auto& a) { a.description = std::string(18, 'x') + "\U0001F44D\U0001F3FD"; }))
        << "an emoji with its skin tone is one character";
    EXPECT_TRUE(application([](auto& a) { a.description = std::string(19, 'x') + "\U0001F468\u200D\U0001F469"; }));
    EXPECT_FALSE(application([](auto& a) { a.email.clear(); }));
    EXPECT_FALSE(application([](auto& a) { a.website.clear(); }));

    const auto payout = [](auto change) {
        ReferralCenterState p;
        p.payee = "Al";
        p.country = "us";
        p.paymentDetails = "12345";
        change(p);
        return canSavePayoutDetails(p);
    };
    EXPECT_FALSE(canSavePayoutDetails(ReferralCenterState{}));
    EXPECT_TRUE(payout([](auto&) {}));
    EXPECT_FALSE(payout([](auto& p) { p.busy = true; }));
    EXPECT_FALSE(payout([](auto& p) { p.payee = "A"; }));
    EXPECT_TRUE(payout([](auto& p) { p.payee = "  "; }));
    EXPECT_FALSE(payout([](auto& p) { p.country = "U"; }));
    EXPECT_FALSE(payout([](auto& p) { p.country = "USA"; }));
    EXPECT_FALSE(payout([](auto& p) { p.country = "\U0001F1FA\U0001F1F8x"; })) << "a flag is no letter";

    // The country code: upper-cased first, then exactly two letters A-Z.
    const std::pair<std::string, std::optional<std::string>> countries[] = {
        {"us", "US"},
        {"Gb", "GB"},
        {"\u00df\u00df", std::nullopt}, // "SSSS" once upper-cased
        {"\u00df", "SS"},               // one character, two letters once upper-cased
        {"u1", std::nullopt},
        {" u", std::nullopt},
        {"\u00e9s", std::nullopt},      // É is no letter A-Z
        {"\uff35\uff33", std::nullopt}, // full-width letters
        {"", std::nullopt},
    };
    for (const auto& [typed, code] : countries)
        EXPECT_EQ(payoutCountryCode(typed), code) << typed;
    EXPECT_FALSE(payout([](auto& p) { p.paymentDetails = "1234"; }));
    EXPECT_TRUE(payout([](auto& p) { p.paymentDetails = "12\n34"; }));
    EXPECT_TRUE(payout([](auto& p) { p.paymentDetails = "12\r\n34"; })) << "CR LF is one character";
    EXPECT_FALSE(payout([](auto& p) { p.paymentDetails = "1\r\n34"; }));
}

TEST_F(ReferralPresentationTest, RewardRows)
{
    struct Case {
        std::string plan, duration, state;
        std::optional<std::string> startsAt, endsAt;
        std::string title;
        std::vector<std::string> lines;
    };
    const std::string w = english("week"), m = english("month");
    const Case cases[] = {
        {"plus", "P1W", "pending", {}, {}, "Plus · " + w, {english("availableFrom") + ": Dec 20, 2026"}},
        {"Plus", "P1M", "available", {}, {}, "Standard · " + m, {english("claimBy") + ": Jan 20, 2027"}},
        {"",
         "p1w",
         "Pending",
         {},
         "2027-02-01T00:00:00.000Z",
         "Standard · " + m,
         {english("claimBy") + ": Jan 20, 2027"}},
        {"standard",
         "",
         "active",
         "2027-01-01T00:00:00.000Z",
         "2027-01-08T00:00:00.000Z",
         "Standard · " + m,
         {english("starts") + ": Jan 1, 2027", english("ends") + ": Jan 8, 2027"}},
        {"plus", "P1Y", "scheduled", "2027-01-01T00:00:00Z", {}, "Plus · " + m, {english("starts") + ": \u2014"}},
    };
    for (const auto& c : cases) {
        auto r = reward(c.plan, c.duration, c.state);
        r.startsAt = c.startsAt;
        r.endsAt = c.endsAt;
        r.role = "secret-role";
        r.lastError = "secret-error";
        const auto row = rewardRow(r, en);
        EXPECT_EQ(row.title, c.title);
        EXPECT_EQ(row.stateText, english(c.state));
        EXPECT_EQ(row.dateLines, c.lines) << c.state;
    }
    auto broken = reward("plus", "P1W", "pending");
    broken.holdUntil = "";
    EXPECT_EQ(rewardRow(broken, en).dateLines, std::vector<std::string>{english("availableFrom") + ": \u2014"});
    EXPECT_EQ(rewardRow(reward("plus", "P1W", "mystery"), en).stateText, "mystery");
}

TEST_F(ReferralPresentationTest, PersonalPage)
{
    ReferralCenterState s;
    EXPECT_FALSE(personalPage(s, en).showsWallet);
    ReferralWallet w;
    w.code = "OWN42";
    w.shareUrl = "not a url";
    w.slotsUsed = 2;
    w.inviterEligible = true;
    w.canClaim = false;
    w.attribution = ReferralAttribution{"FRIEND7"};
    w.nextCursor = "";
    s.wallet = w;
    auto page = personalPage(s, en);
    EXPECT_TRUE(page.showsWallet);
    EXPECT_FALSE(page.showsClaimCard);
    EXPECT_TRUE(page.showsEmptyNote);
    EXPECT_TRUE(page.showsMore) << "an empty cursor is still a cursor";
    EXPECT_EQ(page.savedLine, english("saved") + ": FRIEND7");
    const auto own = ownCode(w, en);
    EXPECT_EQ(own.shareURL, std::nullopt);
    EXPECT_EQ(own.usedLine, "2 " + english("used"));
    EXPECT_FALSE(own.showsNotEligible);
    s.wallet->shareUrl = "https://korvelvpn.com/r/OWN42";
    s.wallet->inviterEligible = false;
    s.wallet->nextCursor.reset();
    s.wallet->rewards.push_back(reward("plus", "P1W", "pending"));
    EXPECT_TRUE(ownCode(*s.wallet, en).shareURL);
    EXPECT_TRUE(ownCode(*s.wallet, en).showsNotEligible);
    page = personalPage(s, en);
    EXPECT_FALSE(page.showsMore);
    EXPECT_FALSE(page.showsEmptyNote);
    EXPECT_EQ(page.rewards.size(), 1u);
}

TEST_F(ReferralPresentationTest, PartnerPageByStatus)
{
    struct Case {
        std::optional<std::string> status; // nullopt: a summary without a partner record
        bool statusLine, application, sections;
    };
    const Case cases[] = {
        {std::nullopt, false, true, false}, {"rejected", true, true, false}, {"approved", true, false, true},
        {"suspended", true, false, true},   {"pending", true, false, false}, {"Approved", true, false, false},
    };
    ReferralCenterState none;
    EXPECT_TRUE(partnerPage(none, en).showsApplication);
    EXPECT_FALSE(partnerPage(none, en).statusLine);
    EXPECT_EQ(partnerPage(none, en).payoutBadge, english("unverified"));
    for (const auto& c : cases) {
        ReferralCenterState s;
        s.partner = ReferralPartnerSummary{};
        if (c.status)
            s.partner->partner = ReferralPartner{"p", *c.status, "Ann", true};
        const auto page = partnerPage(s, en);
        EXPECT_EQ(page.statusLine.has_value(), c.statusLine) << c.status.value_or("none");
        EXPECT_EQ(page.showsApplication, c.application) << c.status.value_or("none");
        EXPECT_EQ(page.showsSections, c.sections) << c.status.value_or("none");
        if (c.status) {
            EXPECT_EQ(*page.statusLine, english("application") + ": " + english(*c.status));
        }
    }
}

TEST_F(ReferralPresentationTest, EarningsAndPayouts)
{
    ReferralCenterState s;
    s.partner = ReferralPartnerSummary{};
    s.partner->partner = ReferralPartner{"p", "approved", "Ann", false};
    s.partner->shareUrl = "::";
    s.partner->totals = std::vector<ReferralCommissionTotal>{
        {"confirmed", "12345", 3}, {"reconciled", "1", 1}, {"mystery", std::nullopt, 0}};
    s.partner->nextCursor = "";
    auto page = partnerPage(s, en);
    EXPECT_FALSE(page.codeCardURL);
    EXPECT_EQ(page.code, "");
    ASSERT_EQ(page.totals.size(), 2u);
    EXPECT_EQ(page.totals[0].label, english("confirmed"));
    EXPECT_EQ(page.totals[0].amount, "$123.45");
    EXPECT_EQ(page.totals[1].label, "mystery");
    EXPECT_EQ(page.totals[1].amount, "\u2014");
    EXPECT_TRUE(page.showsNoEarnings);
    EXPECT_TRUE(page.showsMoreEntries);
    EXPECT_FALSE(page.showsPayoutHistory);
    EXPECT_FALSE(page.showsMorePayouts);

    s.partner->shareUrl = "https://korvelvpn.com/p/P1";
    s.partner->entries = std::vector<ReferralCommission>{
        {"e1", "credit", "confirmed", "250", "USD", 100, std::nullopt, "2026-11-02T08:30:00.250Z"},
        {"e2", "refund", "paid", "-1", "EUR", 0, std::nullopt, "2026-11-02T08:30:00Z"}};
    s.partner->payouts = std::vector<ReferralPayout>{{"o1", "paid", "5000", "2026-10"}};
    s.partner->nextCursor.reset();
    page = partnerPage(s, en);
    EXPECT_TRUE(page.codeCardURL);
    EXPECT_FALSE(page.showsNoEarnings);
    ASSERT_EQ(page.entries.size(), 2u);
    EXPECT_EQ(page.entries[0].kind, english("credit"));
    EXPECT_EQ(page.entries[0].caption, "Nov 2, 2026 · " + english("confirmed"));
    EXPECT_EQ(page.entries[0].amount, "$2.50");
    EXPECT_EQ(page.entries[1].caption, "\u2014 · " + english("paid"));
    EXPECT_EQ(page.entries[1].amount, "\u2014") << "a scale of 0 shows no amount";
    EXPECT_TRUE(page.showsPayoutHistory);
    ASSERT_EQ(page.payouts.size(), 1u);
    EXPECT_EQ(page.payouts[0].period, "2026-10");
    EXPECT_EQ(page.payouts[0].amount, "$50.00");
    EXPECT_EQ(page.payouts[0].state, english("paid"));

    // Money follows the locale, not the interface language.
    const Formats ja{AppLanguage::japanese, "en-US", "UTC"};
    EXPECT_EQ(partnerPage(s, ja).entries[0].amount, "$2.50");
}

TEST_F(ReferralPresentationTest, ContentAndTerms)
{
    ReferralCenterState s;
    const AccountAccessContext signedIn{"a", "d", "s", std::nullopt};
    EXPECT_EQ(content(s, std::nullopt), Content::account);
    EXPECT_EQ(content(s, AccountAccessContext{"a", "d", "", std::nullopt}), Content::account);
    EXPECT_EQ(content(s, AccountAccessContext{"a", std::nullopt, std::nullopt, "tok"}), Content::page);
    s.busy = true;
    EXPECT_EQ(content(s, signedIn), Content::progress);
    s.partner = ReferralPartnerSummary{};
    EXPECT_EQ(content(s, signedIn), Content::page);
    EXPECT_EQ(termsURL(AppLanguage::japanese).absoluteString(), "https://korvelvpn.com/ja/referral-terms");
    EXPECT_EQ(termsURL(AppLanguage::simplifiedChinese).absoluteString(), "https://korvelvpn.com/zh/referral-terms");
    EXPECT_EQ(termsURL(AppLanguage::english).absoluteString(), "https://korvelvpn.com/en/referral-terms");
}

} // namespace
} // namespace korvel
