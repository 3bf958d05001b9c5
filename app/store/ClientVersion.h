#pragma once

#include "shared/models/LocaleCode.h"

#include <optional>
#include <string>

namespace korvel {

enum class AppLanguage;

// The version the application reports to the service: the bundle's short version, trimmed, and only when it is
// a dotted numeric version (digits of any script); nullopt otherwise.
std::optional<std::string> currentClientVersion();
std::optional<std::string> normalizedClientVersion(const std::optional<std::string>& version);

// The service's content language for an interface language, and for the one in force now.
LocaleCode contentLanguage(AppLanguage language);
LocaleCode currentContentLanguage();

} // namespace korvel
