// A loopback tunnel core for tests and benchmarks: every packet written to it comes back through the output
// callback from the core's own thread. Compile definitions select the misbehaving variants.
#include "core/KorvelTunnelCoreABI.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#define TESTCORE_EXPORT extern "C" __attribute__((visibility("default")))

#ifndef TESTCORE_ABI
#define TESTCORE_ABI 1
#endif
#ifndef TESTCORE_CAPABILITIES
#define TESTCORE_CAPABILITIES                                                                                          \
    (KORVEL_TUNNEL_CORE_CAPABILITY_AUTHENTICATED_CANARY | KORVEL_TUNNEL_CORE_CAPABILITY_WRITE_PACKETS)
#endif
#ifndef TESTCORE_START_RESULT
#define TESTCORE_START_RESULT 0
#endif
#ifndef TESTCORE_START_HANDLE
#define TESTCORE_START_HANDLE 1
#endif
#ifndef TESTCORE_WRITE_RESULT
#define TESTCORE_WRITE_RESULT 0
#endif
#ifndef TESTCORE_COUNTERS_RESULT
#define TESTCORE_COUNTERS_RESULT 0
#endif
// 0: no canary events; 1: attempt and success inside Start when the configuration asks for the canary.
#ifndef TESTCORE_CANARY
#define TESTCORE_CANARY 1
#endif

namespace {

constexpr std::size_t slotCount = 256;
constexpr std::size_t slotCapacity = 2048;

struct Slot {
    std::int32_t length;
    std::int32_t family;
    std::uint8_t bytes[slotCapacity];
};

struct Core {
    void* context = nullptr;
    KorvelTunnelCoreOutputCallback output = nullptr;
    KorvelTunnelCoreEventCallback event = nullptr;

    // Ring of packets waiting for the data-plane thread; head and tail only grow.
    std::mutex lock;
    std::condition_variable wake;
    Slot slots[slotCount];
    std::size_t head = 0;
    std::size_t tail = 0;
    bool stopping = false;
    bool sleeping = false;
    std::thread thread;

    std::atomic<std::uint64_t> packetsIn{0};
    std::atomic<std::uint64_t> packetsOut{0};
    std::atomic<std::uint64_t> bytesIn{0};
    std::atomic<std::uint64_t> bytesOut{0};

    void emit(const char* json)
    {
        if (event)
            event(context, json);
    }

    void run()
    {
        std::unique_lock guard(lock);
        for (;;) {
            while (head == tail && !stopping) {
                sleeping = true;
                wake.wait(guard);
                sleeping = false;
            }
            if (stopping)
                return;
            // Hand back everything queued; the slots stay ours until tail moves on.
            const std::size_t end = head;
            guard.unlock();
            for (std::size_t i = tail; i != end; ++i) {
                const Slot& slot = slots[i % slotCount];
                // Counted first, so a reader that saw the packet arrive also sees it counted.
                packetsOut.fetch_add(1, std::memory_order_relaxed);
                bytesOut.fetch_add(static_cast<std::uint64_t>(slot.length), std::memory_order_relaxed);
                if (output)
                    output(context, slot.bytes, slot.length, slot.family);
            }
            guard.lock();
            tail = end;
        }
    }
};

// Calls of the two write entry points, for tests that check which one the host used.
std::atomic<std::uint64_t> singleWriteCalls{0};
std::atomic<std::uint64_t> batchWriteCalls{0};

[[maybe_unused]] bool requiresCanary(const char* configurationJson)
{
    // The canary runs for data-plane schema 2; a plain text search is enough for a test double.
    const char* policy = std::strstr(configurationJson, "\"dataPlanePolicy\"");
    return policy && std::strstr(policy, "\"schemaVersion\":2");
}

#ifdef TESTCORE_START_LEAVES_THREAD
// A core that reports failure without a handle yet keeps a thread that calls back.
void leftoverThread(void* context, KorvelTunnelCoreOutputCallback output, KorvelTunnelCoreEventCallback event)
{
    static const std::uint8_t packet[20] = {0x45, 0, 0, 20};
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        event(context, "{\"event\":\"running\"}");
        output(context, packet, sizeof packet, KORVEL_TUNNEL_CORE_FAMILY_IPV4);
    }
}
#endif

} // namespace

TESTCORE_EXPORT int32_t KorvelTunnelCoreABI(void)
{
    return TESTCORE_ABI;
}

#ifndef TESTCORE_OMIT_CAPABILITIES
TESTCORE_EXPORT uint64_t KorvelTunnelCoreCapabilities(void)
{
    return TESTCORE_CAPABILITIES;
}
#endif

TESTCORE_EXPORT int32_t KorvelTunnelCoreStart(const char* configurationJson, void* context,
                                              KorvelTunnelCoreOutputCallback output,
                                              KorvelTunnelCoreEventCallback event, void** handle)
{
    if (!configurationJson || !handle)
        return -1;
#ifdef TESTCORE_START_LEAVES_THREAD
    std::thread(leftoverThread, context, output, event).detach();
    return TESTCORE_START_RESULT;
#else
    auto* core = new Core();
    core->context = context;
    core->output = output;
    core->event = event;
    core->emit("{\"event\":\"started\"}");
    if (TESTCORE_CANARY && requiresCanary(configurationJson)) {
        core->emit("{\"event\":\"authenticated-canary-attempt\",\"proof\":\"controlled-https-204-over-local-socks\"}");
        core->emit("{\"event\":\"authenticated-canary-success\",\"proof\":\"controlled-https-204-over-local-socks\"}");
    }
    core->thread = std::thread([core] { core->run(); });
    if (TESTCORE_START_HANDLE)
        *handle = core;
    // A start that fails without handing out its handle keeps running: the misbehaviour under test.
    return TESTCORE_START_RESULT;
#endif
}

namespace {

int32_t takePacket(Core* core, const uint8_t* packet, int32_t length, int32_t protocolFamily)
{
    if (!packet || length < 1)
        return -1;
#ifdef TESTCORE_REENTRANT
    // Breaks the contract: calls back on the writing thread.
    core->output(core->context, packet, length, protocolFamily);
    core->emit("{\"event\":\"running\"}");
#endif
    if (TESTCORE_WRITE_RESULT != 0)
        return TESTCORE_WRITE_RESULT;
    if (static_cast<std::size_t>(length) > slotCapacity)
        return -2;
    bool notify = false;
    {
        std::lock_guard guard(core->lock);
        if (core->head - core->tail == slotCount)
            return -3;
        Slot& slot = core->slots[core->head % slotCount];
        slot.length = length;
        slot.family = protocolFamily;
        std::memcpy(slot.bytes, packet, static_cast<std::size_t>(length));
        ++core->head;
        notify = core->sleeping;
    }
    if (notify)
        core->wake.notify_one();
    core->packetsIn.fetch_add(1, std::memory_order_relaxed);
    core->bytesIn.fetch_add(static_cast<std::uint64_t>(length), std::memory_order_relaxed);
    return 0;
}

} // namespace

TESTCORE_EXPORT int32_t KorvelTunnelCoreWritePacket(void* handle, const uint8_t* packet, int32_t length,
                                                    int32_t protocolFamily)
{
    auto* core = static_cast<Core*>(handle);
    if (!core)
        return -1;
    singleWriteCalls.fetch_add(1);
    return takePacket(core, packet, length, protocolFamily);
}

TESTCORE_EXPORT int32_t KorvelTunnelCoreWritePackets(void* handle, const uint8_t* const* packets,
                                                     const int32_t* lengths, const int32_t* protocolFamilies,
                                                     int32_t count, int32_t* status)
{
    auto* core = static_cast<Core*>(handle);
    if (!core || !status || count < 0)
        return -1;
    batchWriteCalls.fetch_add(1);
    *status = 0;
    for (int32_t i = 0; i < count; ++i) {
        if ((*status = takePacket(core, packets[i], lengths[i], protocolFamilies[i])) != 0)
            return i;
    }
    return count;
}

// Test hook beside the interface: how many calls each write entry point has had in this process.
TESTCORE_EXPORT void KorvelTestCoreWriteCalls(uint64_t* single, uint64_t* batch)
{
    *single = singleWriteCalls.load();
    *batch = batchWriteCalls.load();
}

TESTCORE_EXPORT void KorvelTunnelCoreStop(void* handle)
{
    auto* core = static_cast<Core*>(handle);
    if (!core)
        return;
    {
        std::lock_guard guard(core->lock);
        core->stopping = true;
    }
    core->wake.notify_one();
    if (core->thread.joinable())
        core->thread.join();
    core->emit("{\"event\":\"stopped\"}");
    delete core;
}

#ifndef TESTCORE_OMIT_COUNTERS
TESTCORE_EXPORT int32_t KorvelTunnelCoreCounters(void* handle, uint64_t* counters)
{
    auto* core = static_cast<Core*>(handle);
    if (!core || !counters)
        return -1;
    if (TESTCORE_COUNTERS_RESULT != 0)
        return TESTCORE_COUNTERS_RESULT;
    counters[0] = core->packetsIn.load();
    counters[1] = core->packetsOut.load();
    counters[2] = core->bytesIn.load();
    counters[3] = core->bytesOut.load();
    return 0;
}
#endif

#ifndef TESTCORE_OMIT_MEMORY_SNAPSHOT
TESTCORE_EXPORT int32_t KorvelTunnelCoreRequestMemorySnapshot(void* handle)
{
    auto* core = static_cast<Core*>(handle);
    if (!core)
        return -1;
    core->emit("{\"event\":\"memory-snapshot\",\"memory\":{\"goManagedBytes\":1048576,\"goGoroutines\":3,"
               "\"unlistedFigure\":7}}");
    return 0;
}
#endif
