/*
 * Checks handshakes, echo traffic, timers, drop counts and refused configurations end to end. The
 * fixture makes fresh keys, a peer and a relay; a test adjusts options_ first, because startCore()
 * renders them to JSON at that moment. The core sends to the relay's port rather than the peer's,
 * which lets a test count, duplicate or tamper with datagrams on the way. Outcomes are read from
 * the harness's events, packets and counters, and the timer tests move the core's time with
 * advance() instead of sleeping.
 */
#include "tests/wgcore/CoreHarness.h"
#include "tests/wgcore/PeerNamespace.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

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

// The defaults describe a configuration the core accepts once SetUp has filled in the three keys,
// so a test changes just the field it is about.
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

// Values go into the JSON unescaped, so a quote or backslash in one would break the document.
// allowedIps is inserted without quotes because it already is a JSON array.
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
    // A skip or fatal failure here keeps the test body from running, but TearDown still runs, so
    // it has to cope with members that were never set.
    void SetUp() override
    {
        ASSERT_GE(sodium_init(), 0);
        // Tells a kernel that does not permit the namespaces, which skips the test, from any other
        // error, which fails it.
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

    // The core goes first, while the relay and peer it talks to still exist; the folder goes last
    // because the peer was given it to work in.
    void TearDown() override
    {
        core_.reset();
        relay_.reset();
        peer_.reset();
        if (!directory_.empty())
            std::filesystem::remove_all(directory_);
    }

    // Can be called again after peer_->stop(): the keys stay the same for the whole test, so the
    // restarted peer keeps its identity but has lost its sessions. The peer's /16 covers the
    // core's 10.66.12.34.
    void startPeer()
    {
        ASSERT_EQ(peer_->start(peerPrivate_, publicKeyOf(corePrivate_), std::string(coreAddress) + "/32",
                               std::string(peerAddress) + "/16"),
                  "");
    }

    void startCore(const char* library = KORVEL_WG_TESTING_CORE)
    {
        core_ = std::make_unique<CoreHarness>(library);
        ASSERT_TRUE(core_->loaded());
        ASSERT_EQ(core_->start(configuration(options_)), 0);
    }

    // Use a new sequence number for each call in a test: the search goes through the packets
    // collected so far, so a repeated number could match an earlier reply.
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
    EXPECT_EQ(core_->capabilities(), 0u);
    ASSERT_TRUE(core_->waitForEvents("handshake-complete", 1)) << "no handshake with wireguard-go";
    EXPECT_EQ(core_->countEvents(R"({"event":"started"})"), 1u);
    ASSERT_TRUE(echo(1)) << "no echo reply from the peer's kernel";
    const auto counters = core_->counters();
    // A single echo has been written by now, so elements 0 and 2 must match exactly, while 1 and 3
    // are checked as lower bounds.
    ASSERT_EQ(counters.size(), 4u);
    EXPECT_EQ(counters[0], 1u);
    EXPECT_EQ(counters[2], 60u);
    EXPECT_GE(counters[1], 1u);
    EXPECT_GE(counters[3], 60u);
    core_->stop();
    // Counted without waiting, so the event must have been delivered by the time stop() returns.
    EXPECT_EQ(core_->countEvents(R"({"event":"stopped"})"), 1u);
    EXPECT_FALSE(core_->callbackAfterStop());
}

TEST_F(InteropTest, PacketsWrittenBeforeTheHandshakeAreSentAfterIt)
{
    startPeer();
    core_ = std::make_unique<CoreHarness>(KORVEL_WG_TESTING_CORE);
    ASSERT_EQ(core_->start(configuration(options_)), 0);
    // Nothing waits for handshake-complete before this write, so a packet that meets a core
    // without a session has to be held until there is one.
    ASSERT_TRUE(echo(7));
    EXPECT_EQ(core_->countEvents("handshake-complete"), 1u);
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
    // WireGuard's keepalive timeout of 10 s and rekey timeout of 5 s add up to 15 s, so 16 s is
    // just past the point where silence starts a handshake.
    core_->advance(seconds(16));
    ASSERT_TRUE(core_->waitForEvents("handshake-complete", 2)) << "no second handshake";
    ASSERT_TRUE(echo(3));

    // With no new session for three reject-after times every key is wiped; the next packet starts over.
    peer_->stop();
    // 19 steps of 30 s make 570 s, past three reject-after times of 180 s (540 s). The peer is
    // down meanwhile, so no new session can put off the wiping.
    for (int i = 0; i < 19; ++i)
        core_->advance(seconds(30));
    EXPECT_EQ(core_->countEvents("keys-zeroed"), 1u);
    startPeer();
    ASSERT_TRUE(echo(4));
    // One handshake from the start, one after the first restart and one after the keys were wiped.
    EXPECT_EQ(core_->countEvents("handshake-complete"), 3u);
}

TEST_F(InteropTest, WrongPeerKeyNeverCompletesAndSaysSo)
{
    startPeer();
    // The key is well formed but belongs to nobody here, so the core starts normally and the peer
    // leaves its initiations unanswered.
    options_.peerKey = base64(publicKeyOf(generatePrivateKey()));
    startCore();
    ASSERT_TRUE(core_->waitForEvents("handshake-initiated", 1));
    // Each 6 s step is longer than the 5 s rekey timeout, so a retransmission falls due in it, and
    // 16 steps make 96 s, past the 90 s for which WireGuard keeps trying.
    for (int i = 0; i < 16; ++i)
        core_->advance(seconds(6));
    ASSERT_TRUE(core_->waitForEvents("handshake-timeout", 1));
    EXPECT_EQ(core_->countEvents("handshake-complete"), 0u);
    // The first initiation and one retransmission per rekey timeout until rekey-attempt time runs out.
    EXPECT_TRUE(core_->waitFor([&] { return relay_->initiationsFromCore.load() >= 15; }));
    // The wait above lets the last datagrams reach the relay; this exact check then catches one
    // too many.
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
    // The duplicate can arrive after echo() has already seen the first reply, so the count is
    // waited for. Once the drop is recorded, the replies can be counted without missing a late
    // second delivery.
    EXPECT_TRUE(core_->waitFor([&] { return core_->snapshotField("droppedReplayed") == 1; }));
    std::size_t replies = 0;
    for (const auto& p : core_->packets())
        replies += isEchoReply(p, peerAddress, 2);
    EXPECT_EQ(replies, 1u);

    relay_->tamperNext = 1;
    // Written directly instead of through echo(), which would wait for a reply that must not come.
    ASSERT_EQ(core_->write(icmpEcho(coreAddress, peerAddress, 3)), 0);
    EXPECT_TRUE(core_->waitFor([&] { return core_->snapshotField("droppedUnauthenticated") == 1; }));
    for (const auto& p : core_->packets())
        EXPECT_FALSE(isEchoReply(p, peerAddress, 3));
    // One bad datagram must not end the session: the next echo passes, and neither drop count has
    // moved further.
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

TEST_F(InteropTest, KeepalivesAndRekeyFollowTheTimers)
{
    options_.keepalive = 25;
    startPeer();
    startCore();
    ASSERT_TRUE(core_->waitForEvents("handshake-complete", 1));
    ASSERT_TRUE(echo(1));
    // Taken before the clock moves, since keepalives may already have been sent; 26 s then passes
    // the 25 s interval and the number must grow.
    const int keepalives = relay_->keepalivesFromCore.load();
    core_->advance(seconds(26));
    EXPECT_TRUE(core_->waitFor([&] { return relay_->keepalivesFromCore.load() > keepalives; }))
        << "no persistent keepalive";

    // Past rekey-after-time the next packet still goes out on the old keys and starts a new handshake.
    core_->advance(seconds(95));
    ASSERT_TRUE(echo(2));
    ASSERT_TRUE(core_->waitForEvents("handshake-complete", 2)) << "no rekey";
    EXPECT_EQ(core_->snapshotField("handshakesCompleted"), 2u);
    ASSERT_TRUE(echo(3));
}

TEST_F(InteropTest, SocketMarkComesFromTheHostSetting)
{
    startPeer();
    // The variable is set just around the start, as it belongs to the whole process and would
    // reach later cores too. A hexadecimal value must be accepted.
    setenv("KORVEL_TUNNEL_SOCKET_MARK", "0x2a", 1);
    startCore();
    unsetenv("KORVEL_TUNNEL_SOCKET_MARK");
    ASSERT_TRUE(core_->waitForEvents("handshake-complete", 1));
    core_->stop();

    setenv("KORVEL_TUNNEL_SOCKET_MARK", "mark", 1);
    CoreHarness refused(KORVEL_WG_TESTING_CORE);
    // A mark that is not a number must stop the start with its own status and leave no handle,
    // rather than run without a mark.
    EXPECT_EQ(refused.start(configuration(options_)), 5);
    unsetenv("KORVEL_TUNNEL_SOCKET_MARK");
    EXPECT_EQ(refused.countEvents(R"({"event":"failed","reason":"socket-mark-invalid"})"), 1u);
    EXPECT_EQ(refused.handle(), nullptr);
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
    // Each case spoils one field of a good configuration, so the status and reason can be traced
    // to it. "AAAA" is valid base64 but decodes to 3 bytes, not 32; the mismatch case uses a
    // well-formed public key that does not belong to the private key, which gets it past the
    // format checks.
    const Case cases[] = {
        {"xray lane", [](CoreOptions& o) { o.lane = "restricted_network_resilience"; }, 2, "lane-unsupported"},
        {"flexible port", [](CoreOptions& o) { o.schemaVersion = 2; }, 2, "flexible-port-unsupported"},
        {"peer key", [](CoreOptions& o) { o.peerKey = "AAAA"; }, 3, "peer-public-key-invalid"},
        {"identity", [](CoreOptions& o) { o.privateKey = "not base64"; }, 3, "local-identity-invalid"},
        {"identity mismatch", [&](CoreOptions& o) { o.publicKey = o.peerKey; }, 3, "local-identity-mismatch"},
        {"port", [](CoreOptions& o) { o.port = 0; }, 4, "endpoint-invalid"},
        {"host", [](CoreOptions& o) { o.host = ""; }, 4, "endpoint-invalid"},
        {"unresolvable", [](CoreOptions& o) { o.host = "no such host"; }, 4, "endpoint-unresolvable"},
        {"mtu", [](CoreOptions& o) { o.mtu = 100; }, 1, "mtu-invalid"},
        {"allowed ips", [](CoreOptions& o) { o.allowedIps = R"(["10.0.0.0/40"])"; }, 1, "allowed-ips-invalid"},
        {"keepalive", [](CoreOptions& o) { o.keepalive = -1; }, 1, "persistent-keepalive-invalid"},
    };
    for (const Case& c : cases) {
        // A fresh copy and a fresh harness per case keep changes from adding up and let the event
        // count of one refer to this case alone.
        CoreOptions o = good;
        c.change(o);
        CoreHarness core(KORVEL_WG_RELEASE_CORE);
        ASSERT_TRUE(core.loaded());
        EXPECT_EQ(core.start(configuration(o)), c.status) << c.name;
        EXPECT_EQ(core.handle(), nullptr) << c.name;
        EXPECT_EQ(core.countEvents(std::string(R"({"event":"failed","reason":")") + c.reason + "\"}"), 1u) << c.name;
    }
    CoreHarness core(KORVEL_WG_RELEASE_CORE);
    // The first text is valid JSON but not an object, the second is cut short; both must give the
    // status of a bad configuration.
    EXPECT_EQ(core.start("[1,2]"), 1);
    EXPECT_EQ(core.start("{"), 1);
}

}  // namespace
}  // namespace korvel::wg::test
