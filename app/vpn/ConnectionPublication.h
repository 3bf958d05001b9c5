#pragma once

#include "app/vpn/ConnectionState.h"
#include "app/vpn/TunnelRuntimeSnapshot.h"
#include "platform/observable/ObservableObject.h"
#include "shared/credentials/DedicatedIPEgressMode.h"
#include "shared/models/VPNRegion.h"

#include <optional>

namespace korvel {

// The controller's published state, for the parts that set it on its behalf; everyone else only reads it.
struct ConnectionPublication {
    Published<ConnectionState>& state;
    Published<std::optional<TunnelRuntimeSnapshot>>& runtimeSnapshot;
    Published<std::optional<VPNRegion>>& activeRegion;
    Published<DedicatedIPEgressMode>& activeEgressMode;
    Published<bool>& shouldShowPlanForLastError;
};

} // namespace korvel
