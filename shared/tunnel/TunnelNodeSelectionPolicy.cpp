/*
 * Converts the node selection between JSON and its struct member by member, since one key has to
 * be present even when its value is null. A key added to decode() has to be added to encode() as
 * well, or the signed bytes can't be reproduced.
 */
#include "shared/tunnel/TunnelNodeSelectionPolicy.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

TunnelNodeSelectionPolicy TunnelNodeSelectionPolicy::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    // The signature covers an explicit null here, so a dropped key must not pass as "nothing requested".
    if (!r.contains("requestedPreviousNodeId"))
        throw DecodingError(DecodingError::Case::keyNotFound, "requestedPreviousNodeId",
                            "Signed previous-node field is required");
    TunnelNodeSelectionPolicy out;
    out.schemaVersion = r.required<std::int64_t>("schemaVersion");
    out.policy = r.required<std::string>("policy");
    // An absent key was refused above, so an empty optional here can only come from an explicit
    // null.
    out.requestedPreviousNodeId = r.optional<std::string>("requestedPreviousNodeId");
    out.selectedNodeId = r.required<std::string>("selectedNodeId");
    out.result = r.required<std::string>("result");
    out.requestBinding = r.required<std::string>("requestBinding");
    out.maxAvoidedNodes = r.required<std::int64_t>("maxAvoidedNodes");
    return out;
}

JsonValue TunnelNodeSelectionPolicy::encode() const
{
    modelcoding::ObjectWriter w(7);
    // setOrNull keeps the key when the optional is empty; leaving it out would make decode()
    // reject the result.
    w.set("schemaVersion", schemaVersion)
        .set("policy", policy)
        .setOrNull("requestedPreviousNodeId", requestedPreviousNodeId)
        .set("selectedNodeId", selectedNodeId)
        .set("result", result)
        .set("requestBinding", requestBinding)
        .set("maxAvoidedNodes", maxAvoidedNodes);
    return w.take();
}

} // namespace korvel
