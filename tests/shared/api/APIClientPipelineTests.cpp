/*
 * Exercises the API client from the base URL check to the request that goes out: accepted URL
 * spellings, what counts as authenticated, the life of an activated endpoint pool, and the paths
 * and headers sent. The fetch tests script answers on a fake transport, run a call and read back
 * the recorded request; most answer with 404, since the request matters more there than the
 * result. The endpoint state tests share one manual clock, so a pool is activated first and time
 * is moved or passed in afterwards.
 */
#include "tests/shared/api/APIClientTestSupport.h"

#include "shared/api/APIBuildSettings.h"

namespace korvel::test {
namespace {

const std::string builtIn = serviceAPIBaseURLText;

std::string builtInHost()
{
    return makeURL(builtIn).host().value_or("");
}

TEST(CanonicalBaseURLTest, AcceptsOnlyTheBuiltInURL)
{
    std::string upper = "HTTPS://" + text::uppercased(builtInHost());
    struct Case {
        std::string text;
        bool accepted;
    };
    // Letter case and one trailing slash are the only deviations accepted here. An explicit :443
    // is refused although it is the https default, and a bare "?" or "#" is refused although
    // nothing follows it.
    const Case cases[] = {
        {builtIn, true},
        {upper, true},
        {builtIn + "/", true},
        {builtIn + ":443", false},
        {builtIn + ":8443", false},
        {builtIn + "/v1", false},
        {" " + builtIn, false},
        {builtIn + " ", false},
        {builtIn + "?", false},
        {builtIn + "#", false},
        {"https://user@" + builtInHost(), false},
        {"http://" + builtInHost(), false},
        {"https://other.example.com", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto url = canonicalBaseURL(c.text);
        EXPECT_EQ(url.has_value(), c.accepted) << "'" << c.text << "'";
        if (url) {
            // Whatever spelling came in, the result is the built-in text itself, so the upper-case
            // host and the trailing slash do not survive.
            EXPECT_EQ(url->absoluteString(), builtIn);
        }
    }
    // This has to be an ASSERT, because calling front() on an empty list is undefined behaviour.
    ASSERT_EQ(APIClient::defaultBaseURLs().size(), 1u);
    EXPECT_EQ(APIClient::defaultBaseURLs().front().absoluteString(), builtIn);
}

TEST(AccountAccessContextTest, IsAuthenticated)
{
    struct Case {
        AccountAccessContext context;
        bool authenticated;
    };
    // The fields are account id, device id, session token and account token. Either a non-empty
    // account token or a non-empty device id together with a non-empty session token is enough; an
    // empty string counts as missing.
    const Case cases[] = {
        {{"acct", std::nullopt, std::nullopt, "token"}, true},
        {{"acct", "device", std::nullopt, std::nullopt}, false},
        {{"acct", "device", "session", std::nullopt}, true},
        {{"acct", "device", "", ""}, false},
        {{"acct", "", "session", ""}, false},
        {{"acct", "device", "session", ""}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.context.isAuthenticated(), c.authenticated);
}

class EndpointStateTest : public APIClientTest {
protected:
    // These hosts differ from those of the construction pool, so the host of a sent URL shows
    // which pool was in use.
    APIEndpointPool manifestPool() const
    {
        return APIEndpointPool::validatedHTTPSEndpoints(
            {makeURL("https://m1.example.com"), makeURL("https://m2.example.net")});
    }
    // Copies the endpoints as exact strings in pool order, which is what activation compares.
    // Activation goes through with the signature "sig", so these tests cover the match between
    // pool, expiry and envelope and not the signing.
    SignedAPIEndpointManifest envelopeFor(const APIEndpointPool& pool, Date expiresAt) const
    {
        APIEndpointManifest manifest{7, clocks_->wallNow(), expiresAt, {}};
        for (const auto& url : pool.endpoints)
            manifest.endpoints.push_back(url.absoluteString());
        return SignedAPIEndpointManifest{manifest, "sig"};
    }
};

TEST_F(EndpointStateTest, ActivationRefusesInconsistentManifests)
{
    Date expiry = clocks_->wallNow().addingSeconds(3600);
    auto pool = manifestPool();
    // Gives false when activation succeeds. Any other exception type escapes and fails the test.
    auto isInvalidLifetime = [&](const APIEndpointPool& p, Date e, const SignedAPIEndpointManifest& env) {
        try {
            client_->activateVerifiedEndpointPool(p, e, env);
        } catch (const APIEndpointManifestError& error) {
            return error.kind() == APIEndpointManifestError::Case::invalidLifetime;
        }
        return false;
    };
    // An expiry equal to the current time is already too late, even though pool and envelope
    // agree.
    EXPECT_TRUE(isInvalidLifetime(pool, clocks_->wallNow(), envelopeFor(pool, clocks_->wallNow())));
    // One endpoint makes a valid pool but is too few for a manifest.
    auto single = APIEndpointPool::validatedHTTPSEndpoints({makeURL("https://m1.example.com")});
    EXPECT_TRUE(isInvalidLifetime(single, expiry, envelopeFor(single, expiry)));
    auto reordered = envelopeFor(pool, expiry);
    // The same endpoints in another order do not match, so the comparison goes position by
    // position.
    std::swap(reordered.manifest.endpoints[0], reordered.manifest.endpoints[1]);
    EXPECT_TRUE(isInvalidLifetime(pool, expiry, reordered));
    auto slashed = envelopeFor(pool, expiry);
    // Endpoints are compared as text: the added slash is refused although it names the same host.
    slashed.manifest.endpoints[1] += "/";
    EXPECT_TRUE(isInvalidLifetime(pool, expiry, slashed));
    // The expiry passed in must equal the one in the envelope; a single second of difference is
    // refused.
    EXPECT_TRUE(isInvalidLifetime(pool, expiry, envelopeFor(pool, expiry.addingSeconds(1))));
    // Nothing changed.
    EXPECT_EQ(client_->tunnelEndpointBaseURLs(), threeEndpoints().endpoints);
    EXPECT_FALSE(client_->tunnelEndpointManifestEnvelope());
}

TEST_F(EndpointStateTest, ActivatedPoolServesUntilItsExpiryThenOnlyThePrimary)
{
    Date expiry = clocks_->wallNow().addingSeconds(3600);
    auto pool = manifestPool();
    client_->activateVerifiedEndpointPool(pool, expiry, envelopeFor(pool, expiry));
    EXPECT_EQ(client_->tunnelEndpointBaseURLs(), pool.endpoints);
    EXPECT_EQ(client_->tunnelEndpointManifestEnvelope(), envelopeFor(pool, expiry));

    // A 404 is final and causes no failover, so exactly one request is recorded and index 0 is the
    // one to look at.
    transport_->answer(404);
    apiError(client_->fetchEntitlement("acct", "dev", "sess"));
    EXPECT_EQ(sentURL(0), "https://m1.example.com/v1/accounts/acct/entitlement");

    // The boundary belongs to the expired side: a millisecond before expiry the pool still serves,
    // and at the exact expiry it is dropped together with its envelope.
    client_->expireEndpointPoolIfNeeded(expiry.addingSeconds(-0.001));
    EXPECT_EQ(client_->tunnelEndpointBaseURLs(), pool.endpoints);
    client_->expireEndpointPoolIfNeeded(expiry);
    EXPECT_EQ(client_->tunnelEndpointBaseURLs(), std::vector<platform::URL>{makeURL("https://a.example.com")});
    EXPECT_FALSE(client_->tunnelEndpointManifestEnvelope());

    // Only the first endpoint of the construction pool remains, even with failover allowed.
    transport_->fail(platform::URLError::cannotConnectToHost);
    EXPECT_EQ(apiError(client_->fetchEntitlement("acct", "dev", "sess")).kind(),
              KorvelAPIError::Case::allEndpointsUnavailable);
    // One request comes from the 404 above and one from the failed attempt here. Trying
    // b.example.net as well would have made it three.
    EXPECT_EQ(transport_->requestCount(), 2u);
    EXPECT_EQ(sentURL(1), "https://a.example.com/v1/accounts/acct/entitlement");
}

TEST_F(EndpointStateTest, ExpiryIsCheckedBeforeEveryRequest)
{
    Date expiry = clocks_->wallNow().addingSeconds(60);
    auto pool = manifestPool();
    client_->activateVerifiedEndpointPool(pool, expiry, envelopeFor(pool, expiry));
    // Moves the clock exactly onto the expiry. Nothing calls expireEndpointPoolIfNeeded here, so
    // the fetch itself has to drop the pool before it picks a host.
    clocks_->advance(std::chrono::seconds(60));
    transport_->answer(404);
    apiError(client_->fetchEntitlement("acct", "dev", "sess"));
    EXPECT_EQ(sentURL(0), "https://a.example.com/v1/accounts/acct/entitlement");
    EXPECT_FALSE(client_->tunnelEndpointManifestEnvelope());
}

TEST_F(APIClientTest, EntitlementSendsDeviceHeadersAndFailsOver)
{
    // The 503 moves the request on to the second host, and the 404 there ends it with the third
    // host untouched.
    transport_->answer(503).answer(404);
    apiError(client_->fetchEntitlement("acct_1", "", "session"));
    ASSERT_EQ(transport_->requestCount(), 2u);
    EXPECT_EQ(request(0).method, "GET");
    EXPECT_EQ(sentURL(0), "https://a.example.com/v1/accounts/acct_1/entitlement");
    EXPECT_EQ(sentURL(1), "https://b.example.net/v1/accounts/acct_1/entitlement");
    // Headers are compared as an ordered list, so their order counts too. The empty device id is
    // sent as an empty header and not left out.
    EXPECT_EQ(request(0).headers, (Headers{{"Content-Type", "application/json"},
                                           {"Accept", "application/json"},
                                           {"X-Korvel-Device-Id", ""},
                                           {"X-Korvel-Session-Token", "session"}}));
    EXPECT_TRUE(request(0).body.empty());
    EXPECT_EQ(request(0).timeoutInterval, std::chrono::seconds(60));
    EXPECT_EQ(request(0).cachePolicy, platform::HTTPCachePolicy::useProtocolCachePolicy);
}

TEST_F(APIClientTest, AccountIdentifiersCannotLeaveTheirPathSegment)
{
    struct Case {
        std::string accountId;
        std::string path;
    };
    // An id that is exactly ".." gets its dots escaped. In "../../v1/nodes" the dots stay and the
    // slashes are escaped, which keeps the whole id inside one path segment.
    const Case cases[] = {
        {"kvl_ABC", "/v1/accounts/kvl_ABC/entitlement"},
        {"..", "/v1/accounts/%2E%2E/entitlement"},
        {"../../v1/nodes", "/v1/accounts/..%2F..%2Fv1%2Fnodes/entitlement"},
        {"a?b#c", "/v1/accounts/a%3Fb%23c/entitlement"},
        {"a b%", "/v1/accounts/a%20b%25/entitlement"},
    };
    for (const auto& c : cases) {
        transport_->answer(404);
        apiError(client_->fetchEntitlement(c.accountId, "d", "s"));
        EXPECT_EQ(transport_->lastRequest().url.percentEncodedPath(), c.path) << c.accountId;
    }
}

TEST_F(APIClientTest, ServiceStatusSendsOneKindOfCredential)
{
    struct Case {
        std::optional<std::string> deviceId, sessionToken, accountToken;
        Headers identity;
    };
    // A non-empty device id with a session token takes precedence over the account token. If that
    // pair is incomplete, a non-empty account token is sent instead, and otherwise no credential
    // at all. With device "" and session "sess", for example, just the account token goes out.
    const Case cases[] = {
        {"", "sess", "acct-token", {{"X-Korvel-Account-Token", "acct-token"}}},
        {"dev", "sess", "acct-token", {{"X-Korvel-Device-Id", "dev"}, {"X-Korvel-Session-Token", "sess"}}},
        {std::nullopt, std::nullopt, std::nullopt, {}},
        {"dev", std::nullopt, "", {}},
    };
    for (const auto& c : cases) {
        transport_->answer(404);
        apiError(client_->fetchServiceStatus("acct", c.deviceId, c.sessionToken, c.accountToken));
        Headers expected{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
        // The identity headers follow the two fixed ones, since the comparison depends on order.
        expected.insert(expected.end(), c.identity.begin(), c.identity.end());
        EXPECT_EQ(transport_->lastRequest().headers, expected);
        EXPECT_EQ(transport_->lastRequest().url.percentEncodedPath(), "/v1/accounts/acct/service-status");
    }
}

} // namespace
} // namespace korvel::test

namespace korvel::test {
namespace {

TEST(DedicatedIPEnvironmentTest, PrimaryEndpointOnly)
{
    struct Case {
        const char* baseURL;
        std::string environment;
    };
    // The scheme, host and any explicit port form the result, with the host in lower case. Plain
    // http is accepted for the loopback hosts in this table, while http to another host and other
    // schemes give an empty string.
    const Case cases[] = {
        {"https://API.Example.COM", "https://api.example.com"},
        {"https://api.example.com:8443", "https://api.example.com:8443"},
        {"http://localhost:8080", "http://localhost:8080"},
        {"http://[::1]:8080", "http://::1:8080"},
        {"http://api.example.com", ""},
        {"ftp://api.example.com", ""},
    };
    for (const auto& c : cases) {
        LiveAPIClient client(makeURL(c.baseURL), std::make_shared<FakeTransport>());
        EXPECT_EQ(client.dedicatedIPCredentialEnvironment(), c.environment) << c.baseURL;
    }
}

} // namespace
} // namespace korvel::test
