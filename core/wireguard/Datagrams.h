#pragma once

#include "core/wireguard/Crypto.h"
#include "core/wireguard/PageBuffer.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

// A bounded queue of datagrams in slots allocated once, drained by its own thread through a
// DatagramSender: writers fill a slot and go on, and whatever queued while a send was in the kernel goes
// out in the next batch. A transport message may be queued in the clear with its key and counter: the
// pool's workers seal a batch in place while the thread hands the batch before it to the kernel. A writer waits
// while the queue is full.
class SendQueue {
public:
    // What the thread seals in a slot: the body after the 16-byte header, all but the tag's 16 bytes.
    struct Seal {
        Key key{};
        std::uint64_t counter = 0;
        bool wanted = false;
    };

    SendQueue(int fd, std::size_t slotSize, std::size_t capacity, bool segmenting,
              DatagramSender::SendFunction sendFunction = nullptr);
    ~SendQueue();
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // Throws std::system_error when a thread cannot start.
    void start(std::size_t sealWorkers = 0);
    // Sends what is queued and ends the thread.
    void stop();

    std::size_t slotSize() const { return slotSize_; }
    // `fill(index, slot, seal)` for each index below `count`, in order, all under one hold of the writers' lock:
    // it writes up to slotSize() bytes into the slot, may ask for it to be sealed, and answers how many bytes it
    // wrote (0: nothing to send for that index). So what the fills number goes out in that order, and a batch costs
    // one lock and one wake-up of the thread, not one per datagram.
    template <typename Fill> void emplaceAll(std::size_t count, Fill&& fill)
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
            const std::size_t slot = head % capacity_;
            Seal& seal = seals_[slot];
            seal.wanted = false;
            const std::size_t size = fill(i, &slots_[slot * slotSize_], seal);
            if (size == 0) {
                wipe(seal.key);
                seal.wanted = false;
                continue;
            }
            sizes_[slot] = size;
            ++head;
        }
        if (head != head_.load(std::memory_order_relaxed))
            publish(head);
    }
    void push(const std::uint8_t* data, std::size_t size);

    // Datagrams lost to a send error.
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // Datagrams handed to the kernel, and system calls that took them.
    std::uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }
    std::uint64_t sendCalls() const { return sendCalls_.load(std::memory_order_relaxed); }
    bool segmenting() const { return sender_.segmenting(); }

private:
    bool waitForSpace(std::uint64_t head);
    void publish(std::uint64_t head);
    void run();
    void beginSealing(std::uint64_t tail, std::size_t count);
    void sendSealed(std::uint64_t tail, std::size_t count);

    struct SealJob {
        SendQueue* queue = nullptr;
        std::uint64_t tail = 0;
    };
    SealJob sealJob_; // the send thread's

    const std::size_t slotSize_;
    const std::size_t capacity_;
    // A slot's pages are resident only once it has carried a datagram.
    PageBuffer slots_;
    std::vector<std::size_t> sizes_;
    std::vector<Seal> seals_;
    std::vector<Datagram> batch_;
    std::unique_ptr<CryptoPool> pool_;
    DatagramSender sender_;

    std::mutex writerMutex_;
    std::atomic<std::uint64_t> head_{0}; // written under writerMutex_
    std::atomic<std::uint64_t> tail_{0}; // written by the thread
    std::mutex waitMutex_;
    std::condition_variable workCv_, spaceCv_;
    std::atomic<bool> threadSleeping_{false};
    std::atomic<bool> writerWaiting_{false};
    bool stopping_ = false; // under waitMutex_
    std::thread thread_;
    std::atomic<std::uint64_t> dropped_{0}, sent_{0}, sendCalls_{0};
};

} // namespace korvel::wg
