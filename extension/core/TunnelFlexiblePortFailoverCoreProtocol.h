#pragma once

#include "extension/core/TunnelCoreProtocol.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace korvel {

struct TunnelFlexiblePortFailoverSnapshot {
    std::string pathRole; // "primary" or "fallback"
    bool authenticatedDataPlane = false;
    std::uint64_t canaryAttempts = 0;
    std::uint64_t canarySuccesses = 0;
    std::int64_t switchCount = 0;

    bool operator==(const TunnelFlexiblePortFailoverSnapshot&) const = default;
};

// Offered only by the flexible-port core; found by a checked conversion of the provider's core. The caller
// holds failoverLock() around each use of the two requirements.
class TunnelFlexiblePortFailoverCoreProtocol : public TunnelCoreProtocol {
public:
    virtual std::mutex& failoverLock() = 0;
    virtual TunnelFlexiblePortFailoverSnapshot failoverSnapshot() = 0;
    // Throws TunnelCoreError.
    virtual void switchToFallback() = 0;
};

} // namespace korvel
