#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace korvel {

struct NativeTunnelAuthenticationState {
    bool requiresAuthenticatedCanary = false;
    bool authenticatedOutputObserved = false;
    std::uint64_t authenticatedCanaryAttempts = 0;
    std::uint64_t authenticatedCanarySuccesses = 0;
    bool currentPathAuthenticatedCanary = false;
    std::uint64_t pathGeneration = 0;
    std::optional<std::uint64_t> activeAttemptGeneration;

    // Whether the data plane of the current path counts as proven.
    bool authenticated() const
    {
        return requiresAuthenticatedCanary ? currentPathAuthenticatedCanary : authenticatedOutputObserved;
    }
    // Nothing passes in either direction while the canary is required and the path is unproven.
    bool blocksPackets() const { return requiresAuthenticatedCanary && !currentPathAuthenticatedCanary; }
};

// Canary state of one running core. `state` is written only under the gate's exclusive lock and read under
// either lock. The packet paths (WritePacket on the reading thread, the output callback on the core's
// threads) take it shared, so the two directions never wait for each other. The lock knows which threads hold
// it, so a core that calls back on a thread that holds it (from inside WritePacket) is refused instead of
// deadlocking. A thread holds at most one gate at a time.
class NativeTunnelAuthenticationGate {
public:
    explicit NativeTunnelAuthenticationGate(bool requiresAuthenticatedCanary)
    {
        state.requiresAuthenticatedCanary = requiresAuthenticatedCanary;
    }

    void lock()
    {
        mutex_.lock();
        heldHere_ = this;
    }
    void unlock()
    {
        heldHere_ = nullptr;
        mutex_.unlock();
    }
    void lock_shared()
    {
        mutex_.lock_shared();
        heldHere_ = this;
    }
    void unlock_shared()
    {
        heldHere_ = nullptr;
        mutex_.unlock_shared();
    }
    // Whether the calling thread holds this gate, in either mode.
    bool heldByCurrentThread() const { return heldHere_ == this; }

    NativeTunnelAuthenticationState state;

private:
    std::shared_mutex mutex_;
    static inline thread_local const NativeTunnelAuthenticationGate* heldHere_ = nullptr;
};

} // namespace korvel
