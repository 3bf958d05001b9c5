#pragma once

#include "platform/tunnelhost/PacketBatch.h"
#include "platform/tunnelhost/TunOffload.h"
#include "platform/types/Bytes.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvel::platform {

// A layer-3 TUN interface without packet information headers. The interface exists while the device is
// open and disappears with it (also when the process dies).
//
// Where the kernel allows it the device carries a virtio header and takes TCP segmentation offload (and UDP's
// where the kernel has it): reads then return segments of up to 64 KiB, which readAvailable cuts into packets,
// and writeFrame can hand over a joined TCP segment. Where the kernel refuses, it is a plain device of one
// packet per read and write, and writeFrame takes unjoined packets only.
//
// Asked for more than one queue, the device is opened once per queue (IFF_MULTI_QUEUE) where the kernel takes
// that, else with one. The kernel hands each flow's packets to one queue, so a reader per queue keeps a flow
// in order; what one thread writes to a queue reaches the stack in that order.
class TunDevice {
public:
    enum class Offloads { wanted, none };
    static constexpr std::size_t kMaxQueues = 8;

    // Queues worth their threads on a machine of `processors`: one on up to three, at most four.
    static std::size_t queuesFor(unsigned processors);

    // Creates the interface (throws std::system_error; std::invalid_argument for a bad name).
    explicit TunDevice(const std::string& name, Offloads offloads = Offloads::wanted, std::size_t queues = 1);
    ~TunDevice();
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;

    const std::string& name() const { return name_; }
    int index() const { return index_; }
    int fd(std::size_t queue = 0) const { return queue < queues_.size() ? queues_[queue].fd : -1; }
    // The queues the kernel took (at least one while open).
    std::size_t queueCount() const { return queues_.size(); }
    // Whether the device reads and writes with a virtio header (the kernel took the offloads).
    bool offloaded() const { return offloaded_; }
    // The TUN offload flags the kernel took; 0 on a plain device.
    unsigned offloadFlags() const { return offloadFlags_; }

    // Frames read that held more than one packet, frames written joined, frames read that did not parse.
    std::uint64_t cutFrames() const { return cutFrames_.load(std::memory_order_relaxed); }
    std::uint64_t joinedFrames() const { return joinedFrames_.load(std::memory_order_relaxed); }
    std::uint64_t refusedFrames() const { return refusedFrames_.load(std::memory_order_relaxed); }

    // Closes the device, which removes the interface; later reads and writes fail.
    void close();

    // Packets that are waiting now, read into `batch` (cleared first, its buffers kept) until the device runs
    // dry or at least maxPackets are there; empty when none. Each packet is read straight into a batch buffer,
    // not copied there. A segment the kernel handed over whole is cut into packets; one that does not parse is
    // dropped. One reader thread per queue at a time.
    // With `uncut`, the first segment that needs cutting is planned there and not cut, and the read ends with it:
    // its packets come after the batch's, and its bytes stay in the device's buffer until the queue's next read.
    void readAvailable(PacketBatch& batch, std::size_t maxPackets, std::size_t queue = 0,
                       tunoffload::FrameCut* uncut = nullptr);
    // False when the kernel refused the packet or its queue is full.
    bool write(std::span<const std::uint8_t> packet, std::size_t queue = 0);
    // A packet with its virtio header; a header that asks for an offload is refused on a plain device.
    bool writeFrame(const tunoffload::VirtioHeader& header, std::span<const std::uint8_t> packet,
                    std::size_t queue = 0);

private:
    struct Queue {
        int fd = -1;
        // The virtio header of each read and what of a frame does not fit in a batch buffer: made once, not per
        // call (it is as large as the largest segment).
        Bytes readBuffer;
    };
    bool open(bool withOffloads, std::size_t queues);
    // Attaches one more descriptor to the interface; -1 when the kernel refuses it.
    int attach(bool withOffloads, bool multiQueue, bool first);

    std::string name_;
    std::vector<Queue> queues_;
    int index_ = 0;
    bool offloaded_ = false;
    unsigned offloadFlags_ = 0;
    std::atomic<std::uint64_t> cutFrames_{0};
    std::atomic<std::uint64_t> joinedFrames_{0};
    std::atomic<std::uint64_t> refusedFrames_{0};
};

} // namespace korvel::platform
