#pragma once

#include "platform/json/Json.h"

#include <cstdint>
#include <string>

namespace korvel {

// The service's receipt of a runtime revocation: how many tunnel sessions it removed and how far the
// running tunnels have converged on it.
struct DedicatedIPRuntimeRevocation {
    std::string operationId;
    std::int64_t revokedSessionCount = 0;
    std::string runtimeConvergence; // "converged", "awaiting_runtime_ack" or "not_applicable"
    std::string convergenceScope;   // must be "desired_set_only"
    bool establishedFlowTerminationAttested = false;

    // Well formed: count rule, version-8 operation id, known convergence, desired-set scope, no flow claim.
    bool isValidDesiredSetReceipt() const;
    // Well formed and final ("converged" or "not_applicable").
    bool isTerminalDesiredSetReceipt() const;

    static DedicatedIPRuntimeRevocation decode(const JsonValue& v);
    JsonValue encode() const;
    bool operator==(const DedicatedIPRuntimeRevocation&) const = default;
};

} // namespace korvel
