/*
 * Drives the client's calls for accounts, devices, regions and deletion, and checks both the
 * request sent and how the reply becomes a result or an error. Small builders at the top produce
 * the node lists used as replies. The tests turn on which credentials go out, when a call may move
 * to another host, and which input is refused before anything is sent. Recorded requests pile up
 * within a test, so indexes count from its start unless transport_ is replaced and makeClient
 * called again.
 */
#include "tests/shared/api/APIClientTestSupport.h"

namespace korvel::test {
namespace {

using platform::URLError;

JsonValue nodes(std::initializer_list<JsonValue> items)
{
    // Starts from an explicit array, so that no items give {"nodes": []} and not a null list.
    JsonValue list = JsonValue::array();
    for (const auto& item : items)
        list.push_back(item);
    return JsonValue{{"nodes", list}};
}

// Without a latency the key is left out entirely. The id comes from the region, so two nodes of
// one region also share an id.
JsonValue node(std::string region, std::string status, std::optional<int> latency = std::nullopt)
{
    JsonValue n{{"id", "n-" + region}, {"region", region}, {"city", "City"}, {"countryCode", "JP"}, {"status", status}};
    if (latency)
        n["latencyMs"] = *latency;
    return n;
}

TEST_F(APIClientTest, AccountCreationSendsTheBindingWithItsIdempotencyKey)
{
    auto binding = AccountCreationBinding::make("en", std::nullopt);
    // Changing the locale on a copy makes the binding invalid. It is refused locally, which the
    // request count of zero confirms.
    auto invalid = binding;
    invalid.locale = "fr";
    EXPECT_EQ(apiError(client_->createAnonymousAccount(invalid)).kind(), KorvelAPIError::Case::invalidResponse);
    EXPECT_EQ(transport_->requestCount(), 0u);

    transport_->answer(409).answer(409);
    apiError(client_->createAnonymousAccount(binding));
    // Repeating the call with the same binding must repeat the key, which is built from the
    // binding's app store account token. That makes both requests recognisable as one creation.
    apiError(client_->createAnonymousAccount(binding));
    ASSERT_EQ(transport_->requestCount(), 2u);
    EXPECT_EQ(request(0).method, "POST");
    EXPECT_EQ(request(0).url.percentEncodedPath(), "/v1/accounts");
    EXPECT_EQ(request(0).header("Idempotency-Key"), "korvel-account-create:" + binding.appStoreAccountToken);
    EXPECT_EQ(request(1).header("Idempotency-Key"), request(0).header("Idempotency-Key"));
    // The account access token travels in the body only; the header list shows that no credential
    // header is added.
    EXPECT_EQ(transport_->headerNames(0), (std::vector<std::string>{"Content-Type", "Accept", "Idempotency-Key"}));
    EXPECT_EQ(transport_->jsonBody(0), (JsonValue{{"accountId", binding.accountId},
                                                  {"appStoreAccountToken", binding.appStoreAccountToken},
                                                  {"accountAccessToken", binding.accountAccessToken},
                                                  {"locale", "en"}}));
}

TEST_F(APIClientTest, DeviceRegistrationFailsOverOnlyWithARequestedToken)
{
    // Failover depends on requestedSessionToken. Without it a timeout ends the call after one
    // request; with it, as in the second half, the next host is tried.
    transport_->fail(URLError::timedOut);
    EXPECT_EQ(apiError(client_->registerDevice("acct", std::nullopt, "macos", "Mac", "fp", std::nullopt)).kind(),
              KorvelAPIError::Case::allEndpointsUnavailable);
    EXPECT_EQ(transport_->requestCount(), 1u);
    EXPECT_FALSE(transport_->jsonBody(0).contains("requestedSessionToken"));
    EXPECT_FALSE(request(0).header("X-Korvel-Account-Token"));

    transport_->fail(URLError::timedOut)
        .answer(200, R"({"deviceId":"d","accountId":"a","sessionId":"s","sessionToken":"t"})");
    runUntilDone(client_->registerDevice("acct", std::string(), "macos", "Mac", "fp", std::string("ks_x")));
    // The count includes the earlier call: index 0 is that request, 1 is the timeout on the first
    // host and 2 is the success on the second.
    ASSERT_EQ(transport_->requestCount(), 3u);
    EXPECT_EQ(sentURL(2), "https://b.example.net/v1/devices");
    // An empty account token still produces a header with an empty value, while nullopt above
    // produced no header.
    EXPECT_EQ(request(1).header("X-Korvel-Account-Token"), "");
    EXPECT_EQ(transport_->jsonBody(1), (JsonValue{{"accountId", "acct"},
                                                  {"platform", "macos"},
                                                  {"deviceName", "Mac"},
                                                  {"deviceFingerprint", "fp"},
                                                  {"requestedSessionToken", "ks_x"}}));
}

TEST_F(APIClientTest, SessionRevocationNeedsConfirmation)
{
    // Status 200 alone is not enough: "revoked" must be true, otherwise the caller gets
    // invalidResponse.
    transport_->answer(200, R"({"revoked":false})").answer(200, R"({"revoked":true})");
    EXPECT_EQ(apiError(client_->revokeDeviceSession("acct", "acct-token", "macos", "Mac", "fp", "sess")).kind(),
              KorvelAPIError::Case::invalidResponse);
    runUntilDone(client_->revokeDeviceSession("acct", "acct-token", "macos", "Mac", "fp", "sess"));
    // Revocation carries a timeout of five seconds, compared with the 60 seconds on an entitlement
    // request.
    EXPECT_EQ(request(0).timeoutInterval, std::chrono::seconds(5));
    EXPECT_EQ(request(0).headers, (Headers{{"Content-Type", "application/json"},
                                           {"Accept", "application/json"},
                                           {"X-Korvel-Session-Token", "sess"},
                                           {"X-Korvel-Account-Token", "acct-token"}}));
    EXPECT_EQ(
        transport_->jsonBody(0),
        (JsonValue{{"accountId", "acct"}, {"platform", "macos"}, {"deviceName", "Mac"}, {"deviceFingerprint", "fp"}}));
}

TEST_F(APIClientTest, RegionRequestPathFollowsTheContext)
{
    struct Case {
        std::optional<AccountAccessContext> context;
        std::optional<std::string> platform;
        std::string path; // empty: refused locally
        bool headers;
    };
    // The account path needs a non-empty device id and session token. Once both are there the
    // platform must be "macos", and a different or missing platform is refused. Without the pair
    // the public list is used whatever the platform, even when an account token is present, as in
    // the second row.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "/v1/nodes", false},
        {AccountAccessContext{"acct", "dev", std::nullopt, "tok"}, "windows", "/v1/nodes", false},
        {AccountAccessContext{"acct", "", "sess", std::nullopt}, "macos", "/v1/nodes", false},
        {AccountAccessContext{"acct", "dev", "sess", "tok"}, "windows", "", false},
        {AccountAccessContext{"acct", "dev", "sess", "tok"}, std::nullopt, "", false},
        {AccountAccessContext{"a/b", "dev", "sess", "tok"}, "macos", "/v1/accounts/a%2Fb/nodes?platform=macos", true},
    };
    for (const auto& c : cases) {
        auto before = transport_->requestCount();
        transport_->answerJson(200, nodes({}));
        if (c.path.empty()) {
            EXPECT_THROW(runUntilDone(client_->fetchRegions(c.context, c.platform)), RegionCatalogRequestPolicyError);
            EXPECT_EQ(transport_->requestCount(), before);
            // The refused call left its scripted answer unused. A new transport keeps that answer
            // from being served to the next case, and the client must be rebuilt to use it.
            transport_ = std::make_shared<FakeTransport>();
            makeClient(threeEndpoints());
            continue;
        }
        EXPECT_TRUE(runUntilDone(client_->fetchRegions(c.context, c.platform)).empty());
        const auto& sent = transport_->lastRequest();
        std::string target = sent.url.percentEncodedPath();
        if (auto query = sent.url.percentEncodedQuery())
            target += "?" + *query;
        EXPECT_EQ(target, c.path);
        EXPECT_EQ(sent.header("X-Korvel-Device-Id").has_value(), c.headers);
        EXPECT_EQ(sent.header("X-Korvel-Session-Token").has_value(), c.headers);
        // The account token is not sent to either list, although some of the contexts contain one.
        EXPECT_FALSE(sent.header("X-Korvel-Account-Token"));
    }
}

TEST_F(APIClientTest, RegionsFallBackToThePublicListOnlyForUnsupportedStatuses)
{
    AccountAccessContext context{"acct", "dev", "sess", std::nullopt};
    for (int status : {404, 405, 501}) {
        transport_ = std::make_shared<FakeTransport>();
        makeClient(threeEndpoints());
        // A handler that decides by path fits better than a fixed script here: 501 is a 5xx status
        // and may be tried on several hosts before the fallback, so the number of requests can
        // vary. The account path gets the status under test and the public path a list with one
        // node.
        transport_->setHandler([status](const platform::HTTPRequest& r) -> FakeTransport::Step {
            FakeTransport::Answer a;
            a.statusCode = r.url.percentEncodedPath() == "/v1/nodes" ? 200 : status;
            a.body = a.statusCode == 200 ? nodes({node("tokyo", "healthy")}).dump() : "";
            return a;
        });
        auto regions = runUntilDone(client_->fetchRegions(context, std::string("macos")));
        EXPECT_EQ(regions.size(), 1u) << status;
        auto last = transport_->lastRequest();
        EXPECT_EQ(last.url.percentEncodedPath(), "/v1/nodes");
        // The fallback must drop the device credentials that the account request carried.
        EXPECT_FALSE(last.header("X-Korvel-Device-Id"));
        EXPECT_FALSE(last.header("X-Korvel-Session-Token"));
    }
    // These statuses are reported to the caller as they are; a single request shows that neither
    // the public list nor another host was tried.
    for (int status : {403, 429}) {
        transport_ = std::make_shared<FakeTransport>();
        makeClient(threeEndpoints());
        transport_->answer(status);
        EXPECT_EQ(apiError(client_->fetchRegions(context, std::string("macos"))).statusCode(), status);
        EXPECT_EQ(transport_->requestCount(), 1u);
    }
    // The public list's own 404 is not retried.
    transport_ = std::make_shared<FakeTransport>();
    makeClient(threeEndpoints());
    transport_->answer(404);
    EXPECT_EQ(apiError(client_->fetchRegions(std::nullopt, std::nullopt)).statusCode(), 404);
    EXPECT_EQ(transport_->requestCount(), 1u);
}

TEST_F(APIClientTest, NodesFoldIntoRegions)
{
    // Region names are matched exactly, so "paris" and "Tokyo" are dropped without an error. The
    // two "tokyo" nodes are both counted despite their equal ids, giving nodeCount 2, and the
    // draining one is not available, which leaves availableNodeCount 1.
    transport_->answerJson(200,
                           nodes({node("tokyo", "draining", 40), node("paris", "healthy"), node("Tokyo", "healthy"),
                                  node("london", "degraded"), node("tokyo", "healthy", 20)}));
    auto regions = runUntilDone(client_->fetchRegions(std::nullopt, std::nullopt));
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].id, VPNRegionCode::tokyo);
    EXPECT_EQ(regions[1].id, VPNRegionCode::london);
    EXPECT_EQ(regions[0].nodeCount, 2);
    EXPECT_EQ(regions[0].availableNodeCount, 1);

    // An unknown status is stricter than an unknown region: it makes the whole reply fail to
    // decode.
    transport_->answerJson(200, nodes({node("tokyo", "sleeping")}));
    EXPECT_THROW(runUntilDone(client_->fetchRegions(std::nullopt, std::nullopt)), DecodingError);
}

JsonValue refundAction(std::size_t references)
{
    JsonValue refs = JsonValue::array();
    // Each reference is the 11-character prefix followed by 64 letters, 75 characters in all. They
    // are identical, so the case with 16 also shows that repeated references are accepted.
    for (std::size_t i = 0; i < references; ++i)
        refs.push_back(std::string("dip-refund:").append(64, 'a'));
    return JsonValue{{"provider", "app_store"},
                     {"action", "request_refund"},
                     {"url", AccountDeletionAppStoreRefundAction::reportAProblemURLString},
                     {"receiptReferences", refs}};
}

TEST_F(APIClientTest, AccountDeletion)
{
    auto requestId = UUID::fromString("0F8FAD5B-D9CB-469F-A165-70867728950E").value();
    // A context with nothing but an account id is refused before sending, with an error shaped
    // like a 401 reply from the server.
    auto refused = apiError(client_->deleteAccount(AccountAccessContext{"acct"}, requestId));
    EXPECT_EQ(refused, KorvelAPIError::requestFailed(401, "access_required",
                                                     "Open korvelVPN once more, then try again.", std::nullopt));
    EXPECT_EQ(transport_->requestCount(), 0u);

    transport_->answerJson(200, {{"deleted", true}});
    runUntilDone(client_->deleteAccount(AccountAccessContext{"acct", std::nullopt, std::nullopt, "tok"}, requestId));
    EXPECT_EQ(request(0).method, "DELETE");
    EXPECT_EQ(request(0).url.percentEncodedPath(), "/v1/accounts/acct");
    // The request id was given in upper case and must appear in lower case in the key, so that one
    // id gives one key however it was written.
    EXPECT_EQ(request(0).headers,
              (Headers{{"Content-Type", "application/json"},
                       {"Accept", "application/json"},
                       {"X-Korvel-Account-Token", "tok"},
                       {"Idempotency-Key", "korvel-account-deletion:0f8fad5b-d9cb-469f-a165-70867728950e"}}));
    EXPECT_EQ(transport_->jsonBody(0), (JsonValue{{"confirmation", "DELETE"}}));

    AccountAccessContext device{"acct", "dev", "sess", std::nullopt};
    struct Case {
        JsonValue reply;
        bool accepted;
    };
    // "deleted" must be true in every accepted reply. Up to 16 receipt references pass and 17 make
    // the reply invalid, while a null refund action is treated like an absent one.
    const Case cases[] = {
        {{{"deleted", false}}, false},
        {{{"deleted", true}, {"appStoreRefundAction", refundAction(16)}}, true},
        {{{"deleted", true}, {"appStoreRefundAction", refundAction(17)}}, false},
        {{{"deleted", true}, {"appStoreRefundAction", nullptr}}, true},
    };
    for (const auto& c : cases) {
        transport_->answerJson(200, c.reply);
        if (c.accepted) {
            EXPECT_NO_THROW(runUntilDone(client_->deleteAccount(device, requestId))) << c.reply.dump();
        } else {
            EXPECT_EQ(apiError(client_->deleteAccount(device, requestId)).kind(),
                      KorvelAPIError::Case::invalidResponse);
        }
        // Looks at the latest request in each case, including those whose reply is rejected: by
        // then the deletion has already been sent, with device credentials and the key.
        EXPECT_EQ(transport_->headerNames(transport_->requestCount() - 1),
                  (std::vector<std::string>{"Content-Type", "Accept", "X-Korvel-Device-Id", "X-Korvel-Session-Token",
                                            "Idempotency-Key"}));
    }
}

TEST(RequestedDeviceSessionTokenTest, Form)
{
    auto a = APIClient::createRequestedDeviceSessionToken();
    auto b = APIClient::createRequestedDeviceSessionToken();
    EXPECT_NE(a, b);
    // Three characters of prefix plus 43 of token make 46; 43 is the length of 32 bytes in
    // base64url without padding.
    EXPECT_EQ(a.size(), 46u);
    EXPECT_TRUE(text::matchesWholeRegex(a, "ks_[A-Za-z0-9_-]{43}"));
}

} // namespace
} // namespace korvel::test
