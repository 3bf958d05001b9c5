#pragma once

#include "app/copy/AppLanguage.h"
#include "app/views/referral/ReferralCenterModel.h"
#include "platform/url/URL.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The referral centre's decisions, made from its state without painting. Texts come from the referral text
// table in the language given; money and dates follow the locale and time zone given (empty: the system's).
namespace korvel::referral {

struct Formats {
    AppLanguage language = AppLanguage::english;
    std::string localeTag;  // money and dates; empty is the system locale
    std::string timeZoneId; // dates; empty is the system time zone
};

// What the content area shows.
enum class Content { account, progress, page };
Content content(const ReferralCenterState& state, const std::optional<AccountAccessContext>& context);

// <web site><zh|en|ja>/referral-terms
platform::URL termsURL(AppLanguage language);

// A share link that the share and copy controls may offer: an absolute URL.
std::optional<platform::URL> shareURL(std::string_view text);

// Enabled rules of the three write buttons; lengths count user-perceived characters, nothing trimmed.
bool canClaim(const ReferralCenterState& state);
bool canSubmitPartnerApplication(const ReferralCenterState& state);
bool canSavePayoutDetails(const ReferralCenterState& state);
// The payout country as sent: two characters as typed, upper-cased to exactly two letters A-Z; none otherwise.
std::optional<std::string> payoutCountryCode(const std::string& typed);

// The personal page.
struct OwnCode {
    std::string code;
    std::optional<platform::URL> shareURL;
    std::string usedLine;
    bool showsNotEligible = false;
};
OwnCode ownCode(const ReferralWallet& wallet, const Formats& formats);

struct RewardRow {
    std::string id;
    std::string title;
    std::string stateText;
    std::vector<std::string> dateLines;
};
RewardRow rewardRow(const ReferralReward& reward, const Formats& formats);

struct PersonalPage {
    bool showsWallet = false; // false: only the hero card
    bool showsClaimCard = false;
    std::optional<std::string> savedLine; // the attribution under the claim form
    bool showsEmptyNote = false;
    std::vector<RewardRow> rewards;
    bool showsMore = false;
};
PersonalPage personalPage(const ReferralCenterState& state, const Formats& formats);

// The partner page.
struct TotalRow {
    std::string label;
    std::string amount;
};
struct CommissionRow {
    std::string id;
    std::string kind;
    std::string caption; // date · state
    std::string amount;
};
struct PayoutRow {
    std::string id;
    std::string period;
    std::string amount;
    std::string state;
};
struct PartnerPage {
    std::optional<std::string> statusLine;
    bool showsApplication = false;
    bool showsSections = false;
    std::optional<platform::URL> codeCardURL; // the partner code card, when the share link is a URL
    std::string code;
    std::vector<TotalRow> totals;
    bool showsNoEarnings = false;
    std::vector<CommissionRow> entries;
    bool showsMoreEntries = false;
    bool showsPayoutHistory = false;
    std::vector<PayoutRow> payouts;
    bool showsMorePayouts = false;
    std::string payoutBadge;
};
PartnerPage partnerPage(const ReferralCenterState& state, const Formats& formats);

} // namespace korvel::referral
