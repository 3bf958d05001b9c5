/*
 * Builds and checks a pending claim, rotation or revocation as it gathers its grant and then its
 * result. make, recordingGrant and recordingResult each work on a separate value and pass it
 * through the same construction rules, throwing invalidBundle when one is broken, so the operation
 * they were called on stays as it was. A result needs a grant, which fixes the order of the two
 * recording steps. decode applies none of these rules, so a stored operation has to go through
 * isValid, which also parses the grant's timestamps.
 */
#include "shared/credentials/DedicatedIPCredentialOperation.h"

#include "shared/credentials/DedicatedIPCredentialPair.h"
#include "shared/credentials/DedicatedIPCredentialResponses.h"
#include "shared/credentials/DedicatedIPCredentialStoreError.h"
#include "shared/credentials/DedicatedIPTimestamp.h"

#include "platform/text/Text.h"

#include <cmath>
#include <limits>

namespace korvel {

namespace {

using Purpose = DedicatedIPCredentialOperationPurpose;

// An absent value counts as no secret, so this tests presence and form in one call.
bool isSecret(const std::optional<std::string>& value)
{
    return value && DedicatedIPCredentialPair::isCanonicalRandomSecret(*value);
}

// Rules 1 to 7 (rule 9 concerns the instant and is checked where one is given; rule 8 only by isValid).
bool satisfiesConstructionRules(const DedicatedIPCredentialOperation& op)
{
    // Together with the later checks on grant and result, this leaves a revocation with only its
    // purpose, region and start time.
    const bool revoke = op.purpose == Purpose::revoke;
    if (revoke) {
        if (op.grantNonce || op.requestKey)
            return false;
    } else {
        if (!isSecret(op.grantNonce))
            return false;
        if (!op.requestKey || !isValidDedicatedIPRequestKey(*op.requestKey))
            return false;
    }
    // Both sides are booleans, so the inequality means exactly one holds: a claim without the
    // transfer secret fails, and so does a rotation that has one.
    if ((op.purpose == Purpose::claim) != op.allocationTransferSecret.has_value())
        return false;
    if (op.allocationTransferSecret && !isSecret(op.allocationTransferSecret))
        return false;
    // The same pairing for rotation: nextCredential is present exactly when the purpose is rotate.
    if ((op.purpose == Purpose::rotate) != op.nextCredential.has_value())
        return false;
    if (op.nextCredential && !isSecret(op.nextCredential))
        return false;
    // The grant and its two expiry texts stand or fall together. isValid relies on this when it
    // dereferences both expiries after testing only the grant.
    if (op.grant) {
        if (!isWellFormedDedicatedIPGrant(*op.grant))
            return false;
        if (!op.grantExpiresAt || !op.grantAuthorizationExpiresAt)
            return false;
    } else if (op.grantExpiresAt || op.grantAuthorizationExpiresAt) {
        return false;
    }
    if (op.resultStatus) {
        if (op.purpose != Purpose::claim && op.purpose != Purpose::rotate)
            return false;
        if (!op.grant)
            return false;
        const auto& status = *op.resultStatus;
        if (!status.conformsToCredentialProtocol())
            return false;
        // The assignment must be in the region that was asked for; a status without an assignment
        // is no result.
        if (!status.assignment || status.assignment->region != op.region)
            return false;
        // The status must repeat the expiry promised with the grant, compared as stored and not as
        // parsed instants. A recovered authorisation is exempt, so its expiry may differ or be
        // missing.
        if (!op.resultAuthorizationRecovered &&
            (!status.authorizationExpiresAt || status.authorizationExpiresAt != op.grantAuthorizationExpiresAt)) {
            return false;
        }
    }
    // The flag only qualifies a result and has no meaning without one.
    if (op.resultAuthorizationRecovered && !op.resultStatus)
        return false;
    if (revoke && op.grant)
        return false;
    return true;
}

DedicatedIPCredentialStoreError invalidBundle()
{
    return DedicatedIPCredentialStoreError(DedicatedIPCredentialStoreError::Case::invalidBundle);
}

// Takes the operation by value, so a throw discards the candidate and nothing else.
DedicatedIPCredentialOperation checkedCopy(DedicatedIPCredentialOperation op)
{
    if (!satisfiesConstructionRules(op))
        throw invalidBundle();
    return op;
}

} // namespace

// The whole key must match; a valid key with extra characters around it fails. The bundle uses the
// same test for its device recovery key.
bool isValidDedicatedIPRequestKey(std::string_view key)
{
    return text::matchesWholeRegex(key, dedicatedIPRequestKeyPattern);
}

DedicatedIPCredentialOperation DedicatedIPCredentialOperation::make(
    DedicatedIPCredentialOperationPurpose purpose, VPNRegionCode region, std::optional<std::string> grantNonce,
    std::optional<std::string> allocationTransferSecret, std::optional<std::string> requestKey,
    std::optional<std::string> nextCredential, std::optional<std::string> grant,
    std::optional<std::string> grantExpiresAt, std::optional<std::string> grantAuthorizationExpiresAt,
    std::optional<DedicatedIPStatus> resultStatus, bool resultAuthorizationRecovered, Date startedAt)
{
    // Rounds down to whole milliseconds: 1.2345 s becomes 1234, and an instant just before the
    // epoch, -0.0005 s, becomes -1 and not 0.
    const double milliseconds = std::floor(startedAt.timeIntervalSince1970() * 1000.0);
    // Must come before the cast to a 64-bit integer below, which is undefined for NaN, infinity or
    // a value out of range. The bound lies under 2^53, where a double still holds every whole
    // number exactly.
    if (!std::isfinite(milliseconds) || std::fabs(milliseconds) > 9.0e15)
        throw invalidBundle();
    DedicatedIPCredentialOperation op;
    op.purpose = purpose;
    op.region = region;
    op.grantNonce = std::move(grantNonce);
    op.allocationTransferSecret = std::move(allocationTransferSecret);
    op.requestKey = std::move(requestKey);
    op.nextCredential = std::move(nextCredential);
    op.grant = std::move(grant);
    op.grantExpiresAt = std::move(grantExpiresAt);
    op.grantAuthorizationExpiresAt = std::move(grantAuthorizationExpiresAt);
    op.resultStatus = std::move(resultStatus);
    op.resultAuthorizationRecovered = resultAuthorizationRecovered;
    op.startedAt = static_cast<std::int64_t>(milliseconds);
    return checkedCopy(std::move(op));
}

DedicatedIPCredentialOperation DedicatedIPCredentialOperation::recordingGrant(std::string grantText,
                                                                              std::string expiresAt,
                                                                              std::string authorizationExpiresAt) const
{
    // Throws for a revocation, which can't hold a grant. If a result is already recorded and its
    // authorisation was not recovered, the new authorisation expiry must still equal the one in
    // that result.
    DedicatedIPCredentialOperation op = *this;
    op.grant = std::move(grantText);
    op.grantExpiresAt = std::move(expiresAt);
    op.grantAuthorizationExpiresAt = std::move(authorizationExpiresAt);
    return checkedCopy(std::move(op));
}

DedicatedIPCredentialOperation DedicatedIPCredentialOperation::recordingResult(DedicatedIPStatus status,
                                                                               bool recoveredAuthorization) const
{
    // Throws unless the operation is a claim or rotation that already has its grant. An earlier
    // result is replaced together with its recovered flag.
    DedicatedIPCredentialOperation op = *this;
    op.resultStatus = std::move(status);
    op.resultAuthorizationRecovered = recoveredAuthorization;
    return checkedCopy(std::move(op));
}

bool DedicatedIPCredentialOperation::isValid() const
{
    // Has to run first, since it guarantees that both expiries exist whenever the grant does. The
    // builders accept expiry texts that don't parse; only this method turns them down.
    if (!satisfiesConstructionRules(*this))
        return false;
    if (grant &&
        (!parseDedicatedIPTimestamp(*grantExpiresAt) || !parseDedicatedIPTimestamp(*grantAuthorizationExpiresAt))) {
        return false;
    }
    return true;
}

DedicatedIPCredentialOperation DedicatedIPCredentialOperation::decode(const JsonValue& v)
{
    JsonObjectReader r(v);
    DedicatedIPCredentialOperation out;
    out.purpose = r.required<DedicatedIPCredentialOperationPurpose>("purpose");
    out.region = r.required<VPNRegionCode>("region");
    out.grantNonce = r.optional<std::string>("grantNonce");
    out.allocationTransferSecret = r.optional<std::string>("allocationTransferSecret");
    out.requestKey = r.optional<std::string>("requestKey");
    out.nextCredential = r.optional<std::string>("nextCredential");
    out.grant = r.optional<std::string>("grant");
    out.grantExpiresAt = r.optional<std::string>("grantExpiresAt");
    out.grantAuthorizationExpiresAt = r.optional<std::string>("grantAuthorizationExpiresAt");
    out.resultStatus = r.optional<DedicatedIPStatus>("resultStatus");
    // Required, unlike the optional fields around it, which is why encode writes it even when it
    // is false.
    out.resultAuthorizationRecovered = r.required<bool>("resultAuthorizationRecovered");
    out.startedAt = r.required<std::int64_t>("startedAt");
    return out;
}

JsonValue DedicatedIPCredentialOperation::encode() const
{
    return JsonObjectWriter()
        .set("purpose", purpose)
        .set("region", region)
        .setIfPresent("grantNonce", grantNonce)
        .setIfPresent("allocationTransferSecret", allocationTransferSecret)
        .setIfPresent("requestKey", requestKey)
        .setIfPresent("nextCredential", nextCredential)
        .setIfPresent("grant", grant)
        .setIfPresent("grantExpiresAt", grantExpiresAt)
        .setIfPresent("grantAuthorizationExpiresAt", grantAuthorizationExpiresAt)
        .setIfPresent("resultStatus", resultStatus)
        .set("resultAuthorizationRecovered", resultAuthorizationRecovered)
        .set("startedAt", startedAt)
        .take();
}

} // namespace korvel
