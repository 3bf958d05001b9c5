/*
 * Checks the base PacketTunnelProvider by calling its run functions as the system would and
 * watching what reaches the subclass, the completion and a recording host. One subclass completes
 * everything twice to show that only the first answer gets through, while another overrides just
 * start and stop so that the base class defaults show. The host keeps a settings completion
 * pending until the test releases it, which lets the test look at the state in between. The last
 * two tests use the in-memory packet flow and the packet family function without a provider.
 */
#include "platform/testing/RecordingTunnelHost.h"
#include "platform/tunnelhost/PacketTunnelProvider.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace korvel;
using namespace korvel::platform;

namespace {

// A provider that answers every entry point twice, as a faulty subclass might.
class EagerProvider : public PacketTunnelProvider {
public:
    using PacketTunnelProvider::PacketTunnelProvider;

    void startTunnel(std::optional<ProviderOptions> options, ErrorCompletion completion) override
    {
        lastOptions = std::move(options);
        completion(nullptr);
        // The second answer differs from the first, so a late one that got through would show in
        // the stored error as well as in the count.
        completion(std::make_exception_ptr(std::runtime_error("late")));
    }
    void stopTunnel(ProviderStopReason reason, std::function<void()> completion) override
    {
        lastReason = reason;
        completion();
        completion();
    }
    void handleAppMessage(Bytes message, MessageCompletion completion) override
    {
        completion(message);
        completion(Bytes{});
    }

    std::optional<ProviderOptions> lastOptions;
    ProviderStopReason lastReason = ProviderStopReason::none;
};

// Leaves messages, sleep and wake to the base class. Its startTunnel drops the completion, so a
// start on this provider would never finish.
class QuietProvider : public PacketTunnelProvider {
public:
    using PacketTunnelProvider::PacketTunnelProvider;
    void startTunnel(std::optional<ProviderOptions>, ErrorCompletion) override {}
    void stopTunnel(ProviderStopReason, std::function<void()> completion) override { completion(); }
};

} // namespace

TEST(PacketTunnelProviderTest, EveryCompletionReachesTheSystemAtMostOnce)
{
    auto host = std::make_shared<RecordingTunnelHost>();
    EagerProvider provider(host);

    int starts = 0;
    std::exception_ptr startError;
    ProviderOptions options{{"material", bytesFromString("{}")}, {"other", std::string("text")}};
    provider.runStart(options, [&](std::exception_ptr error) {
        ++starts;
        startError = error;
    });
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(startError, nullptr);
    ASSERT_TRUE(provider.lastOptions);
    EXPECT_EQ(std::get<Bytes>(provider.lastOptions->at("material")), bytesFromString("{}"));

    int stops = 0;
    provider.runStop(static_cast<ProviderStopReason>(42), [&] { ++stops; });
    EXPECT_EQ(stops, 1);
    // The reason arrives as the number that was passed in, not mapped to some default.
    EXPECT_EQ(static_cast<std::int64_t>(provider.lastReason), 42);

    std::vector<std::optional<Bytes>> replies;
    provider.runAppMessage(bytesFromString("ping"), [&](std::optional<Bytes> reply) { replies.push_back(reply); });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], bytesFromString("ping"));
}

TEST(PacketTunnelProviderTest, DefaultsAnswerWithoutAReplyAndSleepCompletes)
{
    auto host = std::make_shared<RecordingTunnelHost>();
    QuietProvider provider(host);
    std::vector<std::optional<Bytes>> replies;
    provider.runAppMessage(bytesFromString("x"), [&](std::optional<Bytes> reply) { replies.push_back(reply); });
    ASSERT_EQ(replies.size(), 1u);
    // No reply is an empty optional, which is different from a reply of zero bytes. The completion
    // is still called, so the sender is not left waiting.
    EXPECT_FALSE(replies[0].has_value());
    int slept = 0;
    provider.runSleep([&] { ++slept; });
    provider.runWake();
    // No event loop runs here, so the default sleep has to complete within the call.
    EXPECT_EQ(slept, 1);
}

TEST(PacketTunnelProviderTest, SettingsReassertingAndCancelGoThroughTheHost)
{
    auto host = std::make_shared<RecordingTunnelHost>();
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = "com.korvel.vpn.macos.tunnel";
    host->setProtocolConfiguration(protocol);
    QuietProvider provider(host);
    EXPECT_EQ(provider.protocolConfiguration(), protocol);
    EXPECT_EQ(provider.packetFlow(), host->packetFlow());

    PacketTunnelNetworkSettings settings("198.51.100.1");
    settings.mtu = 1280;
    int completions = 0;
    std::exception_ptr completionError;
    provider.setTunnelNetworkSettings(settings, [&](std::exception_ptr error) {
        ++completions;
        completionError = error;
    });
    // The settings completion comes later, when the system has applied them.
    EXPECT_EQ(completions, 0);
    ASSERT_EQ(host->appliedSettings().size(), 1u);
    EXPECT_EQ(host->appliedSettings()[0], settings);
    const auto failure = std::make_exception_ptr(std::runtime_error("refused"));
    EXPECT_TRUE(host->completeSettings(failure));
    // The first call used up the pending completion, so this one finds nothing to complete and
    // returns false. The count below stays at one.
    EXPECT_FALSE(host->completeSettings());
    EXPECT_EQ(completions, 1);
    // Comparing exception pointers checks for the very same exception object, so the error must be
    // handed on and not replaced by a new one.
    EXPECT_EQ(completionError, failure);

    provider.setReasserting(true);
    EXPECT_TRUE(provider.reasserting());
    provider.setReasserting(false);
    EXPECT_EQ(host->reassertingChanges(), (std::vector<bool>{true, false}));

    provider.cancelTunnelWithError(failure);
    ASSERT_EQ(host->cancelErrors().size(), 1u);
    EXPECT_EQ(host->cancelErrors()[0], failure);
}

TEST(PacketTunnelProviderTest, MemoryFlowDeliversOneBatchPerRead)
{
    MemoryPacketFlow flow;
    // Nobody has asked for packets yet, so the batch is refused. It is not queued either: a kept
    // batch would reach the first reader below and upset the counts.
    EXPECT_FALSE(flow.deliver({Bytes{0x45}}, {packetFamilyIPv4}));
    std::vector<std::vector<Bytes>> batches;
    std::function<void(std::vector<Bytes>, std::vector<std::int32_t>)> handler;
    // The handler asks for the next batch from inside its own call, so the flow must have let go
    // of the old reader before calling it. It is declared first and captured by reference so that
    // it can name itself. After the second batch it stops asking, which is why the third delivery
    // is refused and the read count is 2.
    handler = [&](std::vector<Bytes> packets, std::vector<std::int32_t>) {
        batches.push_back(std::move(packets));
        if (batches.size() < 2)
            flow.readPackets(handler);
    };
    flow.readPackets(handler);
    EXPECT_TRUE(flow.deliver({Bytes{0x45}}, {packetFamilyIPv4}));
    EXPECT_TRUE(flow.deliver({Bytes{0x60}}, {packetFamilyIPv6}));
    EXPECT_FALSE(flow.deliver({Bytes{0x45}}, {packetFamilyIPv4}));
    EXPECT_EQ(batches.size(), 2u);
    EXPECT_EQ(flow.readCount(), 2);

    EXPECT_TRUE(flow.writePackets({Bytes{0x45, 1}}, {packetFamilyIPv4}));
    // One packet with no family is a mismatch, and nothing of it is recorded. The list at the end
    // holds only the first write.
    EXPECT_FALSE(flow.writePackets({Bytes{0x45, 1}}, {}));
    flow.setRefuseWrites(true);
    EXPECT_FALSE(flow.writePackets({Bytes{0x45, 2}}, {packetFamilyIPv4}));
    EXPECT_EQ(flow.written(), (std::vector<MemoryPacketFlow::Written>{{Bytes{0x45, 1}, packetFamilyIPv4}}));
}

TEST(PacketTunnelProviderTest, ProtocolFamilyComesFromTheVersionNibble)
{
    // The high half of the first byte decides: 0x45 gives 4 and so IPv4, 0x60 gives 6 and so IPv6,
    // and 0x50 gives 5, which has no family and returns 0. An empty packet has no first byte and
    // also returns 0.
    const struct {
        Bytes packet;
        std::int32_t family;
    } cases[] = {
        {Bytes{0x45, 0}, packetFamilyIPv4},
        {Bytes{0x60, 0}, packetFamilyIPv6},
        {Bytes{0x50, 0}, 0},
        {Bytes{}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(protocolFamilyOfPacket(c.packet), c.family);
}
