#include "extension/core/ReviewSafeWireGuardPacketCore.h"

#include "extension/core/TunnelCoreError.h"
#include "extension/policy/RuntimePolicyChecks.h"

namespace korvel {

ReviewSafeWireGuardPacketCore::ReviewSafeWireGuardPacketCore(TunnelConfiguration configuration,
                                                             std::shared_ptr<platform::PacketTunnelFlow> packetFlow,
                                                             ArtifactVerifier artifactVerifier,
                                                             std::shared_ptr<TunnelPacketBridge> bridge)
    : TunnelPacketCore(std::move(configuration), std::move(packetFlow), std::move(artifactVerifier), std::move(bridge))
{
}

void ReviewSafeWireGuardPacketCore::preflight()
{
    status_ = TunnelRuntimeStatus::verifying;
    const TunnelConfiguration& c = configuration_;
    const TunnelCoreArtifact& a = c.laneArtifacts.reviewSafeStandard;

    const bool laneSafe = c.reviewSafeBaseline.laneId == "review_safe_standard" &&
                          c.reviewSafeBaseline.transport == "wireguard-compatible" &&
                          c.core == "wireguard-compatible" && c.protocol == "wireguard-compatible" &&
                          c.coreProfile.adapter == "wireguard-packet-core" &&
                          c.coreProfile.packetBridge.type == "packet-callback" &&
                          c.runtimeLane.reviewSafeLane == "review_safe_standard" &&
                          c.runtimeLane.reviewSafeTransport == "wireguard-compatible" &&
                          c.runtimeLane.selectedLane == "review_safe_standard" &&
                          c.laneArtifacts.selectedLane == "review_safe_standard" &&
                          c.connectionStrategy.activeLane == "review_safe_standard" &&
                          c.runtimeLane.appReviewPolicy == "no_post_review_core_swap";
    if (!laneSafe)
        fail(TunnelCoreError::runtimePolicyRejected("review-safe runtime lane unsafe"));

    const bool knownRelease = policycheck::isAcceptedReviewSafeRelease(a.source, a.license);
    const bool artifactAvailable = c.reviewSafeBaseline.status == "active_signed_artifact_required" &&
                                   c.reviewSafeBaseline.activation == "signed_server_policy" &&
                                   a.id == "korvel-wireguard-baseline" && knownRelease &&
                                   c.coreArtifact == c.laneArtifacts.selected && c.coreArtifact == a &&
                                   c.reviewSafeBaseline.peer.publicKey.has_value();
    if (!artifactAvailable)
        fail(TunnelCoreError::runtimePolicyRejected("review-safe baseline artifact unavailable"));

    verification_ = artifactVerifier_(c, a);
}

void ReviewSafeWireGuardPacketCore::reconnectIfNeeded()
{
    if (status_ == TunnelRuntimeStatus::running)
        return;
    status_ = TunnelRuntimeStatus::reconnecting;
    bridge_->stop();
    if (!verification_)
        preflight();
    status_ = TunnelRuntimeStatus::starting;
    bridge_->start(configuration_, packetFlow_);
    status_ = TunnelRuntimeStatus::running;
}

} // namespace korvel
