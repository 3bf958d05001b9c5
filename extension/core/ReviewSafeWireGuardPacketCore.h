#pragma once

#include "extension/core/TunnelPacketCore.h"

namespace korvel {

// The packet core of the lane "review_safe_standard": a WireGuard data plane over the signed native core.
class ReviewSafeWireGuardPacketCore final : public TunnelPacketCore {
public:
    ReviewSafeWireGuardPacketCore(TunnelConfiguration configuration,
                                  std::shared_ptr<platform::PacketTunnelFlow> packetFlow,
                                  ArtifactVerifier artifactVerifier, std::shared_ptr<TunnelPacketBridge> bridge);

    void preflight() override;
    void reconnectIfNeeded() override;

private:
    std::string reconnectAttemptField() const override { return "0"; }
};

} // namespace korvel
