#pragma once

#include "platform/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// One build of a native tunnel core, as the signed configuration names it.
// Member of the signed tunnel configuration: encode() writes back exactly the keys decode() read,
// so the canonical re-encoding matches what the service signed.
struct TunnelCoreArtifact {
    std::string id;
    std::string version;
    std::string sha256;
    std::string source;
    std::string license;
    bool required = false;

    // The core manifest files that describe the artifact with this id, in the order they are looked for; none
    // for an unknown id.
    static std::vector<std::string> manifestNames(std::string_view artifactId);

    bool operator==(const TunnelCoreArtifact&) const = default;

    static TunnelCoreArtifact decode(const JsonValue& json);
    JsonValue encode() const;
};

// The core artifact of each runtime lane and the one in use.
struct TunnelLaneCoreArtifacts {
    TunnelCoreArtifact reviewSafeStandard;
    TunnelCoreArtifact restrictedNetworkResilience;
    TunnelCoreArtifact selected;
    std::string selectedLane;

    bool operator==(const TunnelLaneCoreArtifacts&) const = default;

    static TunnelLaneCoreArtifacts decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
