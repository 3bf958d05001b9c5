/*
 * Reads the account creation reply from a JSON object; every field, the entitlement included, is
 * required, so no partly filled reply is returned.
 */
#include "shared/api/AccountCreationResponse.h"

namespace korvel {

AccountCreationResponse AccountCreationResponse::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    AccountCreationResponse out;
    out.accountId = r.required<std::string>("accountId");
    out.appStoreAccountToken = r.required<std::string>("appStoreAccountToken");
    out.accountAccessToken = r.required<std::string>("accountAccessToken");
    out.entitlement = r.required<Entitlement>("entitlement");
    return out;
}

} // namespace korvel
