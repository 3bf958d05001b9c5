/*
 * Checks a tunnel revocation receipt in two independent ways: whether its fields agree with each
 * other, and whether its Ed25519 signature holds under the key in the bundle. For the signature,
 * the reply is copied without the signature itself and encoded as canonical JSON, which gives the
 * message to verify. Neither check calls the other, so a caller that relies on a receipt needs
 * both to return true.
 */
#include "shared/api/ConvergenceReceiptSignature.h"

#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"

namespace korvel {

TunnelRevocationConvergenceUnsignedPayload
TunnelRevocationConvergenceUnsignedPayload::fromResponse(const TunnelRevocationConvergenceResponse& r)
{
    return TunnelRevocationConvergenceUnsignedPayload{r.schemaVersion,
                                                      r.contract,
                                                      r.revocationId,
                                                      r.revocationBindingSha256,
                                                      r.nodeId,
                                                      r.databaseRevokedAt,
                                                      r.converged,
                                                      r.runtimeRevisionSha256,
                                                      r.runtimeAckObservedAt,
                                                      r.checkedAt,
                                                      r.rawSessionIdentifiersReturned,
                                                      r.secretValuesPrinted};
}

JsonValue TunnelRevocationConvergenceUnsignedPayload::encode() const
{
    // Absent runtime values are written as null, not left out, because a missing key would change
    // the signed bytes.
    return JsonObjectWriter()
        .set("schemaVersion", schemaVersion)
        .set("contract", contract)
        .set("revocationId", revocationId)
        .set("revocationBindingSha256", revocationBindingSha256)
        .set("nodeId", nodeId)
        .set("databaseRevokedAt", databaseRevokedAt)
        .set("converged", converged)
        .setOrNull("runtimeRevisionSha256", runtimeRevisionSha256)
        .setOrNull("runtimeAckObservedAt", runtimeAckObservedAt)
        .set("checkedAt", checkedAt)
        .set("rawSessionIdentifiersReturned", rawSessionIdentifiersReturned)
        .set("secretValuesPrinted", secretValuesPrinted)
        .take();
}

std::optional<Date> parseReceiptDate(const std::string& value)
{
    // A time written without fractional seconds gives nothing, which makes converged evidence
    // fail.
    return text::parseISO8601(value, text::FractionalSeconds::required);
}

bool isConsistentConvergenceEvidence(const TunnelRevocationConvergenceResponse& r)
{
    // A receipt that has not converged must carry neither runtime value; one alone already
    // contradicts it.
    if (!r.converged)
        return !r.runtimeRevisionSha256 && !r.runtimeAckObservedAt;
    if (!r.runtimeRevisionSha256 || !text::isLowerHex(*r.runtimeRevisionSha256, 64))
        return false;
    if (!r.runtimeAckObservedAt)
        return false;
    auto ack = parseReceiptDate(*r.runtimeAckObservedAt);
    auto revoked = parseReceiptDate(r.databaseRevokedAt);
    auto checked = parseReceiptDate(r.checkedAt);
    if (!ack || !revoked || !checked)
        return false;
    // Revoked at 10.0 s, acknowledged at 10.5 s and checked at 11.0 s passes; an acknowledgement
    // at 9.9 s fails, as it predates the revocation. Equal times pass.
    return *revoked <= *ack && *ack <= *checked;
}

namespace {

std::vector<std::string> splitColons(const std::string& text)
{
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == ':') {
            parts.emplace_back();
        } else {
            parts.back().push_back(c);
        }
    }
    return parts;
}

} // namespace

bool verifyConvergenceReceiptSignature(const TunnelRevocationConvergenceResponse& response,
                                       const platform::Bundle& bundle)
{
    // The form is "ed25519:v1:key id:signature"; an extra or missing colon changes the count of
    // four.
    auto parts = splitColons(response.receiptSignature);
    if (parts.size() != 4)
        return false;
    if (parts[0] != "ed25519" || parts[1] != "v1")
        return false;

    // The key id is compared only when the bundle names one; the public key below is required in
    // any case.
    auto keyId = bundle.stringValue("KorvelTunnelConfigKeyId");
    if (keyId && !keyId->empty() && parts[2] != *keyId)
        return false;

    auto keyText = bundle.stringValue("KorvelTunnelConfigPublicKeyBase64");
    if (!keyText || keyText->empty())
        return false;
    auto keyBytes = text::base64Decode(*keyText);
    if (!keyBytes || keyBytes->size() != 32)
        return false;

    // Turns URL-safe base64 into the standard alphabet and restores its padding: 64 bytes take 86
    // characters unpadded, so two "=" bring them to 88.
    std::string signatureText = parts[3];
    for (char& c : signatureText) {
        if (c == '-')
            c = '+';
        if (c == '_')
            c = '/';
    }
    while (signatureText.size() % 4 != 0)
        signatureText.push_back('=');
    auto signature = text::base64Decode(signatureText);
    if (!signature || signature->size() != 64)
        return false;

    Bytes payload = canonicalJsonBytes(TunnelRevocationConvergenceUnsignedPayload::fromResponse(response).encode());
    crypto::Ed25519PublicKey key(*keyBytes);
    return key.isValidSignature(*signature, payload);
}

} // namespace korvel
