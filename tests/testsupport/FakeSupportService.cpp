/*
 * Answers support and diagnostics requests from memory, behind routes registered on a FakeService.
 * A routed request first runs its handler, which checks headers and body, reads or changes the
 * stored data under the mutex and builds an answer; deliver then sends that answer or puts a 502
 * in its place. Tickets are kept as the finished JSON that answers carry, and two key maps let a
 * repeated write be recognised. One counter dates tickets, replies and uploads, so their dates
 * follow the order in which they took effect.
 */
#include "tests/testsupport/FakeSupportService.h"

#include "platform/text/Text.h"
#include "platform/types/Date.h"
#include "platform/url/URL.h"

#include <algorithm>
#include <cstdio>

namespace korvel::test {

namespace {

// 2026-12-19T05:00:00Z
constexpr double firstDateUnixSeconds = 1797656400;

// An empty header counts the same as an absent one.
bool present(const std::optional<std::string>& value)
{
    return value && !value->empty();
}

// Either the account token alone is enough, or the device id and session token together; a device
// id without its session token is not. Values are not compared with anything, so a test may send
// whatever non-empty text it likes.
bool hasCredentials(const RecordedRequest& request)
{
    return present(request.header("X-Korvel-Account-Token")) ||
           (present(request.header("X-Korvel-Device-Id")) && present(request.header("X-Korvel-Session-Token")));
}

FakeAnswer accessRequired()
{
    return FakeAnswer::error(401, "account_access_required", "Finish account setup before contacting support.");
}

FakeAnswer notFound()
{
    return FakeAnswer::error(404, "not_found", "No such ticket.");
}

// Gives a value only for a JSON object. Malformed text is caught and an array or a bare number is
// dropped, so callers can look up members by name without checking the kind first.
std::optional<JsonValue> jsonBody(const RecordedRequest& request)
{
    try {
        JsonValue body = parseJson(request.body);
        if (body.is_object())
            return body;
    } catch (...) {
    }
    return std::nullopt;
}

// The first item of that name wins. A missing query, a missing item and an item without a value
// all come back as an empty string.
std::string queryItem(const RecordedRequest& request, const std::string& name)
{
    if (!request.query)
        return {};
    // The URL parser wants a whole URL, so the bare query is hung on a placeholder host;
    // "accountId=a1&x=2" then yields "a1" for accountId.
    const auto url = platform::URL::parse("https://service.invalid/?" + *request.query);
    if (!url)
        return {};
    for (const auto& item : url->queryItems()) {
        if (item.name == name)
            return item.value.value_or("");
    }
    return {};
}

// The body, key and account of a write; none, with the service's refusal in `refusal`, when one is missing.
struct Write {
    JsonValue body;
    std::string key;
    std::string accountId;
};
std::optional<Write> readWrite(const RecordedRequest& request, FakeAnswer& refusal)
{
    // Credentials are checked before the body, so a request lacking both gets the 401 and not the
    // 400.
    if (!hasCredentials(request)) {
        refusal = accessRequired();
        return std::nullopt;
    }
    auto body = jsonBody(request);
    const auto key = request.header("Idempotency-Key");
    if (!body || !present(key)) {
        refusal = FakeAnswer::error(400, "invalid_request", "A body and a key are required.");
        return std::nullopt;
    }
    // Must be read before the next line moves the body away.
    std::string accountId = body->value("accountId", std::string());
    return Write{std::move(*body), *key, std::move(accountId)};
}

// "/v1/support/tickets/<id>" or "/v1/support/tickets/<id>/messages" -> <id>
std::string ticketIdOf(const std::string& path)
{
    // The prefix is 19 characters, so the cut at 20 also drops the slash:
    // ".../tickets/ticket-0002/messages" leaves "ticket-0002/messages", whose slash at 11 ends the
    // id. A path without anything after the prefix would make substr throw; the route patterns
    // demand at least one character there.
    std::string rest = path.substr(std::string(FakeSupportService::ticketsPath).size() + 1);
    const auto slash = rest.find('/');
    return slash == std::string::npos ? rest : rest.substr(0, slash);
}

} // namespace

FakeSupportService::FakeSupportService(FakeService& service, Options options) : options_(options)
{
    // The handlers capture this, so the object must outlive any request the service can still
    // route to it. Being an argument, create(r) finishes and releases the mutex before deliver
    // locks it again; the mutex is not recursive, so the two must not nest.
    service.on("POST", ticketsPath, [this](const RecordedRequest& r) { return deliver(r, create(r)); });
    service.on("GET", ticketsPath, [this](const RecordedRequest& r) { return deliver(r, list(r)); });
    service.onPattern("GET", "/v1/support/tickets/[^/]+",
                      [this](const RecordedRequest& r) { return deliver(r, get(r)); });
    service.onPattern("POST", "/v1/support/tickets/[^/]+/messages",
                      [this](const RecordedRequest& r) { return deliver(r, reply(r)); });
    service.on("POST", diagnosticsPath, [this](const RecordedRequest& r) { return deliver(r, upload(r)); });
}

std::vector<JsonValue> FakeSupportService::tickets(const std::string& accountId) const
{
    std::lock_guard lock(mutex_);
    // Copies are handed out, so later replies do not alter what a test already holds.
    std::vector<JsonValue> out;
    for (const auto& ticket : tickets_) {
        if (ticket.accountId == accountId)
            out.push_back(ticket.json);
    }
    return out;
}

std::size_t FakeSupportService::ticketCount() const
{
    std::lock_guard lock(mutex_);
    return tickets_.size();
}

std::string FakeSupportService::addTicket(const std::string& accountId, const std::string& subject,
                                          const std::string& message)
{
    std::lock_guard lock(mutex_);
    // No idempotency key is recorded, so a later create with any key makes a ticket of its own.
    return makeTicket(accountId, subject, message);
}

std::vector<JsonValue> FakeSupportService::diagnosticsUploads() const
{
    std::lock_guard lock(mutex_);
    return uploads_;
}

void FakeSupportService::loseNextAnswer(const std::string& method, const std::string& path)
{
    std::lock_guard lock(mutex_);
    // Entries add up: two calls for the same method and path lose two answers.
    losing_.emplace_back(method, path);
}

// Runs after the handler, so a lost create has still stored its ticket and a retry with the same
// key finds it. A refusal can be lost as well, and uses up the entry just as a success does.
FakeAnswer FakeSupportService::deliver(const RecordedRequest& request, FakeAnswer answer)
{
    std::lock_guard lock(mutex_);
    auto lost = std::find(losing_.begin(), losing_.end(), std::pair(request.method, request.path));
    if (lost == losing_.end())
        return answer;
    losing_.erase(lost);
    return FakeAnswer::error(502, "bad_gateway", "The answer was lost.");
}

std::string FakeSupportService::nextDate()
{
    // The counter moves after use, so the first change gets the fixed instant itself and the
    // second one a second later.
    const Date date = Date::fromUnixSeconds(firstDateUnixSeconds + clock_++);
    if (!options_.fractionalSeconds)
        return text::formatISO8601(date);
    // Six digits, as some services write them.
    std::string whole = text::formatISO8601(date);
    // Swaps the closing Z for the fraction: "05:00:00Z" becomes "05:00:00.250000Z".
    return whole.substr(0, whole.size() - 1) + ".250000Z";
}

std::string FakeSupportService::makeTicket(const std::string& accountId, const std::string& subject,
                                           const std::string& message)
{
    char id[32];
    // Ids run ticket-0001, ticket-0002 and so on; four digits is a minimum width, so number 10000
    // simply grows longer.
    std::snprintf(id, sizeof id, "ticket-%04d", nextId_++);
    // Taken once and used for the ticket and its first message, so a new ticket has equal
    // createdAt and updatedAt and costs one tick of the clock.
    const std::string date = nextDate();
    JsonValue first = JsonValue::object();
    first["id"] = std::string(id) + "-m1";
    first["actor"] = "customer";
    first["body"] = message;
    first["createdAt"] = date;
    JsonValue ticket = JsonValue::object();
    ticket["id"] = id;
    ticket["subject"] = subject;
    ticket["status"] = "open";
    ticket["priority"] = "normal";
    ticket["assigned"] = false;
    ticket["createdAt"] = date;
    ticket["updatedAt"] = date;
    ticket["messages"] = JsonValue::array({first});
    tickets_.push_back(Ticket{accountId, ticket});
    return id;
}

// The pointer leads into tickets_, so it holds only under the mutex and until the next ticket is
// added, which may move the elements.
FakeSupportService::Ticket* FakeSupportService::find(const std::string& id)
{
    auto found = std::find_if(tickets_.begin(), tickets_.end(), [&](const Ticket& t) { return t.json["id"] == id; });
    return found == tickets_.end() ? nullptr : &*found;
}

FakeAnswer FakeSupportService::create(const RecordedRequest& request)
{
    FakeAnswer refusal;
    auto write = readWrite(request, refusal);
    if (!write)
        return refusal;
    const auto& [body, key, accountId] = *write;
    // Credentials alone do not suffice here: a body that names no account gets the same 401.
    if (accountId.empty())
        return accessRequired();

    std::lock_guard lock(mutex_);
    // A known key skips makeTicket, so a retry ignores its own subject and message. If key k1 made
    // ticket-0001 for account a, k1 from a again answers 201 with ticket-0001 as it stands now,
    // while k1 from account b gets the 409 below.
    auto made = createdByKey_.find(key);
    std::string id = made != createdByKey_.end() ? made->second
                                                 : makeTicket(accountId, body.value("subject", std::string()),
                                                              body.value("message", std::string()));
    createdByKey_[key] = id;
    // Looked up only after makeTicket, whose push_back could invalidate an earlier pointer. It
    // cannot be null, as tickets are never removed.
    Ticket* ticket = find(id);
    if (ticket->accountId != accountId)
        return FakeAnswer::error(409, "idempotency_conflict", "Key in use.");
    JsonValue answer = JsonValue::object();
    answer["id"] = id;
    answer["status"] = ticket->json["status"];
    answer["subject"] = ticket->json["subject"];
    answer["createdAt"] = ticket->json["createdAt"];
    answer["ticket"] = ticket->json;
    return FakeAnswer::json(201, answer.dump());
}

FakeAnswer FakeSupportService::list(const RecordedRequest& request)
{
    if (!hasCredentials(request))
        return accessRequired();
    const std::string accountId = queryItem(request, "accountId");
    JsonValue answer = JsonValue::object();
    // Set up front so that an account without tickets gets an empty array and not a missing
    // member.
    answer["tickets"] = JsonValue::array();
    std::lock_guard lock(mutex_);
    for (const auto& ticket : tickets_) {
        if (ticket.accountId == accountId)
            answer["tickets"].push_back(ticket.json);
    }
    return FakeAnswer::json(200, answer.dump());
}

FakeAnswer FakeSupportService::get(const RecordedRequest& request)
{
    if (!hasCredentials(request))
        return accessRequired();
    // Held until the answer is built, because ticket points into shared storage.
    std::lock_guard lock(mutex_);
    Ticket* ticket = find(ticketIdOf(request.path));
    if (!ticket)
        return notFound();
    JsonValue answer = JsonValue::object();
    answer["ticket"] = ticket->json;
    return FakeAnswer::json(200, answer.dump());
}

FakeAnswer FakeSupportService::reply(const RecordedRequest& request)
{
    FakeAnswer refusal;
    auto write = readWrite(request, refusal);
    if (!write)
        return refusal;
    const auto& [body, key, accountId] = *write;
    std::lock_guard lock(mutex_);
    const std::string id = ticketIdOf(request.path);
    Ticket* ticket = find(id);
    // An unknown ticket and a foreign one look alike to the caller. The key is not recorded on
    // this path, so it can still be used for a reply that succeeds.
    if (!ticket || ticket->accountId != accountId)
        return notFound();
    // Reply keys are kept apart from create keys, so one key may serve once for each. A repeat
    // skips the block and answers with the ticket unchanged, its updatedAt included.
    if (!repliedByKey_.contains(key)) {
        repliedByKey_[key] = id;
        auto& messages = ticket->json["messages"];
        const std::string date = nextDate();
        JsonValue message = JsonValue::object();
        // Counted before the push: a ticket starts with message m1, so its first reply becomes m2.
        message["id"] = id + "-m" + std::to_string(messages.size() + 1);
        message["actor"] = "customer";
        message["body"] = body.value("message", std::string());
        message["createdAt"] = date;
        messages.push_back(message);
        ticket->json["updatedAt"] = date;
    }
    JsonValue answer = JsonValue::object();
    answer["ticket"] = ticket->json;
    return FakeAnswer::json(200, answer.dump());
}

FakeAnswer FakeSupportService::upload(const RecordedRequest& request)
{
    // Stricter than the ticket routes: an account token does not help here, and the error code
    // differs too.
    if (!present(request.header("X-Korvel-Device-Id")) || !present(request.header("X-Korvel-Session-Token"))) {
        return FakeAnswer::error(401, "access_required", "A device session is required.");
    }
    auto body = jsonBody(request);
    if (!body)
        return FakeAnswer::error(400, "invalid_request", "The body is not JSON.");
    std::lock_guard lock(mutex_);
    // Uploads use no idempotency key, so sending the same body twice stores it twice. The id is
    // the count after the push, starting at diagnostics-1.
    uploads_.push_back(*body);
    JsonValue answer = JsonValue::object();
    answer["id"] = "diagnostics-" + std::to_string(uploads_.size());
    // Shares the clock with tickets but is written without a fraction whatever the options say.
    answer["createdAt"] = text::formatISO8601(Date::fromUnixSeconds(firstDateUnixSeconds + clock_++));
    return FakeAnswer::json(201, answer.dump());
}

} // namespace korvel::test
