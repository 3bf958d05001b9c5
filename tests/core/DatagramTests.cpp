#include "core/wireguard/CryptoPool.h"
#include "core/wireguard/Datagrams.h"
#include "core/wireguard/Protocol.h"
#include "core/wireguard/ReplayWindow.h"
#include "tests/core/PeerNamespace.h"
#include "tests/core/WgTestSupport.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

// Batched sends and receives: every datagram arrives whole and in order, whatever the kernel refuses.

namespace korvel::wg::test {
namespace {

using Payload = std::vector<std::uint8_t>;

// Distinct bytes per datagram, so a split in the wrong place or a swap shows.
Payload payload(std::size_t index, std::size_t size)
{
    Payload p(size);
    for (std::size_t i = 0; i < size; ++i)
        p[i] = static_cast<std::uint8_t>(index * 31 + i);
    return p;
}

std::vector<Payload> burst(const std::vector<std::size_t>& sizes)
{
    std::vector<Payload> out;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        out.push_back(payload(i, sizes[i]));
    return out;
}

std::vector<Datagram> views(const std::vector<Payload>& payloads)
{
    std::vector<Datagram> out;
    for (const auto& p : payloads)
        out.push_back({p.data(), p.size()});
    return out;
}

// Runs of equal sizes, shorter tails, a lone handshake-sized one, a larger one after smaller ones.
std::vector<std::size_t> mixedSizes()
{
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 20; ++i)
        sizes.push_back(1412);
    sizes.push_back(700);
    sizes.push_back(148);
    for (int i = 0; i < 5; ++i)
        sizes.push_back(92);
    sizes.push_back(1412);
    sizes.push_back(32);
    sizes.push_back(32);
    sizes.push_back(1000);
    for (int i = 0; i < 70; ++i) // more than one segmented message takes
        sizes.push_back(512);
    return sizes;
}

// A kernel stand-in: cuts segmented messages apart as the kernel does and records the datagrams.
struct FakeKernel {
    std::vector<Payload> delivered;
    bool refuseSegments = false;
    int refusal = EIO;
    unsigned maxPerCall = 1024;
    int interruptEvery = 0;            // every n-th call fails with EINTR or ECONNREFUSED
    std::size_t unsendable = SIZE_MAX; // this datagram fails with EPERM, however often it is tried
    int calls = 0;
    int segmentedMessages = 0;
};
FakeKernel* fake = nullptr;

int fakeSend(int, mmsghdr* messages, unsigned count, int flags)
{
    EXPECT_TRUE(flags & MSG_NOSIGNAL);
    ++fake->calls;
    if (fake->interruptEvery && fake->calls % fake->interruptEvery == 0) {
        errno = fake->calls % (2 * fake->interruptEvery) ? EINTR : ECONNREFUSED;
        return -1;
    }
    unsigned sent = 0;
    for (; sent < count && sent < fake->maxPerCall; ++sent) {
        msghdr& m = messages[sent].msg_hdr;
        Payload whole;
        for (std::size_t i = 0; i < m.msg_iovlen; ++i) {
            const auto* base = static_cast<const std::uint8_t*>(m.msg_iov[i].iov_base);
            whole.insert(whole.end(), base, base + m.msg_iov[i].iov_len);
        }
        std::size_t segment = whole.size();
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) {
                std::uint16_t size;
                std::memcpy(&size, CMSG_DATA(c), sizeof size);
                segment = size;
                if (fake->refuseSegments)
                    break;
                ++fake->segmentedMessages;
            }
        }
        const bool segmented = segment != whole.size();
        if ((segmented && fake->refuseSegments) ||
            (fake->unsendable != SIZE_MAX && !segmented && whole == payload(fake->unsendable, whole.size()))) {
            if (sent == 0) {
                errno = segmented ? fake->refusal : EPERM;
                return -1;
            }
            break;
        }
        for (std::size_t offset = 0; offset < whole.size(); offset += segment)
            fake->delivered.emplace_back(whole.begin() + offset,
                                         whole.begin() + std::min(whole.size(), offset + segment));
    }
    return static_cast<int>(sent);
}

TEST(DatagramSender, EveryDatagramGoesOutWholeAndInOrderWhateverTheKernelDoes)
{
    struct Case {
        const char* name;
        bool segmenting;
        bool refuseSegments;
        int refusal;
        unsigned maxPerCall;
        int interruptEvery;
        bool segmentingAfter;
    };
    const Case cases[] = {
        {"segmented", true, false, 0, 1024, 0, true},
        {"not segmented", false, false, 0, 1024, 0, false},
        {"segments refused with EIO", true, true, EIO, 1024, 0, false},
        {"segments refused with EINVAL", true, true, EINVAL, 1024, 0, false},
        {"short sends", true, false, 0, 2, 0, true},
        {"short sends, segments refused", true, true, EOPNOTSUPP, 3, 0, false},
        {"interrupted and refused earlier", true, false, 0, 4, 3, true},
    };
    const std::vector<Payload> sent = burst(mixedSizes());
    const std::vector<Datagram> datagrams = views(sent);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKernel kernel;
        kernel.refuseSegments = c.refuseSegments;
        kernel.refusal = c.refusal;
        kernel.maxPerCall = c.maxPerCall;
        kernel.interruptEvery = c.interruptEvery;
        fake = &kernel;
        DatagramSender sender(-1, c.segmenting, fakeSend);
        EXPECT_EQ(sender.send(datagrams.data(), datagrams.size()), 0u);
        EXPECT_EQ(kernel.delivered, sent);
        EXPECT_EQ(sender.segmenting(), c.segmentingAfter);
        if (c.segmentingAfter)
            EXPECT_GT(kernel.segmentedMessages, 0);
        else
            EXPECT_EQ(kernel.segmentedMessages, 0);
        if (c.maxPerCall > datagrams.size() && !c.refuseSegments) {
            EXPECT_LE(kernel.calls, c.interruptEvery ? 3 : 2) << "more system calls than the batch needs";
        }
        fake = nullptr;
    }
}

TEST(DatagramSender, AnUnsendableDatagramIsDroppedAloneAndTheRestGoOn)
{
    const std::vector<Payload> sent = burst({300, 300, 300, 300, 300});
    const std::vector<Datagram> datagrams = views(sent);
    FakeKernel kernel;
    kernel.unsendable = 2;
    fake = &kernel;
    DatagramSender sender(-1, false, fakeSend);
    EXPECT_EQ(sender.send(datagrams.data(), datagrams.size()), 1u);
    EXPECT_EQ(kernel.delivered, (std::vector<Payload>{sent[0], sent[1], sent[3], sent[4]}));
    fake = nullptr;
}

// A connected pair of UDP sockets on loopback.
struct SocketPair {
    int sender = -1;
    int receiver = -1;
    explicit SocketPair(int family = AF_INET)
    {
        receiver = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sender = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(receiver, reinterpret_cast<sockaddr*>(&any), sizeof any);
        bind(sender, reinterpret_cast<sockaddr*>(&any), sizeof any);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
        connect(sender, reinterpret_cast<sockaddr*>(&address), length);
        getsockname(sender, reinterpret_cast<sockaddr*>(&address), &length);
        connect(receiver, reinterpret_cast<sockaddr*>(&address), length);
        sizeSocketBuffers(sender);
        sizeSocketBuffers(receiver);
    }
    ~SocketPair()
    {
        close(sender);
        close(receiver);
    }
};

void collect(void* context, std::uint8_t* data, std::size_t size)
{
    static_cast<std::vector<Payload>*>(context)->emplace_back(data, data + size);
}

// Receives until `count` datagrams came or nothing more arrives for two seconds; `progress` follows along.
std::vector<Payload> receiveAll(DatagramReceiver& receiver, int fd, std::size_t count,
                                std::atomic<std::size_t>* progress = nullptr)
{
    std::vector<Payload> got;
    pollfd pfd{fd, POLLIN, 0};
    while (got.size() < count) {
        if (receiver.receiveReady(collect, &got) > 0) {
            if (progress)
                progress->store(got.size());
            continue;
        }
        if (poll(&pfd, 1, 2000) <= 0)
            break;
    }
    return got;
}

TEST(Datagrams, ABurstOfMixedSizesCrossesLoopbackWholeAndInOrder)
{
    for (const bool coalesce : {true, false}) {
        SCOPED_TRACE(coalesce ? "receiver coalescing" : "receiver not coalescing");
        SocketPair pair;
        ASSERT_GE(pair.sender, 0);
        DatagramSender sender(pair.sender, DatagramSender::kernelSegments(pair.sender));
        DatagramReceiver receiver(pair.receiver, 8, coalesce);
        // In bursts that fit the socket buffer an unprivileged process gets.
        const std::vector<std::size_t> all = mixedSizes();
        for (std::size_t start = 0; start < all.size(); start += 40) {
            const std::vector<std::size_t> sizes(all.begin() + static_cast<std::ptrdiff_t>(start),
                                                 all.begin() +
                                                     static_cast<std::ptrdiff_t>(std::min(all.size(), start + 40)));
            const std::vector<Payload> sent = burst(sizes);
            const std::vector<Datagram> datagrams = views(sent);
            const std::uint64_t callsBefore = sender.calls();
            ASSERT_EQ(sender.send(datagrams.data(), datagrams.size()), 0u);
            EXPECT_EQ(sender.calls() - callsBefore, 1u) << "one system call for the whole burst";
            EXPECT_EQ(receiveAll(receiver, pair.receiver, sent.size()), sent);
        }
    }
}

TEST(SendQueue, WritersOnSeveralThreadsAreSentCompleteAndEachInItsOwnOrder)
{
    SocketPair pair;
    ASSERT_GE(pair.sender, 0);
    constexpr std::size_t perWriter = 300;
    constexpr int writers = 3;
    SendQueue queue(pair.sender, 1500, 64, DatagramSender::kernelSegments(pair.sender));
    queue.start();
    DatagramReceiver receiver(pair.receiver, 16);
    std::vector<Payload> got;
    std::atomic<std::size_t> pushed{0}, received{0};
    std::atomic<bool> readerDone{false};
    std::thread reader([&] {
        got = receiveAll(receiver, pair.receiver, perWriter * writers, &received);
        readerDone = true;
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (std::size_t i = 0; i < perWriter; ++i) {
                // The writer and its sequence in the first bytes; the size varies.
                const std::size_t size = 8 + (i * 7 + static_cast<std::size_t>(w) * 13) % 1400;
                Payload p = payload(i, size);
                p[0] = static_cast<std::uint8_t>(w);
                std::memcpy(&p[1], &i, sizeof(std::uint32_t));
                // Never more in flight than the smallest receive buffer a system gives holds.
                while (pushed.load() - received.load() >= 64 && !readerDone)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                pushed.fetch_add(1);
                queue.push(p.data(), p.size());
            }
        });
    }
    for (auto& t : threads)
        t.join();
    queue.stop();
    reader.join();
    EXPECT_EQ(queue.dropped(), 0u);
    EXPECT_EQ(queue.sent(), perWriter * writers);
    ASSERT_EQ(got.size(), perWriter * writers);
    std::uint32_t next[writers] = {};
    for (const Payload& p : got) {
        ASSERT_LT(p[0], writers);
        std::uint32_t sequence;
        std::memcpy(&sequence, &p[1], sizeof sequence);
        ASSERT_EQ(sequence, next[p[0]]) << "writer " << int(p[0]);
        const std::size_t size = 8 + (sequence * 7 + p[0] * 13u) % 1400;
        ASSERT_EQ(p.size(), size);
        Payload expected = payload(sequence, size);
        expected[0] = p[0];
        std::memcpy(&expected[1], &sequence, sizeof sequence);
        ASSERT_EQ(p, expected);
        ++next[p[0]];
    }
}

TEST(SendQueue, StopSendsWhatIsQueued)
{
    SocketPair pair;
    SendQueue queue(pair.sender, 256, 128, false);
    queue.start();
    const std::vector<Payload> sent = burst(std::vector<std::size_t>(100, 200));
    for (const auto& p : sent)
        queue.push(p.data(), p.size());
    queue.stop();
    DatagramReceiver receiver(pair.receiver, 8);
    EXPECT_EQ(receiveAll(receiver, pair.receiver, sent.size()), sent);
}

// Transport messages queued in the clear are sealed in place by the queue's workers, each with its own key
// and counter; datagrams queued whole pass untouched, and all keep their order.
TEST(SendQueue, SealsWhatItIsAskedToWithEachMessagesKeyAndCounter)
{
    ASSERT_GE(sodium_init(), 0);
    SocketPair pair;
    ASSERT_GE(pair.sender, 0);
    const Key keys[2] = {hash({text("first")}), hash({text("second")})};
    constexpr std::size_t count = 400;
    SendQueue queue(pair.sender, 1500, 256, DatagramSender::kernelSegments(pair.sender));
    queue.start(3);
    DatagramReceiver receiver(pair.receiver, 16);
    std::vector<Payload> got;
    std::atomic<std::size_t> received{0};
    std::atomic<bool> readerDone{false};
    std::thread reader([&] {
        got = receiveAll(receiver, pair.receiver, count, &received);
        readerDone = true;
    });
    const auto plainOf = [](std::size_t i) { return payload(i, 16 * (1 + i % 80)); };
    for (std::size_t i = 0; i < count; ++i) {
        while (i - received.load() >= 64 && !readerDone)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const Payload plain = plainOf(i);
        if (i % 10 == 9) { // a handshake message: sent as it is
            queue.push(plain.data(), plain.size());
            continue;
        }
        queue.emplaceAll(1, [&](std::size_t, std::uint8_t* slot, SendQueue::Seal& seal) {
            slot[0] = 4;
            std::memset(slot + 1, 0, transportHeaderSize - 1);
            std::memcpy(slot + transportHeaderSize, plain.data(), plain.size());
            seal.key = keys[i % 2];
            seal.counter = 1000 + i;
            seal.wanted = true;
            return transportHeaderSize + plain.size() + aeadTagSize;
        });
    }
    queue.stop();
    reader.join();
    ASSERT_EQ(got.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        const Payload plain = plainOf(i);
        if (i % 10 == 9) {
            EXPECT_EQ(got[i], plain);
            continue;
        }
        ASSERT_EQ(got[i].size(), transportHeaderSize + plain.size() + aeadTagSize);
        std::uint8_t nonce[12] = {};
        const std::uint64_t counter = 1000 + i;
        std::memcpy(nonce + 4, &counter, sizeof counter);
        Payload opened(plain.size());
        ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(
                      opened.data(), nullptr, nullptr, &got[i][transportHeaderSize],
                      got[i].size() - transportHeaderSize, nullptr, 0, nonce, keys[i % 2].data()),
                  0);
        EXPECT_EQ(opened, plain);
    }
}

// A kernel stand-in for several senders at once: records each datagram with the thread that sent it, and holds
// the thread that brings the datagram with counter `held` until it is let go.
struct SendersKernel {
    struct Sent {
        std::uint32_t flow;
        std::uint64_t counter;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Sent> sent;
    std::uint64_t held = UINT64_MAX;
    bool letGo = false;

    std::size_t sentOf(std::uint32_t flow)
    {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.flow == flow; }));
    }
};
SendersKernel* sendersKernel = nullptr;

// A datagram's first byte is its flow and the next eight its counter.
constexpr std::uint8_t sendersHandshakeFlow = 0xff;

int sendersKernelSend(int, mmsghdr* messages, unsigned count, int)
{
    SendersKernel& kernel = *sendersKernel;
    std::unique_lock lock(kernel.mutex);
    for (unsigned i = 0; i < count; ++i) {
        const auto* bytes = static_cast<const std::uint8_t*>(messages[i].msg_hdr.msg_iov[0].iov_base);
        SendersKernel::Sent sent{bytes[0], 0, std::this_thread::get_id()};
        std::memcpy(&sent.counter, bytes + 1, sizeof sent.counter);
        if (sent.counter == kernel.held)
            kernel.changed.wait(lock, [&] { return kernel.letGo; });
        kernel.sent.push_back(sent);
    }
    kernel.changed.notify_all();
    return static_cast<int>(count);
}

void queueFlowDatagram(SendQueue& queue, std::uint32_t flow, std::uint64_t counter)
{
    queue.emplaceAll(1, [&](std::size_t, std::uint8_t* slot, SendQueue::Seal& seal) {
        slot[0] = static_cast<std::uint8_t>(flow);
        std::memcpy(slot + 1, &counter, sizeof counter);
        seal.flow = flow;
        return std::size_t(64);
    });
}

// One sender stalled in the kernel with the oldest datagram: the others go on only as far as the peer's replay
// window still takes what the stalled one sends afterwards, and a handshake message queued after it waits for it too.
TEST(SendQueue, ASenderHeldUpKeepsTheOthersWithinThePeersWindowAndTheHandshakeBehindIt)
{
    SendersKernel kernel;
    kernel.held = 0;
    sendersKernel = &kernel;
    // Asked for more room than the peer's window: the queue holds itself to less.
    SendQueue queue(-1, 64, 4 * ReplayWindow::window, false, sendersKernelSend);
    queue.start(0, 3);
    ASSERT_EQ(queue.senders(), 3u);
    // Flow n goes out on sender n; the held datagram is flow 1's first, the handshake comes right after a few.
    constexpr std::uint64_t total = 6 * ReplayWindow::window;
    constexpr std::uint64_t handshakeAt = 5;
    const auto flowAt = [](std::uint64_t i) -> std::uint32_t {
        return i == handshakeAt ? sendersHandshakeFlow : i == 0 ? 1 : static_cast<std::uint32_t>(i % 3);
    };
    std::atomic<std::uint64_t> queued{0};
    std::thread writer([&] {
        for (std::uint64_t i = 0; i < total; ++i) {
            if (flowAt(i) == sendersHandshakeFlow) {
                std::uint8_t message[64] = {sendersHandshakeFlow};
                std::memcpy(message + 1, &i, sizeof i);
                queue.push(message, sizeof message);
            } else {
                queueFlowDatagram(queue, flowAt(i), i);
            }
            queued.store(i + 1);
        }
    });
    // Until the writer waits for room and sender 2 has sent all of flow 2 it was given: what it sends with sender 1
    // held is all in the kernel then.
    for (;;) {
        const bool waiting = queue.roomWaits() > 0;
        const std::uint64_t given = queued.load();
        std::uint64_t flow2 = 0;
        for (std::uint64_t i = 0; i < given; ++i)
            flow2 += flowAt(i) == 2;
        if ((waiting || given == total) && kernel.sentOf(2) == flow2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::lock_guard lock(kernel.mutex);
        kernel.letGo = true;
    }
    kernel.changed.notify_all();
    writer.join();
    queue.stop();
    sendersKernel = nullptr;

    ASSERT_EQ(kernel.sent.size(), total);
    EXPECT_EQ(queue.sent(), total);
    ReplayWindow peer;
    std::vector<bool> seen(total);
    for (std::size_t at = 0; at < kernel.sent.size(); ++at) {
        const SendersKernel::Sent& sent = kernel.sent[at];
        ASSERT_LT(sent.counter, total);
        ASSERT_FALSE(seen[sent.counter]) << sent.counter << " twice";
        seen[sent.counter] = true;
        if (sent.flow == sendersHandshakeFlow) {
            for (std::uint64_t before = 0; before < handshakeAt; ++before)
                EXPECT_TRUE(seen[before]) << "the handshake went out before datagram " << before;
            continue;
        }
        EXPECT_TRUE(peer.accept(sent.counter))
            << "counter " << sent.counter << " dropped by the peer as too old, " << at << " datagrams in";
    }
}

// Flows queued from two threads at once over three senders: each flow leaves on one thread, in the order it was queued.
TEST(SendQueue, EachFlowLeavesOnOneSenderInItsOrder)
{
    SendersKernel kernel;
    sendersKernel = &kernel;
    SendQueue queue(-1, 64, 256, false, sendersKernelSend);
    queue.start(0, 3);
    constexpr std::uint32_t flows = 8;
    constexpr std::uint64_t perFlow = 500;
    std::vector<std::thread> writers;
    for (std::uint32_t w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            // Writer w carries the flows of its parity, in batches of one to seven that mix them.
            std::uint64_t next[flows] = {};
            std::size_t round = 0;
            for (bool more = true; more; ++round) {
                more = false;
                const std::size_t batch = 1 + round % 7;
                queue.emplaceAll(batch, [&](std::size_t i, std::uint8_t* slot, SendQueue::Seal& seal) -> std::size_t {
                    const std::uint32_t flow = w + 2 * static_cast<std::uint32_t>((round + i) % (flows / 2));
                    if (next[flow] == perFlow)
                        return 0;
                    // The flow's own sequence in the counter's high half.
                    const std::uint64_t value = next[flow]++ << 32;
                    slot[0] = static_cast<std::uint8_t>(flow);
                    std::memcpy(slot + 1, &value, sizeof value);
                    seal.flow = flow;
                    return 64;
                });
                for (std::uint32_t flow = w; flow < flows; flow += 2)
                    more = more || next[flow] < perFlow;
            }
        });
    for (auto& writer : writers)
        writer.join();
    queue.stop();
    sendersKernel = nullptr;

    ASSERT_EQ(kernel.sent.size(), flows * perFlow);
    std::vector<std::uint64_t> expected(flows);
    std::vector<std::thread::id> senderOf(flows);
    std::vector<std::thread::id> threads;
    for (const SendersKernel::Sent& sent : kernel.sent) {
        ASSERT_LT(sent.flow, flows);
        EXPECT_EQ(sent.counter >> 32, expected[sent.flow]++) << "flow " << sent.flow << " out of order";
        if (senderOf[sent.flow] == std::thread::id())
            senderOf[sent.flow] = sent.thread;
        EXPECT_EQ(sent.thread, senderOf[sent.flow]) << "flow " << sent.flow << " split across senders";
        if (std::find(threads.begin(), threads.end(), sent.thread) == threads.end())
            threads.push_back(sent.thread);
    }
    EXPECT_EQ(threads.size(), 3u);
}

// Every piece of every batch runs exactly once, before run returns, however many workers there are.
TEST(CryptoPool, RunsEachPieceOnceAndReturnsWhenAllAreDone)
{
    for (const std::size_t workers : {0, 1, 3}) {
        CryptoPool pool(workers);
        EXPECT_EQ(pool.workers(), workers);
        for (const std::size_t count : {0, 1, 7, 8, 9, 100, 1000}) {
            SCOPED_TRACE(testing::Message() << workers << " workers, " << count << " pieces");
            std::vector<std::atomic<int>> hits(count);
            struct Job {
                std::vector<std::atomic<int>>* hits;
            } job{&hits};
            for (int round = 1; round <= 200; ++round) {
                pool.run(
                    count, [](void* context, std::size_t i) { (*static_cast<Job*>(context)->hits)[i].fetch_add(1); },
                    &job);
                for (std::size_t i = 0; i < count; ++i)
                    ASSERT_EQ(hits[i].load(), round) << "piece " << i;
            }
        }
    }
}

// Workers follow the processors given, and a batch wakes as many as its size is worth.
TEST(CryptoPool, SizedByTheProcessorsGivenAndTheWorkWaiting)
{
    const struct {
        unsigned processors;
        std::size_t workers;
    } sizes[] = {{1, 0}, {2, 0}, {3, 1}, {4, 2}, {7, 5}, {8, 6}, {64, 6}};
    for (const auto& size : sizes)
        EXPECT_EQ(CryptoPool::workersFor(size.processors), size.workers) << size.processors << " processors";
    const struct {
        std::size_t count, workers, helpers;
    } batches[] = {{7, 5, 0}, {8, 5, 1}, {31, 5, 1}, {32, 5, 2}, {64, 5, 4}, {1024, 5, 5}, {1024, 0, 0}};
    for (const auto& batch : batches)
        EXPECT_EQ(CryptoPool::helpersFor(batch.count, batch.workers), batch.helpers)
            << batch.count << " pieces, " << batch.workers << " workers";
}

// A thread held to fewer processors than the machine has counts only those: the pools are sized by what the
// process may use, not by the machine.
TEST(CryptoPool, CountsTheProcessorsTheThreadMayRunOn)
{
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    EXPECT_EQ(CryptoPool::usableProcessors(), cpus.size());
    for (const std::size_t wanted : {std::size_t(1), std::size_t(2)}) {
        if (wanted > cpus.size())
            continue;
        unsigned counted = 0;
        // On a thread of its own, so the test's thread keeps its processors.
        std::thread([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (std::size_t i = 0; i < wanted; ++i)
                CPU_SET(cpus[i], &some);
            if (::sched_setaffinity(0, sizeof some, &some) == 0)
                counted = CryptoPool::usableProcessors();
        }).join();
        EXPECT_EQ(counted, wanted);
    }
}

// In a namespace whose loopback MTU is below the datagrams' size the kernel refuses segmentation; the
// datagrams go one by one (fragmented) instead.
TEST(Datagrams, SegmentationRefusedByTheKernelFallsBackToSingleDatagrams)
{
    bool refused = false;
    const std::string error = enterFreshNamespaces(refused);
    if (refused)
        GTEST_SKIP() << "the kernel refused a new user and network namespace: " << error;
    ASSERT_EQ(error, "");
    ASSERT_EQ(runCommand({"ip", "link", "set", "lo", "mtu", "1000"}), 0);
    SocketPair pair;
    if (!DatagramSender::kernelSegments(pair.sender))
        GTEST_SKIP() << "no UDP segmentation in this kernel";
    DatagramSender sender(pair.sender, true);
    DatagramReceiver receiver(pair.receiver, 8);
    const std::vector<Payload> sent = burst({1200, 1200, 1200, 1200, 600, 90, 90});
    const std::vector<Datagram> datagrams = views(sent);
    EXPECT_EQ(sender.send(datagrams.data(), datagrams.size()), 0u);
    EXPECT_FALSE(sender.segmenting());
    EXPECT_EQ(receiveAll(receiver, pair.receiver, sent.size()), sent);
}

} // namespace
} // namespace korvel::wg::test
