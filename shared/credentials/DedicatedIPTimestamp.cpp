/*
 * Parses expiry texts and tests them against a window that opens just after now + margin and
 * closes at now + 259500 seconds; absent or unparseable text and non-finite times count as not
 * unexpired.
 */
#include "shared/credentials/DedicatedIPTimestamp.h"

#include "platform/text/Text.h"

#include <cmath>

namespace korvel {

std::optional<Date> parseDedicatedIPTimestamp(std::string_view text)
{
    if (auto date = text::parseISO8601(text, text::FractionalSeconds::required))
        return date;
    return text::parseISO8601(text, text::FractionalSeconds::none);
}

bool isUnexpiredTimestamp(const std::optional<std::string>& text, Date now, double margin)
{
    if (!std::isfinite(now.timeIntervalSince1970()))
        return false;
    if (!std::isfinite(margin) || margin < 0)
        return false;
    if (!text)
        return false;
    const auto instant = parseDedicatedIPTimestamp(*text);
    if (!instant)
        return false;
    const double ahead = instant->timeIntervalSince(now);
    // With margin 15, 15 seconds ahead fails and 16 passes; 259500 passes and 259501 fails.
    return ahead > margin && ahead <= dedicatedIPMaximumExpirySeconds;
}

} // namespace korvel
