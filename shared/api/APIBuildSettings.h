#pragma once

// Build settings of the service API; a build may define them on the compiler command line.
#ifndef KORVEL_SERVICE_API_BASE_URL
#define KORVEL_SERVICE_API_BASE_URL "https://api.korvelvpn.com"
#endif

namespace korvel {

// The built-in service API base URL: an https URL of scheme and host only.
inline constexpr const char* serviceAPIBaseURLText = KORVEL_SERVICE_API_BASE_URL;

} // namespace korvel
