#pragma once

#include "platform/types/Bytes.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace korvel::platform {

// The packets of one read, in buffers that outlive it: clear() takes the packets back as spare buffers with
// their capacity, and next() hands them out again, so a reader that fills one batch over and over allocates
// only while its batches grow. A packet moved out of packets() is the taker's; its slot is made anew.
class PacketBatch {
public:
    // What a buffer made here holds before it grows: a packet of a usual MTU, so that small packets (acks,
    // handshakes) do not leave undersized buffers behind for the full-sized ones.
    static constexpr std::size_t kInitialCapacity = 2048;

    // An empty buffer appended to the packets: a spare one where there is one.
    Bytes& next()
    {
        Bytes& packet = append();
        packet.clear();
        // A new buffer, or one whose packet was moved out.
        if (packet.capacity() < kInitialCapacity)
            packet.reserve(kInitialCapacity);
        return packet;
    }
    // A buffer of `size` bytes appended to the packets, to be read into and then cut to what was read: a spare
    // one where there is one, so only what it holds beyond its last packet is written (zeroed) before the read.
    Bytes& nextSized(std::size_t size)
    {
        Bytes& packet = append();
        packet.resize(size);
        return packet;
    }
    // Takes back the packets from `count` on (a frame that turned out not to parse).
    void truncate(std::size_t count)
    {
        while (packets_.size() > count) {
            spare_.push_back(std::move(packets_.back()));
            packets_.pop_back();
        }
    }
    void clear() { truncate(0); }

    std::vector<Bytes>& packets() { return packets_; }
    const std::vector<Bytes>& packets() const { return packets_; }
    std::size_t size() const { return packets_.size(); }
    bool empty() const { return packets_.empty(); }

private:
    // A spare buffer moved to the end of the packets, or a new one, as it was left.
    Bytes& append()
    {
        if (spare_.empty()) {
            packets_.emplace_back();
        } else {
            packets_.push_back(std::move(spare_.back()));
            spare_.pop_back();
        }
        return packets_.back();
    }

    std::vector<Bytes> packets_;
    std::vector<Bytes> spare_;
};

} // namespace korvel::platform
