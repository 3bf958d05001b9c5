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
// from any number of threads run side by side (the kernel takes each packet whole) and never wait for the
// reader's arming.
class TunPacketFlow : public PacketTunnelFlow {
public:
    static constexpr std::size_t kBatchSize = 64;

    explicit TunPacketFlow(std::shared_ptr<TunDevice> device);
    ~TunPacketFlow() override;

    void readPackets(ReadHandler handler) override;
    bool writePackets(const std::vector<Bytes>& packets, const std::vector<std::int32_t>& protocols) override;
    bool writePacket(std::span<const std::uint8_t> packet, std::int32_t protocolFamily) override;

    // Ends the reader thread (waits for it unless called from a read handler) and closes the device, which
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
        ~State();
    };
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread reader_;
};

} // namespace korvel::platform
