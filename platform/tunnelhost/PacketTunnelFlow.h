#pragma once

#include "platform/types/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

namespace korvel::platform {

// The family numbers that travel with each packet between the flow and the packet cores. They are the cores'
// own (their C interface's), not the kernel's address families: IPv6 is 30 there, AF_INET6 is 10.
inline constexpr std::int32_t packetFamilyIPv4 = 2;
inline constexpr std::int32_t packetFamilyIPv6 = 30;

// The family of a raw IP packet from its version nibble; 0 for anything else.
std::int32_t protocolFamilyOfPacket(std::span<const std::uint8_t> packet);

// One read's packets, lent to a batch handler for the call. The last of them may still be one segment the device
// handed over whole: packets() cuts it, and place() cuts each packet straight into a buffer of the taker's.
class ReadBatch {
public:
    virtual ~ReadBatch() = default;

    virtual std::size_t size() const = 0;
    // The packets and their families as a packet handler gets them.
    virtual std::vector<Bytes>& packets() = 0;
    virtual std::vector<std::int32_t>& protocols() = 0;
    // Writes packet `index` into `into` when it fits in `capacity` bytes; answers its length either way, and its
    // family (0 when the batch has none for it).
    virtual std::size_t place(std::size_t index, std::uint8_t* into, std::size_t capacity, std::int32_t& family) = 0;
};

// A batch of packets that are whole already.
class PacketListBatch : public ReadBatch {
public:
    PacketListBatch(std::vector<Bytes>& packets, std::vector<std::int32_t>& protocols)
        : packets_(packets), protocols_(protocols)
    {
    }
    std::size_t size() const override { return packets_.size(); }
    std::vector<Bytes>& packets() override { return packets_; }
    std::vector<std::int32_t>& protocols() override { return protocols_; }
    std::size_t place(std::size_t index, std::uint8_t* into, std::size_t capacity, std::int32_t& family) override
    {
        const Bytes& packet = packets_[index];
        family = index < protocols_.size() ? protocols_[index] : 0;
        if (packet.size() <= capacity && !packet.empty())
            std::memcpy(into, packet.data(), packet.size());
        return packet.size();
    }

private:
    std::vector<Bytes>& packets_;
    std::vector<std::int32_t>& protocols_;
};

// A packet whose bytes stay its lender's: valid until the flow gives the loan back.
struct LentPacket {
    std::span<const std::uint8_t> bytes;
    std::int32_t protocolFamily = 0;
};
// Who lent a batch, and how each holder of some of its packets gives it back once done with their bytes.
struct PacketLoan {
    void (*giveBack)(void* batch) = nullptr;
    void* batch = nullptr;
};
// What a lent write did: packets taken and their bytes, and how many give-backs of the loan are to come.
struct LentWrite {
    std::size_t written = 0;
    std::uint64_t bytes = 0;
    std::size_t holders = 0;
};

// The virtual interface's packets. Reading is one-shot: each readPackets call delivers one batch to its
// handler (on a reader thread of the flow) and the handler asks for the next batch by calling readPackets again.
// A flow with several reader threads may run the handler on several at once. writePackets may be called from any
// thread.
//
// The batch is lent to the handler for the call: the flow reads its next batch into the same buffers, so a
// handler that keeps a packet beyond the call moves it out (the lists may be changed freely).
class PacketTunnelFlow {
public:
    using ReadHandler = std::function<void(std::vector<Bytes>& packets, std::vector<std::int32_t>& protocols)>;
    using BatchHandler = std::function<void(ReadBatch& batch)>;

    virtual ~PacketTunnelFlow() = default;

    virtual void readPackets(ReadHandler handler) = 0;
    // As readPackets, for a handler that may take the packets without their being cut first.
    virtual void readBatches(BatchHandler handler)
    {
        readPackets([handler = std::move(handler)](std::vector<Bytes>& packets, std::vector<std::int32_t>& protocols) {
            PacketListBatch batch(packets, protocols);
            handler(batch);
        });
    }
    // From inside a read handler: asks for the next batch for the handler that is running, which the flow keeps
    // instead of taking a new one (making one costs an allocation per batch). False where it cannot, outside its
    // handlers or in a flow that does not keep them; the caller arms with readPackets then.
    virtual bool readPacketsAgain() { return false; }
    // Packets going to the system; protocols pair with packets by index. False when any packet was refused.
    virtual bool writePackets(const std::vector<Bytes>& packets, const std::vector<std::int32_t>& protocols) = 0;

    // A single packet whose bytes are valid only during the call. The default builds the lists; flows that
    // can write one packet directly override it so the core's output path allocates nothing.
    virtual bool writePacket(std::span<const std::uint8_t> packet, std::int32_t protocolFamily)
    {
        return writePackets({Bytes(packet.begin(), packet.end())}, {protocolFamily});
    }
    // Packets in order whose bytes the flow may keep until it gives `loan` back, once per holder it answers
    // (each holder may give back on its own thread, also before this returns). The default copies each packet
    // with writePacket and keeps nothing.
    virtual LentWrite writeLentPackets(std::span<const LentPacket> packets, const PacketLoan& loan)
    {
        (void)loan;
        LentWrite done;
        for (const LentPacket& packet : packets) {
            if (writePacket(packet.bytes, packet.protocolFamily)) {
                done.written += 1;
                done.bytes += packet.bytes.size();
            }
        }
        return done;
    }
};

} // namespace korvel::platform
