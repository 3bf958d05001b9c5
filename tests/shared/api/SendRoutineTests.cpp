/*
 * Checks how the client turns transport outcomes into results: a good reply is decoded, a bad one
 * becomes a typed error, and a dead pool gives one general error. The fixture reuses a single
 * device registration call as the probe, with answers queued on a fake transport before each run.
 * The plain tests at the end need no client and cover the helpers that callers apply to such
 * errors: the retry delay and the test for an inactive entitlement.
 */
#include "tests/shared/api/APIClientTestSupport.h"

namespace korvel::test {
namespace {

class SendRoutineTest : public APIClientTest {
protected:
    // Any call whose reply is DeviceRegistrationResponse; failover allowed.
    Task<DeviceRegistrationResponse> call()
    {
        // Builds a new task on each use, so a loop can queue another answer and call again.
        return client_->registerDevice("acct", std::nullopt, "macos", "Mac", "fp", std::string("ks_token"));
    }
};

TEST_F(SendRoutineTest, SuccessDecodesTheReply)
{
    // The unknown field "extra" must be ignored, so that the service can add fields without
    // breaking clients.
    transport_->answer(201, R"({"deviceId":"d1","accountId":"a1","sessionId":"s1","sessionToken":"t1","extra":1})");
    auto reply = runUntilDone(call());
    EXPECT_EQ(reply, (DeviceRegistrationResponse{"d1", "a1", "s1", "t1"}));
}

TEST_F(SendRoutineTest, UndecodableSuccessIsADecodingError)
{
    // An empty object lacks the required fields and a 204 has no body at all. Both have a success
    // status, so they surface as DecodingError and not as KorvelAPIError.
    for (auto [status, body] : {std::pair{200, std::string("{}")}, std::pair{204, std::string()}}) {
        transport_->answer(status, body);
        EXPECT_THROW(runUntilDone(call()), DecodingError) << status;
    }
}

TEST_F(SendRoutineTest, ErrorBodiesBecomeRequestFailed)
{
    struct Case {
        int status;
        std::string body;
        std::string code;
        std::string message;
    };
    const std::string fallback = "The service returned an error.";
    // The code needs a string "error" in a JSON object; otherwise it is "http_error" and any
    // message is dropped, as with {"error":7,"message":"x"}. With a usable code, a null or absent
    // message gives the fallback, but an empty string is kept as sent.
    const Case cases[] = {
        {404, R"({"error":"not_found","message":"No such account."})", "not_found", "No such account."},
        {400, R"({"error":"bad","message":null})", "bad", fallback},
        {400, R"({"error":"bad"})", "bad", fallback},
        {400, R"({"error":"bad","message":""})", "bad", ""},
        {400, R"({"error":7,"message":"x"})", "http_error", fallback},
        {400, R"(["error"])", "http_error", fallback},
        {302, "", "http_error", fallback},
        {500, "<html>down</html>", "http_error", fallback},
    };
    for (const auto& c : cases) {
        // 5xx answers fail over; every endpoint gives the same answer here.
        transport_->setHandler([&](const platform::HTTPRequest&) {
            FakeTransport::Answer a;
            a.statusCode = c.status;
            a.body = c.body;
            return a;
        });
        auto error = apiError(call());
        EXPECT_EQ(error.kind(), KorvelAPIError::Case::requestFailed) << c.body;
        EXPECT_EQ(error.statusCode(), c.status);
        EXPECT_EQ(error.code(), c.code) << c.body;
        EXPECT_EQ(error.message(), c.message) << c.body;
        EXPECT_EQ(error.errorDescription(), c.message);
        EXPECT_FALSE(error.retryAfterSeconds());
    }
}

TEST_F(SendRoutineTest, RetryAfterSeconds)
{
    struct Case {
        const char* header;
        std::optional<double> seconds;
    };
    // Accepted values are finite, non-negative numbers, with blanks around them trimmed. HTTP
    // dates, units and blank values give no delay instead of an error.
    const Case cases[] = {
        {" 2.5 ", 2.5},
        {"0", 0.0},
        {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
        {"-1", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"   ", std::nullopt},
        {"3s", std::nullopt},
    };
    for (const auto& c : cases) {
        // The header name is in lower case on purpose: the lookup must not depend on case.
        transport_->answer(429, R"({"error":"too_many_requests"})", {{"retry-after", c.header}});
        auto error = apiError(call());
        EXPECT_EQ(error.retryAfterSeconds(), c.seconds) << c.header;
    }
}

TEST_F(SendRoutineTest, ExhaustedPoolIsAllEndpointsUnavailable)
{
    transport_->setHandler(
        [](const platform::HTTPRequest&) { return FakeTransport::Failure{platform::URLError::timedOut}; });
    auto error = apiError(call());
    EXPECT_EQ(error.kind(), KorvelAPIError::Case::allEndpointsUnavailable);
    EXPECT_EQ(error.errorDescription(), "The service is not available right now.");
    // Three endpoints, each tried once and timed out, before the client gives up.
    EXPECT_EQ(transport_->requestCount(), 3u);
}

TEST(KorvelAPIErrorTest, RetryDelay)
{
    struct Case {
        std::optional<double> seconds;
        std::uint64_t minimum;
        std::uint64_t expected;
    };
    // The minimum wins over a shorter delay: 0.1 s is 100,000,000 ns, below 300,000,000. Long
    // delays are capped, so 10 s becomes 5,000,000,000 ns. A tiny positive delay of 0.1 ns rounds
    // up to 1 instead of vanishing, and a negative or missing one gives the minimum.
    const Case cases[] = {
        {std::nullopt, 7, 7},
        {0.0, 7, 7},
        {0.1, 300'000'000, 300'000'000},
        {2.0, 300'000'000, 2'000'000'000},
        {10.0, 0, 5'000'000'000},
        {0.0000000001, 0, 1},
        {-3.0, 9, 9},
    };
    for (const auto& c : cases)
        EXPECT_EQ(retryAfterDelayNanoseconds(c.seconds, c.minimum), c.expected);
}

TEST(KorvelAPIErrorTest, EntitlementInactive)
{
    auto failed = [](std::int64_t status, std::string code, std::string message) {
        return KorvelAPIError::requestFailed(status, std::move(code), std::move(message), std::nullopt);
    };
    // Status 402 is enough by itself, whatever the code. Otherwise the code must be
    // EntitlementInactiveError or the message entitlement_inactive; that same text in the code
    // field does not count.
    EXPECT_TRUE(isEntitlementInactiveError(failed(402, "anything", "x")));
    EXPECT_TRUE(isEntitlementInactiveError(failed(403, "EntitlementInactiveError", "x")));
    EXPECT_TRUE(isEntitlementInactiveError(failed(400, "other", "entitlement_inactive")));
    EXPECT_FALSE(isEntitlementInactiveError(failed(403, "entitlement_inactive", "other")));
    EXPECT_FALSE(isEntitlementInactiveError(KorvelAPIError::invalidResponse()));
    // Other exception types are refused even when their text mentions 402.
    EXPECT_FALSE(isEntitlementInactiveError(std::runtime_error("402")));
}

TEST(KorvelAPIErrorTest, FixedDescriptions)
{
    EXPECT_EQ(KorvelAPIError::invalidURL().errorDescription(), "The service URL is not configured correctly.");
    EXPECT_EQ(KorvelAPIError::invalidResponse().errorDescription(), "The service returned an unexpected response.");
    EXPECT_EQ(KorvelAPIError::allEndpointsUnavailable().errorDescription(), "The service is not available right now.");
}

} // namespace
} // namespace korvel::test
