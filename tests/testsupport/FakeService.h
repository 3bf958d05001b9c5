#pragma once

#include "platform/crypto/Crypto.h"
#include "platform/http/HTTP.h"
#include "platform/types/Bytes.h"
#include "platform/url/URL.h"
#include "tests/testsupport/TestCertificates.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
} // namespace httplib

namespace korvel::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the service received it.
struct RecordedRequest {
    std::string method;
    std::string path;                 // as sent, still percent-encoded
    std::optional<std::string> query; // raw text after "?"; nullopt when the target had no "?"
    HeaderList headers;               // ordered by name: the server library does not keep the order of arrival
    std::string body;

    // Case-insensitive; the first value.
    std::optional<std::string> header(std::string_view name) const;
};

struct FakeAnswer {
    int status = 200;
    HeaderList headers;
    std::string body;
    std::string contentType = "application/json";

    static FakeAnswer json(int status, std::string body);
    // The service's error body: {"error": code, "message": message}.
    static FakeAnswer error(int status, std::string code, std::string message);
    static FakeAnswer redirect(int status, std::string location);
};

using FakeHandler = std::function<FakeAnswer(const RecordedRequest&)>;

// A loopback HTTPS server on its own thread, on an ephemeral port of 127.0.0.1, with a certificate made at
// start. Requests are answered, in this order, by: a held route (waits for releaseHeld()), the queue of scripted
// answers of (method, path), the most recently added matching route, else 404 with the service's error body.
// Handlers run on the server's threads; everything here is thread-safe.
class FakeService {
public:
    struct Options {
        std::optional<TestCertificates> certificates; // generated when absent
        std::string keyId = "fake-service-key";
        // The port on 127.0.0.1; 0 picks an ephemeral one. A fixed one (443) serves URLs that may name no port.
        int port = 0;
    };

    FakeService();
    explicit FakeService(Options options);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int port() const { return port_; }
    platform::URL baseURL() const; // https://127.0.0.1:<port>
    // baseURL with a path and optional query ("/v1/status?x=1") appended as written.
    platform::URL url(std::string_view pathAndQuery) const;
    const std::string& caCertificatePem() const { return certificates_.caCertificatePem; }
    // Options of a transport that trusts this service's certificate authority.
    platform::QtHTTPTransportOptions transportOptions() const;

    // Stops serving and waits for the requests in hand to be answered; later ones are refused. Routes refer to
    // the objects that added them: a fixture stops the service before those go. Safe to call twice.
    void stop();

    // Routes. method "*" matches every method. A later route wins over an earlier one that also matches.
    void on(std::string method, std::string path, FakeHandler handler);
    void onPrefix(std::string method, std::string pathPrefix, FakeHandler handler);
    void onPattern(std::string method, std::string pathRegex, FakeHandler handler); // whole path must match
    // Convenience: always answer this.
    void on(std::string method, std::string path, FakeAnswer answer);

    // Scripted answers for an exact (method, path), consumed first in first out before any route.
    void enqueue(std::string method, std::string path, FakeAnswer answer);

    // Requests to (method, path) are logged and then kept waiting until releaseHeld() (or destruction).
    void hold(std::string method, std::string path);
    void releaseHeld();

    // Answers a request as one received over the network would be answered, and logs it, in the caller's
    // thread without a socket; a held route is not waited for here.
    FakeAnswer answerWithoutNetwork(const RecordedRequest& request);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
    std::size_t requestCount() const;
    void clearRequests();

    // The service's Ed25519 signing key.
    const crypto::Ed25519PrivateKey& signingKey() const { return signingKey_; }
    std::string publicKeyBase64() const;
    const std::string& keyId() const { return keyId_; }
    Bytes sign(const Bytes& message) const { return signingKey_.signature(message); }

private:
    enum class Match { exact, prefix, pattern };
    struct Route {
        std::string method;
        Match match;
        std::string path;
        std::regex pattern;
        FakeHandler handler;
    };

    void handle(const httplib::Request& request, httplib::Response& response);
    // None when the service stops while the request is held.
    std::optional<FakeAnswer> answerRecorded(const RecordedRequest& recorded, bool waitWhileHeld);
    std::optional<FakeHandler> findHandler(const RecordedRequest& request);

    TestCertificates certificates_;
    crypto::Ed25519PrivateKey signingKey_;
    std::string keyId_;

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::uint64_t releaseGeneration_ = 0;
    bool stopping_ = false;
    std::vector<Route> routes_;
    std::vector<std::pair<std::pair<std::string, std::string>, std::deque<FakeAnswer>>> queues_;
    std::vector<std::pair<std::string, std::string>> held_;
    std::vector<RecordedRequest> log_;
};

} // namespace korvel::test
