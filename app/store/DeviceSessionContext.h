#pragma once

#include <string>

namespace korvel {

// The account ID, device ID and session token of this machine, present only when all three are (an empty text
// counts as present).
struct DeviceSessionContext {
    std::string accountId;
    std::string deviceId;
    std::string sessionToken;
    bool operator==(const DeviceSessionContext&) const = default;
};

} // namespace korvel
