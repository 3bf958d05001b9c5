#pragma once

namespace korvel {

// The platform value this client sends wherever the service asks for one (device registration, tunnel attempts,
// diagnostics, client releases). The service knows this client by it, so it stays as the service defined it.
inline constexpr const char* servicePlatform = "macos";

} // namespace korvel
