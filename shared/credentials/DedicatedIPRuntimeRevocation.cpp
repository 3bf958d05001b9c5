/*
 * Maps a revocation receipt to and from JSON and judges whether its fields agree with each other.
 * Decoding applies none of the value rules, so a receipt has to pass isValidDesiredSetReceipt
 * before its contents are relied on. isTerminalDesiredSetReceipt runs that same check first and
 * then narrows the accepted outcomes.
 */
#include "shared/credentials/DedicatedIPRuntimeRevocation.h"

#include "platform/text/Text.h"

namespace korvel {

bool DedicatedIPRuntimeRevocation::isValidDesiredSetReceipt() const
{
    const bool notApplicable = runtimeConvergence == "not_applicable";
    // A receipt with nothing to revoke must count zero sessions, the other outcomes at least one:
    // "not_applicable" with 3 fails, and so does "converged" with 0.
    const bool countRule = notApplicable ? revokedSessionCount == 0 : revokedSessionCount > 0;
    if (!countRule)
        return false;
    // "[0-9a-f]{8}-[0-9a-f]{4}-8[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
    if (!text::isLowerHexUUID(operationId, "8"))
        return false;
    if (revokedSessionCount < 0)
        return false;
    if (runtimeConvergence != "converged" && runtimeConvergence != "awaiting_runtime_ack" && !notApplicable) {
        return false;
    }
    return convergenceScope == "desired_set_only" && !establishedFlowTerminationAttested;
}

bool DedicatedIPRuntimeRevocation::isTerminalDesiredSetReceipt() const
{
    // "awaiting_runtime_ack" passes the validity check but not this one, because it is not a final
    // outcome.
    return isValidDesiredSetReceipt() && (runtimeConvergence == "converged" || runtimeConvergence == "not_applicable");
}

DedicatedIPRuntimeRevocation DedicatedIPRuntimeRevocation::decode(const JsonValue& v)
{
    JsonObjectReader r(v);
    DedicatedIPRuntimeRevocation out;
    out.operationId = r.required<std::string>("operationId");
    out.revokedSessionCount = r.required<std::int64_t>("revokedSessionCount");
    out.runtimeConvergence = r.required<std::string>("runtimeConvergence");
    out.convergenceScope = r.required<std::string>("convergenceScope");
    out.establishedFlowTerminationAttested = r.required<bool>("establishedFlowTerminationAttested");
    return out;
}

JsonValue DedicatedIPRuntimeRevocation::encode() const
{
    return JsonObjectWriter()
        .set("operationId", operationId)
        .set("revokedSessionCount", revokedSessionCount)
        .set("runtimeConvergence", runtimeConvergence)
        .set("convergenceScope", convergenceScope)
        .set("establishedFlowTerminationAttested", establishedFlowTerminationAttested)
        .take();
}

} // namespace korvel
