#pragma once

#include "platform/tunnelhost/PacketTunnelFlow.h"

#include <mutex>
#include <optional>

namespace korvel::platform {

// In-memory packet flow for tests: the test hands batches to the armed reader and inspects what was written.
class MemoryPacketFlow : public PacketTunnelFlow {
public:
    struct Written {
        Bytes packet;
        std::int32_t protocol;
        bool operator==(const Written&) const = default;
    };

    void readPackets(ReadHandler handler) override;
    bool writePackets(const std::vector<Bytes>& packets, const std::vector<std::int32_t>& protocols) override;

    // Calls the armed read handler on this thread with the batch; false when no read is armed.
    bool deliver(std::vector<Bytes> packets, std::vector<std::int32_t> protocols);
    bool readArmed() const;
    // How many times readPackets was called.
    int readCount() const;
    std::vector<Written> written() const;
    void clearWritten();
    // Makes later writes fail (the packets are not kept).
    void setRefuseWrites(bool refuse);

private:
    mutable std::mutex mutex_;
    std::optional<ReadHandler> handler_;
    int readCount_ = 0;
    std::vector<Written> written_;
    bool refuseWrites_ = false;
};

} // namespace korvel::platform
