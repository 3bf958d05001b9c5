#pragma once

#include "platform/json/Json.h"
#include "shared/tunnel/TunnelCoreArtifact.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Where the selected runtime (or a data-plane path) connects.
struct TunnelSelectedRuntimeEndpoint {
    std::string host;
    std::int64_t port = 0;
    std::string source;

    bool operator==(const TunnelSelectedRuntimeEndpoint&) const = default;

    static TunnelSelectedRuntimeEndpoint decode(const JsonValue& json);
    JsonValue encode() const;
};

// The runtime that a configuration starts.
// Member of the signed tunnel configuration: encode() writes back exactly the keys decode() read,
// so the canonical re-encoding matches what the service signed.
struct TunnelSelectedRuntime {
    std::string laneId;
    std::string core;
    std::string protocol;
    std::string transport;
    TunnelCoreArtifact artifact;
    std::string activationSource;
    std::string customerLabel;
    std::string appStoreRisk;
    TunnelSelectedRuntimeEndpoint endpoint;
    bool requiresPacketCallback = false;
    bool requiresSignedArtifact = false;
    bool noPostReviewCoreSwap = false;
    bool customerVisibleProtocolNames = false;

    bool operator==(const TunnelSelectedRuntime&) const = default;

    static TunnelSelectedRuntime decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
