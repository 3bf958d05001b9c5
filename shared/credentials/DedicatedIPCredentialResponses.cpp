/*
 * Decides whether answers of the credential calls can be acted on, and converts them to and from
 * JSON. Decoding only reads the members. A grant answer has to pass isValid() and a revoke answer
 * confirmsRevocation() as a separate step afterwards. The grant check compares both expiries with
 * a given time, so its result holds for that moment only.
 */
#include "shared/credentials/DedicatedIPCredentialResponses.h"

#include "shared/credentials/DedicatedIPTimestamp.h"

#include "platform/concurrency/Clocks.h"
#include "platform/text/Text.h"

#include <cmath>

namespace korvel {

bool isWellFormedDedicatedIPGrant(std::string_view grant)
{
    if (!text::hasPrefix(grant, dedicatedIPGrantPrefix))
        return false;
    // The length counts user-perceived characters, not bytes, and includes the prefix. A text of
    // 79 is refused and one of 80 accepted.
    const std::size_t length = text::graphemeCount(grant);
    return length >= dedicatedIPGrantMinimumLength && length <= dedicatedIPGrantMaximumLength;
}

bool DedicatedIPCredentialGrantResponse::isValid(Date now, double allowance) const
{
    // A NaN allowance would make the upper-limit comparisons below false and let any expiry
    // through, so non-finite input is refused first. A negative allowance would shrink the limits.
    if (!std::isfinite(now.timeIntervalSince1970()) || !std::isfinite(allowance) || allowance < 0)
        return false;
    // Both expiries arrive as text and must parse before they can be compared; one unreadable
    // timestamp refuses the whole answer.
    const auto grantExpiry = parseDedicatedIPTimestamp(grantExpiresAt);
    if (!grantExpiry)
        return false;
    const auto authorizationExpiry = parseDedicatedIPTimestamp(authorizationExpiresAt);
    if (!authorizationExpiry)
        return false;
    if (schemaVersion != 1 || protocol != "commitment_token_v1")
        return false;
    // Claim, authorize and rotate can carry a grant; revoke cannot.
    if (purpose == DedicatedIPCredentialOperationPurpose::revoke)
        return false;
    if (!isWellFormedDedicatedIPGrant(grant))
        return false;
    // Generations count from 1, so the member's default of 0 does not pass.
    if (licenseGeneration < 1)
        return false;
    // The allowance widens only the far limit. With 300 seconds, a grant may expire up to 600
    // seconds ahead, but one expiring exactly now is already refused. The negated comparison also
    // refuses a NaN difference.
    const double grantAhead = grantExpiry->timeIntervalSince(now);
    if (!(grantAhead > 0) || grantAhead > allowance + 300)
        return false;
    // The authorization must strictly outlast the grant; equal expiries fail.
    if (!(*authorizationExpiry > *grantExpiry))
        return false;
    // With an allowance of 300, the authorization may end at most 259500 seconds after now.
    if (authorizationExpiry->timeIntervalSince(now) > allowance + 259200)
        return false;
    // An answer that sets this flag is refused even when everything else holds.
    return !zeroKnowledgeClaimed;
}

bool DedicatedIPCredentialGrantResponse::isValid() const
{
    // Reads the wall clock on each call, so an answer that passed earlier can fail later.
    return isValid(Clocks::shared().wallNow(), dedicatedIPGrantClockAllowance);
}

DedicatedIPCredentialGrantResponse DedicatedIPCredentialGrantResponse::decode(const JsonValue& v)
{
    JsonObjectReader r(v);
    DedicatedIPCredentialGrantResponse out;
    out.schemaVersion = r.required<std::int64_t>("schemaVersion");
    out.protocol = r.required<std::string>("protocol");
    out.purpose = r.required<DedicatedIPCredentialOperationPurpose>("purpose");
    out.grant = r.required<std::string>("grant");
    out.grantExpiresAt = r.required<std::string>("grantExpiresAt");
    out.authorizationExpiresAt = r.required<std::string>("authorizationExpiresAt");
    out.licenseGeneration = r.required<std::int64_t>("licenseGeneration");
    out.replayed = r.required<bool>("replayed");
    out.zeroKnowledgeClaimed = r.required<bool>("zeroKnowledgeClaimed");
    return out;
}

JsonValue DedicatedIPCredentialGrantResponse::encode() const
{
    return JsonObjectWriter()
        .set("schemaVersion", schemaVersion)
        .set("protocol", protocol)
        .set("purpose", purpose)
        .set("grant", grant)
        .set("grantExpiresAt", grantExpiresAt)
        .set("authorizationExpiresAt", authorizationExpiresAt)
        .set("licenseGeneration", licenseGeneration)
        .set("replayed", replayed)
        .set("zeroKnowledgeClaimed", zeroKnowledgeClaimed)
        .take();
}

bool DedicatedIPCredentialRevokeResponse::confirmsRevocation(std::string_view operationId) const
{
    // The order matters: the optional receipt is tested for presence before it is dereferenced.
    // The operation id must match exactly, so a receipt for another pair or purpose confirms
    // nothing.
    return revoked && runtimeRevocation && runtimeRevocation->operationId == operationId &&
           runtimeRevocation->isValidDesiredSetReceipt();
}

DedicatedIPCredentialRevokeResponse DedicatedIPCredentialRevokeResponse::decode(const JsonValue& v)
{
    JsonObjectReader r(v);
    DedicatedIPCredentialRevokeResponse out;
    out.revoked = r.required<bool>("revoked");
    out.replayed = r.required<bool>("replayed");
    // The receipt may be absent here, and such an answer still decodes but can never confirm a
    // revocation.
    out.runtimeRevocation = r.optional<DedicatedIPRuntimeRevocation>("runtimeRevocation");
    return out;
}

JsonValue DedicatedIPCredentialRevokeResponse::encode() const
{
    return JsonObjectWriter()
        .set("revoked", revoked)
        .set("replayed", replayed)
        .setIfPresent("runtimeRevocation", runtimeRevocation)
        .take();
}

DedicatedIPDeviceRecoveryResponse DedicatedIPDeviceRecoveryResponse::decode(const JsonValue& v)
{
    JsonObjectReader r(v);
    DedicatedIPDeviceRecoveryResponse out;
    out.region = r.required<VPNRegionCode>("region");
    out.credentialGeneration = r.required<std::int64_t>("credentialGeneration");
    out.licenseGeneration = r.required<std::int64_t>("licenseGeneration");
    out.authorizationExpiresAt = r.required<std::string>("authorizationExpiresAt");
    out.paidUntil = r.required<std::string>("paidUntil");
    out.replayed = r.required<bool>("replayed");
    // Unlike in a revoke answer, the receipt is a required member of a recovery answer.
    out.runtimeRevocation = r.required<DedicatedIPRuntimeRevocation>("runtimeRevocation");
    return out;
}

JsonValue DedicatedIPDeviceRecoveryResponse::encode() const
{
    return JsonObjectWriter()
        .set("region", region)
        .set("credentialGeneration", credentialGeneration)
        .set("licenseGeneration", licenseGeneration)
        .set("authorizationExpiresAt", authorizationExpiresAt)
        .set("paidUntil", paidUntil)
        .set("replayed", replayed)
        .set("runtimeRevocation", runtimeRevocation)
        .take();
}

} // namespace korvel
