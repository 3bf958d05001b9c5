/*
 * Tests the tunnel calls of the client: fetching a configuration, cancelling an attempt, revoking
 * a tunnel, checking convergence receipts, and sending signals and diagnostics. The fixture owns a
 * signing key and puts its public half in the bundle, so a test can build a receipt, alter it and
 * still sign it correctly. That separates failures of the receipt rules from failures of the
 * signature. Cancellation ties the parts together: a cancel request is followed by polls for a
 * signed receipt, with growing waits on manual clocks. Receipt times are offsets from those
 * clocks.
 */
#include "tests/shared/api/APIClientTestSupport.h"

#include "shared/api/ConvergenceReceiptSignature.h"

#include "platform/crypto/Crypto.h"

namespace korvel::test {
namespace {

using platform::URLError;

// A UUID in lower case, the only spelling the client accepts. It also serves as the revocation id,
// because a cancelled attempt must be revoked under its own id.
const std::string attemptId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Signs convergence receipts with a key the bundle names.
class TunnelEndpointTest : public APIClientTest {
protected:
    TunnelEndpointTest()
    {
        // key_ is a member of this class and already exists when the body runs, while the base
        // fixture was built without it. The bundle is therefore written here and the client made
        // again on top of it.
        bundle_.writeInfo(
            {{"KorvelTunnelConfigKeyId", "key-1"},
             {"KorvelTunnelConfigPublicKeyBase64", text::base64Encode(key_.publicKey().rawRepresentation())}});
        makeClient(threeEndpoints());
    }

    // Formats a time relative to the current manual clock, with fractional seconds. The fraction
    // is required: a receipt without it is rejected below.
    std::string at(double offsetSeconds) const
    {
        return text::formatISO8601(clocks_->wallNow().addingSeconds(offsetSeconds), true);
    }

    // A receipt that passes every check: revoked 20 s ago, acknowledged 10 s ago, checked 5 s ago.
    // The two runtime fields are set only when converged, as an open receipt that carries one of
    // them is refused. The result is unsigned, so tests can change fields first.
    TunnelRevocationConvergenceResponse receipt(bool converged) const
    {
        TunnelRevocationConvergenceResponse r;
        r.schemaVersion = 1;
        r.contract = "session_bound_runtime_convergence_receipt_v1";
        r.revocationId = attemptId;
        r.revocationBindingSha256 = std::string(64, 'b');
        r.nodeId = "node-1.tokyo";
        r.databaseRevokedAt = at(-20);
        r.converged = converged;
        if (converged) {
            r.runtimeRevisionSha256 = std::string(64, 'c');
            r.runtimeAckObservedAt = at(-10);
        }
        r.checkedAt = at(-5);
        return r;
    }

    // Signs the canonical JSON of the receipt without its signature field. The result has four
    // parts split by colons: algorithm, version, key id and the signature in URL-safe base64.
    std::string signatureFor(const TunnelRevocationConvergenceResponse& r, std::string keyId = "key-1") const
    {
        Bytes payload = canonicalJsonBytes(TunnelRevocationConvergenceUnsignedPayload::fromResponse(r).encode());
        return "ed25519:v1:" + keyId + ":" + text::base64UrlEncode(key_.signature(payload));
    }

    // Takes a copy, so the caller's receipt stays unsigned. Signing comes last, after any change
    // to the fields; a later change would break the signature.
    JsonValue signedJson(TunnelRevocationConvergenceResponse r) const
    {
        r.receiptSignature = signatureFor(r);
        return receiptJson(r);
    }

    static JsonValue receiptJson(const TunnelRevocationConvergenceResponse& r)
    {
        // Starts from the unsigned payload and adds the signature, so the JSON sent has the same
        // fields that were signed.
        JsonValue json = TunnelRevocationConvergenceUnsignedPayload::fromResponse(r).encode();
        json["receiptSignature"] = r.receiptSignature;
        return json;
    }

    Task<TunnelRevocationConvergenceResponse> convergence()
    {
        return client_->tunnelRevocationConvergence(attemptId, "acct", "dev", "sess");
    }

    // Its public half is in the bundle under "key-1". A test that makes its own bundle has to pass
    // this key on, or receipts will not verify.
    crypto::Ed25519PrivateKey key_;
};

TEST_F(TunnelEndpointTest, ConfigurationRequestBody)
{
    TunnelConfigurationFetchInput input{
        "acct",       "dev",        "sess",       attemptId, "macos",     DedicatedIPEgressMode::shared,
        std::nullopt, std::nullopt, std::nullopt, "cHVi",    std::nullopt};
    // Credentials and egress mode must agree. Shared with a credential pair and dedicated without
    // one are both refused before any request is sent.
    auto withPair = input;
    withPair.dedicatedIPCredentialPair = DedicatedIPCredentialPair{"cred", "secret"};
    auto dedicatedWithout = input;
    dedicatedWithout.egressMode = DedicatedIPEgressMode::dedicated;
    EXPECT_EQ(apiError(client_->fetchTunnelConfiguration(withPair)).kind(), KorvelAPIError::Case::invalidResponse);
    EXPECT_EQ(apiError(client_->fetchTunnelConfiguration(dedicatedWithout)).kind(),
              KorvelAPIError::Case::invalidResponse);
    EXPECT_EQ(transport_->requestCount(), 0u);

    // Three equal answers, one for each endpoint, because a 503 moves the client on to the next.
    transport_->answer(503, R"({"error":"no_available_node","message":"busy"})", {{"Retry-After", "2"}});
    transport_->answer(503, R"({"error":"no_available_node","message":"busy"})", {{"Retry-After", "2"}});
    transport_->answer(503, R"({"error":"no_available_node","message":"busy"})", {{"Retry-After", "2"}});
    auto error = apiError(client_->fetchTunnelConfiguration(input));
    // When the last endpoint still gives a service error, that error is reported with its code and
    // retry delay, not the general allEndpointsUnavailable.
    EXPECT_EQ(error, KorvelAPIError::requestFailed(503, "no_available_node", "busy", 2.0));
    EXPECT_EQ(transport_->requestCount(), 3u);
    EXPECT_EQ(request(0).timeoutInterval, std::chrono::seconds(60));
    // Each try goes ahead of requests waiting for a connection to the service; nothing else does.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(request(i).priority, platform::HTTPPriority::high) << i;
    // Optional values that are not set, such as the region and the previous node, must be missing
    // from the JSON and not sent as null.
    EXPECT_EQ(transport_->jsonBody(0), (JsonValue{{"accountId", "acct"},
                                                  {"deviceId", "dev"},
                                                  {"sessionToken", "sess"},
                                                  {"tunnelAttemptId", attemptId},
                                                  {"platform", "macos"},
                                                  {"egressMode", "shared"},
                                                  {"reviewSafeClientPublicKey", "cHVi"}}));

    auto dedicated = withPair;
    dedicated.egressMode = DedicatedIPEgressMode::dedicated;
    dedicated.preferredRegion = VPNRegionCode::losAngeles;
    dedicated.previousNodeId = "node-0";
    // One answer is enough, since a 400 does not fail over. The request therefore has index 3,
    // after the three tries above.
    transport_->answer(400);
    apiError(client_->fetchTunnelConfiguration(dedicated));
    auto body = transport_->jsonBody(3);
    EXPECT_EQ(body["egressMode"], "dedicated");
    // The pair is flattened into two separate body fields.
    EXPECT_EQ(body["dedicatedIpCredential"], "cred");
    EXPECT_EQ(body["dedicatedIpLicenseSecret"], "secret");
    EXPECT_EQ(body["preferredRegion"], "los-angeles");
    EXPECT_EQ(body["previousNodeId"], "node-0");
}

TEST_F(TunnelEndpointTest, PrivateEgressNeedsAUsableAssignmentInTheRegion)
{
    // The assignment is usable: ready, eligible, paid for another day and located in Tokyo. The
    // cases below each break one condition.
    JsonValue ready{{"schemaVersion", 1},
                    {"feature", "private_ip"},
                    {"productKind", "exclusive_ip"},
                    {"baseMembershipRequired", true},
                    {"eligibility", "eligible"},
                    {"state", "ready"},
                    {"assignment", {{"ipv4", "203.0.113.7"}, {"paidUntil", at(86400)}, {"region", "tokyo"}}}};
    JsonValue expired = ready;
    // Paid until one second ago, while the state still says "ready"; the date must be checked as
    // well.
    expired["assignment"]["paidUntil"] = at(-1);
    struct Case {
        JsonValue status;
        std::optional<VPNRegionCode> region;
        bool sendsConfiguration;
    };
    // A ready assignment is not enough: the caller must name a region and it must be that of the
    // assignment. No region is refused, not replaced by the assigned one.
    const Case cases[] = {
        {ready, VPNRegionCode::tokyo, true},
        {ready, std::nullopt, false},
        {ready, VPNRegionCode::london, false},
        {expired, VPNRegionCode::tokyo, false},
    };
    for (const auto& c : cases) {
        transport_ = std::make_shared<FakeTransport>();
        makeClient(threeEndpoints());
        // The first answer is for the status request, the second for the configuration request.
        // The 400 makes the call fail even when it is sent, so apiError can be used for every
        // case.
        transport_->answerJson(200, c.status).answer(400);
        TunnelConfigurationFetchInput input{
            "acct",       "dev",    "sess",       attemptId, "macos",     DedicatedIPEgressMode::privateIP,
            std::nullopt, c.region, std::nullopt, "cHVi",    std::nullopt};
        auto error = apiError(client_->fetchTunnelConfiguration(input));
        // The status is asked for before the configuration, so an unusable assignment costs one
        // request and no configuration is requested.
        EXPECT_EQ(sentURL(0), "https://a.example.com/v1/private-ip/status");
        EXPECT_EQ(transport_->jsonBody(0)["environment"], "production");
        // Only the configuration request gets high priority; this preliminary one does not.
        EXPECT_EQ(request(0).priority, platform::HTTPPriority::normal);
        if (c.sendsConfiguration) {
            EXPECT_EQ(transport_->requestCount(), 2u);
            EXPECT_EQ(transport_->jsonBody(1)["egressMode"], "private_ip");
        } else {
            EXPECT_EQ(error.kind(), KorvelAPIError::Case::invalidResponse);
            EXPECT_EQ(transport_->requestCount(), 1u);
        }
    }
}

TEST_F(TunnelEndpointTest, PrivateIPStatusContract)
{
    // The smallest status the client accepts: eligibility and assignment are absent while the
    // address is being provisioned.
    JsonValue base{{"schemaVersion", 1},
                   {"feature", "private_ip"},
                   {"productKind", "exclusive_ip"},
                   {"baseMembershipRequired", true},
                   {"state", "provisioning"}};
    // Each copy breaks one fixed value of the contract, and either is enough to reject a reply
    // that otherwise decodes.
    auto v2 = base;
    v2["schemaVersion"] = 2;
    auto noBase = base;
    noBase["baseMembershipRequired"] = false;
    transport_->answerJson(200, v2).answerJson(200, noBase).answerJson(200, base);
    EXPECT_EQ(apiError(client_->fetchPrivateIPStatus("a", "d", "s")).kind(), KorvelAPIError::Case::invalidResponse);
    EXPECT_EQ(apiError(client_->fetchPrivateIPStatus("a", "d", "s")).kind(), KorvelAPIError::Case::invalidResponse);
    auto status = runUntilDone(client_->fetchPrivateIPStatus("a", "d", "s"));
    EXPECT_EQ(status.state, "provisioning");
    // A valid status is not yet permission: without a ready assignment, private egress stays off.
    EXPECT_FALSE(status.mayUsePrivateEgress(clocks_->wallNow()));
    // This call sends no device, session or account headers.
    EXPECT_EQ(transport_->headerNames(0), (std::vector<std::string>{"Content-Type", "Accept"}));

    CancellationToken cancelled;
    // Cancelled before the call starts, so the client must throw without sending; the count stays
    // at the three requests above.
    cancelled.cancel();
    EXPECT_THROW(runUntilDone(client_->fetchPrivateIPStatus("a", "d", "s", cancelled)), CancellationError);
    EXPECT_EQ(transport_->requestCount(), 3u);
}

TEST_F(TunnelEndpointTest, AttemptCancellationOutcomes)
{
    auto cancel = [&](std::string id) {
        return client_->cancelTunnelAttempt(TunnelAttemptCancellationInput{std::move(id), "acct", "dev", "sess"});
    };
    // Upper case, free text and braces are all refused before sending. The id becomes part of the
    // path and is later compared as text, so only one spelling may pass.
    for (std::string bad :
         std::vector<std::string>{"0F8FAD5B-D9CB-469F-A165-70867728950E", "not-a-uuid", "{" + attemptId + "}"}) {
        EXPECT_EQ(apiError(cancel(bad)).kind(), KorvelAPIError::Case::invalidResponse);
    }
    EXPECT_EQ(transport_->requestCount(), 0u);

    // Nothing was issued for this attempt, so there is nothing to revoke and the call ends without
    // polling.
    transport_->answerJson(200, {{"state", "not_issued"}});
    runUntilDone(cancel(attemptId));
    EXPECT_EQ(transport_->requestCount(), 1u);
    EXPECT_EQ(sentURL(0), "https://a.example.com/v1/tunnel/attempts/" + attemptId + "/cancel");
    EXPECT_EQ(request(0).timeoutInterval, std::chrono::seconds(5));
    EXPECT_EQ(transport_->jsonBody(0),
              (JsonValue{{"accountId", "acct"}, {"deviceId", "dev"}, {"sessionToken", "sess"}}));

    // The reply contradicts itself: an attempt that was never issued cannot have a revocation.
    transport_->answerJson(200, {{"state", "not_issued"}, {"revocationId", attemptId}});
    EXPECT_EQ(apiError(cancel(attemptId)).kind(), KorvelAPIError::Case::invalidResponse);
    // A pending revocation must carry the id of the attempt, or the client would poll for someone
    // else's receipt.
    transport_->answerJson(200, {{"state", "revocation_pending"}, {"revocationId", "other"}});
    EXPECT_EQ(apiError(cancel(attemptId)).kind(), KorvelAPIError::Case::invalidResponse);

    // Converged at the first poll: no wait.
    transport_->answerJson(200, {{"state", "revocation_pending"}, {"revocationId", attemptId}});
    transport_->answerJson(200, signedJson(receipt(true)));
    // Counted relative to the earlier calls in this test; the two new requests are the
    // cancellation and one poll.
    auto before = transport_->requestCount();
    runUntilDone(cancel(attemptId));
    EXPECT_EQ(transport_->requestCount(), before + 2);
    EXPECT_EQ(transport_->lastRequest().url.percentEncodedPath(),
              "/v1/tunnel/revocations/" + attemptId + "/convergence");
}

TEST_F(TunnelEndpointTest, AttemptCancellationGivesUpAfterFourPollsAndSevenSeconds)
{
    // The queued answer is used first, for the cancellation; the handler then serves all the
    // polls.
    transport_->answerJson(200, {{"state", "revocation_pending"}, {"revocationId", attemptId}});
    transport_->setHandler([this](const platform::HTTPRequest&) -> FakeTransport::Step {
        FakeTransport::Answer a;
        // Built anew for each poll, so its times follow the clock and the receipt does not fail
        // for being too old.
        a.body = signedJson(receipt(false)).dump();
        return a;
    });
    Date start = clocks_->wallNow();
    auto task = client_->cancelTunnelAttempt(TunnelAttemptCancellationInput{attemptId, "acct", "dev", "sess"});
    std::vector<std::size_t> pollsSeen;
    // Samples the count at seconds 0 to 6, before each advance. The waits are 1, 2 and 4 s, so
    // polls fall at seconds 0, 1, 3 and 7, and the samples read 1, 2, 2, 3, 3, 3, 3. Subtracting 1
    // leaves out the cancel request.
    for (int second = 0; second < 7; ++second) {
        pollsSeen.push_back(transport_->requestCount() - 1);
        clocks_->advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(pollsSeen, (std::vector<std::size_t>{1, 2, 2, 3, 3, 3, 3}));
    EXPECT_EQ(apiError(std::move(task)).kind(), KorvelAPIError::Case::invalidResponse);
    // One cancellation and four polls; the fourth comes at second 7, after the last sample.
    EXPECT_EQ(transport_->requestCount(), 5u);
    EXPECT_EQ(clocks_->wallNow().timeIntervalSince(start), 7.0);
}

TEST_F(TunnelEndpointTest, AttemptCancellationEndsOnTaskCancellation)
{
    transport_->answerJson(200, {{"state", "revocation_pending"}, {"revocationId", attemptId}});
    transport_->setHandler([this](const platform::HTTPRequest&) -> FakeTransport::Step {
        FakeTransport::Answer a;
        a.body = signedJson(receipt(false)).dump();
        return a;
    });
    CancellationToken token;
    auto task = client_->cancelTunnelAttempt(TunnelAttemptCancellationInput{attemptId, "acct", "dev", "sess"}, token);
    // The client is in its first wait here and the clock never moves, so the cancellation itself
    // has to end the sleep.
    token.cancel();
    EXPECT_THROW(runUntilDone(std::move(task)), CancellationError);
    // The cancel request and the first poll; no further poll may follow the cancellation.
    EXPECT_EQ(transport_->requestCount(), 2u);
}

TEST_F(TunnelEndpointTest, ConvergenceReceiptChecks)
{
    transport_->answerJson(200, signedJson(receipt(false)));
    EXPECT_FALSE(runUntilDone(convergence()).converged);
    transport_->answerJson(200, signedJson(receipt(true)));
    EXPECT_TRUE(runUntilDone(convergence()).converged);
    EXPECT_EQ(request(0).timeoutInterval, std::chrono::seconds(5));

    using Mutation = std::function<void(TunnelRevocationConvergenceResponse&)>;
    struct Case {
        const char* name;
        bool converged;
        // Applied before signing, so the signature is valid and the rejection must come from the
        // rule the case names.
        Mutation change;
    };
    // Starting from a valid receipt, each entry breaks one rule. Digests are 64 lower-case hex
    // digits. A node name has at most 128 ASCII characters and starts with a letter or digit. The
    // acknowledgement must lie between revocation and check: with those at -20 and -5 s, both -30
    // and -1 fail. Converged receipts need the runtime fields, and open ones must not have them.
    const Case cases[] = {
        {"schema", true, [](auto& r) { r.schemaVersion = 2; }},
        {"contract", true, [](auto& r) { r.contract = "other"; }},
        {"revocation", true, [](auto& r) { r.revocationId = "1f8fad5b-d9cb-469f-a165-70867728950e"; }},
        {"binding upper", true, [](auto& r) { r.revocationBindingSha256 = std::string(64, 'B'); }},
        {"node 129", true, [](auto& r) { r.nodeId = std::string(129, 'n'); }},
        {"node dot", true, [](auto& r) { r.nodeId = ".node"; }},
        {"node dash", true, [](auto& r) { r.nodeId = "-node"; }},
        {"node empty", true, [](auto& r) { r.nodeId.clear(); }},
        {"node slash", true, [](auto& r) { r.nodeId = "node/1"; }},
        {"node space", true, [](auto& r) { r.nodeId = "node 1"; }},
        {"node accent", true, [](auto& r) { r.nodeId = "n\u00F6de"; }},
        {"checked ahead", true,
         [this](auto& r) {
             // One second beyond the 30 s by which the service's clock may run ahead.
             r.checkedAt = at(31);
             r.runtimeAckObservedAt = at(-1);
         }},
        {"checked old", true,
         [this](auto& r) {
             // One second older than the limit of 300 s. The other two times move back with it, so
             // their order stays right and age alone is at fault.
             r.checkedAt = at(-301);
             r.databaseRevokedAt = at(-400);
             r.runtimeAckObservedAt = at(-350);
         }},
        {"no fraction", true, [](auto& r) { r.checkedAt = r.checkedAt.substr(0, 19) + "Z"; }},
        {"raw ids", true, [](auto& r) { r.rawSessionIdentifiersReturned = true; }},
        {"secrets", true, [](auto& r) { r.secretValuesPrinted = true; }},
        {"ack early", true, [this](auto& r) { r.runtimeAckObservedAt = at(-30); }},
        {"ack late", true, [this](auto& r) { r.runtimeAckObservedAt = at(-1); }},
        {"digest upper", true, [](auto& r) { r.runtimeRevisionSha256 = std::string(64, 'C'); }},
        {"digest short", true, [](auto& r) { r.runtimeRevisionSha256 = std::string(63, 'c'); }},
        {"no ack", true, [](auto& r) { r.runtimeAckObservedAt.reset(); }},
        {"unconverged digest", false, [](auto& r) { r.runtimeRevisionSha256 = std::string(64, 'c'); }},
    };
    for (const auto& c : cases) {
        auto r = receipt(c.converged);
        c.change(r);
        transport_->answerJson(200, signedJson(r));
        EXPECT_EQ(apiError(convergence()).kind(), KorvelAPIError::Case::invalidResponse) << c.name;
    }
    // Node names at their limits.
    for (const std::string& node : {std::string("n"), "9" + std::string(127, 'n'), std::string("N._-")}) {
        auto r = receipt(false);
        r.nodeId = node;
        transport_->answerJson(200, signedJson(r));
        EXPECT_NO_THROW(runUntilDone(convergence())) << node;
    }
    // Window edges that pass.
    for (double offset : {29.0, -299.0}) {
        auto r = receipt(false);
        // One second inside each limit: 29 s ahead and 299 s old pass, where 31 and 301 fail.
        r.checkedAt = at(offset);
        // Kept one second before the check, as the usual -20 s would come after a check at -299 s.
        r.databaseRevokedAt = at(offset - 1);
        transport_->answerJson(200, signedJson(r));
        EXPECT_NO_THROW(runUntilDone(convergence())) << offset;
    }
    // A malformed id is refused with the same error kind as a bad receipt.
    EXPECT_EQ(apiError(client_->tunnelRevocationConvergence(attemptId + "x", "a", "d", "s")).kind(),
              KorvelAPIError::Case::invalidResponse);
}

TEST_F(TunnelEndpointTest, ReceiptSignatureRules)
{
    auto r = receipt(true);
    auto sig = signatureFor(r);
    // Cuts off the fixed prefix and leaves the bare signature text, which the cases below join to
    // other prefixes.
    auto parts = sig.substr(std::string("ed25519:v1:key-1:").size());
    // Rewrites the signature in the standard base64 alphabet, which must be accepted beside the
    // URL-safe one.
    std::string standard = parts;
    for (char& ch : standard) {
        if (ch == '-')
            ch = '+';
        if (ch == '_')
            ch = '/';
    }
    // Pads to a multiple of four. A 64-byte Ed25519 signature takes 86 characters unpadded, so two
    // "=" bring it to 88.
    while (standard.size() % 4)
        standard += "=";
    struct Case {
        std::string signature;
        bool valid;
    };
    // Algorithm, version and key id are compared exactly, including case, and there must be four
    // parts: one too many or one too few fails even when the signature itself is right.
    const Case cases[] = {
        {sig, true},
        {"ed25519:v1:key-1:" + standard, true},
        {"ED25519:v1:key-1:" + parts, false},
        {"ed25519:v2:key-1:" + parts, false},
        {"ed25519:v1:KEY-1:" + parts, false},
        {"ed25519:v1:key-1:" + parts + ":x", false},
        {"ed25519:key-1:" + parts, false},
    };
    for (const auto& c : cases) {
        // The signature is not part of the signed payload, so replacing it leaves the signed bytes
        // of r unchanged.
        r.receiptSignature = c.signature;
        EXPECT_EQ(verifyConvergenceReceiptSignature(r, *bundle_.bundle()), c.valid) << c.signature;
    }
    r.receiptSignature = sig;
    // Keeps the valid signature but names another node, which shows that the node is covered by
    // it.
    auto tampered = r;
    tampered.nodeId = "node-2";
    EXPECT_FALSE(verifyConvergenceReceiptSignature(tampered, *bundle_.bundle()));

    // Without a key id any third part passes; without a usable key nothing does.
    TemporaryBundle noKeyId(
        JsonValue{{"KorvelTunnelConfigPublicKeyBase64", text::base64Encode(key_.publicKey().rawRepresentation())}});
    // The third part is empty here, and accepted only because this bundle names no key id to
    // compare it with.
    r.receiptSignature = "ed25519:v1::" + parts;
    EXPECT_TRUE(verifyConvergenceReceiptSignature(r, *noKeyId.bundle()));
    // An Ed25519 public key has 32 bytes, so this one of 33 is unusable. The same signature passed
    // just above, which leaves the key as the only reason to fail.
    TemporaryBundle longKey(JsonValue{{"KorvelTunnelConfigPublicKeyBase64", text::base64Encode(Bytes(33, 1))}});
    EXPECT_FALSE(verifyConvergenceReceiptSignature(r, *longKey.bundle()));
    TemporaryBundle none;
    EXPECT_FALSE(verifyConvergenceReceiptSignature(r, *none.bundle()));

    // An unconverged receipt is signed over null runtime fields.
    auto open = receipt(false);
    // The null fields must be written out and not omitted. Signer and client hash the same text
    // only if both treat absent values alike.
    auto payload = writeJson(TunnelRevocationConvergenceUnsignedPayload::fromResponse(open).encode(),
                             JsonWriteOptions{true, false});
    EXPECT_NE(payload.find(R"("runtimeAckObservedAt":null,"runtimeRevisionSha256":null)"), std::string::npos);
}

TEST_F(TunnelEndpointTest, RevocationRenewalSignalAndDiagnostics)
{
    TunnelRevocationInput input{attemptId, "acct", "dev", "sess", "tsess"};
    auto bad = input;
    // The same UUID in upper case; it is refused before sending, as with cancellation.
    bad.revocationId = text::uppercased(attemptId);
    EXPECT_EQ(apiError(client_->revokeTunnel(bad)).kind(), KorvelAPIError::Case::invalidResponse);
    EXPECT_EQ(transport_->requestCount(), 0u);

    // The reply claims success but for another revocation, so it must not be taken as proof for
    // this one.
    transport_->answerJson(200, {{"revoked", true}, {"revocationId", "other"}, {"convergenceReceiptAvailable", true}});
    EXPECT_EQ(apiError(client_->revokeTunnel(input)).kind(), KorvelAPIError::Case::invalidResponse);
    EXPECT_EQ(request(0).timeoutInterval, std::chrono::seconds(3));
    EXPECT_EQ(transport_->jsonBody(0), (JsonValue{{"accountId", "acct"},
                                                  {"deviceId", "dev"},
                                                  {"sessionToken", "sess"},
                                                  {"tunnelSessionId", "tsess"},
                                                  {"revocationId", attemptId}}));
    transport_->answerJson(200,
                           {{"revoked", true}, {"revocationId", attemptId}, {"convergenceReceiptAvailable", false}});
    // A revocation without a receipt is still a valid outcome; the flag only tells the caller
    // whether there is one to poll for.
    EXPECT_FALSE(runUntilDone(client_->revokeTunnel(input)).convergenceReceiptAvailable);

    // Signals and diagnostics go to the first endpoint only.
    transport_->fail(URLError::cannotConnectToHost).fail(URLError::cannotConnectToHost);
    TunnelClientSignalRequest signal{"acct", "dev",       "sess",       "tsess", "macos",
                                     "1.0",  "connected", std::nullopt, 1200,    std::nullopt};
    EXPECT_EQ(apiError(client_->reportTunnelSignal(signal)).kind(), KorvelAPIError::Case::allEndpointsUnavailable);
    // The account id is not set, and must then be missing from the body. The empty payload is
    // still sent, as an empty object.
    DiagnosticUploadRequest upload{std::nullopt, "macos", "1.0", "summary", {}};
    EXPECT_EQ(apiError(client_->uploadTunnelDiagnostics(upload, "dev", "sess")).kind(),
              KorvelAPIError::Case::allEndpointsUnavailable);
    // Read after both calls, so count - 2 is the signal and count - 1 the diagnostics upload.
    auto count = transport_->requestCount();
    EXPECT_EQ(transport_->requests()[count - 2].url.host(), "a.example.com");
    EXPECT_EQ(transport_->requests()[count - 1].url.host(), "a.example.com");
    // The device id and session token go into headers here and stay out of the body, unlike in the
    // revocation request above.
    EXPECT_EQ(transport_->requests()[count - 1].headers, (Headers{{"Content-Type", "application/json"},
                                                                  {"Accept", "application/json"},
                                                                  {"X-Korvel-Device-Id", "dev"},
                                                                  {"X-Korvel-Session-Token", "sess"}}));
    EXPECT_EQ(
        transport_->jsonBody(count - 1),
        (JsonValue{
            {"platform", "macos"}, {"appVersion", "1.0"}, {"summary", "summary"}, {"payload", JsonValue::object()}}));

    transport_->answerJson(201, {{"id", "diag-1"}, {"createdAt", "2027-01-15T08:00:00Z"}});
    // The same upload succeeds once the endpoint answers, so the earlier failure leaves nothing
    // behind that blocks a repeat.
    runUntilDone(client_->uploadTunnelDiagnostics(upload, "dev", "sess"));
}

} // namespace
} // namespace korvel::test
