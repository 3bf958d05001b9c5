#pragma once

#include "platform/json/Json.h"
#include "tests/testsupport/FakeService.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvel::test {

// The referral and partner endpoints of the service on a FakeService, with a little state of their own: the
// wallet's rewards and the partner's entries and payouts in pages (a cursor is the index of the page),
// claims of known codes recorded as the account's attribution, an application that makes the account an
// approved partner, and payout details kept. Requests of another account or without credentials are refused.
class FakeReferralService {
public:
    struct Options {
        // Empty: whichever account signs in (a world of one person).
        std::string accountId = "acct-1";
        std::string ownCode = "OWN42";
        std::string shareUrl = "https://korvelvpn.com/r/OWN42";
        std::vector<std::string> claimableCodes{"FRIEND7"};
        std::size_t pageSize = 2;
        std::vector<JsonValue> rewards; // ReferralReward objects
        std::vector<JsonValue> entries; // ReferralCommission objects
        std::vector<JsonValue> payouts; // ReferralPayout objects
        std::vector<JsonValue> totals;  // ReferralCommissionTotal objects
        std::string partnerStatusAfterApplying = "approved";
    };

    FakeReferralService(FakeService& service, Options options);

    // A reward object as the service writes it.
    static JsonValue reward(std::string id, std::string state, std::string plan = "standard",
                            std::string duration = "P1W");
    static JsonValue commission(std::string id, std::string amount, std::int64_t scale = 100,
                                std::string currency = "USD");
    static JsonValue payout(std::string id, std::string usdCents, std::string period);

    // Bodies of the POSTs received, per path.
    std::vector<JsonValue> posted(const std::string& path) const;
    std::optional<std::string> attribution() const;
    std::optional<JsonValue> payoutDetails() const;

private:
    JsonValue wallet(const std::map<std::string, std::string>& query) const;
    JsonValue summary(const std::map<std::string, std::string>& query) const;
    std::optional<FakeAnswer> refusal(const RecordedRequest& request, const std::string& accountId) const;

    Options options_;
    mutable std::mutex mutex_;
    std::optional<std::string> attribution_;
    std::optional<JsonValue> partner_;
    std::optional<JsonValue> payoutDetails_;
    std::map<std::string, std::vector<JsonValue>> posted_;
};

} // namespace korvel::test
