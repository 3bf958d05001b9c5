#pragma once

#include "platform/types/Bytes.h"

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace korvel::platform {

// Why the system stops a tunnel. Values outside the named ones can arrive and are kept as they are.
enum class ProviderStopReason : std::int64_t {
    none = 0,
    userInitiated = 1,
    providerFailed = 2,
    noNetworkAvailable = 3,
    unrecoverableNetworkChange = 4,
    providerDisabled = 5,
    authenticationCanceled = 6,
    configurationFailed = 7,
    idleTimeout = 8,
    configurationDisabled = 9,
    configurationRemoved = 10,
    superceded = 11,
    userLogout = 12,
    userSwitch = 13,
    connectionFailed = 14,
    sleep = 15,
    appUpdate = 16,
    internalError = 17,
};

// A start option value: data, text, a number or a Boolean.
using ProviderOptionValue = std::variant<Bytes, std::string, std::int64_t, double, bool>;
using ProviderOptions = std::map<std::string, ProviderOptionValue>;

} // namespace korvel::platform
