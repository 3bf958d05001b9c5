#include "extension/core/NativeTunnelBridgeContext.h"
#include "tests/extension/core/bridge/BridgeTestSupport.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::bridgetest;

namespace {

constexpr const char* attempt =
    R"({"event":"authenticated-canary-attempt","proof":"controlled-https-204-over-local-socks"})";
constexpr const char* success =
    R"({"event":"authenticated-canary-success","proof":"controlled-https-204-over-local-socks"})";
constexpr const char* failure =
    R"({"event":"authenticated-canary-failure","proof":"controlled-https-204-over-local-socks"})";

struct Context {
    // `batched`: packets come through the batch callback, one batch per output() or outputBatch() call.
    explicit Context(bool requiresCanary, bool blockIPv6 = false, bool batchedOutput = false)
        : batched(batchedOutput), flow(std::make_shared<RecordingPacketFlow>()),
          context(std::make_shared<NativeTunnelBridgeContext>(flow, blockIPv6, requiresCanary)),
          pointer(NativeTunnelBridgeContext::retainForCore(context))
    {
    }
    ~Context() { NativeTunnelBridgeContext::releaseFromCore(pointer); }

    void event(const char* text) { NativeTunnelCoreEventCallback(pointer, text); }
    void output(const Bytes& packet, std::int32_t family)
    {
        if (batched)
            outputBatch({{packet, family}});
        else
            NativeTunnelCoreOutputCallback(pointer, packet.data(), static_cast<std::int32_t>(packet.size()), family);
    }
    void outputBatch(const std::vector<std::pair<Bytes, std::int32_t>>& packets)
    {
        std::vector<const std::uint8_t*> bytes;
        std::vector<std::int32_t> lengths, families;
        for (const auto& [packet, family] : packets) {
            bytes.push_back(packet.data());
            lengths.push_back(static_cast<std::int32_t>(packet.size()));
            families.push_back(family);
        }
        NativeTunnelCoreOutputPacketsCallback(pointer, bytes.data(), lengths.data(), families.data(),
                                              static_cast<std::int32_t>(packets.size()));
    }
    NativeTunnelAuthenticationState gate()
    {
        std::lock_guard guard(context->authenticationGate);
        return context->authenticationGate.state;
    }
    DiagnosticFields fields()
    {
        std::lock_guard guard(context->lock);
        return context->diagnosticFields();
    }

    const bool batched;
    std::shared_ptr<RecordingPacketFlow> flow;
    std::shared_ptr<NativeTunnelBridgeContext> context;
    void* pointer;
};

} // namespace

TEST(NativeTunnelAuthenticationGate, CanaryStateFollowsThePathGeneration)
{
    Context c(true);
    // A success without an attempt is ignored.
    c.event(success);
    EXPECT_EQ(c.gate().authenticatedCanarySuccesses, 0u);
    EXPECT_FALSE(c.gate().currentPathAuthenticatedCanary);

    c.event(attempt);
    c.event(success);
    EXPECT_TRUE(c.gate().currentPathAuthenticatedCanary);
    EXPECT_EQ(c.gate().authenticatedCanaryAttempts, 1u);
    EXPECT_EQ(c.gate().authenticatedCanarySuccesses, 1u);
    EXPECT_FALSE(c.gate().activeAttemptGeneration);

    // An attempt made before a reassertion cannot prove the new path.
    c.event(attempt);
    EXPECT_FALSE(c.gate().currentPathAuthenticatedCanary);
    c.context->notePathReassertion();
    c.event(success);
    EXPECT_FALSE(c.gate().currentPathAuthenticatedCanary);
    EXPECT_EQ(c.gate().pathGeneration, 1u);
    EXPECT_EQ(c.gate().authenticatedCanarySuccesses, 1u);
    EXPECT_EQ(c.fields()["lastRuntimeEvent"], "native-event");

    // A second attempt moves the attempt to the current generation; a failure ends it.
    c.event(attempt);
    EXPECT_EQ(c.gate().activeAttemptGeneration, 1u);
    c.event(failure);
    EXPECT_FALSE(c.gate().activeAttemptGeneration);
    c.event(success);
    EXPECT_FALSE(c.gate().currentPathAuthenticatedCanary);
    c.event(attempt);
    c.event(success);
    EXPECT_TRUE(c.gate().currentPathAuthenticatedCanary);
    EXPECT_EQ(c.gate().authenticatedCanaryAttempts, 4u);
    EXPECT_EQ(c.gate().authenticatedCanarySuccesses, 2u);
}

TEST(NativeTunnelAuthenticationGate, EventsWithoutTheProofChangeNothingButTheLastEvent)
{
    Context c(true);
    for (const char* text : {
             R"({"event":"authenticated-canary-attempt"})",
             R"({"event":"authenticated-canary-attempt","proof":"other"})",
             R"({"event":"Ready","proof":"controlled-https-204-over-local-socks"})",
         }) {
        c.event(text);
        EXPECT_EQ(c.gate().authenticatedCanaryAttempts, 0u) << text;
    }
    EXPECT_EQ(c.fields()["lastRuntimeEvent"], "native-running");

    // A memory snapshot leaves the last event as it was.
    c.event(R"({"event":"memory-snapshot","memory":{"goGoroutines":4}})");
    EXPECT_EQ(c.fields()["lastRuntimeEvent"], "native-running");
    std::lock_guard guard(c.context->lock);
    EXPECT_EQ(c.context->memorySnapshot, (std::map<std::string, std::string>{{"goGoroutines", "4"}}));
}

// The same checks whether the core hands packets over one by one or in batches.
TEST(NativeTunnelBridgeContext, OutputIsFilteredByFamilyPolicyAndGate)
{
    for (const bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batch callback" : "packet callback");
        const Bytes packet = ipv4Packet(60);
        {
            // Blocked IPv6 is counted and never written; lastError stays.
            Context c(false, true, batched);
            c.output(packet, 30);
            c.output(packet, 17);
            c.output(packet, 2);
            EXPECT_EQ(c.flow->packets().size(), 1u);
            auto fields = c.fields();
            EXPECT_EQ(fields["ipv6PolicyDropObserved"], "true");
            EXPECT_EQ(fields["lastRuntimeError"], "unsupported-native-output-protocol");
            std::lock_guard guard(c.context->lock);
            EXPECT_EQ(c.context->ipv6PolicyDropCount, 1u);
            EXPECT_EQ(c.context->counters, (TunnelByteCounters{0, 1, 0, 60}));
        }
        {
            // Without the canary the first written packet proves the path until it is reasserted.
            Context c(false, false, batched);
            EXPECT_FALSE(c.gate().authenticated());
            c.output(Bytes{}, 2);
            c.output(packet, 30);
            EXPECT_TRUE(c.gate().authenticatedOutputObserved);
            c.context->notePathReassertion();
            EXPECT_FALSE(c.gate().authenticated());
            EXPECT_EQ(c.fields()["lastRuntimeEvent"], "path-reassertion");
        }
        {
            // With the canary nothing passes before a success on the current path.
            Context c(true, false, batched);
            c.output(packet, 2);
            EXPECT_TRUE(c.flow->packets().empty());
            c.event(attempt);
            c.event(success);
            c.output(packet, 2);
            EXPECT_EQ(c.flow->packets().size(), 1u);
            EXPECT_FALSE(c.gate().authenticatedOutputObserved);
            c.flow->failWrites = true;
            c.output(packet, 2);
            EXPECT_EQ(c.fields()["lastRuntimeError"], "packet-flow-write-failed");
        }
    }
}

// One batch leaves what its packets one by one leave: the flow gets the same packets in the same order, and
// the counters, the policy's drops and the last error agree.
TEST(NativeTunnelBridgeContext, ABatchLeavesWhatItsPacketsOneByOneLeave)
{
    const std::vector<std::pair<Bytes, std::int32_t>> batch = {
        {ipv4Packet(60), 2}, {ipv4Packet(61), 30}, {ipv4Packet(62), 17}, {Bytes{}, 2},
        {ipv4Packet(63), 2}, {ipv4Packet(64), 30}, {ipv4Packet(65), 2}};
    for (const bool blockIPv6 : {false, true}) {
        for (const bool failWrites : {false, true}) {
            SCOPED_TRACE(std::string(blockIPv6 ? "IPv6 blocked" : "IPv6 allowed") +
                         (failWrites ? ", writes fail" : ""));
            Context one(false, blockIPv6), many(false, blockIPv6, true);
            one.flow->failWrites = many.flow->failWrites = failWrites;
            for (const auto& [packet, family] : batch)
                one.output(packet, family);
            many.outputBatch(batch);
            const auto written = many.flow->packets();
            ASSERT_EQ(written.size(), one.flow->packets().size());
            for (std::size_t i = 0; i < written.size(); ++i) {
                EXPECT_EQ(written[i].bytes, one.flow->packets()[i].bytes) << i;
                EXPECT_EQ(written[i].family, one.flow->packets()[i].family) << i;
            }
            EXPECT_EQ(many.fields(), one.fields());
            EXPECT_EQ(many.gate().authenticatedOutputObserved, one.gate().authenticatedOutputObserved);
            std::scoped_lock guard(one.context->lock, many.context->lock);
            EXPECT_EQ(many.context->counters, one.context->counters);
            EXPECT_EQ(many.context->ipv6PolicyDropCount, one.context->ipv6PolicyDropCount);
        }
    }
}

TEST(NativeTunnelBridgeContext, DiagnosticFieldsOfAFreshContext)
{
    Context c(true);
    EXPECT_EQ(c.fields(), (DiagnosticFields{{"lastRuntimeError", "none"},
                                            {"lastRuntimeEvent", "none"},
                                            {"ipv6PolicyDropObserved", "false"},
                                            {"authenticatedCanaryAttempted", "false"},
                                            {"authenticatedCanarySucceeded", "false"},
                                            {"authenticatedCanaryCurrentPath", "false"}}));
}

TEST(NativeTunnelBridgeContext, CallbacksIgnoreNullArgumentsAndRepairText)
{
    NativeTunnelCoreOutputCallback(nullptr, nullptr, 4, 2);
    NativeTunnelCoreEventCallback(nullptr, "{}");
    Context c(false);
    NativeTunnelCoreEventCallback(c.pointer, nullptr);
    c.event("{\"event\":\"ready\xff\"}");
    EXPECT_EQ(c.fields()["lastRuntimeEvent"], "native-event");
    c.event("{\"event\":\"ready\"}");
    EXPECT_EQ(c.fields()["lastRuntimeEvent"], "native-running");
}
