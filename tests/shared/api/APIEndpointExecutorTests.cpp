/*
 * Checks which URLs an endpoint pool takes and how the executor sends one request through that
 * pool. Hosts are tried in pool order until a response or failure counts as final, with the host
 * replaced for each attempt and the rest of the target kept. Each executor test scripts the
 * transport, runs execute with failover allowed or not, and then looks at the outcome and the
 * number of attempts.
 */
#include "shared/api/APIEndpointExecutor.h"

#include "tests/testsupport/FakeTransport.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using platform::URL;
using platform::URLError;
using test::FakeTransport;

URL url(const std::string& text)
{
    auto parsed = URL::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(URL());
}

APIEndpointPool threeEndpoints()
{
    return APIEndpointPool::validatedHTTPSEndpoints(
        {url("https://a.example.com"), url("https://b.example.net"), url("https://c.example.org")});
}

// The method is POST, so the failover tests below also show that execute repeats a POST on further
// hosts when it is allowed to.
platform::HTTPRequest requestTo(const std::string& text)
{
    platform::HTTPRequest request;
    request.method = "POST";
    request.url = url(text);
    return request;
}

TEST(APIEndpointPoolTest, EndpointRuleTable)
{
    struct Case {
        const char* text;
        bool valid;
    };
    // The rule looks at how the URL is written, not just at where it leads: the default port
    // written out, a bare "?" and a bare "#" are all refused, while a lone "/" path and an
    // upper-case scheme pass.
    const Case cases[] = {
        {"https://api.example.com", true},      {"https://api.example.com/", true},
        {"HTTPS://api.example.com", true},      {"https://api.example.com/v1", false},
        {"https://api.example.com:443", false}, {"https://user@api.example.com", false},
        {"https://u:p@api.example.com", false}, {"https://api.example.com?", false},
        {"https://api.example.com?a=b", false}, {"https://api.example.com#", false},
        {"http://api.example.com", false},
    };
    for (const auto& c : cases) {
        auto parsed = URL::parse(c.text);
        // Parsing has to succeed first, so that a refusal is known to come from the endpoint rule
        // and not from the parser.
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(isValidHTTPSEndpoint(*parsed), c.valid) << c.text;
    }
}

TEST(APIEndpointPoolTest, SizeAndDuplicates)
{
    std::vector<URL> eight;
    for (int i = 0; i < 9; ++i)
        eight.push_back(url("https://h" + std::to_string(i) + ".example.com"));
    // At this point the list named eight holds nine entries. The copy keeps all nine, and pop_back
    // then leaves eight, the largest size accepted.
    std::vector<URL> nine = eight;
    eight.pop_back();
    EXPECT_EQ(APIEndpointPool::validatedHTTPSEndpoints(eight).endpoints.size(), 8u);
    EXPECT_THROW(APIEndpointPool::validatedHTTPSEndpoints(nine), APIEndpointPolicyError);
    // The lower limit is one endpoint; an empty pool throws the same error type as one that is too
    // large.
    EXPECT_THROW(APIEndpointPool::validatedHTTPSEndpoints({}), APIEndpointPolicyError);
    EXPECT_THROW(APIEndpointPool::validatedHTTPSEndpoints({url("https://a.example.com"), url("https://a.example.com")}),
                 APIEndpointPolicyError);
    // The same host with and without "/" gives two different strings.
    EXPECT_EQ(APIEndpointPool::validatedHTTPSEndpoints({url("https://a.example.com"), url("https://a.example.com/")})
                  .endpoints.size(),
              2u);
}

TEST(APIEndpointExecutorTest, FailsOverOn5xxAndRetryableFailures)
{
    auto transport = std::make_shared<FakeTransport>();
    // Host a answers 503, host b times out and host c answers 200, so both reasons for failover
    // occur in one run. Path and query have to arrive unchanged on every host.
    transport->answer(503).fail(URLError::timedOut).answer(200, "{}");
    APIEndpointExecutor executor{threeEndpoints(), transport};
    auto response = runUntilDone(executor.execute(requestTo("https://a.example.com/v1/x?q=1"), true));
    EXPECT_EQ(response.statusCode, 200);
    ASSERT_EQ(transport->requestCount(), 3u);
    EXPECT_EQ(transport->requests()[0].url.absoluteString(), "https://a.example.com/v1/x?q=1");
    EXPECT_EQ(transport->requests()[1].url.absoluteString(), "https://b.example.net/v1/x?q=1");
    EXPECT_EQ(transport->requests()[2].url.absoluteString(), "https://c.example.org/v1/x?q=1");
}

TEST(APIEndpointExecutorTest, LastFiveHundredIsReturnedNotThrown)
{
    auto transport = std::make_shared<FakeTransport>();
    // When the last host also answers with a 5xx, the caller gets that response. The body "last"
    // shows that it is the third answer and not an earlier one.
    transport->answer(502).answer(502).answer(502, "last");
    APIEndpointExecutor executor{threeEndpoints(), transport};
    auto response = runUntilDone(executor.execute(requestTo("https://a.example.com/v1/x"), true));
    EXPECT_EQ(response.statusCode, 502);
    EXPECT_EQ(stringFromBytes(response.body), "last");
}

TEST(APIEndpointExecutorTest, ClientErrorsAndRedirectsReturnAtOnce)
{
    // Only one answer is scripted per status, and one request must be enough although failover is
    // allowed and two hosts remain.
    for (int status : {404, 401, 302}) {
        auto transport = std::make_shared<FakeTransport>();
        transport->answer(status);
        APIEndpointExecutor executor{threeEndpoints(), transport};
        auto response = runUntilDone(executor.execute(requestTo("https://a.example.com/v1/x"), true));
        EXPECT_EQ(response.statusCode, status);
        EXPECT_EQ(transport->requestCount(), 1u);
    }
}

TEST(APIEndpointExecutorTest, FailureClassification)
{
    struct Case {
        int code;
        bool allowFailover;
        bool expectExhausted; // else the URL error itself
        std::size_t attempts;
    };
    const Case cases[] = {
        {URLError::timedOut, false, true, 1},  // retryable, but no failover: exhausted
        {URLError::cancelled, true, false, 1}, // passed on unchanged
        {URLError::serverCertificateUntrusted, true, false, 1},
        {URLError::secureConnectionFailed, true, true, 3}, // fails over to every endpoint
    };
    for (const auto& c : cases) {
        auto transport = std::make_shared<FakeTransport>();
        // The handler gives every attempt the same failure, however many there are. It captures c
        // by reference, which holds because the transport is used within this loop pass.
        transport->setHandler([&](const platform::HTTPRequest&) { return FakeTransport::Failure{c.code}; });
        APIEndpointExecutor executor{threeEndpoints(), transport};
        try {
            runUntilDone(executor.execute(requestTo("https://a.example.com/v1/x"), c.allowFailover));
            // Records a failure without throwing under default settings, so the catch clauses
            // below do not swallow it.
            ADD_FAILURE() << "no error for " << c.code;
        } catch (const APIEndpointExhaustedError&) {
            EXPECT_TRUE(c.expectExhausted) << c.code;
        } catch (const URLError& e) {
            // A failure that is not retryable must keep its own type and code, so that callers can
            // tell a cancellation from an exhausted pool.
            EXPECT_FALSE(c.expectExhausted) << c.code;
            EXPECT_EQ(e.code(), c.code);
        }
        EXPECT_EQ(transport->requestCount(), c.attempts) << c.code;
    }
}

TEST(APIEndpointExecutorTest, EndpointRequestDropsHostHeaderUserAndFragment)
{
    auto transport = std::make_shared<FakeTransport>();
    // The first attempt fails so that the loop below checks both the request to the original host
    // and the one rebuilt for the next host.
    transport->fail(URLError::cannotConnectToHost).answer(200);
    // The escaped slash in the query must stay "%2F"; decoding and encoding it again could change
    // what the server receives.
    platform::HTTPRequest request = requestTo("https://u:p@a.example.com/v1/x?y=%2F#frag");
    // A Host header from the caller would contradict the endpoint chosen for the attempt, so it is
    // dropped while Accept passes through.
    request.setHeader("Host", "evil.example");
    request.setHeader("Accept", "application/json");
    APIEndpointExecutor executor{threeEndpoints(), transport};
    runUntilDone(executor.execute(request, true));
    ASSERT_EQ(transport->requestCount(), 2u);
    for (const auto& sent : transport->requests()) {
        EXPECT_FALSE(sent.header("Host"));
        EXPECT_EQ(sent.header("Accept"), "application/json");
        EXPECT_FALSE(sent.url.user());
        EXPECT_FALSE(sent.url.fragment());
        EXPECT_EQ(sent.url.percentEncodedPath(), "/v1/x");
        EXPECT_EQ(sent.url.percentEncodedQuery(), "y=%2F");
    }
}

TEST(APIEndpointExecutorTest, ResponseMustComeFromTheRequestedURL)
{
    struct Case {
        const char* responseURL;
        bool matches;
    };
    // The host is compared without regard to case, but path and query must match exactly. The last
    // row is refused even though that host belongs to the pool, because this attempt was sent to a
    // different one.
    const Case cases[] = {
        {"https://A.EXAMPLE.COM/v1/x", true},
        {"https://a.example.com/V1/x", false},
        {"https://a.example.com/v1/x?extra=1", false},
        {"https://b.example.net/v1/x", false},
    };
    for (const auto& c : cases) {
        auto transport = std::make_shared<FakeTransport>();
        // The status is left at its default, which the matching case below expects to be 200.
        FakeTransport::Answer answer;
        answer.url = c.responseURL;
        transport->push(answer);
        APIEndpointExecutor executor{threeEndpoints(), transport};
        if (c.matches) {
            EXPECT_EQ(runUntilDone(executor.execute(requestTo("https://a.example.com/v1/x"), true)).statusCode, 200);
        } else {
            EXPECT_THROW(runUntilDone(executor.execute(requestTo("https://a.example.com/v1/x"), true)),
                         APIEndpointPolicyError)
                << c.responseURL;
            // A response from the wrong URL ends the call at once: two hosts are left, but neither
            // is tried.
            EXPECT_EQ(transport->requestCount(), 1u);
        }
    }
}

} // namespace
} // namespace korvel
