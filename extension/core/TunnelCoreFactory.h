#pragma once

#include "extension/core/TunnelPacketCore.h"

#include <memory>
#include <optional>
#include <string>

namespace korvel {

// Builds the packet core of the configuration's runtime lane and its bridge; starts and verifies nothing.
// Throws TunnelCoreError::runtimePolicyRejected for an unknown lane or an incomplete flexible-port data plane.
// The cores verify their lane's release with `verifier`.
std::shared_ptr<TunnelCoreProtocol> makeTunnelCore(const TunnelConfiguration& configuration,
                                                   std::shared_ptr<platform::PacketTunnelFlow> packetFlow,
                                                   const std::optional<std::string>& reviewSafeClientPublicKey,
                                                   const TunnelPacketCore::ArtifactVerifier& verifier);

// The same, with the cores verifying against the extension's own bundle.
std::shared_ptr<TunnelCoreProtocol> makeTunnelCore(const TunnelConfiguration& configuration,
                                                   std::shared_ptr<platform::PacketTunnelFlow> packetFlow,
                                                   const std::optional<std::string>& reviewSafeClientPublicKey);

} // namespace korvel
