#pragma once

#include "extension/core/TunnelCoreArtifactVerifier.h"
#include "extension/core/TunnelCoreError.h"
#include "extension/core/TunnelCoreProtocol.h"
#include "shared/tunnel/TunnelCoreArtifact.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvel {

// What the WireGuard and Xray packet cores share: a lane's preflight kept as a verification, a bridge driven
// by a small status machine, and the diagnostic fields. The cores hold no lock; their callers serialise calls.
class TunnelPacketCore : public TunnelCoreProtocol {
public:
    // What the verification of the lane's core release found.
    using Verification = TunnelCoreArtifactVerification;
    // Verifies a lane's core release; throws TunnelCoreError (or the manifest reader's error).
    using ArtifactVerifier = std::function<Verification(const TunnelConfiguration&, const TunnelCoreArtifact&)>;

    TunnelRuntimeStatus status() override { return status_; }
    TunnelByteCounters byteCounters() override { return bridge_->byteCounters(); }
    bool authenticatedDataPlane() override { return bridge_->authenticatedDataPlane(); }
    std::uint64_t authenticatedCanaryAttempts() override { return bridge_->authenticatedCanaryAttempts(); }
    std::uint64_t authenticatedCanarySuccesses() override { return bridge_->authenticatedCanarySuccesses(); }
    void start() override;
    void prepareStart() override { bridge_->prepareStart(); }
    void writePackets(const std::vector<Bytes>& packets, const std::vector<std::int32_t>& protocols) override;
    void writeBatch(platform::ReadBatch& batch) override;
    void prepareForSleep() override { bridge_->notePathReassertion(); }
    void resumeAfterWake() override { bridge_->notePathReassertion(); }
    void stop() override;
    DiagnosticFields diagnosticFields() override;
    DiagnosticFields memoryDiagnosticFields() override { return bridge_->memoryDiagnosticFields(); }

    const std::optional<Verification>& verification() const { return verification_; }
    const std::shared_ptr<TunnelPacketBridge>& bridge() const { return bridge_; }

protected:
    TunnelPacketCore(TunnelConfiguration configuration, std::shared_ptr<platform::PacketTunnelFlow> packetFlow,
                     ArtifactVerifier artifactVerifier, std::shared_ptr<TunnelPacketBridge> bridge);

    // The lane check failed: the core is failed for good.
    [[noreturn]] void fail(const TunnelCoreError& error);
    virtual std::string reconnectAttemptField() const = 0;

    const TunnelConfiguration configuration_;
    const std::shared_ptr<platform::PacketTunnelFlow> packetFlow_;
    const ArtifactVerifier artifactVerifier_;
    std::shared_ptr<TunnelPacketBridge> bridge_;
    TunnelRuntimeStatus status_ = TunnelRuntimeStatus::idle;
    std::optional<Verification> verification_;
};

// "apac", "americas", "europe" or "global" for a routing cohort (exact text).
std::string locationBucket(const std::string& routingCohort);

} // namespace korvel
