// The TUN device's offload work on one 64 KB TCP super-packet: cutting it into segments with their checksums (the
// upload's reader) and joining those segments back into one (the download's writers), each against copying the
// same frame once, in alternating rounds. The cut runs twice: into the buffers a reader keeps from read to read,
// and into new ones each time, as every read once did.
#include "bench/Allocations.h"
#include "bench/Rounds.h"
#include "platform/tunnelhost/TunOffload.h"

#include <cstring>

namespace {

namespace offload = korvel::platform::tunoffload;

constexpr std::size_t superPayload = 65000 - 40;
constexpr std::uint16_t segmentPayload = 1368; // an MTU of 1420 less the IPv4 and TCP headers and two of options

// A TCP/IPv4 frame as the kernel hands it over: the virtio header asks for cuts of `segmentPayload` bytes and for
// the checksums; `flags` are the TCP flags.
std::vector<std::uint8_t> superFrame(std::uint8_t flags)
{
    std::vector<std::uint8_t> frame(offload::kVirtioHeaderSize + 40 + superPayload);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(i * 131 + 7);
    offload::VirtioHeader header;
    header.flags = offload::kNeedsChecksum;
    header.gsoType = offload::kGsoTcpV4;
    header.headerLength = 40;
    header.gsoSize = segmentPayload;
    header.checksumStart = 20;
    header.checksumOffset = 16;
    offload::encodeHeader(header, frame.data());
    std::uint8_t* ip = frame.data() + offload::kVirtioHeaderSize;
    // clang-format off
    // Version and length, total length, id, don't fragment, time to live, TCP, no checksum yet, 10.0.0.1 to 10.0.0.2.
    const std::uint8_t ipHeader[20] = {0x45, 0, (40 + superPayload) >> 8, (40 + superPayload) & 0xff, 0, 1, 0x40, 0,
                                       64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    // clang-format on
    std::memcpy(ip, ipHeader, sizeof ipHeader);
    std::uint8_t* tcp = ip + 20;
    tcp[12] = 5 << 4;
    tcp[13] = flags;
    return frame;
}

struct CountingWriter : offload::FrameWriter {
    std::size_t frames = 0;
    std::size_t bytes = 0;
    void writeFrame(const offload::VirtioHeader&, std::span<const std::uint8_t> packet) override
    {
        ++frames;
        bytes += packet.size();
    }
};

void BM_TunOffloadRounds(benchmark::State& state)
{
    const std::vector<std::uint8_t> frame = superFrame(0x18);
    // Segments of ACK alone, so all of them join.
    korvel::platform::PacketBatch joinable;
    if (!offload::splitFrame(superFrame(0x10), joinable))
        return state.SkipWithError("the frame was not cut");
    const std::vector<korvel::Bytes>& segments = joinable.packets();
    const std::size_t expected = (superPayload + segmentPayload - 1) / segmentPayload;
    std::vector<std::uint8_t> copy(frame.size());
    // The cut into a batch, with the allocations it made; the kept batch's buffers are made before the rounds.
    struct Cuts {
        std::uint64_t frames = 0, allocations = 0;
    } kept, fresh;
    const auto cutInto = [&](korvel::platform::PacketBatch& batch, Cuts& cuts) {
        const std::uint64_t before = korvel::bench::allocationsSoFar();
        batch.clear();
        const bool whole = offload::splitFrame(frame, batch) && batch.size() == expected;
        cuts.allocations += korvel::bench::allocationsSoFar() - before;
        cuts.frames += 1;
        return whole;
    };
    korvel::platform::PacketBatch cut;
    Cuts warmUp;
    // Twice: the first makes the buffers, the second the list of spares they go back to.
    cutInto(cut, warmUp);
    cutInto(cut, warmUp);
    offload::Coalescer coalescer;
    CountingWriter writer;
    const std::vector<korvel::bench::RoundForm> forms = {
        {"copy",
         [&](int) {
             std::memcpy(copy.data(), frame.data(), frame.size());
             benchmark::DoNotOptimize(copy.data());
             return true;
         }},
        {"cut", [&](int) { return cutInto(cut, kept); }},
        {"cut_new_buffers",
         [&](int) {
             korvel::platform::PacketBatch made;
             return cutInto(made, fresh);
         }},
        {"join",
         [&](int) {
             writer = {};
             for (const korvel::Bytes& segment : segments)
                 coalescer.add(segment, writer);
             coalescer.flush(writer);
             return writer.frames == 1 && writer.bytes == 40 + superPayload;
         }},
    };
    korvel::bench::runRounds(state, forms, 200);
    state.counters["segments"] = static_cast<double>(expected);
    const auto perSegment = [&](const Cuts& cuts) {
        return cuts.frames ? static_cast<double>(cuts.allocations) / static_cast<double>(cuts.frames * expected) : 0.0;
    };
    state.counters["allocs_per_segment_cut"] = perSegment(kept);
    state.counters["allocs_per_segment_cut_new_buffers"] = perSegment(fresh);
}
BENCHMARK(BM_TunOffloadRounds)->Iterations(15)->Unit(benchmark::kMillisecond);

} // namespace
