#include "extension/core/SignedArtifactTunnelPacketBridge.h"
#include "extension/core/TunnelCoreError.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/text/Text.h"
#include "tests/extension/core/bridge/BridgeTestSupport.h"
#include "tests/testsupport/TunnelConfigurationFixtures.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace korvel;
using namespace korvel::bridgetest;
using fixtures::TunnelConfigurationBuilder;
using fixtures::TunnelFixtureLane;

namespace {

constexpr std::int32_t IPv4 = 2;
constexpr std::int32_t IPv6 = 30;

TunnelCoreArtifact plainArtifact()
{
    // An id that is neither the WireGuard baseline nor paired with an Xray profile: the configuration goes
    // to the core as encoded.
    return {"korvel-test-core", "1.0.0", std::string(64, 'a'), "reviewed-oss-wireguard", "BSD-3-Clause", true};
}

struct Harness {
    explicit Harness(const std::string& variant, TunnelCoreArtifact artifact = plainArtifact(),
                     std::optional<std::string> clientKey = std::nullopt,
                     std::optional<TunnelDataPlaneXrayRuntimeProfile> profile = std::nullopt)
        : flow(std::make_shared<RecordingPacketFlow>()),
          bridge(std::move(artifact), std::move(clientKey), ReviewSafeWireGuardIdentityStore::shared(),
                 std::move(profile), [this, variant](const TunnelCoreArtifact&) {
                     ++loads;
                     return bindTestCore(variant);
                 })
    {
    }

    void start(const TunnelConfiguration& configuration) { bridge.start(configuration, flow); }

    std::shared_ptr<RecordingPacketFlow> flow;
    int loads = 0;
    SignedArtifactTunnelPacketBridge bridge;
};

// Data-plane schema 1 (no canary), IPv6 allowed.
TunnelConfiguration plainConfiguration()
{
    auto configuration = fixtures::tunnelConfiguration(TunnelFixtureLane::wireGuard);
    configuration.dnsPolicy.blockIpv6 = false;
    configuration.coreProfile.ipv6.mode = "routed";
    return configuration;
}

TunnelConfiguration canaryConfiguration()
{
    return fixtures::tunnelConfiguration(TunnelFixtureLane::xrayFlexiblePort);
}

std::optional<TunnelCoreError::Case> startError(Harness& h, const TunnelConfiguration& configuration,
                                                std::int32_t* code = nullptr, std::string* reason = nullptr)
{
    try {
        h.start(configuration);
    } catch (const TunnelCoreError& e) {
        if (code)
            *code = e.code();
        if (reason)
            *reason = e.reason();
        return e.kind();
    }
    return std::nullopt;
}

// The two counts a test hook of a loaded test core variant reports; all ones when it is not loaded.
std::pair<std::uint64_t, std::uint64_t> hookCounts(const std::string& variant, const char* hookName)
{
    std::pair<std::uint64_t, std::uint64_t> counts{0, 0};
    void* library = dlopen(testCorePath(variant).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!library)
        return {~0ull, ~0ull};
    using Hook = void (*)(std::uint64_t*, std::uint64_t*);
    if (auto hook = reinterpret_cast<Hook>(dlsym(library, hookName)))
        hook(&counts.first, &counts.second);
    dlclose(library);
    return counts;
}

// How many calls each write entry point of a loaded test core variant has had.
struct WriteCalls {
    std::uint64_t single = 0;
    std::uint64_t batch = 0;
};

WriteCalls writeCalls(const std::string& variant)
{
    const auto [single, batch] = hookCounts(variant, "KorvelTestCoreWriteCalls");
    return {single, batch};
}

// Lent output calls of a loaded test core variant and give-backs it had.
struct LentCalls {
    std::uint64_t calls = 0;
    std::uint64_t givenBack = 0;
};

LentCalls lentCalls(const std::string& variant)
{
    const auto [calls, givenBack] = hookCounts(variant, "KorvelTestCoreLentCalls");
    return {calls, givenBack};
}

} // namespace

TEST(SignedArtifactTunnelPacketBridge, StartFailuresOfTheCoreVariants)
{
    using C = TunnelCoreError::Case;
    struct Row {
        const char* variant;
        bool canary;
        std::optional<C> error;
        std::int32_t code;
        const char* lastStartStatus;
    };
    const Row rows[] = {
        {"no_counters", false, C::nativeBridgeUnavailable, 0, "none"},
        {"abi2", false, C::nativeBridgeIncompatibleABI, 2, "none"},
        {"no_capabilities", true, C::runtimePolicyRejected, 0, "none"},
        {"no_canary_capability", true, C::runtimePolicyRejected, 0, "none"},
        {"no_canary_capability", false, std::nullopt, 0, "0"},
        {"no_memory_snapshot", false, std::nullopt, 0, "0"},
        {"start_fails_with_handle", false, C::nativeBridgeStartFailed, -5, "-5"},
        {"start_zero_without_handle", false, C::nativeBridgeStartFailed, 0, "0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.variant) + (row.canary ? " with canary" : ""));
        Harness h(row.variant);
        std::int32_t code = 0;
        std::string reason;
        auto error = startError(h, row.canary ? canaryConfiguration() : plainConfiguration(), &code, &reason);
        EXPECT_EQ(error, row.error);
        if (error) {
            EXPECT_EQ(code, row.code);
            if (*error == C::runtimePolicyRejected) {
                EXPECT_EQ(reason, "native authenticated canary capability unavailable");
            }
        }
        auto fields = h.bridge.diagnosticFields();
        EXPECT_EQ(fields["running"], error ? "false" : "true");
        EXPECT_EQ(fields["lastStartStatus"], row.lastStartStatus);
        EXPECT_EQ(fields.contains("lastRuntimeError"), !error);
        h.bridge.stop();
    }
}

TEST(SignedArtifactTunnelPacketBridge, FreshBridgeReportsNothingRunning)
{
    Harness h("loopback");
    EXPECT_EQ(h.bridge.diagnosticFields(), (DiagnosticFields{{"mode", "signed-artifact"},
                                                             {"running", "false"},
                                                             {"runtime", "unavailable"},
                                                             {"runtimeLoad", "ok"},
                                                             {"authenticatedCanaryCapabilityBit0", "unverified"},
                                                             {"ipv6Policy", "allowed"},
                                                             {"lastStartStatus", "none"}}));
    EXPECT_TRUE(h.bridge.memoryDiagnosticFields().empty());
    EXPECT_EQ(h.bridge.byteCounters(), TunnelByteCounters{});
    EXPECT_FALSE(h.bridge.authenticatedDataPlane());
    h.bridge.writePackets({ipv4Packet(40)}, {IPv4});
    EXPECT_TRUE(h.flow->packets().empty());
}

TEST(SignedArtifactTunnelPacketBridge, PacketsLoopBackThroughTheCore)
{
    Harness h("loopback");
    h.start(plainConfiguration());
    EXPECT_EQ(h.bridge.diagnosticFields()["runtime"], "available");
    EXPECT_EQ(h.bridge.diagnosticFields()["lastRuntimeEvent"], "native-running");

    const Bytes a = ipv4Packet(1280, 1), b = ipv4Packet(60, 2), v6 = ipv4Packet(80, 3);
    h.bridge.writePackets({a, b, v6}, {IPv4, IPv4, IPv6});
    ASSERT_TRUE(h.flow->waitForPackets(3));
    auto packets = h.flow->packets();
    EXPECT_EQ(packets[0].bytes, a);
    EXPECT_EQ(packets[1].bytes, b);
    EXPECT_EQ(packets[2].family, IPv6);
    EXPECT_EQ(h.bridge.byteCounters(), (TunnelByteCounters{3, 3, 1420, 1420}));
    EXPECT_TRUE(h.bridge.authenticatedDataPlane());

    // A second start keeps the running core.
    EXPECT_EQ(startError(h, plainConfiguration()), TunnelCoreError::Case::nativeBridgeAlreadyRunning);
    EXPECT_EQ(h.bridge.diagnosticFields()["lastRuntimeError"], "native-start-already-running");
    EXPECT_EQ(h.bridge.diagnosticFields()["running"], "true");

    h.bridge.stop();
    auto fields = h.bridge.diagnosticFields();
    EXPECT_EQ(fields["running"], "false");
    EXPECT_EQ(fields["runtime"], "unavailable");
    EXPECT_EQ(fields["lastStartStatus"], "0");
    EXPECT_FALSE(fields.contains("lastRuntimeEvent"));

    // A stopped bridge starts again on the cached library.
    h.start(plainConfiguration());
    h.bridge.writePackets({b}, {IPv4});
    ASSERT_TRUE(h.flow->waitForPackets(4));
    EXPECT_EQ(h.loads, 2);
}

TEST(SignedArtifactTunnelPacketBridge, WriteFilteringByFamilyAndPolicy)
{
    Harness h("loopback");
    auto configuration = plainConfiguration();
    configuration.dnsPolicy.blockIpv6 = true;
    h.start(configuration);
    EXPECT_EQ(h.bridge.diagnosticFields()["ipv6Policy"], "blocked-until-verified");

    const Bytes p = ipv4Packet(100);
    // Family 30 is dropped by policy, 17 is rejected, the surplus packet has no protocol number.
    h.bridge.writePackets({p, p, p, p}, {IPv6, 17, IPv4});
    ASSERT_TRUE(h.flow->waitForPackets(1));
    auto fields = h.bridge.diagnosticFields();
    EXPECT_EQ(fields["ipv6PolicyDropObserved"], "true");
    EXPECT_EQ(fields["lastRuntimeError"], "packet-protocol-missing");
    EXPECT_EQ(h.bridge.byteCounters(), (TunnelByteCounters{1, 1, 100, 100}));

    h.bridge.writePackets({p}, {17});
    EXPECT_EQ(h.bridge.diagnosticFields()["lastRuntimeError"], "unsupported-packet-protocol");
    h.bridge.stop();

    // The IPv6 policy of the core profile alone blocks too, and stays after a failed start.
    Harness other("start_fails_with_handle");
    configuration = plainConfiguration();
    configuration.coreProfile.ipv6.mode = "block";
    EXPECT_TRUE(startError(other, configuration));
    EXPECT_EQ(other.bridge.diagnosticFields()["ipv6Policy"], "blocked-until-verified");
}

TEST(SignedArtifactTunnelPacketBridge, CanaryGatesPacketsPerPath)
{
    {
        // The core never proves the path: nothing reaches it.
        Harness h("silent_canary");
        h.start(canaryConfiguration());
        EXPECT_EQ(h.bridge.diagnosticFields()["authenticatedCanaryCapabilityBit0"], "verified");
        h.bridge.writePackets({ipv4Packet(40)}, {IPv4});
        EXPECT_EQ(h.bridge.byteCounters(), TunnelByteCounters{});
        EXPECT_FALSE(h.bridge.authenticatedDataPlane());
    }
    Harness h("loopback");
    h.start(canaryConfiguration());
    EXPECT_TRUE(h.bridge.authenticatedDataPlane());
    EXPECT_EQ(h.bridge.authenticatedCanaryAttempts(), 1u);
    EXPECT_EQ(h.bridge.authenticatedCanarySuccesses(), 1u);
    h.bridge.writePackets({ipv4Packet(40)}, {IPv4});
    ASSERT_TRUE(h.flow->waitForPackets(1));

    // A reassertion closes the gate in both directions until the next success.
    h.bridge.notePathReassertion();
    EXPECT_FALSE(h.bridge.authenticatedDataPlane());
    h.bridge.writePackets({ipv4Packet(40)}, {IPv4});
    EXPECT_EQ(h.bridge.byteCounters().packetsIn, 1u);
    auto fields = h.bridge.diagnosticFields();
    EXPECT_EQ(fields["lastRuntimeEvent"], "path-reassertion");
    EXPECT_EQ(fields["authenticatedCanarySucceeded"], "true");
    EXPECT_EQ(fields["authenticatedCanaryCurrentPath"], "false");
}

TEST(SignedArtifactTunnelPacketBridge, CountersFallBackToTheBridgeCounts)
{
    Harness h("failing_write_counters");
    h.start(plainConfiguration());
    h.bridge.writePackets({ipv4Packet(40)}, {IPv4});
    EXPECT_EQ(h.bridge.diagnosticFields()["lastRuntimeError"], "native-write-failed");
    // Counters fail: the context's counts are reported, and no write was accepted.
    EXPECT_EQ(h.bridge.byteCounters(), TunnelByteCounters{});
}

TEST(SignedArtifactTunnelPacketBridge, MemoryFieldsComeFromTheSnapshotDeliveredInsideTheCall)
{
    Harness h("loopback");
    h.start(plainConfiguration());
    EXPECT_EQ(h.bridge.memoryDiagnosticFields(), (DiagnosticFields{{"goManagedBytes", "1048576"},
                                                                   {"goGoroutines", "3"},
                                                                   {"goMemorySnapshotSupported", "1"},
                                                                   {"goMemorySnapshotStatus", "0"}}));
    h.bridge.stop();
    EXPECT_TRUE(h.bridge.memoryDiagnosticFields().empty());

    Harness without("no_memory_snapshot");
    without.start(plainConfiguration());
    EXPECT_EQ(without.bridge.memoryDiagnosticFields(), (DiagnosticFields{{"goMemorySnapshotSupported", "0"}}));
}

TEST(SignedArtifactTunnelPacketBridge, FailedStartWithoutHandleKeepsTheContextForTheCoreThreads)
{
    // The core reports failure without a handle but its thread goes on calling back; the context it holds
    // must stay alive (the sanitizer build catches a use after free here).
    Harness h("start_fails_without_handle");
    std::int32_t code = 0;
    EXPECT_EQ(startError(h, plainConfiguration(), &code), TunnelCoreError::Case::nativeBridgeStartFailed);
    EXPECT_EQ(code, -7);
    EXPECT_TRUE(h.flow->waitForPackets(200));
    EXPECT_EQ(h.bridge.diagnosticFields()["running"], "false");
}

TEST(SignedArtifactTunnelPacketBridge, CoreCallingBackFromInsideWritePacketIsRefusedWithoutDeadlock)
{
    Harness h("reentrant");
    h.start(plainConfiguration());
    h.bridge.writePackets({ipv4Packet(40), ipv4Packet(40)}, {IPv4, IPv4});
    // Only the packets handed back from the core's own thread arrive.
    ASSERT_TRUE(h.flow->waitForPackets(2));
    EXPECT_EQ(h.flow->packets().size(), 2u);
    EXPECT_EQ(h.bridge.diagnosticFields()["lastRuntimeError"], "bridge-error");
}

TEST(SignedArtifactTunnelPacketBridge, APreparedStartServesTheNextStartAlone)
{
    using C = TunnelCoreError::Case;
    struct Row {
        const char* name;
        const char* variant;
        bool stopBetween;
        std::optional<C> firstError;
        int loadsAfterFirst;
    };
    const Row rows[] = {
        {"the start takes the prepared library", "loopback", false, std::nullopt, 1},
        {"a stop drops what was prepared", "loopback", true, std::nullopt, 2},
        {"a prepared library without its symbols is refused as one loaded at the start", "no_counters", false,
         C::nativeBridgeUnavailable, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h(row.variant);
        h.bridge.prepareStart();
        EXPECT_EQ(h.loads, 1);
        if (row.stopBetween)
            h.bridge.stop();
        EXPECT_EQ(startError(h, plainConfiguration()), row.firstError);
        EXPECT_EQ(h.loads, row.loadsAfterFirst);
        // The next start loads again: nothing prepared outlives the start it was for, failed or not.
        if (!row.firstError)
            h.bridge.stop();
        EXPECT_EQ(startError(h, plainConfiguration()), row.firstError);
        EXPECT_EQ(h.loads, row.loadsAfterFirst + 1);
        h.bridge.stop();
    }
}

TEST(SignedArtifactTunnelPacketBridge, ConfigurationJSONVariants)
{
    using C = TunnelCoreError::Case;
    const auto configuration = plainConfiguration();
    const std::string base = writeJson(configuration.encode());
    {
        Harness h("loopback");
        EXPECT_EQ(h.bridge.nativeConfigurationJSON(configuration), base);
    }
    const TunnelCoreArtifact wireGuard = configuration.laneArtifacts.reviewSafeStandard;
    {
        // The WireGuard baseline needs the client key; the symbol checks come first.
        Harness h("no_counters", wireGuard);
        EXPECT_EQ(startError(h, configuration), C::nativeBridgeUnavailable);
        Harness k("loopback", wireGuard);
        EXPECT_EQ(startError(k, configuration), C::nativeBridgeConfigurationInvalid);
    }
    {
        platform::KeychainStores::setDataProtection(std::make_shared<platform::MemoryKeychain>());
        const auto identity = ReviewSafeWireGuardIdentityStore::shared().rotate();
        Harness h("loopback", wireGuard, identity.publicKeyBase64);
        const std::string json = h.bridge.nativeConfigurationJSON(configuration);
        const JsonValue object = parseJson(json);
        EXPECT_EQ(object["localWireGuardIdentity"]["privateKey"], text::base64Encode(identity.privateKeyData));
        EXPECT_EQ(object["localWireGuardIdentity"]["publicKey"], identity.publicKeyBase64);
        JsonValue expected = configuration.encode();
        expected["localWireGuardIdentity"] = object["localWireGuardIdentity"];
        JsonWriteOptions sorted;
        sorted.sortedKeys = true;
        EXPECT_EQ(json, writeJson(expected, sorted));
        h.start(configuration);
        EXPECT_EQ(h.bridge.diagnosticFields()["running"], "true");
        platform::KeychainStores::reset();
    }

    // The fallback profile of a flexible-port path replaces the core profile, the Xray settings and the
    // selected endpoint.
    const auto flexible = canaryConfiguration();
    const auto profile = *flexible.dataPlanePolicy.fallback->runtimeProfile;
    const TunnelCoreArtifact xray = flexible.laneArtifacts.restrictedNetworkResilience;
    {
        Harness h("loopback", xray, std::nullopt, profile);
        const JsonValue object = parseJson(h.bridge.nativeConfigurationJSON(flexible));
        EXPECT_EQ(object["coreProfile"], parseJson(canonicalJson(profile.coreProfile.encode())));
        EXPECT_EQ(object["xray"], parseJson(canonicalJson(profile.xray.encode())));
        EXPECT_EQ(object["selectedRuntime"]["endpoint"], parseJson(canonicalJson(profile.endpoint.encode())));
        EXPECT_EQ(object["sessionId"], flexible.sessionId);
    }
    auto differing = profile;
    differing.listenerMode += "x";
    auto otherArtifact = xray;
    otherArtifact.id = "korvel-wireguard-baseline";
    auto schemaOne = flexible;
    schemaOne.dataPlanePolicy.schemaVersion = 1;
    const std::tuple<TunnelCoreArtifact, TunnelDataPlaneXrayRuntimeProfile, TunnelConfiguration> refused[] = {
        {xray, differing, flexible},
        {otherArtifact, profile, flexible},
        {xray, profile, schemaOne},
    };
    for (const auto& [artifact, runtimeProfile, config] : refused) {
        Harness h("loopback", artifact, std::nullopt, runtimeProfile);
        EXPECT_EQ(startError(h, config), C::nativeBridgeConfigurationInvalid);
        EXPECT_EQ(h.bridge.diagnosticFields()["lastStartStatus"], "none");
    }
}

// A core offering the batch entry (capability bit 1) gets a read batch in one call, and one that lends its output
// (bit 3) hands each of its batches to the flow in one call (one hold of the gate) and gets it back; one without
// the bits gets a call per packet each way even though it exports the entries. Either way a refused packet is
// dropped alone: the packets after it still go in, in order, and only what the core took is counted.
TEST(SignedArtifactTunnelPacketBridge, ABatchCrossesTheCoreInOneCallEachWayWhereItOffersOne)
{
    struct Row {
        const char* variant;
        bool batch;
    };
    for (const Row& row : {Row{"loopback", true}, Row{"no_canary_capability", false}}) {
        SCOPED_TRACE(row.variant);
        Harness h(row.variant);
        h.start(plainConfiguration());

        std::vector<Bytes> packets;
        std::vector<std::int32_t> families;
        std::uint64_t bytes = 0;
        for (std::size_t i = 0; i < 40; ++i) {
            packets.push_back(ipv4Packet(40 + i, static_cast<std::uint8_t>(i)));
            families.push_back(i % 3 == 0 ? IPv6 : IPv4);
            bytes += packets.back().size();
        }
        WriteCalls before = writeCalls(row.variant);
        const LentCalls lentBefore = lentCalls(row.variant);
        h.bridge.writePackets(packets, families);
        ASSERT_TRUE(h.flow->waitForPackets(40));
        WriteCalls after = writeCalls(row.variant);
        EXPECT_EQ(after.batch - before.batch, row.batch ? 1u : 0u);
        EXPECT_EQ(after.single - before.single, row.batch ? 0u : 40u);
        const LentCalls lentAfter = lentCalls(row.variant);
        const std::uint64_t lentBatches = lentAfter.calls - lentBefore.calls;
        EXPECT_EQ(h.flow->lentWrites.load(), lentBatches);
        EXPECT_EQ(lentAfter.givenBack - lentBefore.givenBack, lentBatches);
        EXPECT_EQ(lentBatches != 0, row.batch);
        EXPECT_EQ(h.flow->singleWrites.load(), row.batch ? 0u : 40u);
        auto got = h.flow->packets();
        ASSERT_EQ(got.size(), 40u);
        for (std::size_t i = 0; i < 40; ++i) {
            EXPECT_EQ(got[i].bytes, packets[i]) << i;
            EXPECT_EQ(got[i].family, families[i]) << i;
        }
        EXPECT_EQ(h.bridge.byteCounters(), (TunnelByteCounters{40, 40, bytes, bytes}));
        EXPECT_EQ(h.bridge.diagnosticFields()["lastRuntimeError"], "none");

        // The core refuses what does not fit its slots (2048 bytes): the first and the last of the batch are
        // refused, the three between go in.
        const std::vector<Bytes> mixed = {ipv4Packet(3000, 1), ipv4Packet(41, 2), ipv4Packet(42, 3), ipv4Packet(43, 4),
                                          ipv4Packet(2049, 5)};
        before = writeCalls(row.variant);
        h.bridge.writePackets(mixed, {IPv4, IPv4, IPv4, IPv4, IPv4});
        ASSERT_TRUE(h.flow->waitForPackets(43));
        after = writeCalls(row.variant);
        // A call stops at a refusal and the next takes up after it: the last refusal ends the batch.
        EXPECT_EQ(after.batch - before.batch, row.batch ? 2u : 0u);
        EXPECT_EQ(after.single - before.single, row.batch ? 0u : 5u);
        got = h.flow->packets();
        ASSERT_EQ(got.size(), 43u);
        EXPECT_EQ(got[40].bytes, mixed[1]);
        EXPECT_EQ(got[41].bytes, mixed[2]);
        EXPECT_EQ(got[42].bytes, mixed[3]);
        EXPECT_EQ(h.bridge.byteCounters(), (TunnelByteCounters{43, 43, bytes + 126, bytes + 126}));
        EXPECT_EQ(h.bridge.diagnosticFields()["lastRuntimeError"], "native-write-failed");
        h.bridge.stop();
    }
}

// A core that lends its slots has a batch placed straight into them, in one lend for a batch that fits; the family
// filter, the IPv6 policy and a packet too long for the slots come out as they do for packets handed over. Cores
// without the capability take the same batch through their write entry points.
TEST(SignedArtifactTunnelPacketBridge, ABatchIsPlacedIntoLentSlotsWhereTheCoreLendsThem)
{
    struct Row {
        const char* variant;
        bool lends;
    };
    const auto lendCalls = [](const std::string& variant) -> std::uint64_t {
        void* library = dlopen(testCorePath(variant).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!library)
            return ~0ull;
        using Hook = std::uint64_t (*)();
        const auto hook = reinterpret_cast<Hook>(dlsym(library, "KorvelTestCoreLendCalls"));
        const std::uint64_t calls = hook ? hook() : 0;
        dlclose(library);
        return calls;
    };
    for (const Row& row : {Row{"lends_slots", true}, Row{"loopback", false}, Row{"no_canary_capability", false}}) {
        SCOPED_TRACE(row.variant);
        Harness h(row.variant);
        auto configuration = plainConfiguration();
        configuration.dnsPolicy.blockIpv6 = true;
        h.start(configuration);

        std::vector<Bytes> packets = {ipv4Packet(100, 1), ipv4Packet(80, 2), ipv4Packet(3000, 3), ipv4Packet(60, 4),
                                      ipv4Packet(40, 5)};
        std::vector<std::int32_t> families = {IPv4, IPv6, IPv4, IPv4, 17};
        platform::PacketListBatch batch(packets, families);
        const std::uint64_t before = lendCalls(row.variant);
        h.bridge.writeBatch(batch);
        ASSERT_TRUE(h.flow->waitForPackets(2));
        EXPECT_EQ(lendCalls(row.variant) - before, row.lends ? 1u : 0u);
        const auto got = h.flow->packets();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].bytes, packets[0]);
        EXPECT_EQ(got[1].bytes, packets[3]);
        EXPECT_EQ(h.bridge.byteCounters(), (TunnelByteCounters{2, 2, 160, 160}));
        const auto fields = h.bridge.diagnosticFields();
        EXPECT_EQ(fields.at("ipv6PolicyDropObserved"), "true");
        EXPECT_EQ(fields.at("lastRuntimeError"), "native-write-failed");
        h.bridge.stop();
    }
}
