/*
 * Drives the controller's connect from the request to the final state on clocks moved by hand. The
 * fixture sets up a service that issues working configurations and keeps that answer in issue; a
 * test replaces api->onFetchConfiguration with a handler that fails, counts or wraps it. After
 * runAdvancing has carried the connect to its end, the test reads the controller's state, the
 * requests the API recorded and the attempt history. Recorded requests and remembered failures
 * outlast a connect, so loops over cases clear the former and relaunch the controller where the
 * latter would matter.
 */
#include "app/copy/AppCopy.h"
#include "app/vpn/CustomerFacingErrorMessage.h"
#include "platform/concurrency/RandomSource.h"
#include "shared/models/KorvelAPIError.h"
#include "tests/app/vpn/TunnelStartTestSupport.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace korvel;
using namespace korvel::platform;
using namespace std::chrono_literals;

namespace {

// City and country are the same for every code, so tests tell regions apart by id alone. The
// defaults describe a region that can be used.
VPNRegion regionOf(VPNRegionCode code, NodeStatus status = NodeStatus::healthy, std::int64_t latency = 50)
{
    return VPNRegion(code, "City", "JP", status, latency);
}

// The co_return after the throw is not reached, but it makes this a coroutine: the error is then
// held by the Task and surfaces where it is awaited, as a failed request would. Without it the
// throw would leave the call itself before a Task existed. The error is taken by value so that the
// coroutine owns its copy.
Task<TunnelConfiguration> failing(KorvelAPIError error)
{
    throw error;
    co_return fixtures::tunnelConfiguration(fixtures::TunnelFixtureLane::wireGuard);
}

// Connects through a host that runs whatever lease it is started with; configurations are issued as the
// service would, and a test makes them fail by replacing the service's answer.
class ConnectFlowTest : public TunnelStartTest {
protected:
    ConnectFlowTest()
    {
        // serve() has to come before the next line, which copies the handler it installed. Tests
        // that replace the handler can still call the copy to issue a working configuration.
        serve(standardConfiguration());
        issue = api->onFetchConfiguration;
        // The fixed seed makes the jitter of the back-offs the same on each run.
        RandomSource::setShared(std::make_shared<SeededRandomSource>(7));
    }
    // The source is set through a static function and would otherwise stay in place for tests that
    // run after this one.
    ~ConnectFlowTest() override { RandomSource::setShared(nullptr); }

    // Goes through the test access with a session from context(). Preferences or a mode left out
    // are passed on as nullopt, so the controller has to find them itself; the tests of the stored
    // boost and of the remembered private exit rely on that.
    Task<bool> connect(const VPNRegion& requested, std::vector<VPNRegion> available,
                       std::optional<VPNConnectionPreferences> preferences = std::nullopt,
                       std::optional<DedicatedIPEgressMode> mode = std::nullopt, CancellationToken token = {})
    {
        const auto with = context();
        return testAccess(*controller)
            .connect(requested, std::move(available), with.session, std::move(preferences), mode, std::move(token));
    }

    // The boost is off, which gives a connect three retries after its first attempt. The kill
    // switch is on, which the test of blocking between attempts needs.
    static VPNConnectionPreferences ordinary()
    {
        VPNConnectionPreferences preferences;
        preferences.autoConnect = true;
        preferences.killSwitch = true;
        preferences.dnsLeakProtection = true;
        preferences.restrictedNetworkBoost = false;
        return preferences;
    }

    static std::string textOf(const std::exception& error)
    {
        return customerFacingErrorMessage(error, AppCopy::current());
    }

    // Every configuration request fails with the error; the times of the requests are kept.
    void failEveryRequest(KorvelAPIError error)
    {
        // The error is captured by value because the handler stays installed after this function
        // returns. The time is noted before the failure is made, so the gap between two entries
        // contains the whole back-off.
        api->onFetchConfiguration = [this, error](const TunnelConfigurationFetchInput&) {
            requestTimes.push_back(clocks().continuousNow());
            return failing(error);
        };
    }

    std::function<Task<TunnelConfiguration>(const TunnelConfigurationFetchInput&)> issue;
    std::vector<Duration> requestTimes;
};

TEST_F(ConnectFlowTest, AConnectIsRefusedOrEndsEarlyAsItsChecksSay)
{
    const auto tokyo = regionOf(VPNRegionCode::tokyo);
    {
        SCOPED_TRACE("an account operation owns the tunnel");
        // A connect refused for this reason must leave no trace: the shown state stays paused and
        // the stored end is unchanged. The claims are given back at the end, or the connects below
        // would be refused as well. The pause itself stays in force, and the next block expects to
        // see it cleared.
        claimForDeletion();
        const auto end = clocks().wallNow().addingSeconds(60);
        arrangePauseInForce(end);
        testAccess(*controller).arrangeShownState(ConnectionState::paused(end));
        EXPECT_FALSE(runAdvancing(connect(tokyo, {tokyo})));
        EXPECT_EQ(controller->state().kind, ConnectionState::Kind::paused);
        EXPECT_EQ(pauseInForce(), end);
        giveBackClaims();
    }
    {
        SCOPED_TRACE("no device session");
        // Raised beforehand so that leaving the flag alone and lowering it give different results.
        // The generation is read for the same purpose: this refusal comes before the intent moves.
        defaults->set(preferences::manualOnDemandSuppression.key, true);
        const auto generation = testAccess(*controller).run().onDemandIntentGeneration();
        const DeviceSession kept = sessions->session;
        // Only the account is missing, which is enough to make the session incomplete. The request
        // carries no session, so the controller reads this one from the source. The full session
        // is put back before the path cases, which need it.
        sessions->session = {std::nullopt, "dev", "token"};
        EXPECT_FALSE(runAdvancing(controller->connectIfIdle({tokyo, {tokyo}})));
        sessions->session = kept;
        EXPECT_EQ(controller->state(),
                  ConnectionState::error(textOf(VPNControllerError(VPNControllerError::Case::deviceSessionMissing))));
        EXPECT_FALSE(pauseInForce().has_value()) << "the pause was cleared";
        EXPECT_TRUE(testAccess(*controller).run().manualOnDemandSuppression()) << "left as it was";
        EXPECT_EQ(testAccess(*controller).run().onDemandIntentGeneration(), generation);
    }
    // The two statuses are treated differently. An unsatisfied path refuses the connect at once,
    // while a path that requires a connection may come up when one is tried, so the connect goes
    // ahead and must succeed.
    for (const auto status : {NetworkPathStatus::unsatisfied, NetworkPathStatus::requiresConnection}) {
        SCOPED_TRACE(static_cast<int>(status));
        NetworkPath path;
        path.status = status;
        pathMonitor->send(path);
        // One turn of the event loop delivers the path just sent; without it the connect could
        // still judge by the previous one.
        runEventLoopUntil([] { return false; }, 0ms);
        const bool connected = runAdvancing(connect(tokyo, {tokyo}, ordinary()));
        if (status == NetworkPathStatus::unsatisfied) {
            EXPECT_FALSE(connected);
            EXPECT_EQ(controller->state(),
                      ConnectionState::error(textOf(VPNControllerError(VPNControllerError::Case::networkUnavailable))));
        } else {
            EXPECT_TRUE(connected);
            stopTunnel();
        }
    }
}

TEST_F(ConnectFlowTest, WithoutAUsableSharedRegionNothingIsTriedButTheIntentMoved)
{
    // Draining counts as unusable just as offline does, even for the region that was asked for, so
    // the candidate list is empty.
    const auto draining = regionOf(VPNRegionCode::tokyo, NodeStatus::draining);
    const auto offline = regionOf(VPNRegionCode::london, NodeStatus::offline);
    const auto generation = testAccess(*controller).run().onDemandIntentGeneration();
    EXPECT_FALSE(runAdvancing(connect(draining, {draining, offline}, ordinary(), DedicatedIPEgressMode::shared)));
    EXPECT_EQ(controller->state(),
              ConnectionState::error(textOf(VPNControllerError(VPNControllerError::Case::noReachableRegion))));
    // The intent moves by exactly one although no request goes out. This check therefore comes
    // later than the one for the session, which leaves the generation alone.
    EXPECT_EQ(testAccess(*controller).run().onDemandIntentGeneration(), generation + 1);
    EXPECT_FALSE(testAccess(*controller).run().manualOnDemandSuppression());
    EXPECT_TRUE(api->configurationFetches.empty());
}

TEST_F(ConnectFlowTest, APrivateExitTriesTheRequestedRegionAloneWhateverItsStatus)
{
    // The last connect went through the private exit and was taken down again; this one names no exit.
    const auto tokyo = regionOf(VPNRegionCode::tokyo);
    // Sets the exit that the second connect has to remember, since that one passes no mode.
    ASSERT_TRUE(runAdvancing(connect(tokyo, {tokyo}, ordinary(), DedicatedIPEgressMode::privateIP)));
    controller->disconnect();
    // The disconnect is still running when the call returns. The loop gives it up to 100 steps of
    // 100 ms, 10 seconds on the manual clock, and the assertion below catches one that has not
    // ended by then.
    for (int step = 0; step < 100 && controller->connectionCommandInFlight(); ++step) {
        clocks().advance(100ms);
        runEventLoopUntil([] { return false; }, 0ms);
    }
    ASSERT_EQ(controller->state(), ConnectionState::disconnected());
    // Drops the first connect's request so that the count of one below belongs to the second
    // connect alone.
    api->configurationFetches.clear();
    const auto offline = regionOf(VPNRegionCode::tokyo, NodeStatus::offline);
    // Tokyo is offline and missing from the available list. On the shared exit it would be no
    // candidate and London would be tried, so a single request for Tokyo shows that the private
    // exit bypasses the candidate list.
    EXPECT_TRUE(runAdvancing(connect(offline, {regionOf(VPNRegionCode::london)}, ordinary())));
    ASSERT_EQ(api->configurationFetches.size(), 1u);
    EXPECT_EQ(api->configurationFetches.front().egressMode, DedicatedIPEgressMode::privateIP);
    EXPECT_EQ(api->configurationFetches.front().preferredRegion, VPNRegionCode::tokyo);
    EXPECT_EQ(controller->activeRegion()->id, VPNRegionCode::tokyo);
    EXPECT_EQ(controller->activeEgressMode(), DedicatedIPEgressMode::privateIP);
}

TEST_F(ConnectFlowTest, ADedicatedExitWithoutACredentialPairFailsOnceAndIsNotRetried)
{
    const auto tokyo = regionOf(VPNRegionCode::tokyo);
    EXPECT_FALSE(runAdvancing(connect(tokyo, {tokyo}, ordinary(), DedicatedIPEgressMode::dedicated)));
    // The attempt fails before the service is asked. It still counts as a failure of the region
    // and still goes through the clean-up, as the checks below show.
    EXPECT_TRUE(api->configurationFetches.empty());
    EXPECT_EQ(controller->state(),
              ConnectionState::error(textOf(VPNControllerError(VPNControllerError::Case::configurationUnavailable))));
    EXPECT_TRUE(testAccess(*controller).attemptHistory().recentRegionFailures().contains(VPNRegionCode::tokyo));
    EXPECT_TRUE(testAccess(*controller).run().manualOnDemandSuppression()) << "the clean-up raised the flag";
}

TEST_F(ConnectFlowTest, RetryableFailuresUseTheBudgetWalkTheCandidatesAndWaitJitteredBackOffs)
{
    struct Case {
        const char* name;
        bool boost;
        std::vector<std::int64_t> backOffMs;
    };
    // Entry k is the nominal wait between attempt k and attempt k + 1, so the length of the list
    // is the retry budget: three waits make four attempts, and four waits make five.
    const Case cases[] = {{"ordinary", false, {500, 1200, 2500}}, {"restricted", true, {350, 900, 1800, 3600}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        requestTimes.clear();
        api->configurationFetches.clear();
        auto preferences = ordinary();
        preferences.restrictedNetworkBoost = c.boost;
        failEveryRequest(KorvelAPIError::allEndpointsUnavailable());
        const auto tokyo = regionOf(VPNRegionCode::tokyo, NodeStatus::healthy, 10);
        const auto london = regionOf(VPNRegionCode::london, NodeStatus::healthy, 20);
        EXPECT_FALSE(runAdvancing(connect(tokyo, {tokyo, london}, preferences)));

        ASSERT_EQ(api->configurationFetches.size(), c.backOffMs.size() + 1) << "budget + 1 attempts";
        // With two candidates the attempts alternate: 0 goes to Tokyo, 1 to London, 2 to Tokyo
        // again. The attempt number sent to the service starts at 0 and does not restart when the
        // region changes.
        for (std::size_t k = 0; k < api->configurationFetches.size(); ++k) {
            EXPECT_EQ(api->configurationFetches[k].preferredRegion,
                      k % 2 == 0 ? VPNRegionCode::tokyo : VPNRegionCode::london);
            EXPECT_EQ(api->configurationFetches[k].networkProfile->reconnectAttempt, static_cast<std::int64_t>(k));
        }
        for (std::size_t k = 0; k + 1 < requestTimes.size(); ++k) {
            const auto gap = requestTimes[k + 1] - requestTimes[k];
            // The jitter moves a wait by up to 15 percent either way. For 500 ms the gap must lie
            // from 425 to 580 ms, the last 5 ms being allowance on top of 575. The multiplication
            // comes first because the durations are whole milliseconds and 85 / 100 alone would be
            // 0.
            const auto entry = std::chrono::milliseconds(c.backOffMs[k]);
            EXPECT_GE(gap, entry * 85 / 100);
            EXPECT_LE(gap, entry * 115 / 100 + 5ms);
        }
        EXPECT_FALSE(testAccess(*controller).run().automaticRecoveryInProgress());
        EXPECT_FALSE(controller->activeRegion().has_value());
        EXPECT_LE(testAccess(*controller).attemptHistory().recentConnectionFailures().size(), 5u);
        // Failures remembered from this case weigh on the order of candidates and could put London
        // first in the next one, which would break the alternation checked above.
        relaunchController();
    }
}

TEST_F(ConnectFlowTest, TheErrorDecidesTheRetryTheTextAndThePlanHint)
{
    struct Case {
        const char* name;
        KorvelAPIError error;
        std::size_t attempts;
        bool plan;
    };
    // Errors that may pass, such as a 503 or a 500, use the whole budget of four attempts; a
    // refusal or an unreadable answer ends the connect after one. The plan hint belongs to the
    // inactive entitlement alone. Adding a retryable error means expecting 4 here, as the boost is
    // off.
    const Case cases[] = {
        {"inactive plan", KorvelAPIError::requestFailed(402, "EntitlementInactiveError", "", std::nullopt), 1, true},
        {"no available node", KorvelAPIError::requestFailed(503, "no_available_node", "", std::nullopt), 4, false},
        {"refused request", KorvelAPIError::requestFailed(400, "bad_request", "", std::nullopt), 1, false},
        {"service error", KorvelAPIError::requestFailed(500, "oops", "", std::nullopt), 4, false},
        {"invalid response", KorvelAPIError::invalidResponse(), 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api->configurationFetches.clear();
        // A fresh controller carries over neither the plan hint nor the failures of the previous
        // case.
        relaunchController();
        failEveryRequest(c.error);
        // There is one candidate, so retries return to the same region and the number of attempts
        // depends on the error alone.
        const auto tokyo = regionOf(VPNRegionCode::tokyo);
        EXPECT_FALSE(runAdvancing(connect(tokyo, {tokyo}, ordinary())));
        // The preparation asks again after no_available_node by itself; count the attempts by their ids.
        std::set<std::string> attempts;
        for (const auto& fetch : api->configurationFetches)
            attempts.insert(fetch.tunnelAttemptId);
        EXPECT_EQ(attempts.size(), c.attempts);
        EXPECT_EQ(controller->shouldShowPlanForLastError(), c.plan);
        // The state shows the text of the service's own error, also when the retries have run out,
        // and not a general message about giving up.
        EXPECT_EQ(controller->state(), ConnectionState::error(textOf(c.error)));
    }
}

TEST_F(ConnectFlowTest, CancellingDuringTheBackOffEndsTheConnectWithAnError)
{
    failEveryRequest(KorvelAPIError::allEndpointsUnavailable());
    CancellationToken token;
    const auto tokyo = regionOf(VPNRegionCode::tokyo);
    // The token is passed by value, and cancelling the local one below must still reach the
    // running connect, so copies have to share their state.
    Task<bool> task = connect(tokyo, {tokyo}, ordinary(), std::nullopt, token);
    // Both conditions are needed. The request is noted before its failure has been handled, and
    // only the recovery flag shows that the connect has gone on to wait.
    ASSERT_TRUE(runEventLoopUntil(
        [&] { return requestTimes.size() == 1 && testAccess(*controller).run().automaticRecoveryInProgress(); }));
    // The first wait is at least 425 ms, 500 less 15 percent, so after 100 ms the cancellation
    // falls inside it.
    clocks().advance(100ms);
    token.cancel();
    EXPECT_FALSE(runAdvancing(task));
    EXPECT_EQ(requestTimes.size(), 1u) << "no second attempt";
    EXPECT_EQ(controller->state().kind, ConnectionState::Kind::error);
    EXPECT_FALSE(controller->shouldShowPlanForLastError());
    EXPECT_FALSE(testAccess(*controller).run().automaticRecoveryInProgress());
}

// The tunnel of a failed attempt comes up and never proves its data plane. Between attempts the machine stays
// blocked; only a connect that gives up lifts the kill switch, as a user's stop would, after its last tunnel.
TEST_F(ConnectFlowTest, TheKillSwitchBlocksBetweenAttemptsUntilTheConnectGivesUp)
{
    using Kind = RecordingKillSwitchSink::Call::Kind;
    struct Case {
        const char* name;
        int failingAttempts;
        bool connected;
    };
    // The ordinary budget allows four attempts, so with 100 failing ones the data plane is never
    // proved. With two, the third attempt connects.
    const Case cases[] = {{"a later attempt connects", 2, true}, {"every attempt fails", 100, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Hosts, recorded calls and the table are reset so that the counts below see this case
        // alone. The case that connects leaves its tunnel up and its table in place.
        stopTunnelHosts();
        killSwitchSink->calls.clear();
        killSwitchSink->table.reset();
        int attempts = 0;
        api->onFetchConfiguration = [&](const TunnelConfigurationFetchInput& input) {
            // The verdict is set as the configuration is issued, before the tunnel that uses it
            // starts. With two failing attempts, requests 1 and 2 lead to an unproven tunnel and
            // request 3 to a proven one.
            ++attempts;
            auto issuing = issue(input);
            diagnostics.authenticatedDataPlane = attempts > c.failingAttempts;
            return issuing;
        };
        const auto tokyo = regionOf(VPNRegionCode::tokyo);
        EXPECT_EQ(runAdvancing(connect(tokyo, {tokyo}, ordinary())), c.connected) << controller->state().message;
        EXPECT_GT(attempts, 1);

        const auto& calls = killSwitchSink->calls;
        const auto lastApply =
            std::find_if(calls.rbegin(), calls.rend(), [](const auto& call) { return call.kind == Kind::apply; });
        ASSERT_NE(lastApply, calls.rend()) << "the tunnels came up";
        // The reverse range covers the calls made after the last apply. If it holds as many
        // removes as the whole list, none came earlier. For apply, apply, remove both counts are
        // 1; for apply, remove, apply they are 0 and 1, and the check fails.
        EXPECT_EQ(std::count_if(calls.rbegin(), lastApply, [](const auto& call) { return call.kind == Kind::remove; }),
                  std::count_if(calls.begin(), calls.end(), [](const auto& call) { return call.kind == Kind::remove; }))
            << "lifted before the last attempt";
        // Once connected the table must still be in force; after giving up it must be gone, or the
        // machine would stay blocked with no tunnel.
        EXPECT_EQ(killSwitchSink->table.has_value(), c.connected);
        relaunchController();
    }
}

TEST_F(ConnectFlowTest, ASuccessfulConnectEndsRecoveryAndNamesItsRegion)
{
    failEveryRequest(KorvelAPIError::allEndpointsUnavailable());
    int calls = 0;
    // The first request fails and later ones are issued, so the retry moves on to London, the next
    // candidate.
    api->onFetchConfiguration = [&](const TunnelConfigurationFetchInput& input) {
        return ++calls == 1 ? failing(KorvelAPIError::allEndpointsUnavailable()) : issue(input);
    };
    const auto tokyo = regionOf(VPNRegionCode::tokyo, NodeStatus::healthy, 10);
    const auto london = regionOf(VPNRegionCode::london, NodeStatus::healthy, 20);
    EXPECT_TRUE(runAdvancing(connect(tokyo, {tokyo, london}, ordinary())));
    EXPECT_EQ(controller->state(), ConnectionState::connected());
    EXPECT_EQ(controller->activeRegion()->id, VPNRegionCode::london) << "the second attempt's candidate";
    // Success wipes the reasons gathered on the way, so the failure of the first attempt is not
    // reported with a later connect.
    EXPECT_TRUE(testAccess(*controller).attemptHistory().recentConnectionFailures().empty());
    EXPECT_FALSE(testAccess(*controller).run().automaticRecoveryInProgress());
}

// With the boost on, the controller's own budget is 4 retries; the service's standard policy allows 3. The
// service's policy governs the rest of the connect that received it and no later one.
TEST_F(ConnectFlowTest, TheServicesRetryPolicyGovernsOnlyTheConnectThatReceivedIt)
{
    auto boosted = ordinary();
    boosted.restrictedNetworkBoost = true;
    const auto tokyo = regionOf(VPNRegionCode::tokyo);
    // Counts distinct attempt ids instead of requests, because one attempt may ask the service
    // more than once.
    const auto attempts = [&] {
        std::set<std::string> ids;
        for (const auto& fetch : api->configurationFetches)
            ids.insert(fetch.tunnelAttemptId);
        return ids.size();
    };
    struct Case {
        const char* name;
        bool issued;
        std::size_t attempts;
    };
    // The second connect's service never answers, so no policy of its own arrives.
    const Case cases[] = {{"the service's policy, tunnels that never prove", true, 4},
                          {"a later connect, the controller's own", false, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api->configurationFetches.clear();
        relaunchController();
        // For the service's policy to apply, a configuration has to arrive, so in this case the
        // requests succeed and the tunnels fail: 3 retries and the first attempt make 4. In the
        // other case nothing arrives and the controller's 4 retries make 5.
        if (c.issued) {
            api->onFetchConfiguration = issue;
            diagnostics.authenticatedDataPlane = false;
        } else {
            failEveryRequest(KorvelAPIError::allEndpointsUnavailable());
        }
        EXPECT_FALSE(runAdvancing(connect(tokyo, {tokyo}, boosted)));
        EXPECT_EQ(attempts(), c.attempts);
    }
}

// This build's core runs only the standard network's lane; the service here refuses every other ask.
TEST_F(ConnectFlowTest, AFirstLaunchConnectsOnTheStandardLaneAndAChosenBoostIsKept)
{
    // The refusal is an invalid response, which is not retried, so a connect that asks for another
    // mode ends at its first request.
    api->onFetchConfiguration = [this](const TunnelConfigurationFetchInput& input) {
        if (!input.networkProfile || input.networkProfile->mode != "standard")
            return failing(KorvelAPIError::invalidResponse());
        return issue(input);
    };
    const auto tokyo = regionOf(VPNRegionCode::tokyo);
    const struct {
        const char* name;
        std::optional<bool> stored;
        const char* mode;
        bool connects;
    } cases[] = {
        {"empty preferences", std::nullopt, "standard", true},
        {"boost turned off", false, "standard", true},
        {"boost chosen", true, "restricted", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api->configurationFetches.clear();
        // An absent key and a stored false are separate cases: both must lead to the standard
        // mode, but only the first must still be absent afterwards. The connect below passes no
        // preferences, so the controller reads what is stored here.
        if (c.stored)
            defaults->set(preferences::restrictedNetworkBoost.key, *c.stored);
        else
            defaults->removeObject(preferences::restrictedNetworkBoost.key);
        EXPECT_EQ(runAdvancing(connect(tokyo, {tokyo})), c.connects);
        ASSERT_FALSE(api->configurationFetches.empty());
        EXPECT_EQ(api->configurationFetches.front().networkProfile->mode, c.mode);
        // Compares presence only: a connect must not write a default for a choice that was never
        // made, nor remove one that was.
        EXPECT_EQ(defaults->object(preferences::restrictedNetworkBoost.key).has_value(), c.stored.has_value())
            << "the choice is left as the person made it";
        if (c.connects) {
            EXPECT_EQ(controller->state(), ConnectionState::connected());
            stopTunnel();
        }
    }
}

} // namespace
