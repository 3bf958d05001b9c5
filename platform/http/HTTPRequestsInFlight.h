#pragma once

#include <cstddef>

namespace korvel::platform {

// Requests of every QtHTTPTransport of the process sent and not yet answered, failed or cancelled. Tests on
// virtual time keep the clocks still while one is out, so a slow loopback answer never meets a time-out that
// virtual time brought forward.
std::size_t httpRequestsInFlight();

} // namespace korvel::platform
