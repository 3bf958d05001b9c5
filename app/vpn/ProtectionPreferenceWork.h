#pragma once

#include "app/vpn/ProtectionPreferencePersistenceTransaction.h"
#include "app/vpn/ProtectionSettingsStore.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/observable/ObservableObject.h"
#include "platform/vpn/VPNService.h"
#include "shared/models/VPNConnectionPreferences.h"

#include <QObject>
#include <QPointer>

#include <memory>

namespace korvel {

class KorvelCredentialStore;
class TunnelProfiles;
class TunnelRun;

// The work that brings the protection preferences and the installed profile together: the preference lock, the
// journalled write of a change, the repair of one an earlier run left half done (at once or in the background)
// and the published flag that a repair is outstanding. Main thread.
// - Every write and repair holds the lock; a change is journalled before the profile is touched and the journal
//   goes only once the profile is confirmed (or put back).
// - No repair runs while an account change owns the tunnel; the change drains this work first and asks for the
//   repair again once it gives the tunnel back.
class ProtectionPreferenceWork {
public:
    // The run and the profiles must outlive every call but not a suspended background repair, which stands down
    // once this part is gone. The journal lives in `credentials`; `repairPending` is the controller's flag.
    ProtectionPreferenceWork(TunnelRun& run, TunnelProfiles& profiles,
                             std::shared_ptr<const KorvelCredentialStore> credentials, Published<bool>& repairPending);
    ProtectionPreferenceWork(const ProtectionPreferenceWork&) = delete;
    ProtectionPreferenceWork& operator=(const ProtectionPreferenceWork&) = delete;

    // Writes `next` over `current` into `target` behind a repair journal, under the lock. Never throws.
    Task<ProtectionPreferencePersistenceOutcome> persist(VPNConnectionPreferences next,
                                                         VPNConnectionPreferences current,
                                                         std::shared_ptr<platform::VPNManager> target);
    // Settles a change an earlier run left half done, under the lock. True when no repair is outstanding; false
    // at once while an account change owns the tunnel.
    Task<bool> repairIfNeeded();
    // Starts the background repair (four attempts over about 110 s) unless one runs or an account change owns
    // the tunnel.
    void scheduleRepairIfNeeded();
    bool repairPending() const { return repairPending_(); }

    // Waits out the background repair (cancelled) and every operation queued on the lock.
    Task<void> drain();
    // Removes the repair journal, whatever it holds, and clears the pending flag; throws when something is left.
    Task<void> clearRepairJournal();

    // The repair journal and the profiles' preferences entries.
    const ProtectionSettingsStore& settings() const { return settings_; }
    ProtectionPreferenceOperationCoordinator& lock() { return lock_; }
    const ProtectionPreferenceOperationCoordinator& lock() const { return lock_; }
    // The running background repair; an invalid handle when none runs.
    const TaskHandle& repairTask() const { return repairTask_; }

private:
    static Task<void> runRepairTask(ProtectionPreferenceWork* work, QPointer<QObject> alive, CancellationToken token);
    // Rolls back or clears a left-behind journal; true when none is left. The caller holds the lock.
    Task<bool> performRepair();
    // Writes the preferences and their on-demand state, saves, reloads and checks them; throws what a step throws.
    Task<bool> writeAndVerify(VPNConnectionPreferences preferences, std::shared_ptr<platform::VPNManager> target);
    // Reloads first, then the same; false also when a step fails.
    Task<bool> applyConnectionPreferences(VPNConnectionPreferences preferences,
                                          std::shared_ptr<platform::VPNManager> target);

    // What a suspended background repair holds on to.
    QObject lifetime_;
    TunnelRun& run_;
    TunnelProfiles& profiles_;
    ProtectionSettingsStore settings_;
    Published<bool>& repairPending_;
    ProtectionPreferenceOperationCoordinator lock_;
    TaskHandle repairTask_;
};

} // namespace korvel
