#include "platform/testing/MemoryPacketFlow.h"

namespace korvel::platform {

void MemoryPacketFlow::readPackets(ReadHandler handler)
{
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    ++readCount_;
}

bool MemoryPacketFlow::writePackets(const std::vector<Bytes>& packets, const std::vector<std::int32_t>& protocols)
{
    std::lock_guard lock(mutex_);
    if (refuseWrites_ || packets.size() != protocols.size())
        return false;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        written_.push_back({packets[i], protocols[i]});
    }
    return true;
}

bool MemoryPacketFlow::deliver(std::vector<Bytes> packets, std::vector<std::int32_t> protocols)
{
    std::optional<ReadHandler> handler;
    {
        std::lock_guard lock(mutex_);
        handler.swap(handler_);
    }
    if (!handler)
        return false;
    (*handler)(packets, protocols);
    return true;
}

bool MemoryPacketFlow::readArmed() const
{
    std::lock_guard lock(mutex_);
    return handler_.has_value();
}

int MemoryPacketFlow::readCount() const
{
    std::lock_guard lock(mutex_);
    return readCount_;
}

std::vector<MemoryPacketFlow::Written> MemoryPacketFlow::written() const
{
    std::lock_guard lock(mutex_);
    return written_;
}

void MemoryPacketFlow::clearWritten()
{
    std::lock_guard lock(mutex_);
    written_.clear();
}

void MemoryPacketFlow::setRefuseWrites(bool refuse)
{
    std::lock_guard lock(mutex_);
    refuseWrites_ = refuse;
}

} // namespace korvel::platform
