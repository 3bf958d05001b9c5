#include "platform/types/Date.h"

#include <cmath>

namespace korvel {

std::int64_t Date::unixMilliseconds() const
{
    return static_cast<std::int64_t>(std::floor(timeIntervalSince1970() * 1000.0));
}

} // namespace korvel
