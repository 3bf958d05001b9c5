#pragma once

#include "app/vpn/AccountTunnelCleanup.h"
#include "app/vpn/ProtectionPreferenceRepairJournal.h"
#include "tests/app/vpn/AccountLifecycleTestSupport.h"
#include "tests/app/vpn/TunnelRoomsTestSupport.h"

#include <optional>

namespace korvel {

// The tunnel's side of an account change built from the rooms, over the account fixture's tunnel hosts, faults
// and lease journal. The claims, the pause and the protection repair are arranged through the rooms' own steps.
class AccountCleanupRoomsTest : public WithTunnelRooms<AccountLifecycleTest> {
protected:
    // The tunnel claimed as an account change claims it first: the switch's quiesce, or the deletion's stop of
    // every owned profile; either claim, or none (both given back).
    void claimForSwitch() { ASSERT_TRUE(runAdvancing(tunnelCleanup.quiesceTunnelActivity())); }
    void claimForDeletion() { ASSERT_TRUE(runAdvancing(tunnelCleanup.stopTunnelForAccountLifecycle())); }
    void giveBackClaims()
    {
        tunnelCleanup.endAccountSwitchTunnelOwnership();
        tunnelCleanup.endAccountDeletionTunnelOwnership();
    }
    void claimAs(std::optional<AccountLifecycleTunnelOwner> owner)
    {
        giveBackClaims();
        if (owner == AccountLifecycleTunnelOwner::accountSwitch)
            claimForSwitch();
        else if (owner == AccountLifecycleTunnelOwner::accountDeletion)
            claimForDeletion();
    }

    // A protection repair left pending by an unreadable repair record, its background retry ended.
    void arrangeProtectionRepairPending()
    {
        ASSERT_TRUE(credentials->set("{unreadable", ProtectionPreferenceRepairJournal::storageKey));
        ASSERT_FALSE(runUntilDone(rooms.protection.repairIfNeeded()));
        ASSERT_TRUE(board.protectionPreferenceRepairPending());
        endBackgroundProtectionRepair();
    }
    // Whether the background repair comes due within `wait`: its attempt takes the lock or reads the record.
    bool protectionRepairRetriesWithin(Duration wait = std::chrono::seconds(5))
    {
        return repairRetriesWithin(rooms.protection, wait);
    }
    void endBackgroundProtectionRepair() { runUntilDone(rooms.protection.drain()); }

    // A pause in force until `end`, as a launch takes up its stored end; no timer runs.
    void arrangePauseInForce(Date end)
    {
        defaults->set(preferences::pausedUntil.key, end.timeIntervalSince1970());
        ASSERT_EQ(pause.resumeStored(), end);
    }
    std::optional<Date> pauseInForce() const
    {
        const auto shown = rooms.pause.connectionState(platform::VPNStatus::disconnected);
        if (shown.kind != ConnectionState::Kind::paused)
            return std::nullopt;
        return shown.pausedUntil;
    }

    // What a connect the service refused for an inactive plan leaves shown: its error with the plan hint.
    void arrangeRefusedForAnInactivePlan()
    {
        board.publication().failed(ConnectionState::error("inactive plan"), true);
    }

    AccountTunnelCleanup tunnelCleanup{{run, ledger, history, profiles, stops, *follower, attempt, revocation,
                                        TunnelRooms::identities(), *defaults, board.publication(),
                                        board.accountLifecycleTunnelOwner, pause, rooms.protection}};
};

} // namespace korvel
