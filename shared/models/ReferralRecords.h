#pragma once

#include "platform/json/Json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The answers of the referral and partner calls. Keys are the field names; required members fail when missing,
// null or of another type, optional ones read missing and null alike as absent. Dates and money stay texts as
// the service sent them; the texts the centre shows are cut as modelcoding::shownText says, and a share link
// longer than that fails. The page lists and cursors are the only members changed after decoding (more pages
// are merged into them).
namespace korvel {

// The longest invitation code the service hands out (its links' codes are 4 to 32 letters, digits, '_' or '-'):
// a wallet, attribution or partner summary whose code is longer fails to decode, and a claim of one is not sent.
inline constexpr std::size_t referralCodeMaximumLength = 32;

struct ReferralAttribution {
    std::string code;

    static ReferralAttribution decode(const JsonValue& json);
    bool operator==(const ReferralAttribution&) const = default;
};

struct ReferralReward {
    std::string id;
    std::string role;
    std::string plan;
    std::string duration;
    std::string state;
    std::string holdUntil;
    std::string claimBy;
    std::optional<std::string> startsAt;
    std::optional<std::string> endsAt;
    std::optional<std::string> lastError;

    static ReferralReward decode(const JsonValue& json);
    bool operator==(const ReferralReward&) const = default;
};

struct ReferralWallet {
    bool enabled = false;
    std::string environment;
    std::string code;
    std::string shareUrl;
    bool inviterEligible = false;
    bool canClaim = false;
    std::int64_t slotsUsed = 0;
    std::int64_t successfulInvites = 0;
    std::optional<ReferralAttribution> attribution;
    std::vector<ReferralReward> rewards;
    std::optional<std::string> nextCursor;

    static ReferralWallet decode(const JsonValue& json);
    bool operator==(const ReferralWallet&) const = default;
};

// The answer of every referral POST; nothing of it is read beyond that it decodes.
struct ReferralAcknowledgement {
    std::optional<bool> ok;

    static ReferralAcknowledgement decode(const JsonValue& json);
    bool operator==(const ReferralAcknowledgement&) const = default;
};

struct ReferralPartner {
    std::string id;
    std::string status;
    std::string displayName;
    bool payoutVerified = false;

    static ReferralPartner decode(const JsonValue& json);
    bool operator==(const ReferralPartner&) const = default;
};

// amount / amountScale is the commission in currency; amountScale is the divisor (100 for cents).
struct ReferralCommission {
    std::string id;
    std::string kind;
    std::string state;
    std::string amount;
    std::string currency;
    std::int64_t amountScale = 0;
    std::optional<std::string> usdCents;
    std::string createdAt;

    static ReferralCommission decode(const JsonValue& json);
    bool operator==(const ReferralCommission&) const = default;
};

struct ReferralPayout {
    std::string id;
    std::string state;
    std::string usdCents;
    std::string period;

    static ReferralPayout decode(const JsonValue& json);
    bool operator==(const ReferralPayout&) const = default;
};

// One total per commission state.
struct ReferralCommissionTotal {
    std::string state;
    std::optional<std::string> usdCents;
    std::int64_t count = 0;

    static ReferralCommissionTotal decode(const JsonValue& json);
    bool operator==(const ReferralCommissionTotal&) const = default;
};

// Every member is optional: an empty object is a summary without a partner.
struct ReferralPartnerSummary {
    std::optional<ReferralPartner> partner;
    std::optional<std::string> code;
    std::optional<std::string> shareUrl;
    std::optional<std::vector<ReferralCommission>> entries;
    std::optional<std::vector<ReferralPayout>> payouts;
    std::optional<std::string> nextCursor;
    std::optional<std::string> nextPayoutCursor;
    std::optional<std::vector<ReferralCommissionTotal>> totals;

    static ReferralPartnerSummary decode(const JsonValue& json);
    bool operator==(const ReferralPartnerSummary&) const = default;
};

} // namespace korvel
