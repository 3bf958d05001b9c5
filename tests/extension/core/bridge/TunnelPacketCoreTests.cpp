#include "extension/core/FlexiblePortFailoverTunnelCore.h"
#include "extension/core/MockTunnelPacketBridge.h"
#include "extension/core/ReviewSafeWireGuardPacketCore.h"
#include "extension/core/SignedArtifactTunnelPacketBridge.h"
#include "extension/core/TunnelCoreError.h"
#include "extension/core/TunnelCoreFactory.h"
#include "extension/core/XrayPacketBridgeCore.h"
#include "tests/extension/core/bridge/BridgeTestSupport.h"
#include "tests/testsupport/TunnelConfigurationFixtures.h"

#include <gtest/gtest.h>

using namespace korvel;
using fixtures::TunnelFixtureLane;
using RuntimeStatus = TunnelRuntimeStatus;

namespace {

class FakeBridge : public TunnelPacketBridge {
public:
    TunnelByteCounters byteCounters() override { return {1, 2, 3, 4}; }
    bool authenticatedDataPlane() override { return true; }
    std::uint64_t authenticatedCanaryAttempts() override { return 5; }
    std::uint64_t authenticatedCanarySuccesses() override { return 6; }
    void start(const TunnelConfiguration&, std::shared_ptr<platform::PacketTunnelFlow>) override
    {
        log.push_back("start");
        if (failStart)
            throw TunnelCoreError::nativeBridgeStartFailed(-2);
    }
    void writePackets(const std::vector<Bytes>& packets, const std::vector<std::int32_t>&) override
    {
        written += packets.size();
    }
    void notePathReassertion() override { log.push_back("reassert"); }
    void stop() override { log.push_back("stop"); }
    DiagnosticFields diagnosticFields() override
    {
        return {{"connection", "bridge"}, {"runtime", "available"}, {"running", "true"}, {"lastStartStatus", "0"}};
    }
    DiagnosticFields memoryDiagnosticFields() override { return {{"goGoroutines", "1"}}; }

    std::vector<std::string> log;
    bool failStart = false;
    std::size_t written = 0;
};

struct Verifier {
    int calls = 0;
    bool fail = false;
    TunnelPacketCore::ArtifactVerifier function()
    {
        return [this](const TunnelConfiguration&, const TunnelCoreArtifact& artifact) {
            ++calls;
            if (fail)
                throw TunnelCoreError(TunnelCoreError::Case::coreArtifactMissing);
            return TunnelPacketCore::Verification{"signed-artifact", artifact.version};
        };
    }
};

TunnelConfiguration wireGuard()
{
    return fixtures::tunnelConfiguration(TunnelFixtureLane::wireGuard);
}
TunnelConfiguration xray()
{
    return fixtures::tunnelConfiguration(TunnelFixtureLane::xrayFlexiblePort);
}

std::string reasonOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const TunnelCoreError& e) {
        return e.kind() == TunnelCoreError::Case::runtimePolicyRejected ? e.reason() : "error";
    }
    return "";
}

} // namespace

TEST(ReviewSafeWireGuardPacketCore, LaneAndArtifactChecks)
{
    using Edit = std::function<void(TunnelConfiguration&)>;
    const std::pair<Edit, const char*> rows[] = {
        {[](TunnelConfiguration&) {}, ""},
        {[](TunnelConfiguration& c) { c.protocol = "xray-reality-vless"; }, "review-safe runtime lane unsafe"},
        {[](TunnelConfiguration& c) { c.runtimeLane.appReviewPolicy = "allow"; }, "review-safe runtime lane unsafe"},
        {[](TunnelConfiguration& c) { c.coreProfile.packetBridge.type = "tun2socks"; },
         "review-safe runtime lane unsafe"},
        {[](TunnelConfiguration& c) { c.reviewSafeBaseline.status = "inactive"; },
         "review-safe baseline artifact unavailable"},
        {[](TunnelConfiguration& c) {
             // Selected and in use agree, but the lane's own artifact differs in `required` only.
             c.laneArtifacts.reviewSafeStandard.required = !c.laneArtifacts.reviewSafeStandard.required;
         },
         "review-safe baseline artifact unavailable"},
        {[](TunnelConfiguration& c) {
             for (auto* a : {&c.coreArtifact, &c.laneArtifacts.selected, &c.laneArtifacts.reviewSafeStandard}) {
                 a->source = "commercial-sdk";
                 a->license = "BSD-3-Clause";
             }
         },
         "review-safe baseline artifact unavailable"},
        {[](TunnelConfiguration& c) {
             for (auto* a : {&c.coreArtifact, &c.laneArtifacts.selected, &c.laneArtifacts.reviewSafeStandard}) {
                 a->source = "commercial-sdk";
                 a->license = "commercial";
             }
         },
         ""},
        // The project's own core, as its build names it in the manifest.
        {[](TunnelConfiguration& c) {
             for (auto* a : {&c.coreArtifact, &c.laneArtifacts.selected, &c.laneArtifacts.reviewSafeStandard}) {
                 a->source = "korvelVPN core/";
                 a->license = "Proprietary";
             }
         },
         ""},
        {[](TunnelConfiguration& c) {
             for (auto* a : {&c.coreArtifact, &c.laneArtifacts.selected, &c.laneArtifacts.reviewSafeStandard}) {
                 a->source = "reviewed-oss-wireguard";
                 a->license = "Proprietary";
             }
         },
         "review-safe baseline artifact unavailable"},
        {[](TunnelConfiguration& c) { c.reviewSafeBaseline.peer.publicKey.reset(); },
         "review-safe baseline artifact unavailable"},
    };
    for (const auto& [edit, reason] : rows) {
        SCOPED_TRACE(reason);
        auto configuration = wireGuard();
        edit(configuration);
        Verifier verifier;
        ReviewSafeWireGuardPacketCore core(configuration, nullptr, verifier.function(), std::make_shared<FakeBridge>());
        EXPECT_EQ(reasonOf([&] { core.preflight(); }), reason);
        EXPECT_EQ(core.status(), *reason ? RuntimeStatus::failed : RuntimeStatus::verifying);
        EXPECT_EQ(verifier.calls, *reason ? 0 : 1);
    }
}

TEST(ReviewSafeWireGuardPacketCore, StatusMachine)
{
    Verifier verifier;
    auto bridge = std::make_shared<FakeBridge>();
    ReviewSafeWireGuardPacketCore core(wireGuard(), nullptr, verifier.function(), bridge);

    // Nothing reaches the bridge before the start.
    core.writePackets({Bytes(20)}, {2});
    EXPECT_EQ(bridge->written, 0u);
    // A fresh core preflights itself; a verification once kept is not repeated.
    core.start();
    EXPECT_EQ(core.status(), RuntimeStatus::running);
    EXPECT_EQ(verifier.calls, 1);
    EXPECT_EQ(core.verification(),
              (TunnelPacketCore::Verification{"signed-artifact", wireGuard().coreArtifact.version}));
    core.writePackets({Bytes(20)}, {2});
    EXPECT_EQ(bridge->written, 1u);
    core.reconnectIfNeeded();
    core.prepareForSleep();
    core.resumeAfterWake();
    EXPECT_EQ(core.status(), RuntimeStatus::running);
    core.stop();
    EXPECT_EQ(core.status(), RuntimeStatus::idle);
    core.writePackets({Bytes(20)}, {2});
    EXPECT_EQ(bridge->written, 1u);

    bridge->failStart = true;
    EXPECT_THROW(core.reconnectIfNeeded(), TunnelCoreError);
    EXPECT_EQ(core.status(), RuntimeStatus::starting);
    bridge->failStart = false;
    core.reconnectIfNeeded();
    EXPECT_EQ(core.status(), RuntimeStatus::running);
    EXPECT_EQ(verifier.calls, 1);
    EXPECT_EQ(bridge->log,
              (std::vector<std::string>{"start", "reassert", "reassert", "stop", "stop", "start", "stop", "start"}));

    // A verifier failure leaves the core verifying.
    Verifier failing;
    failing.fail = true;
    ReviewSafeWireGuardPacketCore other(wireGuard(), nullptr, failing.function(), std::make_shared<FakeBridge>());
    EXPECT_THROW(other.start(), TunnelCoreError);
    EXPECT_EQ(other.status(), RuntimeStatus::verifying);
    // A stop of a never-started core still reaches the bridge.
    other.stop();
    EXPECT_EQ(other.status(), RuntimeStatus::idle);
}

TEST(XrayPacketBridgeCore, PreflightAndReconnect)
{
    const auto configuration = xray();
    const auto profile = *configuration.dataPlanePolicy.fallback->runtimeProfile;
    Verifier verifier;
    auto bridge = std::make_shared<FakeBridge>();
    XrayPacketBridgeCore core(configuration, nullptr, profile, verifier.function(), bridge);
    core.start();
    EXPECT_EQ(core.status(), RuntimeStatus::running);
    core.stop();
    bridge->failStart = true;
    EXPECT_THROW(core.reconnectIfNeeded(), TunnelCoreError);
    EXPECT_EQ(core.status(), RuntimeStatus::reconnecting);
    EXPECT_EQ(verifier.calls, 1);

    using Edit = std::function<void(TunnelConfiguration&)>;
    const std::pair<Edit, const char*> rows[] = {
        {[](TunnelConfiguration& c) { c.core = "wireguard-compatible"; }, "restricted runtime lane required"},
        {[](TunnelConfiguration& c) { c.runtimeLane.restrictedTransport = "vless"; },
         "restricted runtime lane required"},
        {[](TunnelConfiguration& c) { c.coreProfile.adapter = "wireguard-packet-core"; }, "error"},
        {[](TunnelConfiguration& c) { c.dataPlanePolicy.schemaVersion = 1; }, "unsigned flexible-port runtime"},
        {[](TunnelConfiguration& c) { c.dataPlanePolicy.fallback->runtimeProfile.reset(); },
         "unsigned flexible-port runtime"},
    };
    for (const auto& [edit, reason] : rows) {
        SCOPED_TRACE(reason);
        auto edited = configuration;
        edit(edited);
        XrayPacketBridgeCore failing(edited, nullptr, profile, verifier.function(), std::make_shared<FakeBridge>());
        EXPECT_EQ(reasonOf([&] { failing.preflight(); }), reason);
        EXPECT_EQ(failing.status(), RuntimeStatus::failed);
    }
}

TEST(TunnelPacketCore, DiagnosticFieldsPassOnlyKnownBridgeKeys)
{
    auto configuration = xray();
    configuration.connectionStrategy.routingCohort = "Europe";
    configuration.connectionStrategy.failureDetection.retryBudget = 2;
    Verifier verifier;
    XrayPacketBridgeCore core(configuration, nullptr, std::nullopt, verifier.function(),
                              std::make_shared<FakeBridge>());
    EXPECT_EQ(core.diagnosticFields(), (DiagnosticFields{{"connection", "bridge"},
                                                         {"locationBucket", "global"},
                                                         {"access", "available"},
                                                         {"reconnectAttempt", "1"},
                                                         {"appSurface", "customer_requested_report"},
                                                         {"runtime", "available"}}));
    EXPECT_EQ(core.memoryDiagnosticFields(), (DiagnosticFields{{"goGoroutines", "1"}}));
    EXPECT_EQ(core.byteCounters(), (TunnelByteCounters{1, 2, 3, 4}));
    EXPECT_EQ(core.authenticatedCanarySuccesses(), 6u);

    const std::pair<const char*, const char*> buckets[] = {
        {"apac", "apac"},     {"oceania", "apac"},           {"north_america", "americas"},
        {"europe", "europe"}, {"restricted_edge", "global"}, {"global", "global"}};
    for (const auto& [cohort, bucket] : buckets)
        EXPECT_EQ(locationBucket(cohort), bucket);
}

TEST(MockTunnelPacketBridge, CarriesNothing)
{
    MockTunnelPacketBridge bridge;
    bridge.start(xray(), nullptr);
    bridge.writePackets({Bytes(20)}, {2});
    EXPECT_EQ(bridge.diagnosticFields()["connection"], "connected");
    EXPECT_EQ(bridge.byteCounters(), TunnelByteCounters{});
    EXPECT_FALSE(bridge.authenticatedDataPlane());
    bridge.stop();
    EXPECT_EQ(bridge.diagnosticFields(),
              (DiagnosticFields{{"connection", "disconnected"}, {"access", "available"}, {"reconnectAttempt", "0"}}));
    EXPECT_TRUE(bridge.memoryDiagnosticFields().empty());
}

TEST(TunnelCoreFactory, LaneTable)
{
    Verifier verifier;
    auto make = [&](const TunnelConfiguration& c) { return makeTunnelCore(c, nullptr, "key", verifier.function()); };
    auto flexibleCore = [](const TunnelConfiguration& c, const char* pointer, JsonValue value) {
        JsonValue json = c.encode();
        fixtures::setAtPointer(json, pointer, std::move(value));
        return TunnelConfiguration::decode(json);
    };

    auto wg = make(wireGuard());
    auto* wgCore = dynamic_cast<ReviewSafeWireGuardPacketCore*>(wg.get());
    ASSERT_TRUE(wgCore);
    EXPECT_TRUE(dynamic_cast<SignedArtifactTunnelPacketBridge*>(wgCore->bridge().get()));
    EXPECT_EQ(wg->status(), RuntimeStatus::idle);

    auto flexible = make(xray());
    ASSERT_TRUE(dynamic_cast<FlexiblePortFailoverTunnelCore*>(flexible.get()));
    EXPECT_TRUE(dynamic_cast<TunnelFlexiblePortFailoverCoreProtocol*>(flexible.get()));

    // Schema 1 is a plain Xray core even in the flexible-port mode.
    auto plain = make(flexibleCore(xray(), "/dataPlanePolicy/schemaVersion", 1));
    auto* plainCore = dynamic_cast<XrayPacketBridgeCore*>(plain.get());
    ASSERT_TRUE(plainCore);
    EXPECT_FALSE(plainCore->runtimeProfile());

    const std::pair<TunnelConfiguration, const char*> refused[] = {
        {flexibleCore(wireGuard(), "/runtimeLane/selectedLane", "Review_Safe_Standard"), "unknown runtime lane"},
        {flexibleCore(xray(), "/dataPlanePolicy/pathOrder", JsonValue::array({"fallback", "primary"})),
         "flexible-port runtime missing"},
        {flexibleCore(xray(), "/dataPlanePolicy/mode", "single_path_only"), "flexible-port runtime missing"},
        {flexibleCore(xray(), "/dataPlanePolicy/fallback", nullptr), "flexible-port runtime missing"},
    };
    for (const auto& [configuration, reason] : refused)
        EXPECT_EQ(reasonOf([&] { make(configuration); }), reason);
    EXPECT_EQ(verifier.calls, 0);
}

// Without a verifier of its own the factory's cores check the process's bundle, which here holds no core
// release: the preflight must refuse rather than run an unverified core.
TEST(TunnelCoreFactory, DefaultVerifierChecksTheProcessBundle)
{
    auto core = makeTunnelCore(wireGuard(), nullptr, "key");
    auto* wgCore = dynamic_cast<ReviewSafeWireGuardPacketCore*>(core.get());
    ASSERT_TRUE(wgCore);
    EXPECT_ANY_THROW(core->preflight());
    EXPECT_FALSE(wgCore->verification());
    EXPECT_NE(core->status(), RuntimeStatus::running);
}
