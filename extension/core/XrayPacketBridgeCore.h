#pragma once

#include "extension/core/TunnelPacketCore.h"
#include "shared/tunnel/TunnelDataPlanePolicy.h"

namespace korvel {

// The packet core of the lane "restricted_network_resilience": an Xray REALITY/VLESS data plane behind a
// tun-to-SOCKS bridge over the signed native core. With a runtime profile it runs a flexible-port fallback path.
class XrayPacketBridgeCore final : public TunnelPacketCore {
public:
    // Without a bridge it builds its own: the mock bridge for an app-review fallback profile on a bundle that
    // allows it, else the signed-artifact bridge.
    XrayPacketBridgeCore(TunnelConfiguration configuration, std::shared_ptr<platform::PacketTunnelFlow> packetFlow,
                         std::optional<TunnelDataPlaneXrayRuntimeProfile> runtimeProfile,
                         ArtifactVerifier artifactVerifier, std::shared_ptr<TunnelPacketBridge> bridge = nullptr);

    void preflight() override;
    void reconnectIfNeeded() override;

    const std::optional<TunnelDataPlaneXrayRuntimeProfile>& runtimeProfile() const { return runtimeProfile_; }

private:
    std::string reconnectAttemptField() const override;

    const std::optional<TunnelDataPlaneXrayRuntimeProfile> runtimeProfile_;
};

} // namespace korvel
