#pragma once

#include "core/wireguard/AllowedIPs.h"
#include "core/wireguard/Crypto.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvel::wg {

// Start results other than 0.
enum class StartStatus : std::int32_t {
    invalidArguments = -1,
    configurationUnreadable = 1,
    laneUnsupported = 2,
    keyInvalid = 3,
    endpointInvalid = 4,
    socketFailed = 5,
    threadFailed = 6,
};

struct StartRefusal {
    StartStatus status;
    std::string reason; // fixed text, never a value from the configuration
};

// What the core takes from the tunnel configuration (the WireGuard lane only).
struct CoreConfiguration {
    Key privateKey{};
    Key peerPublicKey{};
    Key presharedKey{};
    std::string endpointHost;
    std::uint16_t endpointPort = 0;
    int mtu = 0;
    AllowedIPs allowedIPs;
    int persistentKeepaliveSeconds = 0;
    std::optional<std::uint32_t> socketMark;

    CoreConfiguration() = default;
    CoreConfiguration(const CoreConfiguration&) = default;
    CoreConfiguration(CoreConfiguration&&) = default;
    CoreConfiguration& operator=(const CoreConfiguration&) = default;
    CoreConfiguration& operator=(CoreConfiguration&&) = default;
    ~CoreConfiguration() { wipe(privateKey); }

    // `socketMark` is the text of the mark setting the host passes (the environment), if any.
    static std::variant<CoreConfiguration, StartRefusal> read(std::string_view json, const char* socketMark);
};

} // namespace korvel::wg
