/*
 * Plays the referral and partner side of the service from configured options plus what clients
 * have posted so far. The constructor puts its handlers on the given FakeService; they turn away a
 * caller through refusal() first, then build a document with wallet() or summary(), or record a
 * posted body and change the state. Posts show up in later reads: a claim closes canClaim, an
 * application makes the partner summary appear, payout details mark it verified. That state is
 * shared between server threads under mutex_. The handlers keep a pointer to this object, so the
 * service has to stop before it is destroyed.
 */
#include "tests/testsupport/FakeReferralService.h"

#include "platform/url/URL.h"

#include <algorithm>
#include <cctype>

namespace korvel::test {

namespace {

// A repeated parameter keeps its last value, and one without a value reads as empty text. A query
// that cannot be parsed counts as no parameters at all.
std::map<std::string, std::string> queryOf(const RecordedRequest& request)
{
    std::map<std::string, std::string> items;
    if (!request.query)
        return items;
    // The parser is given a complete URL, so the bare query is hung on a placeholder host that is
    // not contacted.
    const auto url = platform::URL::parse("https://service.invalid/?" + *request.query);
    if (!url)
        return items;
    for (const auto& item : url->queryItems())
        items[item.name] = item.value.value_or("");
    return items;
}

// One page of a list: the cursor is the index of the first item; the next cursor is absent on the last page.
void page(JsonValue& out, const std::vector<JsonValue>& items, std::size_t pageSize,
          const std::optional<std::string>& cursor, const char* listKey, const char* cursorKey)
{
    // With five items and a page size of 2, cursor "2" lists items 2 and 3 and hands out "4";
    // cursor "4" lists the last item and hands out none. Anything but digits starts from the
    // beginning.
    std::size_t start = 0;
    // The clamp turns a cursor past the end into an empty page: "9" on five items starts at 5.
    if (cursor && !cursor->empty() && std::all_of(cursor->begin(), cursor->end(), ::isdigit))
        start = std::min<std::size_t>(std::stoul(*cursor), items.size());
    JsonValue list = JsonValue::array();
    for (std::size_t i = start; i < std::min(items.size(), start + pageSize); ++i)
        list.push_back(items[i]);
    out[listKey] = list;
    // Strictly less, so a list that ends exactly with this page offers no cursor to an empty one.
    if (start + pageSize < items.size())
        out[cursorKey] = std::to_string(start + pageSize);
}

std::optional<std::string> value(const std::map<std::string, std::string>& query, const std::string& key)
{
    // Keeps an absent parameter (none) apart from one that was sent empty.
    auto found = query.find(key);
    return found == query.end() ? std::nullopt : std::optional(found->second);
}

std::string uppercased(std::string text)
{
    // The cast matters: toupper is undefined for a negative char, which a non-ASCII byte can be.
    for (char& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

FakeReferralService::FakeReferralService(FakeService& service, Options options) : options_(std::move(options))
{
    service.on("GET", "/v1/referrals/me", [this](const RecordedRequest& request) {
        const auto query = queryOf(request);
        // A missing accountId is checked as empty text, which is refused with 403 when the options
        // name an account. The lock is left to wallet(), since mutex_ cannot be taken twice by one
        // thread.
        if (auto refused = refusal(request, value(query, "accountId").value_or("")))
            return *refused;
        return FakeAnswer::json(200, wallet(query).dump());
    });
    service.on("GET", "/v1/partners/summary", [this](const RecordedRequest& request) {
        const auto query = queryOf(request);
        if (auto refused = refusal(request, value(query, "accountId").value_or("")))
            return *refused;
        return FakeAnswer::json(200, summary(query).dump());
    });
    // Wraps what the POST routes share: parse, refuse, record, apply. The returned handler
    // outlives the constructor, so it copies path and apply instead of referring to them.
    const auto post = [this](std::string path, auto apply) {
        return [this, path, apply](const RecordedRequest& request) {
            JsonValue body;
            try {
                body = parseJson(request.body);
            } catch (...) {
                return FakeAnswer::error(400, "invalid_request", "The body is not JSON.");
            }
            if (auto refused = refusal(request, body.value("accountId", std::string())))
                return *refused;
            // Held while apply runs, so the apply functions touch the state directly and must not
            // call wallet(), summary() or the public getters, which lock again.
            std::lock_guard lock(mutex_);
            // Recorded before apply decides, so posted() also lists a claim that was answered with
            // 409, but no body that failed to parse or was refused.
            posted_[path].push_back(body);
            return apply(body);
        };
    };
    service.on("POST", "/v1/attributions/claim", post("/v1/attributions/claim", [this](const JsonValue& body) {
                   // Only the sent code is raised to upper case: "friend7" matches the entry
                   // "FRIEND7", while an entry written in lower case would match nothing.
                   const std::string code = uppercased(body.value("code", std::string()));
                   if (std::find(options_.claimableCodes.begin(), options_.claimableCodes.end(), code) ==
                       options_.claimableCodes.end())
                       return FakeAnswer::error(409, "referral_code_unavailable", "No such code.");
                   attribution_ = code;
                   return FakeAnswer::json(200, R"({"ok":true})");
               }));
    service.on("POST", "/v1/partners/apply", post("/v1/partners/apply", [this](const JsonValue& body) {
                   // Applying again replaces the partner but leaves payout details already stored.
                   partner_ = JsonValue{{"id", "partner-1"},
                                        {"status", options_.partnerStatusAfterApplying},
                                        {"displayName", body.value("displayName", std::string())},
                                        {"payoutVerified", false}};
                   return FakeAnswer::json(200, R"({"ok":true})");
               }));
    service.on("POST", "/v1/partners/payout-details",
               post("/v1/partners/payout-details", [this](const JsonValue& body) {
                   // Having applied is enough here; the partner's status is not looked at.
                   if (!partner_)
                       return FakeAnswer::error(403, "not_a_partner", "Apply first.");
                   payoutDetails_ = body;
                   return FakeAnswer::json(200, "{}");
               }));
}

std::optional<FakeAnswer> FakeReferralService::refusal(const RecordedRequest& request,
                                                       const std::string& accountId) const
{
    // Either the account token alone or the device id together with the session token will do. An
    // empty header counts as missing, and the values themselves are not compared with anything.
    const bool signedIn = request.header("X-Korvel-Account-Token").value_or("") != "" ||
                          (request.header("X-Korvel-Device-Id").value_or("") != "" &&
                           request.header("X-Korvel-Session-Token").value_or("") != "");
    if (!signedIn)
        return FakeAnswer::error(401, "unauthorized", "Sign in first.");
    if (!options_.accountId.empty() && accountId != options_.accountId)
        return FakeAnswer::error(403, "forbidden", "Another account.");
    return std::nullopt;
}

JsonValue FakeReferralService::wallet(const std::map<std::string, std::string>& query) const
{
    std::lock_guard lock(mutex_);
    // The slot and invite counts are fixed and do not follow the configured rewards.
    JsonValue out{{"enabled", true},          {"environment", value(query, "environment").value_or("")},
                  {"code", options_.ownCode}, {"shareUrl", options_.shareUrl},
                  {"inviterEligible", true},  {"canClaim", !attribution_.has_value()},
                  {"slotsUsed", 1},           {"successfulInvites", 1}};
    // Without a claim the key is still there, holding null.
    out["attribution"] = attribution_ ? JsonValue{{"code", *attribution_}} : JsonValue(nullptr);
    page(out, options_.rewards, options_.pageSize, value(query, "cursor"), "rewards", "nextCursor");
    return out;
}

JsonValue FakeReferralService::summary(const std::map<std::string, std::string>& query) const
{
    std::lock_guard lock(mutex_);
    JsonValue out = JsonValue::object();
    // Before an application the answer is an empty object, not an error.
    if (!partner_)
        return out;
    JsonValue partner = *partner_;
    // Worked out on a copy at each read, so details posted after the application show up without
    // touching partner_.
    partner["payoutVerified"] = payoutDetails_.has_value();
    out["partner"] = partner;
    out["code"] = "PARTNER-" + options_.ownCode;
    out["shareUrl"] = "https://korvelvpn.com/p/" + options_.ownCode;
    out["totals"] = options_.totals;
    page(out, options_.entries, options_.pageSize, value(query, "cursor"), "entries", "nextCursor");
    // Entries and payouts advance separately, by "cursor" and "payoutCursor", so a client can turn
    // the pages of one list while the other stays.
    JsonValue payouts = JsonValue::object();
    page(payouts, options_.payouts, options_.pageSize, value(query, "payoutCursor"), "payouts", "nextPayoutCursor");
    out["payouts"] = payouts["payouts"];
    // Copied only when present, so the last page has no such key instead of a null one.
    if (payouts.contains("nextPayoutCursor"))
        out["nextPayoutCursor"] = payouts["nextPayoutCursor"];
    return out;
}

JsonValue FakeReferralService::reward(std::string id, std::string state, std::string plan, std::string duration)
{
    // Role and dates are the same for every reward; tests vary id, state, plan and duration.
    return JsonValue{{"id", std::move(id)},
                     {"role", "invitee"},
                     {"plan", std::move(plan)},
                     {"duration", std::move(duration)},
                     {"state", std::move(state)},
                     {"holdUntil", "2026-12-20T10:00:00.000Z"},
                     {"claimBy", "2027-01-20T10:00:00.000Z"}};
}

JsonValue FakeReferralService::commission(std::string id, std::string amount, std::int64_t scale, std::string currency)
{
    // The amount travels as text while its scale is a number.
    return JsonValue{{"id", std::move(id)},
                     {"kind", "credit"},
                     {"state", "confirmed"},
                     {"amount", std::move(amount)},
                     {"currency", std::move(currency)},
                     {"amountScale", scale},
                     {"createdAt", "2026-11-02T08:30:00.250Z"}};
}

JsonValue FakeReferralService::payout(std::string id, std::string usdCents, std::string period)
{
    return JsonValue{
        {"id", std::move(id)}, {"state", "paid"}, {"usdCents", std::move(usdCents)}, {"period", std::move(period)}};
}

std::vector<JsonValue> FakeReferralService::posted(const std::string& path) const
{
    // Hands out a copy, in order of arrival, that stays unchanged while further requests come in.
    // A path without posts gives an empty list.
    std::lock_guard lock(mutex_);
    auto found = posted_.find(path);
    return found == posted_.end() ? std::vector<JsonValue>{} : found->second;
}

std::optional<std::string> FakeReferralService::attribution() const
{
    std::lock_guard lock(mutex_);
    return attribution_;
}

std::optional<JsonValue> FakeReferralService::payoutDetails() const
{
    std::lock_guard lock(mutex_);
    return payoutDetails_;
}

} // namespace korvel::test
