#pragma once

#include "platform/types/Date.h"

#include <string>
#include <string_view>

namespace korvel {

// When the current access period ends, in the interface language: a trial with its date and short time, any
// other period with the date alone. Dates in the past are written like any other.
std::string accessEndDateText(Date end, bool isTrial, std::string_view timeZoneId = {});

} // namespace korvel
