#pragma once

#include <optional>
#include <string>

namespace korvel {

// The credentials a service-status request sends: the device identifier and session token when both are
// given and not empty, else the account access token alone when given and not empty, else none. Never both.
struct ServiceStatusCredentials {
    std::optional<std::string> deviceId;
    std::optional<std::string> sessionToken;
    std::optional<std::string> accountAccessToken;

    bool operator==(const ServiceStatusCredentials&) const = default;
};

ServiceStatusCredentials serviceStatusCredentials(const std::optional<std::string>& deviceId,
                                                  const std::optional<std::string>& sessionToken,
                                                  const std::optional<std::string>& accountAccessToken);

} // namespace korvel
