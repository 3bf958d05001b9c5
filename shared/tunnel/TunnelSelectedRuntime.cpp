/*
 * Maps the selected runtime and its endpoint to and from JSON through two tables that pair a key
 * with a member pointer. The same table drives decodeRecord and encodeRecord, so reading and
 * writing can't drift apart in their keys. Each entry is marked required, so no member may be
 * dropped from the JSON. A member added to a struct but not to its table would still take part in
 * operator==, yet would be neither read nor written.
 */
#include "shared/tunnel/TunnelSelectedRuntime.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

// The JSON members of TunnelSelectedRuntimeEndpoint, each named once.
constexpr auto tunnelSelectedRuntimeEndpointMembers = std::tuple{
    modelcoding::required("host", &TunnelSelectedRuntimeEndpoint::host),
    modelcoding::required("port", &TunnelSelectedRuntimeEndpoint::port),
    modelcoding::required("source", &TunnelSelectedRuntimeEndpoint::source),
};

TunnelSelectedRuntimeEndpoint TunnelSelectedRuntimeEndpoint::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelSelectedRuntimeEndpoint>(json, tunnelSelectedRuntimeEndpointMembers);
}

JsonValue TunnelSelectedRuntimeEndpoint::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelSelectedRuntimeEndpointMembers);
}

// The JSON members of TunnelSelectedRuntime, each named once.
constexpr auto tunnelSelectedRuntimeMembers = std::tuple{
    modelcoding::required("laneId", &TunnelSelectedRuntime::laneId),
    modelcoding::required("core", &TunnelSelectedRuntime::core),
    modelcoding::required("protocol", &TunnelSelectedRuntime::protocol),
    modelcoding::required("transport", &TunnelSelectedRuntime::transport),
    modelcoding::required("artifact", &TunnelSelectedRuntime::artifact),
    modelcoding::required("activationSource", &TunnelSelectedRuntime::activationSource),
    modelcoding::required("customerLabel", &TunnelSelectedRuntime::customerLabel),
    modelcoding::required("appStoreRisk", &TunnelSelectedRuntime::appStoreRisk),
    modelcoding::required("endpoint", &TunnelSelectedRuntime::endpoint),
    modelcoding::required("requiresPacketCallback", &TunnelSelectedRuntime::requiresPacketCallback),
    modelcoding::required("requiresSignedArtifact", &TunnelSelectedRuntime::requiresSignedArtifact),
    modelcoding::required("noPostReviewCoreSwap", &TunnelSelectedRuntime::noPostReviewCoreSwap),
    modelcoding::required("customerVisibleProtocolNames", &TunnelSelectedRuntime::customerVisibleProtocolNames),
};

// The endpoint is a record of its own: host, port and source sit in an object under "endpoint",
// not beside "laneId".
TunnelSelectedRuntime TunnelSelectedRuntime::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelSelectedRuntime>(json, tunnelSelectedRuntimeMembers);
}

// Flags that are false have to be written too, because decode() requires all four of them.
JsonValue TunnelSelectedRuntime::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelSelectedRuntimeMembers);
}

} // namespace korvel
