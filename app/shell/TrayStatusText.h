#pragma once

#include "app/vpn/ConnectionState.h"

#include <string>

namespace korvel {

// The tray panel's status line for a connection state, in the interface language in force at the call. An
// error's message is never part of it; a pause shows its end as a short time of day, without a date.
std::string trayStatusText(const ConnectionState& state);

} // namespace korvel
