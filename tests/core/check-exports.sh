#!/bin/sh
# Fails unless the library's defined dynamic symbols are exactly its ten entry points.
expected="KorvelTunnelCoreABI KorvelTunnelCoreCapabilities KorvelTunnelCoreCounters KorvelTunnelCoreGiveBackOutput KorvelTunnelCoreLendSlots KorvelTunnelCoreRequestMemorySnapshot KorvelTunnelCoreReturnSlots KorvelTunnelCoreStart KorvelTunnelCoreStartWithLentOutput KorvelTunnelCoreStop KorvelTunnelCoreWritePacket KorvelTunnelCoreWritePackets"
got=$(nm -D --defined-only "$1" | awk '{print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
[ "$got" = "$expected" ] || { echo "exported: $got"; exit 1; }
