#pragma once

#include "app/copy/AppLanguage.h"
#include "platform/json/Json.h"

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// The referral centre's own text table: one row per key with a text in each interface language, read like
// AppCopy from the "referral" object of each language file. Values the service sends (reward states, partner
// statuses, commission kinds and states, payout states) are keys too.
struct ReferralTextTable {
    static constexpr std::string_view fieldNames[] = {"referral_code_unavailable",
                                                      "referral_link_expired",
                                                      "first_purchase_already_completed",
                                                      "referral_code_provider_unavailable",
                                                      "more",
                                                      "close",
                                                      "title",
                                                      "subtitle",
                                                      "personal",
                                                      "partner",
                                                      "hero",
                                                      "giftRule",
                                                      "conditions",
                                                      "copy",
                                                      "share",
                                                      "code",
                                                      "apply",
                                                      "codeHint",
                                                      "gifts",
                                                      "empty",
                                                      "week",
                                                      "month",
                                                      "refresh",
                                                      "availableFrom",
                                                      "claimBy",
                                                      "starts",
                                                      "ends",
                                                      "delivery",
                                                      "notEligible",
                                                      "used",
                                                      "saved",
                                                      "copied",
                                                      "error",
                                                      "account",
                                                      "terms",
                                                      "commissionRule",
                                                      "commissionDetails",
                                                      "applyPartner",
                                                      "name",
                                                      "website",
                                                      "email",
                                                      "description",
                                                      "accept",
                                                      "submit",
                                                      "application",
                                                      "earnings",
                                                      "noEarnings",
                                                      "payouts",
                                                      "payoutDetails",
                                                      "payoutHint",
                                                      "payee",
                                                      "country",
                                                      "method",
                                                      "bank",
                                                      "details",
                                                      "save",
                                                      "verified",
                                                      "unverified",
                                                      "pending",
                                                      "available",
                                                      "queued",
                                                      "checking",
                                                      "awaiting_user",
                                                      "scheduled",
                                                      "active",
                                                      "consumed",
                                                      "expired",
                                                      "void",
                                                      "approved",
                                                      "rejected",
                                                      "suspended",
                                                      "confirmed",
                                                      "reserved",
                                                      "prepared",
                                                      "paid",
                                                      "awaiting_financial_report",
                                                      "credit",
                                                      "refund",
                                                      "financial_adjustment"};
    static constexpr std::size_t fieldCount = std::size(fieldNames);
    static constexpr std::string_view textSection = "referral";

    std::array<std::string_view, fieldCount> texts{};

    static const ReferralTextTable& forLanguage(AppLanguage language);
    // As AppCopy::decode: every key present, a non-empty text.
    static ReferralTextTable decode(const JsonValue& section);
    // The text of a key; nothing for a key without a row (keys compare exactly).
    std::optional<std::string_view> text(std::string_view key) const;
};

// The text of a key in the interface language in force; a key without a row is returned as it is.
std::string referralText(std::string_view key);
std::string referralText(std::string_view key, AppLanguage language);

// The message of a failed referral request: the service's own error codes that have a row get their text,
// every other failure the "error" text. The service's message is never shown.
std::string referralErrorText(const std::exception_ptr& error);
std::string referralErrorText(const std::exception_ptr& error, AppLanguage language);

} // namespace korvel
