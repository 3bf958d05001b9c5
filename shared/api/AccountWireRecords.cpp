/*
 * Translates the account and device records to and from JSON. Requests are written field by field
 * under fixed key names, and replies are read mostly through required, so a reply lacking a needed
 * field fails as a whole. The single optional reply field is the refund action of a deletion.
 */
#include "shared/api/AccountWireRecords.h"

namespace korvel {

// Filled by position: the first four members are all text, so reordering them in the struct would
// still compile but send values under the wrong keys.
AccountCreationRequest AccountCreationRequest::fromBinding(const AccountCreationBinding& binding)
{
    return AccountCreationRequest{binding.accountId, binding.appStoreAccountToken, binding.accountAccessToken,
                                  binding.locale, binding.recoveryEmail};
}

JsonValue AccountCreationRequest::encode() const
{
    // An absent recovery email leaves its key out of the body.
    return JsonObjectWriter()
        .set("accountId", accountId)
        .set("appStoreAccountToken", appStoreAccountToken)
        .set("accountAccessToken", accountAccessToken)
        .set("locale", locale)
        .setIfPresent("recoveryEmail", recoveryEmail)
        .take();
}

JsonValue AccountRestoreRequest::encode() const
{
    return JsonObjectWriter().set("supportCode", supportCode).set("recoveryKey", recoveryKey).take();
}

// Carries no entitlement, unlike the creation reply; AccountSwitchAPI has a separate call for it.
AccountRestoreResponse AccountRestoreResponse::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    return AccountRestoreResponse{r.required<std::string>("accountId"), r.required<std::string>("appStoreAccountToken"),
                                  r.required<std::string>("accountAccessToken")};
}

JsonValue DeviceRegistrationRequest::encode() const
{
    return JsonObjectWriter()
        .set("accountId", accountId)
        .set("platform", platform)
        .set("deviceName", deviceName)
        .set("deviceFingerprint", deviceFingerprint)
        .setIfPresent("requestedSessionToken", requestedSessionToken)
        .take();
}

DeviceRegistrationResponse DeviceRegistrationResponse::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    return DeviceRegistrationResponse{r.required<std::string>("deviceId"), r.required<std::string>("accountId"),
                                      r.required<std::string>("sessionId"), r.required<std::string>("sessionToken")};
}

// The session token to be revoked has no field here, so it has to travel outside this body.
JsonValue DeviceSessionRevocationRequest::encode() const
{
    return JsonObjectWriter()
        .set("accountId", accountId)
        .set("platform", platform)
        .set("deviceName", deviceName)
        .set("deviceFingerprint", deviceFingerprint)
        .take();
}

DeviceSessionRevocationResponse DeviceSessionRevocationResponse::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    return DeviceSessionRevocationResponse{r.required<bool>("revoked")};
}

JsonValue AccountDeletionRequest::encode() const
{
    return JsonObjectWriter().set("confirmation", confirmation).take();
}

// A missing refund action still decodes; a missing "deleted" does not.
AccountDeletionResponse AccountDeletionResponse::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    return AccountDeletionResponse{r.required<bool>("deleted"),
                                   r.optional<AccountDeletionAppStoreRefundAction>("appStoreRefundAction")};
}

} // namespace korvel
