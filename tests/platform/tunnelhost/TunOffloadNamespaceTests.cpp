#include "platform/tunnelhost/TunDevice.h"
#include "platform/tunnelhost/TunPacketFlow.h"
#include "tests/platform/tunnelhost/NetnsSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

using namespace korvel;
using namespace korvel::platform;
using korvel::testing::runProgram;

namespace {

constexpr std::size_t kTransferBytes = 24u << 20;
constexpr std::uint16_t kPort = 5201;

std::uint8_t patternByte(std::size_t i)
{
    return static_cast<std::uint8_t>((i * 131) ^ (i >> 11));
}

struct Addresses {
    int family;
    std::string near, far; // without prefix
    std::string prefix;    // the host prefix
};

std::string configure(const std::string& device, const std::string& own, const std::string& peer,
                      const Addresses& addresses)
{
    std::string output;
    const std::string v = addresses.family == AF_INET6 ? "-6" : "-4";
    std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "set", device, "addrgenmode", "none"},
        {"ip", "link", "set", device, "up"},
        {"ip", v, "address", "add", own + addresses.prefix, "dev", device},
        {"ip", v, "route", "add", peer + addresses.prefix, "dev", device},
    };
    if (addresses.family == AF_INET6)
        steps[3].push_back("nodad");
    for (const auto& step : steps)
        if (runProgram(step, &output) != 0)
            return step[2] + " " + step[3] + ": " + output;
    return {};
}

sockaddr_storage socketAddress(const Addresses& addresses, const std::string& host, socklen_t& length)
{
    sockaddr_storage storage{};
    if (addresses.family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(kPort);
        ::inet_pton(AF_INET, host.c_str(), &in->sin_addr);
        length = sizeof(sockaddr_in);
    } else {
        auto* in = reinterpret_cast<sockaddr_in6*>(&storage);
        in->sin6_family = AF_INET6;
        in->sin6_port = htons(kPort);
        ::inet_pton(AF_INET6, host.c_str(), &in->sin6_addr);
        length = sizeof(sockaddr_in6);
    }
    return storage;
}

void setTimeouts(int fd)
{
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The far end on a thread of its own, in a network namespace of its own: its device, and a listener that
// receives one connection to its end and checks every byte.
struct FarEnd {
    std::shared_ptr<TunDevice> device;
    int listener = -1;
    std::string failure;
};

FarEnd openFarEnd(const Addresses& addresses, TunDevice::Offloads offloads, std::size_t queues)
{
    FarEnd far;
    if (::unshare(CLONE_NEWNET) != 0) {
        far.failure = "unshare of the network namespace";
        return far;
    }
    try {
        far.device = std::make_shared<TunDevice>("kvfar0", offloads, queues);
    } catch (const std::exception& error) {
        far.failure = error.what();
        return far;
    }
    far.failure = configure("kvfar0", addresses.far, addresses.near, addresses);
    if (!far.failure.empty())
        return far;
    far.listener = ::socket(addresses.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    const auto address = socketAddress(addresses, addresses.far, length);
    if (far.listener < 0 || ::bind(far.listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(far.listener, 1) != 0)
        far.failure = "listen on the far end";
    return far;
}

// Bytes received in order and right, up to the first wrong one.
std::size_t receiveAll(int listener)
{
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1)
        return 0;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return 0;
    setTimeouts(fd);
    std::vector<std::uint8_t> buffer(1 << 16);
    std::size_t good = 0;
    for (;;) {
        const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[static_cast<std::size_t>(i)] != patternByte(good)) {
                ::close(fd);
                return good;
            }
            ++good;
        }
    }
    ::close(fd);
    return good;
}

// Each flow's batches go to the other flow, as the tunnel would carry them. The handler re-arms itself
// through a weak reference; the caller keeps the returned one for as long as the relay runs.
std::shared_ptr<PacketTunnelFlow::ReadHandler> relay(const std::shared_ptr<TunPacketFlow>& from,
                                                     const std::weak_ptr<TunPacketFlow>& to)
{
    std::weak_ptr<TunPacketFlow> weakFrom = from;
    auto handler = std::make_shared<PacketTunnelFlow::ReadHandler>();
    *handler = [weakFrom, to, self = std::weak_ptr(handler)](const std::vector<Bytes>& packets,
                                                             const std::vector<std::int32_t>& protocols) {
        if (auto target = to.lock())
            target->writePackets(packets, protocols);
        auto source = weakFrom.lock();
        auto next = self.lock();
        if (source && next)
            source->readPackets(*next);
    };
    from->readPackets(*handler);
    return handler;
}

// The same, for a taker with buffers of its own: each packet of a batch is placed (a segment cut) straight into one
// buffer, and written from there.
std::shared_ptr<PacketTunnelFlow::BatchHandler> placingRelay(const std::shared_ptr<TunPacketFlow>& from,
                                                             const std::weak_ptr<TunPacketFlow>& to)
{
    std::weak_ptr<TunPacketFlow> weakFrom = from;
    auto handler = std::make_shared<PacketTunnelFlow::BatchHandler>();
    *handler = [weakFrom, to, self = std::weak_ptr(handler), buffer = Bytes(2048)](ReadBatch& batch) mutable {
        if (auto target = to.lock()) {
            for (std::size_t i = 0; i < batch.size(); ++i) {
                std::int32_t family = 0;
                const std::size_t length = batch.place(i, buffer.data(), buffer.size(), family);
                if (length <= buffer.size())
                    target->writePacket({buffer.data(), length}, family);
            }
        }
        auto source = weakFrom.lock();
        auto next = self.lock();
        if (source && next)
            source->readBatches(*next);
    };
    from->readBatches(*handler);
    return handler;
}

TEST(TunOffloadNamespaceTest, DevicesWithAndWithoutOffloadsCarryABulkTcpTransfer)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    using Offloads = TunDevice::Offloads;
    struct Case {
        const char* name;
        Addresses addresses;
        Offloads near, far;
        std::size_t nearQueues = 1, farQueues = 1;
        bool placed = false; // the near end's batches placed into the relay's buffer, not taken as packets
    };
    const Addresses v4{AF_INET, "10.77.0.1", "10.77.0.2", "/32"};
    const Addresses v6{AF_INET6, "fd77::1", "fd77::2", "/128"};
    const Case cases[] = {
        {"IPv4, both offloaded", v4, Offloads::wanted, Offloads::wanted},
        {"IPv6, both offloaded", v6, Offloads::wanted, Offloads::wanted},
        {"IPv4, the far end plain", v4, Offloads::wanted, Offloads::none},
        {"IPv6, the near end plain", v6, Offloads::none, Offloads::wanted},
        {"IPv4, both offloaded, four queues each", v4, Offloads::wanted, Offloads::wanted, 4, 4},
        {"IPv6, the far end plain with three queues", v6, Offloads::wanted, Offloads::none, 2, 3},
        {"IPv4, both offloaded, placed", v4, Offloads::wanted, Offloads::wanted, 1, 1, true},
        {"IPv6, both offloaded, placed from two queues", v6, Offloads::wanted, Offloads::wanted, 2, 2, true},
        {"IPv4, the near end plain, placed", v4, Offloads::none, Offloads::wanted, 1, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto nearDevice = std::make_shared<TunDevice>("kvnear0", c.near, c.nearQueues);
        // The kernels this runs on take multi-queue devices.
        EXPECT_EQ(nearDevice->queueCount(), c.nearQueues);
        ASSERT_EQ(configure("kvnear0", c.addresses.near, c.addresses.far, c.addresses), "");

        std::promise<FarEnd> farOpened;
        auto farFuture = farOpened.get_future();
        std::promise<std::size_t> received;
        auto receivedFuture = received.get_future();
        std::thread farThread([&] {
            FarEnd far = openFarEnd(c.addresses, c.far, c.farQueues);
            const int listener = far.listener;
            const bool ok = far.failure.empty();
            farOpened.set_value(std::move(far));
            received.set_value(ok ? receiveAll(listener) : 0);
            if (listener >= 0)
                ::close(listener);
        });
        FarEnd far = farFuture.get();
        if (!far.failure.empty()) {
            farThread.join();
            FAIL() << far.failure;
        }
        EXPECT_EQ(far.device->queueCount(), c.farQueues);
        auto nearFlow = std::make_shared<TunPacketFlow>(nearDevice);
        auto farFlow = std::make_shared<TunPacketFlow>(far.device);
        const auto outward = c.placed ? nullptr : relay(nearFlow, farFlow);
        const auto placedOutward = c.placed ? placingRelay(nearFlow, farFlow) : nullptr;
        const auto inward = relay(farFlow, nearFlow);

        const int fd = ::socket(c.addresses.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        setTimeouts(fd);
        socklen_t length = 0;
        const auto address = socketAddress(c.addresses, c.addresses.far, length);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), length), 0) << std::strerror(errno);
        std::vector<std::uint8_t> chunk(1 << 18);
        std::size_t sent = 0;
        while (sent < kTransferBytes) {
            for (std::size_t i = 0; i < chunk.size(); ++i)
                chunk[i] = patternByte(sent + i);
            std::size_t offset = 0;
            while (offset < chunk.size()) {
                const auto n = ::send(fd, chunk.data() + offset, chunk.size() - offset, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                offset += static_cast<std::size_t>(n);
            }
            if (offset < chunk.size())
                break;
            sent += chunk.size();
        }
        ::close(fd);
        const std::size_t got = receivedFuture.get();
        farThread.join();
        EXPECT_EQ(sent, kTransferBytes);
        EXPECT_EQ(got, kTransferBytes);
        // Where the kernel took the offloads, the large segments really were cut and joined on the way.
        if (c.near == Offloads::none) {
            EXPECT_FALSE(nearDevice->offloaded());
        }
        if (nearDevice->offloaded())
            EXPECT_GT(nearDevice->cutFrames(), 0u);
        else
            EXPECT_EQ(nearDevice->cutFrames(), 0u);
        if (far.device->offloaded())
            EXPECT_GT(far.device->joinedFrames(), 0u);
        else
            EXPECT_EQ(far.device->joinedFrames(), 0u);
        EXPECT_EQ(nearDevice->refusedFrames() + far.device->refusedFrames(), 0u);
        nearFlow->close();
        farFlow->close();
    }
}

// A writer faster than the device waits for room in the write queue: every packet reaches the device, none is
// refused. Each datagram goes to its own port, so its flow's writer is any of the queues'. Lent packets count
// against the queue's bytes as copied ones do, though only a reference to them is queued: with the writers held in
// the first batch's give-back, the queues fill and the writing thread waits, whatever the machine's pace.
TEST(TunOffloadNamespaceTest, AFullWriteQueueHoldsTheWriterBackInsteadOfDropping)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    struct Loans {
        std::mutex lock;
        std::condition_variable released;
        bool release = false;
        std::size_t givenBack = 0;
    };
    void (*const countGiveBack)(void*) = [](void* batch) {
        auto& l = *static_cast<Loans*>(batch);
        std::lock_guard guard(l.lock);
        ++l.givenBack;
    };
    void (*const holdingGiveBack)(void*) = [](void* batch) {
        auto& l = *static_cast<Loans*>(batch);
        std::unique_lock guard(l.lock);
        l.released.wait(guard, [&] { return l.release; });
        ++l.givenBack;
    };
    for (const auto& [queues, lend] : {std::pair{std::size_t(1), false}, std::pair{std::size_t(4), false},
                                       std::pair{std::size_t(1), true}, std::pair{std::size_t(4), true}}) {
        SCOPED_TRACE(::testing::Message() << queues << (lend ? " lent" : " copied"));
        auto device = std::make_shared<TunDevice>("kvnear0", TunDevice::Offloads::none, queues);
        const Addresses v4{AF_INET, "10.77.0.1", "10.77.0.2", "/32"};
        ASSERT_EQ(configure("kvnear0", v4.near, v4.far, v4), "");
        // From ip: /sys shows the namespace the test started in, not this one.
        const auto received = [] {
            std::string output;
            static const std::regex packets(R"(RX:[^\\]*\\\s+[0-9]+\s+([0-9]+))");
            std::smatch match;
            if (runProgram({"ip", "-s", "-o", "link", "show", "dev", "kvnear0"}, &output) != 0 ||
                !std::regex_search(output, match, packets))
                return std::uint64_t(0);
            return std::uint64_t(std::stoull(match[1].str()));
        };
        const std::uint64_t before = received();
        auto flow = std::make_shared<TunPacketFlow>(device);
        // Several times what the queues hold, written as fast as one thread can.
        const std::size_t count = 8 * queues * TunPacketFlow::kWriteQueueBytes / 1200;
        std::size_t refused = 0;
        Bytes packet(1200, 0);
        packet[0] = 0x45;
        packet[2] = 1200 >> 8;
        packet[3] = 1200 & 0xff;
        packet[8] = 64;
        packet[9] = 17;
        const std::uint8_t addresses[] = {10, 77, 0, 2, 10, 77, 0, 1};
        std::memcpy(&packet[12], addresses, sizeof addresses);
        std::vector<Bytes> lentBytes;
        std::vector<LentPacket> batch;
        Loans loans;
        std::size_t holders = 0;
        // Lets the writers go once the writing thread has waited for room (or after a bound, for the check below).
        const auto releaseWhenWaited = [&] {
            for (int wait = 0; wait < 2000 && flow->writeQueueWaits() == 0; ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard guard(loans.lock);
            loans.release = true;
            loans.released.notify_all();
        };
        auto releaser = lend ? std::async(std::launch::async, releaseWhenWaited) : std::future<void>();
        if (lend)
            lentBytes.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            packet[20] = static_cast<std::uint8_t>(i >> 8);
            packet[21] = static_cast<std::uint8_t>(i);
            if (!lend) {
                if (!flow->writePacket(packet, packetFamilyIPv4))
                    ++refused;
                continue;
            }
            batch.push_back({lentBytes.emplace_back(packet), packetFamilyIPv4});
            if (batch.size() == 64 || i + 1 == count) {
                const LentWrite done =
                    flow->writeLentPackets(batch, {holders == 0 ? holdingGiveBack : countGiveBack, &loans});
                refused += batch.size() - done.written;
                holders += done.holders;
                batch.clear();
            }
        }
        if (releaser.valid())
            releaser.get();
        EXPECT_EQ(refused, 0u);
        EXPECT_EQ(flow->writeQueueDrops(), 0u);
        if (lend) {
            EXPECT_GT(flow->writeQueueWaits(), 0u);
        }
        // The writers hand everything queued to the device before they end.
        for (int wait = 0; wait < 1000 && received() - before < count; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(received() - before, count);
        flow->close();
        std::lock_guard guard(loans.lock);
        EXPECT_EQ(loans.givenBack, holders);
    }
}

namespace {

// Writes one batch of packets to the flow; false when it refused any.
using BatchWrite = std::function<bool(TunPacketFlow&, const std::vector<Bytes>&, const std::vector<std::int32_t>&)>;

// Packets of many flows written through a device of four queues, interleaved as a reader's batches carry
// them, each batch by `write`: each flow reaches its socket in the order it was written, however the flows are
// spread over the writers.
void eachFlowArrivesInItsOwnOrderAcrossTheQueues(const BatchWrite& write)
{
    auto device = std::make_shared<TunDevice>("kvnear0", TunDevice::Offloads::none, 4);
    ASSERT_EQ(device->queueCount(), 4u);
    const Addresses v4{AF_INET, "10.77.0.1", "10.77.0.2", "/32"};
    ASSERT_EQ(configure("kvnear0", v4.near, v4.far, v4), "");
    constexpr std::size_t flows = 16, perFlow = 1500, size = 120;
    std::vector<int> sockets;
    for (std::size_t f = 0; f < flows; ++f) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        const int buffer = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(6000 + f));
        ::inet_pton(AF_INET, v4.near.c_str(), &address.sin_addr);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        sockets.push_back(fd);
    }
    // A UDP datagram from 10.77.0.2 to the flow's port, its sequence number in the payload (no UDP checksum).
    const auto datagram = [&](std::size_t flow, std::uint32_t sequence) {
        Bytes packet(size, 0);
        packet[0] = 0x45;
        packet[2] = size >> 8;
        packet[3] = size & 0xff;
        // Each datagram its own identification, as a sender numbers them: not part of the flow.
        packet[4] = static_cast<std::uint8_t>(sequence >> 8);
        packet[5] = static_cast<std::uint8_t>(sequence);
        packet[8] = 64;
        packet[9] = 17;
        const std::uint8_t addresses[] = {10, 77, 0, 2, 10, 77, 0, 1};
        std::memcpy(&packet[12], addresses, sizeof addresses);
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < 20; i += 2)
            sum += std::uint32_t(packet[i]) << 8 | packet[i + 1];
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        packet[10] = static_cast<std::uint8_t>(~sum >> 8);
        packet[11] = static_cast<std::uint8_t>(~sum);
        packet[20] = 0x17;
        packet[21] = 0x70; // source port 6000
        packet[22] = static_cast<std::uint8_t>((6000 + flow) >> 8);
        packet[23] = static_cast<std::uint8_t>(6000 + flow);
        packet[24] = (size - 20) >> 8;
        packet[25] = (size - 20) & 0xff;
        std::memcpy(&packet[28], &sequence, sizeof sequence);
        return packet;
    };
    auto flow = std::make_shared<TunPacketFlow>(device);
    std::vector<std::uint32_t> next(flows, 0), seen(flows, 0);
    std::size_t outOfOrder = 0;
    const auto drain = [&] {
        std::uint8_t buffer[2048];
        for (std::size_t f = 0; f < flows; ++f) {
            for (;;) {
                const auto n = ::recv(sockets[f], buffer, sizeof buffer, 0);
                if (n < 4)
                    break;
                std::uint32_t sequence = 0;
                std::memcpy(&sequence, buffer, sizeof sequence);
                if (sequence < next[f])
                    ++outOfOrder;
                next[f] = sequence + 1;
                ++seen[f];
            }
        }
    };
    const auto received = [&] {
        std::size_t total = 0;
        for (const auto count : seen)
            total += count;
        return total;
    };
    // Waits until at most `outstanding` written packets have not arrived: the sockets' buffers never fill, so
    // none is lost there, while the writers still carry a few batches at once.
    std::size_t written = 0;
    const auto settle = [&](std::size_t outstanding) {
        for (int wait = 0; wait < 20000; ++wait) {
            drain();
            if (written - received() <= outstanding)
                return true;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return false;
    };
    // Batches of 64, as a reader hands them on, each flow's packets spread through them.
    std::vector<Bytes> batch;
    std::vector<std::int32_t> protocols;
    for (std::uint32_t sequence = 0; sequence < perFlow; ++sequence) {
        for (std::size_t f = 0; f < flows; ++f) {
            batch.push_back(datagram(f, sequence));
            protocols.push_back(packetFamilyIPv4);
            if (batch.size() == 64) {
                ASSERT_TRUE(write(*flow, batch, protocols));
                written += batch.size();
                batch.clear();
                protocols.clear();
                ASSERT_TRUE(settle(256)) << written - received() << " of " << written << " packets did not arrive";
            }
        }
    }
    ASSERT_TRUE(write(*flow, batch, protocols));
    written += batch.size();
    EXPECT_TRUE(settle(0));
    const std::size_t total = received();
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_EQ(total, flows * perFlow);
    flow->close();
    for (const int fd : sockets)
        ::close(fd);
}

} // namespace

TEST(TunOffloadNamespaceTest, EachFlowArrivesInItsOwnOrderAcrossTheQueues)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    eachFlowArrivesInItsOwnOrderAcrossTheQueues(
        [](TunPacketFlow& flow, const std::vector<Bytes>& packets, const std::vector<std::int32_t>& protocols) {
            return flow.writePackets(packets, protocols);
        });
}

// The same packets lent batch by batch: each writer takes its share under one hold of its lock, and gives the
// loan back only once it has written them. The last give-back of a batch wipes its bytes, so a packet written
// after it would not arrive.
TEST(TunOffloadNamespaceTest, LentBatchesKeepEachFlowsOrderWithOneLockPerWriterAndComeBackOnceWritten)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    struct Loan {
        std::vector<Bytes> packets;
        std::size_t holders = 0;
        std::atomic<std::size_t> givenBack{0};
        // Holders announced less give-backs; below 0 while the write has not answered yet.
        std::atomic<std::int64_t> owed{0};
        void settle(std::int64_t change)
        {
            if (owed.fetch_add(change) + change == 0)
                for (Bytes& packet : packets)
                    std::fill(packet.begin(), packet.end(), 0);
        }
    };
    std::vector<std::unique_ptr<Loan>> loans;
    const auto giveBack = [](void* batch) {
        auto* loan = static_cast<Loan*>(batch);
        loan->givenBack.fetch_add(1);
        loan->settle(-1);
    };
    std::size_t extraLocks = 0;
    eachFlowArrivesInItsOwnOrderAcrossTheQueues(
        [&](TunPacketFlow& flow, const std::vector<Bytes>& packets, const std::vector<std::int32_t>& protocols) {
            auto& loan = *loans.emplace_back(std::make_unique<Loan>());
            loan.packets = packets;
            std::vector<LentPacket> lent;
            for (std::size_t i = 0; i < packets.size(); ++i)
                lent.push_back({loan.packets[i], protocols[i]});
            const std::uint64_t locksBefore = flow.writeQueueLocks();
            const LentWrite done = flow.writeLentPackets(lent, {giveBack, &loan});
            loan.holders = done.holders;
            loan.settle(static_cast<std::int64_t>(done.holders));
            const std::uint64_t locks = flow.writeQueueLocks() - locksBefore;
            if (locks != done.holders || (done.holders == 0) != packets.empty() || done.holders > 4)
                ++extraLocks;
            return done.written == packets.size();
        });
    EXPECT_EQ(extraLocks, 0u);
    ASSERT_FALSE(loans.empty());
    for (const auto& loan : loans)
        EXPECT_EQ(loan->givenBack.load(), loan->holders);
}

// Lent packets still queued when the flow ends are dropped, and their loans come back; a lent write to an ended
// flow keeps nothing. The writer is held inside the first loan's give-back while the others queue behind it.
TEST(TunOffloadNamespaceTest, AnEndingFlowGivesBackWhatItHolds)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    auto device = std::make_shared<TunDevice>("kvnear0", TunDevice::Offloads::none, 1);
    const Addresses v4{AF_INET, "10.77.0.1", "10.77.0.2", "/32"};
    ASSERT_EQ(configure("kvnear0", v4.near, v4.far, v4), "");
    Bytes packet(60, 0);
    packet[0] = 0x45;
    packet[3] = 60;
    packet[9] = 17;
    struct Loans {
        std::mutex lock;
        std::condition_variable changed;
        bool writerHeld = false, release = false;
        int givenBack = 0;
    } loans;
    // The first loan's give-back holds the writer until released; the others only count.
    const auto holdingGiveBack = [](void* batch) {
        auto& l = *static_cast<Loans*>(batch);
        std::unique_lock guard(l.lock);
        l.writerHeld = true;
        ++l.givenBack;
        l.changed.notify_all();
        l.changed.wait(guard, [&] { return l.release; });
    };
    const auto countingGiveBack = [](void* batch) {
        auto& l = *static_cast<Loans*>(batch);
        std::lock_guard guard(l.lock);
        ++l.givenBack;
    };
    const auto givenBack = [&] {
        std::lock_guard guard(loans.lock);
        return loans.givenBack;
    };
    const std::vector<LentPacket> lent(20, LentPacket{packet, packetFamilyIPv4});
    auto flow = std::make_shared<TunPacketFlow>(device);
    // A failed assertion must not leave the writer held: the flow's end waits for it.
    struct ReleaseAtEnd {
        Loans& loans;
        ~ReleaseAtEnd()
        {
            std::lock_guard guard(loans.lock);
            loans.release = true;
            loans.changed.notify_all();
        }
    } releaseAtEnd{loans};
    ASSERT_EQ(flow->writeLentPackets(lent, {holdingGiveBack, &loans}).holders, 1u);
    {
        std::unique_lock guard(loans.lock);
        ASSERT_TRUE(loans.changed.wait_for(guard, std::chrono::seconds(20), [&] { return loans.writerHeld; }));
    }
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(flow->writeLentPackets(lent, {countingGiveBack, &loans}).holders, 1u);
    EXPECT_EQ(givenBack(), 1);
    auto detached = std::async(std::launch::async, [&] { return flow->detach(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard guard(loans.lock);
        loans.release = true;
    }
    loans.changed.notify_all();
    ASSERT_TRUE(detached.get());
    EXPECT_EQ(givenBack(), 6);
    const LentWrite late = flow->writeLentPackets(lent, {countingGiveBack, &loans});
    EXPECT_EQ(late.written, 0u);
    EXPECT_EQ(late.holders, 0u);
    EXPECT_EQ(flow->writeQueueDrops(), lent.size());
    EXPECT_EQ(givenBack(), 6);
    flow->close();
}

// IPv4 packets of both sides of what a batch buffer holds (with and without the virtio header before them), read
// through each kind of device into one kept batch, round after round in turned orders, so each buffer takes a
// packet of another size than it held: every one arrives whole, with a UDP checksum that holds.
TEST(TunOffloadNamespaceTest, PacketsOfEverySizeAreReadWholeIntoAKeptBatch)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    const Addresses v4{AF_INET, "10.78.0.1", "10.78.0.2", "/32"};
    const std::size_t sizes[] = {29, 1420, 2047, 2048, 2049, 2058, 2059, 8000};
    const auto payloadByte = [](std::size_t size, std::size_t i) { return patternByte(i * 7 + size); };
    for (const auto offloads : {TunDevice::Offloads::wanted, TunDevice::Offloads::none}) {
        SCOPED_TRACE(offloads == TunDevice::Offloads::wanted ? "offloaded" : "plain");
        TunDevice device("kvnear0", offloads);
        ASSERT_EQ(configure("kvnear0", v4.near, v4.far, v4), "");
        ASSERT_EQ(runProgram({"ip", "link", "set", "kvnear0", "mtu", "9000"}), 0);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        socklen_t addressLength = 0;
        const auto to = socketAddress(v4, v4.far, addressLength);
        PacketBatch batch;
        std::vector<std::size_t> order(std::begin(sizes), std::end(sizes));
        for (std::size_t round = 0; round < order.size(); ++round) {
            std::rotate(order.begin(), order.begin() + 3, order.end());
            for (const std::size_t size : order) {
                std::vector<std::uint8_t> payload(size - 28);
                for (std::size_t i = 0; i < payload.size(); ++i)
                    payload[i] = payloadByte(size, i);
                ASSERT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                                   addressLength),
                          static_cast<ssize_t>(payload.size()))
                    << std::strerror(errno);
            }
            std::vector<Bytes> read;
            for (int tries = 0; read.size() < order.size() && tries < 100; ++tries) {
                device.readAvailable(batch, 64);
                for (const auto& packet : batch.packets())
                    if (packet.size() >= 28 && packet[0] == 0x45 && packet[9] == 17 &&
                        (std::size_t(packet[22]) << 8 | packet[23]) == kPort)
                        read.push_back(packet);
                if (read.size() < order.size()) {
                    pollfd readable{device.fd(), POLLIN, 0};
                    ::poll(&readable, 1, 100);
                }
            }
            ASSERT_EQ(read.size(), order.size());
            for (std::size_t k = 0; k < order.size(); ++k) {
                const std::size_t size = order[k];
                const Bytes& packet = read[k];
                SCOPED_TRACE(size);
                ASSERT_EQ(packet.size(), size);
                EXPECT_EQ(std::size_t(packet[2]) << 8 | packet[3], size);
                std::size_t wrong = 0;
                for (std::size_t i = 28; i < size; ++i)
                    wrong += packet[i] != payloadByte(size, i - 28) ? 1 : 0;
                EXPECT_EQ(wrong, 0u);
                // Over the pseudo-header and the datagram, a checksum that holds sums to zero.
                Bytes summed(packet.begin() + 12, packet.begin() + 20);
                summed.insert(summed.end(), {0, 17, packet[24], packet[25]});
                summed.insert(summed.end(), packet.begin() + 20, packet.end());
                EXPECT_EQ(tunoffload::internetChecksum(summed), 0);
            }
        }
        EXPECT_EQ(device.refusedFrames(), 0u);
        ::close(fd);
    }
}

// A handler that asks for the next batch from inside is kept for batch after batch; a handler armed from inside
// it after that asking takes over, and outside a handler the flow refuses to arm again.
TEST(TunOffloadNamespaceTest, AHandlerThatReadsAgainIsKeptForTheNextBatch)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    const Addresses v4{AF_INET, "10.78.0.1", "10.78.0.2", "/32"};
    auto device = std::make_shared<TunDevice>("kvnear0", TunDevice::Offloads::none);
    ASSERT_EQ(configure("kvnear0", v4.near, v4.far, v4), "");
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    socklen_t addressLength = 0;
    const auto to = socketAddress(v4, v4.far, addressLength);
    const auto send = [&] {
        const char payload[] = "batch";
        return ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), addressLength) ==
               static_cast<ssize_t>(sizeof payload);
    };
    auto flow = std::make_shared<TunPacketFlow>(device);
    EXPECT_FALSE(flow->readPacketsAgain());
    std::mutex lock;
    std::condition_variable arrived;
    std::size_t first = 0, second = 0;
    bool handOver = false;
    const auto counted = [&](std::size_t& counter, std::size_t wanted) {
        std::unique_lock held(lock);
        return arrived.wait_for(held, std::chrono::seconds(10), [&] { return counter >= wanted; });
    };
    flow->readPackets([&](std::vector<Bytes>& packets, std::vector<std::int32_t>&) {
        std::lock_guard held(lock);
        first += packets.size();
        EXPECT_TRUE(flow->readPacketsAgain());
        if (handOver)
            flow->readPackets([&](std::vector<Bytes>& more, std::vector<std::int32_t>&) {
                std::lock_guard heldToo(lock);
                second += more.size();
                EXPECT_TRUE(flow->readPacketsAgain());
                arrived.notify_all();
            });
        arrived.notify_all();
    });
    for (std::size_t n = 1; n <= 4; ++n) {
        ASSERT_TRUE(send());
        ASSERT_TRUE(counted(first, n)) << "batch " << n;
    }
    {
        std::lock_guard held(lock);
        handOver = true;
    }
    ASSERT_TRUE(send());
    ASSERT_TRUE(counted(first, 5));
    for (std::size_t n = 1; n <= 2; ++n) {
        ASSERT_TRUE(send());
        ASSERT_TRUE(counted(second, n)) << "batch " << n << " after the hand-over";
    }
    {
        std::lock_guard held(lock);
        EXPECT_EQ(first, 5u);
    }
    flow->close();
    ::close(fd);
}

} // namespace
