// Reads from a TUN device as the tunnel host's readers make them: 64 UDP datagrams of 1,392 bytes sent into the
// device, then read back in one batch. Into one batch kept from read to read, against a batch made anew for each
// read (every packet in a new buffer, as every read once did), in alternating rounds; ns per packet (the thread's
// CPU time, the send included), heap allocations per packet and the copies of each packet the process made
// (bytes copied over the packets' bytes; the kernel's copy out of its queue is not one of them). Then the same
// datagrams through the tunnel host's packet flow, to a read handler that asks for the next batch as the
// provider's does: heap allocations per batch, the reader thread's included. The device lives in a network
// namespace of the benchmark's own thread, so nothing leaves it.
#include "bench/Allocations.h"
#include "platform/tunnelhost/TunDevice.h"
#include "platform/tunnelhost/TunPacketFlow.h"
#include "tests/core/PeerNamespace.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using korvel::Bytes;
using korvel::platform::PacketBatch;
using korvel::platform::PacketTunnelFlow;
using korvel::platform::TunDevice;
using korvel::platform::TunPacketFlow;

constexpr const char* kDevice = "kvbenchrd0";
constexpr std::size_t kPackets = 64;
constexpr std::size_t kPayload = 1392;
// The datagram as the device reads it: its IPv4 and UDP headers before the payload.
constexpr std::size_t kPacketSize = kPayload + 28;
constexpr int kFlowRounds = 200;
constexpr int kReadsPerRound = 100;
constexpr int kRounds = 15;

double threadNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

struct Figures {
    std::string error;
    // Per form (kept, new buffers): median ns per packet over the rounds, allocations per packet over all.
    double ns[2] = {0, 0};
    double allocations[2] = {0, 0};
    double copies[2] = {0, 0};
    double flowAllocationsPerBatch = 0;
    double flowPacketsPerBatch = 0;
    bool offloaded = false;
};

class Sender {
public:
    Sender()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        ::inet_pton(AF_INET, "10.97.0.2", &to.sin_addr);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
        payload_.assign(kPayload, 0x5a);
        for (std::size_t i = 0; i < kPackets; ++i) {
            parts_[i] = {payload_.data(), payload_.size()};
            messages_[i] = {};
            messages_[i].msg_hdr.msg_iov = &parts_[i];
            messages_[i].msg_hdr.msg_iovlen = 1;
        }
    }
    ~Sender()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ready() const { return connected_; }
    bool send() { return ::sendmmsg(fd_, messages_, kPackets, 0) == static_cast<int>(kPackets); }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::vector<std::uint8_t> payload_;
    iovec parts_[kPackets];
    mmsghdr messages_[kPackets];
};

// One read of everything the send put in, into `batch`; false when packets went missing.
bool readAll(TunDevice& device, PacketBatch& batch)
{
    device.readAvailable(batch, kPackets);
    return batch.size() == kPackets;
}

// The flow's batches as the provider takes them: the handler holds the reader's state and the flow weakly and
// asks for the next batch from inside.
struct FlowReads {
    std::atomic<std::size_t> packets{0};
    std::atomic<std::size_t> batches{0};
};

void armFlowRead(const std::weak_ptr<FlowReads>& weakReads, const std::weak_ptr<PacketTunnelFlow>& weakFlow);

void onFlowBatch(const std::weak_ptr<FlowReads>& weakReads, const std::weak_ptr<PacketTunnelFlow>& weakFlow,
                 const std::vector<Bytes>& packets)
{
    const auto reads = weakReads.lock();
    if (!reads)
        return;
    reads->packets += packets.size();
    reads->batches += 1;
    const auto flow = weakFlow.lock();
    if (flow && !flow->readPacketsAgain())
        armFlowRead(weakReads, weakFlow);
}

void armFlowRead(const std::weak_ptr<FlowReads>& weakReads, const std::weak_ptr<PacketTunnelFlow>& weakFlow)
{
    if (const auto flow = weakFlow.lock())
        flow->readPackets([weakReads, weakFlow](std::vector<Bytes>& packets, std::vector<std::int32_t>&) {
            onFlowBatch(weakReads, weakFlow, packets);
        });
}

// The flow over the device (which it closes at the end); an error, or empty.
std::string measureFlow(const std::shared_ptr<TunDevice>& device, Sender& sender, Figures& figures)
{
    auto flow = std::make_shared<TunPacketFlow>(device);
    auto reads = std::make_shared<FlowReads>();
    armFlowRead(reads, flow);
    const auto waitFor = [&](std::size_t packets) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (reads->packets.load() < packets) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    };
    // The reader's batch and the flow's first arming grow their buffers before the count starts.
    for (int i = 0; i < 2; ++i)
        if (!sender.send() || !waitFor((i + 1) * kPackets))
            return "the flow's first reads";
    const std::size_t packetsBefore = reads->packets.load();
    const std::size_t batchesBefore = reads->batches.load();
    const std::uint64_t allocationsBefore = korvel::bench::allocationsSoFar();
    for (int round = 0; round < kFlowRounds; ++round)
        if (!sender.send() || !waitFor(packetsBefore + (round + 1) * kPackets))
            return "packets went missing between the send and the flow's handler";
    const std::uint64_t allocations = korvel::bench::allocationsSoFar() - allocationsBefore;
    const auto batches = static_cast<double>(reads->batches.load() - batchesBefore);
    figures.flowAllocationsPerBatch = static_cast<double>(allocations) / batches;
    figures.flowPacketsPerBatch = static_cast<double>(reads->packets.load() - packetsBefore) / batches;
    flow->close();
    return {};
}

Figures measure()
{
    Figures figures;
    if (::unshare(CLONE_NEWNET) != 0)
        return {"skip: no network namespace of its own (needs CAP_SYS_ADMIN)"};
    std::shared_ptr<TunDevice> device;
    try {
        device = std::make_shared<TunDevice>(kDevice);
    } catch (const std::exception& error) {
        return {std::string("tun device: ") + error.what()};
    }
    figures.offloaded = device->offloaded();
    using korvel::wg::test::runCommand;
    // No IPv6 address: the kernel's own solicitations would land in the reads.
    if (runCommand({"ip", "link", "set", kDevice, "addrgenmode", "none"}) != 0 ||
        runCommand({"ip", "address", "add", "10.97.0.1/24", "dev", kDevice}) != 0 ||
        runCommand({"ip", "link", "set", kDevice, "up"}) != 0)
        return {"configuring the device"};
    Sender sender;
    if (!sender.ready())
        return {"udp socket"};

    // The kept batch's buffers are made by its first read and the list of spares by its second, before the rounds.
    PacketBatch kept;
    for (int i = 0; i < 2; ++i)
        if (!sender.send() || !readAll(*device, kept))
            return {"the first reads"};
    std::vector<double> perPacket[2];
    for (auto& values : perPacket)
        values.reserve(kRounds);
    std::uint64_t allocations[2] = {0, 0};
    std::uint64_t copied[2] = {0, 0};
    for (int round = 0; round < kRounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const int form = (turn + round) % 2;
            const std::uint64_t allocationsBefore = korvel::bench::allocationsSoFar();
            const std::uint64_t copiedBefore = korvel::bench::bytesCopiedOnThisThread();
            const double began = threadNanoseconds();
            for (int i = 0; i < kReadsPerRound; ++i) {
                if (!sender.send())
                    return {"sendmmsg"};
                bool whole = false;
                if (form == 0) {
                    whole = readAll(*device, kept);
                } else {
                    PacketBatch fresh;
                    whole = readAll(*device, fresh);
                }
                if (!whole)
                    return {"packets went missing between the send and the read"};
            }
            perPacket[form].push_back((threadNanoseconds() - began) / (kReadsPerRound * kPackets));
            allocations[form] += korvel::bench::allocationsSoFar() - allocationsBefore;
            copied[form] += korvel::bench::bytesCopiedOnThisThread() - copiedBefore;
        }
    }
    for (int form = 0; form < 2; ++form) {
        auto& values = perPacket[form];
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
        figures.ns[form] = values[values.size() / 2];
        const auto packets = static_cast<double>(kRounds * kReadsPerRound * kPackets);
        figures.allocations[form] = static_cast<double>(allocations[form]) / packets;
        figures.copies[form] = static_cast<double>(copied[form]) / (packets * kPacketSize);
    }
    if (const auto error = measureFlow(device, sender, figures); !error.empty())
        return {error};
    return figures;
}

void BM_TunReadRounds(benchmark::State& state)
{
    Figures figures;
    for (auto _ : state) {
        // A thread of its own: the namespace it enters stays with it, not with the benchmark's thread.
        std::thread([&] { figures = measure(); }).join();
    }
    if (!figures.error.empty())
        return state.SkipWithError(figures.error.c_str());
    state.counters["ns_kept"] = figures.ns[0];
    state.counters["ns_new_buffers"] = figures.ns[1];
    state.counters["x_new_buffers"] = figures.ns[0] > 0 ? figures.ns[1] / figures.ns[0] : 0;
    state.counters["allocs_per_packet_kept"] = figures.allocations[0];
    state.counters["allocs_per_packet_new_buffers"] = figures.allocations[1];
    state.counters["copies_per_packet_kept"] = figures.copies[0];
    state.counters["copies_per_packet_new_buffers"] = figures.copies[1];
    state.counters["allocs_per_batch_flow"] = figures.flowAllocationsPerBatch;
    state.counters["packets_per_batch_flow"] = figures.flowPacketsPerBatch;
    state.counters["offloaded"] = figures.offloaded ? 1 : 0;
}
BENCHMARK(BM_TunReadRounds)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
