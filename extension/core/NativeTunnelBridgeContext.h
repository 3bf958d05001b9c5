#pragma once

#include "core/KorvelTunnelCoreABI.h"
#include "extension/core/NativeTunnelAuthenticationGate.h"
#include "extension/core/TunnelByteCounters.h"
#include "extension/core/TunnelPacketBridge.h"
#include "platform/tunnelhost/PacketTunnelFlow.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// What the native core writes back through its two callbacks: packets for the packet flow and events. Lock
// order: `lock` before the gate's lock; the output path holds the gate's lock alone while it writes to the flow.
class NativeTunnelBridgeContext {
public:
    NativeTunnelBridgeContext(std::shared_ptr<platform::PacketTunnelFlow> packetFlow, bool blockIPv6,
                              bool requiresAuthenticatedCanary);
    NativeTunnelBridgeContext(const NativeTunnelBridgeContext&) = delete;
    NativeTunnelBridgeContext& operator=(const NativeTunnelBridgeContext&) = delete;

    const std::shared_ptr<platform::PacketTunnelFlow> packetFlow;
    const bool blockIPv6;

    std::mutex lock;
    // Fields below are guarded by `lock`. The counters' out fields stay 0: what the output wrote is counted in
    // packetsOut and bytesOut (byteCounters() gives all four).
    TunnelByteCounters counters;
    std::optional<std::string> lastError;
    std::optional<std::string> lastEvent;
    std::map<std::string, std::string> memorySnapshot;
    std::uint64_t ipv6PolicyDropCount = 0;

    NativeTunnelAuthenticationGate authenticationGate;

    // Written by the output path without `lock`, which would otherwise be taken once a packet.
    std::atomic<std::uint64_t> packetsOut{0}, bytesOut{0};

    // Callbacks a core made on the thread that held the gate (from inside WritePacket): refused, never run.
    std::atomic<std::uint64_t> reentrantCallbackRefusals{0};

    // Set before the core starts with its lent output: where the flow's writers give its batches back.
    KorvelTunnelCoreGiveBackOutputFunction giveBackOutput = nullptr;

    // A packet from the core; the bytes are valid only during the call.
    void handleOutput(const std::uint8_t* bytes, std::int32_t length, std::int32_t protocolFamily);
    // A batch the core lent, filtered as handleOutput filters each packet and written under one hold of the gate;
    // answers how many times the flow will give `batch` back.
    std::int32_t handleLentOutput(const std::uint8_t* const* packets, const std::int32_t* lengths,
                                  const std::int32_t* protocolFamilies, std::int32_t count, void* batch);
    // What went in (the caller holds `lock`) and out.
    TunnelByteCounters byteCounters() const;
    // One event text from the core; the caller holds `lock`.
    void handleEvent(std::string_view text);
    // The six context fields; the caller holds `lock`.
    DiagnosticFields diagnosticFields();
    bool writeToPacketFlow(std::span<const std::uint8_t> packet, std::int32_t protocolFamily);
    // Condenses the text and stores it under `lock`.
    void recordError(std::string_view text);
    // A new path: its proof no longer holds. Takes `lock`, then the gate's lock.
    void notePathReassertion();

    // The one strong reference handed to the core as its context pointer.
    static void* retainForCore(const std::shared_ptr<NativeTunnelBridgeContext>& context);
    // Drops that reference; only once the core can no longer call back.
    static void releaseFromCore(void* contextPointer);
    // Keeps that reference for the life of the process: a core that failed to start without a handle may still
    // have threads that call back.
    static void abandonToCore(void* contextPointer);

private:
    // Runs `write` (which answers whether it wrote anything) under one shared hold of the gate, unless the gate
    // blocks packets (false then), and marks the path's first output.
    template <class Write> bool writeThroughGate(Write&& write);
};

extern "C" {
// Handed to Start as the output and event callbacks.
void NativeTunnelCoreOutputCallback(void* context, const std::uint8_t* packet, std::int32_t length,
                                    std::int32_t protocolFamily);
// Handed to StartWithLentOutput instead of the output callback.
std::int32_t NativeTunnelCoreLentOutputCallback(void* context, const std::uint8_t* const* packets,
                                                const std::int32_t* lengths, const std::int32_t* protocolFamilies,
                                                std::int32_t count, void* batch);
void NativeTunnelCoreEventCallback(void* context, const char* eventJson);
}

} // namespace korvel
