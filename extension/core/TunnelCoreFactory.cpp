#include "extension/core/TunnelCoreFactory.h"

#include "extension/core/FlexiblePortFailoverTunnelCore.h"
#include "extension/core/ReviewSafeWireGuardPacketCore.h"
#include "extension/core/SignedArtifactTunnelPacketBridge.h"
#include "extension/core/TunnelCoreArtifactVerifier.h"
#include "extension/core/TunnelCoreError.h"
#include "extension/core/XrayPacketBridgeCore.h"

namespace korvel {

std::shared_ptr<TunnelCoreProtocol> makeTunnelCore(const TunnelConfiguration& configuration,
                                                   std::shared_ptr<platform::PacketTunnelFlow> packetFlow,
                                                   const std::optional<std::string>& reviewSafeClientPublicKey,
                                                   const TunnelPacketCore::ArtifactVerifier& verifier)
{
    const std::string& lane = configuration.runtimeLane.selectedLane;
    if (lane == "review_safe_standard") {
        auto bridge = std::make_shared<SignedArtifactTunnelPacketBridge>(
            configuration.laneArtifacts.reviewSafeStandard, reviewSafeClientPublicKey,
            ReviewSafeWireGuardIdentityStore::shared(), std::nullopt);
        return std::make_shared<ReviewSafeWireGuardPacketCore>(configuration, std::move(packetFlow), verifier,
                                                               std::move(bridge));
    }
    if (lane != "restricted_network_resilience")
        throw TunnelCoreError::runtimePolicyRejected("unknown runtime lane");

    const auto& policy = configuration.dataPlanePolicy;
    if (policy.schemaVersion != 2)
        return std::make_shared<XrayPacketBridgeCore>(configuration, std::move(packetFlow), std::nullopt, verifier);
    const bool complete = policy.mode == "same_session_flexible_port" &&
                          policy.pathOrder == std::vector<std::string>{"primary", "fallback"} && policy.fallback &&
                          policy.fallback->runtimeProfile;
    if (!complete)
        throw TunnelCoreError::runtimePolicyRejected("flexible-port runtime missing");
    auto primary = std::make_shared<XrayPacketBridgeCore>(configuration, packetFlow, std::nullopt, verifier);
    auto fallback = std::make_shared<XrayPacketBridgeCore>(configuration, std::move(packetFlow),
                                                           policy.fallback->runtimeProfile, verifier);
    return std::make_shared<FlexiblePortFailoverTunnelCore>(std::move(primary), std::move(fallback));
}

std::shared_ptr<TunnelCoreProtocol> makeTunnelCore(const TunnelConfiguration& configuration,
                                                   std::shared_ptr<platform::PacketTunnelFlow> packetFlow,
                                                   const std::optional<std::string>& reviewSafeClientPublicKey)
{
    // The bundle is the process-wide one, so the verifier the cores keep never outlives what it points at.
    const TunnelCoreArtifactVerifier verifier(TunnelCoreArtifactVerifier::defaultBundle());
    return makeTunnelCore(configuration, std::move(packetFlow), reviewSafeClientPublicKey,
                          [verifier](const TunnelConfiguration& c, const TunnelCoreArtifact& artifact) {
                              return verifier.verify(c, artifact);
                          });
}

} // namespace korvel
