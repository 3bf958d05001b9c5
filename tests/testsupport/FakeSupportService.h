#pragma once

#include "platform/json/Json.h"
#include "tests/testsupport/FakeService.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvel::test {

// The support side of the service on a FakeService: tickets per account (create, list, get, reply), each
// write idempotent by "Idempotency-Key" (a repeated key answers with the ticket it made and adds nothing),
// and the diagnostics upload, whose bodies are kept. Requests without credentials get 401
// "account_access_required"; a ticket of another account is "not_found". Dates advance one second per
// change from a fixed instant, written with a fraction of a second when asked. Thread-safe.
class FakeSupportService {
public:
    struct Options {
        bool fractionalSeconds = false;
    };

    explicit FakeSupportService(FakeService& service) : FakeSupportService(service, Options{}) {}
    FakeSupportService(FakeService& service, Options options);

    // Tickets the service holds for the account, as JSON objects in the order they were made.
    std::vector<JsonValue> tickets(const std::string& accountId) const;
    std::size_t ticketCount() const;
    // Adds a ticket of the account as if made elsewhere; returns its id.
    std::string addTicket(const std::string& accountId, const std::string& subject, const std::string& message);
    // Bodies of the diagnostics uploads received.
    std::vector<JsonValue> diagnosticsUploads() const;
    // The next request to (method, path) takes effect at the service, but its answer is lost: 502.
    void loseNextAnswer(const std::string& method, const std::string& path);

    static constexpr const char* ticketsPath = "/v1/support/tickets";
    static constexpr const char* diagnosticsPath = "/v1/tunnel/diagnostics";
    static std::string ticketPath(const std::string& id) { return std::string(ticketsPath) + "/" + id; }
    static std::string messagesPath(const std::string& id) { return ticketPath(id) + "/messages"; }

private:
    struct Ticket {
        std::string accountId;
        JsonValue json;
    };

    FakeAnswer create(const RecordedRequest& request);
    FakeAnswer list(const RecordedRequest& request);
    FakeAnswer get(const RecordedRequest& request);
    FakeAnswer reply(const RecordedRequest& request);
    FakeAnswer upload(const RecordedRequest& request);
    FakeAnswer deliver(const RecordedRequest& request, FakeAnswer answer);
    // Caller holds the mutex.
    std::string nextDate();
    std::string makeTicket(const std::string& accountId, const std::string& subject, const std::string& message);
    Ticket* find(const std::string& id);

    Options options_;
    mutable std::mutex mutex_;
    std::vector<Ticket> tickets_;
    std::map<std::string, std::string> createdByKey_; // "Idempotency-Key" -> ticket id
    std::map<std::string, std::string> repliedByKey_; // "Idempotency-Key" -> ticket id
    std::vector<JsonValue> uploads_;
    std::vector<std::pair<std::string, std::string>> losing_;
    int clock_ = 0;
    int nextId_ = 1;
};

} // namespace korvel::test
