/*
 * Checks that a connect, a resumed pause, a launch and a protection change each run under the
 * session the source holds at their start. Each case connects under one session, makes the service
 * refuse further configurations, renews the session in the source and starts its command. The
 * configuration requests recorded after that must all carry the renewed token.
 */
#include "shared/credentials/PreferenceList.h"
#include "shared/models/KorvelAPIError.h"
#include "tests/app/vpn/TunnelStartTestSupport.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace std::chrono_literals;

namespace korvel {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// DeviceSession. A missing part prints as a dash.
void PrintTo(const DeviceSession& session, std::ostream* out)
{
    *out << session.accountId.value_or("-") << " " << session.deviceId.value_or("-") << " "
         << session.sessionToken.value_or("-");
}
} // namespace korvel

namespace {

// Every command that connects reads its session from the controller's session source when it starts; no
// request carries one. The service refuses each configuration request, so the requests show the session each
// command ran under.
class SessionSourceTest : public TunnelStartTest {
protected:
    void connectedWith(const DeviceSession& session)
    {
        sessions->session = session;
        // The connect has to succeed before the refusing handler is set, and its own requests are
        // cleared last, so only those of the command under test remain.
        ASSERT_NO_FATAL_FAILURE(connectTo(context()));
        api->onFetchConfiguration = [](const TunnelConfigurationFetchInput&) -> Task<TunnelConfiguration> {
            throw KorvelAPIError::invalidResponse();
        };
        api->configurationFetches.clear();
    }

    // Until no command holds the lock, then until nothing else runs on the virtual clock.
    void settle()
    {
        // At most 300 steps of 100 ms, 30 s of virtual time; a lock still held then ends the wait
        // without a failure.
        for (int step = 0; step < 300 && controller->connectionCommandInFlight(); ++step) {
            clocks().advance(100ms);
            runEventLoopUntil([] { return false; }, 0ms);
        }
        drainEventLoop();
    }

    std::vector<DeviceSession> sessionsSent() const
    {
        std::vector<DeviceSession> out;
        for (const auto& fetch : api->configurationFetches)
            out.push_back({fetch.accountId, fetch.deviceId, fetch.sessionToken});
        return out;
    }

    // Differs from renewed in the token alone, so a mismatch means a stale token.
    const DeviceSession first{"acct_0123456789", "dev_0123", "ks_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG"};
    // The same device after the store renewed its session.
    const DeviceSession renewed{"acct_0123456789", "dev_0123", "ks_9876543210zyxwvutsrqponmlkjihgfedcbaZYXWVUT"};
    const VPNRegion tokyo = context().region;
};

TEST_F(SessionSourceTest, EachConnectRunsUnderTheSessionTheSourceHasWhenItStarts)
{
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"a connect",
         [this] {
             controller->disconnect();
             settle();
             api->configurationFetches.clear();
             sessions->session = renewed;
             runAdvancing(controller->connectIfIdle({tokyo, {tokyo}}));
         }},
        {"the end of a pause",
         [this] {
             // The session is renewed only once the pause has begun, and 61 s takes the clock past
             // its 60 s end.
             controller->pause(60, {tokyo, {tokyo}});
             settle();
             sessions->session = renewed;
             clocks().advance(61s);
             settle();
         }},
        {"a launch after its pause ended",
         [this] {
             controller->disconnect();
             settle();
             api->configurationFetches.clear();
             // A pause end stored as 60 s ago, in seconds since 1970, so the launch finds the
             // pause over.
             defaults->set(preferences::pausedUntil.key, clocks().wallNow().timeIntervalSince1970() - 60);
             sessions->session = renewed;
             EXPECT_TRUE(runAdvancing(controller->connectAtLaunch({tokyo, {tokyo}})));
         }},
        {"the reconnect of a protection change",
         [this] {
             sessions->session = renewed;
             runAdvancing(controller->applyProtectionSettings(true, tokyo, {tokyo}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        retireController();
        controller = makeController();
        resetKeychain();
        ASSERT_NO_FATAL_FAILURE(connectedWith(first));
        c.run();
        settle();
        const auto sent = sessionsSent();
        // Without a request the loop below would check nothing and pass.
        ASSERT_FALSE(sent.empty());
        for (const auto& session : sent)
            EXPECT_EQ(session, renewed);
    }
}

} // namespace
