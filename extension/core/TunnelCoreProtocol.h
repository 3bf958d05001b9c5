#pragma once

#include "extension/core/TunnelByteCounters.h"
#include "extension/core/TunnelPacketBridge.h"
#include "extension/core/TunnelRuntimeStatus.h"

#include <cstdint>
#include <vector>

namespace korvel {

// A packet core as the provider holds it (shared reference). Synchronous; the provider serialises calls.
class TunnelCoreProtocol {
public:
    virtual ~TunnelCoreProtocol() = default;

    virtual TunnelRuntimeStatus status() = 0;
    virtual TunnelByteCounters byteCounters() = 0;
    virtual bool authenticatedDataPlane() = 0;
    virtual std::uint64_t authenticatedCanaryAttempts() = 0;
    virtual std::uint64_t authenticatedCanarySuccesses() = 0;
    // Lane and artifact checks and artifact verification; keeps the verification result. Throws.
    virtual void preflight() = 0;
    // Preflights first when no verification is kept, then starts the data plane. Throws.
    virtual void start() = 0;
    // What the next start can do ahead that touches nothing outside the process (the core's library checked and
    // loaded), so it overlaps the provider's own work. On any one thread, finished before start() is called;
    // never throws: a failure is the start's to report.
    virtual void prepareStart() {}
    // Drops the packets silently when the core cannot carry them now; never throws.
    virtual void writePackets(const std::vector<Bytes>& packets, const std::vector<std::int32_t>& protocols) = 0;
    // The same for a read batch, which a core may take without its packets being cut first.
    virtual void writeBatch(platform::ReadBatch& batch) { writePackets(batch.packets(), batch.protocols()); }
    virtual void prepareForSleep() = 0;
    virtual void resumeAfterWake() = 0;
    // Never throws; a stopped core may be started again.
    virtual void stop() = 0;
    // Nothing when running; otherwise brings the data plane up again. Throws.
    virtual void reconnectIfNeeded() = 0;
    virtual DiagnosticFields diagnosticFields() = 0;
    virtual DiagnosticFields memoryDiagnosticFields() = 0;
};

} // namespace korvel
