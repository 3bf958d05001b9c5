#pragma once

#include "platform/json/Json.h"
#include "tests/testsupport/FakeService.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvel::test {

// The account side of the service on a FakeService: anonymous accounts (idempotent by "Idempotency-Key"),
// sign-in with the account ID and recovery key (which ends the account's other sessions), device registration
// with the requested session token, account deletion, session revocation, entitlement (refused with 401
// "access_required" for an unknown session), service status, node lists, client release and experience, and
// the dedicated-IP and private-IP status documents. Tests change an answer with FakeService::enqueue or a
// later route, or change the documents below. Thread-safe.
class FakeAccountService {
public:
    explicit FakeAccountService(FakeService& service);

    struct Account {
        std::string accountId;
        std::string appStoreAccountToken;
        std::string accountAccessToken;
    };

    // Distinct accounts the service created, and device sessions it issued and still honours.
    std::size_t accountCount() const;
    std::size_t registeredDeviceCount() const;
    std::size_t liveSessionCount() const;
    std::size_t liveSessionCount(const std::string& accountId) const;
    std::vector<Account> accounts() const;
    // Whether the service still knows the account (a deletion forgets it).
    bool hasAccount(const std::string& accountId) const;
    // The recovery key the service holds for the account, as its recovery kit would show it and the sign-in takes
    // it (this service takes the account's access token for it); empty for an account it does not know.
    std::string recoveryKey(const std::string& accountId) const;
    // Whether the session token is a live device session of the account.
    bool honoursSession(const std::string& accountId, const std::string& sessionToken) const;
    // The refund action deletions answer with; null (the default) for none.
    void setDeletionRefundAction(JsonValue action);
    // Forgets a session as the service would after the device was removed: its calls get 401.
    void dropSession(const std::string& sessionToken);
    // The next request to (method, path) takes effect at the service, but its answer is lost: 502.
    void loseNextAnswer(const std::string& method, const std::string& path);
    // What the deletion route answers, for a route of the same path that stands in front of it.
    FakeAnswer answerDeletion(const RecordedRequest& request) { return deliver(request, deleteAccount(request)); }

    // The documents served; replaced whole by the setters.
    void setNodes(JsonValue nodes);
    void setRelease(JsonValue release);
    void setExperience(JsonValue experience);
    void setDedicatedIPStatus(JsonValue status);
    void setPrivateIPStatus(JsonValue status);

    static JsonValue entitlementJson(const std::string& accountId);
    static JsonValue serviceStatusJson(const std::string& accountId);
    static JsonValue releaseJson(bool updateRequired = false, bool connectionReady = true);
    static JsonValue experienceJson(const std::string& locale = "en");
    // One node of a region in the node list.
    static JsonValue node(const std::string& id, const std::string& region, const std::string& city,
                          const std::string& countryCode, const std::string& status,
                          std::optional<std::int64_t> latencyMs = std::nullopt);
    static JsonValue notEntitledDedicatedIPStatus();
    static JsonValue privateIPStatusJson(bool ready, const std::string& region = "tokyo");

private:
    void replace(JsonValue& document, JsonValue value);
    // The answer, or 502 when this answer is to be lost.
    FakeAnswer deliver(const RecordedRequest& request, FakeAnswer answer);
    FakeAnswer createAccount(const RecordedRequest& request);
    FakeAnswer registerDevice(const RecordedRequest& request);
    // Sign-in with the account ID and recovery key: the account's other sessions end.
    FakeAnswer restore(const RecordedRequest& request);
    // Deletion, idempotent by "Idempotency-Key"; an unknown account is "not_found".
    FakeAnswer deleteAccount(const RecordedRequest& request);
    FakeAnswer entitlement(const RecordedRequest& request);

    FakeService& service_;
    mutable std::mutex mutex_;
    std::map<std::string, Account> accountsByKey_;
    std::map<std::string, std::string> sessions_; // session token -> account ID
    std::size_t devices_ = 0;
    std::vector<std::pair<std::string, std::string>> losing_;
    JsonValue nodes_;
    JsonValue release_;
    JsonValue experience_;
    JsonValue dedicatedIPStatus_;
    JsonValue privateIPStatus_;
    JsonValue deletionRefundAction_;
    std::map<std::string, FakeAnswer> deletionAnswers_;
};

} // namespace korvel::test
