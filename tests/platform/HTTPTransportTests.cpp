/*
 * Drives the HTTP transport end to end against servers run by the tests and checks what comes back
 * and what went over the wire. Each send yields a task, which the tests finish by running the Qt
 * event loop; the two socket servers defined here are served by that same loop, so they accept and
 * answer only while a test is running it. The shared fake service covers routed answers, held
 * requests and certificates, while the raw servers cover stalls, bodies without a length,
 * connection queueing and exact header bytes. Failures are compared by URL error code. The last
 * test needs no server and checks the message types alone.
 */
#include "platform/http/HTTP.h"
#include "tests/testsupport/FakeService.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswer;
using test::FakeService;
using test::RecordedRequest;

// Runs a send to its end and returns the URL error code it failed with, or 0 when it returned an answer.
int failureCode(Task<HTTPResponse> task)
{
    try {
        // Only URLError is caught, so another kind of exception leaves the helper and fails the
        // test instead of passing for a code. Since success gives 0, a test can also use the
        // helper to assert that a send worked.
        runUntilDone(task);
    } catch (const URLError& error) {
        EXPECT_STREQ(URLError::domain, "NSURLErrorDomain");
        return error.code();
    }
    return 0;
}

HTTPRequest get(const URL& url)
{
    HTTPRequest request;
    request.url = url;
    return request;
}

// A plain TCP listener on loopback that never answers, answers 200 at once (recording the raw request), or
// trickles a body one byte every 50 ms without ever finishing it.
class RawServer {
public:
    enum class Mode { silent, answer, trickle, unannounced };

    explicit RawServer(Mode mode)
    {
        // Port 0 lets the system pick a free port, which url() reads back. This is EXPECT and not
        // ASSERT because a fatal assertion returns from the function, which a constructor does not
        // allow.
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server_, &QTcpServer::newConnection, [this, mode] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                // The QTcpServer is the parent of the sockets it hands out and deletes them with
                // itself. The vector only notes them, so that accepted() can tell whether a client
                // got as far as a connection.
                sockets_.push_back(socket);
                if (mode == Mode::silent) {
                    continue;
                }
                QObject::connect(socket, &QTcpSocket::readyRead, [this, socket, mode] {
                    raw_ += socket->readAll();
                    // A request head may arrive in several reads, so nothing is sent until the
                    // blank line that ends it is in raw_. The flag stops later reads from
                    // answering again. Both raw_ and the flag are shared by all connections, so
                    // one RawServer answers a single request.
                    if (!raw_.contains("\r\n\r\n") || answered_) {
                        return;
                    }
                    answered_ = true;
                    if (mode == Mode::unannounced) {
                        // No length announced: the body ends when the connection closes.
                        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n");
                        socket->write(QByteArray(5000, 'x'));
                        // disconnectFromHost waits for pending writes before it closes, so the
                        // client still gets the whole body.
                        socket->disconnectFromHost();
                        return;
                    }
                    if (mode == Mode::answer) {
                        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
                                      "Connection: close\r\n\r\nok");
                        socket->disconnectFromHost();
                        return;
                    }
                    // At one byte per 50 ms the announced 100000 bytes would take 5000 seconds, so
                    // the body stays unfinished for as long as a test runs, yet the connection is
                    // never idle for long.
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
                    trickle_.setInterval(50);
                    // The socket is passed as the context object, so Qt drops this connection when
                    // the socket is destroyed and the timer cannot write to a deleted one.
                    QObject::connect(&trickle_, &QTimer::timeout, socket, [socket] { socket->write("x"); });
                    trickle_.start();
                });
            }
        });
    }
    URL url(const std::string& scheme) const
    {
        return *URL::parse(scheme + "://127.0.0.1:" + std::to_string(server_.serverPort()) + "/raw");
    }
    const QByteArray& raw() const { return raw_; }
    bool accepted() const { return !sockets_.empty(); }

private:
    QTcpServer server_;
    std::vector<QTcpSocket*> sockets_;
    QByteArray raw_;
    bool answered_ = false;
    QTimer trickle_;
};

// Keeps every request it reads waiting on its connection until answerOldest(), which answers the oldest waiting
// one and leaves that connection open for the next; so one connection at a time comes free.
class QueueingServer {
public:
    QueueingServer()
    {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] {
                    // Each connection has its own buffer, since reads from several sockets
                    // interleave and a head can be split between reads.
                    auto& buffer = buffers_[socket];
                    buffer += socket->readAll();
                    // One read may complete more than one head, so the loop takes them all and
                    // leaves an unfinished rest in the buffer. It treats whatever follows the
                    // blank line as the next request, so it suits only requests without a body,
                    // such as GET.
                    for (qsizetype end = buffer.indexOf("\r\n\r\n"); end >= 0; end = buffer.indexOf("\r\n\r\n")) {
                        const QByteArray head = buffer.left(end);
                        buffer.remove(0, end + 4);
                        // The request line is split at spaces: "GET /busy HTTP/1.1" gives "/busy"
                        // at index 1. value() returns an empty array when there is no such part,
                        // where indexing would be out of range.
                        paths_.push_back(head.split(' ').value(1).toStdString());
                        waiting_.push_back(socket);
                    }
                });
            }
        });
    }
    URL url(const std::string& path) const
    {
        return *URL::parse("http://127.0.0.1:" + std::to_string(server_.serverPort()) + path);
    }
    void answerOldest()
    {
        // A fatal assertion only leaves this method, not the test that called it; it keeps front()
        // from being used on an empty list.
        ASSERT_FALSE(waiting_.empty());
        QTcpSocket* socket = waiting_.front();
        waiting_.erase(waiting_.begin());
        // The length tells the client where the answer ends, and there is no "Connection: close",
        // so the client can send its next queued request on the same connection. The queue test
        // depends on that.
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok");
    }
    // The paths in the order their requests arrived.
    const std::vector<std::string>& paths() const { return paths_; }

private:
    QTcpServer server_;
    std::map<QTcpSocket*, QByteArray> buffers_;
    std::vector<QTcpSocket*> waiting_;
    std::vector<std::string> paths_;
};

class HTTPTransportTest : public ::testing::Test {
protected:
    FakeService service;
    // Built from the service's options, so it must stay declared after service: members are
    // initialised in order of declaration and destroyed in reverse.
    QtHTTPTransport transport{service.transportOptions()};
};

TEST_F(HTTPTransportTest, ReturnsJsonAnswerWithItsMetadata)
{
    FakeAnswer answer = FakeAnswer::json(200, R"({"ok":true})");
    // Mixed case and a parameter on purpose: the response must report the bare type in lower case,
    // "application/json".
    answer.contentType = "Application/JSON; charset=utf-8";
    answer.headers.emplace_back("X-Request-Id", "abc");
    service.on("POST", "/v1/status", answer);

    // The escaped slash in the query must reach the server as "%2F"; decoding or re-encoding it on
    // the way would show in the recorded query below.
    HTTPRequest request = get(service.url("/v1/status?a=1&b=%2F"));
    request.method = "POST";
    request.setHeader("Content-Type", "application/json");
    request.setHeader("Accept", "application/json");
    request.body = bytesFromString(R"({"x":1})");

    const HTTPResponse response = runUntilDone(transport.send(request, CancellationToken()));
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.url, request.url);
    EXPECT_EQ(response.mimeType, "application/json");
    // The body {"ok":true} is 11 bytes long.
    EXPECT_EQ(response.expectedContentLength, 11);
    EXPECT_EQ(stringFromBytes(response.body), R"({"ok":true})");
    EXPECT_EQ(response.header("x-request-id"), "abc");

    const auto seen = service.requests("POST", "/v1/status");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query, "a=1&b=%2F");
    EXPECT_EQ(seen[0].body, R"({"x":1})");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
}

TEST_F(HTTPTransportTest, BodiesLongerThanTheRequestAllowsFail)
{
    // 1000 spaces and "{}" make 1002 bytes. The limit is inclusive: 1002 lets the body through and
    // 1001 fails.
    service.on("GET", "/v1/big", FakeAnswer::json(200, std::string(1000, ' ') + "{}"));
    HTTPRequest request = get(service.url("/v1/big"));
    EXPECT_EQ(request.maximumResponseBytes, HTTPRequest::defaultMaximumResponseBytes);
    request.maximumResponseBytes = 1002;
    EXPECT_EQ(failureCode(transport.send(request, CancellationToken())), 0);
    request.maximumResponseBytes = 1001;
    EXPECT_EQ(failureCode(transport.send(request, CancellationToken())), URLError::dataLengthExceedsMaximum);

    // Here no Content-Length gives the size away in advance, so the limit of 1000 has to be
    // applied to the bytes that actually arrive, 5000 in this case.
    RawServer unannounced(RawServer::Mode::unannounced);
    HTTPRequest raw = get(unannounced.url("http"));
    raw.maximumResponseBytes = 1000;
    EXPECT_EQ(failureCode(transport.send(raw, CancellationToken())), URLError::dataLengthExceedsMaximum);
}

TEST_F(HTTPTransportTest, ErrorStatusesAndRedirectsAreAnswersNeverFollowed)
{
    service.on("GET", "/old", FakeAnswer::redirect(302, "/new"));
    service.on("GET", "/new", FakeAnswer::json(200, "{}"));
    service.on("GET", "/unavailable", FakeAnswer::error(503, "maintenance", "Back soon"));
    service.on("GET", "/denied", FakeAnswer::error(401, "unauthorized", "No"));

    // "/missing" has no route, so its 404 comes from the service's own fallback. None of these
    // statuses may throw: the caller gets status, URL and body to judge for itself.
    const std::vector<std::pair<std::string, int>> cases = {
        {"/old", 302}, {"/missing", 404}, {"/unavailable", 503}, {"/denied", 401}};
    for (const auto& [path, status] : cases) {
        SCOPED_TRACE(path);
        const HTTPResponse response = runUntilDone(transport.send(get(service.url(path)), CancellationToken()));
        EXPECT_EQ(response.statusCode, status);
        EXPECT_EQ(response.url, service.url(path));
        EXPECT_FALSE(response.body.empty());
    }
    const HTTPResponse redirect = runUntilDone(transport.send(get(service.url("/old")), CancellationToken()));
    EXPECT_EQ(redirect.header("Location"), "/new");
    // "/old" has been fetched twice by now, and still the redirect's target has not been asked
    // for.
    EXPECT_TRUE(service.requests("GET", "/new").empty());
    const HTTPResponse missing = runUntilDone(transport.send(get(service.url("/missing")), CancellationToken()));
    EXPECT_EQ(stringFromBytes(missing.body), R"({"error":"not_found","message":"No route for GET /missing"})");
}

TEST_F(HTTPTransportTest, EncodedPathComponentsReachTheServerUnchanged)
{
    // An escaped "/" or "?" in an identifier is not decoded on the way, so it cannot change the path reached.
    const URL url = service.baseURL().appendingPath("v1/items").appendingPathComponent("a/b?c#d");
    const HTTPResponse response = runUntilDone(transport.send(get(url), CancellationToken()));
    // No route is set, so 404 is expected; the service records the request all the same, and that
    // record is what the test is about. Had "?" been decoded, the path would end at "b" and a
    // query would appear.
    EXPECT_EQ(response.statusCode, 404);
    const auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/v1/items/a%2Fb%3Fc%23d");
    EXPECT_EQ(seen[0].query, std::nullopt);
}

TEST_F(HTTPTransportTest, ScriptedAnswersAreConsumedInOrderBeforeTheRoute)
{
    // The route's answer is set first, so the result shows that queued answers win over it
    // whatever the order of set-up: 500, then 502, then 200 once the queue is empty.
    service.on("GET", "/x", FakeAnswer::json(200, "route"));
    service.enqueue("GET", "/x", FakeAnswer::json(500, "first"));
    service.enqueue("GET", "/x", FakeAnswer::json(502, "second"));
    std::vector<int> statuses;
    for (int i = 0; i < 3; ++i) {
        statuses.push_back(runUntilDone(transport.send(get(service.url("/x")), CancellationToken())).statusCode);
    }
    EXPECT_EQ(statuses, (std::vector<int>{500, 502, 200}));
}

TEST_F(HTTPTransportTest, StoresNoCookieBetweenCalls)
{
    FakeAnswer setter = FakeAnswer::json(200, "{}");
    setter.headers.emplace_back("Set-Cookie", "session=secret; Path=/");
    service.on("GET", "/set", setter);
    service.on("GET", "/check", FakeAnswer::json(200, "{}"));

    runUntilDone(transport.send(get(service.url("/set")), CancellationToken()));
    // Both calls use the same transport. A cookie jar kept between them would send the session
    // cookie here, as its path "/" covers "/check".
    runUntilDone(transport.send(get(service.url("/check")), CancellationToken()));
    const auto check = service.requests("GET", "/check");
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(check[0].header("Cookie"), std::nullopt);
}

TEST_F(HTTPTransportTest, CancellationAbortsAHeldRequestAtOnce)
{
    service.hold("GET", "/held");
    for (const bool fromOtherThread : {false, true}) {
        SCOPED_TRACE(fromOtherThread);
        // Resets the count for the second round, which would otherwise see the first round's
        // request and cancel before its own had arrived.
        service.clearRequests();
        CancellationToken token;
        auto task = transport.send(get(service.url("/held")), token);
        // Nothing has waited on the task yet, so this relies on send() starting the request by
        // itself. Waiting for its arrival makes sure the cancel hits a request in flight and not
        // one still to be sent.
        ASSERT_TRUE(runEventLoopUntil([&] { return service.requestCount() == 1; }));
        if (fromOtherThread) {
            // The lambda holds a copy of the token, so copies must share one cancelled state.
            // Joining at once means the cancel has been made before the event loop runs again, and
            // the abort must still take effect on the transport's thread.
            std::thread([token] { token.cancel(); }).join();
        } else {
            token.cancel();
        }
        // The server still holds the request, so only the abort can end the call.
        try {
            runUntilDone(task, 5000ms);
            ADD_FAILURE() << "a cancelled request returned";
        } catch (const URLError& error) {
            EXPECT_EQ(error.code(), URLError::cancelled);
        }
    }
}

TEST_F(HTTPTransportTest, AlreadyCancelledTokenSendsNothing)
{
    CancellationToken token;
    token.cancel();
    EXPECT_EQ(failureCode(transport.send(get(service.url("/x")), token)), URLError::cancelled);
    EXPECT_EQ(service.requestCount(), 0u);
}

TEST(HTTPTransportFailures, CertificateProblemsAreTrustFailures)
{
    FakeService service;
    // Default options lack the service's test authority, so its certificate cannot be verified.
    QtHTTPTransport withoutTestCA;
    EXPECT_EQ(failureCode(withoutTestCA.send(get(service.url("/x")), CancellationToken())),
              URLError::serverCertificateUntrusted);

    test::TestCertificates::Options expired;
    // The certificate was valid from 48 to 24 hours ago. The transport does trust its issuer,
    // which leaves the date as the reason for the failure.
    expired.serverValidFrom = -48h;
    expired.serverValidUntil = -24h;
    FakeService expiredService(FakeService::Options{test::TestCertificates::generate(expired)});
    QtHTTPTransport trusting(expiredService.transportOptions());
    EXPECT_EQ(failureCode(trusting.send(get(expiredService.url("/x")), CancellationToken())),
              URLError::serverCertificateHasBadDate);
    // Both handshakes fail before any HTTP is exchanged, so neither service sees a request.
    EXPECT_EQ(service.requestCount() + expiredService.requestCount(), 0u);
}

TEST(HTTPTransportFailures, StalledServersTimeOutUnderTheShortestLimit)
{
    // The session's idle limit, the request's own shorter time-out, or (for a server that keeps sending a
    // little) the session's resource limit ends the wait. Short real waits: these are the limits under test.
    struct Case {
        RawServer::Mode mode;
        std::string scheme;
        std::chrono::milliseconds sessionIdle;
        std::chrono::milliseconds sessionResource;
        std::chrono::milliseconds requestTimeout;
    };
    // In each row a different limit of 300, 300 or 600 ms runs out first. The silent rows use
    // https, so the wait is already in the TLS handshake, which the plain listener never answers.
    // In the last row a byte every 50 ms keeps restarting the 300 ms idle limit, so only the 600
    // ms total can end it.
    const std::vector<Case> cases = {
        {RawServer::Mode::silent, "https", 300ms, 5000ms, 60000ms},
        {RawServer::Mode::silent, "https", 10000ms, 5000ms, 300ms},
        {RawServer::Mode::trickle, "http", 300ms, 600ms, 60000ms},
    };
    for (const auto& c : cases) {
        RawServer server(c.mode);
        QtHTTPTransportOptions options;
        options.requestTimeout = c.sessionIdle;
        options.resourceTimeout = c.sessionResource;
        QtHTTPTransport transport(options);
        HTTPRequest request = get(server.url(c.scheme));
        request.timeoutInterval = c.requestTimeout;
        EXPECT_EQ(failureCode(transport.send(request, CancellationToken())), URLError::timedOut);
        // Shows that the client did connect, so the time-out came from waiting on the server and
        // not from failing to reach it.
        EXPECT_TRUE(server.accepted());
    }
}

TEST(HTTPTransportFailures, ClosedPortCannotConnect)
{
    // The probe listens only to learn a port number; leaving the inner block destroys it and
    // closes the port, so the connection is refused.
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    QtHTTPTransport transport;
    const auto url = *URL::parse("https://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(failureCode(transport.send(get(url), CancellationToken())), URLError::cannotConnectToHost);
}

TEST(HTTPTransportFailures, UnsendableURLsFailBeforeTheNetwork)
{
    QtHTTPTransport transport;
    EXPECT_EQ(failureCode(transport.send(get(*URL::parse("ftp://127.0.0.1/x")), CancellationToken())),
              URLError::unsupportedURL);
    // Without a scheme there is nothing to send to, which is reported as a bad URL; a complete URL
    // with a scheme the transport does not handle is reported as unsupported.
    EXPECT_EQ(failureCode(transport.send(get(*URL::parse("v1/relative")), CancellationToken())), URLError::badURL);
}

TEST(HTTPTransportQueue, AHighPriorityRequestTakesTheFirstConnectionThatComesFree)
{
    QueueingServer server;
    QtHTTPTransport transport;
    // Qt opens at most six connections to one host; these hold all of them.
    constexpr std::size_t connections = 6;
    std::vector<Task<HTTPResponse>> sent;
    for (std::size_t i = 0; i < connections; ++i)
        sent.push_back(transport.send(get(server.url("/busy")), {}));
    ASSERT_TRUE(runEventLoopUntil([&] { return server.paths().size() == connections; }));
    // The normal request is queued first on purpose. In plain order of arrival it would also be
    // served first, so "/high" overtaking it can only come from its priority.
    sent.push_back(transport.send(get(server.url("/normal")), {}));
    HTTPRequest urgent = get(server.url("/high"));
    urgent.priority = HTTPPriority::high;
    sent.push_back(transport.send(urgent, {}));
    // Both wait for a connection; none reaches the server.
    runEventLoopUntil([] { return false; }, 200ms);
    ASSERT_EQ(server.paths().size(), connections);

    server.answerOldest();
    ASSERT_TRUE(runEventLoopUntil([&] { return server.paths().size() == connections + 1; }));
    EXPECT_EQ(server.paths().back(), "/high");
    server.answerOldest();
    ASSERT_TRUE(runEventLoopUntil([&] { return server.paths().size() == connections + 2; }));
    EXPECT_EQ(server.paths().back(), "/normal");
    // Eight requests were sent and two answered, so six still wait: four busy ones, "/high" and
    // "/normal".
    for (std::size_t i = 0; i < connections; ++i)
        server.answerOldest();
    for (auto& task : sent)
        EXPECT_EQ(runUntilDone(task).statusCode, 200);
}

TEST(HTTPTransportHeaders, SentInTheCallersOrder)
{
    RawServer capture(RawServer::Mode::answer);
    QtHTTPTransport transport;
    HTTPRequest request = get(capture.url("http"));
    // The order is not alphabetical, so sorting would be noticed. The two spellings of one name
    // must be sent as a single line, "X-Zeta: 1, 4", at the place and in the spelling of the
    // first.
    request.headers = {{"X-Zeta", "1"}, {"X-Alpha", "2"}, {"X-Mid", "3"}, {"x-zeta", "4"}};
    const HTTPResponse response = runUntilDone(transport.send(request, CancellationToken()));
    EXPECT_EQ(response.statusCode, 200);

    const std::string raw = capture.raw().toStdString();
    const auto zeta = raw.find("X-Zeta: 1, 4\r\n");
    const auto alpha = raw.find("X-Alpha: 2\r\n");
    const auto mid = raw.find("X-Mid: 3\r\n");
    ASSERT_NE(zeta, std::string::npos) << raw;
    ASSERT_NE(alpha, std::string::npos) << raw;
    ASSERT_NE(mid, std::string::npos) << raw;
    EXPECT_LT(zeta, alpha);
    EXPECT_LT(alpha, mid);
    EXPECT_EQ(raw.find("Cookie"), std::string::npos);
}

TEST(HTTPMessages, HeaderLookupIgnoresCaseAndSetHeaderReplacesInPlace)
{
    HTTPRequest request;
    request.headers = {{"Accept", "a"}, {"X-Key", "1"}, {"x-key", "2"}, {"Content-Type", "c"}};
    // The first match keeps its place and its stored spelling "X-Key" and takes the new value,
    // while the later duplicate is dropped. A name not yet present is appended, as the next call
    // shows.
    request.setHeader("X-KEY", "3");
    EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{
                                   {"Accept", "a"}, {"X-Key", "3"}, {"Content-Type", "c"}}));
    request.setHeader("Idempotency-Key", "k");
    EXPECT_EQ(request.headers.back().first, "Idempotency-Key");
    request.removeHeader("accept");
    EXPECT_EQ(request.header("ACCEPT"), std::nullopt);
    EXPECT_EQ(request.header("content-type"), "c");

    HTTPResponse response;
    response.headers = {{"Retry-After", "5"}, {"retry-after", "9"}};
    // With a repeated header the lookup returns the first value.
    EXPECT_EQ(response.header("RETRY-AFTER"), "5");
    EXPECT_EQ(URLError(URLError::timedOut).code(), -1001);
    // The description depends on the code alone; the extra detail text does not appear in it.
    EXPECT_EQ(URLError(URLError::timedOut, "detail").errorDescription(), "The request timed out.");
}

} // namespace
} // namespace korvel::platform
