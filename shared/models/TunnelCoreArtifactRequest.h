#pragma once

#include "platform/bundle/Bundle.h"
#include "platform/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The identity of an installed native core build, as the tunnel-configuration request carries it.
struct TunnelCoreArtifactRequest {
    std::string version;
    std::string sha256;

    // The part of a core manifest file that the lookup reads.
    struct Manifest {
        std::string id;
        std::string version;
        std::string sha256;
        static Manifest decode(const JsonValue& json);
    };

    // Finds the installed core build: first in the bundle itself, then in its plug-ins and system extensions
    // whose identifier is the bundle's plus ".tunnel"; per bundle each manifest name is tried in order, in
    // Resources/CoreArtifacts before Resources. Anything unusable moves the search on; none when nothing fits.
    static std::optional<TunnelCoreArtifactRequest> installedArtifact(const std::string& id,
                                                                      const std::vector<std::string>& manifestNames,
                                                                      const platform::Bundle& bundle);

    bool operator==(const TunnelCoreArtifactRequest&) const = default;

    static TunnelCoreArtifactRequest decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
