/*
 * Turns a date into whole Unix milliseconds, with a defined result for every double.
 */
#include "platform/types/Date.h"

#include <cmath>
#include <limits>

namespace korvel {

std::int64_t Date::unixMilliseconds() const
{
    // Out-of-range values saturate instead of overflowing the conversion.
    const double ms = std::floor(timeIntervalSince1970() * 1000.0);
    // NaN would pass both range checks below, and converting it is undefined.
    if (std::isnan(ms))
        return 0;
    if (ms <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    // Compared with 2^63 because the largest int64 has no exact double.
    if (ms >= 9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(ms);
}

} // namespace korvel
