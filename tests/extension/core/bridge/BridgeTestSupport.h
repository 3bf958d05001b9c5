#pragma once

#include "extension/core/NativeTunnelCoreSymbols.h"
#include "platform/tunnelhost/PacketTunnelFlow.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace korvel::bridgetest {

// A packet flow that records what the core wrote back, and how: a lent batch is copied, given back and only then
// recorded, so whoever sees it recorded sees it given back. Writes can be made to fail.
class RecordingPacketFlow : public platform::PacketTunnelFlow {
public:
    struct Packet {
        Bytes bytes;
        std::int32_t family = 0;
    };

    void readPackets(ReadHandler) override {}
    bool writePackets(const std::vector<Bytes>& packets, const std::vector<std::int32_t>& protocols) override
    {
        std::lock_guard guard(lock_);
        if (failWrites)
            return false;
        for (std::size_t i = 0; i < packets.size(); ++i)
            packets_.push_back({packets[i], protocols.at(i)});
        changed_.notify_all();
        return true;
    }
    bool writePacket(std::span<const std::uint8_t> packet, std::int32_t family) override
    {
        std::lock_guard guard(lock_);
        if (failWrites)
            return false;
        packets_.push_back({Bytes(packet.begin(), packet.end()), family});
        singleWrites += 1;
        changed_.notify_all();
        return true;
    }
    platform::LentWrite writeLentPackets(std::span<const platform::LentPacket> packets,
                                         const platform::PacketLoan& loan) override
    {
        std::lock_guard guard(lock_);
        if (failWrites)
            return {};
        std::vector<Packet> copies;
        platform::LentWrite done;
        for (const auto& packet : packets) {
            copies.push_back({Bytes(packet.bytes.begin(), packet.bytes.end()), packet.protocolFamily});
            done.written += 1;
            done.bytes += packet.bytes.size();
        }
        // Before the call returns, as the interface allows.
        loan.giveBack(loan.batch);
        done.holders = 1;
        packets_.insert(packets_.end(), copies.begin(), copies.end());
        lentWrites += 1;
        changed_.notify_all();
        return done;
    }

    std::vector<Packet> packets()
    {
        std::lock_guard guard(lock_);
        return packets_;
    }
    // Waits for another thread's writes; false when they did not come within a generous bound.
    bool waitForPackets(std::size_t count)
    {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return packets_.size() >= count; });
    }

    std::atomic<bool> failWrites{false};
    // Calls of writePacket and writeLentPackets.
    std::atomic<std::uint64_t> singleWrites{0}, lentWrites{0};

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Packet> packets_;
};

// The test core variant's library (each variant has its own path).
inline std::string testCorePath(const std::string& variant)
{
    return std::string(KORVEL_TEST_CORE_DIR) + "/" + variant + "/KorvelWireGuardCore";
}

inline NativeTunnelCoreSymbols bindTestCore(const std::string& variant)
{
    const std::string path = testCorePath(variant);
    return NativeTunnelCoreSymbols::open({path, path, nullptr});
}

inline Bytes ipv4Packet(std::size_t size, std::uint8_t fill = 0xAB)
{
    Bytes packet(size, fill);
    packet[0] = 0x45;
    return packet;
}

} // namespace korvel::bridgetest
