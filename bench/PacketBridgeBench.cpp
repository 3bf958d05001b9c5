// 1280-byte IPv4 packets through the signed-artifact bridge into the loopback test core and back through the
// core's output callback, measured beside a loop that only copies the same bytes.
#include "bench/Allocations.h"
#include "extension/core/SignedArtifactTunnelPacketBridge.h"
#include "tests/testsupport/TunnelConfigurationFixtures.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

using namespace korvel;

constexpr std::size_t packetSize = 1280;
constexpr std::size_t batchSize = 128;

// Stands in for the TUN device: copies each packet into a buffer it keeps.
class CopyingFlow : public platform::PacketTunnelFlow {
public:
    // The handler is dropped, so this flow never supplies packets; the benchmark hands its batches
    // to the bridge directly.
    void readPackets(ReadHandler) override {}
    bool writePackets(const std::vector<Bytes>& packets, const std::vector<std::int32_t>&) override
    {
        // Goes through the single-packet path, so a batch of 128 raises the count by 128 whichever
        // way packets are delivered.
        for (const Bytes& p : packets)
            writePacket(p, 2);
        return true;
    }
    bool writePacket(std::span<const std::uint8_t> packet, std::int32_t) override
    {
        // Each packet overwrites the last from the start of the buffer, and the length is capped
        // at 65536 bytes.
        std::memcpy(buffer_, packet.data(), std::min(packet.size(), sizeof buffer_));
        // Counted only after the copy: the release here pairs with the acquire loads in the round
        // trip, so a thread that sees the new count also sees the copy finished.
        received.fetch_add(1, std::memory_order_release);
        return true;
    }
    std::atomic<std::uint64_t> received{0};

private:
    std::uint8_t buffer_[65536];
};

std::vector<Bytes> packetBatch()
{
    std::vector<Bytes> batch(batchSize, Bytes(packetSize, 0x5A));
    // 0x45 marks IPv4 (high half 4) with a header of five 32-bit words, 20 bytes. The remaining
    // bytes keep the 0x5A filler.
    for (Bytes& p : batch)
        p[0] = 0x45;
    return batch;
}

// The bare baseline: the same bytes copied once per packet. The sink escapes, so the copies cannot be dropped.
double copyLoopPacketsPerSecond(const std::vector<Bytes>& batch, std::uint64_t packets)
{
    static std::uint8_t sink[packetSize];
    const auto begin = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < packets; ++i) {
        // The index wraps through the batch, so packet 130 copies entry 2 and the source memory
        // matches what the bridge is given. The batch must not be empty.
        std::memcpy(sink, batch[i % batch.size()].data(), packetSize);
        benchmark::DoNotOptimize(sink);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
    return static_cast<double>(packets) / elapsed.count();
}

void BM_CopyLoop(benchmark::State& state)
{
    const auto batch = packetBatch();
    std::uint8_t sink[packetSize];
    std::uint64_t packets = 0;
    for (auto _ : state) {
        for (const Bytes& p : batch) {
            std::memcpy(sink, p.data(), packetSize);
            benchmark::DoNotOptimize(sink);
        }
        packets += batch.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
}
BENCHMARK(BM_CopyLoop);

void BM_SignedArtifactBridgeLoopback(benchmark::State& state)
{
    const std::string core = std::string(KORVEL_TEST_CORE_DIR) + "/loopback/KorvelWireGuardCore";
    auto flow = std::make_shared<CopyingFlow>();
    TunnelCoreArtifact artifact{"korvel-bench-core", "1", std::string(64, 'a'), "reviewed-oss-wireguard",
                                "BSD-3-Clause",      true};
    SignedArtifactTunnelPacketBridge bridge(artifact, std::nullopt, ReviewSafeWireGuardIdentityStore::shared(),
                                            std::nullopt, [core](const TunnelCoreArtifact&) {
                                                return NativeTunnelCoreSymbols::open({core, core, nullptr});
                                            });
    bridge.start(fixtures::tunnelConfiguration(fixtures::TunnelFixtureLane::wireGuard), flow);
    const auto batch = packetBatch();
    const std::vector<std::int32_t> protocols(batch.size(), 2);

    // Sends one batch and spins until the flow has counted that many more packets. The target is
    // taken before the write because packets may arrive while it runs; taken afterwards, it would
    // include them and the wait would not end. After 2048 packets the next target is 2176.
    auto roundTrip = [&] {
        const std::uint64_t target = flow->received.load(std::memory_order_acquire) + batch.size();
        bridge.writePackets(batch, protocols);
        while (flow->received.load(std::memory_order_acquire) < target) {
        }
    };
    // Sends 2048 packets before measuring, so that first-use allocations and setup stay out of the
    // figures.
    for (int i = 0; i < 16; ++i)
        roundTrip();

    const std::uint64_t allocationsBefore = korvel::bench::allocationsSoFar();
    std::uint64_t packets = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        roundTrip();
        packets += batch.size();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
    // Read before the bridge stops, so teardown is not counted. The counter covers the whole
    // process, so allocations on other threads count too.
    const std::uint64_t allocationsDuring = korvel::bench::allocationsSoFar() - allocationsBefore;
    bridge.stop();

    const double bridgeRate = static_cast<double>(packets) / elapsed.count();
    // Copies as many packets as the bridge carried, after it has stopped, so the two do not
    // compete for the processor.
    const double copyRate = copyLoopPacketsPerSecond(batch, packets);
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.counters["packets_per_s"] = bridgeRate;
    state.counters["copy_packets_per_s"] = copyRate;
    // Below 1 means slower than plain copying: 2 million packets per second against 8 million
    // gives 0.25.
    state.counters["ratio_to_copy"] = bridgeRate / copyRate;
    // One allocation per batch would show as 1/128, about 0.008.
    state.counters["allocs_per_packet"] = static_cast<double>(allocationsDuring) / static_cast<double>(packets);
}
// Wall time makes the reported item rate agree with the steady-clock rate computed above, instead
// of resting on the calling thread's CPU time.
BENCHMARK(BM_SignedArtifactBridgeLoopback)->UseRealTime();

} // namespace
