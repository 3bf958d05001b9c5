#pragma once

#include <optional>
#include <string>

namespace korvel {

// The version the application reports to the service: the bundle's short version, trimmed, and only when it is
// a dotted numeric version (digits of any script); nullopt otherwise.
std::optional<std::string> currentClientVersion();
std::optional<std::string> normalizedClientVersion(const std::optional<std::string>& version);

} // namespace korvel
