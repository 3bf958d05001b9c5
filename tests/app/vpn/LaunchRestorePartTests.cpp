#include "app/copy/AppCopy.h"
#include "app/vpn/LaunchRestore.h"
#include "app/vpn/ProtectionPreferenceRepairJournal.h"
#include "app/vpn/ProtectionPreferenceWork.h"
#include "app/vpn/TunnelStatusFollower.h"
#include "shared/credentials/PreferenceList.h"
#include "tests/app/vpn/PartRoomsTestSupport.h"

#include <QObject>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace korvel;

namespace {

// The launch restore built on its own: a run, a ledger, its revocations, its stops, an attempt and a status follower
// and the protection work of their own, over fakes of the tunnel host's profiles and the published state. The
// installed profile is one of the fixture's service, its tunnel down.
class LaunchRestorePartTest : public PartRoomsTest {
protected:
    LaunchRestorePartTest()
    {
        profiles.installed = installProfile();
        run.adopted(profiles.installed);
    }

    // Runs a whole restore while a preference operation holds the lock, so its repair waits: `duringRepair` runs
    // then. True when the restore asked for the repair.
    bool restore(const std::function<void()>& duringRepair = [] {})
    {
        runUntilDone(protection.lock().acquire());
        auto restoring = launch.run();
        const bool asked = advanceUntil(
            clocks(), [&] { return protection.lock().waiterCount() == 1; }, std::chrono::seconds(60));
        duringRepair();
        protection.lock().release();
        runAdvancing(restoring);
        return asked;
    }

    ProtectionPreferenceWork protection{run, profiles, credentials, board.protectionPreferenceRepairPending};
    TunnelStatusFollower follower{
        run, ledger, history, attempt, profiles, stops, connected, pause, board.publication()};
    LaunchRestore launch{run,       ledger, revocation,          follower,  attempt, profiles, stops,
                         connected, pause,  board.publication(), protection};
};

// After the protection repair's wait the restore goes on only while nothing else took the tunnel: a command that
// holds the lock, one that started and ended inside the wait, or an account change's claim each end it there,
// with nothing more changed. Going on, a pause still ahead is shown again and the tunnel kept down under the
// restore's own, current intent: the installed profile's on-demand switched off, the pause the state it ends in.
TEST_F(LaunchRestorePartTest, TheRestoreStandsDownOnceAnythingElseTookTheTunnelDuringTheRepair)
{
    std::vector<TunnelRun::CommandLock> held;
    struct Case {
        const char* name;
        std::function<void()> duringRepair;
        bool paused;
    };
    const std::vector<Case> cases = {
        {"nothing else ran", [] {}, true},
        {"a command holds the lock", [&] { held.push_back(run.takeCommandLock()); }, false},
        {"a command ran and ended inside the wait",
         [&] {
             auto lock = run.takeCommandLock();
             run.raiseOnDemandIntent(OnDemandIntent::bringUp);
         },
         false},
        {"an account switch claimed the tunnel",
         [&] { board.accountLifecycleTunnelOwner = AccountLifecycleTunnelOwner::accountSwitch; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        held.clear();
        board.accountLifecycleTunnelOwner = std::nullopt;
        board.state = ConnectionState::connecting();
        profiles.onDemandSwitchedOff.clear();
        pause.clear();
        defaults->set(preferences::pausedUntil.key, clocks().wallNow().addingSeconds(600).timeIntervalSince1970());
        const auto stored = pause.stored();
        ASSERT_TRUE(stored);
        EXPECT_TRUE(restore(c.duringRepair)) << "the repair waited for the lock";
        EXPECT_EQ(board.state(), c.paused ? ConnectionState::paused(*stored) : ConnectionState::connecting());
        EXPECT_EQ(pause.until(), c.paused ? stored : std::nullopt) << "the stored pause in force again";
        // A keep-down under an intent no longer current stands down before it touches the profile.
        EXPECT_EQ(profiles.onDemandSwitchedOff,
                  c.paused ? std::vector{profiles.installed} : std::vector<std::shared_ptr<platform::VPNManager>>{})
            << "kept down under the newest intent";
    }
}

// Without a pause the restore takes the installed profile up and shows the state its status names; a repair that
// failed shows the protection failure instead, and nothing after it runs: the region shown before stays.
TEST_F(LaunchRestorePartTest, ARestoreWithoutAPauseShowsTheInstalledStatusUnlessTheRepairFailed)
{
    struct Case {
        const char* name;
        bool repaired;
        ConnectionState shown;
        bool regionKept;
    };
    const std::vector<Case> cases = {
        {"the repair settled", true, ConnectionState::disconnected(), false},
        {"the repair failed", false, ConnectionState::error(std::string(AppCopy::current().protectionApplyFailed)),
         true},
    };
    const VPNRegion shownBefore(VPNRegionCode::tokyo, "Tokyo", "JP", NodeStatus::degraded, std::nullopt, 1, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board.state = ConnectionState::connecting();
        profiles.onDemandSwitchedOff.clear();
        pause.clear();
        // An unreadable journal is one no repair settles.
        if (!c.repaired) {
            ASSERT_TRUE(credentials->set("{unreadable", ProtectionPreferenceRepairJournal::storageKey));
        }
        board.activeRegion = shownBefore;
        EXPECT_TRUE(restore());
        EXPECT_EQ(board.protectionPreferenceRepairPending(), !c.repaired);
        EXPECT_EQ(board.state(), c.shown);
        // The installed tunnel is down, so a restore that gets as far as its region shows none.
        EXPECT_EQ(board.activeRegion(), c.regionKept ? std::optional(shownBefore) : std::nullopt);
        EXPECT_TRUE(profiles.onDemandSwitchedOff.empty()) << "nothing kept down";
        runUntilDone(protection.drain());
        runUntilDone(protection.clearRepairJournal());
    }
}

} // namespace
