// The entry points of the WireGuard core library; nothing else is exported.
#pragma GCC visibility push(default)
#include "core/KorvelTunnelCoreABI.h"
#pragma GCC visibility pop

#include "core/wireguard/CoreConfiguration.h"
#include "core/wireguard/Tunnel.h"

#include <sodium.h>

#include <cstdlib>
#include <string>

namespace {

using korvel::wg::CoreConfiguration;
using korvel::wg::StartRefusal;
using korvel::wg::StartStatus;
using korvel::wg::Tunnel;

// The tunnel host names the mark its own sockets carry here, so policy routing keeps the core's UDP
// traffic out of the tunnel.
constexpr const char* socketMarkVariable = "KORVEL_TUNNEL_SOCKET_MARK";

// Reports a refusal twice: as a JSON event when a callback exists, and as the status the entry
// point returns. An MTU of 500, for example, yields {"event":"failed","reason":"mtu-invalid"} and
// the answer 1.
std::int32_t refuse(const StartRefusal& refusal, void* context, KorvelTunnelCoreEventCallback event)
{
    // The reason goes into the JSON without escaping, so it must stay free of quotes, backslashes
    // and control characters. The text dies when this block ends, so the callback has to copy what
    // it wants to keep.
    if (event) {
        const std::string json = "{\"event\":\"failed\",\"reason\":\"" + refusal.reason + "\"}";
        event(context, json.c_str());
    }
    return static_cast<std::int32_t>(refusal.status);
}

// Start's work after each entry point has checked its own output callback and cleared *handle.
std::int32_t startTunnel(const char* configurationJson, const Tunnel::Callbacks& callbacks, void** handle)
{
    // With no event callback there is nobody to tell, so this refusal is answered by its status
    // alone.
    if (!configurationJson || !callbacks.event)
        return static_cast<std::int32_t>(StartStatus::invalidArguments);
    // sodium_init answers 1 when the library was already set up, as on a second start in one
    // process, so only a negative result is a failure. It has to come before the key handling in
    // the configuration reader.
    if (sodium_init() < 0)
        return refuse({StartStatus::threadFailed, "crypto-unavailable"}, callbacks.context, callbacks.event);
    auto read = CoreConfiguration::read(configurationJson, std::getenv(socketMarkVariable));
    if (auto* refusal = std::get_if<StartRefusal>(&read))
        return refuse(*refusal, callbacks.context, callbacks.event);
    // On success the handle takes over ownership from the unique_ptr, and KorvelTunnelCoreStop
    // must end it. On refusal *handle keeps the null that the entry point stored.
    auto started = Tunnel::start(std::get<CoreConfiguration>(read), callbacks);
    if (auto* refusal = std::get_if<StartRefusal>(&started))
        return refuse(*refusal, callbacks.context, callbacks.event);
    *handle = std::get<std::unique_ptr<Tunnel>>(started).release();
    return 0;
}

} // namespace

extern "C" {

int32_t KorvelTunnelCoreABI(void)
{
    return KORVEL_TUNNEL_CORE_ABI_VERSION;
}

uint64_t KorvelTunnelCoreCapabilities(void)
{
    // Bits 1, 2 and 3, together 14. Bit 0 stays clear, so a host must not expect canary events
    // from this core.
    return KORVEL_TUNNEL_CORE_CAPABILITY_WRITE_PACKETS | KORVEL_TUNNEL_CORE_CAPABILITY_LEND_SLOTS |
           KORVEL_TUNNEL_CORE_CAPABILITY_LENT_OUTPUT;
}

// Fills only the per-packet output and leaves the lent one null;
// KorvelTunnelCoreStartWithLentOutput does the reverse. The tunnel therefore gets exactly one
// output callback.
int32_t KorvelTunnelCoreStart(const char* configurationJson, void* context, KorvelTunnelCoreOutputCallback output,
                              KorvelTunnelCoreEventCallback event, void** handle)
{
    if (!handle)
        return static_cast<std::int32_t>(StartStatus::invalidArguments);
    *handle = nullptr;
    // Checked here because startTunnel does not look at either output. *handle is already null by
    // then, so a caller that ignores the status finds no stale pointer.
    if (!output)
        return static_cast<std::int32_t>(StartStatus::invalidArguments);
    return startTunnel(configurationJson, Tunnel::Callbacks{context, output, event, nullptr}, handle);
}

int32_t KorvelTunnelCoreWritePacket(void* handle, const uint8_t* packet, int32_t length, int32_t protocolFamily)
{
    if (!handle)
        return KORVEL_TUNNEL_CORE_REFUSED_ARGUMENT;
    return static_cast<Tunnel*>(handle)->writePacket(packet, length, protocolFamily);
}

int32_t KorvelTunnelCoreWritePackets(void* handle, const uint8_t* const* packets, const int32_t* lengths,
                                     const int32_t* protocolFamilies, int32_t count, int32_t* status)
{
    // The arrays may be null when count is 0, but status is required even then, because it is
    // passed on as a reference.
    if (!handle || !status || count < 0 || (count > 0 && (!packets || !lengths || !protocolFamilies)))
        return KORVEL_TUNNEL_CORE_REFUSED_ARGUMENT;
    return static_cast<Tunnel*>(handle)->writePackets(packets, lengths, protocolFamilies, count, *status);
}

int32_t KorvelTunnelCoreLendSlots(void* handle, int32_t wanted, uint8_t** slots, int32_t* capacity)
{
    // A request for 0 slots may leave slots null; capacity is still needed.
    if (!handle || !capacity || wanted < 0 || (wanted > 0 && !slots))
        return KORVEL_TUNNEL_CORE_REFUSED_ARGUMENT;
    return static_cast<Tunnel*>(handle)->lendSlots(wanted, slots, *capacity);
}

int32_t KorvelTunnelCoreReturnSlots(void* handle, const int32_t* lengths, const int32_t* protocolFamilies,
                                    int32_t count, int32_t* statuses)
{
    // Without a handle there is no tunnel whose slots could go back, so this is the one refusal
    // that returns early.
    if (!handle)
        return KORVEL_TUNNEL_CORE_REFUSED_ARGUMENT;
    // Refused or not, the lent slots go back: the other writers wait for them.
    const bool bad = count < 0 || (count > 0 && (!lengths || !protocolFamilies || !statuses));
    // A bad call is passed on with count 0, which puts every lent buffer beyond count and so sends
    // it back unused. The caller still gets the refusal, not the 0 packets taken.
    const int32_t taken =
        static_cast<Tunnel*>(handle)->returnSlots(lengths, protocolFamilies, bad ? 0 : count, statuses);
    return bad ? KORVEL_TUNNEL_CORE_REFUSED_ARGUMENT : taken;
}

void KorvelTunnelCoreStop(void* handle)
{
    // Ends the ownership that startTunnel gave away, so the handle must not be used afterwards or
    // stopped twice. Deleting null does nothing.
    delete static_cast<Tunnel*>(handle);
}

int32_t KorvelTunnelCoreCounters(void* handle, uint64_t* counters)
{
    // The array arrives without a length; the caller has to provide all four slots.
    if (!handle || !counters)
        return KORVEL_TUNNEL_CORE_REFUSED_ARGUMENT;
    static_cast<Tunnel*>(handle)->counters(counters);
    return 0;
}

int32_t KorvelTunnelCoreRequestMemorySnapshot(void* handle)
{
    if (!handle)
        return KORVEL_TUNNEL_CORE_REFUSED_ARGUMENT;
    return static_cast<Tunnel*>(handle)->requestMemorySnapshot();
}

int32_t KorvelTunnelCoreStartWithLentOutput(const char* configurationJson, void* context,
                                            KorvelTunnelCoreLentOutputCallback output,
                                            KorvelTunnelCoreEventCallback event, void** handle)
{
    if (!handle)
        return static_cast<std::int32_t>(StartStatus::invalidArguments);
    *handle = nullptr;
    if (!output)
        return static_cast<std::int32_t>(StartStatus::invalidArguments);
    return startTunnel(configurationJson, Tunnel::Callbacks{context, nullptr, event, output}, handle);
}

void KorvelTunnelCoreGiveBackOutput(void* batch)
{
    // The batch pointer alone identifies what comes back, so no tunnel handle is needed. Null is
    // ignored.
    if (batch)
        Tunnel::giveBack(batch);
}

#ifdef KORVEL_WG_TEST_HOOKS
// Test builds only: moves the tunnel's clock forward and waits for one timer pass.
__attribute__((visibility("default"))) void KorvelWireGuardCoreTestAdvanceClock(void* handle, int64_t milliseconds)
{
    static_cast<Tunnel*>(handle)->advanceClock(korvel::wg::Duration(milliseconds));
}
#endif
}
