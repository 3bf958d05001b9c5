#include "core/wireguard/Tunnel.h"

#include "core/wireguard/CryptoPool.h"
#include "core/wireguard/Datagrams.h"
#include "core/wireguard/InnerFlow.h"

#include <sodium.h>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace korvel::wg {

namespace {

constexpr std::size_t maxStaged = 256;
// Datagrams read per system call.
constexpr std::size_t receiveBatch = 32;
// Room for a read's datagrams made once: the kernel coalesces at most 64 into one message.
constexpr std::size_t segmentsPerMessage = 64;
// Reads in flight: one filled by the reader, one opened on the pool, one delivered (with the output lent, until the
// host's writers have written it: no more in flight than the copies before, so no more delay under load).
constexpr std::size_t readsInFlight = 3;
// The send queue holds this much at most, and never fewer than a few batches.
constexpr std::size_t sendQueueBytes = 4 << 20;
// Initiations arriving faster than the peer may send them put the responder under load for this long.
constexpr Duration underLoadTime = seconds(1);

std::vector<std::uint8_t> addressBytes(const sockaddr* address)
{
    std::vector<std::uint8_t> bytes;
    const auto append = [&](const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
    };
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        append(&in->sin_addr, sizeof in->sin_addr);
        append(&in->sin_port, sizeof in->sin_port);
    } else if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        append(&in6->sin6_addr, sizeof in6->sin6_addr);
        append(&in6->sin6_port, sizeof in6->sin6_port);
    }
    return bytes;
}

std::uint32_t randomIndex()
{
    return randombytes_random();
}

std::string event(const char* name)
{
    return std::string("{\"event\":\"") + name + "\"}";
}

std::string event(const char* name, const char* key, const std::string& value)
{
    return std::string("{\"event\":\"") + name + "\",\"" + key + "\":\"" + value + "\"}";
}

// Exactly one packet: a whole header whose lengths account for every byte given. The peer would drop anything
// else after decrypting it, so it is not worth a datagram.
bool isWholeIPPacket(const std::uint8_t* packet, std::size_t size, int version)
{
    if (version == 4) {
        if (size < 20)
            return false;
        const std::size_t headerLength = std::size_t(packet[0] & 0x0f) * 4;
        const std::size_t totalLength = (std::size_t(packet[2]) << 8) | packet[3];
        return headerLength >= 20 && headerLength <= size && totalLength == size;
    }
    if (size < 40)
        return false;
    return 40 + ((std::size_t(packet[4]) << 8) | packet[5]) == size;
}

} // namespace

// The reader fills these in turn and hands them over in order; the receive thread is done with each once all of it
// is delivered, and it goes back to the reader once the host has also given back what it was lent of it, so a
// read's buffers are not written again while anything still points into them.
struct Tunnel::Reads {
    struct Read {
        Read(Reads& reads, int socket) : owner(reads), receiver(socket, receiveBatch)
        {
            received.reserve(receiveBatch * segmentsPerMessage);
        }
        Reads& owner;
        DatagramReceiver receiver;
        std::vector<Received> received;
        // Under the owner's mutex: give-backs the host still owes. Below 0 for a moment when one comes before the
        // lent output's call has answered.
        std::int64_t loans = 0;
    };
    explicit Reads(int socket)
    {
        for (std::size_t i = 0; i < readsInFlight; ++i)
            reads.push_back(std::make_unique<Read>(*this, socket));
    }
    Read& at(std::uint64_t sequence) { return *reads[sequence % reads.size()]; }
    // Under mutex: the reads the receive thread is done with and the host holds nothing of go back, in order.
    // Answers whether the reader is to be woken.
    bool returnLocked()
    {
        bool returned = false;
        while (givenBack < delivered && at(givenBack).loans == 0) {
            at(givenBack).received.clear();
            ++givenBack;
            returned = true;
        }
        return returned && std::exchange(readerWaiting, false);
    }
    bool lentOut() const
    {
        return std::any_of(reads.begin(), reads.end(), [](const auto& read) { return read->loans != 0; });
    }

    std::vector<std::unique_ptr<Read>> reads;
    std::mutex mutex;
    std::condition_variable filled, freed, loansBack;
    // Under mutex: reads handed over by the reader, taken by the receive thread, delivered by it (the oldest not
    // delivered is the one it delivers now), and given back to the reader.
    std::uint64_t handedOver = 0, taken = 0, delivered = 0, givenBack = 0;
    bool readerWaiting = false, receiverWaiting = false;
    bool stopping = false; // the reader is to end
    bool ended = false;    // the reader has ended: nothing more comes
};

std::variant<std::unique_ptr<Tunnel>, StartRefusal> Tunnel::start(const CoreConfiguration& configuration,
                                                                  Callbacks callbacks)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(configuration.endpointPort);
    if (getaddrinfo(configuration.endpointHost.c_str(), port.c_str(), &hints, &found) != 0 || !found)
        return StartRefusal{StartStatus::endpointInvalid, "endpoint-unresolvable"};
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);

    const int fd = socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return StartRefusal{StartStatus::socketFailed, "socket-failed"};
    if (configuration.socketMark) {
        const int mark = static_cast<int>(*configuration.socketMark);
        if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
            close(fd);
            return StartRefusal{StartStatus::socketFailed, "socket-mark-failed"};
        }
    }
    sizeSocketBuffers(fd);
    // Connected: only the peer's endpoint reaches the receive thread, and sends skip the route lookup.
    if (connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        close(fd);
        return StartRefusal{StartStatus::socketFailed, "socket-connect-failed"};
    }
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        close(fd);
        return StartRefusal{StartStatus::threadFailed, "thread-failed"};
    }
    std::unique_ptr<Tunnel> tunnel(new Tunnel(configuration, callbacks, fd, wakeFd));
    tunnel->endpointAddress_ = addressBytes(found->ai_addr);
    try {
        const unsigned processors = CryptoPool::usableProcessors();
        const std::size_t workers = CryptoPool::workersFor(processors);
        const std::size_t senders = SendQueue::sendersFor(processors);
        tunnel->sendQueue_->start(workers, senders);
        tunnel->receivePool_ = std::make_unique<CryptoPool>(workers);
        tunnel->reads_ = std::make_unique<Reads>(fd);
        if (callbacks.lentOutput) {
            tunnel->lentPackets_.reserve(receiveBatch * segmentsPerMessage);
            tunnel->lentLengths_.reserve(receiveBatch * segmentsPerMessage);
            tunnel->lentFamilies_.reserve(receiveBatch * segmentsPerMessage);
        }
        tunnel->threads_ = 3 + senders + 2 * workers;
        tunnel->receiver_ = std::thread([t = tunnel.get()] { t->receiveLoop(); });
        tunnel->reader_ = std::thread([t = tunnel.get()] { t->readLoop(); });
        tunnel->timer_ = std::thread([t = tunnel.get()] { t->timerLoop(); });
    } catch (const std::system_error&) {
        tunnel->stop();
        return StartRefusal{StartStatus::threadFailed, "thread-failed"};
    } catch (const std::bad_alloc&) {
        tunnel->stop();
        return StartRefusal{StartStatus::threadFailed, "thread-failed"};
    }
    tunnel->emit(event("started"));
    {
        std::lock_guard lock(tunnel->mutex_);
        tunnel->handshakeWanted_ = true;
    }
    tunnel->wakeTimer();
    return tunnel;
}

Tunnel::Tunnel(const CoreConfiguration& configuration, Callbacks callbacks, int socket, int wakeFd)
    : callbacks_(callbacks), socket_(socket), wakeFd_(wakeFd), mtu_(static_cast<std::size_t>(configuration.mtu)),
      persistentKeepalive_(seconds(configuration.persistentKeepaliveSeconds)), allowedIPs_(configuration.allowedIPs),
      endpointPort_(configuration.endpointPort),
      handshake_(configuration.privateKey, configuration.peerPublicKey, configuration.presharedKey)
{
    // Room for the largest transport message, and for every handshake message.
    const std::size_t slot = std::max<std::size_t>(
        transportHeaderSize + (mtu_ + paddingMultiple - 1) / paddingMultiple * paddingMultiple + aeadTagSize, 256);
    const std::size_t capacity = std::clamp<std::size_t>(sendQueueBytes / slot, 64, 1024);
    sendQueue_ = std::make_unique<SendQueue>(socket, slot, capacity, DatagramSender::kernelSegments(socket));
}

Tunnel::~Tunnel()
{
    stop();
}

TimePoint Tunnel::now() const
{
#ifdef KORVEL_WG_TEST_HOOKS
    // Test builds run on a manual clock that only advanceClock moves.
    return epoch_ + Duration(clockOffsetMs_.load(std::memory_order_relaxed));
#else
    return std::chrono::steady_clock::now();
#endif
}

void Tunnel::stop()
{
    if (stopped_)
        return;
    stopped_ = true;
    {
        std::lock_guard lock(timerMutex_);
        stopping_ = true;
    }
    timerCv_.notify_all();
    tickDoneCv_.notify_all();
    if (reads_) {
        {
            std::lock_guard lock(reads_->mutex);
            reads_->stopping = true;
        }
        reads_->freed.notify_all();
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
    // The reader first: once it has ended, the receive thread delivers what it handed over and ends too.
    if (reader_.joinable())
        reader_.join();
    if (reads_) {
        // Also when the reader never started.
        {
            std::lock_guard lock(reads_->mutex);
            reads_->ended = true;
        }
        reads_->filled.notify_all();
    }
    if (receiver_.joinable())
        receiver_.join();
    if (reads_) {
        // Nothing more is lent; the host's writers give back what they hold without waiting for this.
        std::unique_lock lock(reads_->mutex);
        reads_->loansBack.wait(lock, [&] { return !reads_->lentOut(); });
    }
    if (timer_.joinable())
        timer_.join();
    // Last: what the other threads queued still goes out.
    sendQueue_->stop();
    close(socket_);
    close(wakeFd_);
    {
        std::lock_guard lock(mutex_);
        current_.reset();
        previous_.reset();
        next_.reset();
        handshake_.clear();
        staged_.clear();
    }
    emit(event("stopped"));
}

void Tunnel::emit(const std::string& json) const
{
    if (callbacks_.event)
        callbacks_.event(callbacks_.context, json.c_str());
}

void Tunnel::wakeTimer()
{
    {
        std::lock_guard lock(timerMutex_);
        timerWake_ = true;
    }
    timerCv_.notify_one();
}

bool Tunnel::usable(const KeypairPtr& keypair, TimePoint now) const
{
    return keypair && now - keypair->created < rejectAfterTime &&
           keypair->sendCounter.load(std::memory_order_relaxed) < rejectAfterMessages;
}

void Tunnel::send(const std::uint8_t* data, std::size_t size)
{
    sendQueue_->push(data, size);
}

std::size_t Tunnel::frameTransport(Keypair& keypair, std::uint8_t* out, Bytes packet, SendQueue::Seal& request,
                                   bool& exhausted)
{
    const std::size_t length = packet.size();
    std::size_t padded = (length + paddingMultiple - 1) / paddingMultiple * paddingMultiple;
    if (padded > mtu_)
        padded = std::max(length, mtu_);
    const std::size_t size = transportHeaderSize + padded + aeadTagSize;
    if (size > sendQueue_->slotSize())
        return 0;
    const std::uint64_t counter = keypair.sendCounter.fetch_add(1, std::memory_order_relaxed);
    if (counter >= rejectAfterMessages) {
        exhausted = true;
        return 0;
    }
    out[0] = static_cast<std::uint8_t>(MessageType::transport);
    out[1] = out[2] = out[3] = 0;
    putLE32(out + 4, keypair.keys.remoteIndex);
    putLE64(out + 8, counter);
    std::uint8_t* body = out + transportHeaderSize;
    // A lent slot holds the packet in place already.
    if (length && packet.data() != body)
        std::memcpy(body, packet.data(), length);
    std::memset(body + length, 0, padded - length);
    request.key = keypair.keys.sending;
    request.counter = counter;
    request.wanted = true;
    request.flow = static_cast<std::uint32_t>(innerFlowHash(packet) >> 32);
    return size;
}

template <typename PacketAt> std::size_t Tunnel::seal(Keypair& keypair, std::size_t count, PacketAt&& packetAt)
{
    std::size_t taken = count;
    // Queued in the clear with their key; the send queue's pool seals each batch in place. The counters are taken
    // under the queue's lock, and each inner flow goes out on one sender, so a flow's datagrams leave in counter order
    // also when several threads write at once.
    sendQueue_->emplaceAll(count, [&](std::size_t i, std::uint8_t* out, SendQueue::Seal& request) -> std::size_t {
        if (taken < count)
            return 0;
        bool exhausted = false;
        const std::size_t size = frameTransport(keypair, out, packetAt(i), request, exhausted);
        if (exhausted)
            taken = i;
        return size;
    });
    return taken;
}

void Tunnel::noteSent(TimePoint now, bool data)
{
    keepaliveAt_.reset();
    if (data && !newHandshakeAt_)
        newHandshakeAt_ = now + keepaliveTimeout + rekeyTimeout;
    if (persistentKeepalive_.count() > 0)
        persistentKeepaliveAt_ = now + persistentKeepalive_;
}

std::int32_t Tunnel::refusal(const std::uint8_t* packet, std::int32_t length, std::int32_t family) const
{
    if (!packet || length < 1)
        return KORVEL_TUNNEL_CORE_REFUSED_ARGUMENT;
    const int version = packet[0] >> 4;
    if (!((family == KORVEL_TUNNEL_CORE_FAMILY_IPV4 && version == 4) ||
          (family == KORVEL_TUNNEL_CORE_FAMILY_IPV6 && version == 6)))
        return KORVEL_TUNNEL_CORE_REFUSED_NOT_IP;
    const auto size = static_cast<std::size_t>(length);
    if (!isWholeIPPacket(packet, size, version))
        return KORVEL_TUNNEL_CORE_REFUSED_NOT_IP;
    if (size > mtu_)
        return KORVEL_TUNNEL_CORE_REFUSED_TOO_LARGE;
    return KORVEL_TUNNEL_CORE_TAKEN;
}

template <typename PacketAt> Tunnel::KeypairPtr Tunnel::keypairForSending(std::size_t count, PacketAt&& packetAt)
{
    const TimePoint t = now();
    KeypairPtr keypair;
    bool rekey = false;
    {
        std::lock_guard lock(mutex_);
        if (!usable(current_, t)) {
            for (std::size_t i = 0; i < count; ++i) {
                if (staged_.size() >= maxStaged)
                    staged_.pop_front();
                const Bytes packet = packetAt(i);
                staged_.emplace_back(packet.begin(), packet.end());
            }
            handshakeWanted_ = true;
            rekey = true;
        } else {
            keypair = current_;
            const std::uint64_t sent = keypair->sendCounter.load(std::memory_order_relaxed);
            if ((keypair->keys.initiator && t - keypair->created >= rekeyAfterTime) || sent >= rekeyAfterMessages) {
                handshakeWanted_ = true;
                rekey = true;
            }
            noteSent(t, true);
        }
        rescheduleLocked(t);
    }
    if (rekey)
        wakeTimer();
    return keypair;
}

std::int32_t Tunnel::writePacket(const std::uint8_t* packet, std::int32_t length, std::int32_t family)
{
    std::int32_t status = 0;
    writePackets(&packet, &length, &family, 1, status);
    return status;
}

std::int32_t Tunnel::writePackets(const std::uint8_t* const* packets, const std::int32_t* lengths,
                                  const std::int32_t* families, std::int32_t count, std::int32_t& status)
{
    status = 0;
    // The packets before the first refused one are taken; that one and the rest are not.
    std::int32_t valid = 0;
    while (valid < count &&
           (status = refusal(packets[valid], lengths[valid], families[valid])) == KORVEL_TUNNEL_CORE_TAKEN)
        ++valid;
    if (valid == 0)
        return 0;
    const KeypairPtr keypair = keypairForSending(static_cast<std::size_t>(valid), [&](std::size_t i) {
        return Bytes(packets[i], static_cast<std::size_t>(lengths[i]));
    });
    auto accepted = static_cast<std::int32_t>(valid);
    if (keypair) {
        accepted = static_cast<std::int32_t>(seal(*keypair, static_cast<std::size_t>(valid), [&](std::size_t i) {
            return Bytes(packets[i], static_cast<std::size_t>(lengths[i]));
        }));
        if (accepted < valid)
            status = KORVEL_TUNNEL_CORE_REFUSED_SEAL;
    }
    std::uint64_t bytes = 0;
    for (std::int32_t i = 0; i < accepted; ++i)
        bytes += static_cast<std::uint64_t>(lengths[i]);
    packetsIn_.fetch_add(static_cast<std::uint64_t>(accepted), std::memory_order_relaxed);
    bytesIn_.fetch_add(bytes, std::memory_order_relaxed);
    return accepted;
}

std::int32_t Tunnel::lendSlots(std::int32_t wanted, std::uint8_t** slots, std::int32_t& capacity)
{
    capacity = static_cast<std::int32_t>(mtu_);
    const auto count = static_cast<std::size_t>(std::min<std::int32_t>(wanted, maxLent));
    const std::size_t lent = sendQueue_->lend(count, transportHeaderSize, slotBodies_.data());
    std::copy_n(slotBodies_.begin(), lent, slots);
    return static_cast<std::int32_t>(lent);
}

std::int32_t Tunnel::returnSlots(const std::int32_t* lengths, const std::int32_t* families, std::int32_t count,
                                 std::int32_t* statuses)
{
    const std::size_t lent = sendQueue_->lent();
    const auto held = std::min(lent, static_cast<std::size_t>(std::max<std::int32_t>(count, 0)));
    // Each slot's packet, judged as writePacket would judge it; 0 for a slot left unused or refused.
    std::fill(slotLengths_.begin(), slotLengths_.begin() + static_cast<std::ptrdiff_t>(lent), 0);
    std::size_t valid = 0;
    std::size_t firstValid = held;
    for (std::size_t i = 0; i < held; ++i) {
        const std::int32_t length = lengths[i];
        // A packet longer than the slot was never written into it.
        statuses[i] = length > 0 && static_cast<std::size_t>(length) > mtu_
                          ? KORVEL_TUNNEL_CORE_REFUSED_TOO_LARGE
                          : refusal(length > 0 ? slotBodies_[i] : nullptr, length, families[i]);
        if (statuses[i] != KORVEL_TUNNEL_CORE_TAKEN)
            continue;
        slotLengths_[i] = static_cast<std::size_t>(length);
        firstValid = std::min(firstValid, i);
        ++valid;
    }
    KeypairPtr keypair;
    if (valid > 0) {
        // Staged packets are copied out of the slots, in order, before the slots go back.
        std::size_t next = firstValid;
        keypair = keypairForSending(valid, [&](std::size_t) {
            while (slotLengths_[next] == 0)
                ++next;
            const Bytes packet(slotBodies_[next], slotLengths_[next]);
            ++next;
            return packet;
        });
    }
    std::size_t accepted = keypair ? 0 : valid;
    bool exhausted = false;
    sendQueue_->giveBack([&](std::size_t i, std::uint8_t* out, SendQueue::Seal& request) -> std::size_t {
        const std::size_t length = slotLengths_[i];
        if (!keypair || length == 0)
            return 0;
        const std::size_t size =
            exhausted ? 0 : frameTransport(*keypair, out, Bytes(out + transportHeaderSize, length), request, exhausted);
        if (size == 0) {
            statuses[i] = KORVEL_TUNNEL_CORE_REFUSED_SEAL;
            slotLengths_[i] = 0;
            return 0;
        }
        ++accepted;
        return size;
    });
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < held; ++i)
        bytes += slotLengths_[i];
    packetsIn_.fetch_add(accepted, std::memory_order_relaxed);
    bytesIn_.fetch_add(bytes, std::memory_order_relaxed);
    return static_cast<std::int32_t>(accepted);
}

void Tunnel::counters(std::uint64_t* slots) const
{
    slots[0] = packetsIn_.load();
    slots[1] = packetsOut_.load();
    slots[2] = bytesIn_.load();
    slots[3] = bytesOut_.load();
}

std::int32_t Tunnel::requestMemorySnapshot()
{
    const auto field = [](const char* key, std::uint64_t value) {
        return std::string("\"") + key + "\":" + std::to_string(value);
    };
    std::string json = "{\"event\":\"memory-snapshot\",\"memory\":{";
    json += field("goActiveUDPConnections", 1) + ",";
    json += field("goActiveUDP53Connections", endpointPort_ == 53) + ",";
    json += field("goActiveUDP443Connections", endpointPort_ == 443) + ",";
    json += field("goActiveOtherUDPConnections", endpointPort_ != 53 && endpointPort_ != 443) + ",";
    json += field("goGoroutines", threads_) + ",";
    json += field("handshakesCompleted", handshakes_.load()) + ",";
    json += field("droppedReplayed", droppedReplayed_.load()) + ",";
    json += field("droppedUnauthenticated", droppedUnauthenticated_.load()) + ",";
    json += field("droppedNotAllowed", droppedNotAllowed_.load()) + ",";
    json += field("droppedMalformed", droppedMalformed_.load()) + "}}";
    emit(json);
    return 0;
}

void Tunnel::advanceClock(Duration by)
{
    clockOffsetMs_.fetch_add(by.count());
    std::unique_lock lock(timerMutex_);
    const std::uint64_t wanted = ++ticksRequested_;
    timerWake_ = true;
    timerCv_.notify_one();
    tickDoneCv_.wait(lock, [&] { return stopping_ || ticksDone_ >= wanted; });
}

void Tunnel::timerLoop()
{
    std::unique_lock lock(timerMutex_);
    TimePoint next = TimePoint::max();
    while (!stopping_) {
        const auto woken = [&] { return stopping_ || timerWake_; };
        if (next == TimePoint::max()) {
            timerCv_.wait(lock, woken);
        } else {
#ifdef KORVEL_WG_TEST_HOOKS
            // Only advanceClock moves the test clock, and it wakes this thread: a deadline not reached yet waits
            // for that. Waiting for real time instead spun here once real time had passed the deadline.
            if (next > now())
                timerCv_.wait(lock, woken);
#else
            timerCv_.wait_until(lock, next, woken);
#endif
        }
        if (stopping_)
            break;
        timerWake_ = false;
        const std::uint64_t serving = ticksRequested_;
        lock.unlock();
        next = tick(now());
        lock.lock();
        ticksDone_ = serving;
        tickDoneCv_.notify_all();
    }
}

TimePoint Tunnel::nextDeadlineLocked(TimePoint now) const
{
    TimePoint next = TimePoint::max();
    const auto consider = [&](const std::optional<TimePoint>& at) {
        if (at && *at < next)
            next = *at;
    };
    consider(zeroKeysAt_);
    consider(newHandshakeAt_);
    consider(keepaliveAt_);
    consider(persistentKeepaliveAt_);
    for (const KeypairPtr* slot : {&current_, &previous_, &next_})
        if (*slot)
            consider((*slot)->created + rejectAfterTime);
    if (handshakeInFlight_)
        consider(retransmitAt_);
    else if (handshakeWanted_)
        consider(lastInitiationAt_ ? std::max(now, *lastInitiationAt_ + rekeyTimeout) : now);
    return next;
}

void Tunnel::rescheduleLocked(TimePoint now)
{
    const TimePoint next = nextDeadlineLocked(now);
    if (next >= plannedTick_)
        return;
    plannedTick_ = next;
    wakeTimer();
}

void Tunnel::beginInitiation(TimePoint now, Deferred& deferred)
{
    const InitiationMessage message = handshake_.createInitiation(randomIndex(), tai64nNow(), now);
    deferred.datagrams.emplace_back(message.begin(), message.end());
    lastInitiationAt_ = now;
    retransmitAt_ = now + rekeyTimeout + Duration(randombytes_uniform(rekeyTimeoutJitterMs));
    ++initiationsSent_;
    noteSent(now, false);
    deferred.events.push_back(event("handshake-initiated"));
}

TimePoint Tunnel::tick(TimePoint now)
{
    Deferred deferred;
    TimePoint next;
    {
        std::lock_guard lock(mutex_);
        if (zeroKeysAt_ && now >= *zeroKeysAt_) {
            zeroKeysAt_.reset();
            current_.reset();
            previous_.reset();
            next_.reset();
            handshake_.clear();
            handshakeInFlight_ = false;
            deferred.events.push_back(event("keys-zeroed"));
        }
        for (KeypairPtr* slot : {&current_, &previous_, &next_})
            if (*slot && now - (*slot)->created >= rejectAfterTime)
                slot->reset();

        if (newHandshakeAt_ && now >= *newHandshakeAt_) {
            newHandshakeAt_.reset();
            handshakeWanted_ = true;
        }
        if (keepaliveAt_ && now >= *keepaliveAt_) {
            keepaliveAt_.reset();
            deferred.keepalive = true;
        }
        if (persistentKeepaliveAt_ && now >= *persistentKeepaliveAt_) {
            persistentKeepaliveAt_.reset();
            deferred.keepalive = true;
        }
        if (deferred.keepalive) {
            if (usable(current_, now)) {
                deferred.keypair = current_;
                noteSent(now, false);
            } else {
                deferred.keepalive = false;
                handshakeWanted_ = true;
            }
        }

        if (handshakeInFlight_) {
            if (now >= retransmitAt_) {
                if (now - attemptStarted_ >= rekeyAttemptTime) {
                    handshakeInFlight_ = false;
                    handshakeWanted_ = false;
                    staged_.clear();
                    handshake_.clear();
                    deferred.events.push_back(event("error", "reason", "handshake-timeout"));
                } else {
                    beginInitiation(now, deferred);
                }
            }
        } else if (handshakeWanted_ && (!lastInitiationAt_ || now - *lastInitiationAt_ >= rekeyTimeout)) {
            handshakeWanted_ = false;
            handshakeInFlight_ = true;
            attemptStarted_ = now;
            beginInitiation(now, deferred);
        }
        next = plannedTick_ = nextDeadlineLocked(now);
    }
    finish(deferred);
    return next;
}

void Tunnel::finish(Deferred& deferred)
{
    for (const auto& datagram : deferred.datagrams)
        send(datagram.data(), datagram.size());
    if (deferred.keypair) {
        seal(*deferred.keypair, deferred.packets.size(), [&](std::size_t i) { return Bytes(deferred.packets[i]); });
        if (deferred.keepalive)
            seal(*deferred.keypair, 1, [](std::size_t) { return Bytes(); });
    }
    for (const auto& e : deferred.events)
        emit(e);
    if (deferred.wake)
        wakeTimer();
}

bool Tunnel::isTransport(const Received& r)
{
    return r.size >= 4 && r.data[0] == static_cast<std::uint8_t>(MessageType::transport) && !r.data[1] && !r.data[2] &&
           !r.data[3];
}

void Tunnel::readLoop()
{
    // Only the system calls: opening and delivering are the receive thread's, so the socket is read again as soon as
    // a read's buffers are free.
    Reads& reads = *reads_;
    const DatagramReceiver::Sink sink = [](void* context, std::uint8_t* data, std::size_t size) {
        static_cast<std::vector<Received>*>(context)->push_back({data, size, nullptr, 0, false});
    };
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    bool failed = false;
    for (;;) {
        Reads::Read* read = nullptr;
        {
            std::unique_lock lock(reads.mutex);
            while (!reads.stopping && reads.handedOver - reads.givenBack == reads.reads.size()) {
                reads.readerWaiting = true;
                reads.freed.wait(lock);
            }
            reads.readerWaiting = false;
            if (reads.stopping)
                break;
            read = &reads.at(reads.handedOver);
        }
        const int got = read->receiver.receiveReady(sink, &read->received);
        if (got > 0) {
            if (read->received.empty())
                continue;
            bool wake = false;
            {
                std::lock_guard lock(reads.mutex);
                ++reads.handedOver;
                wake = std::exchange(reads.receiverWaiting, false);
            }
            if (wake)
                reads.filled.notify_one();
            continue;
        }
        if (got < 0) {
            failed = true;
            break;
        }
        // Polls only when the socket has run dry, not once per datagram.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            failed = true;
            break;
        }
        if (fds[1].revents)
            break;
    }
    if (failed)
        emit(event("error", "reason", "socket-receive-failed"));
    {
        std::lock_guard lock(reads.mutex);
        reads.ended = true;
    }
    reads.filled.notify_one();
}

void Tunnel::receiveLoop()
{
    // While the pool's workers open one read's messages, this thread delivers the read before it, and the reader
    // fills a third. Each message is still checked against the replay window, applied to the session and delivered
    // in arrival order.
    Reads& reads = *reads_;
    for (;;) {
        bool waiting = false;
        {
            std::lock_guard lock(reads.mutex);
            waiting = reads.taken == reads.handedOver;
        }
        // Nothing read meanwhile: what is being opened is delivered now, not when the next read comes.
        if (waiting)
            completeOpening();
        Reads::Read* read = nullptr;
        {
            std::unique_lock lock(reads.mutex);
            while (reads.taken == reads.handedOver && !reads.ended) {
                reads.receiverWaiting = true;
                reads.filled.wait(lock);
            }
            reads.receiverWaiting = false;
            if (reads.taken == reads.handedOver)
                break;
            read = &reads.at(reads.taken++);
        }
        std::vector<Received>& batch = read->received;
        if (!std::all_of(batch.begin(), batch.end(), isTransport)) {
            // A handshake message between transport messages is handled in its place, after all before it.
            completeOpening();
            handleReceived(batch);
            giveBackRead();
            continue;
        }
        // The earlier read's opening ends before this one's begins (one at a time on the pool); this one is opened
        // while the earlier one is delivered.
        const Opening earlier = awaitOpened();
        beginOpening(batch.data(), batch.size(), now(), true);
        settle(earlier);
    }
    completeOpening();
}

void Tunnel::giveBackRead()
{
    Reads& reads = *reads_;
    bool wake = false;
    {
        std::lock_guard lock(reads.mutex);
        ++reads.delivered;
        wake = reads.returnLocked();
    }
    if (wake)
        reads.freed.notify_one();
}

void Tunnel::giveBack(void* batch)
{
    auto& read = *static_cast<Reads::Read*>(batch);
    Reads& reads = read.owner;
    // Woken under the lock: once the last loan is back, stop() may free the reads as soon as it is released.
    std::lock_guard lock(reads.mutex);
    --read.loans;
    if (reads.returnLocked())
        reads.freed.notify_one();
    if (read.loans == 0)
        reads.loansBack.notify_all();
}

void Tunnel::handleReceived(std::vector<Received>& received)
{
    // Runs of transport messages are opened together; anything else is handled between them, in order.
    const TimePoint t = now();
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < received.size(); ++i) {
        if (isTransport(received[i]))
            continue;
        if (i > runStart)
            handleTransports(&received[runStart], i - runStart, t);
        handleDatagram(received[i].data, received[i].size, t);
        runStart = i + 1;
    }
    if (received.size() > runStart)
        handleTransports(&received[runStart], received.size() - runStart, t);
    received.clear();
}

void Tunnel::newSession(KeypairPtr keypair, TimePoint now)
{
    handshakes_.fetch_add(1, std::memory_order_relaxed);
    zeroKeysAt_ = now + 3 * rejectAfterTime;
    if (keypair->keys.initiator) {
        previous_ = std::move(current_);
        current_ = std::move(keypair);
        next_.reset();
    } else {
        // The responder sends on the new keys only once the initiator has used them.
        previous_.reset();
        next_ = std::move(keypair);
    }
}

void Tunnel::handleDatagram(std::uint8_t* data, std::size_t size, TimePoint now)
{
    if (size < 4 || data[1] || data[2] || data[3]) {
        droppedMalformed_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const Bytes message(data, size);
    Deferred deferred;
    switch (static_cast<MessageType>(data[0])) {
    case MessageType::initiation:
        handleInitiation(message, now, deferred);
        break;
    case MessageType::response: {
        std::lock_guard lock(mutex_);
        std::optional<SessionKeys> keys = handshake_.consumeResponse(message);
        if (!keys) {
            droppedUnauthenticated_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        auto keypair = std::make_shared<Keypair>();
        keypair->keys = *keys;
        keypair->created = now;
        handshakeInFlight_ = false;
        handshakeWanted_ = false;
        newHandshakeAt_.reset();
        newSession(keypair, now);
        deferred.keypair = keypair;
        deferred.packets.assign(std::make_move_iterator(staged_.begin()), std::make_move_iterator(staged_.end()));
        staged_.clear();
        deferred.keepalive = deferred.packets.empty();
        noteSent(now, !deferred.packets.empty());
        rescheduleLocked(now);
        deferred.events.push_back(event("handshake-complete", "role", "initiator"));
        break;
    }
    case MessageType::cookieReply: {
        std::lock_guard lock(mutex_);
        if (!handshake_.consumeCookieReply(message, now))
            droppedUnauthenticated_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    case MessageType::transport: {
        Received one{data, size, nullptr, 0, false};
        handleTransports(&one, 1, now);
        return;
    }
    default:
        droppedMalformed_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    finish(deferred);
}

void Tunnel::handleInitiation(Bytes message, TimePoint now, Deferred& deferred)
{
    std::lock_guard lock(mutex_);
    const bool flood = lastInitiationConsumed_ && now - *lastInitiationConsumed_ < initiationMinimumInterval;
    if (flood)
        underLoadUntil_ = now + underLoadTime;
    // Under load an initiation costs no Diffie-Hellman until it proves, with the cookie in MAC2, that its
    // sender receives at the endpoint's address.
    if (underLoadUntil_ && now < *underLoadUntil_ && !handshake_.hasValidMac2(message, endpointAddress_, now)) {
        if (const auto reply = handshake_.cookieReply(message, endpointAddress_, now))
            deferred.datagrams.emplace_back(reply->begin(), reply->end());
        else
            droppedUnauthenticated_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (flood)
        return;
    auto keypair = std::make_shared<Keypair>();
    const auto response = handshake_.consumeInitiation(message, randomIndex(), now, keypair->keys);
    if (!response) {
        droppedUnauthenticated_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    lastInitiationConsumed_ = now;
    handshakeInFlight_ = false;
    keypair->created = now;
    newSession(std::move(keypair), now);
    noteSent(now, false);
    rescheduleLocked(now);
    deferred.datagrams.emplace_back(response->begin(), response->end());
    deferred.events.push_back(event("handshake-complete", "role", "responder"));
}

void Tunnel::beginOpening(Received* entries, std::size_t count, TimePoint now, bool wholeRead)
{
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < count; ++i) {
            Received& r = entries[i];
            if (r.size < transportMinimumSize)
                continue;
            const std::uint32_t index = getLE32(r.data + 4);
            for (const KeypairPtr* slot : {&current_, &previous_, &next_})
                if (*slot && (*slot)->keys.localIndex == index)
                    r.keypair = *slot;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        Received& r = entries[i];
        if (r.size < transportMinimumSize) {
            droppedMalformed_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        r.counter = getLE64(r.data + 8);
        if (!r.keypair || now - r.keypair->created >= rejectAfterTime) {
            droppedUnauthenticated_.fetch_add(1, std::memory_order_relaxed);
            r.keypair.reset();
        } else if (!r.keypair->replay.mayAccept(r.counter)) {
            droppedReplayed_.fetch_add(1, std::memory_order_relaxed);
            r.keypair.reset();
        }
    }
    // Opening touches nothing but the message and its keys; what follows keeps the order they came in.
    receivePool_->begin(
        count,
        [](void* context, std::size_t index) {
            Received& r = static_cast<Received*>(context)[index];
            if (!r.keypair)
                return;
            std::uint8_t* body = r.data + transportHeaderSize;
            r.opened = PacketAead::forThisThread().open(body, r.keypair->keys.receiving, r.counter,
                                                        Bytes(body, r.size - transportHeaderSize));
        },
        entries);
    opening_ = {entries, count, now, wholeRead};
}

Tunnel::Opening Tunnel::awaitOpened()
{
    const Opening opened = std::exchange(opening_, Opening{});
    if (opened.entries)
        receivePool_->finish();
    return opened;
}

void Tunnel::settle(const Opening& opened)
{
    deliverOpened(opened);
    if (opened.wholeRead)
        giveBackRead();
}

void Tunnel::completeOpening()
{
    settle(awaitOpened());
}

void Tunnel::handleTransports(Received* entries, std::size_t count, TimePoint now)
{
    // Its callers have delivered every read before this one.
    beginOpening(entries, count, now);
    completeOpening();
}

void Tunnel::deliverOpened(const Opening& opened)
{
    if (!opened.entries)
        return;
    Received* const entries = opened.entries;
    const std::size_t count = opened.count;
    const TimePoint now = opened.at;
    // The replay window in arrival order, then what the batch's authentic messages do to the session under one
    // lock for the whole batch (not one per packet, which the writers of the other direction contend for).
    KeypairPtr keypairs[3];
    std::size_t keypairCount = 0;
    bool data = false;
    for (std::size_t i = 0; i < count; ++i) {
        Received& r = entries[i];
        if (!r.keypair)
            continue;
        if (!r.opened) {
            droppedUnauthenticated_.fetch_add(1, std::memory_order_relaxed);
            r.keypair.reset();
            continue;
        }
        if (!r.keypair->replay.accept(r.counter)) {
            droppedReplayed_.fetch_add(1, std::memory_order_relaxed);
            r.keypair.reset();
            continue;
        }
        data = data || r.size > transportMinimumSize;
        if (std::find(keypairs, keypairs + keypairCount, r.keypair) == keypairs + keypairCount &&
            keypairCount < std::size(keypairs))
            keypairs[keypairCount++] = r.keypair;
    }
    if (keypairCount == 0)
        return;
    Deferred deferred;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t k = 0; k < keypairCount; ++k) {
            const KeypairPtr& keypair = keypairs[k];
            if (keypair == next_) {
                previous_ = std::move(current_);
                current_ = std::move(next_);
                deferred.keypair = current_;
                deferred.packets.assign(std::make_move_iterator(staged_.begin()),
                                        std::make_move_iterator(staged_.end()));
                staged_.clear();
                if (!deferred.packets.empty())
                    noteSent(now, true);
            }
            if (keypair == current_ && keypair->keys.initiator && !handshakeInFlight_ &&
                now - keypair->created >= rejectAfterTime - keepaliveTimeout - rekeyTimeout) {
                handshakeWanted_ = true;
                deferred.wake = true;
            }
        }
        newHandshakeAt_.reset();
        if (data && !keepaliveAt_)
            keepaliveAt_ = now + keepaliveTimeout;
        rescheduleLocked(now);
    }
    finish(deferred);
    const bool lend = callbacks_.lentOutput != nullptr;
    lentPackets_.clear();
    lentLengths_.clear();
    lentFamilies_.clear();
    std::uint64_t lentBytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        Received& r = entries[i];
        if (!r.keypair)
            continue;
        r.keypair.reset();
        if (r.size <= transportMinimumSize)
            continue;
        const std::uint8_t* body = r.data + transportHeaderSize;
        std::int32_t family = 0;
        const std::size_t size = deliverable(body, r.size - transportMinimumSize, family);
        if (size == 0)
            continue;
        if (lend) {
            lentPackets_.push_back(body);
            lentLengths_.push_back(static_cast<std::int32_t>(size));
            lentFamilies_.push_back(family);
            lentBytes += size;
            continue;
        }
        packetsOut_.fetch_add(1, std::memory_order_relaxed);
        bytesOut_.fetch_add(size, std::memory_order_relaxed);
        if (callbacks_.output)
            callbacks_.output(callbacks_.context, body, static_cast<std::int32_t>(size), family);
    }
    if (lentPackets_.empty())
        return;
    packetsOut_.fetch_add(lentPackets_.size(), std::memory_order_relaxed);
    bytesOut_.fetch_add(lentBytes, std::memory_order_relaxed);
    // The bytes are the oldest read not yet delivered: it goes back to the reader only once the host returns them.
    Reads::Read& read = reads_->at([&] {
        std::lock_guard lock(reads_->mutex);
        return reads_->delivered;
    }());
    const std::int32_t holders =
        callbacks_.lentOutput(callbacks_.context, lentPackets_.data(), lentLengths_.data(), lentFamilies_.data(),
                              static_cast<std::int32_t>(lentPackets_.size()), &read);
    if (holders > 0) {
        std::lock_guard lock(reads_->mutex);
        read.loans += holders;
    }
}

std::size_t Tunnel::deliverable(const std::uint8_t* body, std::size_t plainSize, std::int32_t& family)
{
    std::size_t packetSize = 0;
    family = 0;
    const int version = body[0] >> 4;
    if (version == 4 && plainSize >= 20) {
        packetSize = (std::size_t(body[2]) << 8) | body[3];
        family = KORVEL_TUNNEL_CORE_FAMILY_IPV4;
        if (packetSize < 20)
            packetSize = 0;
    } else if (version == 6 && plainSize >= 40) {
        packetSize = 40 + ((std::size_t(body[4]) << 8) | body[5]);
        family = KORVEL_TUNNEL_CORE_FAMILY_IPV6;
    }
    if (packetSize == 0 || packetSize > plainSize) {
        droppedMalformed_.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    if (!allowedIPs_.allowsSourceOf(Bytes(body, packetSize))) {
        droppedNotAllowed_.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    return packetSize;
}

} // namespace korvel::wg
