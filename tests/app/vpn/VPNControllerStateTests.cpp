/*
 * Tests the states a controller shows and two parts behind it: the pause's mapping from a system
 * status to a connection state, and the single outcome of a message sent to the tunnel's provider.
 * The fixture puts the controller over in-memory stores, an in-process VPN service and manual
 * clocks. A message goes through the profile store to the installed profile's connection and on to
 * a scripted provider, whose hook decides the reply. Hooks are copied when a provider is launched,
 * so a case sets them before it starts a tunnel or sends a message.
 */
#include "app/vpn/VPNControllerError.h"
#include "tests/app/vpn/TunnelRoomsTestSupport.h"
#include "tests/app/vpn/VPNControllerTestSupport.h"

#include <gtest/gtest.h>

#include <type_traits>

using namespace korvel;
using namespace korvel::platform;
using namespace std::chrono_literals;

namespace {

using VPNControllerStateTest = VPNControllerFixture;
// The pause's mapping of a status and the profile store's messages, built from their rooms.
class PauseSchedulePartTest : public WithTunnelRooms<VPNControllerFixture> {};
class ProviderMessageOutcomeTest : public WithTunnelRooms<VPNControllerFixture> {};

// Everyone reads the published state; only the controller sets it.
template <class Member, class Value> constexpr bool settableFromOutside = std::is_assignable_v<Member&, Value>;
// decltype names the member's declared type, so these lines ask at compile time whether an
// assignment from outside would compile. A member that becomes writable breaks the build before a
// case runs.
static_assert(!settableFromOutside<decltype(VPNController::state), ConnectionState>);
static_assert(!settableFromOutside<decltype(VPNController::shouldShowPlanForLastError), bool>);
static_assert(!settableFromOutside<decltype(VPNController::runtimeSnapshot), std::optional<TunnelRuntimeSnapshot>>);
static_assert(!settableFromOutside<decltype(VPNController::activeRegion), std::optional<VPNRegion>>);
static_assert(!settableFromOutside<decltype(VPNController::activeEgressMode), DedicatedIPEgressMode>);
static_assert(!settableFromOutside<decltype(VPNController::connectionCommandInFlight), bool>);
static_assert(!settableFromOutside<decltype(VPNController::accountLifecycleTunnelOwner),
                                   std::optional<AccountLifecycleTunnelOwner>>);
static_assert(!settableFromOutside<decltype(VPNController::protectionPreferenceRepairPending), bool>);
// The counterpart shows that the trait can be true: Published<bool> accepts a bool, so the
// refusals above come from the controller's member types and not from a trait that says no to
// everything.
static_assert(settableFromOutside<Published<bool>, bool>);

TEST_F(VPNControllerStateTest, AFreshControllerIsIdleAndStartsThePathObserver)
{
    EXPECT_EQ(controller->state(), ConnectionState::disconnected());
    EXPECT_FALSE(controller->activeRegion().has_value());
    EXPECT_EQ(controller->activeEgressMode(), DedicatedIPEgressMode::shared);
    EXPECT_FALSE(controller->connectionCommandInFlight());
    EXPECT_FALSE(controller->accountLifecycleTunnelOwner().has_value());
    EXPECT_TRUE(pathMonitor->isStarted());
    EXPECT_TRUE(pathObserver->isStarted());
}

TEST_F(VPNControllerStateTest, ConnectionStatesCompareByCaseAndPayload)
{
    const auto now = Date::fromUnixSeconds(1'800'000'000);
    EXPECT_NE(ConnectionState::paused(now), ConnectionState::paused(now.addingSeconds(1)));
    EXPECT_EQ(ConnectionState::paused(now), ConnectionState::paused(now));
    EXPECT_NE(ConnectionState::error("a"), ConnectionState::error("b"));
    EXPECT_EQ(ConnectionState::connecting(), ConnectionState::connecting());
    EXPECT_NE(ConnectionState::connecting(), ConnectionState::connected());
}

TEST_F(PauseSchedulePartTest, StatusesMapToStatesWithAPauseOnlyWhileItLasts)
{
    EXPECT_EQ(pause.connectionState(VPNStatus::disconnecting), ConnectionState::disconnecting());
    EXPECT_EQ(pause.connectionState(VPNStatus::reasserting), ConnectionState::connecting());
    // A connected status alone is shown as connecting; a caller cannot take the connected state
    // from this mapping.
    EXPECT_EQ(pause.connectionState(VPNStatus::connected), ConnectionState::connecting());
    EXPECT_EQ(pause.connectionState(static_cast<VPNStatus>(42)), ConnectionState::disconnected());
    const auto end = clocks().wallNow().addingSeconds(60);
    const auto before = clocks().wallNow();
    defaults->set(preferences::pausedUntil.key, end.timeIntervalSince1970());
    ASSERT_EQ(pause.resumeStored(), end);
    EXPECT_EQ(pause.connectionState(VPNStatus::invalid), ConnectionState::paused(end));
    clocks().setWallNow(end);
    EXPECT_EQ(pause.connectionState(VPNStatus::disconnected), ConnectionState::disconnected())
        << "a pause that ends now is over";
    // Back before its end: only the clear ends the pause now.
    clocks().setWallNow(before);
    pause.clear();
    EXPECT_EQ(pause.connectionState(VPNStatus::disconnected), ConnectionState::disconnected());
    // The stored end must go too, or resumeStored would find it again at the next launch.
    EXPECT_FALSE(defaults->object(preferences::pausedUntil.key).has_value());
}

TEST_F(ProviderMessageOutcomeTest, AProviderMessageHasExactlyOneOutcome)
{
    enum class Answer { reply, noData, never, late };
    struct Case {
        Answer answer;
        double timeout;
        bool fails;
        // The virtual time to the outcome. The limit of 0.0 seconds ends after 100 ms, so a limit
        // of zero still leaves a short wait for a reply.
        Duration endsAfter;
    };
    // Which failure it was (no data, the time limit) is the reply gate's to tell; callers see one kind.
    const std::vector<Case> cases{
        {Answer::reply, 3.0, false, 0ms},  {Answer::noData, 3.0, true, 0ms}, {Answer::never, 3.0, true, 3s},
        {Answer::never, 0.0, true, 100ms}, {Answer::late, 1.0, true, 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        std::vector<platform::PacketTunnelProvider::MessageCompletion> held;
        // The hook holds references to this round's locals, and the provider copies it at launch.
        // It therefore has to be set before the tunnel starts, and the tunnel is stopped at the
        // end of the round.
        providerMessage = [&](const Bytes& message, platform::PacketTunnelProvider::MessageCompletion done) {
            switch (c.answer) {
            case Answer::reply:
                done(message);
                break;
            case Answer::noData:
                done(std::nullopt);
                break;
            case Answer::never:
            case Answer::late:
                held.push_back(std::move(done));
                break;
            }
        };
        providers.clear();
        // The qualified name picks the controller fixture's own helper even if the wrapper class
        // declares one of the same name.
        auto installed = VPNControllerFixture::runningTunnel();
        const auto start = clocks().continuousNow();
        auto exchange = profiles.exchangeProviderMessage(installed->connection(), Bytes{'h', 'i'}, c.timeout);
        // A held answer must be in place before the clock moves: held.front() below needs it, and
        // the time limit is to run out on a message that was delivered. The other two answers meet
        // the condition from the start.
        ASSERT_TRUE(runEventLoopUntil(
            [&] { return held.size() == 1 || c.answer == Answer::reply || c.answer == Answer::noData; }));
        clocks().advance(c.endsAfter);
        // The clock already stands at the limit of 1 second, so this reply comes too late and must
        // not turn the failure into a success.
        if (c.answer == Answer::late)
            held.front()(Bytes{'x'});
        try {
            const auto reply = runUntilDone(exchange);
            EXPECT_FALSE(c.fails);
            EXPECT_EQ(reply, (Bytes{'h', 'i'}));
        } catch (const VPNControllerError& failure) {
            EXPECT_TRUE(c.fails);
            EXPECT_EQ(failure.kind(), VPNControllerError::Case::runtimeDiagnosticsUnavailable);
        }
        EXPECT_EQ(clocks().continuousNow() - start, c.endsAfter);
        installed->connection()->stopVPNTunnel();
        runEventLoopUntil([&] { return installed->connection()->status() == VPNStatus::disconnected; });
    }
}

TEST_F(ProviderMessageOutcomeTest, AMessageWithoutAConnectionFailsAndOneToAStoppedTunnelIsAnswered)
{
    try {
        runUntilDone(profiles.exchangeProviderMessage(nullptr, Bytes{1}, 3.0));
        ADD_FAILURE() << "sent without a connection";
    } catch (const VPNControllerError& failure) {
        EXPECT_EQ(failure.kind(), VPNControllerError::Case::runtimeDiagnosticsUnavailable);
    }
    EXPECT_EQ(clocks().pendingSleepers(), 0u) << "no time-out waits for a message that was never sent";
    // The service launches the provider of a tunnel that is down for the message alone.
    providerMessage = [](const Bytes& message, platform::PacketTunnelProvider::MessageCompletion completion) {
        // The reply differs from the message, so getting 2 back shows that 1 arrived unchanged and
        // that the provider answered it.
        completion(message == Bytes{1} ? std::optional(Bytes{2}) : std::nullopt);
    };
    auto installed = installProfile();
    EXPECT_EQ(runUntilDone(profiles.exchangeProviderMessage(installed->connection(), Bytes{1}, 3.0)), Bytes{2});
    // The provider ran for the message, yet the tunnel was not brought up by it.
    EXPECT_EQ(installed->connection()->status(), platform::VPNStatus::disconnected);
}

} // namespace
