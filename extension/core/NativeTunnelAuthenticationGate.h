#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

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

// Canary state of one running core. `state` is read and written only under the gate's lock. The lock knows
// its holder, so a core that calls back on the thread that holds it (from inside WritePacket) is refused
// instead of deadlocking.
class NativeTunnelAuthenticationGate {
public:
    explicit NativeTunnelAuthenticationGate(bool requiresAuthenticatedCanary)
    {
        state.requiresAuthenticatedCanary = requiresAuthenticatedCanary;
    }

    void lock()
    {
        mutex_.lock();
        holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void unlock()
    {
        holder_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }
    // Only meaningful for the calling thread: no other thread can make this true or false for it.
    bool heldByCurrentThread() const
    {
        return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

    NativeTunnelAuthenticationState state;

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> holder_{};
};

} // namespace korvel
