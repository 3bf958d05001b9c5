#include "extension/core/XrayPacketBridgeCore.h"

#include "extension/core/MockTunnelPacketBridge.h"
#include "extension/core/SignedArtifactTunnelPacketBridge.h"
#include "extension/core/TunnelCoreError.h"
#include "extension/policy/XrayRuntimeConfigValidator.h"
#include "extension/verification/TunnelProfileReader.h"

namespace korvel {

namespace {

std::shared_ptr<TunnelPacketBridge> laneBridge(const TunnelConfiguration& configuration,
                                               const std::optional<TunnelDataPlaneXrayRuntimeProfile>& profile)
{
    const TunnelCoreArtifact& r = configuration.laneArtifacts.restrictedNetworkResilience;
    if (configuration.coreProfile.appReviewFallback && !r.required && allowsMockTunnelCore(platform::Bundle::main()))
        return std::make_shared<MockTunnelPacketBridge>();
    return std::make_shared<SignedArtifactTunnelPacketBridge>(r, std::nullopt,
                                                              ReviewSafeWireGuardIdentityStore::shared(), profile);
}

} // namespace

XrayPacketBridgeCore::XrayPacketBridgeCore(TunnelConfiguration configuration,
                                           std::shared_ptr<platform::PacketTunnelFlow> packetFlow,
                                           std::optional<TunnelDataPlaneXrayRuntimeProfile> runtimeProfile,
                                           ArtifactVerifier artifactVerifier,
                                           std::shared_ptr<TunnelPacketBridge> bridge)
    : TunnelPacketCore(std::move(configuration), std::move(packetFlow), std::move(artifactVerifier), nullptr),
      runtimeProfile_(std::move(runtimeProfile))
{
    bridge_ = bridge ? std::move(bridge) : laneBridge(configuration_, runtimeProfile_);
}

void XrayPacketBridgeCore::preflight()
{
    status_ = TunnelRuntimeStatus::verifying;
    const TunnelConfiguration& c = configuration_;
    const TunnelCoreArtifact& r = c.laneArtifacts.restrictedNetworkResilience;

    const bool laneRequired = c.runtimeLane.selectedLane == "restricted_network_resilience" && c.core == "xray" &&
                              c.protocol == "xray-reality-vless" && c.coreProfile.packetBridge.type == "tun2socks" &&
                              c.laneArtifacts.selectedLane == "restricted_network_resilience" &&
                              c.coreArtifact == c.laneArtifacts.selected && c.coreArtifact == r &&
                              c.connectionStrategy.activeLane == "restricted_network_resilience" &&
                              c.runtimeLane.restrictedTransport == "xray-reality-vless";
    if (!laneRequired)
        fail(TunnelCoreError::runtimePolicyRejected("restricted runtime lane required"));
    if (c.coreProfile.adapter != "xray-tun-bridge")
        fail(TunnelCoreError(TunnelCoreError::Case::unsupportedAdapter));

    if (runtimeProfile_) {
        const auto& policy = c.dataPlanePolicy;
        if (policy.schemaVersion != 2 || policy.mode != "same_session_flexible_port" || !policy.fallback ||
            !policy.fallback->runtimeProfile) {
            fail(TunnelCoreError::runtimePolicyRejected("unsigned flexible-port runtime"));
        }
        XrayRuntimeConfigValidator{c, &*runtimeProfile_}.validate();
    }
    verification_ = artifactVerifier_(c, r);
}

void XrayPacketBridgeCore::reconnectIfNeeded()
{
    if (status_ == TunnelRuntimeStatus::running)
        return;
    status_ = TunnelRuntimeStatus::reconnecting;
    bridge_->stop();
    bridge_->start(configuration_, packetFlow_);
    status_ = TunnelRuntimeStatus::running;
}

std::string XrayPacketBridgeCore::reconnectAttemptField() const
{
    return configuration_.connectionStrategy.failureDetection.retryBudget > 0 ? "1" : "0";
}

} // namespace korvel
