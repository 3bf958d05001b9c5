#include "core/wireguard/Handshake.h"
#include "tests/core/CoreHarness.h"
#include "tests/core/PeerNamespace.h"
#include "tests/core/WgTestSupport.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <thread>

// The core against wireguard-go: every test runs in its own user, network and mount namespace, where the
// peer's interface, loopback UDP and all addresses live.

namespace korvel::wg::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint16_t peerPort = 51820;
constexpr std::uint16_t relayPort = 51821;
constexpr const char* coreAddress = "10.66.12.34";
constexpr const char* peerAddress = "10.66.0.1";
constexpr std::int32_t v4 = KORVEL_TUNNEL_CORE_FAMILY_IPV4, v6 = KORVEL_TUNNEL_CORE_FAMILY_IPV6;

// An echo request from the core's address to the peer's.
std::vector<std::uint8_t> echoOf(std::uint16_t sequence, std::size_t size = 60)
{
    return ipv4IcmpEcho(coreAddress, peerAddress, 0x4b56, sequence, size);
}

struct CoreOptions {
    std::string lane = "review_safe_standard";
    int schemaVersion = 1;
    std::string host = "127.0.0.1";
    int port = relayPort;
    int mtu = 1280;
    std::string allowedIps = R"(["0.0.0.0/0"])";
    int keepalive = 0;
    std::string peerKey;
    std::string privateKey;
    std::string publicKey;
};

std::string configuration(const CoreOptions& o)
{
    return R"({"sessionId":"s","runtimeLane":{"selectedLane":")" + o.lane +
           R"("},"dataPlanePolicy":{"schemaVersion":)" + std::to_string(o.schemaVersion) +
           R"(},"reviewSafeBaseline":{"endpoint":{"host":")" + o.host + R"(","port":)" + std::to_string(o.port) +
           R"(,"source":"signed_node_policy"},"interface":{"address":"leased_by_core","clientAddress":")" +
           coreAddress + R"(","dns":"inherit_tunnel_dns_policy","mtu":)" + std::to_string(o.mtu) +
           R"(},"peer":{"publicKey":")" + o.peerKey + R"(","allowedIps":)" + o.allowedIps +
           R"(,"persistentKeepaliveSeconds":)" + std::to_string(o.keepalive) +
           R"(}},"localWireGuardIdentity":{"privateKey":")" + o.privateKey + R"(","publicKey":")" + o.publicKey +
           R"("}})";
}

class InteropTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GE(sodium_init(), 0);
        bool refused = false;
        const std::string error = enterFreshNamespaces(refused);
        if (refused)
            GTEST_SKIP() << "the kernel refused a new user and network namespace: " << error;
        ASSERT_EQ(error, "");
        char pattern[] = "/tmp/korvel-wgcore-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        peerPrivate_ = generatePrivateKey();
        corePrivate_ = generatePrivateKey();
        options_.peerKey = base64(publicKeyOf(peerPrivate_));
        options_.privateKey = base64(corePrivate_);
        options_.publicKey = base64(publicKeyOf(corePrivate_));
        peer_ = std::make_unique<WireGuardGoPeer>(directory_, "wgpeer0", peerPort);
        relay_ = std::make_unique<Relay>(relayPort, peerPort);
    }

    void TearDown() override
    {
        core_.reset();
        relay_.reset();
        peer_.reset();
        if (!directory_.empty())
            std::filesystem::remove_all(directory_);
    }

    void startPeer()
    {
        ASSERT_EQ(peer_->start(peerPrivate_, publicKeyOf(corePrivate_), std::string(coreAddress) + "/32",
                               std::string(peerAddress) + "/16"),
                  "");
    }

    void startCore(const char* library = KORVEL_WG_TESTING_CORE,
                   CoreHarness::Output output = CoreHarness::Output::lentWhereOffered)
    {
        core_ = std::make_unique<CoreHarness>(library);
        ASSERT_TRUE(core_->loaded());
        ASSERT_EQ(core_->start(configuration(options_), output), 0);
    }

    bool echo(std::uint16_t sequence)
    {
        if (core_->write(icmpEcho(coreAddress, peerAddress, sequence)) != 0)
            return false;
        return core_->waitFor([&] {
            for (const auto& p : core_->packets())
                if (isEchoReply(p, peerAddress, sequence))
                    return true;
            return false;
        });
    }

    // Instead of wireguard-go, the test itself answers on the peer's port with our own handshake code.
    struct ScriptedPeer {
        int socket = -1;
        sockaddr_in relay{};
        socklen_t relayLength = sizeof relay;
        ~ScriptedPeer()
        {
            if (socket >= 0)
                close(socket);
        }
        // The next datagram of one of `types` from the core; empty after ten seconds without one.
        std::vector<std::uint8_t> receive(std::initializer_list<std::uint8_t> types)
        {
            std::vector<std::uint8_t> buffer(2048);
            pollfd pfd{socket, POLLIN, 0};
            while (poll(&pfd, 1, 10000) > 0) {
                relayLength = sizeof relay;
                const ssize_t n = recvfrom(socket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&relay),
                                           &relayLength);
                if (n > 0 && std::find(types.begin(), types.end(), buffer[0]) != types.end()) {
                    buffer.resize(static_cast<std::size_t>(n));
                    return buffer;
                }
            }
            return {};
        }
        void send(Bytes datagram)
        {
            sendto(socket, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay), relayLength);
        }
    };

    void startScriptedPeer(ScriptedPeer& peer)
    {
        peer.socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(peerPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(peer.socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }

    // Datagrams from the scripted peer reach the core in order: once a malformed one is counted, everything
    // sent before it has been handled.
    // A transport message from the peer under `keys`: an echo request to the core, its sequence the counter.
    static std::vector<std::uint8_t> sealedEcho(const SessionKeys& keys, std::uint64_t counter, std::size_t size)
    {
        const auto inner = ipv4IcmpEcho(peerAddress, coreAddress, 0x4b56, static_cast<std::uint16_t>(counter), size);
        const std::size_t padded = (size + 15) / 16 * 16;
        std::vector<std::uint8_t> message(16 + padded + aeadTagSize, 0);
        message[0] = 4;
        for (int i = 0; i < 4; ++i)
            message[4 + i] = static_cast<std::uint8_t>(keys.remoteIndex >> (8 * i));
        for (int i = 0; i < 8; ++i)
            message[8 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
        std::vector<std::uint8_t> plain(padded, 0);
        std::copy(inner.begin(), inner.end(), plain.begin());
        aeadSeal(&message[16], keys.sending, counter, plain, Bytes());
        return message;
    }

    // The echo replies the core has handed out, and their sequence numbers in order of number.
    std::vector<std::vector<std::uint8_t>> echoReplies()
    {
        std::vector<std::vector<std::uint8_t>> got;
        for (const auto& p : core_->packets())
            if (p.size() >= 28 && p[9] == 1 && p[20] == 0)
                got.push_back(p);
        return got;
    }
    std::vector<std::uint16_t> answeredSequences()
    {
        std::vector<std::uint16_t> got;
        for (const auto& p : echoReplies())
            got.push_back(static_cast<std::uint16_t>((p[26] << 8) | p[27]));
        std::sort(got.begin(), got.end());
        return got;
    }

    // The scripted peer answers the core's first initiation; `keys` gets the session's keys on the peer's side.
    void answerInitiation(ScriptedPeer& peer, SessionKeys& keys)
    {
        const auto initiation = peer.receive({1});
        ASSERT_EQ(initiation.size(), initiationSize);
        Handshake responder(peerPrivate_, publicKeyOf(corePrivate_), Key{});
        const auto response = responder.consumeInitiation(initiation, 77, std::chrono::steady_clock::now(), keys);
        ASSERT_TRUE(response);
        peer.send(*response);
        ASSERT_TRUE(core_->waitForEvents(R"("role":"initiator")", 1));
    }

    // A burst from the peer, two messages swapped, with replays and a forgery among them: the core hands over
    // (as `output` asks) every authentic one once, in the peer's order.
    void burst(CoreHarness::Output output);

    void flush(ScriptedPeer& peer)
    {
        const std::uint64_t before = core_->snapshotField("droppedMalformed");
        const std::uint8_t marker[4] = {9, 0, 0, 0};
        peer.send(Bytes(marker, 4));
        ASSERT_TRUE(core_->waitFor([&] { return core_->snapshotField("droppedMalformed") > before; }));
    }

    std::string directory_;
    Key peerPrivate_{};
    Key corePrivate_{};
    CoreOptions options_;
    std::unique_ptr<WireGuardGoPeer> peer_;
    std::unique_ptr<Relay> relay_;
    std::unique_ptr<CoreHarness> core_;
};

TEST_F(InteropTest, ReleaseLibraryCompletesHandshakeAndCarriesAnEcho)
{
    startPeer();
    startCore(KORVEL_WG_RELEASE_CORE);
    EXPECT_EQ(core_->abi(), 1);
    EXPECT_EQ(core_->capabilities(), KORVEL_TUNNEL_CORE_CAPABILITY_WRITE_PACKETS |
                                         KORVEL_TUNNEL_CORE_CAPABILITY_LEND_SLOTS |
                                         KORVEL_TUNNEL_CORE_CAPABILITY_LENT_OUTPUT);
    EXPECT_TRUE(core_->lends());
    ASSERT_TRUE(core_->waitForEvents("handshake-complete", 1)) << "no handshake with wireguard-go";
    EXPECT_EQ(core_->countEvents(R"({"event":"started"})"), 1u);
    ASSERT_TRUE(echo(1)) << "no echo reply from the peer's kernel";
    const auto counters = core_->counters();
    ASSERT_EQ(counters.size(), 4u);
    EXPECT_EQ(counters[0], 1u);
    EXPECT_EQ(counters[2], 60u);
    EXPECT_GE(counters[1], 1u);
    EXPECT_GE(counters[3], 60u);
    core_->stop();
    EXPECT_EQ(core_->countEvents(R"({"event":"stopped"})"), 1u);
    EXPECT_FALSE(core_->callbackAfterStop());
}

TEST_F(InteropTest, PacketsWrittenBeforeTheHandshakeAreSentAfterIt)
{
    startPeer();
    core_ = std::make_unique<CoreHarness>(KORVEL_WG_TESTING_CORE);
    ASSERT_EQ(core_->start(configuration(options_)), 0);
    ASSERT_TRUE(echo(7));
    EXPECT_EQ(core_->countEvents("handshake-complete"), 1u);
}

// Written back to back, a burst of mixed sizes leaves the core in batches (same-size runs as one segmented
// send where the kernel takes it); wireguard-go must see every packet whole, so every echo comes back intact.
TEST_F(InteropTest, ABurstOfMixedSizesComesBackWhole)
{
    startPeer();
    startCore();
    ASSERT_TRUE(core_->waitForEvents("handshake-complete", 1));
    ASSERT_TRUE(echo(1));
    const std::size_t sizes[] = {1280, 1280, 1280, 1280, 576, 60, 1000, 1280, 1280, 84, 1279, 1280};
    constexpr std::uint16_t first = 100;
    // Within the relay's default socket buffer, which it reads one datagram at a time.
    constexpr std::size_t count = 48;
    std::vector<std::vector<std::uint8_t>> sent;
    for (std::size_t i = 0; i < count; ++i) {
        sent.push_back(ipv4IcmpEcho(coreAddress, peerAddress, 0x4b56, static_cast<std::uint16_t>(first + i),
                                    sizes[i % std::size(sizes)]));
        ASSERT_EQ(core_->write(sent.back()), 0);
    }
    const auto replyTo = [&](const std::vector<std::uint8_t>& request, const std::vector<std::uint8_t>& p) {
        return p.size() == request.size() && p[9] == 1 && p[20] == 0 && p[26] == request[26] && p[27] == request[27] &&
               std::equal(p.begin() + 28, p.end(), request.begin() + 28);
    };
    const auto allAnswered = [&] {
        const auto packets = core_->packets();
        return std::all_of(sent.begin(), sent.end(), [&](const auto& request) {
            return std::count_if(packets.begin(), packets.end(), [&](const auto& p) { return replyTo(request, p); }) ==
                   1;
        });
    };
    EXPECT_TRUE(core_->waitFor(allAnswered)) << "an echo of the burst went missing or came back changed";
    EXPECT_EQ(core_->counters()[0], count + 1);
}

// The batch entry takes packets in order up to the first it refuses and says why; the host then goes on
// with the rest. Before the handshake the batch is staged; afterwards it is sealed; every echo comes back.
TEST_F(InteropTest, ABatchWriteTakesPacketsInOrderUpToTheFirstRefusal)
{
    startPeer();
    startCore();
    ASSERT_TRUE(core_->hasBatchWrite());
    const auto tooLong = echoOf(90, 1281);
    auto cutShort = echoOf(91);
    cutShort.pop_back();
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> packets;
        std::vector<std::int32_t> families;
        std::int32_t accepted;
        std::int32_t status;
    };
    // The first batch goes in before the handshake, so it is staged; the rest are sealed.
    const Case cases[] = {
        {"staged, then the wrong family", {echoOf(1), echoOf(2), echoOf(3)}, {v4, v4, v6}, 2, -2},
        {"the rest of it", {echoOf(3)}, {v4}, 1, 0},
        {"empty", {}, {}, 0, 0},
        {"longer than the MTU", {echoOf(4), tooLong, echoOf(5)}, {v4, v4, v4}, 1, -3},
        {"a packet cut short first", {cutShort, echoOf(6)}, {v4, v4}, 0, -2},
        {"all of it", {echoOf(7, 1280), echoOf(8, 100), echoOf(9)}, {v4, v4, v4}, 3, 0},
    };
    std::uint64_t bytes = 0;
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        if (n == 1) {
            ASSERT_TRUE(core_->waitForEvents("handshake-complete", 1));
        }
        const auto result = core_->writeBatch(c.packets, c.families);
        EXPECT_EQ(result.accepted, c.accepted) << c.name;
        EXPECT_EQ(result.status, c.status) << c.name;
        for (std::int32_t i = 0; i < c.accepted; ++i)
            bytes += c.packets[static_cast<std::size_t>(i)].size();
    }
    const auto answered = [&] { return answeredSequences() == std::vector<std::uint16_t>{1, 2, 3, 4, 7, 8, 9}; };
    EXPECT_TRUE(core_->waitFor(answered)) << "an echo taken by the batch entry did not come back";
    const auto counters = core_->counters();
    EXPECT_EQ(counters[0], 7u);
    EXPECT_EQ(counters[2], bytes);
}

// Packets written into slots the core lends are judged one by one as a single write would judge them: a refused or
// unused slot is left out and the rest still go. Before the handshake they are staged; every one taken comes back.
TEST_F(InteropTest, PacketsWrittenIntoLentSlotsAreJudgedOneByOne)
{
    startPeer();
    startCore();
    ASSERT_TRUE(core_->hasLentSlots());
    auto cutShort = echoOf(91);
    cutShort.pop_back();
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> packets;
        std::vector<std::int32_t> families;
        std::vector<std::int32_t> statuses;
    };
    // The first goes in before the handshake, so it is staged; the rest are sealed in their slots.
    const Case cases[] = {
        {"staged", {echoOf(1), echoOf(2, 1280)}, {v4, v4}, {0, 0}},
        {"none", {}, {}, {}},
        {"refused and unused between",
         {echoOf(3), echoOf(90, 1281), echoOf(4, 1280), echoOf(92), cutShort, {}, echoOf(5, 100)},
         {v4, v4, v4, v6, v4, v4, v4},
         {0, -3, 0, -2, -2, -1, 0}},
        {"the first refused", {cutShort, echoOf(6)}, {v4, v4}, {-2, 0}},
    };
    std::uint64_t bytes = 0;
    std::size_t taken = 0;
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        if (n == 1) {
            ASSERT_TRUE(core_->waitForEvents("handshake-complete", 1));
        }
        const auto result = core_->writeLent(c.packets, c.families);
        EXPECT_EQ(result.lent, static_cast<std::int32_t>(c.packets.size())) << c.name;
        EXPECT_EQ(result.capacity, 1280) << c.name;
        EXPECT_EQ(result.statuses, c.statuses) << c.name;
        const auto ok = static_cast<std::int32_t>(std::count(c.statuses.begin(), c.statuses.end(), 0));
        EXPECT_EQ(result.taken, ok) << c.name;
        for (std::size_t i = 0; i < c.statuses.size(); ++i)
            if (c.statuses[i] == 0)
                bytes += c.packets[i].size();
        taken += static_cast<std::size_t>(ok);
    }
    const auto answered = [&] { return answeredSequences() == std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6}; };
    EXPECT_TRUE(core_->waitFor(answered)) << "an echo written into a lent slot did not come back";
    // Each came back whole: a slot moved down past a refused one carried its own packet.
    for (const auto& p : echoReplies()) {
        const std::uint16_t sequence = static_cast<std::uint16_t>((p[26] << 8) | p[27]);
        const std::size_t size = sequence == 2 || sequence == 4 ? 1280 : sequence == 5 ? 100 : 60;
        const auto request = echoOf(sequence, size);
        EXPECT_EQ(p.size(), request.size()) << sequence;
        EXPECT_TRUE(p.size() == request.size() && std::equal(p.begin() + 28, p.end(), request.begin() + 28))
            << sequence;
    }
    const auto counters = core_->counters();
    EXPECT_EQ(counters[0], taken);
    EXPECT_EQ(counters[2], bytes);
}

TEST_F(InteropTest, SecondHandshakeAfterThePeerRestarts)
{
    startPeer();
    startCore();
    ASSERT_TRUE(core_->waitForEvents("handshake-complete", 1));
    ASSERT_TRUE(echo(1));

    peer_->stop();
    startPeer();
    // The restarted peer knows none of our keys: the echo goes unanswered until the core, hearing nothing
    // for keepalive + rekey timeout after sending, starts a new handshake.
    ASSERT_EQ(core_->write(icmpEcho(coreAddress, peerAddress, 2)), 0);
    core_->advance(seconds(16));
    ASSERT_TRUE(core_->waitForEvents("handshake-complete", 2)) << "no second handshake";
    ASSERT_TRUE(echo(3));

    // With no new session for three reject-after times every key is wiped; the next packet starts over.
    peer_->stop();
    for (int i = 0; i < 19; ++i)
        core_->advance(seconds(30));
    EXPECT_EQ(core_->countEvents("keys-zeroed"), 1u);
    startPeer();
    ASSERT_TRUE(echo(4));
    EXPECT_EQ(core_->countEvents("handshake-complete"), 3u);
}

TEST_F(InteropTest, WrongPeerKeyNeverCompletesAndSaysSo)
{
    startPeer();
    options_.peerKey = base64(publicKeyOf(generatePrivateKey()));
    startCore();
    ASSERT_TRUE(core_->waitForEvents("handshake-initiated", 1));
    for (int i = 0; i < 16; ++i)
        core_->advance(seconds(6));
    ASSERT_TRUE(core_->waitForEvents("handshake-timeout", 1));
    EXPECT_EQ(core_->countEvents("handshake-complete"), 0u);
    // The first initiation and one retransmission per rekey timeout until rekey-attempt time runs out.
    EXPECT_TRUE(core_->waitFor([&] { return relay_->initiationsFromCore.load() >= 15; }));
    EXPECT_EQ(relay_->initiationsFromCore.load(), 15);
    EXPECT_EQ(core_->countEvents(R"({"event":"error","reason":"handshake-timeout"})"), 1u);
}

TEST_F(InteropTest, ReplayedAndTamperedDatagramsAreDroppedAndCounted)
{
    startPeer();
    startCore();
    ASSERT_TRUE(core_->waitForEvents("handshake-complete", 1));
    ASSERT_TRUE(echo(1));
    EXPECT_EQ(core_->snapshotField("droppedReplayed"), 0u);

    relay_->duplicateNext = 1;
    ASSERT_TRUE(echo(2));
    EXPECT_TRUE(core_->waitFor([&] { return core_->snapshotField("droppedReplayed") == 1; }));
    std::size_t replies = 0;
    for (const auto& p : core_->packets())
        replies += isEchoReply(p, peerAddress, 2);
    EXPECT_EQ(replies, 1u);

    relay_->tamperNext = 1;
    ASSERT_EQ(core_->write(icmpEcho(coreAddress, peerAddress, 3)), 0);
    EXPECT_TRUE(core_->waitFor([&] { return core_->snapshotField("droppedUnauthenticated") == 1; }));
    for (const auto& p : core_->packets())
        EXPECT_FALSE(isEchoReply(p, peerAddress, 3));
    ASSERT_TRUE(echo(4));
    EXPECT_EQ(core_->snapshotField("droppedReplayed"), 1u);
    EXPECT_EQ(core_->snapshotField("droppedUnauthenticated"), 1u);
}

TEST_F(InteropTest, SourcesOutsideAllowedIPsAreDropped)
{
    options_.allowedIps = R"(["10.99.0.0/16"])";
    startPeer();
    startCore();
    ASSERT_TRUE(core_->waitForEvents("handshake-complete", 1));
    ASSERT_EQ(core_->write(icmpEcho(coreAddress, peerAddress, 1)), 0);
    EXPECT_TRUE(core_->waitFor([&] { return core_->snapshotField("droppedNotAllowed") == 1; }));
    EXPECT_TRUE(core_->packets().empty());
}

// A write must be one whole IP packet: a short one, or one whose header lengths disagree with the bytes given, is
// refused as malformed and neither counted nor sent; the tunnel goes on carrying good packets.
TEST_F(InteropTest, WritesThatAreNotOneWholePacketAreRefused)
{
    startPeer();
    startCore();
    ASSERT_TRUE(core_->waitForEvents("handshake-complete", 1));
    const std::vector<std::uint8_t> good = icmpEcho(coreAddress, peerAddress, 1);
    std::vector<std::uint8_t> ipv6(48, 0);
    ipv6[0] = 0x60;
    ipv6[5] = 8;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
        std::int32_t family;
    };
    const auto changed = [&](std::size_t at, std::uint8_t value) {
        auto packet = good;
        packet[at] = value;
        return packet;
    };
    const auto cut = [](std::vector<std::uint8_t> packet, std::size_t size) {
        packet.resize(size);
        return packet;
    };
    auto padded = good;
    padded.push_back(0);
    const Case cases[] = {
        {"one byte", {0x45}, KORVEL_TUNNEL_CORE_FAMILY_IPV4},
        {"shorter than an IPv4 header", cut(good, 19), KORVEL_TUNNEL_CORE_FAMILY_IPV4},
        {"header length below 20", changed(0, 0x44), KORVEL_TUNNEL_CORE_FAMILY_IPV4},
        {"header length beyond the bytes", cut(changed(0, 0x4f), 40), KORVEL_TUNNEL_CORE_FAMILY_IPV4},
        {"total length beyond the bytes", cut(good, 59), KORVEL_TUNNEL_CORE_FAMILY_IPV4},
        {"bytes beyond the total length", padded, KORVEL_TUNNEL_CORE_FAMILY_IPV4},
        {"shorter than an IPv6 header", cut(ipv6, 39), KORVEL_TUNNEL_CORE_FAMILY_IPV6},
        {"IPv6 payload length beyond the bytes", cut(ipv6, 47), KORVEL_TUNNEL_CORE_FAMILY_IPV6},
    };
    for (const Case& c : cases)
        EXPECT_EQ(core_->write(c.packet, c.family), KORVEL_TUNNEL_CORE_REFUSED_NOT_IP) << c.name;
    EXPECT_EQ(core_->counters()[0], 0u);
    EXPECT_EQ(core_->write(ipv6, KORVEL_TUNNEL_CORE_FAMILY_IPV6), 0);
    ASSERT_TRUE(echo(2));
    EXPECT_EQ(core_->counters()[0], 2u);
}

TEST_F(InteropTest, KeepalivesAndRekeyFollowTheTimers)
{
    options_.keepalive = 25;
    startPeer();
    startCore();
    ASSERT_TRUE(core_->waitForEvents("handshake-complete", 1));
    ASSERT_TRUE(echo(1));
    const int keepalives = relay_->keepalivesFromCore.load();
    core_->advance(seconds(26));
    EXPECT_TRUE(core_->waitFor([&] { return relay_->keepalivesFromCore.load() > keepalives; }))
        << "no persistent keepalive";

    // Past rekey-after-time the next packet still goes out on the old keys and starts a new handshake.
    core_->advance(seconds(95));
    ASSERT_TRUE(echo(2));
    // wireguard-go ignores an initiation that comes sooner than its flood interval (real time) after the
    // last one it took; the core then retransmits after the rekey timeout.
    bool rekeyed = false;
    for (int attempt = 0; attempt < 5 && !rekeyed; ++attempt) {
        rekeyed = core_->waitFor([&] { return core_->countEvents("handshake-complete") >= 2; }, seconds(1));
        if (!rekeyed)
            core_->advance(seconds(6));
    }
    ASSERT_TRUE(rekeyed) << "no rekey";
    EXPECT_EQ(core_->snapshotField("handshakesCompleted"), 2u);
    ASSERT_TRUE(echo(3));
}

TEST_F(InteropTest, SocketMarkComesFromTheHostSetting)
{
    startPeer();
    setenv("KORVEL_TUNNEL_SOCKET_MARK", "0x2a", 1);
    startCore();
    unsetenv("KORVEL_TUNNEL_SOCKET_MARK");
    ASSERT_TRUE(core_->waitForEvents("handshake-complete", 1));
    core_->stop();

    setenv("KORVEL_TUNNEL_SOCKET_MARK", "mark", 1);
    CoreHarness refused(KORVEL_WG_TESTING_CORE);
    EXPECT_EQ(refused.start(configuration(options_)), 5);
    unsetenv("KORVEL_TUNNEL_SOCKET_MARK");
    EXPECT_EQ(refused.countEvents(R"({"event":"failed","reason":"socket-mark-invalid"})"), 1u);
    EXPECT_EQ(refused.handle(), nullptr);
}

TEST_F(InteropTest, CookieReplyMakesTheRetriedInitiationCarryMac2)
{
    ScriptedPeer peer;
    startScriptedPeer(peer);
    startCore();
    const auto first = peer.receive({1});
    ASSERT_EQ(first.size(), initiationSize);

    Mac cookie;
    randombytes_buf(cookie.data(), cookie.size());
    const Key cookieKey = hash({text("cookie--"), publicKeyOf(peerPrivate_)});
    const auto reply = [&](Bytes mac1) {
        std::array<std::uint8_t, cookieReplySize> r{};
        r[0] = 3;
        std::memcpy(&r[4], &first[4], 4);
        randombytes_buf(&r[8], 24);
        xaeadSeal(&r[32], cookieKey, &r[8], cookie, mac1);
        return r;
    };
    // A cookie reply sealed over another MAC1 is refused; the right one is kept.
    const Mac otherMac1{};
    peer.send(reply(otherMac1));
    peer.send(reply(Bytes(&first[116], 16)));
    flush(peer);
    EXPECT_EQ(core_->snapshotField("droppedUnauthenticated"), 1u);

    core_->advance(seconds(6));
    const auto retried = peer.receive({1});
    ASSERT_EQ(retried.size(), initiationSize);
    EXPECT_EQ(toHex(Bytes(&retried[132], 16)), toHex(mac(cookie, Bytes(retried.data(), 132))));

    Handshake responder(peerPrivate_, publicKeyOf(corePrivate_), Key{});
    SessionKeys keys;
    const auto response = responder.consumeInitiation(retried, 77, std::chrono::steady_clock::now(), keys);
    ASSERT_TRUE(response);
    peer.send(*response);
    EXPECT_TRUE(core_->waitForEvents(R"("role":"initiator")", 1));
}

// A burst from the peer, many reads long, each opened while the next is read, comes out in the order it was
// sent: a duplicate, next to its original or many reads later, is dropped as replayed, a forgery as
// unauthenticated, and a pair swapped on the way both pass.
TEST_F(InteropTest, ABurstFromThePeerComesOutInOrderWithReplaysAndForgeriesDropped)
{
    burst(CoreHarness::Output::lentWhereOffered);
    EXPECT_TRUE(core_->lends());
}

// A host without the lent output gets the same packets one per call.
TEST_F(InteropTest, ABurstComesOutTheSameToAHostThatTakesOnePacketACall)
{
    burst(CoreHarness::Output::copied);
    EXPECT_FALSE(core_->lends());
}

void InteropTest::burst(CoreHarness::Output output)
{
    ScriptedPeer peer;
    startScriptedPeer(peer);
    startCore(KORVEL_WG_TESTING_CORE, output);
    SessionKeys keys;
    answerInitiation(peer, keys);
    if (HasFatalFailure())
        return;

    const auto transport = [&](std::uint64_t counter, std::size_t size) { return sealedEcho(keys, counter, size); };
    std::vector<std::uint64_t> expected;
    std::vector<std::vector<std::uint8_t>> burst;
    for (std::uint64_t counter = 0; counter < 600; ++counter) {
        const std::uint64_t sent = counter == 20 ? 21 : counter == 21 ? 20 : counter;
        burst.push_back(transport(sent, 60 + (sent * 37) % 1200));
        expected.push_back(sent);
        if (counter == 5 || counter == 450)
            burst.push_back(burst.back());
        if (counter == 400)
            burst.push_back(burst[100]);
        if (counter == 30) {
            auto forged = transport(999, 200);
            forged[40] ^= 1;
            burst.push_back(forged);
        }
    }
    // In groups within the relay's default socket buffer, which it reads one datagram at a time.
    for (std::size_t i = 0; i < burst.size(); ++i) {
        peer.send(burst[i]);
        if (i % 50 == 49)
            flush(peer);
    }
    flush(peer);
    std::vector<std::uint64_t> delivered;
    for (const auto& p : core_->packets())
        if (p.size() >= 28 && p[20] == 8)
            delivered.push_back((std::uint64_t(p[26]) << 8) | p[27]);
    EXPECT_EQ(delivered, expected);
    EXPECT_EQ(core_->snapshotField("droppedReplayed"), 3u);
    EXPECT_EQ(core_->snapshotField("droppedUnauthenticated"), 1u);
}

// The peer initiates and the core responds: the core sends on the new session only once the peer has used it.
// The peer's first burst under it, read as one batch, comes out whole and moves the core to the new keys, so what
// the core sends next is a transport message the peer opens with its own keys.
TEST_F(InteropTest, AsResponderTheFirstBurstOnTheNewSessionMovesTheCoreToIt)
{
    ScriptedPeer peer;
    startScriptedPeer(peer);
    startCore();
    // The core's own initiation goes unanswered; the peer's crosses it.
    ASSERT_EQ(peer.receive({1}).size(), initiationSize);
    Handshake initiator(peerPrivate_, publicKeyOf(corePrivate_), Key{});
    peer.send(initiator.createInitiation(88, tai64nNow(), std::chrono::steady_clock::now()));
    const auto response = peer.receive({2});
    ASSERT_EQ(response.size(), responseSize);
    const auto keys = initiator.consumeResponse(response);
    ASSERT_TRUE(keys);
    ASSERT_TRUE(core_->waitForEvents(R"("role":"responder")", 1));

    for (std::uint64_t counter = 0; counter < 40; ++counter)
        peer.send(sealedEcho(*keys, counter, 60 + counter * 29));
    flush(peer);
    std::vector<std::uint64_t> delivered;
    for (const auto& p : core_->packets())
        if (p.size() >= 28 && p[20] == 8)
            delivered.push_back((std::uint64_t(p[26]) << 8) | p[27]);
    std::vector<std::uint64_t> expected(40);
    std::iota(expected.begin(), expected.end(), std::uint64_t(0));
    EXPECT_EQ(delivered, expected);

    core_->write(ipv4IcmpEcho(coreAddress, peerAddress, 0x4b57, 1, 100));
    const auto datagram = peer.receive({4});
    ASSERT_FALSE(datagram.empty()) << "no transport message from the core";
    std::uint32_t receiver = 0;
    std::uint64_t counter = 0;
    for (int i = 3; i >= 0; --i)
        receiver = receiver << 8 | datagram[4 + static_cast<std::size_t>(i)];
    for (int i = 7; i >= 0; --i)
        counter = counter << 8 | datagram[8 + static_cast<std::size_t>(i)];
    EXPECT_EQ(receiver, 88u);
    std::vector<std::uint8_t> plain(datagram.size() - 16 - aeadTagSize);
    EXPECT_TRUE(aeadOpen(plain.data(), keys->receiving, counter, Bytes(&datagram[16], datagram.size() - 16), Bytes()));
}

// The host's readers (one per device queue) write at once: the datagrams still leave in counter order, each
// writer's packets in its own order, so the peer's replay window sees no counter out of place.
// Writers on several threads, a packet a call or a batch into lent slots: at the peer every counter comes in turn,
// each datagram opens under the session's key to the packet that was written, and each writer's packets keep their
// order.
TEST_F(InteropTest, WritersOnSeveralThreadsSendInCounterOrder)
{
    struct Row {
        const char* name;
        std::size_t batch; // 1: WritePacket; more: that many packets into lent slots
    };
    for (const Row& row : {Row{"a packet a call", 1}, Row{"lent slots, six a batch", 6}}) {
        SCOPED_TRACE(row.name);
        ScriptedPeer peer;
        startScriptedPeer(peer);
        startCore();
        SessionKeys keys;
        answerInitiation(peer, keys);
        if (HasFatalFailure())
            return;

        // Each burst within the relay's default socket buffer, which it reads one datagram at a time; several, since
        // the writers meet in a different way each time.
        constexpr std::size_t writers = 4, each = 24, bursts = 8;
        const auto packetOf = [](std::size_t writer, std::size_t sequence) {
            return ipv4IcmpEcho(coreAddress, peerAddress, static_cast<std::uint16_t>(writer),
                                static_cast<std::uint16_t>(sequence), 60 + (sequence % 3) * 200);
        };
        std::vector<std::uint64_t> counters;
        std::vector<std::vector<std::uint16_t>> sequences(writers);
        std::atomic<int> refused{0};
        for (std::size_t burst = 0; burst < bursts; ++burst) {
            std::vector<std::thread> threads;
            for (std::size_t w = 0; w < writers; ++w)
                threads.emplace_back([&, w] {
                    for (std::size_t i = 0; i < each; i += row.batch) {
                        std::vector<std::vector<std::uint8_t>> packets;
                        for (std::size_t k = 0; k < row.batch; ++k)
                            packets.push_back(packetOf(w, burst * each + i + k));
                        const bool taken =
                            row.batch == 1
                                ? core_->write(packets[0]) == 0
                                : core_->writeLent(packets, std::vector<std::int32_t>(row.batch, v4)).taken ==
                                      static_cast<std::int32_t>(row.batch);
                        if (!taken)
                            refused.fetch_add(1);
                    }
                });
            for (auto& thread : threads)
                thread.join();
            ASSERT_EQ(refused.load(), 0);
            // The keepalive that follows the handshake, then every packet.
            while (counters.size() < (burst + 1) * writers * each + 1) {
                auto datagram = peer.receive({4});
                ASSERT_FALSE(datagram.empty()) << "after " << counters.size() << " transport messages";
                std::uint64_t counter = 0;
                for (int i = 7; i >= 0; --i)
                    counter = counter << 8 | datagram[8 + static_cast<std::size_t>(i)];
                counters.push_back(counter);
                std::vector<std::uint8_t> plain(datagram.size() - 16 - aeadTagSize);
                ASSERT_TRUE(aeadOpen(plain.data(), keys.receiving, counter, Bytes(&datagram[16], datagram.size() - 16),
                                     Bytes()));
                if (plain.size() < 28)
                    continue;
                const std::size_t writer = (std::size_t(plain[24]) << 8) | plain[25];
                const auto sequence = static_cast<std::uint16_t>((plain[26] << 8) | plain[27]);
                const auto written = packetOf(writer, sequence);
                ASSERT_GE(plain.size(), written.size());
                EXPECT_TRUE(std::equal(written.begin(), written.end(), plain.begin())) << writer << " " << sequence;
                sequences.at(writer).push_back(sequence);
            }
        }
        for (std::size_t i = 0; i < counters.size(); ++i)
            ASSERT_EQ(counters[i], i) << "the datagram at " << i << " of " << counters.size();
        for (std::size_t w = 0; w < writers; ++w) {
            std::vector<std::uint16_t> inOrder(each * bursts);
            std::iota(inOrder.begin(), inOrder.end(), std::uint16_t(0));
            EXPECT_EQ(sequences[w], inOrder) << "writer " << w;
        }
        core_.reset();
    }
}

// Several flows at once both ways: out of the core each written by the threads of the host's device queues in
// batches that mix flows, into it sent by the peer's kernel from a socket per flow while the others send too. Each
// flow arrives whole and in the order it was sent, round after round, however the writers and the reads meet.
TEST_F(InteropTest, SeveralFlowsAtOnceKeepTheirOrderBothWays)
{
    startPeer();
    startCore();
    ASSERT_TRUE(core_->waitForEvents("handshake-complete", 1));
    ASSERT_TRUE(echo(1));
    // Each round within the relay's default socket buffer, which it reads one datagram at a time.
    constexpr std::size_t flows = 8, writers = 4, each = 12, rounds = 10, batch = 6;
    constexpr std::uint16_t firstPort = 40000;
    const auto payload = [](std::size_t flow, std::size_t sequence) {
        std::vector<std::uint8_t> bytes(40 + (sequence * 97 + flow * 31) % 1000);
        bytes[0] = static_cast<std::uint8_t>(flow);
        bytes[1] = static_cast<std::uint8_t>(sequence >> 8);
        bytes[2] = static_cast<std::uint8_t>(sequence);
        return bytes;
    };
    std::vector<int> sockets;
    for (std::size_t flow = 0; flow < flows; ++flow) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        sockets.push_back(fd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(firstPort + flow));
        inet_pton(AF_INET, peerAddress, &address.sin_addr);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        inet_pton(AF_INET, coreAddress, &address.sin_addr);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    std::vector<std::vector<std::size_t>> atPeer(flows), atCore(flows);
    const auto sequenceOf = [](const std::uint8_t* bytes) { return (std::size_t(bytes[1]) << 8) | bytes[2]; };
    // Writer w carries flows w and w + writers, alternating within each batch.
    const auto eachWriter = [&](const std::function<void(std::size_t)>& write) {
        std::vector<std::thread> threads;
        for (std::size_t w = 0; w < writers; ++w)
            threads.emplace_back(write, w);
        for (auto& thread : threads)
            thread.join();
    };
    for (std::size_t round = 0; round < rounds; ++round) {
        const std::size_t first = round * each;
        eachWriter([&](std::size_t w) {
            std::vector<std::vector<std::uint8_t>> packets;
            for (std::size_t i = first; i < first + each; ++i) {
                for (const std::size_t flow : {w, w + writers}) {
                    const auto port = static_cast<std::uint16_t>(firstPort + flow);
                    packets.push_back(ipv4Udp(coreAddress, peerAddress, port, port, payload(flow, i)));
                }
                if (packets.size() >= batch || i + 1 == first + each) {
                    core_->writeBatch(packets,
                                      std::vector<std::int32_t>(packets.size(), KORVEL_TUNNEL_CORE_FAMILY_IPV4));
                    packets.clear();
                }
            }
        });
        eachWriter([&](std::size_t w) {
            for (std::size_t i = first; i < first + each; ++i)
                for (const std::size_t flow : {w, w + writers}) {
                    const auto bytes = payload(flow, i);
                    ASSERT_EQ(send(sockets[flow], bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
                }
        });
        const auto arrived = [&](const std::vector<std::vector<std::size_t>>& seen) {
            return std::all_of(seen.begin(), seen.end(), [&](const auto& s) { return s.size() >= first + each; });
        };
        for (int waited = 0; !arrived(atPeer) && waited < 1000; ++waited) {
            std::vector<pollfd> fds;
            for (const int fd : sockets)
                fds.push_back({fd, POLLIN, 0});
            poll(fds.data(), fds.size(), 10);
            std::uint8_t buffer[2048];
            for (std::size_t flow = 0; flow < flows; ++flow)
                for (ssize_t n; (n = recv(sockets[flow], buffer, sizeof buffer, 0)) >= 3;)
                    atPeer[flow].push_back(sequenceOf(buffer));
        }
        ASSERT_TRUE(arrived(atPeer)) << "round " << round << ": a datagram did not reach the peer";
        ASSERT_TRUE(core_->waitFor([&] {
            for (auto& seen : atCore)
                seen.clear();
            for (const auto& p : core_->packets())
                if (p.size() >= 31 && p[9] == 17 && p[28] < flows)
                    atCore[p[28]].push_back(sequenceOf(&p[28]));
            return arrived(atCore);
        })) << "round "
            << round << ": a datagram did not reach the core's output";
    }
    for (const int fd : sockets)
        close(fd);
    std::vector<std::size_t> inOrder(rounds * each);
    std::iota(inOrder.begin(), inOrder.end(), std::size_t(0));
    for (std::size_t flow = 0; flow < flows; ++flow) {
        EXPECT_EQ(atPeer[flow], inOrder) << "flow " << flow << " out of the core";
        EXPECT_EQ(atCore[flow], inOrder) << "flow " << flow << " into the core";
    }
}

// Initiations faster than a peer may send them put the core under load: then only an initiation whose MAC2
// carries the cookie from the core's cookie reply gets a response, until the load has passed.
TEST_F(InteropTest, UnderLoadInitiationsWithoutTheCookieGetACookieReply)
{
    ScriptedPeer peer;
    startScriptedPeer(peer);
    startCore();
    ASSERT_FALSE(peer.receive({1}).empty());
    Handshake initiator(peerPrivate_, publicKeyOf(corePrivate_), Key{});
    const Key coreCookieKey = hash({text("cookie--"), publicKeyOf(corePrivate_)});
    const TimePoint now = std::chrono::steady_clock::now();
    std::uint32_t index = 100;
    // The core takes an initiation only with a timestamp past the last one it took; a wall clock stepped back
    // must not make a later initiation here look replayed.
    Timestamp previous{};
    const auto nextTimestamp = [&] {
        Timestamp t = tai64nNow();
        if (std::memcmp(t.data(), previous.data(), t.size()) <= 0) {
            t = previous;
            for (std::size_t i = t.size(); i-- > 0 && ++t[i] == 0;) {
            }
        }
        previous = t;
        return t;
    };

    // Each step sends one fresh initiation and says what comes back.
    const auto initiate = [&](std::uint8_t expectedType) {
        const auto initiation = initiator.createInitiation(++index, nextTimestamp(), now);
        peer.send(initiation);
        const auto answer = peer.receive({2, 3});
        if (answer.empty() || answer[0] != expectedType) {
            ADD_FAILURE() << "initiation " << index << " answered with type " << (answer.empty() ? 0 : answer[0]);
            return;
        }
        if (expectedType == 2) {
            EXPECT_EQ(getLE32(&answer[8]), index);
            return;
        }
        ASSERT_EQ(answer.size(), cookieReplySize);
        EXPECT_EQ(getLE32(&answer[4]), index);
        Mac cookie;
        EXPECT_TRUE(
            xaeadOpen(cookie.data(), coreCookieKey, &answer[8], Bytes(&answer[32], 32), Bytes(&initiation[116], 16)));
        EXPECT_TRUE(initiator.consumeCookieReply(answer, now));
    };

    initiate(2);
    initiate(3); // within the flood interval: under load, and no cookie yet
    core_->advance(milliseconds(100));
    initiate(2); // carries the cookie
    // Flooding again: even with the cookie it goes unanswered (the next answer is for the next index).
    peer.send(initiator.createInitiation(++index, nextTimestamp(), now));
    flush(peer);
    initiator.clear();
    core_->advance(milliseconds(100));
    initiate(3); // still under load, and without a cookie now
    EXPECT_EQ(core_->snapshotField("handshakesCompleted"), 2u);
    core_->advance(seconds(2));
    initiate(2);
    EXPECT_EQ(core_->snapshotField("handshakesCompleted"), 3u);

    // A forged initiation gets nothing under load.
    core_->advance(milliseconds(5));
    auto forged = initiator.createInitiation(++index, nextTimestamp(), now);
    forged[120] ^= 1;
    peer.send(forged);
    flush(peer);
    EXPECT_EQ(core_->snapshotField("droppedUnauthenticated"), 1u);
}

// Inside the namespace too, so resolving the bad host name sends nothing anywhere.
TEST_F(InteropTest, RefusesWhatItCannotRun)
{
    const CoreOptions good = options_;
    struct Case {
        const char* name;
        std::function<void(CoreOptions&)> change;
        std::int32_t status;
        const char* reason;
    };
    const Case cases[] = {
        {"xray lane", [](CoreOptions& o) { o.lane = "restricted_network_resilience"; }, 2, "lane-unsupported"},
        {"flexible port", [](CoreOptions& o) { o.schemaVersion = 2; }, 2, "flexible-port-unsupported"},
        {"peer key", [](CoreOptions& o) { o.peerKey = "AAAA"; }, 3, "peer-public-key-invalid"},
        {"identity", [](CoreOptions& o) { o.privateKey = "not base64"; }, 3, "local-identity-invalid"},
        // Two base64 letters replaced by one two-byte character: still 44 bytes, none of them ASCII there.
        {"identity not ASCII", [](CoreOptions& o) { o.privateKey.replace(4, 2, "\xc3\xa9"); }, 3,
         "local-identity-invalid"},
        {"peer key not ASCII", [](CoreOptions& o) { o.peerKey.replace(4, 2, "\xc3\xa9"); }, 3,
         "peer-public-key-invalid"},
        {"identity mismatch", [&](CoreOptions& o) { o.publicKey = o.peerKey; }, 3, "local-identity-mismatch"},
        {"port", [](CoreOptions& o) { o.port = 0; }, 4, "endpoint-invalid"},
        {"host", [](CoreOptions& o) { o.host = ""; }, 4, "endpoint-invalid"},
        {"unresolvable", [](CoreOptions& o) { o.host = "no such host"; }, 4, "endpoint-unresolvable"},
        {"mtu", [](CoreOptions& o) { o.mtu = 100; }, 1, "mtu-invalid"},
        {"allowed ips", [](CoreOptions& o) { o.allowedIps = R"(["10.0.0.0/40"])"; }, 1, "allowed-ips-invalid"},
        {"keepalive", [](CoreOptions& o) { o.keepalive = -1; }, 1, "persistent-keepalive-invalid"},
    };
    for (const Case& c : cases) {
        CoreOptions o = good;
        c.change(o);
        CoreHarness core(KORVEL_WG_RELEASE_CORE);
        ASSERT_TRUE(core.loaded());
        EXPECT_EQ(core.start(configuration(o)), c.status) << c.name;
        EXPECT_EQ(core.handle(), nullptr) << c.name;
        EXPECT_EQ(core.countEvents(std::string(R"({"event":"failed","reason":")") + c.reason + "\"}"), 1u) << c.name;
    }
    CoreHarness core(KORVEL_WG_RELEASE_CORE);
    EXPECT_EQ(core.start("[1,2]"), 1);
    EXPECT_EQ(core.start("{"), 1);
}

} // namespace
} // namespace korvel::wg::test
