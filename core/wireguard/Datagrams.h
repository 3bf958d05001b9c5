#pragma once

#include "core/wireguard/Crypto.h"
#include "core/wireguard/PageBuffer.h"
#include "core/wireguard/ReplayWindow.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::wg {

class CryptoPool;

// Socket buffers big enough that a burst at line rate is not dropped at the socket. The forced variants
// pass the system's limit when the process may; otherwise the kernel clamps to it.
inline constexpr int socketBufferBytes = 7 << 20;
void sizeSocketBuffers(int fd, int bytes = socketBufferBytes);

struct Datagram {
    const std::uint8_t* data;
    std::size_t size;
};

// Sends datagrams on a connected UDP socket in as few system calls as the kernel allows: many messages per
// sendmmsg, and a run of same-size datagrams as one segmented message while the kernel takes those.
class DatagramSender {
public:
    using SendFunction = int (*)(int fd, mmsghdr* messages, unsigned count, int flags);
    static constexpr std::size_t maxMessages = 64;
    static constexpr std::size_t maxSegments = 64;
    static constexpr std::size_t maxSegmentedBytes = 65000;
    // Most datagrams one send() call takes.
    static constexpr std::size_t maxDatagrams = 256;

    // Whether the kernel offers UDP segmentation on this socket.
    static bool kernelSegments(int fd);

    DatagramSender(int fd, bool segmenting, SendFunction sendFunction = nullptr);
    DatagramSender(const DatagramSender&) = delete;
    DatagramSender& operator=(const DatagramSender&) = delete;

    // Sends them in order and answers how many were lost to an error that retrying would not mend. A
    // refused segmented message turns segmentation off and goes again as single datagrams.
    std::size_t send(const Datagram* datagrams, std::size_t count);
    bool segmenting() const { return segmenting_; }
    std::uint64_t calls() const { return calls_; }

private:
    std::size_t sendSome(const Datagram* datagrams, std::size_t count, std::size_t& dropped);

    int fd_;
    bool segmenting_;
    SendFunction send_;
    std::uint64_t calls_ = 0;
    mmsghdr messages_[maxMessages];
    iovec iov_[maxDatagrams];
    std::size_t firstDatagram_[maxMessages];
    std::size_t segments_[maxMessages];
    alignas(cmsghdr) std::uint8_t control_[maxMessages][CMSG_SPACE(sizeof(std::uint16_t))];
};

// Receives from a connected UDP socket many datagrams per system call, coalesced by the kernel where it
// offers that, and hands them on one by one in arrival order. Buffers are allocated once.
class DatagramReceiver {
public:
    using Sink = void (*)(void* context, std::uint8_t* data, std::size_t size);
    static constexpr std::size_t bufferSize = 65536;

    // `coalesce`: ask the kernel to coalesce datagrams (it may refuse; see coalescing()).
    DatagramReceiver(int fd, std::size_t batch = 32, bool coalesce = true);

    // Reads what is waiting without blocking and hands each datagram to `sink`. Answers the number of
    // system-call messages read, 0 when nothing was waiting, -1 on an error of the socket.
    int receiveReady(Sink sink, void* context);
    bool coalescing() const { return coalescing_; }

private:
    int fd_;
    bool coalescing_ = false;
    std::size_t batch_;
    // A page is resident only once a datagram has been written into it, so buffers sized for coalesced
    // reads cost what the traffic fills, not 64 KiB each.
    PageBuffer buffers_;
    std::vector<mmsghdr> messages_;
    std::vector<iovec> iov_;
    std::vector<std::uint8_t> control_;
};

// A bounded queue of datagrams in slots allocated once, drained by its senders through a DatagramSender each:
// writers fill a slot and go on, and whatever queued while a send was in the kernel goes out in the next batch. A
// transport message may be queued in the clear with its key and counter: the pool's workers seal a batch in place
// while the first sender hands the batch before it to the kernel. Each datagram has a flow, and one flow's datagrams
// all go out on one sender in the order they were queued; different flows may pass each other. A writer waits while
// the queue is full.
class SendQueue {
public:
    // What the thread seals in a slot: the body after the 16-byte header, all but the tag's 16 bytes.
    struct Seal {
        Key key{};
        std::uint64_t counter = 0;
        bool wanted = false;
        // The sender is `flow % senders()`.
        std::uint32_t flow = 0;
    };

    // A slot is free again only once every sender has passed it, so no datagram leaves more than this many places
    // after the oldest one not sent yet: with a sender stalled, the peer's replay window still holds what the others
    // send meanwhile, at half of it for counters taken out of order by the writers.
    static constexpr std::size_t maxAhead = ReplayWindow::window / 2;
    // Senders for `processors` the process may use: one per two, at most four.
    static std::size_t sendersFor(unsigned processors);

    // `capacity` is held to maxAhead.
    SendQueue(int fd, std::size_t slotSize, std::size_t capacity, bool segmenting,
              DatagramSender::SendFunction sendFunction = nullptr);
    ~SendQueue();
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // Throws std::system_error when a thread cannot start.
    void start(std::size_t sealWorkers = 0, std::size_t senders = 1);
    // Sends what is queued and ends the threads.
    void stop();

    std::size_t slotSize() const { return slotSize_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t senders() const { return lanes_; }
    // `fill(index, slot, seal)` for each index below `count`, in order, all under one hold of the writers' lock:
    // it writes up to slotSize() bytes into the slot, may ask for it to be sealed, and answers how many bytes it
    // wrote (0: nothing to send for that index). So each flow's datagrams go out in the order the fills number them,
    // and a batch costs one lock and one wake-up of the thread, not one per datagram. A `barrier` goes out only after
    // every datagram queued before it, of any flow.
    template <typename Fill> void emplaceAll(std::size_t count, Fill&& fill, bool barrier = false)
    {
        std::lock_guard writer(writerMutex_);
        const std::uint64_t first = head_.load(std::memory_order_relaxed);
        std::uint64_t head = first;
        for (std::size_t i = 0; i < count; ++i) {
            if (head - tail_.load(std::memory_order_acquire) >= capacity_) {
                // What is filled goes out first: the room waited for comes from sending it.
                if (head != head_.load(std::memory_order_relaxed))
                    publish(head);
                if (!waitForSpace(head))
                    continue;
            }
            if (fillSlot(head % capacity_, i, fill, barrier))
                ++head;
        }
        if (head != head_.load(std::memory_order_relaxed))
            publish(head);
    }
    // Queued whole, as a barrier: a handshake message must not pass a datagram sealed under keys it replaces.
    void push(const std::uint8_t* data, std::size_t size);
    // Lends the next `count` slots (at most capacity()) and keeps the writers' lock until giveBack, which the same
    // thread calls next when it lent any: the caller writes a datagram's body straight into each, from `offset` bytes
    // into the slot. Answers how many it lent, fewer when the queue stopped while waiting for room; `bodies` gets where
    // each body goes.
    std::size_t lend(std::size_t count, std::size_t offset, std::uint8_t** bodies);
    std::size_t lent() const { return lent_; }
    // Hands back what lend lent: `fill(index, slot, seal)` for each lent slot in order, as emplaceAll's, with the body
    // in place. A slot it answers 0 for is not sent, and the ones after it move down into its place, so the queue
    // holds no gap. Releases the writers' lock.
    template <typename Fill> void giveBack(Fill&& fill)
    {
        std::lock_guard writer(writerMutex_, std::adopt_lock);
        std::uint64_t head = lentFrom_;
        for (std::size_t i = 0; i < lent_; ++i) {
            const std::size_t slot = head % capacity_;
            const std::size_t from = (lentFrom_ + i) % capacity_;
            if (from != slot)
                std::memmove(&slots_[slot * slotSize_], &slots_[from * slotSize_], slotSize_);
            if (fillSlot(slot, i, fill, false))
                ++head;
        }
        lent_ = 0;
        if (head != head_.load(std::memory_order_relaxed))
            publish(head);
    }

    // Datagrams lost to a send error.
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // Datagrams handed to the kernel, and system calls that took them.
    std::uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }
    std::uint64_t sendCalls() const { return sendCalls_.load(std::memory_order_relaxed); }
    // Times a writer waited for a free slot.
    std::uint64_t roomWaits() const { return roomWaits_.load(std::memory_order_relaxed); }
    bool segmenting() const { return senders_.front()->datagrams.segmenting(); }

private:
    struct Sender {
        Sender(int fd, bool segmenting, DatagramSender::SendFunction sendFunction)
            : datagrams(fd, segmenting, sendFunction), batch(DatagramSender::maxDatagrams)
        {
        }
        DatagramSender datagrams;
        std::vector<Datagram> batch;
        // Every slot below it that is this sender's has gone to the kernel.
        std::atomic<std::uint64_t> done{0};
        std::atomic<bool> sleeping{false};
        std::condition_variable work;
        std::thread thread;
    };

    // One slot as a fill asks for it; false when it has nothing to send.
    template <typename Fill> bool fillSlot(std::size_t slot, std::size_t index, Fill& fill, bool barrier)
    {
        Seal& seal = seals_[slot];
        seal.wanted = false;
        seal.flow = 0;
        const std::size_t size = fill(index, &slots_[slot * slotSize_], seal);
        if (size == 0) {
            wipe(seal.key);
            seal.wanted = false;
            return false;
        }
        sizes_[slot] = size;
        owners_[slot] = static_cast<std::uint8_t>(seal.flow % lanes_);
        barriers_[slot] = barrier;
        return true;
    }
    bool waitForSpace(std::uint64_t head);
    void publish(std::uint64_t head);
    // The first sender: seals each batch on the pool, sends its own share of the batch before, and hands the
    // batch on to the other senders.
    void run();
    void runSender(std::size_t index);
    void beginSealing(std::uint64_t tail, std::size_t count);
    // Hands [from, to), sealed, to the other senders.
    void handOver(std::uint64_t from, std::uint64_t to);
    // Sends sender `index`'s slots in [from, to) in order; answers where it stopped (before a barrier that waits
    // for the others).
    std::uint64_t sendOwn(std::size_t index, std::uint64_t from, std::uint64_t to);
    bool othersPassed(std::size_t index, std::uint64_t slot) const;
    void advanceTail(std::size_t index);

    struct SealJob {
        SendQueue* queue = nullptr;
        std::uint64_t tail = 0;
    };
    SealJob sealJob_; // the first sender's

    const int fd_;
    const DatagramSender::SendFunction sendFunction_;
    const std::size_t slotSize_;
    const std::size_t capacity_;
    std::size_t lanes_ = 1; // set before the threads start
    // A slot's pages are resident only once it has carried a datagram.
    PageBuffer slots_;
    std::vector<std::size_t> sizes_;
    std::vector<Seal> seals_;
    std::vector<std::uint8_t> owners_, barriers_;
    std::unique_ptr<CryptoPool> pool_;
    std::vector<std::unique_ptr<Sender>> senders_;

    std::mutex writerMutex_;
    std::atomic<std::uint64_t> head_{0}; // written under writerMutex_
    std::uint64_t lentFrom_ = 0;         // under writerMutex_: the first slot lent, and how many
    std::size_t lent_ = 0;
    std::atomic<std::uint64_t> sealed_{0}; // slots below it are sealed and handed over; written by the first sender
    std::atomic<std::uint64_t> tail_{0};   // the least of the senders' done
    std::mutex waitMutex_;
    std::condition_variable workCv_, spaceCv_;
    std::atomic<bool> threadSleeping_{false};
    std::atomic<bool> barrierWaiting_{false}; // the first sender sleeps until the others pass its barrier
    std::atomic<bool> writerWaiting_{false};
    bool stopping_ = false;  // under waitMutex_
    bool handedAll_ = false; // under waitMutex_: the first sender has ended, nothing more is handed over
    std::atomic<std::uint64_t> dropped_{0}, sent_{0}, sendCalls_{0}, roomWaits_{0};
};

} // namespace korvel::wg
