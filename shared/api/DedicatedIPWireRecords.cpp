/*
 * Turns the dedicated-IP request structs into JSON objects by chaining writes on a temporary
 * JsonObjectWriter and taking the finished value. The key strings are the wire names, so renaming
 * a struct member must leave them unchanged.
 */
#include "shared/api/DedicatedIPWireRecords.h"

namespace korvel {

// Only allocationTransferSecret can be missing from this object; the other keys are written
// unconditionally.
JsonValue DedicatedIPCredentialGrantIssueRequest::encode() const
{
    return JsonObjectWriter()
        .set("accountId", accountId)
        .set("deviceId", deviceId)
        .set("sessionToken", sessionToken)
        .set("purpose", purpose)
        .set("region", region)
        .set("grantNonce", grantNonce)
        .set("credentialCommitment", credentialCommitment)
        .set("licenseSecret", licenseSecret)
        .setIfPresent("allocationTransferSecret", allocationTransferSecret)
        .set("requestKey", requestKey)
        .take();
}

// Without nextCredential the object has two keys, grant and credential; with it, three.
JsonValue DedicatedIPCredentialRedeemRequest::encode() const
{
    return JsonObjectWriter()
        .set("grant", grant)
        .set("credential", credential)
        .setIfPresent("nextCredential", nextCredential)
        .take();
}

JsonValue DedicatedIPCredentialRevokeRequest::encode() const
{
    return JsonObjectWriter().set("credential", credential).set("licenseSecret", licenseSecret).take();
}

JsonValue DedicatedIPCredentialRevocationStatusRequest::encode() const
{
    return JsonObjectWriter()
        .set("operationId", operationId)
        .set("purpose", purpose)
        .set("credential", credential)
        .set("licenseSecret", licenseSecret)
        .take();
}

JsonValue DedicatedIPStatusRequest::encode() const
{
    return JsonObjectWriter()
        .set("accountId", accountId)
        .set("deviceId", deviceId)
        .set("sessionToken", sessionToken)
        .take();
}

} // namespace korvel
