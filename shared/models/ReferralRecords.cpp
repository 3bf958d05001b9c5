/*
 * Decodes the referral centre's records: wallet, rewards, attribution, and the partner's
 * commissions, payouts and totals. Each record has a member table that fixes its keys, which of
 * them may be absent, and how its texts are treated; each decode function runs its table through
 * the shared record decoder. The records that carry a referral code then pass it through one
 * length check. A failure at either step throws, so a caller never receives a half-filled record.
 */
#include "shared/models/ReferralRecords.h"

#include "shared/models/ModelCoding.h"

#include <tuple>

namespace korvel {

namespace {

using modelcoding::optional;
using modelcoding::required;
// What the centre shows as the service wrote it is cut as every shown text; a link cut would lead elsewhere.
constexpr auto shown = modelcoding::shownText;
// For links: the text is handed on exactly as received or the decode fails, but it is never
// shortened.
constexpr auto whole = modelcoding::wholeShownText;

// The code takes the plain coding, so it arrives unshortened and checkCode sees its real length.
constexpr auto attributionMembers = std::tuple{required("code", &ReferralAttribution::code)};

// holdUntil, claimBy, startsAt and endsAt are read as shown texts, not parsed as dates, so an
// unusual date format does not fail the reward. The id uses the plain coding, because a shortened
// identifier would no longer match the one the service knows.
constexpr auto rewardMembers = std::tuple{required("id", &ReferralReward::id),
                                          required("role", &ReferralReward::role, shown),
                                          required("plan", &ReferralReward::plan, shown),
                                          required("duration", &ReferralReward::duration, shown),
                                          required("state", &ReferralReward::state, shown),
                                          required("holdUntil", &ReferralReward::holdUntil, shown),
                                          required("claimBy", &ReferralReward::claimBy, shown),
                                          optional("startsAt", &ReferralReward::startsAt, shown),
                                          optional("endsAt", &ReferralReward::endsAt, shown),
                                          optional("lastError", &ReferralReward::lastError, shown)};

// Without attribution or nextCursor the wallet still decodes, whether the key is missing or null;
// rewards must be present. The cursor is plain, so it stays as the service sent it.
constexpr auto walletMembers = std::tuple{required("enabled", &ReferralWallet::enabled),
                                          required("environment", &ReferralWallet::environment),
                                          required("code", &ReferralWallet::code),
                                          required("shareUrl", &ReferralWallet::shareUrl, whole),
                                          required("inviterEligible", &ReferralWallet::inviterEligible),
                                          required("canClaim", &ReferralWallet::canClaim),
                                          required("slotsUsed", &ReferralWallet::slotsUsed),
                                          required("successfulInvites", &ReferralWallet::successfulInvites),
                                          optional("attribution", &ReferralWallet::attribution),
                                          required("rewards", &ReferralWallet::rewards),
                                          optional("nextCursor", &ReferralWallet::nextCursor)};

// An empty object decodes too, leaving ok absent, so a caller has to tell absent apart from a
// value that was sent.
constexpr auto acknowledgementMembers = std::tuple{optional("ok", &ReferralAcknowledgement::ok)};

constexpr auto partnerMembers =
    std::tuple{required("id", &ReferralPartner::id), required("status", &ReferralPartner::status, shown),
               required("displayName", &ReferralPartner::displayName, shown),
               required("payoutVerified", &ReferralPartner::payoutVerified)};

// amount and usdCents travel as texts: "150" is read, while the JSON number 150 fails as the wrong
// type. amountScale is a member of its own and must come with every commission, whereas usdCents
// may be absent.
constexpr auto commissionMembers = std::tuple{required("id", &ReferralCommission::id),
                                              required("kind", &ReferralCommission::kind, shown),
                                              required("state", &ReferralCommission::state, shown),
                                              required("amount", &ReferralCommission::amount, shown),
                                              required("currency", &ReferralCommission::currency, shown),
                                              required("amountScale", &ReferralCommission::amountScale),
                                              optional("usdCents", &ReferralCommission::usdCents, shown),
                                              required("createdAt", &ReferralCommission::createdAt, shown)};

// Unlike in a commission or a total, usdCents is required here, so a payout without it fails to
// decode.
constexpr auto payoutMembers = std::tuple{
    required("id", &ReferralPayout::id), required("state", &ReferralPayout::state, shown),
    required("usdCents", &ReferralPayout::usdCents, shown), required("period", &ReferralPayout::period, shown)};

// A total may lack usdCents but not its count or state.
constexpr auto totalMembers = std::tuple{required("state", &ReferralCommissionTotal::state, shown),
                                         optional("usdCents", &ReferralCommissionTotal::usdCents, shown),
                                         required("count", &ReferralCommissionTotal::count)};

// Every member is optional, so {} decodes to a summary with all of them absent. A member that is
// present must still be well formed: a broken partner or entry fails the whole summary. Entries
// and payouts have separate cursors, which must not be swapped when asking for more.
constexpr auto summaryMembers = std::tuple{optional("partner", &ReferralPartnerSummary::partner),
                                           optional("code", &ReferralPartnerSummary::code),
                                           optional("shareUrl", &ReferralPartnerSummary::shareUrl, whole),
                                           optional("entries", &ReferralPartnerSummary::entries),
                                           optional("payouts", &ReferralPartnerSummary::payouts),
                                           optional("nextCursor", &ReferralPartnerSummary::nextCursor),
                                           optional("nextPayoutCursor", &ReferralPartnerSummary::nextPayoutCursor),
                                           optional("totals", &ReferralPartnerSummary::totals)};

// A code the service's format cannot hold is a broken answer, refused before any screen lays it out.
void checkCode(const std::string& code)
{
    // The size is counted in bytes, and a code of exactly the maximum length passes, as does an
    // empty one. The error names the key "code", which fits all the callers because their tables
    // use that same key.
    if (code.size() > referralCodeMaximumLength)
        throw DecodingError(DecodingError::Case::dataCorrupted, "code", "The referral code is too long");
}

} // namespace

// The length check needs the finished record, so a missing or non-text code is reported by the
// table and only a readable one reaches checkCode.
ReferralAttribution ReferralAttribution::decode(const JsonValue& json)
{
    auto attribution = modelcoding::decodeRecord<ReferralAttribution>(json, attributionMembers);
    checkCode(attribution.code);
    return attribution;
}

ReferralReward ReferralReward::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<ReferralReward>(json, rewardMembers);
}

ReferralWallet ReferralWallet::decode(const JsonValue& json)
{
    // The table is read in full before the code is measured. If a wallet has both an over-long
    // code and no rewards, the missing rewards are what gets reported.
    auto wallet = modelcoding::decodeRecord<ReferralWallet>(json, walletMembers);
    checkCode(wallet.code);
    return wallet;
}

ReferralAcknowledgement ReferralAcknowledgement::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<ReferralAcknowledgement>(json, acknowledgementMembers);
}

ReferralPartner ReferralPartner::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<ReferralPartner>(json, partnerMembers);
}

ReferralCommission ReferralCommission::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<ReferralCommission>(json, commissionMembers);
}

ReferralPayout ReferralPayout::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<ReferralPayout>(json, payoutMembers);
}

ReferralCommissionTotal ReferralCommissionTotal::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<ReferralCommissionTotal>(json, totalMembers);
}

ReferralPartnerSummary ReferralPartnerSummary::decode(const JsonValue& json)
{
    auto summary = modelcoding::decodeRecord<ReferralPartnerSummary>(json, summaryMembers);
    // The code is optional in a summary, so there may be nothing to measure; dereferencing an
    // absent one would be undefined behaviour.
    if (summary.code)
        checkCode(*summary.code);
    return summary;
}

} // namespace korvel
