#pragma once

#include <string>

namespace korvel {

// The account identity a dedicated-IP credential operation is made with. In memory only; never stored.
struct DedicatedIPCredentialAccountContext {
    std::string accountId;
    std::string deviceId;
    std::string sessionToken;

    bool operator==(const DedicatedIPCredentialAccountContext&) const = default;
};

} // namespace korvel
