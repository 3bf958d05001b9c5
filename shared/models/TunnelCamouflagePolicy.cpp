#include "shared/models/TunnelCamouflagePolicy.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

TunnelCamouflagePolicy TunnelCamouflagePolicy::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelCamouflagePolicy out;
    out.serverNamePinned = r.required<bool>("serverNamePinned");
    out.shortIdPinned = r.required<bool>("shortIdPinned");
    out.tlsFingerprintRotation = r.required<std::string>("tlsFingerprintRotation");
    out.avoidProtocolDisclosure = r.required<bool>("avoidProtocolDisclosure");
    return out;
}

JsonValue TunnelCamouflagePolicy::encode() const
{
    modelcoding::ObjectWriter w(4);
    w.set("serverNamePinned", serverNamePinned);
    w.set("shortIdPinned", shortIdPinned);
    w.set("tlsFingerprintRotation", tlsFingerprintRotation);
    w.set("avoidProtocolDisclosure", avoidProtocolDisclosure);
    return w.take();
}

} // namespace korvel
