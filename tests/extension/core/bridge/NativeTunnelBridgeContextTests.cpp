/*
 * Drives the callbacks through which a tunnel core hands events and packets to its bridge context,
 * and checks what the context then writes, counts and reports. Events move the authentication
 * gate, while output packets pass the family filter, the IPv6 policy and that gate before they
 * reach the recording flow. The Context fixture holds the retained pointer that stands for the
 * core's side, and reads results back through gate() and fields(). Gate state and the other
 * context data sit behind two different locks, so each helper takes the one that belongs to what
 * it reads.
 */
#include "extension/core/NativeTunnelBridgeContext.h"
#include "tests/extension/core/bridge/BridgeTestSupport.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::bridgetest;

namespace {

// The gate needs both parts of these texts, the event name and this exact proof; with the proof
// absent or different the attempt is not counted.
constexpr const char* attempt =
    R"({"event":"authenticated-canary-attempt","proof":"controlled-https-204-over-local-socks"})";
constexpr const char* success =
    R"({"event":"authenticated-canary-success","proof":"controlled-https-204-over-local-socks"})";
constexpr const char* failure =
    R"({"event":"authenticated-canary-failure","proof":"controlled-https-204-over-local-socks"})";

struct Context {
    explicit Context(bool requiresCanary, bool blockIPv6 = false)
        : flow(std::make_shared<RecordingPacketFlow>()),
          context(std::make_shared<NativeTunnelBridgeContext>(flow, blockIPv6, requiresCanary)),
          pointer(NativeTunnelBridgeContext::retainForCore(context))
    {
    }
    // Gives back what retainForCore took in the constructor, while the context member is still
    // alive, since members are destroyed after this body has run.
    ~Context() { NativeTunnelBridgeContext::releaseFromCore(pointer); }

    void event(const char* text) { NativeTunnelCoreEventCallback(pointer, text); }
    void output(const Bytes& packet, std::int32_t family)
    {
        NativeTunnelCoreOutputCallback(pointer, packet.data(), static_cast<std::int32_t>(packet.size()), family);
    }
    // One lent batch; answers how many give-backs the flow promised.
    std::int32_t lentOutput(const std::vector<Bytes>& packets, const std::vector<std::int32_t>& families)
    {
        // The pointers refer to the caller's packets and are lent for the length of the call.
        // Pointers, lengths and families run in parallel, and the count comes from packets, so
        // families needs at least as many entries.
        std::vector<const std::uint8_t*> bytes;
        std::vector<std::int32_t> lengths;
        for (const Bytes& packet : packets) {
            bytes.push_back(packet.data());
            lengths.push_back(static_cast<std::int32_t>(packet.size()));
        }
        // The address of givenBack serves as the batch token: the context passes it to
        // giveBackOutput, where countGiveBack adds one to it. A test that expects a give-back must
        // set that callback first.
        return NativeTunnelCoreLentOutputCallback(pointer, bytes.data(), lengths.data(), families.data(),
                                                  static_cast<std::int32_t>(packets.size()), &givenBack);
    }
    NativeTunnelAuthenticationState gate()
    {
        // The gate is itself the lockable object. The state is returned by value, so each call is
        // a fresh snapshot and two calls in a row may see different states.
        std::lock_guard guard(context->authenticationGate);
        return context->authenticationGate.state;
    }
    DiagnosticFields fields()
    {
        // diagnosticFields() runs with the context lock held here. Tests that also read context
        // members directly call fields() first and take the lock afterwards, so that it is not
        // locked twice on one thread.
        std::lock_guard guard(context->lock);
        return context->diagnosticFields();
    }

    // Members are initialised in the order they are declared: the context is built from flow and
    // the pointer from context, so these three must keep this order.
    std::shared_ptr<RecordingPacketFlow> flow;
    std::shared_ptr<NativeTunnelBridgeContext> context;
    void* pointer;
    int givenBack = 0;
};

void countGiveBack(void* batch)
{
    ++*static_cast<int*>(batch);
}

} // namespace

// Follows four attempts. The first succeeds on generation 0, the second is overtaken by a
// reassertion, the third fails and the fourth succeeds on generation 1, which gives four attempts
// and two successes at the end.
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
    // Starting an attempt withdraws the proof of the earlier success at once, before the outcome
    // is known.
    EXPECT_FALSE(c.gate().currentPathAuthenticatedCanary);
    c.context->notePathReassertion();
    // The open attempt carries generation 0 while the path is now at 1, so this success is not
    // counted.
    c.event(success);
    EXPECT_FALSE(c.gate().currentPathAuthenticatedCanary);
    EXPECT_EQ(c.gate().pathGeneration, 1u);
    EXPECT_EQ(c.gate().authenticatedCanarySuccesses, 1u);
    // A success that the gate ignores is still recorded as the last event, replacing the one the
    // reassertion had set.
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
    // This is the mark of the "Ready" text, the last in the list, so the order of the list matters
    // here.
    EXPECT_EQ(c.fields()["lastRuntimeEvent"], "native-running");

    // A memory snapshot leaves the last event as it was.
    c.event(R"({"event":"memory-snapshot","memory":{"goGoroutines":4}})");
    EXPECT_EQ(c.fields()["lastRuntimeEvent"], "native-running");
    std::lock_guard guard(c.context->lock);
    EXPECT_EQ(c.context->memorySnapshot, (std::map<std::string, std::string>{{"goGoroutines", "4"}}));
}

TEST(NativeTunnelBridgeContext, OutputIsFilteredByFamilyPolicyAndGate)
{
    const Bytes packet = ipv4Packet(60);
    {
        // Blocked IPv6 is counted and never written; lastError stays.
        Context c(false, true);
        c.output(packet, 30);
        c.output(packet, 17);
        c.output(packet, 2);
        // Of the three calls only family 2 is written: 30 falls to the IPv6 policy and 17 is
        // unsupported. One packet of 60 bytes is therefore counted as output.
        EXPECT_EQ(c.flow->packets().size(), 1u);
        auto fields = c.fields();
        EXPECT_EQ(fields["ipv6PolicyDropObserved"], "true");
        EXPECT_EQ(fields["lastRuntimeError"], "unsupported-native-output-protocol");
        std::lock_guard guard(c.context->lock);
        EXPECT_EQ(c.context->ipv6PolicyDropCount, 1u);
        EXPECT_EQ(c.context->byteCounters(), (TunnelByteCounters{0, 1, 0, 60}));
    }
    {
        // Without the canary the first written packet proves the path until it is reasserted.
        Context c(false);
        EXPECT_FALSE(c.gate().authenticated());
        c.output(Bytes{}, 2);
        // Family 30 passes here because this context does not block IPv6, and the written packet
        // is what opens the gate.
        c.output(packet, 30);
        EXPECT_TRUE(c.gate().authenticatedOutputObserved);
        c.context->notePathReassertion();
        EXPECT_FALSE(c.gate().authenticated());
        EXPECT_EQ(c.fields()["lastRuntimeEvent"], "path-reassertion");
    }
    {
        // With the canary nothing passes before a success on the current path.
        Context c(true);
        c.output(packet, 2);
        EXPECT_TRUE(c.flow->packets().empty());
        c.event(attempt);
        c.event(success);
        c.output(packet, 2);
        EXPECT_EQ(c.flow->packets().size(), 1u);
        // When a canary is required, a written packet is no evidence for the path, so this flag
        // stays false even though the packet went out.
        EXPECT_FALSE(c.gate().authenticatedOutputObserved);
        c.flow->failWrites = true;
        c.output(packet, 2);
        EXPECT_EQ(c.fields()["lastRuntimeError"], "packet-flow-write-failed");
    }
}

// A lent batch is filtered as single packets are, and what is left goes to the flow in one call, which gives it
// back; nothing passes a closed gate, and then nothing is promised back.
TEST(NativeTunnelBridgeContext, ALentBatchIsFilteredLikeSinglePacketsAndWrittenInOneCall)
{
    const Bytes a = ipv4Packet(60, 1), b = ipv4Packet(61, 2), c = ipv4Packet(62, 3);
    {
        Context c6(false, true);
        c6.context->giveBackOutput = countGiveBack;
        // Of five packets, the second is blocked IPv6, the third is empty and the fourth has
        // family 17. The first and last remain, 60 + 61 = 121 bytes, and the answer 1 promises one
        // give-back for the whole batch, not one per packet.
        EXPECT_EQ(c6.lentOutput({a, b, Bytes{}, c, b}, {2, 30, 2, 17, 2}), 1);
        const auto got = c6.flow->packets();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].bytes, a);
        EXPECT_EQ(got[1].bytes, b);
        EXPECT_EQ(c6.flow->lentWrites.load(), 1u);
        EXPECT_EQ(c6.flow->singleWrites.load(), 0u);
        EXPECT_EQ(c6.givenBack, 1);
        EXPECT_TRUE(c6.gate().authenticatedOutputObserved);
        auto fields = c6.fields();
        EXPECT_EQ(fields["ipv6PolicyDropObserved"], "true");
        EXPECT_EQ(fields["lastRuntimeError"], "unsupported-native-output-protocol");
        std::lock_guard guard(c6.context->lock);
        EXPECT_EQ(c6.context->ipv6PolicyDropCount, 1u);
        EXPECT_EQ(c6.context->byteCounters(), (TunnelByteCounters{0, 2, 0, 121}));
    }
    {
        Context canary(true);
        canary.context->giveBackOutput = countGiveBack;
        EXPECT_EQ(canary.lentOutput({a, b}, {2, 2}), 0);
        EXPECT_TRUE(canary.flow->packets().empty());
        EXPECT_EQ(canary.givenBack, 0);
        canary.event(attempt);
        canary.event(success);
        EXPECT_EQ(canary.lentOutput({a, b}, {2, 2}), 1);
        EXPECT_EQ(canary.flow->packets().size(), 2u);
        canary.flow->failWrites = true;
        // The gate is open, so the 0 comes from the failed write. The flow did not take the batch
        // and no give-back follows; the count of 1 below is from the batch before.
        EXPECT_EQ(canary.lentOutput({c}, {2}), 0);
        EXPECT_EQ(canary.fields()["lastRuntimeError"], "packet-flow-write-failed");
        EXPECT_EQ(canary.givenBack, 1);
    }
}

TEST(NativeTunnelBridgeContext, DiagnosticFieldsOfAFreshContext)
{
    Context c(true);
    // Comparing the whole map also catches a key that is added or lost, not just a changed value.
    EXPECT_EQ(c.fields(), (DiagnosticFields{{"lastRuntimeError", "none"},
                                            {"lastRuntimeEvent", "none"},
                                            {"ipv6PolicyDropObserved", "false"},
                                            {"authenticatedCanaryAttempted", "false"},
                                            {"authenticatedCanarySucceeded", "false"},
                                            {"authenticatedCanaryCurrentPath", "false"}}));
}

TEST(NativeTunnelBridgeContext, CallbacksIgnoreNullArgumentsAndRepairText)
{
    // The length of 4 claims data that is not there, so the callback has to stop at the null
    // pointers before it reads a byte.
    NativeTunnelCoreOutputCallback(nullptr, nullptr, 4, 2);
    NativeTunnelCoreEventCallback(nullptr, "{}");
    Context c(false);
    NativeTunnelCoreEventCallback(c.pointer, nullptr);
    // The byte 0xff cannot occur in UTF-8. The event is still taken in, but its name is no longer
    // exactly "ready", so it falls to the general "native-event"; the same text without the byte
    // gives "native-running".
    c.event("{\"event\":\"ready\xff\"}");
    EXPECT_EQ(c.fields()["lastRuntimeEvent"], "native-event");
    c.event("{\"event\":\"ready\"}");
    EXPECT_EQ(c.fields()["lastRuntimeEvent"], "native-running");
}
