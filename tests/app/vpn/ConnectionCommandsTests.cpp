/*
 * Runs the connect, pause and disconnect commands against a real controller and checks which of
 * them may act in which state. The tests bring the controller into a state through the host's
 * helpers, which hold the tunnel at a system status, claim it for another owner or take the
 * command lock. That state outlives a table row, so the loops release what the row before left
 * behind. A refused command shows in what stays the same: the state, the busy flag, the stored
 * pause and the list of configuration fetches.
 */
#include "app/shell/ConnectionCommands.h"
#include "tests/app/vpn/TunnelStartTestSupport.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace std::chrono_literals;

namespace {

// The tray panel's and the window menu's connection commands on a real controller, over a host that runs and
// proves the tunnel a connect asks for.
class ConnectionCommandsTest : public TunnelStartHost {
protected:
    // Connected by the connect command, with nothing else left holding the tunnel; its requests are forgotten.
    void connected()
    {
        const auto with = context();
        sessionIs(with);
        connectTo(with);
        // Drops the fetches this connect made, so that a later check for an empty list sees only
        // those of the command under test.
        api->configurationFetches.clear();
    }

    // Replaces the stored session although it is const, since the write goes through a pointer.
    // With false the session is default-constructed, and a connect with it ends in an error.
    ConnectRequest inputs(bool withSession = true) const
    {
        const VPNRegion tokyo(VPNRegionCode::tokyo, "Tokyo", "JP", NodeStatus::healthy, 20, 4, 4);
        sessions->session = withSession ? DeviceSession{"acct", "device", "token"} : DeviceSession{};
        return {tokyo, {tokyo}};
    }
};

TEST_F(ConnectionCommandsTest, EnablementByStateAndTheBusyFlag)
{
    using K = ConnectionState::Kind;
    struct Row {
        K shown;
        std::function<void()> arrange;
        bool connect, pause, disconnect;
    };
    // Paused is the one state that allows both connect and disconnect; connecting and
    // disconnecting allow no command.
    const Row rows[] = {
        {K::paused,
         [this] {
             connected();
             pauseFromCommand(*controller, 60, inputs());
             settleCommand();
         },
         true, false, true},
        {K::error, [this] { arrangeRefusedForAnInactivePlan(); }, true, false, false},
        {K::disconnected, [] {}, true, false, false},
        {K::connecting, [this] { systemHoldsTunnelAt(platform::VPNStatus::connecting); }, false, false, false},
        {K::connected, [this] { connected(); }, false, true, true},
        {K::disconnecting, [this] { systemHoldsTunnelAt(platform::VPNStatus::disconnecting); }, false, false, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.shown));
        // The row before ended with the lock held, and with it all three predicates would be
        // false.
        anotherCommandHoldsTheLock(false);
        releaseHeldTunnel();
        // The disconnected row arranges nothing and relies on this: the error row before it leaves
        // another state, and this direct call brings it back even though canDisconnect is false
        // there.
        if (controller->state() != ConnectionState::disconnected()) {
            controller->disconnect();
            settleCommand();
        }
        row.arrange();
        ASSERT_EQ(controller->state().kind, row.shown);
        EXPECT_EQ(canConnect(*controller), row.connect);
        EXPECT_EQ(canPause(*controller), row.pause);
        EXPECT_EQ(canDisconnect(*controller), row.disconnect);
        // The lock overrides the state: the connected row allowed pause and disconnect a moment
        // ago and must now refuse both.
        anotherCommandHoldsTheLock(true);
        EXPECT_FALSE(canConnect(*controller) || canPause(*controller) || canDisconnect(*controller));
    }
    anotherCommandHoldsTheLock(false);
}

// The one connect entry every screen and the start-up use.
TEST_F(ConnectionCommandsTest, AConnectThatMayNotRunDoesNothingSilently)
{
    struct Case {
        const char* name;
        std::function<void(VPNController&)> arrange;
    };
    const Case cases[] = {
        {"an account switch owns the tunnel", [this](VPNController&) { claimForSwitch(); }},
        {"a deletion owns the tunnel", [this](VPNController&) { claimForDeletion(); }},
        {"another command holds the lock", [this](VPNController&) { anotherCommandHoldsTheLock(true); }},
        {"disconnecting", [this](VPNController&) { systemHoldsTunnelAt(platform::VPNStatus::disconnecting); }},
        {"connecting", [this](VPNController&) { systemHoldsTunnelAt(platform::VPNStatus::connecting); }},
        {"connected", [this](VPNController&) { connected(); }},
        // Last: nothing here retires the lease again.
        {"a legacy retirement is pending", [this](VPNController&) { leaveLegacyRetirementPending(); }},
    };
    for (const auto& c : cases) {
        // No case undoes itself. After the connected case, for example, this release has to bring
        // the controller back to disconnected, which the next line insists on.
        releaseHeldTunnel();
        ASSERT_EQ(controller->state(), ConnectionState::disconnected()) << c.name;
        // A claim or lock left from an earlier case would refuse the connect by itself and hide
        // whether the current case does.
        giveBackClaims();
        anotherCommandHoldsTheLock(false);
        c.arrange(*controller);
        // Both snapshots come after the arrangement, which may change them itself; the refused
        // connect must leave even another command's lock as it found it.
        const ConnectionState before = controller->state();
        const bool lockedBefore = controller->connectionCommandInFlight();
        // Makes sure the case really stands in the way, so that the refusal below has a cause.
        EXPECT_FALSE(controller->mayTakeTunnel() && before.isIdle()) << c.name;
        EXPECT_FALSE(runUntilDone(controller->connectIfIdle(inputs()))) << c.name;
        EXPECT_EQ(controller->state(), before) << c.name;
        EXPECT_EQ(controller->connectionCommandInFlight(), lockedBefore) << c.name;
        EXPECT_TRUE(api->configurationFetches.empty()) << c.name;
    }
    anotherCommandHoldsTheLock(false);
}

TEST_F(ConnectionCommandsTest, AConnectHoldsTheBusyFlagOnlyWhileItsConnectRuns)
{
    std::vector<bool> flags;
    // Declared after flags and so destroyed first, which ends the connection before the vector its
    // lambda writes to is gone.
    QObject observer;
    QObject::connect(controller.get(), &ObservableObject::didChange, &observer, [&](const QString& property) {
        if (property == "connectionCommandInFlight")
            flags.push_back(controller->connectionCommandInFlight());
    });
    // Without a device session the connect ends in an error; the flag still comes down.
    EXPECT_FALSE(runUntilDone(controller->connectIfIdle(inputs(false))));
    // front() and back() need at least one entry. The first change must raise the flag and the
    // last must lower it; changes in between are not pinned.
    ASSERT_FALSE(flags.empty());
    EXPECT_TRUE(flags.front());
    EXPECT_FALSE(flags.back());
    EXPECT_FALSE(controller->connectionCommandInFlight());
}

TEST_F(ConnectionCommandsTest, APauseCommandActsOnlyWhileConnectedAndIdle)
{
    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"disconnected", [] {}},
        {"connecting", [this] { systemHoldsTunnelAt(platform::VPNStatus::connecting); }},
        {"after an error", [this] { arrangeRefusedForAnInactivePlan(); }},
    };
    for (const auto& c : cases) {
        releaseHeldTunnel();
        c.arrange();
        const auto state = controller->state();
        pauseFromCommand(*controller, 5, inputs());
        EXPECT_EQ(controller->state(), state) << c.name;
        // A refused pause must not store an end time either, which the state alone would not show.
        EXPECT_FALSE(defaults->object(preferences::pausedUntil.key)) << c.name;
    }
    releaseHeldTunnel();
    connected();
    // With the tunnel connected, the lock is the only thing arranged here that can refuse the
    // pause.
    anotherCommandHoldsTheLock(true);
    pauseFromCommand(*controller, 30, inputs());
    EXPECT_EQ(controller->state(), ConnectionState::connected());
    EXPECT_FALSE(defaults->object(preferences::pausedUntil.key));
    anotherCommandHoldsTheLock(false);
}

} // namespace
