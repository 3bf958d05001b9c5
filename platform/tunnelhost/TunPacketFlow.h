#pragma once

#include "platform/tunnelhost/PacketTunnelFlow.h"
#include "platform/tunnelhost/TunDevice.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

namespace korvel::platform {

// The packet flow of a TUN device: a reader thread waits for an armed read and a readable device, reads a
// batch and hands it to the handler on that thread. Packets that are not IPv4 or IPv6 are dropped. Writes
// from any number of threads are queued and never wait for the device or the reader's arming: a writer thread
// takes everything queued at each wake-up and hands it to the device, joining the TCP segments of a flow where
// the device takes them joined, so the kernel's stack sees one large segment instead of many.
class TunPacketFlow : public PacketTunnelFlow {
public:
    static constexpr std::size_t kBatchSize = 64;
    // Bytes of packets (each with two bytes of length) the write queue holds; a write that does not fit is
    // refused as a full device queue would refuse it. Refused, not held back: holding the core's thread moves
    // the queue into the socket's far larger buffer, and the flows inside, left without the loss that tells
    // them to slow down, fill it and carry less (measured by the tunnel benchmark).
    static constexpr std::size_t kWriteQueueBytes = 512 << 10;

    explicit TunPacketFlow(std::shared_ptr<TunDevice> device);
    ~TunPacketFlow() override;

    void readPackets(ReadHandler handler) override;
    bool writePackets(const std::vector<Bytes>& packets, const std::vector<std::int32_t>& protocols) override;
    bool writePacket(std::span<const std::uint8_t> packet, std::int32_t protocolFamily) override;

    // Writes refused because the queue was full.
    std::uint64_t writeQueueDrops() const;

    // Ends the reader and writer threads (waits for it unless called from a read handler) and closes the device, which
    // removes the interface. Later reads are ignored and writes fail.
    void close();

private:
    // Shared with the reader thread, so a flow released from inside its own read handler stays sound.
    struct State {
        std::shared_ptr<TunDevice> device;
        // Writers share it; close() takes it alone, so the descriptor never goes in the middle of a write.
        std::shared_mutex deviceLock;
        bool writable = true; // under deviceLock
        std::mutex mutex;
        std::condition_variable armed;
        std::optional<ReadHandler> handler;
        bool closed = false;
        int wakeFd = -1;
        // The write queue: records of a two-byte length and the packet, made once at its full size and left
        // uninitialised, so only as much of it is resident as the queue has ever held.
        std::mutex queueLock;
        std::condition_variable queued;
        std::unique_ptr<std::uint8_t[]> pending;
        std::size_t pendingLength = 0;
        bool writerWaiting = false;
        bool writerStopped = false;
        std::uint64_t queueDrops = 0;
        ~State();
    };
    static void run(const std::shared_ptr<State>& state);
    static void runWriter(const std::shared_ptr<State>& state);
    // Queues the packets after checking each; false, with none queued, when one is refused.
    bool enqueue(std::span<const std::span<const std::uint8_t>> packets);

    std::shared_ptr<State> state_;
    std::thread reader_;
    std::thread writer_;
};

} // namespace korvel::platform
