/*
 * Checks the JSON shape of tunnel and dedicated-IP records, the inputs built for revocation and
 * renewal calls, and the text chosen for an exception. The wire tests encode a record and compare
 * its keys, or decode a reply and expect either a value or a DecodingError. The renewal tests
 * start from one complete journal record and change one member at a time, so a refusal can be
 * traced to that member. The message test passes exceptions through customerFacingErrorMessage
 * with a stub whose strings tell which rule was taken.
 */
#include "tests/shared/api/APIClientTestSupport.h"

#include "shared/api/DedicatedIPWireRecords.h"
#include "shared/tunnel/TunnelLeaseJournalRecord.h"

#include "app/vpn/CustomerFacingErrorMessage.h"

#include "platform/crypto/Crypto.h"

namespace korvel::test {
namespace {

// Returns the member names in iteration order. The tests compare the result with a vector, so they
// check the order of encoding as well as which members are present. The expected lists are not
// alphabetical, so encode() has to keep its order of insertion.
std::vector<std::string> keys(const JsonValue& object)
{
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it)
        out.push_back(it.key());
    return out;
}

TEST(TunnelWireRecordsTest, OptionalMembersAreLeftOut)
{
    // A default request still writes seven members. Only optional ones disappear when unset, so a
    // required member that is blank must not be dropped.
    TunnelConfigurationRequest request;
    EXPECT_EQ(keys(request.encode()),
              (std::vector<std::string>{"accountId", "deviceId", "sessionToken", "tunnelAttemptId", "platform",
                                        "egressMode", "reviewSafeClientPublicKey"}));
    // An empty failure list is written as [] and not left out, unlike an unset optional.
    TunnelNetworkProfileRequest profile{"standard", 0, {}, "cohort", "wifi"};
    EXPECT_EQ(profile.encode()["recentFailureReasons"], JsonValue::array());
    EXPECT_EQ(TunnelNetworkProfileRequest::decode(profile.encode()), profile);
    // Equality depends on the order of the failure reasons: {"a", "b"} and {"b", "a"} are
    // different profiles.
    auto reordered = profile;
    reordered.recentFailureReasons = {"b", "a"};
    profile.recentFailureReasons = {"a", "b"};
    EXPECT_NE(profile, reordered);

    // The renewal request writes "protocol", although the journal record and TunnelRenewalInput
    // call the same kind of value tunnelProtocol. Renaming the key to match them would change the
    // wire format.
    TunnelLeaseRenewalRequest renewal;
    renewal.protocol = "wireguard-compatible";
    auto json = renewal.encode();
    EXPECT_TRUE(json.contains("protocol"));
    EXPECT_FALSE(json.contains("tunnelProtocol"));
}

TEST(TunnelWireRecordsTest, RepliesDecodeStrictly)
{
    using State = TunnelAttemptCancellationState;
    // State names match by exact case, so "not_issued" decodes and "NOT_ISSUED" throws. An
    // explicit null for the optional revocationId reads as absent.
    EXPECT_EQ(TunnelAttemptCancellationResponse::decode(parseJson(R"({"state":"not_issued"})")).state,
              State::notIssued);
    EXPECT_FALSE(TunnelAttemptCancellationResponse::decode(parseJson(R"({"state":"not_issued","revocationId":null})"))
                     .revocationId);
    EXPECT_THROW(TunnelAttemptCancellationResponse::decode(parseJson(R"({"state":"NOT_ISSUED"})")), DecodingError);
    // Strict applies to required members, not to unknown ones: without convergenceReceiptAvailable
    // the reply is refused, while the extra member "x" in the next reply is ignored.
    EXPECT_THROW(TunnelRevocationResponse::decode(parseJson(R"({"revoked":true,"revocationId":"r"})")), DecodingError);
    EXPECT_NO_THROW(TunnelRevocationResponse::decode(
        parseJson(R"({"revoked":true,"revocationId":"r","convergenceReceiptAvailable":false,"x":1})")));

    // Holds the required members but no authorizationExpiresAt, which is optional. Times stay
    // plain strings while decoding, which is why "i" passes for issuedAt; expiresAtDate() parses
    // its string only when called.
    JsonValue renewal{{"schemaVersion", 1},
                      {"renewalAttemptId", "r"},
                      {"sessionId", "s"},
                      {"nodeId", "n"},
                      {"protocol", "p"},
                      {"configVersion", 3},
                      {"clientIdentitySha256", "c"},
                      {"previousExpiresAt", "2025-05-01T11:00:00.000Z"},
                      {"expiresAt", "2025-05-01T12:00:00.250Z"},
                      {"issuedAt", "i"},
                      {"runtimeAck", {{"state", "a"}, {"kind", "k"}, {"revisionSha256", "r"}}},
                      {"renewalSignature", "sig"}};
    auto decoded = TunnelLeaseRenewalResponse::decode(renewal);
    EXPECT_EQ(decoded.expiresAtDate(),
              text::parseISO8601("2025-05-01T12:00:00.250Z", text::FractionalSeconds::required));
    EXPECT_EQ(TunnelLeaseRenewalResponse::decode(decoded.encode()), decoded);
    // Fractional seconds are required, so "12:00:00Z" yields no date where "12:00:00.250Z" does.
    // The caller gets an empty optional, not an exception.
    auto whole = decoded;
    whole.expiresAt = "2025-05-01T12:00:00Z";
    EXPECT_FALSE(whole.expiresAtDate());
    // Equality takes in the signature and the optional authorization expiry, so two replies that
    // agree on the lease itself can still differ.
    auto resigned = decoded;
    resigned.renewalSignature = "other";
    EXPECT_NE(resigned, decoded);
    auto withAuthorization = decoded;
    withAuthorization.authorizationExpiresAt = "2025-05-02T12:00:00.000Z";
    EXPECT_NE(withAuthorization, decoded);
    renewal["configVersion"] = 3.5;
    EXPECT_THROW(TunnelLeaseRenewalResponse::decode(renewal), DecodingError);
}

TEST(TunnelWireRecordsTest, IntegerMembersAcceptAZeroFraction)
{
    // The integers are spelled 1e0 and 3.0 here. JSON has one number type, so a sender may write a
    // whole number this way and the decoder has to take it as an integer.
    const std::string reply =
        R"({"schemaVersion":1e0,"renewalAttemptId":"r","sessionId":"s","nodeId":"n","protocol":"p",
        "configVersion":3.0,"clientIdentitySha256":"c","previousExpiresAt":"a","expiresAt":"b","issuedAt":"i",
        "runtimeAck":{"state":"a","kind":"k","revisionSha256":"r"},"renewalSignature":"sig"})";
    const auto renewal = TunnelLeaseRenewalResponse::decode(parseJson(reply));
    EXPECT_EQ(renewal.schemaVersion, 1);
    EXPECT_EQ(renewal.configVersion, 3);
    const auto profile = TunnelNetworkProfileRequest::decode(parseJson(
        R"({"mode":"standard","reconnectAttempt":3e0,"recentFailureReasons":[],"routingCohort":"c","accessNetwork":"w"})"));
    EXPECT_EQ(profile.reconnectAttempt, 3);
    // Written back, it is the plain integer.
    EXPECT_EQ(writeJson(profile.encode()["reconnectAttempt"]), "3");
    // Three ways to fail: 3.5 has a fraction, 9.3e18 is whole but above the signed 64-bit maximum
    // of about 9.22e18, and -1e-3 would become 0 if it were simply truncated.
    for (const char* bad : {"3.5", "9.3e18", "-1e-3"}) {
        // Parsed anew for each value, so configVersion is the only member that can cause the
        // error.
        auto json = parseJson(reply);
        json["configVersion"] = parseJson(bad);
        EXPECT_THROW(TunnelLeaseRenewalResponse::decode(json), DecodingError) << bad;
    }
}

TEST(TunnelWireRecordsTest, SignalReplyClassification)
{
    // One reply with the expected answers of both predicates. They are separate questions, and a
    // reply may satisfy neither.
    struct Case {
        JsonValue reply;
        bool counted;
        bool duplicate;
    };
    // The first reply counts. The second lacks only aggregationWindow and no longer counts, though
    // it is accepted. The third is refused as already recorded and is a duplicate, even with the
    // window "day". The fourth gives the same reason but lacks window and scope, so it is neither.
    const Case cases[] = {
        {{{"accepted", true},
          {"privacy", "node_hour_aggregate_only"},
          {"aggregationWindow", "hour"},
          {"signalScope", "coarse_cohort_only"}},
         true,
         false},
        {{{"accepted", true}, {"privacy", "node_hour_aggregate_only"}, {"signalScope", "coarse_cohort_only"}},
         false,
         false},
        {{{"accepted", false},
          {"reason", "session_signal_already_recorded"},
          {"privacy", "node_hour_aggregate_only"},
          {"aggregationWindow", "day"},
          {"signalScope", "coarse_cohort_only"}},
         false,
         true},
        {{{"accepted", false}, {"reason", "session_signal_already_recorded"}, {"privacy", "node_hour_aggregate_only"}},
         false,
         false},
    };
    for (const auto& c : cases) {
        auto reply = TunnelClientSignalResponse::decode(c.reply);
        EXPECT_EQ(reply.countedForRouteLearning(), c.counted) << c.reply.dump();
        EXPECT_EQ(reply.duplicateSessionSignalIgnored(), c.duplicate) << c.reply.dump();
    }
}

TEST(DedicatedIPWireRecordsTest, Members)
{
    // Initialised by position: the std::nullopt lies between licenseSecret and requestKey, and its
    // member is missing from the keys below. A member added in the middle of the struct would
    // shift these values.
    DedicatedIPCredentialGrantIssueRequest issue{"a", "d", "s", "claim", "tokyo", "n", "c", "l", std::nullopt, "k"};
    EXPECT_EQ(keys(issue.encode()),
              (std::vector<std::string>{"accountId", "deviceId", "sessionToken", "purpose", "region", "grantNonce",
                                        "credentialCommitment", "licenseSecret", "requestKey"}));
    EXPECT_EQ(keys(DedicatedIPCredentialRedeemRequest{"g", "c", std::nullopt}.encode()),
              (std::vector<std::string>{"grant", "credential"}));
    EXPECT_EQ(keys(DedicatedIPCredentialRedeemRequest{"g", "c", "n"}.encode()),
              (std::vector<std::string>{"grant", "credential", "nextCredential"}));
    // Empty strings are still written. Only an unset optional removes a member, so a blank
    // credential stays visible in the JSON.
    JsonValue emptyRevoke{{"credential", ""}, {"licenseSecret", ""}};
    EXPECT_EQ((DedicatedIPCredentialRevokeRequest{"", ""}.encode()), emptyRevoke);
    EXPECT_EQ(keys(DedicatedIPCredentialRevocationStatusRequest{"o", "revoke", "c", "l"}.encode()),
              (std::vector<std::string>{"operationId", "purpose", "credential", "licenseSecret"}));
    EXPECT_EQ(keys(DedicatedIPStatusRequest{"a", "d", "s"}.encode()),
              (std::vector<std::string>{"accountId", "deviceId", "sessionToken"}));
}

TEST(APICallInputsTest, RevocationInputJson)
{
    // The input survives encoding and decoding unchanged. A missing tunnelSessionId throws, an
    // unknown member is ignored, and tokens compare by exact case.
    TunnelRevocationInput input{"r", "a", "d", "s", "t"};
    EXPECT_EQ(TunnelRevocationInput::decode(input.encode()), input);
    JsonValue missing = input.encode();
    missing.erase("tunnelSessionId");
    EXPECT_THROW(TunnelRevocationInput::decode(missing), DecodingError);
    JsonValue extra = input.encode();
    extra["more"] = 1;
    EXPECT_EQ(TunnelRevocationInput::decode(extra), input);
    auto other = input;
    other.sessionToken = "S";
    EXPECT_NE(other, input);
}

// Builds a record that passes isCompleteLeaseBinding(). The base64 text and the hash come from the
// same 32 bytes, so a change to the key must keep feeding both.
TunnelLeaseJournalRecord completeRecord()
{
    Bytes key(32, 7);
    TunnelLeaseJournalRecord record;
    record.version = 1;
    record.accountId = "kvl_ACCOUNT123";
    record.deviceId = "dev-1";
    record.sessionToken = "session-token-123456";
    record.tunnelSessionId = "tunnel-session-1";
    record.clientPublicKeyBase64 = text::base64Encode(key);
    record.clientIdentitySha256 = crypto::sha256Hex(key);
    record.nodeId = "node-1";
    record.tunnelProtocol = "wireguard-compatible";
    record.configVersion = 3;
    record.expiresAt = "2027-01-15T09:00:00.125+01:00";
    record.renewalAttemptId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    record.platform = "macos";
    record.egressMode = "shared";
    return record;
}

TEST(APICallInputsTest, RenewalInputNeedsACompleteLease)
{
    // Asserted first, because the refusals below prove something only if the unchanged record is
    // accepted.
    auto record = completeRecord();
    ASSERT_TRUE(record.isCompleteLeaseBinding());
    TunnelRenewalInput input(record);
    // The expiry is carried over as written, with its +01:00 offset and milliseconds, and is not
    // converted to UTC.
    EXPECT_EQ(input.expectedExpiresAt, "2027-01-15T09:00:00.125+01:00");
    EXPECT_EQ(input.tunnelProtocol, "wireguard-compatible");

    // True only for a KorvelAPIError of kind invalidResponse. Another exception type leaves the
    // lambda and fails the test, so it cannot pass for a refusal.
    auto refused = [](TunnelLeaseJournalRecord r) {
        try {
            TunnelRenewalInput built(r);
            return false;
        } catch (const KorvelAPIError& e) {
            return e.kind() == KorvelAPIError::Case::invalidResponse;
        }
    };
    auto dedicated = record;
    dedicated.egressMode = "dedicated";
    EXPECT_TRUE(refused(dedicated));
    // The id must be a lower-case version 4 UUID. The first is upper case, the second has version
    // digit 1 in its third group, and the third has c where the variant digit must be 8, 9, a or
    // b.
    for (std::string id : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5b-d9cb-169f-a165-70867728950e",
                           "0f8fad5b-d9cb-469f-c165-70867728950e"}) {
        auto r = record;
        r.renewalAttemptId = id;
        EXPECT_TRUE(refused(r)) << id;
    }
    // The attempt id is optional in the record but required for a renewal.
    auto none = record;
    none.renewalAttemptId.reset();
    EXPECT_TRUE(refused(none));
    auto variantA = record;
    variantA.renewalAttemptId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_FALSE(refused(variantA));
}

// Each member holds a different text, so the returned string shows which one was picked. The views
// point at string literals and therefore stay valid.
struct StubCopy {
    std::string_view accessNeedsPlanHint = "plan";
    std::string_view connectionOffline = "offline";
    std::string_view connectionCapacityIssue = "capacity";
    std::string_view connectionTimeoutIssue = "timeout";
    std::string_view connectionProfileRefreshRequired = "profile";
    std::string_view connectionIssue = "issue";
    std::string_view connectionNetworkLockUnavailable = "lock";
    std::string_view connectionTunnelOfAnotherUser = "owner";
    std::string_view connectionCoreChanged = "core";
    std::string_view connectionTunnelDidNotStart = "did not start";
};

TEST(CustomerFacingErrorMessageTest, Rules)
{
    StubCopy copy;
    // Takes std::exception by reference, so the message has to be chosen from the dynamic type of
    // the error. Inside this test the name hides the text namespace.
    auto text = [&](const std::exception& e) { return customerFacingErrorMessage(e, copy); };
    using C = VPNControllerError::Case;
    // The activation error's own message is passed on instead of a string from the copy.
    EXPECT_EQ(text(TunnelServiceActivationError(TunnelServiceActivationError::Case::didNotStart, "Start the service.")),
              "Start the service.");
    // Status 402 is enough here; the code "x" and message "y" play no part.
    EXPECT_EQ(text(KorvelAPIError::requestFailed(402, "x", "y", std::nullopt)), "plan");
    EXPECT_EQ(text(VPNControllerError(C::networkUnavailable)), "offline");
    EXPECT_EQ(text(VPNControllerError(C::connectionTimedOut)), "timeout");
    EXPECT_EQ(text(VPNControllerError(C::installedConfigurationStale)), "profile");
    EXPECT_EQ(text(VPNControllerError(C::noReachableRegion)), "issue");
    using H = platform::VPNConnectionError::Case;
    // The kind selects the text and the detail is not shown to the customer, so strings such as
    // "nft did not start" stay out of the message.
    EXPECT_EQ(text(platform::VPNConnectionError(H::killSwitchUnavailable, "nft did not start")), "lock");
    EXPECT_EQ(text(platform::VPNConnectionError(H::notPermitted, "another user's")), "owner");
    EXPECT_EQ(text(platform::VPNConnectionError(H::coreChanged, "core: expected sha256 a, found b")), "core");
    EXPECT_EQ(text(platform::VPNConnectionError(H::providerFailed, "no route")), "did not start");
    EXPECT_EQ(text(platform::VPNConnectionError(H::serviceUnavailable, "x")), "issue");
    // Capacity needs status 503 and "no_available_node", which may be in the code or in the
    // message. The same code with 502 gives the general text.
    EXPECT_EQ(text(KorvelAPIError::requestFailed(503, "no_available_node", "m", std::nullopt)), "capacity");
    EXPECT_EQ(text(KorvelAPIError::requestFailed(503, "other", "no_available_node", std::nullopt)), "capacity");
    EXPECT_EQ(text(KorvelAPIError::requestFailed(502, "no_available_node", "m", std::nullopt)), "issue");
    EXPECT_EQ(text(platform::URLError(platform::URLError::timedOut)), "timeout");
    // A negative status inside requestFailed is not read as a timeout; only the URLError above
    // gives that text.
    EXPECT_EQ(text(KorvelAPIError::requestFailed(-1001, "x", "y", std::nullopt)), "issue");
    EXPECT_EQ(text(KorvelAPIError::allEndpointsUnavailable()), "issue");
    EXPECT_EQ(text(KorvelAPIError::invalidURL()), "issue");
}

} // namespace
} // namespace korvel::test
