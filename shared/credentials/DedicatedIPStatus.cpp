/*
 * Converts the dedicated-IP status and its nested parts to and from JSON, and decides from the
 * decoded fields whether the account may use its dedicated exit. Decoding takes values as they
 * come, and the predicates apply the rules afterwards. The credential-protocol checks accept
 * schema 2 alone and build on conformsToCredentialProtocol, while mayUseDedicatedEgress carries
 * its own rules for schemas 1 and 2. The overloads without a date read the wall clock once and
 * pass it on.
 */
#include "shared/credentials/DedicatedIPStatus.h"

#include "shared/credentials/DedicatedIPTimestamp.h"

#include "platform/concurrency/Clocks.h"

namespace korvel {

namespace {

// Shared by the shape check and the egress check so that both demand the same three statements. An
// absent optional compares unequal to a filled one, so a missing allocationLinkage or
// credentialRecovery fails just as a wrong one does.
bool hasCredentialProtocolPrivacy(const DedicatedIPPrivacyDisclosure& privacy)
{
    return privacy.crowdAnonymity == "single_credential_exit" &&
           privacy.allocationLinkage == std::optional<std::string>("credential_commitment_separated") &&
           privacy.credentialRecovery == std::optional<std::string>("device_secure_storage_required");
}

} // namespace

DedicatedIPPrivacyDisclosure DedicatedIPPrivacyDisclosure::decode(const JsonValue& v)
{
    JsonObjectReader r(v);
    DedicatedIPPrivacyDisclosure out;
    out.crowdAnonymity = r.required<std::string>("crowdAnonymity");
    out.accountRecoverable = r.optional<bool>("accountRecoverable");
    out.allocationLinkage = r.optional<std::string>("allocationLinkage");
    out.credentialRecovery = r.optional<std::string>("credentialRecovery");
    out.customerDisclosureRequired = r.required<bool>("customerDisclosureRequired");
    out.zeroKnowledgeClaimed = r.optional<bool>("zeroKnowledgeClaimed");
    return out;
}

JsonValue DedicatedIPPrivacyDisclosure::encode() const
{
    // Absent optionals are left out instead of being written with a default. This matters for
    // zeroKnowledgeClaimed, where the checks treat absent and false differently.
    return JsonObjectWriter()
        .set("crowdAnonymity", crowdAnonymity)
        .setIfPresent("accountRecoverable", accountRecoverable)
        .setIfPresent("allocationLinkage", allocationLinkage)
        .setIfPresent("credentialRecovery", credentialRecovery)
        .set("customerDisclosureRequired", customerDisclosureRequired)
        .setIfPresent("zeroKnowledgeClaimed", zeroKnowledgeClaimed)
        .take();
}

DedicatedIPAssignmentSummary DedicatedIPAssignmentSummary::decode(const JsonValue& v)
{
    JsonObjectReader r(v);
    DedicatedIPAssignmentSummary out;
    out.region = r.required<VPNRegionCode>("region");
    out.city = r.required<std::string>("city");
    out.countryCode = r.required<std::string>("countryCode");
    return out;
}

JsonValue DedicatedIPAssignmentSummary::encode() const
{
    return JsonObjectWriter().set("region", region).set("city", city).set("countryCode", countryCode).take();
}

bool DedicatedIPDelivery::isPreparing() const
{
    return state == "provisioning" || state == "restoring";
}

DedicatedIPDelivery DedicatedIPDelivery::decode(const JsonValue& v)
{
    JsonObjectReader r(v);
    DedicatedIPDelivery out;
    out.state = r.required<std::string>("state");
    out.stage = r.required<std::string>("stage");
    out.region = r.required<VPNRegionCode>("region");
    out.ipv4 = r.optional<std::string>("ipv4");
    out.paidUntil = r.required<std::string>("paidUntil");
    out.retryAfterSeconds = r.optional<std::int64_t>("retryAfterSeconds");
    return out;
}

JsonValue DedicatedIPDelivery::encode() const
{
    return JsonObjectWriter()
        .set("state", state)
        .set("stage", stage)
        .set("region", region)
        .setIfPresent("ipv4", ipv4)
        .set("paidUntil", paidUntil)
        .setIfPresent("retryAfterSeconds", retryAfterSeconds)
        .take();
}

bool DedicatedIPStatus::conformsToCredentialProtocol() const
{
    if (schemaVersion != 2 || feature != "dedicated_ip")
        return false;
    // Provisioning and suspended conform here although mayUseDedicatedEgress accepts only active:
    // a status can follow the protocol without permitting traffic.
    if (state != DedicatedIPAssignmentState::provisioning && state != DedicatedIPAssignmentState::active &&
        state != DedicatedIPAssignmentState::suspended) {
        return false;
    }
    if (!locationLocked || !assignment)
        return false;
    // Generations count from 1, so absent, zero and negative values all fail.
    if (!credentialGeneration || *credentialGeneration < 1)
        return false;
    // The expiry only has to parse, so a lapsed authorisation still conforms.
    // confirmsRuntimeRevocation depends on this: it can accept a finished receipt from a status
    // that has since expired.
    if (!authorizationExpiresAt || !parseDedicatedIPTimestamp(*authorizationExpiresAt))
        return false;
    // The service must state false explicitly; a missing zeroKnowledgeClaimed fails like true.
    return hasCredentialProtocolPrivacy(privacy) && privacy.customerDisclosureRequired &&
           privacy.zeroKnowledgeClaimed == std::optional<bool>(false);
}

bool DedicatedIPStatus::isValidCredentialProtocolStatus(Date now) const
{
    // With margin 0 an expiry equal to now already fails, and one second later passes.
    return conformsToCredentialProtocol() && isUnexpiredTimestamp(authorizationExpiresAt, now, 0);
}

bool DedicatedIPStatus::isValidCredentialProtocolStatus() const
{
    return isValidCredentialProtocolStatus(Clocks::shared().wallNow());
}

bool DedicatedIPStatus::confirmsRuntimeRevocation(std::string_view operationId) const
{
    // The id comparison ties the receipt to the caller's own operation, so a finished receipt for
    // a different revocation returns false. The presence test has to stay ahead of the two
    // dereferences.
    return conformsToCredentialProtocol() && runtimeRevocation && runtimeRevocation->operationId == operationId &&
           runtimeRevocation->isTerminalDesiredSetReceipt();
}

bool DedicatedIPStatus::mayUseDedicatedEgress(Date now, double margin) const
{
    if (feature != "dedicated_ip" || state != DedicatedIPAssignmentState::active || !locationLocked)
        return false;
    // Schema 2 is checked here without calling conformsToCredentialProtocol, so a rule added there
    // does not affect egress until it is added here too.
    if (schemaVersion == 2) {
        if (!hasCredentialProtocolPrivacy(privacy) || privacy.zeroKnowledgeClaimed != std::optional<bool>(false)) {
            return false;
        }
        if (!credentialGeneration || *credentialGeneration < 1)
            return false;
        // The margin refuses an authorisation that is about to lapse: with 15, an expiry 10
        // seconds ahead is turned down though it has not passed yet.
        if (!isUnexpiredTimestamp(authorizationExpiresAt, now, margin))
            return false;
    } else if (schemaVersion == 1) {
        // Schema 1 looks at neither the expiry nor the generation, so now and margin have no
        // influence on its result.
        if (privacy.crowdAnonymity != "single_account_exit" ||
            privacy.accountRecoverable != std::optional<bool>(true)) {
            return false;
        }
    } else {
        // An unknown schema is refused, not read as the nearest known one.
        return false;
    }
    return privacy.customerDisclosureRequired && assignment.has_value();
}

bool DedicatedIPStatus::mayUseDedicatedEgress() const
{
    return mayUseDedicatedEgress(Clocks::shared().wallNow(), 15);
}

DedicatedIPStatus DedicatedIPStatus::decode(const JsonValue& v)
{
    JsonObjectReader r(v);
    DedicatedIPStatus out;
    out.schemaVersion = r.required<std::int64_t>("schemaVersion");
    out.feature = r.required<std::string>("feature");
    out.state = r.required<DedicatedIPAssignmentState>("state");
    out.locationLocked = r.required<bool>("locationLocked");
    out.privacy = r.required<DedicatedIPPrivacyDisclosure>("privacy");
    out.assignment = r.optional<DedicatedIPAssignmentSummary>("assignment");
    out.authorizationExpiresAt = r.optional<std::string>("authorizationExpiresAt");
    out.credentialGeneration = r.optional<std::int64_t>("credentialGeneration");
    out.replayed = r.optional<bool>("replayed");
    out.runtimeRevocation = r.optional<DedicatedIPRuntimeRevocation>("runtimeRevocation");
    out.delivery = r.optional<DedicatedIPDelivery>("delivery");
    return out;
}

JsonValue DedicatedIPStatus::encode() const
{
    return JsonObjectWriter()
        .set("schemaVersion", schemaVersion)
        .set("feature", feature)
        .set("state", state)
        .set("locationLocked", locationLocked)
        .set("privacy", privacy)
        .setIfPresent("assignment", assignment)
        .setIfPresent("authorizationExpiresAt", authorizationExpiresAt)
        .setIfPresent("credentialGeneration", credentialGeneration)
        .setIfPresent("replayed", replayed)
        .setIfPresent("runtimeRevocation", runtimeRevocation)
        .setIfPresent("delivery", delivery)
        .take();
}

} // namespace korvel
