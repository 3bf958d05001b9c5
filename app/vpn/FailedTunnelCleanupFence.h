#pragma once

#include "app/vpn/ActiveTunnelLease.h"

#include <cstdint>

namespace korvel {

// The controller state a caller saw just before asking for a failed tunnel to be cleaned up; the cleanup
// stands down when the generations or the lease have moved since.
struct FailedTunnelCleanupFence {
    ActiveTunnelLease activeLease;
    std::uint64_t dataPlaneAuthenticationGeneration = 0;
    std::uint64_t onDemandIntentGeneration = 0;
};

} // namespace korvel
