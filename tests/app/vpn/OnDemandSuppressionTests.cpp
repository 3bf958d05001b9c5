#include "app/copy/AppCopy.h"
#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/tunnelhost/LocalVPNService.h"
#include "tests/app/vpn/VPNControllerTestSupport.h"
#include "tests/testsupport/LeaseJournalFixtures.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace korvel;
using namespace korvel::platform;

namespace {

const std::string app = SharedIdentifiers::applicationBundleIdentifier;

// A provider whose stops the test can hold: the tunnel then stays disconnecting.
class StopHoldingProvider : public ScriptedTunnelProvider {
public:
    StopHoldingProvider(std::shared_ptr<TunnelProviderHost> host, const bool& hold)
        : ScriptedTunnelProvider(std::move(host)), hold_(hold)
    {
    }

    void stopTunnel(ProviderStopReason reason, std::function<void()> completion) override
    {
        if (hold_) {
            held.push_back(std::move(completion));
            return;
        }
        ScriptedTunnelProvider::stopTunnel(reason, std::move(completion));
    }

    std::vector<std::function<void()>> held;

private:
    const bool& hold_;
};

TunnelLeaseJournalRecord leaseRecord(const std::string& journalId, const std::string& sessionId)
{
    auto record = fixtures::activeLeaseRecord(fixtures::tunnelConfiguration(fixtures::TunnelFixtureLane::wireGuard));
    record.journalId = journalId;
    record.tunnelSessionId = sessionId;
    return record;
}

class OnDemandSuppressionTest : public VPNControllerFixture {
protected:
    OnDemandSuppressionTest()
    {
        InProcessTunnelHosting::Options hosting;
        hosting.providerBundleIdentifier = SharedIdentifiers::tunnelExtensionBundleIdentifier;
        hosting.makeProvider = [this](std::shared_ptr<TunnelProviderHost> host) {
            auto made = std::make_shared<StopHoldingProvider>(std::move(host), holdStops);
            made->onStart = providerStart;
            made->onMessage = providerMessage;
            providers.push_back(made);
            return made;
        };
        service = LocalVPNService::create(store, app, std::make_shared<InProcessTunnelHosting>(hosting));
        controller = makeController();
    }

    // An installed profile with on-demand on, its tunnel started and connected when asked.
    std::shared_ptr<VPNManager> install(bool running)
    {
        auto made = installProfile();
        made->isOnDemandEnabled = true;
        made->onDemandRules = std::vector<OnDemandRule>{OnDemandRule::connect()};
        runUntilDone(service->saveToPreferences(made));
        if (running) {
            made->connection()->startVPNTunnel();
            EXPECT_TRUE(runEventLoopUntil([&] { return made->connection()->status() == VPNStatus::connected; }));
        }
        return made;
    }

    std::optional<VPNProfile> storedProfile() const
    {
        auto all = store->stored(app);
        return all.empty() ? std::nullopt : std::optional<VPNProfile>(all.front());
    }

    // What a command that asks for the tunnel to stay down does first: a new intent, the flag, the lease out.
    std::uint64_t askToStayDown()
    {
        const auto generation = testAccess(*controller).run().raiseOnDemandIntent(OnDemandIntent::keepDown);
        testAccess(*controller).leases().takeActiveLease();
        return generation;
    }

    // What a connect started meanwhile does: a newer intent, the flag cleared, perhaps a lease of its own.
    void connectMeanwhile(bool installsLease)
    {
        testAccess(*controller).run().raiseOnDemandIntent(OnDemandIntent::bringUp);
        if (installsLease)
            testAccess(*controller).leases().activate(newer);
    }

    std::vector<std::string> stagedJournalIds() const
    {
        std::vector<std::string> ids;
        for (const auto& record : testAccess(*controller).leases().journal().pendingRevocations())
            ids.push_back(record.journalId);
        return ids;
    }

    std::optional<std::string> activeLeaseId() const
    {
        return testAccess(*controller).leases().activeLease()
                   ? std::optional<std::string>(testAccess(*controller).leases().activeLease()->record.journalId)
                   : std::nullopt;
    }

    void releaseHeldStops()
    {
        holdStops = false;
        for (auto& provider : providers) {
            auto held = std::move(static_cast<StopHoldingProvider&>(*provider).held);
            for (auto& completion : held)
                completion();
        }
        drainEventLoop();
    }

    bool holdStops = false;
    const TunnelLeaseJournalRecord lease = leaseRecord("journal-taken", "session-taken-1");
    const TunnelLeaseJournalRecord newer = leaseRecord("journal-newer", "session-newer-1");
    const ConnectionState finalState = ConnectionState::paused(Date(1000));
};

TEST_F(OnDemandSuppressionTest, TheTunnelGoesDownTheLeaseToRevocationAndTheFinalStateIsShown)
{
    for (const bool withProfile : {true, false}) {
        SCOPED_TRACE(withProfile ? "a running tunnel" : "no profile saved");
        for (const auto& stale : runUntilDone(service->loadAllFromPreferences()))
            runUntilDone(service->removeFromPreferences(stale));
        testAccess(*controller).run().setManager(nullptr);
        testAccess(*controller).leases().journal().removeAll();
        std::shared_ptr<VPNManager> installed = withProfile ? install(true) : nullptr;
        testAccess(*controller).activeRegion() = VPNRegion();
        testAccess(*controller).state() = ConnectionState::disconnecting();
        const auto generation = askToStayDown();

        runAdvancing(
            testAccess(*controller).restoreOwner().keepTunnelDown(finalState, generation, ActiveTunnelLease{lease}));
        EXPECT_EQ(controller->state.get(), finalState);
        EXPECT_FALSE(controller->activeRegion.get());
        EXPECT_FALSE(testAccess(*controller).leases().activeLease());
        EXPECT_EQ(stagedJournalIds(), std::vector<std::string>{lease.journalId});
        if (withProfile) {
            EXPECT_EQ(installed->connection()->status(), VPNStatus::disconnected);
            EXPECT_FALSE(storedProfile()->isOnDemandEnabled);
            EXPECT_TRUE(storedProfile()->onDemandRules->empty());
        }
        EXPECT_TRUE(defaults->boolValue(preferences::manualOnDemandSuppression.key)) << "the flag stays";
    }
}

TEST_F(OnDemandSuppressionTest, ANewerIntentWins)
{
    enum class When { beforeItStarts, beforeTheStop, duringTheStopWait };
    struct Case {
        const char* name;
        When when;
        bool newerLease;
        // The overtaken request still hands its lease to revocation once its tunnel is down.
        bool revokes;
        std::optional<std::string> leftLease;
        bool stopped;
    };
    const Case cases[] = {
        {"a connect before it starts", When::beforeItStarts, true, false, "journal-newer", false},
        {"a connect before its stop, with a lease", When::beforeTheStop, true, false, "journal-newer", false},
        {"a connect before its stop, no lease yet", When::beforeTheStop, false, false, "journal-taken", false},
        {"a connect during its stop wait", When::duringTheStopWait, true, true, "journal-newer", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& stale : runUntilDone(service->loadAllFromPreferences()))
            runUntilDone(service->removeFromPreferences(stale));
        testAccess(*controller).run().setManager(nullptr);
        testAccess(*controller).leases().journal().removeAll();
        auto installed = install(true);
        testAccess(*controller).state() = ConnectionState::disconnecting();
        const auto generation = askToStayDown();
        if (c.when == When::beforeItStarts)
            connectMeanwhile(c.newerLease);

        holdStops = c.when == When::duringTheStopWait;
        auto request =
            testAccess(*controller).restoreOwner().keepTunnelDown(finalState, generation, ActiveTunnelLease{lease});
        // It is now waiting for the profile to load.
        if (c.when == When::beforeTheStop)
            connectMeanwhile(c.newerLease);
        if (c.when == When::duringTheStopWait) {
            ASSERT_TRUE(runEventLoopUntil([&] { return clocks().pendingSleepers() == 1; }));
            EXPECT_EQ(installed->connection()->status(), VPNStatus::disconnecting);
            connectMeanwhile(c.newerLease);
            releaseHeldStops();
        }
        runAdvancing(request);

        EXPECT_EQ(controller->state.get(), ConnectionState::disconnecting()) << "nothing published";
        EXPECT_EQ(activeLeaseId(), c.leftLease);
        EXPECT_EQ(stagedJournalIds(),
                  c.revokes ? std::vector<std::string>{lease.journalId} : std::vector<std::string>{});
        EXPECT_EQ(installed->connection()->status(), c.stopped ? VPNStatus::disconnected : VPNStatus::connected);
        EXPECT_EQ(storedProfile()->isOnDemandEnabled, !c.stopped && c.when != When::duringTheStopWait);
    }
}

TEST_F(OnDemandSuppressionTest, AFailureShowsItsTextAndPutsTheLeaseBackWhereNoNewerOneSits)
{
    enum class Fault { loadFails, saveFails, stopHangs };
    struct Case {
        const char* name;
        Fault fault;
        bool controllerHoldsNewer;
        std::string_view AppCopy::*text;
    };
    const Case cases[] = {
        {"the profiles cannot be loaded", Fault::loadFails, false, &AppCopy::connectionIssue},
        {"on-demand cannot be turned off", Fault::saveFails, false, &AppCopy::connectionIssue},
        {"the stop times out after 8 seconds", Fault::stopHangs, false, &AppCopy::connectionTimeoutIssue},
        {"the stop times out, a newer lease is held", Fault::stopHangs, true, &AppCopy::connectionTimeoutIssue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->setFaults({});
        holdStops = false;
        for (const auto& stale : runUntilDone(service->loadAllFromPreferences()))
            runUntilDone(service->removeFromPreferences(stale));
        testAccess(*controller).run().setManager(nullptr);
        testAccess(*controller).leases().journal().removeAll();
        auto installed = install(true);
        const auto generation = askToStayDown();
        if (c.controllerHoldsNewer)
            testAccess(*controller).leases().activate(newer);
        if (c.fault == Fault::loadFails)
            store->setFaults({nullptr, std::make_exception_ptr(std::runtime_error("load"))});
        if (c.fault == Fault::saveFails)
            store->setFaults({std::make_exception_ptr(std::runtime_error("save"))});
        holdStops = c.fault == Fault::stopHangs;
        const auto started = clocks().continuousNow();

        runAdvancing(
            testAccess(*controller).restoreOwner().keepTunnelDown(finalState, generation, ActiveTunnelLease{lease}));
        EXPECT_EQ(controller->state.get(), ConnectionState::error(std::string(AppCopy::current().*c.text)));
        EXPECT_EQ(activeLeaseId(), c.controllerHoldsNewer ? newer.journalId : lease.journalId);
        EXPECT_TRUE(stagedJournalIds().empty()) << "nothing revoked";
        if (c.fault == Fault::stopHangs) {
            EXPECT_GE(clocks().continuousNow() - started, std::chrono::seconds(8));
            EXPECT_LT(clocks().continuousNow() - started, std::chrono::seconds(9));
        }
        releaseHeldStops();
        store->setFaults({});
    }

    // A failure of a request that a newer intent overtook shows nothing.
    auto installed = install(false);
    const auto generation = askToStayDown();
    testAccess(*controller).state() = ConnectionState::connecting();
    store->setFaults({nullptr, std::make_exception_ptr(std::runtime_error("load"))});
    testAccess(*controller).run().setManager(nullptr);
    auto request =
        testAccess(*controller).restoreOwner().keepTunnelDown(finalState, generation, ActiveTunnelLease{lease});
    connectMeanwhile(false);
    runAdvancing(request);
    EXPECT_EQ(controller->state.get(), ConnectionState::connecting());
    EXPECT_EQ(activeLeaseId(), lease.journalId);
}

// ---- Retirement before a connect and the stop of an installed tunnel at launch ----

TEST_F(OnDemandSuppressionTest, RetirementStopsOnlyARunningTunnelAndStagesTheActiveLease)
{
    struct Case {
        const char* name;
        bool journalHoldsLease;
        bool complete;
        bool running;
        bool controllerHoldsSame;
        bool throws;
    };
    const Case cases[] = {
        {"an empty active slot", false, true, true, true, false},
        {"a stopped tunnel", true, true, false, true, false},
        {"a running tunnel", true, true, true, true, false},
        {"the controller holds another lease", true, true, false, false, false},
        {"an incomplete record", true, false, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& stale : runUntilDone(service->loadAllFromPreferences()))
            runUntilDone(service->removeFromPreferences(stale));
        testAccess(*controller).run().setManager(nullptr);
        testAccess(*controller).leases().journal().removeAll();
        auto installed = install(c.running);
        auto record = lease;
        if (!c.complete)
            record.nodeId.reset();
        if (c.journalHoldsLease)
            testAccess(*controller).leases().journal().save(record, TunnelLeaseJournalSlot::active());
        testAccess(*controller).leases().activate(c.controllerHoldsSame ? record : newer);
        const int loads = store->loadCount();
        const int saves = store->saveCount();

        auto retiring = testAccess(*controller).retireActiveTunnelLease();
        if (c.throws) {
            try {
                runAdvancing(retiring);
                ADD_FAILURE() << "no error";
            } catch (const VPNControllerError& error) {
                EXPECT_EQ(error.kind(), VPNControllerError::Case::configurationUnavailable);
            }
            EXPECT_TRUE(testAccess(*controller).leases().journal().load(TunnelLeaseJournalSlot::active()));
            continue;
        }
        runAdvancing(retiring);
        if (!c.journalHoldsLease) {
            EXPECT_EQ(store->loadCount(), loads) << "the profile is not loaded";
            EXPECT_EQ(activeLeaseId(), lease.journalId);
            continue;
        }
        EXPECT_EQ(store->saveCount(), c.running ? saves + 1 : saves) << "only a running tunnel is touched";
        EXPECT_EQ(installed->connection()->status(), VPNStatus::disconnected);
        EXPECT_FALSE(testAccess(*controller).leases().journal().load(TunnelLeaseJournalSlot::active()));
        EXPECT_EQ(stagedJournalIds(), std::vector<std::string>{lease.journalId});
        EXPECT_EQ(activeLeaseId(), c.controllerHoldsSame ? std::nullopt : std::optional<std::string>(newer.journalId));
        EXPECT_EQ(testAccess(*controller).run().onDemandIntentGeneration(), 0u)
            << "the connect that retires manages the intent";
    }
}

TEST_F(OnDemandSuppressionTest, AnInstalledTunnelIsStoppedAtLaunchOnlyForARetirement)
{
    struct Case {
        const char* name;
        bool legacy;
        bool restored;
        bool profile;
        bool stops;
    };
    const Case cases[] = {
        {"nothing to retire", false, false, true, false},
        {"a legacy dedicated tunnel", true, false, true, true},
        {"a restored active lease", false, true, true, true},
        {"a retirement without a profile", false, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& stale : runUntilDone(service->loadAllFromPreferences()))
            runUntilDone(service->removeFromPreferences(stale));
        testAccess(*controller).run().setManager(nullptr);
        std::shared_ptr<VPNManager> installed = c.profile ? install(true) : nullptr;
        testAccess(*controller).leases().setLegacyRetirementPending(c.legacy);
        testAccess(*controller).leases().setRestoredLeaseRetirementPending(c.restored);
        testAccess(*controller).activeRegion() = VPNRegion();
        testAccess(*controller).run().setConnectionStartedAt(Date(5));
        testAccess(*controller).run().setDisconnectWasRequested(false);
        defaults->removeObject(preferences::manualOnDemandSuppression.key);
        const auto generation = testAccess(*controller).run().onDemandIntentGeneration();

        runAdvancing(testAccess(*controller).launchRestore().stopInstalledTunnel());
        EXPECT_EQ(testAccess(*controller).run().onDemandIntentGeneration(), c.stops ? generation + 1 : generation);
        EXPECT_EQ(testAccess(*controller).run().disconnectWasRequested(), c.stops);
        EXPECT_EQ(defaults->object(preferences::manualOnDemandSuppression.key).has_value(), c.stops);
        EXPECT_EQ(controller->activeRegion.get().has_value(), !c.stops);
        EXPECT_EQ(testAccess(*controller).run().connectionStartedAt().has_value(), !c.stops);
        if (installed) {
            EXPECT_EQ(installed->connection()->status(), c.stops ? VPNStatus::disconnected : VPNStatus::connected);
            EXPECT_EQ(storedProfile()->isOnDemandEnabled, !c.stops);
        }
    }
}

} // namespace
