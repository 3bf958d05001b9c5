#pragma once

#include "platform/json/Json.h"
#include "platform/power/LowPowerMode.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Seconds the dedicated-IP status panel waits before its next poll: 5, 10, 20, 30 or 60 by attempt (clamped to
// 0...4), at least the suggested delay, and within 5...300 (30...300 in Low Power Mode).
std::int64_t dedicatedIPStatusPollInterval(std::int64_t attempt, std::optional<std::int64_t> suggestedSeconds,
                                           bool lowPowerMode);
// The same, with Low Power Mode read from its source at the time of the call.
std::int64_t dedicatedIPStatusPollInterval(std::int64_t attempt, std::optional<std::int64_t> suggestedSeconds,
                                           const platform::LowPowerMode& lowPowerMode);

} // namespace korvel
