/*
 * Answers the account service's HTTP routes from in-memory state, so that a client can run
 * sign-up, sign-in, device registration and deletion against it. The constructor hangs the route
 * handlers on the FakeService; they share the accounts, sessions and served documents with the
 * test-facing methods, under one mutex. Account creation, registration, restore and deletion build
 * their answer first and then pass it through deliver, which may swap it for a 502. A session has
 * to be registered before the entitlement route will answer for its account.
 */
#include "tests/testsupport/FakeAccountService.h"

#include <algorithm>
#include <regex>

namespace korvel::test {

namespace {

// The account ID of "/v1/accounts/<id>/..." (still percent-encoded).
std::string accountOfPath(const std::string& path)
{
    // regex_match has to match the whole path, so a slash must follow the ID:
    // /v1/accounts/a1/nodes gives a1, while /v1/accounts/a1 gives an empty string.
    static const std::regex pattern("/v1/accounts/([^/]+)/.*");
    std::smatch match;
    return std::regex_match(path, match, pattern) ? match[1].str() : std::string();
}

} // namespace

// The handlers registered here capture this, so the object must stay at the same address and
// outlive any request that service_ routes to it. The documents start with two healthy nodes, no
// required update and neither IP product held.
FakeAccountService::FakeAccountService(FakeService& service)
    : service_(service), nodes_({node("n-tokyo", "tokyo", "Tokyo", "JP", "healthy", 40),
                                 node("n-london", "london", "London", "GB", "healthy", 90)}),
      release_(releaseJson()), experience_(experienceJson()), dedicatedIPStatus_(notEntitledDedicatedIPStatus()),
      privateIPStatus_(privateIPStatusJson(false))
{
    // createAccount finishes and releases mutex_ before deliver takes it again; std::mutex is not
    // recursive, so deliver must not be called with the lock held. It also means that the change
    // has been made even if the answer is then lost.
    service_.on("POST", "/v1/accounts", [this](const RecordedRequest& r) { return deliver(r, createAccount(r)); });
    service_.on("POST", "/v1/devices", [this](const RecordedRequest& r) { return deliver(r, registerDevice(r)); });
    service_.on("POST", "/v1/accounts/restore", [this](const RecordedRequest& r) { return deliver(r, restore(r)); });
    service_.onPattern("DELETE", "/v1/accounts/[^/]+",
                       [this](const RecordedRequest& r) { return deliver(r, deleteAccount(r)); });
    // Erasing an unknown token does nothing and the answer is the same, so a revocation can be
    // repeated. This route does not pass through deliver, so loseNextAnswer has no effect on it.
    service_.on("POST", "/v1/device-sessions/revoke", [this](const RecordedRequest& r) {
        std::lock_guard lock(mutex_);
        sessions_.erase(r.header("X-Korvel-Session-Token").value_or(""));
        return FakeAnswer::json(200, R"({"revoked":true})");
    });
    service_.onPattern("GET", "/v1/accounts/[^/]+/entitlement",
                       [this](const RecordedRequest& r) { return entitlement(r); });
    service_.onPattern("GET", "/v1/accounts/[^/]+/service-status", [](const RecordedRequest& r) {
        return FakeAnswer::json(200, serviceStatusJson(accountOfPath(r.path)).dump());
    });
    // One handler serves both the per-account and the general list. It reads nodes_ at request
    // time, so later answers show a setNodes call.
    auto nodeList = [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        return FakeAnswer::json(200, JsonValue{{"nodes", nodes_}}.dump());
    };
    service_.onPattern("GET", "/v1/accounts/[^/]+/nodes", nodeList);
    service_.on("GET", "/v1/nodes", nodeList);
    service_.on("GET", "/v1/client/releases", [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        return FakeAnswer::json(200, JsonValue{{"release", release_}}.dump());
    });
    service_.on("GET", "/v1/client/experience", [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        return FakeAnswer::json(200, experience_.dump());
    });
    service_.on("POST", "/v1/dedicated-ip/status", [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        return FakeAnswer::json(200, dedicatedIPStatus_.dump());
    });
    service_.on("POST", "/v1/private-ip/status", [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        return FakeAnswer::json(200, privateIPStatus_.dump());
    });
}

// The body's account details are stored only when the key is new. If k1 created account a1, a
// second request with k1 and a body naming a2 is still answered with a1's ID and tokens, and
// accountCount does not grow.
FakeAnswer FakeAccountService::createAccount(const RecordedRequest& request)
{
    auto body = parseJson(request.body);
    std::string key = request.header("Idempotency-Key").value_or("");
    std::lock_guard lock(mutex_);
    auto found = accountsByKey_.find(key);
    if (found == accountsByKey_.end()) {
        Account account{body["accountId"].get<std::string>(), body["appStoreAccountToken"].get<std::string>(),
                        body["accountAccessToken"].get<std::string>()};
        found = accountsByKey_.emplace(key, account).first;
    }
    const Account& account = found->second;
    JsonValue reply{{"accountId", account.accountId},
                    {"appStoreAccountToken", account.appStoreAccountToken},
                    {"accountAccessToken", account.accountAccessToken},
                    {"entitlement", entitlementJson(account.accountId)}};
    return FakeAnswer::json(201, reply.dump());
}

// Scans the accounts, since the map is keyed by idempotency key and not by account ID. A wrong
// recovery key and an unknown ID get the same 404. Success issues no session: the device has to be
// registered afterwards, because a session opened before the restore is ended by it.
FakeAnswer FakeAccountService::restore(const RecordedRequest& request)
{
    auto body = parseJson(request.body);
    std::string supportCode = body["supportCode"].get<std::string>();
    std::string recoveryKey = body["recoveryKey"].get<std::string>();
    std::lock_guard lock(mutex_);
    for (const auto& [key, account] : accountsByKey_) {
        if (account.accountId != supportCode || account.accountAccessToken != recoveryKey)
            continue;
        // The account moves to the signing-in device: every session it had ends.
        std::erase_if(sessions_, [&](const auto& session) { return session.second == account.accountId; });
        JsonValue reply{{"accountId", account.accountId},
                        {"appStoreAccountToken", account.appStoreAccountToken},
                        {"accountAccessToken", account.accountAccessToken}};
        return FakeAnswer::json(200, reply.dump());
    }
    return FakeAnswer::error(404, "account_not_found", "No account matches these details.");
}

// Removes the account and its sessions, and keeps the answer for a repeat of the same key. With
// key d1, the first request deletes and gets 200, a retry with d1 gets that same 200, and a
// request with a new key gets 404.
FakeAnswer FakeAccountService::deleteAccount(const RecordedRequest& request)
{
    static const std::regex pattern("/v1/accounts/([^/]+)");
    std::smatch match;
    std::regex_match(request.path, match, pattern);
    const std::string accountId = match[1].str();
    const std::string key = request.header("Idempotency-Key").value_or("");
    std::lock_guard lock(mutex_);
    // This has to come before the account lookup: after a successful deletion the account is gone,
    // and a retry would fall into the 404 below.
    if (auto answered = deletionAnswers_.find(key); !key.empty() && answered != deletionAnswers_.end()) {
        return answered->second;
    }
    auto found = std::find_if(accountsByKey_.begin(), accountsByKey_.end(),
                              [&](const auto& entry) { return entry.second.accountId == accountId; });
    if (found == accountsByKey_.end())
        return FakeAnswer::error(404, "not_found", "The account was not found.");
    // The creation key goes with the entry, so a later sign-up with that key makes a new account
    // instead of replaying the deleted one.
    accountsByKey_.erase(found);
    std::erase_if(sessions_, [&](const auto& session) { return session.second == accountId; });
    JsonValue reply{{"deleted", true}};
    if (!deletionRefundAction_.is_null())
        reply["appStoreRefundAction"] = deletionRefundAction_;
    FakeAnswer answer = FakeAnswer::json(200, reply.dump());
    // The stored answer holds the refund action of this moment; changing the action later does not
    // alter a replay. Without a key nothing is stored, and a second deletion gets 404.
    if (!key.empty())
        deletionAnswers_[key] = answer;
    return answer;
}

bool FakeAccountService::hasAccount(const std::string& accountId) const
{
    std::lock_guard lock(mutex_);
    return std::any_of(accountsByKey_.begin(), accountsByKey_.end(),
                       [&](const auto& entry) { return entry.second.accountId == accountId; });
}

std::string FakeAccountService::recoveryKey(const std::string& accountId) const
{
    std::lock_guard lock(mutex_);
    for (const auto& [key, account] : accountsByKey_)
        if (account.accountId == accountId)
            return account.accountAccessToken;
    return {};
}

bool FakeAccountService::honoursSession(const std::string& accountId, const std::string& sessionToken) const
{
    std::lock_guard lock(mutex_);
    const auto session = sessions_.find(sessionToken);
    return session != sessions_.end() && session->second == accountId;
}

void FakeAccountService::setDeletionRefundAction(JsonValue action)
{
    std::lock_guard lock(mutex_);
    deletionRefundAction_ = std::move(action);
}

FakeAnswer FakeAccountService::registerDevice(const RecordedRequest& request)
{
    auto body = parseJson(request.body);
    std::string account = body["accountId"].get<std::string>();
    std::string token = body["requestedSessionToken"].get<std::string>();
    std::lock_guard lock(mutex_);
    ++devices_;
    // Registering a token again replaces its account instead of adding a session, while devices_
    // still goes up: on a fresh service, two registrations of one token leave
    // registeredDeviceCount at 2 and liveSessionCount at 1.
    sessions_[token] = account;
    JsonValue reply{{"deviceId", "dev-" + std::to_string(devices_)},
                    {"accountId", account},
                    {"sessionId", "session-" + std::to_string(devices_)},
                    {"sessionToken", token}};
    return FakeAnswer::json(201, reply.dump());
}

// The token must be live and belong to the account in the path; a session of another account is
// refused just like an unknown one.
FakeAnswer FakeAccountService::entitlement(const RecordedRequest& request)
{
    std::string account = accountOfPath(request.path);
    std::lock_guard lock(mutex_);
    auto session = sessions_.find(request.header("X-Korvel-Session-Token").value_or(""));
    if (session == sessions_.end() || session->second != account) {
        return FakeAnswer::error(401, "access_required", "The device session is not valid.");
    }
    return FakeAnswer::json(200, entitlementJson(account).dump());
}

// Losing an answer touches just the reply, as the caller has already applied the request. After
// loseNextAnswer for POST /v1/accounts, a sign-up with key k1 creates the account and gets 502,
// and a retry with k1 gets 201 with the same account.
FakeAnswer FakeAccountService::deliver(const RecordedRequest& request, FakeAnswer answer)
{
    std::lock_guard lock(mutex_);
    auto lost = std::find(losing_.begin(), losing_.end(), std::pair(request.method, request.path));
    if (lost == losing_.end())
        return answer;
    // Each entry is used up by one request, so asking twice for the same method and path loses two
    // answers.
    losing_.erase(lost);
    return FakeAnswer::error(502, "bad_gateway", "The answer was lost.");
}

// The path is compared literally with the request's, so a deletion needs its full path, such as
// /v1/accounts/a1, and not the route pattern. An entry for a route that does not use deliver stays
// in losing_ unused.
void FakeAccountService::loseNextAnswer(const std::string& method, const std::string& path)
{
    std::lock_guard lock(mutex_);
    losing_.emplace_back(method, path);
}

std::size_t FakeAccountService::accountCount() const
{
    std::lock_guard lock(mutex_);
    return accountsByKey_.size();
}

std::size_t FakeAccountService::registeredDeviceCount() const
{
    std::lock_guard lock(mutex_);
    return devices_;
}

std::size_t FakeAccountService::liveSessionCount(const std::string& accountId) const
{
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(sessions_.begin(), sessions_.end(),
                                                  [&](const auto& session) { return session.second == accountId; }));
}

std::size_t FakeAccountService::liveSessionCount() const
{
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

// The copies come in the order of the idempotency keys, not of creation.
std::vector<FakeAccountService::Account> FakeAccountService::accounts() const
{
    std::lock_guard lock(mutex_);
    std::vector<Account> out;
    for (const auto& [key, account] : accountsByKey_)
        out.push_back(account);
    return out;
}

void FakeAccountService::dropSession(const std::string& sessionToken)
{
    std::lock_guard lock(mutex_);
    sessions_.erase(sessionToken);
}

// The document must be one of this object's own members, because mutex_ guards those alone. The
// lock is taken here, so callers must not hold it.
void FakeAccountService::replace(JsonValue& document, JsonValue value)
{
    std::lock_guard lock(mutex_);
    document = std::move(value);
}

void FakeAccountService::setNodes(JsonValue nodes)
{
    replace(nodes_, std::move(nodes));
}

void FakeAccountService::setRelease(JsonValue release)
{
    replace(release_, std::move(release));
}

void FakeAccountService::setExperience(JsonValue experience)
{
    replace(experience_, std::move(experience));
}

void FakeAccountService::setDedicatedIPStatus(JsonValue status)
{
    replace(dedicatedIPStatus_, std::move(status));
}

void FakeAccountService::setPrivateIPStatus(JsonValue status)
{
    replace(privateIPStatus_, std::move(status));
}

JsonValue FakeAccountService::entitlementJson(const std::string& accountId)
{
    return JsonValue{
        {"accountId", accountId}, {"plan", "plus"}, {"status", "active"}, {"deviceLimit", 5}, {"source", "trial"}};
}

JsonValue FakeAccountService::serviceStatusJson(const std::string& accountId)
{
    return JsonValue{{"accountId", accountId},
                     {"serviceCredit", {{"available", false}, {"status", "none"}}},
                     {"refund", {{"status", "none"}}},
                     {"support", {{"canSendDiagnostics", true}, {"privacy", "redacted"}}}};
}

// connectionReady changes that one flag; the other two runtime flags stay true, so a test can make
// the connection unready on its own.
JsonValue FakeAccountService::releaseJson(bool updateRequired, bool connectionReady)
{
    return JsonValue{
        {"platform", "macos"},
        {"version", "1.2.0"},
        {"updateRequired", updateRequired},
        {"releaseNotes", JsonValue::array()},
        {"runtime", {{"packetTunnelReady", true}, {"signedCoreReady", true}, {"connectionReady", connectionReady}}},
        {"urls", JsonValue::object()}};
}

JsonValue FakeAccountService::experienceJson(const std::string& locale)
{
    auto evidence = [](const char* state) {
        return JsonValue{{"state", state}, {"publicLabel", "label"}, {"releaseBlocked", false}};
    };
    return JsonValue{{"locale", locale},
                     {"platform", "macos"},
                     {"brand", "korvelVPN"},
                     {"trialHours", 72},
                     {"journey", JsonValue::array()},
                     {"trustMarks", JsonValue::array({"no_logs"})},
                     {"claimEvidence",
                      {{"restrictedNetwork", evidence("verified")},
                       {"leakProtection", evidence("verified")},
                       {"noLogPosture", evidence("monitored")},
                       {"appReviewBaseline", evidence("verified")}}},
                     {"careActions", JsonValue::array({"support"})},
                     {"links",
                      {{"download", "https://korvel.example.net/d"},
                       {"pricing", "https://korvel.example.net/p"},
                       {"support", "https://korvel.example.net/s"},
                       {"refund", "https://korvel.example.net/r"},
                       {"privacy", "https://korvel.example.net/privacy"}}},
                     {"release", {{"version", "1.2.0"}, {"updateRequired", false}, {"actionLabel", "Update"}}}};
}

JsonValue FakeAccountService::node(const std::string& id, const std::string& region, const std::string& city,
                                   const std::string& countryCode, const std::string& status,
                                   std::optional<std::int64_t> latencyMs)
{
    JsonValue out{{"id", id}, {"region", region}, {"city", city}, {"countryCode", countryCode}, {"status", status}};
    // A node without a latency has no latencyMs key at all, rather than a null or 0.
    if (latencyMs)
        out["latencyMs"] = *latencyMs;
    return out;
}

JsonValue FakeAccountService::notEntitledDedicatedIPStatus()
{
    return JsonValue{{"schemaVersion", 2},
                     {"feature", "dedicated_ip"},
                     {"state", "not_entitled"},
                     {"locationLocked", false},
                     {"privacy", {{"crowdAnonymity", "single_account_exit"}, {"customerDisclosureRequired", true}}}};
}

// The ready flag drives eligibility, state and the presence of the assignment together, so that
// they agree. With false the document says not_eligible and not_purchased, and region is ignored.
JsonValue FakeAccountService::privateIPStatusJson(bool ready, const std::string& region)
{
    JsonValue out{{"schemaVersion", 1},
                  {"feature", "private_ip"},
                  {"productKind", "exclusive_ip"},
                  {"baseMembershipRequired", true},
                  {"eligibility", ready ? "eligible" : "not_eligible"},
                  {"state", ready ? "ready" : "not_purchased"}};
    if (ready) {
        out["assignment"] = {{"ipv4", "203.0.113.7"}, {"paidUntil", "2099-01-01T00:00:00.000Z"}, {"region", region}};
    }
    return out;
}

} // namespace korvel::test
