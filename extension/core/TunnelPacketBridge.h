#pragma once

#include "extension/core/TunnelByteCounters.h"
#include "platform/tunnelhost/PacketTunnelFlow.h"
#include "platform/types/Bytes.h"
#include "shared/tunnel/TunnelConfiguration.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvel {

using DiagnosticFields = std::map<std::string, std::string>;

// The data plane under a WireGuard or Xray packet core.
class TunnelPacketBridge {
public:
    virtual ~TunnelPacketBridge() = default;

    virtual TunnelByteCounters byteCounters() = 0;
    virtual bool authenticatedDataPlane() = 0;
    virtual std::uint64_t authenticatedCanaryAttempts() = 0;
    virtual std::uint64_t authenticatedCanarySuccesses() = 0;
    // Throws TunnelCoreError (or the error of a store it reads).
    virtual void start(const TunnelConfiguration& configuration,
                       std::shared_ptr<platform::PacketTunnelFlow> packetFlow) = 0;
    // As TunnelCoreProtocol::prepareStart: the next start's library load, ahead; never throws.
    virtual void prepareStart() {}
    // Outbound packets with one protocol family (2 or 30) per packet; never throws.
    virtual void writePackets(const std::vector<Bytes>& packets, const std::vector<std::int32_t>& protocols) = 0;
    // The same for a read batch, which a bridge may place straight into its core's buffers.
    virtual void writeBatch(platform::ReadBatch& batch) { writePackets(batch.packets(), batch.protocols()); }
    // The proof of the current network path no longer holds.
    virtual void notePathReassertion() = 0;
    virtual void stop() = 0;
    virtual DiagnosticFields diagnosticFields() = 0;
    virtual DiagnosticFields memoryDiagnosticFields() = 0;
};

} // namespace korvel
