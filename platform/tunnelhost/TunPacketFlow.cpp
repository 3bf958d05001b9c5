#include "platform/tunnelhost/TunPacketFlow.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
    state_->pending.reset(new std::uint8_t[kWriteQueueBytes]);
    reader_ = std::thread([state = state_] { run(state); });
    writer_ = std::thread([state = state_] { runWriter(state); });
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
    // The kernel reads the family from the packet itself; a label that disagrees is a caller's fault.
    std::vector<std::span<const std::uint8_t>> spans;
    spans.reserve(packets.size());
    bool all = true;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (protocols[i] == protocolFamilyOfPacket(packets[i]))
            spans.emplace_back(packets[i]);
        else
            all = false;
    }
    for (const auto& packet : spans)
        if (!enqueue({&packet, 1}))
            all = false;
    return all;
}

bool TunPacketFlow::writePacket(std::span<const std::uint8_t> packet, std::int32_t protocolFamily)
{
    if (protocolFamily != protocolFamilyOfPacket(packet))
        return false;
    return enqueue({&packet, 1});
}

bool TunPacketFlow::enqueue(std::span<const std::span<const std::uint8_t>> packets)
{
    State& state = *state_;
    bool wake = false;
    {
        std::lock_guard lock(state.queueLock);
        if (state.writerStopped)
            return false;
        for (const auto& packet : packets) {
            if (packet.empty() || packet.size() > 0xffff)
                return false;
            if (state.pendingLength + 2 + packet.size() > kWriteQueueBytes) {
                state.queueDrops += 1;
                return false;
            }
            std::uint8_t* at = state.pending.get() + state.pendingLength;
            at[0] = static_cast<std::uint8_t>(packet.size() >> 8);
            at[1] = static_cast<std::uint8_t>(packet.size());
            std::memcpy(at + 2, packet.data(), packet.size());
            state.pendingLength += 2 + packet.size();
        }
        wake = state.writerWaiting;
        state.writerWaiting = false;
    }
    if (wake)
        state.queued.notify_one();
    return true;
}

std::uint64_t TunPacketFlow::writeQueueDrops() const
{
    std::lock_guard lock(state_->queueLock);
    return state_->queueDrops;
}

void TunPacketFlow::runWriter(const std::shared_ptr<State>& state)
{
    struct DeviceWriter : tunoffload::FrameWriter {
        TunDevice* device = nullptr;
        void writeFrame(const tunoffload::VirtioHeader& header, std::span<const std::uint8_t> packet) override
        {
            (void)device->writeFrame(header, packet);
        }
    } writer;
    writer.device = state->device.get();
    tunoffload::Coalescer coalescer;
    std::unique_ptr<std::uint8_t[]> draining(new std::uint8_t[kWriteQueueBytes]);
    std::unique_lock lock(state->queueLock);
    for (;;) {
        while (state->pendingLength == 0 && !state->writerStopped) {
            state->writerWaiting = true;
            state->queued.wait(lock);
        }
        state->writerWaiting = false;
        if (state->writerStopped)
            return;
        // Swapped, not copied: both buffers keep their size.
        std::swap(state->pending, draining);
        const std::size_t length = state->pendingLength;
        state->pendingLength = 0;
        lock.unlock();
        {
            std::shared_lock deviceLock(state->deviceLock);
            if (state->writable) {
                const bool join = state->device->offloaded();
                for (std::size_t at = 0; at < length;) {
                    const std::size_t size = (std::size_t(draining[at]) << 8) | draining[at + 1];
                    const std::span<const std::uint8_t> packet(draining.get() + at + 2, size);
                    at += 2 + size;
                    if (join)
                        coalescer.add(packet, writer);
                    else
                        (void)state->device->write(packet);
                }
                coalescer.flush(writer);
            }
        }
        lock.lock();
    }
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
    {
        std::lock_guard lock(state_->queueLock);
        state_->writerStopped = true;
    }
    state_->queued.notify_one();
    if (writer_.joinable())
        writer_.join();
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
