/*
 * Serves scripted HTTPS answers on loopback and keeps a log of what was asked. The constructor
 * loads the certificate, binds the port and returns once the accept loop runs on its own thread.
 * From there handle() turns each library request into a RecordedRequest, answerRecorded() logs it
 * and picks the answer, and handle() writes that back. answerWithoutNetwork() enters at the same
 * middle step, so both ways share routes, queues and log. mutex_ guards these along with the
 * holds, but is released before a route's handler runs.
 */
#include "tests/testsupport/FakeService.h"

#include "platform/log/Milestones.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <QByteArray>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <stdexcept>

namespace korvel::test {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // Given both ends of both ranges, std::equal also compares the lengths, so a name does not
    // match a longer one that starts with it.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

bool methodMatches(const std::string& routeMethod, const std::string& method)
{
    // Apart from "*", the method must match in case too: "get" does not match "GET".
    return routeMethod == "*" || routeMethod == method;
}

} // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

FakeAnswer FakeAnswer::json(int status, std::string body)
{
    FakeAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

FakeAnswer FakeAnswer::error(int status, std::string code, std::string message)
{
    nlohmann::json body = {{"error", std::move(code)}, {"message", std::move(message)}};
    return json(status, body.dump());
}

FakeAnswer FakeAnswer::redirect(int status, std::string location)
{
    FakeAnswer answer;
    answer.status = status;
    answer.headers.emplace_back("Location", std::move(location));
    answer.contentType = "text/plain";
    answer.body = "moved";
    return answer;
}

FakeService::FakeService() : FakeService(Options{}) {}

FakeService::FakeService(Options options)
    : certificates_(options.certificates ? std::move(*options.certificates) : TestCertificates::generate()),
      keyId_(std::move(options.keyId))
{
    // The BIO reads straight from the string without copying it, so it is freed only after the PEM
    // has been parsed.
    BIO* certBio =
        BIO_new_mem_buf(certificates_.serverCertificatePem.data(), int(certificates_.serverCertificatePem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    BIO* keyBio =
        BIO_new_mem_buf(certificates_.serverPrivateKeyPem.data(), int(certificates_.serverPrivateKeyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    if (!cert || !key) {
        // Either of the two may be null here; the OpenSSL free functions accept that.
        X509_free(cert);
        EVP_PKEY_free(key);
        throw std::runtime_error("fake service: unreadable certificate or key");
    }
    server_ = std::make_unique<httplib::SSLServer>(cert, key);
    // The server's TLS context holds its own references by now, so the local ones are given up.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!server_->is_valid()) {
        throw std::runtime_error("fake service: TLS context refused the certificate");
    }
    server_->set_keep_alive_timeout(1); // bounds how long stopping waits for idle connections
    // An answer goes out in more than one write (headers, then body): without this the body waits for the
    // client to acknowledge the headers, which Linux delays by some 40 ms on every request.
    server_->set_tcp_nodelay(true);

    // The library gets one catch-all handler for each method, and the choice of route is made in
    // findHandler(). That is why routes can still be added while the server runs.
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Patch(".*", handler);
    server_->Delete(".*", handler);
    server_->Options(".*", handler);

    // A fixed port that cannot be bound becomes -1, so the one check below covers both ways of
    // binding.
    port_ = options.port == 0 ? server_->bind_to_any_port("127.0.0.1")
                              : (server_->bind_to_port("127.0.0.1", options.port) ? options.port : -1);
    // Has to be settled before the thread starts: an exception leaving the constructor with a
    // joinable thread would end the process.
    if (port_ <= 0) {
        throw std::runtime_error("fake service: no port");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is only heard once the accept loop runs.
    while (!server_->is_running()) {
        std::this_thread::yield();
    }
}

FakeService::~FakeService()
{
    stop();
}

void FakeService::stop()
{
    {
        // Set under the lock so that a request about to wait cannot miss the wake-up. The lock is
        // dropped before the join, because requests in hand need it to finish.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Held requests have to wake first; otherwise the join below would wait for them without end.
    released_.notify_all();
    server_->stop();
    // After an explicit stop() the destructor calls again and finds nothing left to join.
    if (thread_.joinable()) {
        thread_.join();
    }
}

platform::URL FakeService::baseURL() const
{
    return *platform::URL::parse("https://127.0.0.1:" + std::to_string(port_));
}

platform::URL FakeService::url(std::string_view pathAndQuery) const
{
    auto parsed = platform::URL::parse(baseURL().absoluteString() + std::string(pathAndQuery));
    if (!parsed) {
        throw std::invalid_argument("fake service: bad path " + std::string(pathAndQuery));
    }
    return *parsed;
}

platform::QtHTTPTransportOptions FakeService::transportOptions() const
{
    platform::QtHTTPTransportOptions options;
    options.extraCaCertificatesPem.push_back(certificates_.caCertificatePem);
    return options;
}

void FakeService::on(std::string method, std::string path, FakeHandler handler)
{
    std::lock_guard lock(mutex_);
    routes_.push_back(Route{std::move(method), Match::exact, std::move(path), {}, std::move(handler)});
}

void FakeService::onPrefix(std::string method, std::string pathPrefix, FakeHandler handler)
{
    std::lock_guard lock(mutex_);
    routes_.push_back(Route{std::move(method), Match::prefix, std::move(pathPrefix), {}, std::move(handler)});
}

void FakeService::onPattern(std::string method, std::string pathRegex, FakeHandler handler)
{
    // Compiled before locking: a malformed expression throws std::regex_error to the caller and
    // adds no route.
    std::regex pattern(pathRegex);
    std::lock_guard lock(mutex_);
    routes_.push_back(
        Route{std::move(method), Match::pattern, std::move(pathRegex), std::move(pattern), std::move(handler)});
}

void FakeService::on(std::string method, std::string path, FakeAnswer answer)
{
    // The lambda owns the answer and returns a copy per request, so unlike a queued answer it is
    // not used up.
    on(std::move(method), std::move(path), [answer = std::move(answer)](const RecordedRequest&) { return answer; });
}

void FakeService::enqueue(std::string method, std::string path, FakeAnswer answer)
{
    std::lock_guard lock(mutex_);
    // The method is taken literally here: "*" is no wildcard for queued answers.
    const auto key = std::make_pair(std::move(method), std::move(path));
    auto queue = std::find_if(queues_.begin(), queues_.end(), [&](const auto& entry) { return entry.first == key; });
    if (queue == queues_.end()) {
        queues_.emplace_back(key, std::deque<FakeAnswer>{});
        // Appending may move the vector's storage, so the iterator is taken afresh. A queue that
        // has run empty stays in the list and is filled again.
        queue = std::prev(queues_.end());
    }
    queue->second.push_back(std::move(answer));
}

void FakeService::hold(std::string method, std::string path)
{
    std::lock_guard lock(mutex_);
    // Here "*" does hold every method, as answerRecorded() compares with methodMatches(). The path
    // is compared without its query.
    held_.emplace_back(std::move(method), std::move(path));
}

void FakeService::releaseHeld()
{
    {
        std::lock_guard lock(mutex_);
        held_.clear();
        // Waiting requests watch this number and not the list of holds. One that began to wait at
        // 0 goes on once it is 1, even if its path was held again before it woke.
        ++releaseGeneration_;
    }
    released_.notify_all();
}

std::vector<RecordedRequest> FakeService::requests() const
{
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<RecordedRequest> FakeService::requests(std::string_view method, std::string_view path) const
{
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> matching;
    // The query is not part of the comparison: a request for "/v1/status?x=1" is found under
    // "/v1/status".
    std::copy_if(log_.begin(), log_.end(), std::back_inserter(matching),
                 [&](const RecordedRequest& r) { return r.method == method && r.path == path; });
    return matching;
}

std::size_t FakeService::requestCount() const
{
    std::lock_guard lock(mutex_);
    return log_.size();
}

void FakeService::clearRequests()
{
    std::lock_guard lock(mutex_);
    log_.clear();
}

std::string FakeService::publicKeyBase64() const
{
    // An Ed25519 public key is 32 raw bytes, so the text is 44 characters long with its padding.
    const Bytes raw = signingKey_.publicKey().rawRepresentation();
    return QByteArray(reinterpret_cast<const char*>(raw.data()), qsizetype(raw.size())).toBase64().toStdString();
}

// The caller holds mutex_. The handler is returned as a copy so that it can run after the lock is
// gone, even while routes are being added.
std::optional<FakeHandler> FakeService::findHandler(const RecordedRequest& request)
{
    // Walks from the newest route back, and age alone decides: a prefix "/v1/" added after an
    // exact "/v1/status" takes that path over.
    for (auto route = routes_.rbegin(); route != routes_.rend(); ++route) {
        if (!methodMatches(route->method, request.method)) {
            continue;
        }
        const bool matches = route->match == Match::exact    ? request.path == route->path
                             : route->match == Match::prefix ? request.path.starts_with(route->path)
                                                             : std::regex_match(request.path, route->pattern);
        if (matches) {
            return route->handler;
        }
    }
    return std::nullopt;
}

void FakeService::handle(const httplib::Request& request, httplib::Response& response)
{
    RecordedRequest recorded;
    recorded.method = request.method;
    // The raw target is split here to keep the percent-encoding. "/a?x=1" gives path "/a" and
    // query "x=1", "/a?" gives an empty query, and "/a" gives none.
    const auto questionMark = request.target.find('?');
    recorded.path = request.target.substr(0, questionMark);
    if (questionMark != std::string::npos) {
        recorded.query = request.target.substr(questionMark + 1);
    }
    for (const auto& [name, value] : request.headers) {
        recorded.headers.emplace_back(name, value);
    }
    recorded.body = request.body;

    // A benchmark tells the service's own answer time from the client's part of the exchange.
    const bool marking = platform::Milestones::enabled();
    std::string markName;
    if (marking) {
        markName.append("service: received ").append(recorded.method).append(" ").append(recorded.path);
        platform::Milestones::mark(markName);
    }
    const auto answer = answerRecorded(recorded, true);
    if (marking) {
        // Only the leading words change, so both marks of an exchange end in the same method and
        // path. The time between them includes any wait in a hold.
        markName.replace(0, std::string_view("service: received").size(), "service: answered");
        platform::Milestones::mark(markName);
    }
    if (!answer) {
        response.status = 503;
        return;
    }
    response.status = answer->status;
    for (const auto& [name, value] : answer->headers) {
        response.set_header(name, value);
    }
    if (answer->body.empty()) {
        response.set_content(answer->body, answer->contentType);
        return;
    }
    // The server library compresses a JSON body with brotli at its highest quality whenever the client accepts it
    // (Qt's does): some 20 ms for a tunnel configuration, on every answer. A sized provider goes out as it is.
    auto body = std::make_shared<std::string>(std::move(answer->body));
    // The library asks for the body after handle() has returned, so the lambda shares ownership of
    // the text; a reference to a local would dangle by then.
    response.set_content_provider(body->size(), answer->contentType,
                                  [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      return sink.write(body->data() + offset, length);
                                  });
}

FakeAnswer FakeService::answerWithoutNetwork(const RecordedRequest& request)
{
    // Without waiting, answerRecorded() always ends with an answer, a 404 if nothing else, so
    // there is a value to take.
    return *answerRecorded(request, false);
}

std::optional<FakeAnswer> FakeService::answerRecorded(const RecordedRequest& recorded, bool waitWhileHeld)
{
    std::optional<FakeAnswer> answer;
    std::optional<FakeHandler> handler;
    {
        std::unique_lock lock(mutex_);
        // Logged before any waiting, so a test can see that a held request has arrived before it
        // releases it.
        log_.push_back(recorded);
        const auto isHeld = [&] {
            return std::any_of(held_.begin(), held_.end(), [&](const auto& entry) {
                return methodMatches(entry.first, recorded.method) && entry.second == recorded.path;
            });
        };
        if (waitWhileHeld && isHeld()) {
            const auto generation = releaseGeneration_;
            // The wait gives up the mutex, so answers and routes can be added meanwhile. The
            // choice is made after waking and takes them into account.
            released_.wait(lock, [&] { return stopping_ || releaseGeneration_ != generation; });
            if (stopping_)
                return std::nullopt;
        }
        const auto key = std::make_pair(recorded.method, recorded.path);
        auto queue = std::find_if(queues_.begin(), queues_.end(),
                                  [&](const auto& entry) { return entry.first == key && !entry.second.empty(); });
        if (queue != queues_.end()) {
            // Taken out under the lock, so two requests at once cannot receive the same scripted
            // answer.
            answer = std::move(queue->second.front());
            queue->second.pop_front();
        } else {
            handler = findHandler(recorded);
        }
    }
    // Runs without the lock, so a handler may itself call requests() or enqueue() without
    // deadlock. Several can run at once, so a handler has to guard its own state.
    if (!answer && handler) {
        try {
            answer = (*handler)(recorded);
        } catch (const std::exception& error) {
            // A handler that throws becomes a 500 carrying the exception's text, which lets the
            // test see the cause in the answer.
            answer = FakeAnswer::error(500, "fake_service_handler_failed", error.what());
        }
    }
    if (!answer) {
        answer = FakeAnswer::error(404, "not_found", "No route for " + recorded.method + " " + recorded.path);
    }
    return answer;
}

} // namespace korvel::test
