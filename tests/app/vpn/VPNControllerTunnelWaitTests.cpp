#include "app/copy/AppCopy.h"
#include "app/vpn/CustomerFacingErrorMessage.h"
#include "app/vpn/ProfileStore.h"
#include "app/vpn/TunnelLeaseLedger.h"
#include "app/vpn/TunnelRun.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/MainThreadExecutor.h"
#include "platform/testing/ManualClocks.h"
#include "platform/testing/MemoryDefaults.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include "tests/app/vpn/RunStateFakes.h"

#include <QObject>

#include <gtest/gtest.h>

#include <functional>

using namespace korvel;
using namespace korvel::platform;
using namespace std::chrono_literals;

namespace {

// A VPN service whose one profile shows the status a script gives for the time since the wait began.
class ScriptedVPNService : public VPNService {
public:
    ScriptedVPNService() : VPNService("com.korvel.vpn.macos") {}

    std::function<VPNStatus(Duration)> script;
    Duration start{};
    // What the host told of the last start's failure.
    std::exception_ptr failure;
    std::exception_ptr startFailureOf(const std::string&) const override { return failure; }

    Task<std::vector<VPNProfile>> loadProfiles() override { co_return std::vector<VPNProfile>{}; }
    Task<std::string> saveProfile(VPNProfile) override { co_return std::string("p"); }
    Task<void> removeProfile(std::string) override { co_return; }
    VPNStatus statusOf(const std::string&) const override { return script(Clocks::shared().continuousNow() - start); }
    std::optional<Date> connectedDateOf(const std::string&) const override { return std::nullopt; }
    void startTunnel(const std::string&, std::optional<ProviderOptions>) override {}
    void stopTunnel(const std::string&, ProviderStopReason, TunnelStopKind) override {}
    void sendMessage(const std::string&, Bytes, std::function<void(std::optional<Bytes>)>) override {}
};

class TunnelWaitTest : public ManualClocksTest {
protected:
    enum class Wait { stop, connect };
    enum class Outcome { reached, timedOut, interrupted };

    // Runs the wait under virtual time in steps of 10 ms; gives its outcome and when it came.
    std::pair<Outcome, Duration> run(Wait wait, double timeout, std::function<VPNStatus(Duration)> script)
    {
        service->script = std::move(script);
        service->start = clocks().continuousNow();
        auto connection = std::make_shared<TunnelProviderSession>(service, "p");
        auto task = wait == Wait::stop ? profiles.waitForTunnelToStop(connection, timeout)
                                       : profiles.waitForTunnelToConnect(connection, timeout);
        auto outcome = std::make_shared<std::optional<Outcome>>();
        auto watcher = [](Task<void>& waited, std::shared_ptr<std::optional<Outcome>> into) -> Task<void> {
            try {
                co_await waited;
                *into = Outcome::reached;
            } catch (const VPNControllerError& error) {
                *into = error.kind() == VPNControllerError::Case::connectionTimedOut ? Outcome::timedOut
                                                                                     : Outcome::interrupted;
            }
        }(task, outcome);
        for (int step = 0; step < 3000 && !*outcome; ++step) {
            MainThreadExecutor::shared().runPending();
            if (*outcome)
                break;
            clocks().advance(10ms);
            MainThreadExecutor::shared().runPending();
        }
        EXPECT_TRUE(outcome->has_value()) << "the wait never ended";
        return {outcome->value_or(Outcome::reached), clocks().continuousNow() - service->start};
    }

    std::shared_ptr<ScriptedVPNService> service = std::make_shared<ScriptedVPNService>();
    // The profile store on its own, over the scripted service and a run of its own.
    std::shared_ptr<MemoryDefaults> defaults = std::make_shared<MemoryDefaults>();
    FakeConnectionBoard board;
    QObject queueOwner;
    TunnelLeaseLedger ledger{
        &queueOwner, ReviewSafeWireGuardIdentityStore::shared(), [](const TunnelLeaseJournalRecord&) {
            return DirectPendingRevocationQueue::Operation([](CancellationToken) -> Task<void> { co_return; });
        }};
    TunnelRun tunnelRun{*defaults, board.connectionCommandInFlight, board.accountLifecycleTunnelOwner, ledger};
    ProfileStore profiles{service,
                          *defaults,
                          std::make_shared<KorvelCredentialStore>(KorvelCredentialStore::defaultService,
                                                                  KorvelCredentialStore::keychain().accessibility()),
                          tunnelRun,
                          nullptr,
                          [](const std::shared_ptr<VPNManager>&) {}};
};

// A status that holds until a moment, then another.
std::function<VPNStatus(Duration)> until(Duration moment, VPNStatus before, VPNStatus after)
{
    return [=](Duration elapsed) { return elapsed < moment ? before : after; };
}

std::function<VPNStatus(Duration)> always(VPNStatus status)
{
    return [=](Duration) { return status; };
}

TEST_F(TunnelWaitTest, WaitsEndAsTheStatusAndTheirClocksSay)
{
    struct Case {
        const char* name;
        Wait wait;
        double timeout;
        std::function<VPNStatus(Duration)> script;
        Outcome outcome;
        Duration at;
    };
    const Case cases[] = {
        {"stop: already down", Wait::stop, 8, always(VPNStatus::disconnected), Outcome::reached, 0ms},
        {"stop: invalid counts as down", Wait::stop, 8, always(VPNStatus::invalid), Outcome::reached, 0ms},
        {"stop: down after a while", Wait::stop, 8, until(350ms, VPNStatus::disconnecting, VPNStatus::disconnected),
         Outcome::reached, 400ms},
        {"stop: stays up", Wait::stop, 8, always(VPNStatus::connected), Outcome::timedOut, 8000ms},
        {"connect: the old down status first", Wait::connect, 15,
         [](Duration e) {
             return e < 1000ms ? VPNStatus::disconnected : e < 2000ms ? VPNStatus::connecting : VPNStatus::connected;
         },
         Outcome::reached, 2100ms},
        {"connect: reasserting, then up", Wait::connect, 15, until(300ms, VPNStatus::reasserting, VPNStatus::connected),
         Outcome::reached, 300ms},
        {"connect: never leaves down", Wait::connect, 15, always(VPNStatus::disconnected), Outcome::interrupted,
         1500ms},
        {"connect: down again after connecting", Wait::connect, 15,
         until(500ms, VPNStatus::connecting, VPNStatus::disconnected), Outcome::interrupted, 600ms},
        {"connect: disconnecting", Wait::connect, 15, always(VPNStatus::disconnecting), Outcome::interrupted, 0ms},
        {"connect: an unknown status", Wait::connect, 15, always(static_cast<VPNStatus>(9)), Outcome::interrupted, 0ms},
        {"connect: stays connecting", Wait::connect, 15, always(VPNStatus::connecting), Outcome::timedOut, 15000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [outcome, at] = run(c.wait, c.timeout, c.script);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(at), c.at);
    }
}

// A start the host refused ends the wait with the host's reason, which the window shows, not as a drop; a
// status that is not yet down does not look at it.
TEST_F(TunnelWaitTest, AStartTheHostRefusedEndsTheWaitWithItsReason)
{
    service->failure = std::make_exception_ptr(
        VPNConnectionError(VPNConnectionError::Case::coreChanged, "core: expected sha256 aa, found bb"));
    service->script = until(300ms, VPNStatus::connecting, VPNStatus::disconnected);
    service->start = clocks().continuousNow();
    auto task = profiles.waitForTunnelToConnect(std::make_shared<TunnelProviderSession>(service, "p"), 15);
    auto outcome = std::make_shared<testdetail::Outcome<void>>();
    auto collector = testdetail::collect(task, outcome);
    for (int step = 0; step < 100 && !outcome->done; ++step) {
        MainThreadExecutor::shared().runPending();
        if (!outcome->done)
            clocks().advance(10ms);
        MainThreadExecutor::shared().runPending();
    }
    ASSERT_TRUE(outcome->done);
    EXPECT_GE(clocks().continuousNow() - service->start, 300ms);
    ASSERT_TRUE(outcome->error);
    try {
        std::rethrow_exception(outcome->error);
    } catch (const VPNConnectionError& error) {
        EXPECT_EQ(error.kind, VPNConnectionError::Case::coreChanged);
        EXPECT_EQ(customerFacingErrorText(outcome->error), std::string(AppCopy::current().connectionCoreChanged));
    } catch (...) {
        ADD_FAILURE() << "the wait did not end with the host's reason";
    }
}

TEST_F(TunnelWaitTest, ACancelledWaitEndsWithTheCancellation)
{
    service->script = always(VPNStatus::connected);
    service->start = clocks().continuousNow();
    CancellationToken token;
    auto task = profiles.waitForTunnelToStop(std::make_shared<TunnelProviderSession>(service, "p"), 8, token);
    token.cancel();
    EXPECT_THROW(runUntilDone(task), CancellationError);
}

// The host posts each status as it comes: a wait looks again at once instead of at the end of its pause (and
// with that turned off, as the benchmark compares, at the end of the pause as before). A repeated status that
// changes nothing only brings one more look.
TEST_F(TunnelWaitTest, APostedStatusIsLookedAtWhenItComes)
{
    struct Case {
        const char* name;
        Wait wait;
        bool early;
        VPNStatus before, after;
        Duration at;
    };
    const Case cases[] = {
        {"connect: looked at when posted", Wait::connect, true, VPNStatus::connecting, VPNStatus::connected, 40ms},
        {"connect: at the next look", Wait::connect, false, VPNStatus::connecting, VPNStatus::connected, 150ms},
        {"stop: looked at when posted", Wait::stop, true, VPNStatus::disconnecting, VPNStatus::disconnected, 40ms},
        {"stop: at the next look", Wait::stop, false, VPNStatus::disconnecting, VPNStatus::disconnected, 100ms},
    };
    struct Restore {
        ~Restore() { TunnelStatusWait::setEndsOnStatusChange(true); }
    } restore;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TunnelStatusWait::setEndsOnStatusChange(c.early);
        service->script = until(40ms, c.before, c.after);
        service->start = clocks().continuousNow();
        auto connection = std::make_shared<TunnelProviderSession>(service, "p");
        auto task = c.wait == Wait::stop ? profiles.waitForTunnelToStop(connection, 8)
                                         : profiles.waitForTunnelToConnect(connection, 15);
        auto outcome = std::make_shared<testdetail::Outcome<void>>();
        auto collector = testdetail::collect(task, outcome);
        std::optional<Duration> endedAt;
        for (int step = 0; step < 100 && !endedAt; ++step) {
            MainThreadExecutor::shared().runPending();
            const auto elapsed = clocks().continuousNow() - service->start;
            if (elapsed == 20ms || elapsed == 40ms)
                emit connection->statusDidChange();
            MainThreadExecutor::shared().runPending();
            if (outcome->done)
                endedAt = elapsed;
            else
                clocks().advance(10ms);
        }
        ASSERT_TRUE(endedAt) << "the wait never ended";
        EXPECT_FALSE(outcome->error);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*endedAt), c.at);
        // Nothing of the pause is left waiting on the clock.
        EXPECT_EQ(clocks().pendingSleepers(), 0u);
    }
}

// A pause that a status would end still ends with the caller's cancellation, not as an early end.
TEST_F(TunnelWaitTest, ACancelledPauseEndsWithTheCancellation)
{
    auto connection = std::make_shared<TunnelProviderSession>(service, "p");
    CancellationToken token;
    auto pause = pauseUntilStatusChange(connection, 150ms, ClockKind::continuous, token);
    MainThreadExecutor::shared().runPending();
    token.cancel();
    emit connection->statusDidChange();
    EXPECT_THROW(runUntilDone(pause), CancellationError);
    EXPECT_EQ(clocks().pendingSleepers(), 0u);
}

} // namespace
