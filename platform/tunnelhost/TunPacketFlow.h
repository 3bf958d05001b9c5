#pragma once

#include "platform/tunnelhost/PacketTunnelFlow.h"
#include "platform/tunnelhost/TunDevice.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace korvel::platform {

// A read of one device queue: the packets read whole, then at most one segment left for whoever takes the batch
// to cut (readAvailable's `uncut`).
class TunReadBatch : public ReadBatch {
public:
    PacketBatch whole;
    std::vector<std::int32_t> families;
    tunoffload::FrameCut uncut;
    bool uncutPending = false;

    std::size_t size() const override { return whole.size() + (uncutPending ? uncut.count() : 0); }
    std::vector<Bytes>& packets() override;
    std::vector<std::int32_t>& protocols() override;
    std::size_t place(std::size_t index, std::uint8_t* into, std::size_t capacity, std::int32_t& family) override;

private:
    std::int32_t uncutFamily() const;
};

// The packet flow of a TUN device: per device queue, a reader thread waits for an armed read and a readable
// queue, reads a batch and hands it to the handler on that thread. Packets that are not IPv4 or IPv6 are dropped.
// Writes from any number of threads are queued and wait neither for the device nor the readers' arming: each packet
// goes to the writer of its flow's queue (so a flow stays in order), whose thread takes everything queued at
// each wake-up and hands it to the device (a lent packet straight from its lender's bytes, given back once
// written), joining the TCP segments of a flow where the device takes them joined,
// so the kernel's stack sees one large segment instead of many. With several queues the stack takes in the
// flows on several threads at once.
//
// Reading is one-shot per queue: readPackets from inside a handler arms that handler's queue again, from any
// other thread it arms every queue, so the handler may run on several reader threads at once. readPacketsAgain
// from inside a handler arms its queue with that handler once it returns, unless another was armed since.
class TunPacketFlow : public PacketTunnelFlow {
public:
    static constexpr std::size_t kBatchSize = 64;
    // Bytes of packets (each with two bytes of length, lent or copied) one writer's queue holds. A write that does
    // not fit waits
    // until the writer has taken the queue: the one who writes (the core's receiving thread) reads no more from
    // its socket meanwhile, and the senders see the tunnel's pace there instead of packets refused here.
    static constexpr std::size_t kWriteQueueBytes = 512 << 10;

    explicit TunPacketFlow(std::shared_ptr<TunDevice> device);
    ~TunPacketFlow() override;

    void readPackets(ReadHandler handler) override;
    void readBatches(BatchHandler handler) override;
    bool readPacketsAgain() override;
    bool writePackets(const std::vector<Bytes>& packets, const std::vector<std::int32_t>& protocols) override;
    bool writePacket(std::span<const std::uint8_t> packet, std::int32_t protocolFamily) override;
    // Takes each writer's share of the batch under one hold of its lock and one wake-up; each writer that took some
    // gives the loan back once it has handed them to the device (or dropped them when the flow ends).
    LentWrite writeLentPackets(std::span<const LentPacket> packets, const PacketLoan& loan) override;

    // Writes refused because the flow was closing while they waited for room; 0 while it is open.
    std::uint64_t writeQueueDrops() const;
    // Writes that waited for room in a full queue.
    std::uint64_t writeQueueWaits() const;
    // Times a write took a writer's queue lock: once a packet, or once a writer's share of a lent batch.
    std::uint64_t writeQueueLocks() const;
    // The writer a packet goes to: the same for every packet of one flow (addresses, protocol and ports).
    static std::size_t writerOf(std::span<const std::uint8_t> packet, std::size_t writers);

    // Ends the reader and writer threads (waits for them unless called from a read handler) and closes the
    // device, which removes the interface. Later reads are ignored and writes fail.
    void close();
    // Ends the reader and writer threads like close() but leaves the device open, for another flow over it (the
    // next run of a region switch); what waits in the write queues is dropped, what the kernel queued for reading
    // stays for the next flow. False, changing nothing, from inside a read handler (its threads cannot be waited
    // for there) or once closed.
    bool detach();

private:
    // One writer's queue: records of a two-byte length and the packet, made once at its full size and left
    // uninitialised, so only as much of it is resident as the queue has ever held.
    struct WriteQueue {
        std::mutex lock;
        std::condition_variable queued, room;
        std::unique_ptr<std::uint8_t[]> pending;
        std::size_t pendingLength = 0;
        // What the bound counts of it: a lent packet as much as a copied one, though only its record is here.
        std::size_t pendingBytes = 0;
        bool writerWaiting = false;
        std::size_t roomWaiting = 0;
        bool stopped = false;
        std::uint64_t drops = 0, waits = 0, locks = 0;
    };
    // Shared with the threads, so a flow released from inside its own read handler stays sound.
    struct State {
        std::shared_ptr<TunDevice> device;
        // Writers share it; close() takes it alone, so the descriptor never goes in the middle of a write.
        std::shared_mutex deviceLock;
        bool writable = true; // under deviceLock
        std::mutex mutex;
        std::condition_variable armed;
        std::vector<std::optional<BatchHandler>> handlers; // per queue, under mutex
        bool closed = false;
        int wakeFd = -1;
        std::vector<std::unique_ptr<WriteQueue>> queues;
        ~State();
    };
    // Stops the threads and waits for the writers; true when the readers were waited for too.
    bool endThreads();
    static void run(const std::shared_ptr<State>& state, std::size_t queue);
    static void runWriter(const std::shared_ptr<State>& state, std::size_t queue);
    // Queues the packet for its flow's writer, waiting for room; false when it is refused.
    bool enqueue(std::span<const std::uint8_t> packet);
    std::uint64_t sumOverQueues(std::uint64_t WriteQueue::*counter) const;
    // Waits, under the queue's lock, until `bytes` more of the bound and `records` more of the buffer fit, or the
    // queue stopped.
    static void waitForRoom(WriteQueue& queue, std::unique_lock<std::mutex>& lock, std::size_t bytes,
                            std::size_t records);

    std::shared_ptr<State> state_;
    std::vector<std::thread> readers_;
    std::vector<std::thread> writers_;
};

} // namespace korvel::platform
