#include "shared/tunnel/TunnelSelectedRuntime.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

TunnelSelectedRuntimeEndpoint TunnelSelectedRuntimeEndpoint::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelSelectedRuntimeEndpoint out;
    out.host = r.required<std::string>("host");
    out.port = r.required<std::int64_t>("port");
    out.source = r.required<std::string>("source");
    return out;
}

JsonValue TunnelSelectedRuntimeEndpoint::encode() const
{
    modelcoding::ObjectWriter w(3);
    w.set("host", host);
    w.set("port", port);
    w.set("source", source);
    return w.take();
}

TunnelSelectedRuntime TunnelSelectedRuntime::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelSelectedRuntime out;
    out.laneId = r.required<std::string>("laneId");
    out.core = r.required<std::string>("core");
    out.protocol = r.required<std::string>("protocol");
    out.transport = r.required<std::string>("transport");
    out.artifact = r.required<TunnelCoreArtifact>("artifact");
    out.activationSource = r.required<std::string>("activationSource");
    out.customerLabel = r.required<std::string>("customerLabel");
    out.appStoreRisk = r.required<std::string>("appStoreRisk");
    out.endpoint = r.required<TunnelSelectedRuntimeEndpoint>("endpoint");
    out.requiresPacketCallback = r.required<bool>("requiresPacketCallback");
    out.requiresSignedArtifact = r.required<bool>("requiresSignedArtifact");
    out.noPostReviewCoreSwap = r.required<bool>("noPostReviewCoreSwap");
    out.customerVisibleProtocolNames = r.required<bool>("customerVisibleProtocolNames");
    return out;
}

JsonValue TunnelSelectedRuntime::encode() const
{
    modelcoding::ObjectWriter w(13);
    w.set("laneId", laneId);
    w.set("core", core);
    w.set("protocol", protocol);
    w.set("transport", transport);
    w.set("artifact", artifact);
    w.set("activationSource", activationSource);
    w.set("customerLabel", customerLabel);
    w.set("appStoreRisk", appStoreRisk);
    w.set("endpoint", endpoint);
    w.set("requiresPacketCallback", requiresPacketCallback);
    w.set("requiresSignedArtifact", requiresSignedArtifact);
    w.set("noPostReviewCoreSwap", noPostReviewCoreSwap);
    w.set("customerVisibleProtocolNames", customerVisibleProtocolNames);
    return w.take();
}

} // namespace korvel
