#include "shared/tunnel/TunnelCoreArtifact.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

TunnelCoreArtifact TunnelCoreArtifact::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelCoreArtifact out;
    out.id = r.required<std::string>("id");
    out.version = r.required<std::string>("version");
    out.sha256 = r.required<std::string>("sha256");
    out.source = r.required<std::string>("source");
    out.license = r.required<std::string>("license");
    out.required = r.required<bool>("required");
    return out;
}

JsonValue TunnelCoreArtifact::encode() const
{
    modelcoding::ObjectWriter w(6);
    w.set("id", id);
    w.set("version", version);
    w.set("sha256", sha256);
    w.set("source", source);
    w.set("license", license);
    w.set("required", required);
    return w.take();
}

TunnelLaneCoreArtifacts TunnelLaneCoreArtifacts::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelLaneCoreArtifacts out;
    out.reviewSafeStandard = r.required<TunnelCoreArtifact>("reviewSafeStandard");
    out.restrictedNetworkResilience = r.required<TunnelCoreArtifact>("restrictedNetworkResilience");
    out.selected = r.required<TunnelCoreArtifact>("selected");
    out.selectedLane = r.required<std::string>("selectedLane");
    return out;
}

JsonValue TunnelLaneCoreArtifacts::encode() const
{
    modelcoding::ObjectWriter w(4);
    w.set("reviewSafeStandard", reviewSafeStandard);
    w.set("restrictedNetworkResilience", restrictedNetworkResilience);
    w.set("selected", selected);
    w.set("selectedLane", selectedLane);
    return w.take();
}

std::vector<std::string> TunnelCoreArtifact::manifestNames(std::string_view artifactId)
{
    if (artifactId == "korvel-wireguard-baseline")
        return {"review-safe-core-manifest", "wireguard-core-manifest"};
    if (artifactId == "korvel-xray-tun2socks")
        return {"restricted-core-manifest", "xray-core-manifest", "core-manifest"};
    return {};
}

} // namespace korvel
