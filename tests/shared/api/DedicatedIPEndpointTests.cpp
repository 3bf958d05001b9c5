/*
 * Exercises the client calls for dedicated IP credential grants against a fake transport. The
 * fixture builds an operation and a credential pair, the tests pass them to the client, and the
 * checks then read either the error kind or the request that the transport recorded. Where a
 * request does go out, a 409 is queued as its answer, so these tests are about what is sent and
 * not about handling a successful reply.
 */
#include "tests/shared/api/APIClientTestSupport.h"

#include "shared/credentials/DedicatedIPCredentialScope.h"

namespace korvel::test {
namespace {

using Purpose = DedicatedIPCredentialOperationPurpose;

class DedicatedIPEndpointTest : public APIClientTest {
protected:
    DedicatedIPCredentialOperation operation(Purpose purpose, std::optional<std::string> next = std::nullopt) const
    {
        DedicatedIPCredentialOperation op;
        op.purpose = purpose;
        op.region = VPNRegionCode::tokyo;
        op.grantNonce = "nonce";
        op.requestKey = "request-key";
        op.nextCredential = next;
        return op;
    }
    // The purpose goes in twice, once as an argument and once inside op, so a test can make the
    // two disagree. The region argument is fixed to tokyo for the same reason.
    Task<DedicatedIPCredentialGrantResponse> issue(Purpose purpose, const DedicatedIPCredentialOperation& op)
    {
        return client_->issueDedicatedIPCredentialGrant("acct", "dev", "sess", purpose, VPNRegionCode::tokyo, pair_,
                                                        op);
    }

    // Two distinct byte fills, so a commitment made from the wrong half of the pair gives a
    // different digest.
    DedicatedIPCredentialPair pair_{text::base64UrlEncode(Bytes(32, 1)), text::base64UrlEncode(Bytes(32, 2))};
};

TEST_F(DedicatedIPEndpointTest, IssueRefusesBadOperationsWithoutSending)
{
    auto wrongRegion = operation(Purpose::claim);
    wrongRegion.region = VPNRegionCode::london;
    auto noNonce = operation(Purpose::claim);
    noNonce.grantNonce.reset();
    struct Case {
        const char* name;
        Purpose purpose;
        DedicatedIPCredentialOperation op;
    };
    // Each row breaks one rule. Thirty-two bytes encode to 43 base64url characters without
    // padding, so the added "=" alone spoils an otherwise good next credential, and "+" and "/"
    // belong to plain base64.
    const Case cases[] = {
        {"revoke", Purpose::revoke, operation(Purpose::revoke)},
        {"other purpose", Purpose::claim, operation(Purpose::authorize)},
        {"other region", Purpose::claim, wrongRegion},
        {"no nonce", Purpose::claim, noNonce},
        {"rotate without next", Purpose::rotate, operation(Purpose::rotate)},
        {"padded next", Purpose::rotate, operation(Purpose::rotate, text::base64UrlEncode(Bytes(32, 3)) + "=")},
        {"not base64url", Purpose::rotate, operation(Purpose::rotate, "a+b/")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(apiError(issue(c.purpose, c.op)).kind(), KorvelAPIError::Case::invalidResponse) << c.name;
    }
    // No answer was queued, and the zero count shows the refusal came before the transport was
    // used.
    EXPECT_EQ(transport_->requestCount(), 0u);
    EXPECT_EQ(apiError(client_->fetchDedicatedIPCredentialRevocationStatus("op", Purpose::authorize, pair_)).kind(),
              KorvelAPIError::Case::invalidResponse);
    EXPECT_EQ(transport_->requestCount(), 0u);
}

TEST_F(DedicatedIPEndpointTest, IssueCommitsToTheRightCredential)
{
    std::string next = text::base64UrlEncode(Bytes(32, 3));
    transport_->answer(409).answer(409);
    apiError(issue(Purpose::claim, operation(Purpose::claim)));
    apiError(issue(Purpose::rotate, operation(Purpose::rotate, next)));
    const char* label = "korvelvpn:dedicated-ip:credential-commitment:v1";
    auto claim = transport_->jsonBody(0);
    // The digest covers the label and the decoded 32 bytes, not their base64url text. A claim
    // commits to the current credential, a rotate to the next one.
    EXPECT_EQ(claim["credentialCommitment"], sha256HexDigest(label, Bytes(32, 1)));
    EXPECT_EQ(claim["purpose"], "claim");
    EXPECT_EQ(claim["region"], "tokyo");
    EXPECT_FALSE(claim.contains("credential"));
    EXPECT_FALSE(claim.contains("allocationTransferSecret"));
    EXPECT_EQ(transport_->jsonBody(1)["credentialCommitment"], sha256HexDigest(label, Bytes(32, 3)));
    EXPECT_EQ(transport_->headerNames(0), (std::vector<std::string>{"Content-Type", "Accept"}));
}

TEST_F(DedicatedIPEndpointTest, RedeemNeverSendsTheLicenceSecret)
{
    transport_->answer(409);
    apiError(client_->redeemDedicatedIPCredentialGrant("dipg1.grant", pair_, std::nullopt));
    // Comparing the whole object means that one extra key in the body fails the test.
    EXPECT_EQ(transport_->jsonBody(0), (JsonValue{{"grant", "dipg1.grant"}, {"credential", pair_.credential}}));
}

} // namespace
} // namespace korvel::test
