/* C interface of a native tunnel core library (KorvelWireGuardCore and the test cores).
 * The tunnel host binds these entry points at run time with dlsym: seven that every core has, and
 * WritePackets, LendSlots and ReturnSlots, StartWithLentOutput and GiveBackOutput, which a core may add behind
 * their capability bits; a core exports nothing else.
 * All integers are 32-bit signed unless the type says otherwise. */
#ifndef KORVEL_TUNNEL_CORE_ABI_H
#define KORVEL_TUNNEL_CORE_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The only ABI the host accepts. */
#define KORVEL_TUNNEL_CORE_ABI_VERSION 1

/* Capability bit 0: the core runs the authenticated canary and reports its events. */
#define KORVEL_TUNNEL_CORE_CAPABILITY_AUTHENTICATED_CANARY ((uint64_t)1u << 0)
/* Capability bit 1: the core exports WritePackets. Without the bit a host writes one packet per call, so
 * cores without it keep ABI 1. */
#define KORVEL_TUNNEL_CORE_CAPABILITY_WRITE_PACKETS ((uint64_t)1u << 1)

/* Capability bit 2: the core exports LendSlots and ReturnSlots, so a host writes packets straight into the core's
 * own send buffers instead of handing over packets for the core to copy. */
#define KORVEL_TUNNEL_CORE_CAPABILITY_LEND_SLOTS ((uint64_t)1u << 2)

/* Protocol families at the core boundary (the values of the packet flow, not Linux's AF_INET6). */
#define KORVEL_TUNNEL_CORE_FAMILY_IPV4 2
#define KORVEL_TUNNEL_CORE_FAMILY_IPV6 30

/* What WritePacket answers and WritePackets puts in *status: 0 when the packet was taken, else why it was
 * refused. The other calls answer KORVEL_TUNNEL_CORE_REFUSED_ARGUMENT for a missing handle or out-parameter.
 * A core may answer other negative values; the host treats every negative value as a refusal. */
#define KORVEL_TUNNEL_CORE_TAKEN 0
/* A missing handle, packet or out-parameter, a negative count or an empty packet. */
#define KORVEL_TUNNEL_CORE_REFUSED_ARGUMENT (-1)
/* Not one whole IP packet of the named family. */
#define KORVEL_TUNNEL_CORE_REFUSED_NOT_IP (-2)
/* Longer than the tunnel's MTU. */
#define KORVEL_TUNNEL_CORE_REFUSED_TOO_LARGE (-3)
/* The packet could not be sealed for the peer. */
#define KORVEL_TUNNEL_CORE_REFUSED_SEAL (-5)

/* One packet per call from a core thread; the bytes are valid only during the call. */
typedef void (*KorvelTunnelCoreOutputCallback)(void* context, const uint8_t* packet, int32_t length,
                                               int32_t protocolFamily);
/* One NUL-terminated UTF-8 JSON event per call, from any core thread. */
typedef void (*KorvelTunnelCoreEventCallback)(void* context, const char* eventJson);

typedef int32_t (*KorvelTunnelCoreABIFunction)(void);
typedef uint64_t (*KorvelTunnelCoreCapabilitiesFunction)(void);
typedef int32_t (*KorvelTunnelCoreStartFunction)(const char* configurationJson, void* context,
                                                 KorvelTunnelCoreOutputCallback output,
                                                 KorvelTunnelCoreEventCallback event, void** handle);
typedef int32_t (*KorvelTunnelCoreWritePacketFunction)(void* handle, const uint8_t* packet, int32_t length,
                                                       int32_t protocolFamily);
/* `count` packets in one call, taken in order as WritePacket would take them one by one. Answers how many
 * of the first packets were accepted (0 to count); when fewer than count, *status gets the refused packet's
 * WritePacket result and the packets after it were not looked at. Negative: the call itself was refused. */
typedef int32_t (*KorvelTunnelCoreWritePacketsFunction)(void* handle, const uint8_t* const* packets,
                                                        const int32_t* lengths, const int32_t* protocolFamilies,
                                                        int32_t count, int32_t* status);
/* Lent slots. LendSlots answers how many buffers it lent (0 to wanted; negative: refused), puts each one's address
 * in slots[i] and the room each has for a packet in *capacity. When it lent any, the caller writes one IP packet into
 * each buffer and calls ReturnSlots next, on the same thread and with no other call to the core between: until then
 * every other writer waits. ReturnSlots takes lengths[i] bytes from lent buffer i for i below count (0: the buffer is
 * unused), judges each packet as WritePacket would (a length above *capacity is refused as too large, its buffer
 * unread) and puts the result in statuses[i]; a refused packet is left out and the ones after it are still taken.
 * Answers how many it took. Lent buffers at or beyond count go back unused. */
typedef int32_t (*KorvelTunnelCoreLendSlotsFunction)(void* handle, int32_t wanted, uint8_t** slots, int32_t* capacity);
typedef int32_t (*KorvelTunnelCoreReturnSlotsFunction)(void* handle, const int32_t* lengths,
                                                       const int32_t* protocolFamilies, int32_t count,
                                                       int32_t* statuses);
typedef void (*KorvelTunnelCoreStopFunction)(void* handle);
/* counters: four slots, zeroed by the caller: packets in, packets out, bytes in, bytes out. */
typedef int32_t (*KorvelTunnelCoreCountersFunction)(void* handle, uint64_t* counters);
typedef int32_t (*KorvelTunnelCoreRequestMemorySnapshotFunction)(void* handle);

/* Declarations for cores that implement the interface. The caller never links against them.
 * WritePacket, WritePackets, LendSlots and ReturnSlots are called with the host's gate lock held: a core never calls
 * back on the calling thread from inside it. Start, Stop, Counters and RequestMemorySnapshot may call back inline.
 * After Stop returns no callback uses that context any more. */
int32_t KorvelTunnelCoreABI(void);
uint64_t KorvelTunnelCoreCapabilities(void);
int32_t KorvelTunnelCoreStart(const char* configurationJson, void* context, KorvelTunnelCoreOutputCallback output,
                              KorvelTunnelCoreEventCallback event, void** handle);
int32_t KorvelTunnelCoreWritePacket(void* handle, const uint8_t* packet, int32_t length, int32_t protocolFamily);
int32_t KorvelTunnelCoreWritePackets(void* handle, const uint8_t* const* packets, const int32_t* lengths,
                                     const int32_t* protocolFamilies, int32_t count, int32_t* status);
int32_t KorvelTunnelCoreLendSlots(void* handle, int32_t wanted, uint8_t** slots, int32_t* capacity);
int32_t KorvelTunnelCoreReturnSlots(void* handle, const int32_t* lengths, const int32_t* protocolFamilies,
                                    int32_t count, int32_t* statuses);
void KorvelTunnelCoreStop(void* handle);
int32_t KorvelTunnelCoreCounters(void* handle, uint64_t* counters);
int32_t KorvelTunnelCoreRequestMemorySnapshot(void* handle);

/* Lent output. Capability bit 3: the core exports StartWithLentOutput and GiveBackOutput. Started that way, it
 * hands the host each batch it opened in one call, in order, with the packets' bytes in its own buffers; the host
 * keeps them, without a copy, until it gives the batch back. A host that starts the core with Start gets one
 * packet per call as before, so cores and hosts without the bit keep ABI 1. */
#define KORVEL_TUNNEL_CORE_CAPABILITY_LENT_OUTPUT ((uint64_t)1u << 3)

/* `count` packets from a core thread. The arrays are valid only during the call; the bytes they point to stay
 * valid until the host has handed `batch` to GiveBackOutput as many times as the callback answers (0: the host
 * kept nothing). Each give-back may come from any thread, also before the callback has returned. */
typedef int32_t (*KorvelTunnelCoreLentOutputCallback)(void* context, const uint8_t* const* packets,
                                                      const int32_t* lengths, const int32_t* protocolFamilies,
                                                      int32_t count, void* batch);
/* Start with the lent output instead of the per-packet one; every other callback and entry point as with Start. */
typedef int32_t (*KorvelTunnelCoreStartWithLentOutputFunction)(const char* configurationJson, void* context,
                                                               KorvelTunnelCoreLentOutputCallback output,
                                                               KorvelTunnelCoreEventCallback event, void** handle);
/* Stop waits until every batch lent has come back, so the host gives back what it holds without waiting for
 * Stop. */
typedef void (*KorvelTunnelCoreGiveBackOutputFunction)(void* batch);

int32_t KorvelTunnelCoreStartWithLentOutput(const char* configurationJson, void* context,
                                            KorvelTunnelCoreLentOutputCallback output,
                                            KorvelTunnelCoreEventCallback event, void** handle);
void KorvelTunnelCoreGiveBackOutput(void* batch);

#ifdef __cplusplus
}
#endif

#endif
