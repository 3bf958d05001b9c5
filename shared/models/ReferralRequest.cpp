#include "shared/models/ReferralRequest.h"

namespace korvel {

JsonValue ReferralRequest::encode() const
{
    return JsonObjectWriter()
        .set("accountId", accountId)
        .setIfPresent("environment", environment)
        .setIfPresent("code", code)
        .setIfPresent("method", method)
        .setIfPresent("provider", provider)
        .setIfPresent("displayName", displayName)
        .setIfPresent("website", website)
        .setIfPresent("description", description)
        .setIfPresent("email", email)
        .setIfPresent("termsAccepted", termsAccepted)
        .setIfPresent("payee", payee)
        .setIfPresent("country", country)
        .setIfPresent("details", details)
        .take();
}

} // namespace korvel
