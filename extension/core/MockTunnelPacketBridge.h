/*
 * Satisfies the packet bridge interface without touching the flow or the packets it is given.
 * Starting sets a running flag and stopping clears it, and the diagnostics turn that flag into a
 * connection state. The authentication answers stay negative even while it runs.
 */
#pragma once

#include "extension/core/TunnelPacketBridge.h"

namespace korvel {

// Carries no traffic: the data plane of an app-review fallback profile on a build whose bundle allows it.
class MockTunnelPacketBridge : public TunnelPacketBridge {
public:
    TunnelByteCounters byteCounters() override { return byteCounters_; }
    bool authenticatedDataPlane() override { return false; }
    std::uint64_t authenticatedCanaryAttempts() override { return 0; }
    std::uint64_t authenticatedCanarySuccesses() override { return 0; }
    void start(const TunnelConfiguration&, std::shared_ptr<platform::PacketTunnelFlow>) override { isRunning_ = true; }
    void writePackets(const std::vector<Bytes>&, const std::vector<std::int32_t>&) override {}
    void notePathReassertion() override {}
    void stop() override
    {
        byteCounters_ = {};
        isRunning_ = false;
    }
    DiagnosticFields diagnosticFields() override
    {
        // "connected" means only that start was called and no stop has followed; no path is tested
        // for it.
        return {{"connection", isRunning_ ? "connected" : "disconnected"},
                {"access", "available"},
                {"reconnectAttempt", "0"}};
    }
    DiagnosticFields memoryDiagnosticFields() override { return {}; }

private:
    TunnelByteCounters byteCounters_;
    bool isRunning_ = false;
};

} // namespace korvel
