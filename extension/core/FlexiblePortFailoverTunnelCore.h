#pragma once

#include "extension/core/TunnelFlexiblePortFailoverCoreProtocol.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvel {

// One tunnel made of two Xray paths: verifies both, runs the primary and switches to the fallback at most once
// per start. Counters keep running across the switch.
class FlexiblePortFailoverTunnelCore final : public TunnelFlexiblePortFailoverCoreProtocol {
public:
    FlexiblePortFailoverTunnelCore(std::shared_ptr<TunnelCoreProtocol> primary,
                                   std::shared_ptr<TunnelCoreProtocol> fallback);

    TunnelRuntimeStatus status() override;
    TunnelByteCounters byteCounters() override;
    bool authenticatedDataPlane() override;
    std::uint64_t authenticatedCanaryAttempts() override;
    std::uint64_t authenticatedCanarySuccesses() override;
    void preflight() override;
    void start() override;
    void writePackets(const std::vector<Bytes>& packets, const std::vector<std::int32_t>& protocols) override;
    void writeBatch(platform::ReadBatch& batch) override;
    void prepareForSleep() override;
    void resumeAfterWake() override;
    void stop() override;
    void reconnectIfNeeded() override;
    DiagnosticFields diagnosticFields() override;
    DiagnosticFields memoryDiagnosticFields() override;

    // The caller holds failoverLock() around these two.
    std::mutex& failoverLock() override { return lock_; }
    TunnelFlexiblePortFailoverSnapshot failoverSnapshot() override;
    void switchToFallback() override;

private:
    enum class Phase { idle, preflighting, primary, switching, fallback, failed };

    TunnelCoreProtocol* activeCore() const;
    void preflightUnlocked();
    void stopBothAndFail();

    const std::shared_ptr<TunnelCoreProtocol> primary_;
    const std::shared_ptr<TunnelCoreProtocol> fallback_;
    std::mutex lock_;
    Phase phase_ = Phase::idle;
    bool didPreflight_ = false;
    std::int64_t switchCount_ = 0;
    TunnelByteCounters carriedCounters_;
};

// The failover monitor's record of a path's progress, updated only by flexiblePortProgressVerdict.
struct FlexiblePortProgressState {
    std::string pathRole;
    std::uint64_t canaryAttempts = 0;
    std::uint64_t canarySuccesses = 0;
    bool authenticatedDataPlane = false;
    std::optional<double> noProgressSince;    // seconds of system uptime
    std::optional<double> progressGraceUntil; // seconds of system uptime
    double progressGraceSeconds = 0;
};

// 0 keep watching, 1 switch to the fallback, 2 give up. Pure apart from `state`.
int flexiblePortProgressVerdict(const TunnelFlexiblePortFailoverSnapshot& snapshot,
                                std::int64_t primaryTimeoutMilliseconds, std::int64_t fallbackTimeoutMilliseconds,
                                double now, FlexiblePortProgressState& state);

} // namespace korvel
