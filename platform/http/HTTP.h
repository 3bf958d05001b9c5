#pragma once

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"
#include "platform/errors/KorvelError.h"
#include "platform/types/Bytes.h"
#include "platform/url/URL.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel::platform {

enum class HTTPCachePolicy { useProtocolCachePolicy, reloadIgnoringLocalCacheData };

// high: taken before every normal request waiting for one of the host's connections.
enum class HTTPPriority { normal, high };

struct HTTPRequest {
    std::string method = "GET";
    URL url;
    std::vector<std::pair<std::string, std::string>> headers; // in order; setHeader replaces by name
    Bytes body;
    std::chrono::milliseconds timeoutInterval{60000};
    HTTPCachePolicy cachePolicy = HTTPCachePolicy::useProtocolCachePolicy;
    // An answer whose body is longer (declared or received) fails with URLError(dataLengthExceedsMaximum).
    // The default fits every answer of the service API with room to spare.
    static constexpr std::size_t defaultMaximumResponseBytes = 8 * 1024 * 1024;
    std::size_t maximumResponseBytes = defaultMaximumResponseBytes;
    HTTPPriority priority = HTTPPriority::normal;

    // Replaces every header of that name (case-insensitive) with one value.
    void setHeader(std::string_view name, std::string value);
    std::optional<std::string> header(std::string_view name) const;
    // Removes every header of that name (case-insensitive).
    void removeHeader(std::string_view name);
};

struct HTTPResponse {
    int statusCode = 0;
    URL url;                             // the final URL
    std::optional<std::string> mimeType; // lower-cased, without parameters ("application/json")
    std::int64_t expectedContentLength = -1;
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;

    // Case-insensitive lookup; the first value.
    std::optional<std::string> header(std::string_view name) const;
};

// An NSURLErrorDomain-style error with the codes callers compare.
class URLError : public KorvelError {
public:
    enum Code : int {
        unknown = -1,
        cancelled = -999,
        badURL = -1000,
        timedOut = -1001,
        unsupportedURL = -1002,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        dnsLookupFailed = -1006,
        httpTooManyRedirects = -1007,
        resourceUnavailable = -1008,
        notConnectedToInternet = -1009,
        badServerResponse = -1011,
        userCancelledAuthentication = -1012,
        dataLengthExceedsMaximum = -1103,
        cannotDecodeRawData = -1015,
        cannotDecodeContentData = -1016,
        cannotParseResponse = -1017,
        internationalRoamingOff = -1018,
        callIsActive = -1019,
        dataNotAllowed = -1020,
        secureConnectionFailed = -1200,
        serverCertificateHasBadDate = -1201,
        serverCertificateUntrusted = -1202,
        serverCertificateHasUnknownRoot = -1203,
        serverCertificateNotYetValid = -1204,
        clientCertificateRejected = -1205,
        clientCertificateRequired = -1206,
        cannotLoadFromNetwork = -2000,
    };
    static constexpr const char* domain = "NSURLErrorDomain";

    explicit URLError(int code, std::string detail = {}) : code_(code), detail_(std::move(detail)) {}
    int code() const { return code_; }
    // What went wrong underneath, for diagnostics; never part of errorDescription().
    const std::string& detail() const { return detail_; }
    std::string errorDescription() const override;

private:
    int code_;
    std::string detail_;
};

// Sends one request. Redirects come back as responses (never followed); nothing is cached or stored.
// Throws URLError; cancellation of the token aborts the request at once with URLError(cancelled).
class HTTPTransport {
public:
    virtual ~HTTPTransport() = default;
    virtual Task<HTTPResponse> send(HTTPRequest request, CancellationToken token) = 0;
};

// Limits: a request fails with URLError(timedOut) when no byte moves for min(request.timeoutInterval,
// requestTimeout), or when the whole exchange takes longer than resourceTimeout.
struct QtHTTPTransportOptions {
    // Idle time allowed between bytes of one request (the session's request time-out).
    std::chrono::milliseconds requestTimeout{10000};
    // Time allowed for a whole request (the session's resource time-out).
    std::chrono::milliseconds resourceTimeout{15000};
    // Extra trusted CA certificates in PEM, added to the system's trust store (tests).
    std::vector<std::string> extraCaCertificatesPem;
    // With extra certificates: whether the system's store is trusted beside them. A benchmark that talks only
    // to its loopback service leaves it out, so its start does not pay for reading the store.
    bool includeSystemCaCertificates = true;
};

class QtHTTPTransport final : public HTTPTransport {
public:
    explicit QtHTTPTransport(QtHTTPTransportOptions options = {});
    ~QtHTTPTransport() override;
    Task<HTTPResponse> send(HTTPRequest request, CancellationToken token) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Header names compare without regard to ASCII case.
bool headerNamesEqual(std::string_view a, std::string_view b);

} // namespace korvel::platform
