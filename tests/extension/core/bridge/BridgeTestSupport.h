#pragma once

#include "extension/core/NativeTunnelCoreSymbols.h"
#include "platform/tunnelhost/PacketTunnelFlow.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace korvel::bridgetest {

// A packet flow that records what the core wrote back; writes can be made to fail.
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
        changed_.notify_all();
        return true;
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
