#pragma once

#include "shared/models/RawValueEnum.h"

#include <string_view>
#include <utility>

namespace korvel {

// Which exit a connection uses: the shared nodes, the account's dedicated IP or its private IP.
enum class DedicatedIPEgressMode { shared, dedicated, privateIP };
template <> struct RawValues<DedicatedIPEgressMode> {
    static constexpr std::string_view typeName = "DedicatedIPEgressMode";
    static constexpr std::pair<DedicatedIPEgressMode, std::string_view> cases[] = {
        {DedicatedIPEgressMode::shared, "shared"},
        {DedicatedIPEgressMode::dedicated, "dedicated"},
        {DedicatedIPEgressMode::privateIP, "private_ip"},
    };
};

} // namespace korvel
