#pragma once

#include "platform/tunnelhost/PacketBatch.h"
#include "platform/types/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The packet work of a TUN device opened with a virtio header and offloads: the kernel hands over TCP (and UDP)
// segments of up to 64 KiB that must be cut into packets before they are sealed, and it takes coalesced TCP
// segments of one flow in one write, as its own receive offload makes them.
namespace korvel::platform::tunoffload {

inline constexpr std::uint8_t kNeedsChecksum = 1;
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTcpV4 = 1;
inline constexpr std::uint8_t kGsoTcpV6 = 4;
inline constexpr std::uint8_t kGsoUdpL4 = 5;
inline constexpr std::uint8_t kGsoEcn = 0x80;

// The virtio-net header in front of every packet, in host byte order as the device reads and writes it.
struct VirtioHeader {
    std::uint8_t flags = 0;
    std::uint8_t gsoType = kGsoNone;
    std::uint16_t headerLength = 0;
    std::uint16_t gsoSize = 0;
    std::uint16_t checksumStart = 0;
    std::uint16_t checksumOffset = 0;
};
inline constexpr std::size_t kVirtioHeaderSize = 10;

void encodeHeader(const VirtioHeader& header, std::uint8_t* into);
VirtioHeader decodeHeader(const std::uint8_t* from);

// The Internet checksum of the bytes (ones' complement of the ones' complement sum).
std::uint16_t internetChecksum(std::span<const std::uint8_t> bytes, std::uint32_t initial = 0);

// Completes in place the checksum of a packet the device handed over whole (no segmentation asked for), where
// its header asks for that. False for a packet too short for the checksum the header places.
bool completeChecksum(const VirtioHeader& header, std::span<std::uint8_t> packet);

// Cuts one frame read from the device (virtio header, then the packet) into whole IP packets with their own
// lengths, IPv4 ids, TCP sequence numbers and checksums, and appends them to `out` (in its spare buffers). A
// packet that needs no cutting is appended with its checksum completed. False, with nothing appended, for a
// frame whose header and packet disagree or that is cut short.
bool splitFrame(std::span<const std::uint8_t> frame, PacketBatch& out);

// A frame to cut, checked once: its packets are cut one at a time, into the batch or straight into a buffer of the
// caller's. The frame's bytes must stay while it is cut.
class FrameCut {
public:
    struct Plan {
        const std::uint8_t* packet = nullptr;
        std::size_t size = 0;
        std::size_t ipHeaderLength = 0;
        std::size_t headers = 0; // IP and transport
        std::size_t segmentSize = 0;
        std::size_t count = 0;
        bool tcp = false;
        bool v4 = false;
        std::uint16_t firstId = 0;
        std::uint32_t firstSequence = 0;
        std::uint8_t flags = 0;
    };
    // False, with no packets, for a frame that asks for no segmentation or that splitFrame refuses.
    bool plan(std::span<const std::uint8_t> frame);
    const Plan& plan() const { return plan_; }
    std::size_t count() const { return plan_.count; }
    // The segment's payload within the frame.
    std::span<const std::uint8_t> payloadOf(std::size_t index) const;
    // Every packet, appended to `out` (in its spare buffers).
    void appendTo(PacketBatch& out) const;
    // Writes packet `index` into `into` when it fits in `capacity` bytes; answers its length either way.
    std::size_t cut(std::size_t index, std::uint8_t* into, std::size_t capacity) const;

private:
    Plan plan_;
};

// Where the coalescer's frames go: the header and the packet, written together as one frame.
class FrameWriter {
public:
    virtual ~FrameWriter() = default;
    virtual void writeFrame(const VirtioHeader& header, std::span<const std::uint8_t> packet) = 0;
};

// Joins consecutive TCP segments of one flow, as they come out of the tunnel, into one large segment with a
// virtio header that lets the kernel take it as its own receive offload would have made it. Segments it
// cannot join (other protocols, flags other than ACK and PSH, options that differ, a gap in the sequence,
// a checksum that does not hold) are written alone as they are, so the kernel judges them itself.
class Coalescer {
public:
    Coalescer();

    // The packet's bytes are needed only during the call.
    void add(std::span<const std::uint8_t> packet, FrameWriter& writer);
    // Writes what is pending; called at the end of every batch.
    void flush(FrameWriter& writer);

private:
    bool appendable(std::span<const std::uint8_t> packet, std::size_t ipHeaderLength, std::size_t tcpHeaderLength,
                    std::size_t payloadLength) const;

    Bytes buffer_; // the joined packet; its capacity is made once
    std::size_t length_ = 0;
    std::size_t ipHeaderLength_ = 0;
    std::size_t headersLength_ = 0;
    std::uint16_t segmentSize_ = 0;
    std::uint32_t nextSequence_ = 0;
    int segments_ = 0;
    bool closed_ = false;
};

} // namespace korvel::platform::tunoffload
