/*
 * Drives the live API client over real HTTPS against a service on the loopback interface, so that
 * request headers, bodies, status codes and retries pass through the platform transport rather
 * than a fake one. Each test first installs its routes on the service, then runs a client call to
 * its end and reads the recorded requests back. Time is the exception: the client gets manual
 * clocks, so waits between polls pass only when a test advances them. The service also signs
 * convergence receipts, and the client learns the matching public key from a temporary bundle.
 */
#include "tests/shared/api/APIClientTestSupport.h"
#include "tests/shared/api/ManifestTestSupport.h"

#include "shared/api/APIEndpointManifestDistributor.h"
#include "shared/api/ConvergenceReceiptSignature.h"

#include "tests/testsupport/FakeService.h"

namespace korvel::test {
namespace {

// The live client against the loopback HTTPS service, over the real transport.
class LoopbackServiceTest : public ::testing::Test {
protected:
    LoopbackServiceTest()
        : clocks_(std::make_shared<ManualClocks>()),
          bundle_(JsonValue{{"KorvelTunnelConfigKeyId", service_.keyId()},
                            {"KorvelTunnelConfigPublicKeyBase64", service_.publicKeyBase64()}})
    {
        // Set before the client is built, so that every timestamp derived from wallNow() starts
        // from one known instant. It is the same instant as manifestNow in the manifest helpers.
        clocks_->setWallNow(Date::fromUnixSeconds(1'800'000'000));
        transport_ = std::make_shared<platform::QtHTTPTransport>(service_.transportOptions());
        client_ = std::make_shared<LiveAPIClient>(service_.baseURL(), transport_,
                                                  LiveAPIClient::Environment{clocks_, bundle_.bundle()});
    }

    // Must stay declared before bundle_: members are built in declaration order, and the
    // initializer of bundle_ reads the key id and public key of this service.
    FakeService service_;
    std::shared_ptr<ManualClocks> clocks_;
    TemporaryBundle bundle_;
    std::shared_ptr<platform::HTTPTransport> transport_;
    std::shared_ptr<LiveAPIClient> client_;
};

TEST_F(LoopbackServiceTest, AccountCreationAndDeviceRegistration)
{
    auto binding = AccountCreationBinding::make("ja", std::nullopt);
    service_.on("POST", "/v1/accounts", [&](const RecordedRequest& r) {
        auto body = parseJson(r.body);
        // The identifiers and tokens are echoed from the request, because the client generates
        // them. The comparison with binding below therefore proves that they went out in the body
        // and came back through decoding.
        JsonValue reply{{"accountId", body["accountId"]},
                        {"appStoreAccountToken", body["appStoreAccountToken"]},
                        {"accountAccessToken", body["accountAccessToken"]},
                        {"entitlement",
                         {{"accountId", body["accountId"]},
                          {"plan", "standard"},
                          {"status", "trialing"},
                          {"deviceLimit", 5},
                          {"source", "trial"}}}};
        return FakeAnswer::json(201, reply.dump());
    });
    service_.on("POST", "/v1/devices", [](const RecordedRequest& r) {
        auto body = parseJson(r.body);
        JsonValue reply{{"deviceId", "dev-1"},
                        {"accountId", body["accountId"]},
                        {"sessionId", "s-1"},
                        {"sessionToken", body["requestedSessionToken"]}};
        return FakeAnswer::json(201, reply.dump());
    });

    auto account = runUntilDone(client_->createAnonymousAccount(binding));
    EXPECT_EQ(account.accountId, binding.accountId);
    EXPECT_EQ(account.entitlement.deviceLimit, 5);
    auto token = APIClient::createRequestedDeviceSessionToken();
    auto device = runUntilDone(
        client_->registerDevice(account.accountId, account.accountAccessToken, "macos", "Mac", "fp", token));
    EXPECT_EQ(device.sessionToken, token);

    auto created = service_.requests("POST", "/v1/accounts");
    ASSERT_EQ(created.size(), 1u);
    // The idempotency key is derived from the token in the binding, so repeating a creation with
    // the same binding repeats the key.
    EXPECT_EQ(created[0].header("Idempotency-Key"), "korvel-account-create:" + binding.appStoreAccountToken);
    auto registered = service_.requests("POST", "/v1/devices");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].header("X-Korvel-Account-Token"), binding.accountAccessToken);
    EXPECT_EQ(registered[0].header("Content-Type"), "application/json");
}

TEST_F(LoopbackServiceTest, RegionsFallBackToThePublicNodeList)
{
    // A 404 on the account's own node route is what sends the client on to the public list.
    service_.on("GET", "/v1/accounts/acct_1/nodes", FakeAnswer::error(404, "not_found", "No such route."));
    // The second node is offline and has no latencyMs. Its region is still listed, but with an
    // available node count of 0.
    service_.on("GET", "/v1/nodes",
                FakeAnswer::json(200, R"({"nodes":[{"id":"n1","region":"tokyo","city":"Tokyo","countryCode":"JP",)"
                                      R"("status":"healthy","latencyMs":30},{"id":"n2","region":"london",)"
                                      R"("city":"London","countryCode":"GB","status":"offline"}]})"));
    auto regions = runUntilDone(
        client_->fetchRegions(AccountAccessContext{"acct_1", "dev", "sess", std::nullopt}, std::string("macos")));
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].id, VPNRegionCode::tokyo);
    EXPECT_EQ(regions[1].availableNodeCount, 0);
    auto scoped = service_.requests("GET", "/v1/accounts/acct_1/nodes");
    ASSERT_EQ(scoped.size(), 1u);
    EXPECT_EQ(scoped[0].query, "platform=macos");
    EXPECT_EQ(scoped[0].header("X-Korvel-Device-Id"), "dev");
    auto publicList = service_.requests("GET", "/v1/nodes");
    ASSERT_EQ(publicList.size(), 1u);
    // The fallback request must not carry the device header that the account route received, since
    // the public list is asked for without identity.
    EXPECT_FALSE(publicList[0].header("X-Korvel-Device-Id"));
}

TEST_F(LoopbackServiceTest, TunnelConfigurationWithoutCapacity)
{
    auto busy = FakeAnswer::error(503, "no_available_node", "No node is available.");
    busy.headers.push_back({"Retry-After", "1.5"});
    service_.on("POST", "/v1/tunnel/config", busy);
    TunnelConfigurationFetchInput input{"acct",       "dev",
                                        "sess",       "0f8fad5b-d9cb-469f-a165-70867728950e",
                                        "macos",      DedicatedIPEgressMode::shared,
                                        std::nullopt, VPNRegionCode::tokyo,
                                        std::nullopt, "cHVi",
                                        std::nullopt};
    try {
        runUntilDone(client_->fetchTunnelConfiguration(input));
        // Reached only if the call returns normally. ADD_FAILURE records the failure without
        // throwing, so the catch below cannot swallow it.
        ADD_FAILURE() << "no error";
    } catch (const KorvelAPIError& e) {
        EXPECT_EQ(e, KorvelAPIError::requestFailed(503, "no_available_node", "No node is available.", 1.5));
        // 1.5 s is 1,500,000,000 ns, which is above the minimum of 300,000,000 ns and is therefore
        // used unchanged.
        EXPECT_EQ(retryAfterDelayNanoseconds(e.retryAfterSeconds(), 300'000'000), 1'500'000'000u);
    }
    auto sent = service_.requests("POST", "/v1/tunnel/config");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(parseJson(sent[0].body)["preferredRegion"], "tokyo");
}

TEST_F(LoopbackServiceTest, AttemptCancellationPollsUntilConvergence)
{
    const std::string attempt = "0f8fad5b-d9cb-469f-a165-70867728950e";
    service_.on("POST", "/v1/tunnel/attempts/" + attempt + "/cancel",
                FakeAnswer::json(200, R"({"state":"revocation_pending","revocationId":")" + attempt + "\"}"));
    int polls = 0;
    // Captured by value in the handler, so all three receipts are dated from the start of the test
    // even though the clock moves on. Revocation at -3 s, acknowledgement at -2 s and check at -1
    // s keep the order the client demands.
    auto now = clocks_->wallNow();
    service_.on("POST", "/v1/tunnel/revocations/" + attempt + "/convergence", [&, now](const RecordedRequest&) {
        // The first two polls report an open revocation and the third a converged one, which
        // forces the client through two waits.
        bool converged = ++polls == 3;
        TunnelRevocationConvergenceResponse r;
        r.schemaVersion = 1;
        r.contract = "session_bound_runtime_convergence_receipt_v1";
        r.revocationId = attempt;
        r.revocationBindingSha256 = std::string(64, 'a');
        r.nodeId = "tokyo-1";
        r.databaseRevokedAt = text::formatISO8601(now.addingSeconds(-3), true);
        r.converged = converged;
        if (converged) {
            r.runtimeRevisionSha256 = std::string(64, 'f');
            r.runtimeAckObservedAt = text::formatISO8601(now.addingSeconds(-2), true);
        }
        r.checkedAt = text::formatISO8601(now.addingSeconds(-1), true);
        JsonValue json = TunnelRevocationConvergenceUnsignedPayload::fromResponse(r).encode();
        // The signature covers the payload without receiptSignature. This works in one statement
        // because C++17 evaluates the right side of an assignment first, so the new key is not yet
        // in json when its bytes are signed.
        json["receiptSignature"] =
            "ed25519:v1:" + service_.keyId() + ":" + text::base64UrlEncode(service_.sign(canonicalJsonBytes(json)));
        return FakeAnswer::json(200, json.dump());
    });

    auto task = client_->cancelTunnelAttempt(TunnelAttemptCancellationInput{attempt, "acct", "dev", "sess"});
    // The first poll follows at once; then the client sleeps 1 s, then 2 s, on virtual time.
    ASSERT_TRUE(runEventLoopUntil([&] { return clocks_->pendingSleepers() == 1; }));
    // One cancel request and the first poll.
    EXPECT_EQ(service_.requestCount(), 2u);
    clocks_->advance(std::chrono::milliseconds(999));
    EXPECT_EQ(service_.requestCount(), 2u);
    clocks_->advance(std::chrono::milliseconds(1));
    // Both conditions are needed. The third request alone would let the next advance run before
    // the client has gone to sleep again, and those 2 s would then not count towards its wait.
    ASSERT_TRUE(runEventLoopUntil([&] { return service_.requestCount() == 3 && clocks_->pendingSleepers() == 1; }));
    clocks_->advance(std::chrono::seconds(2));
    runUntilDone(std::move(task));
    EXPECT_EQ(polls, 3);
}

TEST_F(LoopbackServiceTest, EndpointManifestFromTheWellKnownPath)
{
    // This key is separate from the one the service signs receipts with, so verification below
    // must be given the signer's public key.
    ManifestSigner signer;
    auto envelope = signer.sign(sampleManifest(8));
    service_.on("GET", APIEndpointManifestDistributor::wellKnownPath,
                FakeAnswer::json(200, writeJson(envelope.encode())));
    auto distributor = APIEndpointManifestDistributor::immutablePrimary(service_.baseURL(), transport_);
    auto fetched = runUntilDone(distributor.fetch());
    // Equality with the signed envelope shows that encoding, transfer and decoding lose nothing,
    // which matters because the signature is checked on the decoded manifest.
    EXPECT_EQ(fetched, envelope);
    auto pool =
        APIEndpointManifestVerifier::verify(fetched, signer.publicKeyBase64(), auditedDomains, "api.example.com", 7,
                                            APIEndpointManifestLifetimePolicy::remoteRotation, manifestNow);
    // Both sample endpoints survive, as their hosts fall under example.com and example.net in
    // auditedDomains.
    EXPECT_EQ(pool.endpoints.size(), 2u);
}

} // namespace
} // namespace korvel::test
