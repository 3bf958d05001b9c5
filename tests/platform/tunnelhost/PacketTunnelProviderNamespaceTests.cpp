/*
 * Drives the VPN provider on a LinuxTunnelHost inside a network namespace, from start through one
 * round trip of a datagram to stop. The test records the visible network state, builds a signed
 * configuration with matching key material, and starts the provider with a core that echoes UDP. A
 * datagram from an ordinary socket is then routed into the tunnel interface, turned round by the
 * core and received again. After stop and close the visible state must equal the recorded one, so
 * what the host changed has to be undone.
 */
#include "extension/provider/PacketTunnelProvider.h"
#include "platform/crypto/Crypto.h"
#include "platform/keychain/Keychain.h"
#include "platform/testing/FakePathMonitor.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/text/Text.h"
#include "platform/tunnelhost/LinuxTunnelHost.h"
#include "platform/tunnelhost/SocketMark.h"
#include "shared/models/VPNConnectionPreferences.h"
#include "shared/tunnel/DirectTunnelMaterial.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentity.h"
#include "tests/platform/tunnelhost/NetnsSupport.h"
#include "tests/testsupport/LeaseJournalFixtures.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tests/testsupport/SignedTunnelConfigurations.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

using namespace korvel;
using namespace korvel::platform;
using korvel::testing::ipOutput;
using korvel::testing::readTextFile;
using korvel::testing::tunnelHostVisibleState;

namespace {

constexpr const char* kInterface = "kvprov0";
constexpr const char* kRemote = "198.51.100.7";

// A core that answers every IPv4 UDP datagram with the same datagram from its destination back to its sender
// (swapping addresses and ports keeps both checksums valid), written into the tunnel's flow.
class EchoCore : public TunnelCoreProtocol {
public:
    explicit EchoCore(std::shared_ptr<PacketTunnelFlow> flow) : flow_(std::move(flow)) {}

    TunnelRuntimeStatus status() override
    {
        return running_ ? TunnelRuntimeStatus::running : TunnelRuntimeStatus::idle;
    }
    TunnelByteCounters byteCounters() override
    {
        std::lock_guard lock(mutex_);
        return counters_;
    }
    // Reports an authenticated data plane as soon as it is started, since this core has no
    // handshake to wait for.
    bool authenticatedDataPlane() override { return running_; }
    std::uint64_t authenticatedCanaryAttempts() override { return 0; }
    std::uint64_t authenticatedCanarySuccesses() override { return 0; }
    void preflight() override {}
    void start() override { running_ = true; }
    void writePackets(const std::vector<Bytes>& packets, const std::vector<std::int32_t>& protocols) override
    {
        std::vector<Bytes> replies;
        std::vector<std::int32_t> families;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            // Copied because the input is const and the reply is made by changing the packet in
            // place.
            Bytes packet = packets[i];
            {
                std::lock_guard lock(mutex_);
                // Counted before the filter below, so packets that get no echo are included and
                // packetsIn can be larger than packetsOut.
                counters_.packetsIn += 1;
                counters_.bytesIn += packet.size();
            }
            // 28 bytes are a 20-byte IPv4 header without options plus the 8-byte UDP header. The
            // length is tested before byte 9, the protocol field, is read, and it also covers the
            // offsets used below.
            if (protocols[i] != packetFamilyIPv4 || packet.size() < 28 || packet[9] != IPPROTO_UDP)
                continue;
            // Bytes 12 to 15 hold the source address and 16 to 19 the destination. The checksums
            // add up 16-bit words, and a sum does not depend on their order, so nothing has to be
            // recomputed.
            std::swap_ranges(packet.begin() + 12, packet.begin() + 16, packet.begin() + 16);
            // The UDP header starts at byte 20 with the source port, followed by the destination
            // port at byte 22.
            std::swap_ranges(packet.begin() + 20, packet.begin() + 22, packet.begin() + 22);
            replies.push_back(std::move(packet));
            families.push_back(packetFamilyIPv4);
        }
        if (replies.empty())
            return;
        {
            std::lock_guard lock(mutex_);
            counters_.packetsOut += replies.size();
        }
        // Called after the lock is released, so the flow is never entered with the counter mutex
        // held.
        flow_->writePackets(replies, families);
    }
    void prepareForSleep() override {}
    void resumeAfterWake() override {}
    void stop() override { running_ = false; }
    void reconnectIfNeeded() override {}
    DiagnosticFields diagnosticFields() override { return {}; }
    DiagnosticFields memoryDiagnosticFields() override { return {}; }

private:
    std::shared_ptr<PacketTunnelFlow> flow_;
    // Atomic so that the status can be read without the mutex, which guards only the counters.
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    TunnelByteCounters counters_;
};

// Processes Qt events until the condition holds or ten seconds have passed. The condition is
// checked once more at the end, so a result that arrives in the last pass still counts.
bool runLoopUntil(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
}

} // namespace

TEST(PacketTunnelProviderNamespaceTest, StartsCarriesPacketsThroughTheCoreAndStopsClean)
{
    // Must stay first: in the parent process it returns from the test, and the copy inside the
    // namespace runs the rest. Anything placed above it would run in both.
    KORVEL_IN_NETWORK_NAMESPACE();
    ScopedManualClocks clocks;
    fixtures::TestSigningBundle bundle;
    auto keychain = std::make_shared<MemoryKeychain>();
    KeychainStores::setSystem(keychain);

    korvel::testing::prepareStandInNetwork();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    LinuxTunnelHost::Options options;
    options.interfaceName = kInterface;
    options.resolvConfPath = dir.filePath("resolv.conf").toStdString();
    options.dnsMode = LinuxTunnelHost::DNSMode::resolvConf;
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the state is recorded.
    std::ofstream(options.resolvConfPath) << "nameserver 192.0.2.53\n";
    const auto before = tunnelHostVisibleState(options.resolvConfPath);

    // A signed configuration bound to a device key, and the start material the application would pass.
    const crypto::X25519PrivateKey key;
    const auto identity = ReviewSafeWireGuardIdentity::fromPrivateKey(key.rawRepresentation());
    fixtures::SignedTunnelConfigurationBuilder builder;
    // The digest is taken over the decoded key bytes, not over their base64 text. It is set before
    // build() so that the configuration names this test's key.
    builder.set("/dataPlanePolicy/primary/clientIdentitySha256",
                crypto::sha256Hex(*text::base64Decode(identity.publicKeyBase64)));
    const auto configuration = builder.build();
    auto preferences = VPNConnectionPreferences::secureDefault();
    preferences.restrictedNetworkBoost = false;
    const JsonValue profile = {{"tunnelConfig", builder.base64()},
                               {"reviewSafeClientPublicKey", identity.publicKeyBase64},
                               {"connectionPreferences", text::base64Encode(writeJsonBytes(preferences.encode()))}};
    auto record = fixtures::activeLeaseRecord(configuration, identity.publicKeyBase64);
    // Stamped from the shared clock, the one the test has replaced, rather than from the machine's
    // time.
    record.updatedAt = Clocks::shared().wallNow();
    const DirectTunnelMaterial material{record, key.rawRepresentation()};

    auto host =
        std::make_shared<LinuxTunnelHost>(options, TunnelProviderProtocol{"com.korvel.vpn.macos.tunnel", profile});
    host->open();
    std::shared_ptr<EchoCore> core;
    korvel::PacketTunnelProvider::Dependencies dependencies;
    // The test keeps a share of the core through the captured reference, so it can read counters
    // and status even after the provider has stopped. The variable stays null until the provider
    // asks for a core.
    dependencies.makeCore = [&core](const TunnelConfiguration&, std::shared_ptr<PacketTunnelFlow> flow,
                                    const std::string&) {
        core = std::make_shared<EchoCore>(std::move(flow));
        return std::shared_ptr<TunnelCoreProtocol>(core);
    };
    dependencies.makePathMonitor = [] { return std::make_shared<FakePathMonitor>(); };
    auto provider = korvel::PacketTunnelProvider::create(host, dependencies);

    bool started = false;
    std::exception_ptr startError;
    provider->runStart(
        ProviderOptions{{korvel::PacketTunnelProvider::directMaterialOptionKey, writeJsonBytes(material.encode())}},
        [&](std::exception_ptr error) {
            started = true;
            startError = error;
        });
    // The start may complete later through the event loop, so the test has to run it before
    // looking at the result.
    ASSERT_TRUE(runLoopUntil([&] { return started; }));
    ASSERT_FALSE(startError);

    const auto link = ipOutput({"link", "show", kInterface});
    EXPECT_NE(link.find("mtu " + std::to_string(configuration.coreProfile.packetBridge.mtu)), std::string::npos)
        << link;
    const auto addresses = ipOutput({"addr", "show", "dev", kInterface});
    EXPECT_NE(addresses.find("inet " + configuration.coreProfile.ipv4.address + "/"), std::string::npos) << addresses;
    // The tunnel's default routes are looked up in the host's own table, because a plain route
    // listing shows only the main one.
    const auto table = std::to_string(options.routeTable);
    EXPECT_NE(ipOutput({"-4", "route", "show", "table", table}).find("default dev kvprov0"), std::string::npos);
    EXPECT_NE(ipOutput({"-6", "route", "show", "table", table}).find("default dev kvprov0"), std::string::npos);
    EXPECT_NE(readTextFile(options.resolvConfPath).find("nameserver 10.255.0.1"), std::string::npos);

    // A datagram to a remote address goes into the tunnel, through the core, and its echo comes back. The
    // socket stands for another program's, so it is made without the host's mark.
    const auto hostMark = newInternetSocketMark();
    // The setting acts on sockets as they are made, so it is cleared for this one call. It is put
    // back before the assertion, so that a failed socket call cannot leave the host's later
    // sockets unmarked.
    markNewInternetSockets(std::nullopt);
    const int socketFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    markNewInternetSockets(hostMark);
    ASSERT_GE(socketFd, 0);
    // Without a limit a lost echo would block recv forever. With it, recv returns -1 after ten
    // seconds and the length check fails.
    timeval timeout{10, 0};
    ::setsockopt(socketFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(7);
    ::inet_pton(AF_INET, kRemote, &remote.sin_addr);
    ASSERT_EQ(::connect(socketFd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
    const std::string payload = "through the tunnel";
    ASSERT_EQ(::send(socketFd, payload.data(), payload.size(), 0), static_cast<ssize_t>(payload.size()));
    char received[64] = {};
    // This thread handles no Qt events while it blocks here, so the packet has to be carried
    // through the tunnel and back on another thread.
    const auto n = ::recv(socketFd, received, sizeof received, 0);
    ::close(socketFd);
    ASSERT_EQ(n, static_cast<ssize_t>(payload.size()));
    EXPECT_EQ(std::string(received, static_cast<std::size_t>(n)), payload);
    ASSERT_TRUE(core);
    // At least one, not exactly one, because the kernel may send packets of its own through the
    // interface.
    EXPECT_GE(core->byteCounters().packetsIn, 1u);
    EXPECT_GE(core->byteCounters().packetsOut, 1u);

    bool stopped = false;
    provider->runStop(ProviderStopReason::userInitiated, [&] { stopped = true; });
    ASSERT_TRUE(runLoopUntil([&] { return stopped; }));
    // The core is idle only after its stop() was called, so this shows that the provider passed
    // the stop on.
    EXPECT_EQ(core->status(), TunnelRuntimeStatus::idle);
    // The system side takes the interface down once the provider has stopped.
    host->close();
    // Compared only after close(), since the interface is still the host's until then.
    EXPECT_EQ(tunnelHostVisibleState(options.resolvConfPath), before);
    KeychainStores::reset();
}
