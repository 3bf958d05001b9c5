#pragma once

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"
#include "platform/observable/ObservableObject.h"
#include "platform/vpn/VPNService.h"
#include "shared/credentials/AccountLifecycleTunnelOwner.h"
#include "shared/credentials/AccountSwitchTunnelCleanup.h"
#include "shared/tunnel/APICallInputs.h"

// After the platform's headers, which bring Qt's in first for the meta-object compiler.
#include "app/vpn/AccountDeletionTunnel.h"
#include "app/vpn/AccountSwitchTunnel.h"
#include "app/vpn/ConnectionPublication.h"

#include <memory>
#include <optional>
#include <vector>

namespace korvel {

class ConnectionAttemptHistory;
class LeaseRevocation;
class ReviewSafeWireGuardIdentityStore;
class TunnelAttempt;
class TunnelLeaseLedger;
class TunnelProfiles;
class TunnelStops;
class PauseSchedule;
class ProtectionPreferenceWork;
class TunnelRun;
class TunnelStatusFollower;
namespace platform {
class UserDefaults;
}

// The tunnel's side of an account switch and an account deletion: the claim on the tunnel, the stop and
// removal of the tunnel host's profiles, the settlement of the cleanup a switch recorded and the erase of a
// deletion. The store calls the steps one by one and keeps its own journal between them. Main thread.
// - Both first claim the tunnel (accountLifecycleTunnelOwner, set before the first suspension), then drain the
//   pause, the proof, the protection repair and the preference lock; only the host's profiles are stopped and
//   removed. Both keep the claim until the store gives it back.
// - A switch records its cleanup before the credentials change and settles it after, true only when the
//   journal ended empty, so a failed run is finished by the next. A deletion erases the profiles, the host's
//   copies, the keys and the journal, and reads every slot back.
class AccountTunnelCleanup : public AccountDeletionTunnel, public AccountSwitchTunnel {
public:
    // What it works on: the run, the ledger, the recent failures, the tunnel host's profiles, the status
    // follower, the attempt (for an unfinished issuance), the revocations, the identities, the preferences, the
    // published state with the account change's claim, the pause, and the protection work (drained, its journal
    // erased, its repair asked for again when the tunnel is given back).
    struct Uses {
        TunnelRun& run;
        TunnelLeaseLedger& leases;
        ConnectionAttemptHistory& history;
        TunnelProfiles& profiles;
        TunnelStops& stops;
        TunnelStatusFollower& status;
        TunnelAttempt& attempt;
        LeaseRevocation& revocation;
        const ReviewSafeWireGuardIdentityStore& identities;
        platform::UserDefaults& defaults;
        ConnectionPublication publication;
        Published<std::optional<AccountLifecycleTunnelOwner>>& claim;
        PauseSchedule& pause;
        ProtectionPreferenceWork& protection;
    };
    explicit AccountTunnelCleanup(Uses uses);
    AccountTunnelCleanup(const AccountTunnelCleanup&) = delete;
    AccountTunnelCleanup& operator=(const AccountTunnelCleanup&) = delete;

    // Claims the tunnel for an account switch and drains the background work: pause, data-plane
    // authentication, protection repair and preference operations. True also when the switch holds it.
    Task<bool> quiesceTunnelActivity() override;
    // Claims the tunnel for an account deletion, drains, and stops every owned profile with on-demand off.
    // True when each stopped cleanly.
    Task<bool> stopTunnelForAccountLifecycle() override;
    void endAccountSwitchTunnelOwnership() override;
    void endAccountDeletionTunnelOwnership() override;
    // Before an account switch: the owned tunnels stopped and the cleanup the switch must keep. On failure
    // the switch gives the tunnel back.
    Task<AccountSwitchTunnelCleanup> prepareAccountSwitchTunnels() override;
    // After a committed switch: everything of the previous account settled and forgotten, its profiles
    // removed. Keeps the switch's ownership; false on any failure.
    Task<bool> resetLocalTunnelState(AccountSwitchTunnelCleanup cleanup) override;
    // While a deletion holds the tunnel: profiles, the tunnel host's copies, identities, the lease journal and
    // the controller's leases erased and verified gone. Keeps the deletion's ownership.
    Task<void> eraseAccountLifecycleTunnelState() override;

    // A profile of the tunnel host (and not of another provider).
    bool isOwnedTunnelManager(const platform::VPNManager& candidate) const;

private:
    std::vector<std::shared_ptr<platform::VPNManager>>
    ownedAmong(const std::vector<std::shared_ptr<platform::VPNManager>>& all) const;
    Task<void> drainTunnelActivity();
    void eraseKeychainTunnelState() const;
    Task<void> eraseTunnelState();

    // Revokes, purges and removes every lease of the recorded cleanup and of the journal as it is now, cancels
    // the issuance, deletes the identities. True only when the journal ended empty; never throws.
    Task<bool> settleAccountSwitchTunnelCleanup(AccountSwitchTunnelCleanup recorded,
                                                std::shared_ptr<platform::TunnelProviderSession> connection);
    Task<void> settleAccountSwitchSteps(AccountSwitchTunnelCleanup recorded,
                                        std::shared_ptr<platform::TunnelProviderSession> connection);

    // The installed profiles of the tunnel host.
    Task<std::vector<std::shared_ptr<platform::VPNManager>>> loadOwnedTunnelManagers();
    // Stops the profiles one after another, retires a legacy dedicated lease and settles the cleanup.
    Task<void> stopAndSettleAccountSwitchTunnels(std::vector<std::shared_ptr<platform::VPNManager>> managers,
                                                 AccountSwitchTunnelCleanup expected);
    Task<bool> ownedTunnelManagersAreGone();

    // The three steps an account change takes on the controller's own fields.
    void interruptTunnelRuntime();
    void clearTunnelLeases();
    void detachTunnelInstallation();

    Uses uses_;
};

} // namespace korvel
