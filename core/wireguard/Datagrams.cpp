/*
 * Sends and receives UDP datagrams in batches, and runs a ring of slots that a worker pool seals
 * in place and one or more threads send. A position in the ring is a 64-bit count that only grows;
 * its slot is the position modulo capacity_. Positions pass from head_ (published by the writer)
 * to sealed_ (encrypted) to each sender's done (its own share sent), and the least done becomes
 * tail_, which frees slots for the writer. A thread about to sleep raises a flag under waitMutex_,
 * so the others skip the wake-up when nobody sleeps.
 */
#include "core/wireguard/Datagrams.h"

#include "core/wireguard/CryptoPool.h"
#include "core/wireguard/Protocol.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace korvel::wg {

namespace {

int systemSend(int fd, mmsghdr* messages, unsigned count, int flags)
{
    return ::sendmmsg(fd, messages, count, flags);
}

// Errors the kernel gives a segmented message it will not take (no checksum offload on the path, a
// segment above the path's MTU, an old kernel); the same datagrams may still go one by one.
bool refusesSegmentation(int error)
{
    return error == EIO || error == EINVAL || error == EOPNOTSUPP || error == ENOPROTOOPT || error == EMSGSIZE;
}

// A refused earlier datagram is reported on a later call, which then sends nothing; the peer may be back.
bool worthRetrying(int error)
{
    return error == EINTR || error == ECONNREFUSED;
}

constexpr int retriesPerMessage = 4;
constexpr std::size_t receiveControlSize = CMSG_SPACE(sizeof(int));

} // namespace

void sizeSocketBuffers(int fd, int bytes)
{
    // The FORCE options pass the system-wide limit but need CAP_NET_ADMIN; without it the plain
    // option is tried, which the kernel caps at that limit. If both fail the socket keeps the size
    // it had.
    const int options[][2] = {{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}};
    for (const auto& option : options)
        if (setsockopt(fd, SOL_SOCKET, option[0], &bytes, sizeof bytes) != 0)
            setsockopt(fd, SOL_SOCKET, option[1], &bytes, sizeof bytes);
}

bool DatagramSender::kernelSegments(int fd)
{
    int value = 0;
    socklen_t size = sizeof value;
    return getsockopt(fd, SOL_UDP, UDP_SEGMENT, &value, &size) == 0;
}

DatagramSender::DatagramSender(int fd, bool segmenting, SendFunction sendFunction)
    : fd_(fd), segmenting_(segmenting), send_(sendFunction ? sendFunction : systemSend)
{
}

std::size_t DatagramSender::send(const Datagram* datagrams, std::size_t count)
{
    std::size_t dropped = 0;
    std::size_t done = 0;
    // A pass may finish no datagram at all, when its first message is refused as segmented. That
    // pass has also turned segmenting off, so the refusal cannot repeat and the loop still ends.
    while (done < count)
        done += sendSome(datagrams + done, count - done, dropped);
    return dropped;
}

// Answers how many of the datagrams it is done with, sent or dropped; the rest are for the next call.
std::size_t DatagramSender::sendSome(const Datagram* datagrams, std::size_t count, std::size_t& dropped)
{
    std::size_t messages = 0;
    std::size_t used = 0;
    while (used < count && used < maxDatagrams && messages < maxMessages) {
        std::size_t segments = 1;
        const std::size_t segmentSize = datagrams[used].size;
        if (segmenting_ && segmentSize > 0) {
            // Same-size datagrams, and one shorter one to end the run: what the kernel cuts back apart.
            std::size_t total = segmentSize;
            // With segmenting on, sizes 1400, 1400, 900, 1400 give one message of three segments;
            // the last 1400 starts the next message, since only the final segment of a run may be
            // shorter. An empty datagram always gets a message of its own.
            while (used + segments < count && used + segments < maxDatagrams && segments < maxSegments) {
                const std::size_t size = datagrams[used + segments].size;
                if (size == 0 || size > segmentSize || total + size > maxSegmentedBytes)
                    break;
                total += size;
                ++segments;
                if (size < segmentSize)
                    break;
            }
        }
        // The const_cast only satisfies iovec, which has no const form; sending does not write to
        // the data.
        for (std::size_t i = 0; i < segments; ++i)
            iov_[used + i] = {const_cast<std::uint8_t*>(datagrams[used + i].data), datagrams[used + i].size};
        mmsghdr& message = messages_[messages];
        message = {};
        message.msg_hdr.msg_iov = &iov_[used];
        message.msg_hdr.msg_iovlen = segments;
        if (segments > 1) {
            message.msg_hdr.msg_control = control_[messages];
            message.msg_hdr.msg_controllen = sizeof control_[messages];
            cmsghdr* header = CMSG_FIRSTHDR(&message.msg_hdr);
            header->cmsg_level = SOL_UDP;
            header->cmsg_type = UDP_SEGMENT;
            header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto size = static_cast<std::uint16_t>(segmentSize);
            std::memcpy(CMSG_DATA(header), &size, sizeof size);
        }
        // Kept so that a failed message can be traced back to its datagrams, to resume from the
        // first or to count them all as dropped.
        firstDatagram_[messages] = used;
        segments_[messages] = segments;
        used += segments;
        ++messages;
    }

    std::size_t next = 0;
    int retries = 0;
    while (next < messages) {
        // sendmmsg stops at the first message that fails and reports the error only if none went
        // before it. After a partial send the next call therefore starts at the failing message,
        // and errno belongs to messages_[next].
        const int sent = send_(fd_, messages_ + next, static_cast<unsigned>(messages - next), MSG_NOSIGNAL);
        ++calls_;
        if (sent > 0) {
            next += static_cast<std::size_t>(sent);
            retries = 0;
            continue;
        }
        // A return of 0 sets no errno, so a fixed error stands in for whatever stale value is
        // there.
        const int error = sent == 0 ? EIO : errno;
        if (segments_[next] > 1 && refusesSegmentation(error)) {
            // Segmenting stays off for this sender from here on. All before this message is
            // already sent or counted as dropped, so the caller resumes at its first datagram and
            // nothing goes twice.
            segmenting_ = false;
            return firstDatagram_[next];
        }
        // Four retries, then the fifth failure in a row drops the message. Other errors, EAGAIN
        // from a full non-blocking socket included, drop it at once, with all its segments, and
        // the messages behind it still go.
        if (worthRetrying(error) && ++retries <= retriesPerMessage)
            continue;
        dropped += segments_[next];
        ++next;
        retries = 0;
    }
    return used;
}

DatagramReceiver::DatagramReceiver(int fd, std::size_t batch, bool coalesce)
    : fd_(fd), batch_(std::max<std::size_t>(batch, 1)), buffers_(batch_ * bufferSize), messages_(batch_), iov_(batch_),
      control_(batch_ * receiveControlSize)
{
    if (coalesce) {
        const int one = 1;
        // Only if the kernel accepts the option can one read hold several datagrams joined
        // together; otherwise no control space is offered and each message is one datagram.
        coalescing_ = setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
    }
}

int DatagramReceiver::receiveReady(Sink sink, void* context)
{
    // Rebuilt on every call, because recvmmsg overwrites the flags and the control length in each
    // header with its results.
    for (std::size_t i = 0; i < batch_; ++i) {
        iov_[i] = {&buffers_[i * bufferSize], bufferSize};
        messages_[i] = {};
        messages_[i].msg_hdr.msg_iov = &iov_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
        if (coalescing_) {
            messages_[i].msg_hdr.msg_control = &control_[i * receiveControlSize];
            messages_[i].msg_hdr.msg_controllen = receiveControlSize;
        }
    }
    int received;
    for (;;) {
        // Never blocks. The result is -1 on an error, 0 when nothing is waiting, else the number
        // of messages, which can be less than the number of datagrams given to the sink.
        received = recvmmsg(fd_, messages_.data(), static_cast<unsigned>(batch_), MSG_DONTWAIT, nullptr);
        if (received >= 0)
            break;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (!worthRetrying(errno))
            return -1;
    }
    for (int i = 0; i < received; ++i) {
        msghdr& header = messages_[i].msg_hdr;
        // Larger than any datagram a peer may send.
        if (header.msg_flags & MSG_TRUNC)
            continue;
        std::uint8_t* data = &buffers_[static_cast<std::size_t>(i) * bufferSize];
        const std::size_t length = messages_[i].msg_len;
        // Without a size from the kernel the whole message is one datagram. With one, a length of
        // 3700 and a segment of 1400 give the sink 1400, 1400 and 900 bytes.
        std::size_t segment = length;
        if (coalescing_) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(c), sizeof size);
                    if (size > 0)
                        segment = static_cast<std::size_t>(size);
                }
            }
        }
        // The loop below would pass over an empty datagram, so the sink is told of it here.
        if (length == 0) {
            sink(context, data, 0);
            continue;
        }
        // The sink gets pointers into buffers_, which the next receiveReady overwrites; it must be
        // done with the data, or have copied it, by then.
        for (std::size_t offset = 0; offset < length; offset += segment)
            sink(context, data + offset, std::min(segment, length - offset));
    }
    return received;
}

std::size_t SendQueue::sendersFor(unsigned processors)
{
    // Half the processors, held between one and four: 1 gives 1, 6 gives 3, 16 gives 4.
    return std::clamp<std::size_t>(processors / 2, 1, 4);
}

SendQueue::SendQueue(int fd, std::size_t slotSize, std::size_t capacity, bool segmenting,
                     DatagramSender::SendFunction sendFunction)
    : fd_(fd), sendFunction_(sendFunction), slotSize_(slotSize),
      capacity_(std::clamp<std::size_t>(capacity, 1, maxAhead)), slots_(slotSize_ * capacity_), sizes_(capacity_),
      seals_(capacity_), owners_(capacity_), barriers_(capacity_)
{
    senders_.push_back(std::make_unique<Sender>(fd, segmenting, sendFunction));
}

SendQueue::~SendQueue()
{
    // The threads must be joined before the keys are wiped, or a batch still being sealed could
    // use a key already cleared.
    stop();
    for (Seal& seal : seals_)
        wipe(seal.key);
}

void SendQueue::start(std::size_t sealWorkers, std::size_t senders)
{
    pool_ = std::make_unique<CryptoPool>(sealWorkers);
    // Owners are kept in a byte.
    lanes_ = std::clamp<std::size_t>(senders, 1, 255);
    const bool segmenting = senders_.front()->datagrams.segmenting();
    // All senders are made before any thread starts: the threads index senders_, and growing it
    // later would move its elements under them. New senders take over the first one's segmenting
    // state, but afterwards each turns it off for itself.
    while (senders_.size() < lanes_)
        senders_.push_back(std::make_unique<Sender>(fd_, segmenting, sendFunction_));
    senders_.front()->thread = std::thread([this] { run(); });
    for (std::size_t i = 1; i < lanes_; ++i)
        senders_[i]->thread = std::thread([this, i] { runSender(i); });
}

void SendQueue::stop()
{
    {
        std::lock_guard lock(waitMutex_);
        // Set under the mutex, so a thread between its check and its wait cannot miss it. What is
        // already published is still sealed and sent before the threads end.
        stopping_ = true;
    }
    workCv_.notify_all();
    spaceCv_.notify_all();
    for (auto& sender : senders_)
        sender->work.notify_all();
    // A joined thread is no longer joinable, so a second call, such as the destructor's after an
    // explicit stop, does nothing here.
    for (auto& sender : senders_)
        if (sender->thread.joinable())
            sender->thread.join();
}

void SendQueue::push(const std::uint8_t* data, std::size_t size)
{
    // A longer datagram would run over into the next slot, so it is counted as dropped before
    // anything is copied.
    if (size > slotSize_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    emplaceAll(
        1,
        [&](std::size_t, std::uint8_t* slot, Seal&) {
            std::memcpy(slot, data, size);
            return size;
        },
        true);
}

std::size_t SendQueue::lend(std::size_t count, std::size_t offset, std::uint8_t** bodies)
{
    // Stays locked on return when anything was lent, so no other writer can take the same
    // positions before they are given back.
    writerMutex_.lock();
    const std::uint64_t first = head_.load(std::memory_order_relaxed);
    std::size_t lent = 0;
    // Never more than the ring holds: lent slots are not published yet, so no sender could free
    // them and waiting for them would not end.
    for (; lent < std::min(count, capacity_); ++lent) {
        const std::uint64_t at = first + lent;
        // With a capacity of 256 and the tail at 10, position 265 is free and 266 must wait until
        // the tail reaches 11. A failed wait means the queue is stopping, and the caller gets the
        // slots lent so far.
        if (at - tail_.load(std::memory_order_acquire) >= capacity_ && !waitForSpace(at))
            break;
        bodies[lent] = &slots_[(at % capacity_) * slotSize_ + offset];
    }
    lentFrom_ = first;
    lent_ = lent;
    // Nothing lent holds nothing: no giveBack follows.
    if (lent == 0)
        writerMutex_.unlock();
    return lent;
}

bool SendQueue::waitForSpace(std::uint64_t head)
{
    roomWaits_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lock(waitMutex_);
    // Raised before tail_ is read, while advanceTail moves tail_ before it reads this flag. Both
    // are sequentially consistent, so either the writer sees the room or the sender sees the
    // writer.
    writerWaiting_.store(true);
    spaceCv_.wait(lock, [&] { return stopping_ || head - tail_.load() < capacity_; });
    writerWaiting_.store(false);
    if (head - tail_.load() < capacity_)
        return true;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void SendQueue::publish(std::uint64_t head)
{
    // Sequentially consistent against the thread's going to sleep: one of the two sees the other.
    head_.store(head);
    if (threadSleeping_.load()) {
        {
            // Locking and releasing at once is enough: the sleeper checks head_ and goes to sleep
            // under this mutex, so by now it either will see the new head or is already waiting
            // and gets the notification.
            std::lock_guard lock(waitMutex_);
        }
        workCv_.notify_one();
    }
}

void SendQueue::run()
{
    // [cursor, handed) is sealed and handed over, and holds what this sender has not sent yet; the batch after it is
    // sealed by the pool's workers while this thread hands its share of that one to the kernel.
    std::uint64_t handed = sealed_.load();
    std::uint64_t cursor = handed;
    for (;;) {
        std::uint64_t head = head_.load(std::memory_order_acquire);
        if (head == handed && cursor == handed) {
            std::unique_lock lock(waitMutex_);
            threadSleeping_.store(true);
            while ((head = head_.load()) == handed && !stopping_)
                workCv_.wait(lock);
            threadSleeping_.store(false);
            // Awake with nothing new means stopping. This is the only way out, and it needs cursor
            // to equal handed, so this sender's own share has been sent by then.
            if (head == handed)
                break;
        } else if (head == handed) {
            // Nothing to seal, and what is left of its own waits at a barrier for the other senders to pass.
            std::unique_lock lock(waitMutex_);
            threadSleeping_.store(true);
            // Raised before the others' done is read; a sender stores its done before it reads
            // this flag, so one of the two sees the other.
            barrierWaiting_.store(true);
            while ((head = head_.load()) == handed && !othersPassed(0, cursor))
                workCv_.wait(lock);
            barrierWaiting_.store(false);
            threadSleeping_.store(false);
        }
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(head - handed, DatagramSender::maxDatagrams));
        // With handed at 100 and head at 150, the workers seal 100 to 149 while this thread sends
        // its own slots below 100. It must not send past handed, where slots are being encrypted
        // in place.
        if (count > 0)
            beginSealing(handed, count);
        cursor = sendOwn(0, cursor, handed);
        if (count > 0) {
            pool_->finish();
            // Only after finish, since the other senders send everything below sealed_ without
            // further checks.
            handOver(handed, handed + count);
            handed += count;
        }
    }
    {
        std::lock_guard lock(waitMutex_);
        // Set after the last handOver, so a sender that finds this flag and has passed sealed_
        // knows no more will come.
        handedAll_ = true;
    }
    for (std::size_t i = 1; i < senders_.size(); ++i)
        senders_[i]->work.notify_all();
}

void SendQueue::handOver(std::uint64_t from, std::uint64_t to)
{
    // Stored before any sleeping flag is read; a sender raises its flag before it reads sealed_,
    // so it cannot sleep through the batch.
    sealed_.store(to);
    if (lanes_ == 1)
        return;
    bool owns[256] = {};
    for (std::uint64_t at = from; at < to; ++at)
        owns[owners_[at % capacity_]] = true;
    bool moved = false;
    for (std::size_t i = 1; i < lanes_; ++i) {
        Sender& sender = *senders_[i];
        if (!owns[i]) {
            // Nothing of its own in the batch: a sender that had sent all before it has passed it too, unwoken.
            std::uint64_t expected = from;
            // If the batch is 100 to 149, a sender whose done is 100 goes straight to 150; one
            // still at 80 is awake and will walk over the batch itself. The exchange is the strong
            // form because a spurious failure would leave a sleeping sender behind, and the tail
            // with it.
            moved = sender.done.compare_exchange_strong(expected, to) || moved;
            continue;
        }
        if (sender.sleeping.load()) {
            {
                std::lock_guard lock(waitMutex_);
            }
            sender.work.notify_one();
        }
    }
    // No other thread may be about to move the tail for the senders just skipped.
    if (moved)
        advanceTail(0);
}

void SendQueue::runSender(std::size_t index)
{
    Sender& me = *senders_[index];
    std::uint64_t cursor = 0;
    for (;;) {
        std::uint64_t sealed = sealed_.load();
        // handOver may have moved done past a batch with nothing for this sender, so the local
        // cursor catches up first.
        cursor = std::max(cursor, me.done.load());
        if (cursor >= sealed) {
            std::unique_lock lock(waitMutex_);
            me.sleeping.store(true);
            for (;;) {
                sealed = sealed_.load();
                cursor = std::max(cursor, me.done.load());
                if (sealed > cursor || handedAll_)
                    break;
                me.work.wait(lock);
            }
            me.sleeping.store(false);
            if (sealed <= cursor)
                return;
        }
        cursor = sendOwn(index, cursor, sealed);
    }
}

bool SendQueue::othersPassed(std::size_t index, std::uint64_t slot) const
{
    // A sender's done is the position below which all its own slots are sent, so reaching `slot`
    // is enough.
    for (std::size_t i = 0; i < lanes_; ++i)
        if (i != index && senders_[i]->done.load() < slot)
            return false;
    return true;
}

std::uint64_t SendQueue::sendOwn(std::size_t index, std::uint64_t from, std::uint64_t to)
{
    Sender& me = *senders_[index];
    std::uint64_t at = from;
    bool blocked = false;
    while (at < to && !blocked) {
        std::size_t count = 0;
        for (; at < to && count < me.batch.size(); ++at) {
            const std::size_t slot = at % capacity_;
            if (owners_[slot] != index)
                continue;
            // Only the owner heeds a barrier: this datagram waits until all before it are sent,
            // but later ones of other senders may overtake it.
            if (barriers_[slot] && !othersPassed(index, at)) {
                blocked = true;
                break;
            }
            me.batch[count++] = {&slots_[slot * slotSize_], sizes_[slot]};
        }
        // What was collected before a barrier is sent before returning. If this sender owns 100,
        // 102 and 103, with a barrier at 103 that others have not reached, it sends 100 and 102,
        // stores 103 as done and returns 103.
        if (count > 0) {
            const std::uint64_t callsBefore = me.datagrams.calls();
            const std::size_t lost = me.datagrams.send(me.batch.data(), count);
            sendCalls_.fetch_add(me.datagrams.calls() - callsBefore, std::memory_order_relaxed);
            dropped_.fetch_add(lost, std::memory_order_relaxed);
            sent_.fetch_add(count - lost, std::memory_order_relaxed);
        }
        // Only after the send, because the slots may be refilled by the writer once the tail
        // passes them.
        me.done.store(at);
        advanceTail(index);
    }
    return at;
}

void SendQueue::advanceTail(std::size_t index)
{
    // The slowest sender decides: with done at 120, 100 and 150, slots below 100 are free.
    std::uint64_t least = senders_.front()->done.load();
    for (std::size_t i = 1; i < lanes_; ++i)
        least = std::min(least, senders_[i]->done.load());
    std::uint64_t tail = tail_.load();
    // Several senders may come here at once. A failed exchange reloads tail, and the loop ends if
    // another has already moved it as far, so the tail never goes back.
    while (tail < least && !tail_.compare_exchange_weak(tail, least)) {
    }
    if (writerWaiting_.load()) {
        {
            std::lock_guard lock(waitMutex_);
        }
        spaceCv_.notify_all();
    }
    // The first sender is the one that waits at this flag, so it has no need to wake itself.
    if (index != 0 && barrierWaiting_.load()) {
        {
            std::lock_guard lock(waitMutex_);
        }
        workCv_.notify_one();
    }
}

void SendQueue::beginSealing(std::uint64_t tail, std::size_t count)
{
    // A member, not a local: the workers read it after this function returns, until the pool's
    // finish.
    sealJob_ = {this, tail};
    pool_->begin(
        count,
        [](void* context, std::size_t index) {
            const auto& sealing = *static_cast<const SealJob*>(context);
            SendQueue& queue = *sealing.queue;
            const std::size_t slot = (sealing.tail + index) % queue.capacity_;
            Seal& seal = queue.seals_[slot];
            const std::size_t size = queue.sizes_[slot];
            // Slots without a wanted seal go out as they were written, as do those too short to
            // hold a header and a tag.
            if (!seal.wanted || size < transportHeaderSize + aeadTagSize)
                return;
            std::uint8_t* body = &queue.slots_[slot * queue.slotSize_] + transportHeaderSize;
            // Sealed in place: the header stays readable, the plaintext after it is overwritten,
            // and the tag fills the 16 bytes kept free at the end of the slot's size. Each thread
            // uses its own cipher, as several seal at once.
            PacketAead::forThisThread().seal(body, seal.key, seal.counter,
                                             Bytes(body, size - transportHeaderSize - aeadTagSize));
            // The key is needed once, so it does not stay in the ring until the slot is reused.
            wipe(seal.key);
            seal.wanted = false;
        },
        &sealJob_);
}

} // namespace korvel::wg
