/*
 * Drives a LocalVPNService over an in-memory profile store, with tunnels hosted in this process by
 * stub providers. The fixture records each stub it makes, so a test can see which calls reached a
 * tunnel and decide when a pending sleep finishes. Asynchronous results come through the main
 * thread executor: runUntilDone waits for a returned value, runEventLoopUntil waits for a state,
 * and drain lets queued callbacks run. Checks that something has not happened yet therefore come
 * before the pump that would let it happen.
 */
#include "platform/concurrency/MainThreadExecutor.h"
#include "platform/testing/ManualClocks.h"
#include "platform/testing/MemoryVPNPreferencesStore.h"
#include "platform/tunnelhost/InProcessTunnelHosting.h"
#include "platform/tunnelhost/LocalVPNService.h"
#include "platform/tunnelhost/ServiceProviderManagers.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::platform;

namespace {

const std::string app = "com.korvel.vpn.macos";
const std::string bundle = "com.korvel.vpn.macos.tunnel";

// Comes up at once and keeps the completion of a sleep until the test lets it go.
class SleepyProvider : public PacketTunnelProvider {
public:
    using PacketTunnelProvider::PacketTunnelProvider;

    // Completing with a null error inside the call reports a successful start, so the tunnel can
    // reach connected without help from the test.
    void startTunnel(std::optional<ProviderOptions>, ErrorCompletion completion) override { completion(nullptr); }
    void stopTunnel(ProviderStopReason, std::function<void()> completion) override { completion(); }
    void sleep(std::function<void()> completion) override { sleeping.push_back(std::move(completion)); }
    void wake() override { ++wakes; }

    // One entry is added per sleep call, so the size shows how often sleep arrived, and calling an
    // entry is what lets that sleep finish.
    std::vector<std::function<void()>> sleeping;
    int wakes = 0;
};

// What the tunnel host serves: the application's profiles in a store, their tunnels run in this process.
class TunnelHostServiceTest : public ::testing::Test {
protected:
    TunnelHostServiceTest()
    {
        InProcessTunnelHosting::Options options;
        options.providerBundleIdentifier = bundle;
        // The closure captures the fixture itself, so it must not be called after the fixture is
        // gone. Providers are recorded in the order they are made, which the tests use as their
        // index.
        options.makeProvider = [this](std::shared_ptr<TunnelProviderHost> host) {
            auto made = std::make_shared<SleepyProvider>(std::move(host));
            providers.push_back(made);
            return made;
        };
        service = LocalVPNService::create(store, app, std::make_shared<InProcessTunnelHosting>(options));
    }

    // Saves a new enabled profile through the service and returns the identifier the service
    // reports for it. The connect rule is added just for on-demand profiles; otherwise the rules
    // keep their default.
    std::string save(const std::string& tunnelConfig, bool onDemand)
    {
        VPNProfile profile;
        profile.protocolConfiguration = TunnelProviderProtocol(bundle, JsonValue{{"tunnelConfig", tunnelConfig}});
        profile.localizedDescription = "korvelVPN";
        profile.isEnabled = true;
        profile.isOnDemandEnabled = onDemand;
        if (onDemand) {
            OnDemandRule rule;
            rule.action = OnDemandRuleAction::connect;
            profile.onDemandRules = std::vector<OnDemandRule>{rule};
        }
        return runUntilDone(service->saveProfile(profile));
    }

    // Loads the profiles again on each call, so a check sees what the service holds now and not a
    // copy taken before a save.
    std::optional<VPNProfile> stored(const std::string& identifier)
    {
        for (const auto& profile : runUntilDone(service->loadProfiles()))
            if (profile.identifier == identifier)
                return profile;
        return std::nullopt;
    }

    static void drain()
    {
        // Work that runs here may queue more work, so one pass may not be enough. The fixed count
        // keeps a task that requeues itself from hanging the test.
        for (int i = 0; i < 20; ++i)
            MainThreadExecutor::shared().runPending();
    }

    std::shared_ptr<MemoryVPNPreferencesStore> store = std::make_shared<MemoryVPNPreferencesStore>();
    std::shared_ptr<LocalVPNService> service;
    std::vector<std::shared_ptr<SleepyProvider>> providers;
};

// The expired-profile stop of the host's providers reads and changes the host's own profiles: it sees them as
// stored, and its save turns only on-demand off, through the service (which stops evaluating the rules).
TEST_F(TunnelHostServiceTest, ProviderManagersAreTheServicesProfiles)
{
    const auto expired = save("config-1", true);
    const auto other = save("config-2", true);
    // With no service set yet, loading reports an error through its result; it does not return an
    // empty list that could pass for "no profiles".
    ServiceProviderManagers managers;
    EXPECT_THROW(runUntilDone(managers.loadAllFromPreferences()), VPNPreferencesError);
    managers.setService(service);

    auto loaded = runUntilDone(managers.loadAllFromPreferences());
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].identifier, expired);
    EXPECT_EQ(loaded[0].protocolConfiguration, stored(expired)->protocolConfiguration);
    EXPECT_TRUE(loaded[0].isEnabled);
    EXPECT_TRUE(loaded[0].isOnDemandEnabled);
    ASSERT_EQ(loaded[0].onDemandRules.size(), 1u);
    // The manager carries its rules in encoded form, so the rule has to be decoded before its
    // action can be compared.
    EXPECT_EQ(OnDemandRule::decode(loaded[0].onDemandRules[0]).action, OnDemandRuleAction::connect);

    auto manager = loaded[0];
    manager.isOnDemandEnabled = false;
    manager.onDemandRules.clear();
    // Whatever else the caller holds does not reach the store.
    manager.isEnabled = false;
    runUntilDone(managers.saveToPreferences(manager));
    const auto after = stored(expired);
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->isOnDemandEnabled);
    EXPECT_EQ(after->onDemandRules, std::vector<OnDemandRule>{});
    EXPECT_TRUE(after->isEnabled);
    EXPECT_EQ(after->localizedDescription, "korvelVPN");
    // The save applies to the profile named by the manager's identifier, so the second on-demand
    // profile must come through unchanged.
    EXPECT_TRUE(stored(other)->isOnDemandEnabled);

    // An identifier that matches no stored profile has to fail with notFound, not create a new
    // profile.
    manager.identifier = "gone";
    try {
        runUntilDone(managers.saveToPreferences(manager));
        ADD_FAILURE() << "a profile that is not stored was saved";
    } catch (const VPNPreferencesError& error) {
        EXPECT_EQ(error.kind, VPNPreferencesError::Case::notFound);
    }
}

// Sleep reaches every running tunnel and completes once all of them have gone to sleep; wake follows them.
TEST_F(TunnelHostServiceTest, SleepWaitsForEveryRunningTunnelAndWakeReachesThem)
{
    const auto first = save("config-1", false);
    const auto second = save("config-2", false);
    // Saved but not started, so it must get no provider: the count of two below proves that, and
    // sleep has nothing to wait for here.
    save("config-3", false);
    service->startTunnel(first, std::nullopt);
    service->startTunnel(second, std::nullopt);
    ASSERT_TRUE(runEventLoopUntil([&] {
        return service->statusOf(first) == VPNStatus::connected && service->statusOf(second) == VPNStatus::connected;
    }));
    ASSERT_EQ(providers.size(), 2u);

    bool slept = false;
    service->sleepAllTunnels([&] { slept = true; });
    EXPECT_FALSE(slept);
    drain();
    ASSERT_EQ(providers[0]->sleeping.size(), 1u);
    ASSERT_EQ(providers[1]->sleeping.size(), 1u);
    providers[0]->sleeping[0]();
    drain();
    // One of two sleeps has finished, so the overall completion must still be held back.
    EXPECT_FALSE(slept);
    providers[1]->sleeping[0]();
    drain();
    EXPECT_TRUE(slept);

    service->wakeAllTunnels();
    drain();
    EXPECT_EQ(providers[0]->wakes, 1);
    EXPECT_EQ(providers[1]->wakes, 1);

    // Nothing runs: the sleep completes from the main loop, not inside the call.
    service->stopAllTunnels(ProviderStopReason::sleep);
    // Waiting is needed before the idle case: a tunnel still active could receive the sleep, and
    // its stub would hold the completion with nobody to release it.
    ASSERT_TRUE(runEventLoopUntil([&] { return !service->hasActiveTunnels(); }));
    bool idleSlept = false;
    service->sleepAllTunnels([&] { idleSlept = true; });
    EXPECT_FALSE(idleSlept);
    drain();
    EXPECT_TRUE(idleSlept);
}

} // namespace
