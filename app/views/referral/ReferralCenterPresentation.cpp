/*
 * Turns the referral state into what the screen shows and which buttons are enabled, without
 * touching a widget. content picks between the account note, the progress sign and a page;
 * personalPage and partnerPage then turn the wallet or the partner summary into finished texts,
 * rows and flags. The functions take their state by const reference and keep nothing between
 * calls, so they can run again on each redraw.
 */
#include "app/views/referral/ReferralCenterPresentation.h"

#include "app/copy/ServiceWebsite.h"
#include "app/referral/ReferralFormatting.h"
#include "app/referral/ReferralTexts.h"
#include "platform/text/Text.h"

#include <algorithm>

namespace korvel::referral {

namespace {

std::string dateLine(std::string_view key, std::string_view date, const Formats& formats)
{
    return referralText(key, formats.language) + ": " + referralDateText(date, formats.localeTag, formats.timeZoneId);
}

std::string money(std::string_view amount, std::int64_t scale, std::string_view currency, const Formats& formats)
{
    return formatMoney(amount, scale, currency, formats.localeTag);
}

} // namespace

Content content(const ReferralCenterState& state, const std::optional<AccountAccessContext>& context)
{
    // Tested before anything else, so data still held in the state is not shown once the account
    // is gone.
    if (!context || !context->isAuthenticated())
        return Content::account;
    // Progress takes the whole area only while nothing is loaded; a refresh with a wallet or
    // partner present keeps the page on screen.
    if (!state.wallet && !state.partner && state.busy)
        return Content::progress;
    return Content::page;
}

platform::URL termsURL(AppLanguage language)
{
    return serviceWebsiteRoot().appendingPath(std::string(websiteLanguageSegment(language)) + "/referral-terms");
}

std::optional<platform::URL> shareURL(std::string_view text)
{
    auto url = platform::URL::parse(text);
    // A bare path or word has no scheme and gives none, and the controls that depend on the link
    // are then hidden.
    if (!url || !url->scheme() || !url->hasAuthority())
        return std::nullopt;
    return url;
}

bool canClaim(const ReferralCenterState& state)
{
    // A code of nothing but spaces counts as empty here; the state itself keeps the text as typed.
    return !state.busy && !text::trimmingWhitespaceAndNewlines(state.code).empty();
}

bool canSubmitPartnerApplication(const ReferralCenterState& state)
{
    // A name of 2 characters passes and a description of 19 fails. Email and website need only be
    // non-empty; their form is not checked here.
    return !state.busy && state.accepted && text::graphemeCount(state.name) >= 2 &&
           text::graphemeCount(state.description) >= 20 && !state.email.empty() && !state.website.empty();
}

std::optional<std::string> payoutCountryCode(const std::string& typed)
{
    // Two characters as typed; upper-casing may then lengthen them ("ß" becomes "SS"), which fails the letters.
    if (text::graphemeCount(typed) != 2)
        return std::nullopt;
    std::string code = text::uppercased(typed);
    // size counts bytes: "de" gives "DE" and passes, "éa" becomes three bytes in UTF-8 and fails,
    // "d1" fails on the digit.
    if (code.size() != 2 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        return std::nullopt;
    return code;
}

bool canSavePayoutDetails(const ReferralCenterState& state)
{
    return !state.busy && text::graphemeCount(state.payee) >= 2 && payoutCountryCode(state.country) &&
           text::graphemeCount(state.paymentDetails) >= 5;
}

OwnCode ownCode(const ReferralWallet& wallet, const Formats& formats)
{
    return {wallet.code, shareURL(wallet.shareUrl),
            std::to_string(wallet.slotsUsed) + " " + referralText("used", formats.language), !wallet.inviterEligible};
}

RewardRow rewardRow(const ReferralReward& reward, const Formats& formats)
{
    RewardRow row;
    row.id = reward.id;
    // Any plan other than "plus" is titled Standard, and any duration other than "P1W" reads as a
    // month.
    row.title = std::string(reward.plan == "plus" ? "Plus" : "Standard") + " · " +
                referralText(reward.duration == "P1W" ? "week" : "month", formats.language);
    row.stateText = referralText(reward.state, formats.language);
    // A reward with a start shows its period, with the end line only if an end is known. Without a
    // start, "pending" shows when the hold ends and any other state shows the claim deadline.
    if (reward.startsAt) {
        row.dateLines.push_back(dateLine("starts", *reward.startsAt, formats));
        if (reward.endsAt)
            row.dateLines.push_back(dateLine("ends", *reward.endsAt, formats));
    } else if (reward.state == "pending") {
        row.dateLines.push_back(dateLine("availableFrom", reward.holdUntil, formats));
    } else {
        row.dateLines.push_back(dateLine("claimBy", reward.claimBy, formats));
    }
    return row;
}

PersonalPage personalPage(const ReferralCenterState& state, const Formats& formats)
{
    PersonalPage page;
    if (!state.wallet)
        return page;
    const ReferralWallet& wallet = *state.wallet;
    page.showsWallet = true;
    page.showsClaimCard = wallet.canClaim;
    if (wallet.attribution)
        page.savedLine = referralText("saved", formats.language) + ": " + wallet.attribution->code;
    page.showsEmptyNote = wallet.rewards.empty();
    for (const auto& reward : wallet.rewards)
        page.rewards.push_back(rewardRow(reward, formats));
    page.showsMore = wallet.nextCursor.has_value();
    return page;
}

PartnerPage partnerPage(const ReferralCenterState& state, const Formats& formats)
{
    PartnerPage page;
    const auto& summary = state.partner;
    // Points into the state, so it is valid only as long as the caller's state is; null when there
    // is no summary or no application in it.
    const ReferralPartner* record = summary && summary->partner ? &*summary->partner : nullptr;
    const std::string status = record ? record->status : std::string();
    if (record)
        page.statusLine =
            referralText("application", formats.language) + ": " + referralText(record->status, formats.language);
    // A rejected applicant may apply again. A status that is neither rejected, approved nor
    // suspended shows just the status line.
    page.showsApplication = !record || status == "rejected";
    page.showsSections = status == "approved" || status == "suspended";
    page.payoutBadge = referralText(record && record->payoutVerified ? "verified" : "unverified", formats.language);
    // Past this point summary is known to hold a value: the sections need a status, and a status
    // needs a record.
    if (!page.showsSections)
        return page;

    if (summary->shareUrl)
        page.codeCardURL = shareURL(*summary->shareUrl);
    page.code = summary->code.value_or("");
    for (const auto& total : summary->totals.value_or(std::vector<ReferralCommissionTotal>{})) {
        // Reconciled totals get no row.
        if (total.state == "reconciled")
            continue;
        // Cents go with scale 100, so 1250 stands for 12.50 dollars; an absent amount shows the
        // placeholder instead of zero.
        page.totals.push_back(
            {referralText(total.state, formats.language),
             total.usdCents ? money(*total.usdCents, 100, "USD", formats) : std::string(referralMissingValue)});
    }
    // A list that is absent and one that is empty both bring up the note.
    page.showsNoEarnings = !summary->entries || summary->entries->empty();
    for (const auto& entry : summary->entries.value_or(std::vector<ReferralCommission>{})) {
        page.entries.push_back({entry.id, referralText(entry.kind, formats.language),
                                referralDateText(entry.createdAt, formats.localeTag, formats.timeZoneId) + " · " +
                                    referralText(entry.state, formats.language),
                                money(entry.amount, entry.amountScale, entry.currency, formats)});
    }
    page.showsMoreEntries = summary->nextCursor.has_value();
    page.showsPayoutHistory = summary->payouts && !summary->payouts->empty();
    for (const auto& payout : summary->payouts.value_or(std::vector<ReferralPayout>{})) {
        page.payouts.push_back({payout.id, payout.period, money(payout.usdCents, 100, "USD", formats),
                                referralText(payout.state, formats.language)});
    }
    page.showsMorePayouts = summary->nextPayoutCursor.has_value();
    return page;
}

} // namespace korvel::referral
