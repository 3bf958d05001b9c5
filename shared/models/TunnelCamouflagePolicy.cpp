#include "shared/models/TunnelCamouflagePolicy.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

// The JSON members of TunnelCamouflagePolicy, each named once.
constexpr auto tunnelCamouflagePolicyMembers = std::tuple{
    modelcoding::required("serverNamePinned", &TunnelCamouflagePolicy::serverNamePinned),
    modelcoding::required("shortIdPinned", &TunnelCamouflagePolicy::shortIdPinned),
    modelcoding::required("tlsFingerprintRotation", &TunnelCamouflagePolicy::tlsFingerprintRotation),
    modelcoding::required("avoidProtocolDisclosure", &TunnelCamouflagePolicy::avoidProtocolDisclosure),
};

TunnelCamouflagePolicy TunnelCamouflagePolicy::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelCamouflagePolicy>(json, tunnelCamouflagePolicyMembers);
}

JsonValue TunnelCamouflagePolicy::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelCamouflagePolicyMembers);
}

} // namespace korvel
