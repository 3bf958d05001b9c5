/*
 * Carries IP packets between a TUN device and the rest of the program, with one reader and one
 * writer thread per device queue. A reader waits until a handler is armed for its queue, reads a
 * batch, takes the handler out of its slot and calls it with the batch. Writing callers append
 * records to a queue's byte buffer, and its writer thread swaps that buffer for an empty one and
 * works through it without the queue's lock. The threads hold the shared State themselves, so they
 * can outlive the flow object. Shutdown has a fixed order: mark closed, bar device writes, stop
 * and join the writers, give back queued loans, wake the readers.
 */
#include "platform/tunnelhost/TunPacketFlow.h"

#include "core/wireguard/InnerFlow.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace korvel::platform {
namespace {

// The flow and queue whose reader runs on this thread, so a handler's readPackets arms its own queue.
thread_local const void* readerFlow = nullptr;
// Has a meaning only while readerFlow equals the flow at hand; compare that first.
thread_local std::size_t readerQueue = 0;
// Set by readPacketsAgain from the handler running on this thread.
thread_local bool readAgain = false;

// A write queue's records: a copied packet is its two-byte length and its bytes; a length of 0 is followed by a
// kind: a lent packet (where its bytes are, and their length) or a loan to give back.
constexpr std::uint8_t tunRecordLent = 1;
constexpr std::uint8_t tunRecordLoan = 2;
// With 8-byte pointers this is 3 + 8 + 2 = 13 bytes: two zero bytes, the kind, the address, then
// the length with its high byte first.
constexpr std::size_t tunLentRecordSize = 3 + sizeof(const std::uint8_t*) + 2;
// Both members travel as raw bytes, so they must stay trivially copyable.
constexpr std::size_t tunLoanRecordSize = 3 + sizeof(PacketLoan::giveBack) + sizeof(PacketLoan::batch);

struct TunQueueRecord {
    std::span<const std::uint8_t> packet; // empty for a loan
    PacketLoan loan;
    std::size_t size = 0;
};

// Decodes the record that starts at `at`, which must be a true record start: the buffer has no
// other marks. Bytes 05 DC give a length of 1500 and a size of 1502, the step to the next record.
// The returned packet is a view into the buffer or the lender's memory, not a copy.
TunQueueRecord tunQueueRecordAt(const std::uint8_t* at)
{
    TunQueueRecord record;
    const std::size_t length = (std::size_t(at[0]) << 8) | at[1];
    if (length != 0) {
        record.packet = {at + 2, length};
        record.size = 2 + length;
    } else if (at[2] == tunRecordLent) {
        const std::uint8_t* bytes = nullptr;
        // Records follow each other without padding, so the address may be unaligned and is copied
        // out rather than read through a cast pointer.
        std::memcpy(&bytes, at + 3, sizeof bytes);
        const std::uint8_t* lengthAt = at + 3 + sizeof bytes;
        record.packet = {bytes, (std::size_t(lengthAt[0]) << 8) | lengthAt[1]};
        record.size = tunLentRecordSize;
    } else {
        std::memcpy(&record.loan.giveBack, at + 3, sizeof record.loan.giveBack);
        std::memcpy(&record.loan.batch, at + 3 + sizeof record.loan.giveBack, sizeof record.loan.batch);
        record.size = tunLoanRecordSize;
    }
    return record;
}

// Returns where the next record goes. The packet must be 1 to 65535 bytes long, since its length
// is kept in two bytes; the bytes themselves stay with the lender until the loan is given back.
std::uint8_t* putTunLentRecord(std::uint8_t* at, std::span<const std::uint8_t> packet)
{
    at[0] = at[1] = 0;
    at[2] = tunRecordLent;
    const std::uint8_t* bytes = packet.data();
    std::memcpy(at + 3, &bytes, sizeof bytes);
    at[3 + sizeof bytes] = static_cast<std::uint8_t>(packet.size() >> 8);
    at[4 + sizeof bytes] = static_cast<std::uint8_t>(packet.size());
    return at + tunLentRecordSize;
}

// Goes behind the lent records it covers and into the same buffer, so the writer meets those
// packets before it gives their loan back.
std::uint8_t* putTunLoanRecord(std::uint8_t* at, const PacketLoan& loan)
{
    at[0] = at[1] = 0;
    at[2] = tunRecordLoan;
    std::memcpy(at + 3, &loan.giveBack, sizeof loan.giveBack);
    std::memcpy(at + 3 + sizeof loan.giveBack, &loan.batch, sizeof loan.batch);
    return at + tunLoanRecordSize;
}

} // namespace

// Cuts the pending segment into packets on first use and appends them to the whole ones. The flag
// is cleared first, so a second call appends nothing. With 3 whole packets and a segment of 4, the
// result has 7 packets, and resize labels only the new entries 3 to 6.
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
    // Cuts first, so the labels cover the cut packets too.
    packets();
    return families;
}

// Hands out one packet without building the full list: a whole one is copied, one of the uncut
// segment is cut straight into the caller's buffer. With 2 whole packets, index 3 is the segment's
// packet 1. A whole packet of 1500 bytes with a capacity of 1400 returns 1500 and writes nothing,
// so the caller must compare the result with its capacity.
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

// Runs when the flow and the threads have all let go, so the descriptor is not closed under a
// reader that still polls it.
TunPacketFlow::State::~State()
{
    if (wakeFd >= 0)
        ::close(wakeFd);
}

TunPacketFlow::TunPacketFlow(std::shared_ptr<TunDevice> device) : state_(std::make_shared<State>())
{
    state_->device = std::move(device);
    // The readers poll this but do not read it, so one write leaves it readable and wakes all of
    // them, including one that polls later.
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
    // A loop of its own: the threads index the queues and handlers, so these vectors must have
    // their final size before the first thread starts.
    for (std::size_t i = 0; i < queues; ++i) {
        readers_.emplace_back([state = state_, i] { run(state, i); });
        writers_.emplace_back([state = state_, i] { runWriter(state, i); });
    }
}

// When close() ran inside a read handler the readers were not joined, and destroying a joinable
// std::thread ends the process. They are detached instead and live on their own reference to the
// State.
TunPacketFlow::~TunPacketFlow()
{
    close();
    for (auto& reader : readers_)
        if (reader.joinable())
            reader.detach();
}

void TunPacketFlow::readPackets(ReadHandler handler)
{
    // The two arguments may be evaluated in either order: whichever runs first cuts the pending
    // segment, and both return references.
    readBatches([handler = std::move(handler)](ReadBatch& batch) { handler(batch.packets(), batch.protocols()); });
}

void TunPacketFlow::readBatches(BatchHandler handler)
{
    std::lock_guard lock(state_->mutex);
    if (state_->closed)
        return;
    // On a reader thread only its own slot is set; with 4 queues, a call from any other thread
    // copies the handler into all 4. An armed handler that has not run yet is replaced.
    if (readerFlow == state_.get()) {
        state_->handlers[readerQueue] = std::move(handler);
    } else {
        for (auto& armed : state_->handlers)
            armed = handler;
    }
    // All readers share this condition, each waiting for its own slot, so waking just one could
    // pick a reader whose slot is still empty.
    state_->armed.notify_all();
}

// Only notes the wish: run() puts the handler back after it returns. False when closed or when
// called on a thread that is not one of this flow's readers.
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

// Goes on after a refused packet, so false means at least one was not queued while others may have
// been. Lists of unequal length queue nothing.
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
    // A hash of 10 with 4 writers gives writer 2. The mapping holds only as long as the number of
    // writers does.
    return static_cast<std::size_t>(wg::innerFlowHash(packet) % writers);
}

// Returns with the lock held, either with room or because the queue stopped, so the caller must
// check `stopped` before it writes. The request must fit an empty queue or the wait could not end
// by draining; the largest copied packet needs 65537 of 524288 bytes.
void TunPacketFlow::waitForRoom(WriteQueue& queue, std::unique_lock<std::mutex>& lock, std::size_t bytes,
                                std::size_t records)
{
    // Two limits: a lent packet of 1400 bytes counts 1402 towards the bound but, with 8-byte
    // pointers, takes only 13 bytes of buffer. A copied packet counts the same for both.
    const auto fits = [&] {
        return queue.pendingBytes + bytes <= kWriteQueueBytes && queue.pendingLength + records <= kWriteQueueBytes;
    };
    if (fits() || queue.stopped)
        return;
    queue.waits += 1;
    // Tells the writer that someone must be notified, so it can skip the call when nobody waits.
    queue.roomWaiting += 1;
    // The writer is awake: the queue is not empty. It makes room as soon as it takes what is queued.
    queue.room.wait(lock, [&] { return queue.stopped || fits(); });
    queue.roomWaiting -= 1;
}

// Sorts the packets by writer, then queues each writer's share in runs, each closed by its own
// loan record. `holders` counts those runs, so it is the number of giveBack calls to expect: two
// writers, one needing two runs, make 3. With nothing queued it is 0 and giveBack is not called. A
// writer may call giveBack before this function returns.
LentWrite TunPacketFlow::writeLentPackets(std::span<const LentPacket> packets, const PacketLoan& loan)
{
    constexpr std::uint8_t refused = 0xff;
    static_assert(TunDevice::kMaxQueues < refused);
    if (!loan.giveBack)
        return PacketTunnelFlow::writeLentPackets(packets, loan);
    const std::size_t writers = state_->queues.size();
    // Each packet's writer, found once, so a batch holds each writer's lock once.
    thread_local std::vector<std::uint8_t> writerOfLent;
    writerOfLent.resize(packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto bytes = packets[i].bytes;
        // An empty packet would read as a record kind, and a longer one would not fit the two
        // length bytes.
        const bool taken =
            !bytes.empty() && bytes.size() <= 0xffff && packets[i].protocolFamily == protocolFamilyOfPacket(bytes);
        writerOfLent[i] = taken ? static_cast<std::uint8_t>(writerOf(bytes, writers)) : refused;
    }
    LentWrite done;
    for (std::size_t w = 0; w < writers; ++w) {
        WriteQueue& queue = *state_->queues[w];
        std::size_t next = 0;
        for (;;) {
            // This writer's next run of packets: as many as an empty queue holds, by the bound and by their records.
            std::size_t run = 0, end = next, bytes = 0, records = tunLoanRecordSize;
            // Records start at the size of the loan record, so there is room for it at the end.
            // Packets of 1400 bytes count 1402 each, so a run ends after 373 of them (522946
            // bytes); the next run starts at the one that did not fit.
            for (; end < packets.size(); ++end) {
                if (writerOfLent[end] != w)
                    continue;
                const std::size_t size = 2 + packets[end].bytes.size();
                if (bytes + size > kWriteQueueBytes || records + tunLentRecordSize > kWriteQueueBytes)
                    break;
                bytes += size;
                records += tunLentRecordSize;
                run += 1;
            }
            if (run == 0)
                break;
            bool wake = false;
            {
                std::unique_lock lock(queue.lock);
                queue.locks += 1;
                // Waits for room for the whole run, so its packets and loan record land in one
                // buffer under one hold of the lock.
                waitForRoom(queue, lock, bytes, records);
                // No loan record is queued for this run, so it is not a holder. The loop goes on,
                // and later runs are counted as dropped too.
                if (queue.stopped) {
                    queue.drops += run;
                    next = end;
                    continue;
                }
                std::uint8_t* at = queue.pending.get() + queue.pendingLength;
                for (std::size_t i = next; i < end; ++i) {
                    if (writerOfLent[i] != w)
                        continue;
                    at = putTunLentRecord(at, packets[i].bytes);
                    done.written += 1;
                    done.bytes += packets[i].bytes.size();
                }
                at = putTunLoanRecord(at, loan);
                queue.pendingLength = static_cast<std::size_t>(at - queue.pending.get());
                queue.pendingBytes += bytes;
                done.holders += 1;
                // Clearing the flag here means that of several callers only the first after the
                // writer went to sleep notifies it. The notify comes after the unlock, so the
                // woken thread does not run straight into a held lock.
                wake = std::exchange(queue.writerWaiting, false);
            }
            next = end;
            if (wake)
                queue.queued.notify_one();
        }
    }
    return done;
}

// Copies the packet, so the caller may reuse its bytes on return. Blocks while the queue is full;
// false for an empty or oversized packet, or once the queue has stopped.
bool TunPacketFlow::enqueue(std::span<const std::uint8_t> packet)
{
    if (packet.empty() || packet.size() > 0xffff)
        return false;
    WriteQueue& queue = *state_->queues[writerOf(packet, state_->queues.size())];
    bool wake = false;
    {
        std::unique_lock lock(queue.lock);
        queue.locks += 1;
        waitForRoom(queue, lock, 2 + packet.size(), 2 + packet.size());
        if (queue.stopped) {
            queue.drops += 1;
            return false;
        }
        std::uint8_t* at = queue.pending.get() + queue.pendingLength;
        at[0] = static_cast<std::uint8_t>(packet.size() >> 8);
        at[1] = static_cast<std::uint8_t>(packet.size());
        std::memcpy(at + 2, packet.data(), packet.size());
        queue.pendingLength += 2 + packet.size();
        queue.pendingBytes += 2 + packet.size();
        wake = queue.writerWaiting;
        queue.writerWaiting = false;
    }
    if (wake)
        queue.queued.notify_one();
    return true;
}

// Locks the queues one after another, so while writes go on the sum is not a snapshot of one
// moment.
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

std::uint64_t TunPacketFlow::writeQueueLocks() const
{
    return sumOverQueues(&WriteQueue::locks);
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
    // A plain pointer is enough: the thread's reference to the State keeps the device alive.
    writer.device = state->device.get();
    writer.queue = index;
    WriteQueue& queue = *state->queues[index];
    tunoffload::Coalescer coalescer;
    std::unique_ptr<std::uint8_t[]> draining(new std::uint8_t[kWriteQueueBytes]);
    std::vector<PacketLoan> loans;
    loans.reserve(64);
    std::unique_lock lock(queue.lock);
    for (;;) {
        // The flag is set again before each wait, because a caller that notified has cleared it
        // and a wake-up may be spurious.
        while (queue.pendingLength == 0 && !queue.stopped) {
            queue.writerWaiting = true;
            queue.queued.wait(lock);
        }
        queue.writerWaiting = false;
        // Leaves without draining; endThreads goes through the rest after the join and gives the
        // loans back.
        if (queue.stopped)
            return;
        // Swapped, not copied: both buffers keep their size.
        std::swap(queue.pending, draining);
        const std::size_t length = queue.pendingLength;
        // The fresh buffer counts as empty from here, so callers can fill it while this thread
        // works on the other one.
        queue.pendingLength = 0;
        queue.pendingBytes = 0;
        const bool waiting = queue.roomWaiting > 0;
        lock.unlock();
        if (waiting)
            queue.room.notify_all();
        {
            // Held shared for the whole drain, so writers of other queues write at the same time,
            // while endThreads must wait to clear `writable`. One look at the flag therefore holds
            // for every record below.
            std::shared_lock deviceLock(state->deviceLock);
            const bool writable = state->writable;
            const bool join = state->device->offloaded();
            for (std::size_t at = 0; at < length;) {
                const TunQueueRecord record = tunQueueRecordAt(draining.get() + at);
                at += record.size;
                if (record.loan.giveBack) {
                    // The joiner copies what it keeps, so every packet before this is done with.
                    loans.push_back(record.loan);
                } else if (!writable) {
                    // Skips the packet but keeps walking, because loan records further on must
                    // still be given back.
                    continue;
                } else if (join) {
                    coalescer.add(record.packet, writer);
                } else {
                    (void)state->device->write(record.packet, index);
                }
            }
            // Flushing at the end of each drain keeps joined segments from waiting for packets
            // that may not come.
            if (writable)
                coalescer.flush(writer);
        }
        // Outside the device's lock: a lender may take its own locks.
        for (const PacketLoan& loan : loans)
            loan.giveBack(loan.batch);
        loans.clear();
        lock.lock();
    }
}

// Closes the device only when the readers were joined as well. After detach() the flow already
// counts as closed, so this call, also from the destructor, leaves the device open. Of two callers
// at once one does the work; the other may return before the threads have ended.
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
        // Checked before endThreads, which would already have stopped the writers by the time it
        // notices it is on a reader thread.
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
        // Set under the mutex the readers wait with, so a reader cannot check it, miss the change
        // and then sleep.
        state_->closed = true;
        for (auto& handler : state_->handlers)
            handler.reset();
        state_->armed.notify_all();
    }
    {
        // Taking the lock alone waits for drains in progress; after this the writers pass nothing
        // more to the device.
        std::unique_lock lock(state_->deviceLock);
        state_->writable = false;
    }
    for (auto& queue : state_->queues) {
        {
            std::lock_guard lock(queue->lock);
            // Set under the queue's lock, so neither the writer nor a caller waiting for room can
            // miss it between its check and its wait.
            queue->stopped = true;
        }
        queue->queued.notify_one();
        queue->room.notify_all();
    }
    for (auto& writer : writers_)
        if (writer.joinable())
            writer.join();
    // What waits in the queues is dropped; its loans go back.
    for (auto& queue : state_->queues) {
        // Gathered under the lock but given back after it is released, so a lender's callback does
        // not run inside the queue's lock.
        std::vector<PacketLoan> loans;
        {
            std::lock_guard lock(queue->lock);
            for (std::size_t at = 0; at < queue->pendingLength;) {
                const TunQueueRecord record = tunQueueRecordAt(queue->pending.get() + at);
                at += record.size;
                if (record.loan.giveBack)
                    loans.push_back(record.loan);
            }
            queue->pendingLength = 0;
            queue->pendingBytes = 0;
        }
        for (const PacketLoan& loan : loans)
            loan.giveBack(loan.batch);
    }
    // An eventfd takes an 8-byte count. This wakes readers blocked in poll; those waiting for a
    // handler were woken through `armed`.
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

// One reader's loop: wait for a handler, read, drop what is not IP, call the handler. Nothing is
// read while no handler is armed. The batch is reused for the next read, so a handler must take
// what it wants to keep before it returns.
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
        // Set before anything asks the batch for its size or packets, since both depend on it.
        read.uncutPending = read.uncut.count() > 0;
        if (batch.empty() && !read.uncutPending) {
            // No timeout: the wake descriptor is what ends the wait at shutdown. The handler is
            // still in its slot here, so going round again loses nothing.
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
        // protocols.size() is also the next place to keep a packet. For IPv4, other, IPv6 the
        // third is swapped into place 1, and truncate(2) then cuts off the other one. Labels and
        // packets stay paired, which place() and packets() rely on.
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
            // Emptying the slot makes the read one-shot. The handler runs without the mutex, since
            // it may call readPackets, which locks it.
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
            // A handler armed from another thread meanwhile keeps the slot; the old one goes back
            // only into an empty one.
            if (!state->handlers[queue])
                state->handlers[queue] = std::move(handler);
        }
    }
}

} // namespace korvel::platform
