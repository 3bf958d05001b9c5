/*
 * Computes the polling delay from a table indexed by attempt; the overload with a power source
 * reads its flag and delegates.
 */
#include "shared/models/DedicatedIPStatusPollInterval.h"

#include "shared/models/ModelCoding.h"

#include <algorithm>
#include <array>

namespace korvel {

std::int64_t dedicatedIPStatusPollInterval(std::int64_t attempt, std::optional<std::int64_t> suggestedSeconds,
                                           bool lowPowerMode)
{
    static constexpr std::array<std::int64_t, 5> base = {5, 10, 20, 30, 60};
    std::int64_t seconds = base[static_cast<std::size_t>(std::clamp<std::int64_t>(attempt, 0, 4))];
    if (suggestedSeconds)
        seconds = std::max(seconds, *suggestedSeconds);
    // Bounding comes last so that a suggestion cannot escape it: attempt 1 with 400 suggested
    // gives 400, then 300. Attempt 0 in Low Power Mode gives 5, then 30.
    return std::clamp<std::int64_t>(seconds, lowPowerMode ? 30 : 5, 300);
}

std::int64_t dedicatedIPStatusPollInterval(std::int64_t attempt, std::optional<std::int64_t> suggestedSeconds,
                                           const platform::LowPowerMode& lowPowerMode)
{
    return dedicatedIPStatusPollInterval(attempt, suggestedSeconds, lowPowerMode.isEnabled());
}

} // namespace korvel
