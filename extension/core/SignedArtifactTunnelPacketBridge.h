#pragma once

#include "extension/core/NativeTunnelBridgeContext.h"
#include "extension/core/NativeTunnelCoreSymbols.h"
#include "extension/core/TunnelPacketBridge.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentityStore.h"
#include "shared/tunnel/TunnelCoreArtifact.h"
#include "shared/tunnel/TunnelDataPlanePolicy.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// The production bridge: moves packets between the packet flow and the verified native core. Every operation
// holds stateLock for its whole run; lock order is stateLock, the context's lock, the gate's lock.
class SignedArtifactTunnelPacketBridge : public TunnelPacketBridge {
public:
    // Binds the core library of an artifact; by default through the load gate on the host's main bundle.
    using SymbolsLoader = std::function<NativeTunnelCoreSymbols(const TunnelCoreArtifact&)>;

    SignedArtifactTunnelPacketBridge(TunnelCoreArtifact artifact, std::optional<std::string> reviewSafeClientPublicKey,
                                     const ReviewSafeWireGuardIdentityStore& reviewSafeIdentityStore,
                                     std::optional<TunnelDataPlaneXrayRuntimeProfile> xrayRuntimeProfile,
                                     SymbolsLoader loader = {});
    ~SignedArtifactTunnelPacketBridge() override;

    TunnelByteCounters byteCounters() override;
    bool authenticatedDataPlane() override;
    std::uint64_t authenticatedCanaryAttempts() override;
    std::uint64_t authenticatedCanarySuccesses() override;
    void start(const TunnelConfiguration& configuration,
               std::shared_ptr<platform::PacketTunnelFlow> packetFlow) override;
    // The load gate's check and the library's binding for the next start, which takes them as they came out.
    void prepareStart() override;
    void writePackets(const std::vector<Bytes>& packets, const std::vector<std::int32_t>& protocols) override;
    // Into slots the core lends where it lends them, else as writePackets.
    void writeBatch(platform::ReadBatch& batch) override;
    void notePathReassertion() override;
    void stop() override;
    DiagnosticFields diagnosticFields() override;
    DiagnosticFields memoryDiagnosticFields() override;

    // The configuration JSON handed to the core's Start. Throws TunnelCoreError, or the identity store's or
    // the JSON writer's error.
    std::string nativeConfigurationJSON(const TunnelConfiguration& configuration) const;

private:
    void stopLocked();
    // False, having written nothing, when the gate holds packets back.
    bool writeLentLocked(platform::ReadBatch& batch);

    const TunnelCoreArtifact artifact_;
    const std::optional<std::string> reviewSafeClientPublicKey_;
    const ReviewSafeWireGuardIdentityStore& reviewSafeIdentityStore_;
    const std::optional<TunnelDataPlaneXrayRuntimeProfile> xrayRuntimeProfile_;
    const SymbolsLoader loader_;

    std::mutex stateLock_;
    // What prepareStart bound, for the next start alone.
    std::optional<NativeTunnelCoreSymbols> prepared_;
    std::optional<NativeTunnelCoreSymbols> native_;
    void* nativeHandle_ = nullptr;
    std::shared_ptr<NativeTunnelBridgeContext> context_;
    // The context as handed to the core: one extra strong reference.
    void* contextPointer_ = nullptr;
    bool isRunning_ = false;
    bool blockIPv6_ = false;
    std::optional<std::int32_t> lastStartStatus_;
    bool authenticatedCanaryCapabilityBit0Verified_ = false;
    // The core takes a read batch in one call (capability bit 1 and its entry point).
    bool batchWrites_ = false;
    // One write's packets as the core takes them; kept between writes so a write allocates nothing.
    std::vector<const std::uint8_t*> batchPackets_;
    std::vector<std::int32_t> batchLengths_;
    std::vector<std::int32_t> batchFamilies_;
    // The core lends its send slots (capability bit 2 and both entry points).
    bool lentWrites_ = false;
    static constexpr std::size_t kLentSlots = 256;
    std::array<std::uint8_t*, kLentSlots> lentSlots_{};
    std::array<std::int32_t, kLentSlots> lentLengths_{}, lentFamilies_{}, lentStatuses_{};
};

} // namespace korvel
