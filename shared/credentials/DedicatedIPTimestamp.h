#pragma once

#include "platform/types/Date.h"

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// Longest accepted distance of a dedicated-IP expiry from now: 72 hours and 5 minutes.
inline constexpr double dedicatedIPMaximumExpirySeconds = 259500;

// An ISO 8601 internet date-time, read with and then without fractional seconds.
std::optional<Date> parseDedicatedIPTimestamp(std::string_view text);

// True when the text names an instant later than now + margin and no later than now + 259500 s.
bool isUnexpiredTimestamp(const std::optional<std::string>& text, Date now, double margin);

} // namespace korvel
