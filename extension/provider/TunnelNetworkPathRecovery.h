#pragma once

#include "extension/provider/ProviderLockLevels.h"
#include "platform/concurrency/OrderedMutex.h"

#include <cstdint>
#include <optional>
#include <string>

namespace korvel {

// The tunnel-session state of the provider and its lock. Every entry point takes `lock` around tunnel state;
// work created for one session carries `generation` and does nothing once it has moved on.
class TunnelNetworkPathRecovery {
public:
    TunnelNetworkPathRecovery() = default;
    TunnelNetworkPathRecovery(const TunnelNetworkPathRecovery&) = delete;
    TunnelNetworkPathRecovery& operator=(const TunnelNetworkPathRecovery&) = delete;

    mutable OrderedRecursiveMutex lock{providerlock::pathRecovery, "path-recovery"};
    std::uint64_t generation = 0;
    bool active = false;
    std::optional<std::string> lastInterface;
    bool wasUnavailable = false;

    // Caller holds `lock`. A new session: returns its generation.
    std::uint64_t beginSession()
    {
        generation += 1;
        active = true;
        lastInterface.reset();
        wasUnavailable = false;
        return generation;
    }
    // Caller holds `lock`. Ends the session; everything created for it goes stale.
    void reset()
    {
        active = false;
        generation += 1;
        lastInterface.reset();
        wasUnavailable = false;
    }
    // Caller holds `lock`.
    bool isCurrent(std::uint64_t sessionGeneration) const { return active && generation == sessionGeneration; }
};

} // namespace korvel
