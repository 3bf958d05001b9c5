/*
 * Builds, advances, checks and serialises the credential state of one scope. make and replacing
 * put a bundle together without checking it, and decode reads one back just as loosely, so isValid
 * is where the rules between the fields are enforced. isValid leans on the operation's own isValid
 * first and then ties that operation to the pair, region and credential generation around it.
 * isUsable answers a narrower question about time and pending work and does not repeat those
 * checks.
 */
#include "shared/credentials/DedicatedIPCredentialBundle.h"

#include "shared/credentials/DedicatedIPCredentialStoreError.h"
#include "shared/credentials/DedicatedIPTimestamp.h"

#include "platform/text/Text.h"

#include <limits>
#include <set>

namespace korvel {

using Purpose = DedicatedIPCredentialOperationPurpose;

// Reads the key without testing its form; the bundle's isValid does that.
DedicatedIPDeviceRecovery DedicatedIPDeviceRecovery::decode(const JsonValue& v)
{
    JsonObjectReader r(v);
    return DedicatedIPDeviceRecovery{r.required<std::string>("requestKey")};
}

JsonValue DedicatedIPDeviceRecovery::encode() const
{
    return JsonObjectWriter().set("requestKey", requestKey).take();
}

DedicatedIPCredentialBundle DedicatedIPCredentialBundle::make(
    std::uint64_t generation, const DedicatedIPCredentialScope& scope, DedicatedIPCredentialPair pair,
    std::optional<VPNRegionCode> region, std::optional<std::int64_t> credentialGeneration,
    std::optional<std::string> authorizationExpiresAt, std::optional<DedicatedIPCredentialOperation> operation,
    std::optional<DedicatedIPDeviceRecovery> deviceRecovery)
{
    DedicatedIPCredentialBundle b;
    // The generation is taken as given, and 0 makes a bundle that isValid refuses.
    b.version = 1;
    b.generation = generation;
    b.scopeDigest = scope.digest;
    b.pair = std::move(pair);
    b.region = region;
    b.credentialGeneration = credentialGeneration;
    b.authorizationExpiresAt = std::move(authorizationExpiresAt);
    b.operation = std::move(operation);
    b.deviceRecovery = std::move(deviceRecovery);
    return b;
}

DedicatedIPCredentialBundle DedicatedIPCredentialBundle::replacing(
    std::optional<DedicatedIPCredentialPair> newPair, std::optional<VPNRegionCode> newRegion,
    std::optional<std::int64_t> newCredentialGeneration, std::optional<std::string> newAuthorizationExpiresAt,
    std::optional<DedicatedIPCredentialOperation> newOperation) const
{
    // A bundle at the last generation has no successor; the store refuses the wrapped value as no successor.
    DedicatedIPCredentialBundle b = *this;
    // The copy also carries deviceRecovery over, and no argument can clear it. isValid refuses a
    // recovery next to an operation, region or credential generation, so a bundle leaves the
    // recovery state through make.
    b.version = 1;
    b.generation = generation + 1;
    // An absent argument means keep, so this method can't remove a region, credential generation
    // or expiry.
    if (newPair)
        b.pair = std::move(*newPair);
    if (newRegion)
        b.region = newRegion;
    if (newCredentialGeneration)
        b.credentialGeneration = newCredentialGeneration;
    if (newAuthorizationExpiresAt)
        b.authorizationExpiresAt = std::move(newAuthorizationExpiresAt);
    // Unlike the fields above, this is assigned without a test: a caller that only changes the
    // region must pass the pending operation again or lose it.
    b.operation = std::move(newOperation);
    return b;
}

std::optional<VPNRegionCode> DedicatedIPCredentialBundle::recoveryRegion() const
{
    if (region)
        return region;
    // Needed for a pending claim, where isValid demands that the bundle's own region is absent.
    // For other operations both regions are equal.
    if (operation)
        return operation->region;
    return std::nullopt;
}

bool DedicatedIPCredentialBundle::isValid(const std::string& forScopeDigest) const
{
    if (version != 1 || generation == 0)
        return false;
    if (scopeDigest != forScopeDigest || !text::isLowerHex(scopeDigest, 64))
        return false;
    if (!DedicatedIPCredentialPair::isCanonicalRandomSecret(pair.credential) ||
        !DedicatedIPCredentialPair::isCanonicalRandomSecret(pair.licenseSecret) ||
        pair.credential == pair.licenseSecret) {
        return false;
    }
    if (credentialGeneration && *credentialGeneration < 1)
        return false;
    // Expiry and credential generation come together or not at all, and with them a region. A
    // region alone passes this step.
    if (!authorizationExpiresAt) {
        if (credentialGeneration)
            return false;
    } else {
        if (!credentialGeneration || !region || !parseDedicatedIPTimestamp(*authorizationExpiresAt))
            return false;
    }
    if (deviceRecovery) {
        if (!isValidDedicatedIPRequestKey(deviceRecovery->requestKey))
            return false;
        // With no credential generation the expiry is absent too, so a bundle in recovery holds
        // just its pair and the request key.
        if (operation || credentialGeneration || region)
            return false;
    }
    if (operation) {
        if (!operation->isValid())
            return false;
        // A claim starts from a device without an authorised credential; every other purpose acts
        // on an existing one, in the same region.
        if (operation->purpose == Purpose::claim) {
            if (credentialGeneration || region)
                return false;
        } else {
            if (!credentialGeneration || !region || *region != operation->region)
                return false;
        }
        if (operation->resultStatus) {
            try {
                // The receipt's id must be the one derived from the pair that holds once the
                // operation is done. For a rotation that is nextCredential with the unchanged
                // licence secret, because pair still has the old credential while the operation is
                // pending.
                DedicatedIPCredentialPair source = pair;
                if (operation->purpose == Purpose::rotate && operation->nextCredential) {
                    source = DedicatedIPCredentialPair{*operation->nextCredential, pair.licenseSecret};
                }
                const std::string id = source.runtimeRevocationOperationId(operation->purpose);
                const auto& receipt = operation->resultStatus->runtimeRevocation;
                if (!receipt || receipt->operationId != id || !receipt->isValidDesiredSetReceipt())
                    return false;
            } catch (const DedicatedIPCredentialStoreError&) {
                // A pair from which no id can be derived makes the bundle invalid instead of
                // letting the error out.
                return false;
            }
        }
    }
    // No secret may serve two roles. A pending rotation lists four values: credential, licence
    // secret, grant nonce and next credential. If the next credential repeats the current one, the
    // set holds three and the bundle is refused.
    std::vector<std::string> secrets{pair.credential, pair.licenseSecret};
    if (operation) {
        for (const auto* s :
             {&operation->grantNonce, &operation->allocationTransferSecret, &operation->nextCredential}) {
            if (*s)
                secrets.push_back(**s);
        }
    }
    const std::set<std::string> distinct(secrets.begin(), secrets.end());
    return distinct.size() == secrets.size();
}

bool DedicatedIPCredentialBundle::isUsable(Date now, double margin) const
{
    // A pending operation or recovery blocks use even while the stored authorisation has time
    // left.
    return credentialGeneration && !operation && !deviceRecovery &&
           isUnexpiredTimestamp(authorizationExpiresAt, now, margin);
}

DedicatedIPCredentialBundle DedicatedIPCredentialBundle::decode(const JsonValue& v)
{
    JsonObjectReader r(v);
    DedicatedIPCredentialBundle b;
    // Taken as stored, even when it is not 1; callers need isValid with the expected scope digest
    // before relying on the result.
    b.version = r.required<std::int64_t>("version");
    b.generation = r.required<std::uint64_t>("generation");
    b.scopeDigest = r.required<std::string>("scopeDigest");
    b.pair = r.required<DedicatedIPCredentialPair>("pair");
    b.region = r.optional<VPNRegionCode>("region");
    b.credentialGeneration = r.optional<std::int64_t>("credentialGeneration");
    b.authorizationExpiresAt = r.optional<std::string>("authorizationExpiresAt");
    b.operation = r.optional<DedicatedIPCredentialOperation>("operation");
    b.deviceRecovery = r.optional<DedicatedIPDeviceRecovery>("deviceRecovery");
    return b;
}

JsonValue DedicatedIPCredentialBundle::encode() const
{
    return JsonObjectWriter()
        .set("version", version)
        .set("generation", generation)
        .set("scopeDigest", scopeDigest)
        .set("pair", pair)
        .setIfPresent("region", region)
        .setIfPresent("credentialGeneration", credentialGeneration)
        .setIfPresent("authorizationExpiresAt", authorizationExpiresAt)
        .setIfPresent("operation", operation)
        .setIfPresent("deviceRecovery", deviceRecovery)
        .take();
}

} // namespace korvel
