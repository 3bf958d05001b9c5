/*
 * Builds HTTP requests for the service, sends them through an endpoint pool and turns failed
 * answers into KorvelAPIErrors. A request starts in makeRequest, gains its body and identity
 * headers, and passes through exchange, which runs a copy of the executor and sorts the answer by
 * status code. The pool is shared state: a signed manifest can replace it until an expiry time,
 * after which the client returns to the primary endpoint given at construction. Helpers check base
 * URL text and escape identifiers for paths.
 */
#include "shared/api/LiveAPIClient.h"

#include "shared/api/APIBuildSettings.h"

#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"

#include <unicode/uchar.h>

#include <cstdlib>

namespace korvel {

namespace {

struct APIErrorPayload {
    std::string error;
    std::optional<std::string> message;

    static std::optional<APIErrorPayload> decode(const Bytes& body)
    {
        // A failed call need not carry a JSON body, for example when a proxy answers. Returning
        // nullopt lets exchange still report the status code.
        try {
            JsonValue json = parseJson(body);
            JsonObjectReader r(json);
            return APIErrorPayload{r.required<std::string>("error"), r.optional<std::string>("message")};
        } catch (const DecodingError&) {
            return std::nullopt;
        }
    }
};

bool isKeptInPathSegment(char32_t c)
{
    // Unicode classes these four as punctuation or symbols, so the category test below would
    // reject them.
    if (c == '-' || c == '.' || c == '_' || c == '~')
        return true;
    auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    // The number group is wider than decimal digits: ½, for example, is kept.
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::string escapeBytes(std::string_view utf8)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Reading bytes as unsigned keeps the table index in range from 0x80 up. Byte 0x2F takes
    // hex[2] and hex[15] and gives %2F.
    for (unsigned char byte : utf8) {
        out.push_back('%');
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0x0F]);
    }
    return out;
}

} // namespace

std::string percentEncodedPathSegment(std::string_view identifier)
{
    // The dot passes isKeptInPathSegment, so without this case URL resolution would read the
    // segment as a step in the path. Two dots become %2E%2E.
    if (identifier == "." || identifier == "..")
        return escapeBytes(identifier);
    std::string out;
    // Works by code point, not by byte, so a multi-byte character is kept or escaped whole: é
    // stays, € becomes %E2%82%AC, and a/b becomes a%2Fb.
    for (char32_t c : text::codePoints(identifier)) {
        std::string utf8 = text::fromCodePoints(std::u32string_view(&c, 1));
        out += isKeptInPathSegment(c) ? utf8 : escapeBytes(utf8);
    }
    return out;
}

// ---- Construction and endpoint state ----

std::optional<platform::URL> APIClient::baseURLComponents(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    // Surrounding white space is refused, not trimmed.
    if (text::trimmingWhitespaceAndNewlines(text) != text)
        return std::nullopt;
    auto url = platform::URL::parse(text);
    if (!url)
        return std::nullopt;
    if (!url->scheme() || !url->host() || !url->hasAuthority())
        return std::nullopt;
    if (url->user() || url->password())
        return std::nullopt;
    auto path = url->percentEncodedPath();
    if (!path.empty() && path != "/")
        return std::nullopt;
    if (url->percentEncodedQuery() || url->fragment())
        return std::nullopt;
    return url;
}

std::optional<platform::URL> canonicalBaseURL(std::string_view text)
{
    auto url = APIClient::baseURLComponents(text);
    if (!url)
        return std::nullopt;
    auto builtIn = platform::URL::parse(serviceAPIBaseURLText);
    if (!builtIn)
        return std::nullopt;
    if (text::asciiLowercased(url->scheme().value_or("")) != "https")
        return std::nullopt;
    // Host names ignore case, so both sides are lowercased first.
    if (text::asciiLowercased(url->host().value_or("")) != text::asciiLowercased(builtIn->host().value_or(""))) {
        return std::nullopt;
    }
    if (url->port())
        return std::nullopt;
    // Returns the built-in URL, not the parsed one, so differences in case or a final slash do not
    // reach the caller.
    return builtIn;
}

std::vector<platform::URL> APIClient::defaultBaseURLs()
{
    auto url = canonicalBaseURL(serviceAPIBaseURLText);
    if (!url)
        std::abort(); // the built-in constant is a build defect
    try {
        return APIEndpointPool::validatedHTTPSEndpoints({*url}).endpoints;
    } catch (const APIEndpointPolicyError&) {
        std::abort();
    }
}

std::shared_ptr<APIClient> APIClient::live()
{
    // Created on the first call and then shared, so a pool activated through one holder applies to
    // them all.
    static const std::shared_ptr<APIClient> shared =
        std::make_shared<LiveAPIClient>(APIEndpointPool{defaultBaseURLs()}, std::make_shared<URLSessionAPITransport>());
    return shared;
}

std::string APIClient::createRequestedDeviceSessionToken()
{
    Bytes bytes;
    // Both the result code and the length are checked, so a token is never built from fewer than
    // 32 random bytes.
    if (crypto::randomBytes(32, bytes) != 0 || bytes.size() != 32)
        throw KorvelAPIError::invalidResponse();
    return "ks_" + text::base64UrlEncode(bytes);
}

void requireSupportAccess(const AccountAccessContext& context)
{
    if (context.isAuthenticated())
        return;
    throw KorvelAPIError::requestFailed(401, "account_access_required",
                                        "Finish account setup before contacting support.", std::nullopt);
}

LiveAPIClient::LiveAPIClient(APIEndpointPool endpointPool, std::shared_ptr<APITransport> transport,
                             Environment environment)
    : endpointPool_(std::move(endpointPool)), endpointExecutor_{endpointPool_, transport},
      immutablePrimaryPool_(APIEndpointPool::single(endpointPool_.primary())), transport_(std::move(transport)),
      environment_(std::move(environment))
{
}

LiveAPIClient::LiveAPIClient(platform::URL baseURL, std::shared_ptr<APITransport> transport, Environment environment)
    : LiveAPIClient(APIEndpointPool::single(std::move(baseURL)), std::move(transport), std::move(environment))
{
}

Clocks& LiveAPIClient::clocks() const
{
    return environment_.clocks ? *environment_.clocks : Clocks::shared();
}

Date LiveAPIClient::now() const
{
    return clocks().wallNow();
}

const platform::Bundle& LiveAPIClient::bundle() const
{
    return environment_.bundle ? *environment_.bundle : platform::Bundle::main();
}

void LiveAPIClient::activateVerifiedEndpointPool(const APIEndpointPool& pool, Date expiresAt,
                                                 const SignedAPIEndpointManifest& envelope)
{
    auto invalid = [] { return APIEndpointManifestError(APIEndpointManifestError::Case::invalidLifetime); };
    // An expiry equal to the current time is refused too, matching expireEndpointPoolIfNeeded,
    // which drops a pool at that very instant.
    if (!(expiresAt > now()))
        throw invalid();
    if (pool.endpoints.size() < 2)
        throw invalid();
    if (envelope.manifest.expiresAt != expiresAt)
        throw invalid();
    // The sizes have to match before the loop, which indexes the manifest's list by the pool's
    // range.
    if (envelope.manifest.endpoints.size() != pool.endpoints.size())
        throw invalid();
    // Compares by position, so the endpoints A, B do not match a manifest that lists B, A.
    for (std::size_t i = 0; i < pool.endpoints.size(); ++i) {
        if (envelope.manifest.endpoints[i] != pool.endpoints[i].absoluteString())
            throw invalid();
    }
    // Members change only after the last check, so a refused manifest leaves the current pool in
    // use.
    endpointPool_ = pool;
    endpointPoolExpiresAt_ = expiresAt;
    endpointManifestEnvelope_ = envelope;
    endpointExecutor_ = APIEndpointExecutor{endpointPool_, transport_};
}

void LiveAPIClient::expireEndpointPoolIfNeeded(Date now)
{
    // With an expiry of 100, time 99 keeps the pool and time 100 drops it.
    if (!endpointPoolExpiresAt_ || now < *endpointPoolExpiresAt_)
        return;
    // Goes back to the construction-time primary, even if the expired manifest named a different
    // one.
    endpointPool_ = immutablePrimaryPool_;
    endpointPoolExpiresAt_.reset();
    endpointManifestEnvelope_.reset();
    endpointExecutor_ = APIEndpointExecutor{immutablePrimaryPool_, transport_};
}

std::vector<platform::URL> LiveAPIClient::tunnelEndpointBaseURLs()
{
    expireEndpointPoolIfNeeded(now());
    return endpointPool_.endpoints;
}

std::optional<SignedAPIEndpointManifest> LiveAPIClient::tunnelEndpointManifestEnvelope()
{
    expireEndpointPoolIfNeeded(now());
    return endpointManifestEnvelope_;
}

// ---- Request pipeline and send routine ----

platform::HTTPRequest LiveAPIClient::makeRequest(std::string_view method, std::string_view path,
                                                 std::chrono::milliseconds timeout)
{
    // Has to come before the URL is built, or the primary of an expired pool could become its
    // base.
    expireEndpointPoolIfNeeded(now());
    auto url = platform::URL::parse(path, endpointPool_.primary());
    if (!url)
        throw KorvelAPIError::invalidURL();
    platform::HTTPRequest request;
    request.url = *url;
    request.cachePolicy = platform::HTTPCachePolicy::useProtocolCachePolicy;
    request.timeoutInterval = timeout;
    request.method = std::string(method);
    request.setHeader("Content-Type", "application/json");
    request.setHeader("Accept", "application/json");
    return request;
}

void LiveAPIClient::setBody(platform::HTTPRequest& request, const JsonValue& body)
{
    request.body = writeJsonBytes(body);
}

void LiveAPIClient::setIdentityHeaders(platform::HTTPRequest& request, const std::optional<std::string>& deviceId,
                                       const std::optional<std::string>& sessionToken,
                                       const std::optional<std::string>& accountAccessToken)
{
    if (deviceId)
        request.setHeader("X-Korvel-Device-Id", *deviceId);
    if (sessionToken)
        request.setHeader("X-Korvel-Session-Token", *sessionToken);
    if (accountAccessToken)
        request.setHeader("X-Korvel-Account-Token", *accountAccessToken);
}

Task<platform::HTTPResponse> LiveAPIClient::exchange(platform::HTTPRequest request, bool allowFailover,
                                                     CancellationToken token)
{
    // Time may have passed since makeRequest, so the expiry is checked again before the executor
    // is copied.
    expireEndpointPoolIfNeeded(now());
    // A copy: a pool change during the exchange affects only later requests.
    APIEndpointExecutor executor = endpointExecutor_;
    std::optional<platform::HTTPResponse> answer;
    bool exhausted = false;
    try {
        // Only exhaustion of the endpoints is translated; other exceptions from the executor pass
        // through unchanged.
        answer = co_await executor.execute(std::move(request), allowFailover, token);
    } catch (const APIEndpointExhaustedError&) {
        exhausted = true;
    }
    if (exhausted)
        throw KorvelAPIError::allEndpointsUnavailable();

    platform::HTTPResponse response = std::move(*answer);
    if (response.statusCode >= 200 && response.statusCode <= 299)
        co_return response;

    // Read once here so that both error forms below carry it.
    auto retryAfter = retryAfterSeconds(response);
    // A decoded body supplies the error code and, if present, the message. Otherwise the defaults
    // are used, and the status code survives in both cases.
    if (auto payload = APIErrorPayload::decode(response.body)) {
        throw KorvelAPIError::requestFailed(response.statusCode, payload->error,
                                            payload->message.value_or(KorvelAPIError::defaultMessage), retryAfter);
    }
    throw KorvelAPIError::requestFailed(response.statusCode, KorvelAPIError::defaultCode,
                                        KorvelAPIError::defaultMessage, retryAfter);
}

} // namespace korvel
