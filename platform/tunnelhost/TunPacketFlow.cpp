#include "platform/tunnelhost/TunPacketFlow.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace korvel::platform {

TunPacketFlow::State::~State()
{
    if (wakeFd >= 0)
        ::close(wakeFd);
}

TunPacketFlow::TunPacketFlow(std::shared_ptr<TunDevice> device) : state_(std::make_shared<State>())
{
    state_->device = std::move(device);
    state_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->wakeFd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    reader_ = std::thread([state = state_] { run(state); });
}

TunPacketFlow::~TunPacketFlow()
{
    close();
    if (reader_.joinable())
        reader_.detach();
}

void TunPacketFlow::readPackets(ReadHandler handler)
{
    std::lock_guard lock(state_->mutex);
    if (state_->closed)
        return;
    state_->handler = std::move(handler);
    state_->armed.notify_one();
}

bool TunPacketFlow::writePackets(const std::vector<Bytes>& packets, const std::vector<std::int32_t>& protocols)
{
    if (packets.size() != protocols.size())
        return false;
    // Held across the writes so that close() cannot take the descriptor away in the middle.
    std::shared_lock lock(state_->deviceLock);
    if (!state_->writable)
        return false;
    bool all = true;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // The kernel reads the family from the packet itself; a label that disagrees is a caller's fault.
        if (protocols[i] != protocolFamilyOfPacket(packets[i]) || !state_->device->write(packets[i]))
            all = false;
    }
    return all;
}

bool TunPacketFlow::writePacket(std::span<const std::uint8_t> packet, std::int32_t protocolFamily)
{
    std::shared_lock lock(state_->deviceLock);
    if (!state_->writable || protocolFamily != protocolFamilyOfPacket(packet))
        return false;
    return state_->device->write(packet);
}

void TunPacketFlow::close()
{
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed)
            return;
        state_->closed = true;
        state_->handler.reset();
        state_->armed.notify_one();
    }
    {
        std::unique_lock lock(state_->deviceLock);
        state_->writable = false;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(state_->wakeFd, &one, sizeof one);
    const bool fromReader = reader_.joinable() && reader_.get_id() == std::this_thread::get_id();
    if (reader_.joinable() && !fromReader)
        reader_.join();
    // From inside a read handler the reader thread is still ours; it ends when the handler returns and sees
    // the flow closed, so the device closes with the last reference instead.
    if (!fromReader) {
        std::unique_lock lock(state_->deviceLock);
        state_->device->close();
    }
}

void TunPacketFlow::run(const std::shared_ptr<State>& state)
{
    for (;;) {
        {
            std::unique_lock lock(state->mutex);
            state->armed.wait(lock, [&] { return state->closed || state->handler.has_value(); });
            if (state->closed)
                return;
        }
        // Under load packets are waiting already: poll only once the device has run dry.
        auto packets = state->device->readAvailable(kBatchSize);
        if (packets.empty()) {
            pollfd fds[2] = {{state->device->fd(), POLLIN, 0}, {state->wakeFd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents)
                return;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
                return;
            continue;
        }
        std::vector<Bytes> batch;
        std::vector<std::int32_t> protocols;
        for (auto& packet : packets) {
            const auto family = protocolFamilyOfPacket(packet);
            if (family == 0)
                continue;
            batch.push_back(std::move(packet));
            protocols.push_back(family);
        }
        if (batch.empty())
            continue;
        std::optional<ReadHandler> handler;
        {
            std::lock_guard lock(state->mutex);
            if (state->closed)
                return;
            handler.swap(state->handler);
        }
        if (handler)
            (*handler)(std::move(batch), std::move(protocols));
    }
}

} // namespace korvel::platform
