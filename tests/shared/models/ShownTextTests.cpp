/*
 * Checks that texts decoded from the service's JSON reach the records no longer than the
 * shown-text limit, and that an over-long link is refused rather than shortened. A table pairs a
 * text's place in a small valid answer with a reader that decodes the answer and returns that
 * text. The first test writes a replacement at that place, decodes again and compares, so covering
 * another text means adding a row. The long texts are built from the models' own limit, so a
 * changed limit needs no edit here.
 */
#include "shared/api/NodeListResponse.h"
#include "shared/api/SupportWireRecords.h"
#include "shared/models/CustomerSupportTicket.h"
#include "shared/models/ModelCoding.h"
#include "shared/models/ReferralRecords.h"
#include "shared/models/VPNRegion.h"

#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace korvel;

namespace {

constexpr std::size_t limit = modelcoding::maximumShownTextLength;

const char* const shownTicketJson = R"({"id":"t1","subject":"Disconnects","status":"open","priority":"normal",
    "assigned":false,"createdAt":"2026-12-19T05:00:00Z","updatedAt":"2026-12-19T05:10:00Z",
    "messages":[{"id":"m1","actor":"support","body":"Looking","createdAt":"2026-12-19T05:00:00Z"}]})";
// The creation answer carries a subject of its own beside the nested ticket's. Replacing
// "/subject" changes just the outer one, so its row tests the field of SupportTicketResponse and
// not the ticket inside.
const std::string creationJson = std::string(R"({"id":"t1","status":"open","subject":"Disconnects",)") +
                                 R"("createdAt":"2026-12-19T05:00:00Z","ticket":)" + shownTicketJson + "}";
const char* const regionJson = R"({"id":"tokyo","city":"Tokyo","countryCode":"JP","status":"healthy"})";
const char* const nodesJson =
    R"({"nodes":[{"id":"n1","region":"tokyo","city":"Tokyo","countryCode":"JP","status":"healthy"}]})";
// startsAt, endsAt and lastError are filled in because their readers dereference the optional
// without asking whether it holds a value.
const char* const walletJson = R"({"enabled":true,"environment":"production","code":"OWN42",
    "shareUrl":"https://korvelvpn.com/r/OWN42","inviterEligible":false,"canClaim":true,"slotsUsed":2,
    "successfulInvites":3,"rewards":[{"id":"r1","role":"inviter","plan":"plus","duration":"P1W","state":"pending",
    "holdUntil":"2026-12-20T10:00:00.000Z","claimBy":"2027-01-20T10:00:00.000Z","startsAt":"2026-12-20T10:00:00Z",
    "endsAt":"2026-12-27T10:00:00Z","lastError":"none"}]})";
// The readers take element 0 of each list and dereference partner, entries, payouts and totals
// directly, so each list needs at least one element here and none of the four may be left out.
const char* const summaryJson = R"({"partner":{"id":"p","status":"approved","displayName":"Ann",
    "payoutVerified":true},"code":"P1","shareUrl":"https://korvelvpn.com/p/P1",
    "entries":[{"id":"e1","kind":"credit","state":"confirmed","amount":"250","currency":"USD","amountScale":100,
    "usdCents":"250","createdAt":"2026-11-02T08:30:00.250Z"}],"payouts":[{"id":"o1","state":"paid",
    "usdCents":"5000","period":"2026-10"}],"totals":[{"state":"confirmed","usdCents":"1","count":1}]})";

// One text of an answer that a screen shows: where it sits in the answer and how the decoded record gives it.
struct ShownMember {
    const char* name;
    const char* answer;
    // Must lead to a string that already exists in the answer, because the untouched answer is
    // read through it as well.
    const char* pointer;
    // Decodes the whole answer on each call. It returns a copy because the record is a temporary
    // that is gone when the call ends.
    std::function<std::string(const JsonValue&)> shown;
};

const std::vector<ShownMember>& shownMembers()
{
    using R = ReferralPartnerSummary;
    // Built on the first call, which comes from a test body. By then creationJson has been
    // constructed, and as a constant that lives until the program ends it keeps its c_str()
    // pointer valid.
    static const std::vector<ShownMember> members = {
        {"ticket subject", shownTicketJson, "/subject",
         [](auto& j) { return CustomerSupportTicket::decode(j).subject; }},
        {"message body", shownTicketJson, "/messages/0/body",
         [](auto& j) { return CustomerSupportTicket::decode(j).messages[0].body; }},
        {"created ticket's subject", creationJson.c_str(), "/subject",
         [](auto& j) { return SupportTicketResponse::decode(j).subject; }},
        {"region city", regionJson, "/city", [](auto& j) { return VPNRegion::decode(j).city; }},
        {"region country", regionJson, "/countryCode", [](auto& j) { return VPNRegion::decode(j).countryCode; }},
        {"node city", nodesJson, "/nodes/0/city",
         [](auto& j) { return NodeListResponse::decode(j).regionEntries().at(0).city; }},
        {"node country", nodesJson, "/nodes/0/countryCode",
         [](auto& j) { return NodeListResponse::decode(j).regionEntries().at(0).countryCode; }},
        {"reward role", walletJson, "/rewards/0/role",
         [](auto& j) { return ReferralWallet::decode(j).rewards[0].role; }},
        {"reward plan", walletJson, "/rewards/0/plan",
         [](auto& j) { return ReferralWallet::decode(j).rewards[0].plan; }},
        {"reward duration", walletJson, "/rewards/0/duration",
         [](auto& j) { return ReferralWallet::decode(j).rewards[0].duration; }},
        {"reward state", walletJson, "/rewards/0/state",
         [](auto& j) { return ReferralWallet::decode(j).rewards[0].state; }},
        {"reward hold", walletJson, "/rewards/0/holdUntil",
         [](auto& j) { return ReferralWallet::decode(j).rewards[0].holdUntil; }},
        {"reward claim", walletJson, "/rewards/0/claimBy",
         [](auto& j) { return ReferralWallet::decode(j).rewards[0].claimBy; }},
        {"reward start", walletJson, "/rewards/0/startsAt",
         [](auto& j) { return *ReferralWallet::decode(j).rewards[0].startsAt; }},
        {"reward end", walletJson, "/rewards/0/endsAt",
         [](auto& j) { return *ReferralWallet::decode(j).rewards[0].endsAt; }},
        {"reward error", walletJson, "/rewards/0/lastError",
         [](auto& j) { return *ReferralWallet::decode(j).rewards[0].lastError; }},
        {"partner status", summaryJson, "/partner/status", [](auto& j) { return R::decode(j).partner->status; }},
        {"partner name", summaryJson, "/partner/displayName",
         [](auto& j) { return R::decode(j).partner->displayName; }},
        {"entry kind", summaryJson, "/entries/0/kind", [](auto& j) { return R::decode(j).entries->at(0).kind; }},
        {"entry state", summaryJson, "/entries/0/state", [](auto& j) { return R::decode(j).entries->at(0).state; }},
        {"entry amount", summaryJson, "/entries/0/amount", [](auto& j) { return R::decode(j).entries->at(0).amount; }},
        {"entry currency", summaryJson, "/entries/0/currency",
         [](auto& j) { return R::decode(j).entries->at(0).currency; }},
        {"entry dollars", summaryJson, "/entries/0/usdCents",
         [](auto& j) { return *R::decode(j).entries->at(0).usdCents; }},
        {"entry date", summaryJson, "/entries/0/createdAt",
         [](auto& j) { return R::decode(j).entries->at(0).createdAt; }},
        {"payout state", summaryJson, "/payouts/0/state", [](auto& j) { return R::decode(j).payouts->at(0).state; }},
        {"payout dollars", summaryJson, "/payouts/0/usdCents",
         [](auto& j) { return R::decode(j).payouts->at(0).usdCents; }},
        {"payout period", summaryJson, "/payouts/0/period", [](auto& j) { return R::decode(j).payouts->at(0).period; }},
        {"total state", summaryJson, "/totals/0/state", [](auto& j) { return R::decode(j).totals->at(0).state; }},
        {"total dollars", summaryJson, "/totals/0/usdCents",
         [](auto& j) { return *R::decode(j).totals->at(0).usdCents; }},
    };
    return members;
}

// Parses the answer afresh each time, so one replacement never carries over into the next check.
JsonValue answerWith(const ShownMember& member, const std::string& text)
{
    JsonValue json = parseJson(member.answer);
    json[JsonValue::json_pointer(member.pointer)] = text;
    return json;
}

// Every text of the service a screen shows is cut at decode as a message body is: no answer can make a screen lay
// out or search megabytes. One at the limit (counted in UTF-16 units, not bytes) stays whole.
TEST(ShownTextTest, EveryShownTextOfTheServiceIsCutAtDecode)
{
    // A character outside the BMP straddles the limit: the cut falls before it, never inside it.
    const std::string huge = std::string(limit - 1, 'a') + "\U0001F600" + std::string(1 << 20, 'b');
    // The emoji takes two UTF-16 units, and just one is left after the letters. The ellipsis is
    // one unit and fills that place, so the result is exactly as long as the limit: with a limit
    // of 10 it would be nine letters and the ellipsis.
    const std::string cut = std::string(limit - 1, 'a') + "\u2026";
    std::string atLimit;
    // Each of these letters is one UTF-16 unit but two bytes in UTF-8. The text is therefore at
    // the limit in units and twice the limit in bytes, and a cut that counted bytes would show up
    // here.
    for (std::size_t i = 0; i < limit; ++i)
        atLimit += "\u00E9";
    for (const auto& member : shownMembers()) {
        SCOPED_TRACE(member.name);
        const JsonValue plain = parseJson(member.answer);
        // Proves that the pointer and the reader mean the same member before the long texts are
        // tried.
        EXPECT_EQ(member.shown(plain), plain[JsonValue::json_pointer(member.pointer)].get<std::string>())
            << "an ordinary text reads as it is";
        // Dates, amounts and states get these letters too. Decoding has to accept them, since the
        // records keep such members as plain text.
        EXPECT_EQ(member.shown(answerWith(member, huge)), cut);
        EXPECT_EQ(member.shown(answerWith(member, atLimit)), atLimit);
    }
    // A region made from what the installed tunnel's configuration names (the service's, too) is cut alike.
    const VPNRegion restored(VPNRegionCode::tokyo, huge, huge, NodeStatus::healthy);
    EXPECT_EQ(restored.city, cut);
    EXPECT_EQ(restored.countryCode, cut);
}

// A link cut would lead elsewhere: one longer than any shown text fails the answer instead.
TEST(ShownTextTest, ALinkLongerThanAnyShownTextFailsTheAnswer)
{
    const struct {
        const char* name;
        const char* answer;
        std::function<void(const JsonValue&)> decode;
    } links[] = {
        {"wallet link", walletJson, [](auto& j) { ReferralWallet::decode(j); }},
        {"partner link", summaryJson, [](auto& j) { ReferralPartnerSummary::decode(j); }},
    };
    for (const auto& link : links) {
        SCOPED_TRACE(link.name);
        JsonValue json = parseJson(link.answer);
        const std::string base = json["shareUrl"].get<std::string>();
        // Pads the link to exactly the limit, the longest that must still decode. The wallet's
        // link has 29 units, so it gets limit - 29 more. The limit must not be below the link's
        // own length, or the unsigned subtraction would wrap.
        json["shareUrl"] = base + std::string(limit - text::utf16Length(base), 'x');
        EXPECT_NO_THROW(link.decode(json));
        // Now the link exceeds the limit by its original length.
        json["shareUrl"] = base + std::string(limit, 'x');
        EXPECT_THROW(link.decode(json), DecodingError);
    }
}

} // namespace
