#include "platform/tunnelhost/TunPacketFlow.h"

#include "core/wireguard/InnerFlow.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace korvel::platform {
namespace {

// The flow and queue whose reader runs on this thread, so a handler's readPackets arms its own queue.
thread_local const void* readerFlow = nullptr;
thread_local std::size_t readerQueue = 0;
// Set by readPacketsAgain from the handler running on this thread.
thread_local bool readAgain = false;

} // namespace

std::vector<Bytes>& TunReadBatch::packets()
{
    if (uncutPending) {
        uncutPending = false;
        uncut.appendTo(whole);
        families.resize(whole.size(), uncutFamily());
    }
    return whole.packets();
}

std::vector<std::int32_t>& TunReadBatch::protocols()
{
    packets();
    return families;
}

std::size_t TunReadBatch::place(std::size_t index, std::uint8_t* into, std::size_t capacity, std::int32_t& family)
{
    if (index >= whole.size()) {
        family = uncutFamily();
        return uncut.cut(index - whole.size(), into, capacity);
    }
    const Bytes& packet = whole.packets()[index];
    family = index < families.size() ? families[index] : 0;
    if (packet.size() <= capacity && !packet.empty())
        std::memcpy(into, packet.data(), packet.size());
    return packet.size();
}

std::int32_t TunReadBatch::uncutFamily() const
{
    return uncut.plan().v4 ? packetFamilyIPv4 : packetFamilyIPv6;
}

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
    const std::size_t queues = std::max<std::size_t>(1, state_->device->queueCount());
    state_->handlers.resize(queues);
    for (std::size_t i = 0; i < queues; ++i) {
        auto queue = std::make_unique<WriteQueue>();
        queue->pending.reset(new std::uint8_t[kWriteQueueBytes]);
        state_->queues.push_back(std::move(queue));
    }
    for (std::size_t i = 0; i < queues; ++i) {
        readers_.emplace_back([state = state_, i] { run(state, i); });
        writers_.emplace_back([state = state_, i] { runWriter(state, i); });
    }
}

TunPacketFlow::~TunPacketFlow()
{
    close();
    for (auto& reader : readers_)
        if (reader.joinable())
            reader.detach();
}

void TunPacketFlow::readPackets(ReadHandler handler)
{
    readBatches([handler = std::move(handler)](ReadBatch& batch) { handler(batch.packets(), batch.protocols()); });
}

void TunPacketFlow::readBatches(BatchHandler handler)
{
    std::lock_guard lock(state_->mutex);
    if (state_->closed)
        return;
    if (readerFlow == state_.get()) {
        state_->handlers[readerQueue] = std::move(handler);
    } else {
        for (auto& armed : state_->handlers)
            armed = handler;
    }
    state_->armed.notify_all();
}

bool TunPacketFlow::readPacketsAgain()
{
    std::lock_guard lock(state_->mutex);
    if (state_->closed || readerFlow != state_.get())
        return false;
    // A handler armed before this call gives way to the running one, as a later readPackets would.
    state_->handlers[readerQueue].reset();
    readAgain = true;
    return true;
}

bool TunPacketFlow::writePackets(const std::vector<Bytes>& packets, const std::vector<std::int32_t>& protocols)
{
    if (packets.size() != protocols.size())
        return false;
    // The kernel reads the family from the packet itself; a label that disagrees is a caller's fault.
    bool all = true;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (protocols[i] != protocolFamilyOfPacket(packets[i]) || !enqueue(packets[i]))
            all = false;
    }
    return all;
}

bool TunPacketFlow::writePacket(std::span<const std::uint8_t> packet, std::int32_t protocolFamily)
{
    if (protocolFamily != protocolFamilyOfPacket(packet))
        return false;
    return enqueue(packet);
}

std::size_t TunPacketFlow::writerOf(std::span<const std::uint8_t> packet, std::size_t writers)
{
    if (writers <= 1 || packet.empty())
        return 0;
    return static_cast<std::size_t>(wg::innerFlowHash(packet) % writers);
}

bool TunPacketFlow::enqueue(std::span<const std::uint8_t> packet)
{
    if (packet.empty() || packet.size() > 0xffff)
        return false;
    WriteQueue& queue = *state_->queues[writerOf(packet, state_->queues.size())];
    bool wake = false;
    {
        std::unique_lock lock(queue.lock);
        if (queue.pendingLength + 2 + packet.size() > kWriteQueueBytes && !queue.stopped) {
            queue.waits += 1;
            queue.roomWaiting += 1;
            // The writer is awake: the queue is not empty. It makes room as soon as it takes what is queued.
            queue.room.wait(
                lock, [&] { return queue.stopped || queue.pendingLength + 2 + packet.size() <= kWriteQueueBytes; });
            queue.roomWaiting -= 1;
        }
        if (queue.stopped) {
            queue.drops += 1;
            return false;
        }
        std::uint8_t* at = queue.pending.get() + queue.pendingLength;
        at[0] = static_cast<std::uint8_t>(packet.size() >> 8);
        at[1] = static_cast<std::uint8_t>(packet.size());
        std::memcpy(at + 2, packet.data(), packet.size());
        queue.pendingLength += 2 + packet.size();
        wake = queue.writerWaiting;
        queue.writerWaiting = false;
    }
    if (wake)
        queue.queued.notify_one();
    return true;
}

std::uint64_t TunPacketFlow::sumOverQueues(std::uint64_t WriteQueue::*counter) const
{
    std::uint64_t sum = 0;
    for (const auto& queue : state_->queues) {
        std::lock_guard lock(queue->lock);
        sum += (*queue).*counter;
    }
    return sum;
}

std::uint64_t TunPacketFlow::writeQueueDrops() const
{
    return sumOverQueues(&WriteQueue::drops);
}

std::uint64_t TunPacketFlow::writeQueueWaits() const
{
    return sumOverQueues(&WriteQueue::waits);
}

void TunPacketFlow::runWriter(const std::shared_ptr<State>& state, std::size_t index)
{
    struct DeviceWriter : tunoffload::FrameWriter {
        TunDevice* device = nullptr;
        std::size_t queue = 0;
        void writeFrame(const tunoffload::VirtioHeader& header, std::span<const std::uint8_t> packet) override
        {
            (void)device->writeFrame(header, packet, queue);
        }
    } writer;
    writer.device = state->device.get();
    writer.queue = index;
    WriteQueue& queue = *state->queues[index];
    tunoffload::Coalescer coalescer;
    std::unique_ptr<std::uint8_t[]> draining(new std::uint8_t[kWriteQueueBytes]);
    std::unique_lock lock(queue.lock);
    for (;;) {
        while (queue.pendingLength == 0 && !queue.stopped) {
            queue.writerWaiting = true;
            queue.queued.wait(lock);
        }
        queue.writerWaiting = false;
        if (queue.stopped)
            return;
        // Swapped, not copied: both buffers keep their size.
        std::swap(queue.pending, draining);
        const std::size_t length = queue.pendingLength;
        queue.pendingLength = 0;
        const bool waiting = queue.roomWaiting > 0;
        lock.unlock();
        if (waiting)
            queue.room.notify_all();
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
                        (void)state->device->write(packet, index);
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
    }
    if (!endThreads())
        return;
    std::unique_lock lock(state_->deviceLock);
    state_->device->close();
}

bool TunPacketFlow::detach()
{
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed || readerFlow == state_.get())
            return false;
    }
    return endThreads();
}

bool TunPacketFlow::endThreads()
{
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed)
            return false;
        state_->closed = true;
        for (auto& handler : state_->handlers)
            handler.reset();
        state_->armed.notify_all();
    }
    {
        std::unique_lock lock(state_->deviceLock);
        state_->writable = false;
    }
    for (auto& queue : state_->queues) {
        {
            std::lock_guard lock(queue->lock);
            queue->stopped = true;
        }
        queue->queued.notify_one();
        queue->room.notify_all();
    }
    for (auto& writer : writers_)
        if (writer.joinable())
            writer.join();
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(state_->wakeFd, &one, sizeof one);
    // From inside a read handler the reader threads are still ours: a reader may be in a handler that waits for
    // what this one holds. They end when their handlers return and see the flow closed, so the device closes
    // with the last reference instead.
    const bool fromReader = readerFlow == state_.get();
    if (fromReader)
        return false;
    for (auto& reader : readers_)
        if (reader.joinable())
            reader.join();
    return true;
}

void TunPacketFlow::run(const std::shared_ptr<State>& state, std::size_t queue)
{
    readerFlow = state.get();
    readerQueue = queue;
    // Lent to the handler batch after batch: once they have grown, reading allocates nothing.
    TunReadBatch read;
    PacketBatch& batch = read.whole;
    std::vector<std::int32_t>& protocols = read.families;
    protocols.reserve(kBatchSize);
    for (;;) {
        {
            std::unique_lock lock(state->mutex);
            state->armed.wait(lock, [&] { return state->closed || state->handlers[queue].has_value(); });
            if (state->closed)
                return;
        }
        // Under load packets are waiting already: poll only once the device has run dry.
        state->device->readAvailable(batch, kBatchSize, queue, &read.uncut);
        read.uncutPending = read.uncut.count() > 0;
        if (batch.empty() && !read.uncutPending) {
            pollfd fds[2] = {{state->device->fd(queue), POLLIN, 0}, {state->wakeFd, POLLIN, 0}};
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
        // What is not IPv4 or IPv6 is swapped behind the kept packets and goes back with them.
        auto& packets = batch.packets();
        protocols.clear();
        for (auto& packet : packets) {
            const auto family = protocolFamilyOfPacket(packet);
            if (family == 0)
                continue;
            if (&packets[protocols.size()] != &packet)
                std::swap(packets[protocols.size()], packet);
            protocols.push_back(family);
        }
        batch.truncate(protocols.size());
        if (batch.empty() && !read.uncutPending)
            continue;
        std::optional<BatchHandler> handler;
        {
            std::lock_guard lock(state->mutex);
            if (state->closed)
                return;
            handler.swap(state->handlers[queue]);
        }
        if (!handler)
            continue;
        readAgain = false;
        (*handler)(read);
        if (readAgain) {
            std::lock_guard lock(state->mutex);
            if (state->closed)
                return;
            if (!state->handlers[queue])
                state->handlers[queue] = std::move(handler);
        }
    }
}

} // namespace korvel::platform
