/*
 * Converts core artifacts and their per-lane grouping to and from JSON, and maps an artifact id to
 * manifest names. Each struct has its own member table, and the grouping holds three artifacts as
 * nested records.
 */
#include "shared/tunnel/TunnelCoreArtifact.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

// The JSON members of TunnelCoreArtifact, each named once.
constexpr auto tunnelCoreArtifactMembers = std::tuple{
    modelcoding::required("id", &TunnelCoreArtifact::id),
    modelcoding::required("version", &TunnelCoreArtifact::version),
    modelcoding::required("sha256", &TunnelCoreArtifact::sha256),
    modelcoding::required("source", &TunnelCoreArtifact::source),
    modelcoding::required("license", &TunnelCoreArtifact::license),
    modelcoding::required("required", &TunnelCoreArtifact::required),
};

TunnelCoreArtifact TunnelCoreArtifact::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelCoreArtifact>(json, tunnelCoreArtifactMembers);
}

JsonValue TunnelCoreArtifact::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelCoreArtifactMembers);
}

// The JSON members of TunnelLaneCoreArtifacts, each named once.
constexpr auto tunnelLaneCoreArtifactsMembers = std::tuple{
    modelcoding::required("reviewSafeStandard", &TunnelLaneCoreArtifacts::reviewSafeStandard),
    modelcoding::required("restrictedNetworkResilience", &TunnelLaneCoreArtifacts::restrictedNetworkResilience),
    modelcoding::required("selected", &TunnelLaneCoreArtifacts::selected),
    modelcoding::required("selectedLane", &TunnelLaneCoreArtifacts::selectedLane),
};

TunnelLaneCoreArtifacts TunnelLaneCoreArtifacts::decode(const JsonValue& json)
{
    // "selected" and "selectedLane" are read independently; whether the selected artifact matches
    // the one of the named lane is not compared here.
    return modelcoding::decodeRecord<TunnelLaneCoreArtifacts>(json, tunnelLaneCoreArtifactsMembers);
}

JsonValue TunnelLaneCoreArtifacts::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelLaneCoreArtifactsMembers);
}

std::vector<std::string> TunnelCoreArtifact::manifestNames(std::string_view artifactId)
{
    // The comparison is exact and case-sensitive. "korvel-wireguard-baseline" gives two names, the
    // first of which is to be tried first.
    if (artifactId == "korvel-wireguard-baseline")
        return {"review-safe-core-manifest", "wireguard-core-manifest"};
    if (artifactId == "korvel-xray-tun2socks")
        return {"restricted-core-manifest", "xray-core-manifest", "core-manifest"};
    // An empty list, not an error, so a caller that loops over the names simply finds no manifest.
    return {};
}

} // namespace korvel
