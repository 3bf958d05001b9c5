#include "shared/models/ServiceStatusCredentials.h"

namespace korvel {

ServiceStatusCredentials serviceStatusCredentials(const std::optional<std::string>& deviceId,
                                                  const std::optional<std::string>& sessionToken,
                                                  const std::optional<std::string>& accountAccessToken)
{
    if (deviceId && !deviceId->empty() && sessionToken && !sessionToken->empty()) {
        return ServiceStatusCredentials{deviceId, sessionToken, std::nullopt};
    }
    if (accountAccessToken && !accountAccessToken->empty()) {
        return ServiceStatusCredentials{std::nullopt, std::nullopt, accountAccessToken};
    }
    return {};
}

} // namespace korvel
