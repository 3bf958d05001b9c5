#pragma once

#include "app/vpn/ProtectionPreferenceRepairJournal.h"
#include "platform/concurrency/Task.h"
#include "platform/vpn/VPNService.h"
#include "shared/models/VPNConnectionPreferences.h"

#include <memory>
#include <optional>

namespace korvel {

class KorvelCredentialStore;

// What the protection settings keep apart from the controller's run state: the repair journal in the shared
// credential store, and the preferences entry and on-demand state of an installed profile. Main thread. It
// reads, writes, commits and checks, given the suppression flag and the on-demand intent; the lock and the
// repair are ProtectionPreferenceWork's, the apply's reconnect the controller's.
class ProtectionSettingsStore {
public:
    using Journal = ProtectionPreferenceRepairJournal;

    explicit ProtectionSettingsStore(std::shared_ptr<const KorvelCredentialStore> credentials);

    // The load migrates an old record in place; the conditional write stores only over the expected state and
    // reads back; the matching removal never throws and is true when the record is gone; the unconditional
    // removal takes anything and throws when something is left.
    Task<std::optional<Journal>> loadRepairJournal() const;
    Task<void> writeRepairJournal(Journal journal, ProtectionPreferenceJournalWriteExpectation expected) const;
    Task<bool> clearRepairJournal(Journal matching) const;
    Task<void> clearRepairJournal() const;
    // The next generation of the started record, as committed, written over it.
    Task<Journal> commitRepairJournal(Journal started) const;

    // The preferences under "connectionPreferences" of the profile's provider configuration; none when absent
    // or unreadable.
    static std::optional<VPNConnectionPreferences> installedPreferences(const platform::VPNManager& target);
    // Writes that entry (nothing is saved); a profile without a tunnel-provider protocol is left alone.
    static void writeInstalledPreferences(const VPNConnectionPreferences& preferences, platform::VPNManager& target);
    // The profile's on-demand switch and rules are those the preferences call for under the manual
    // suppression flag and the on-demand intent.
    static bool onDemandStateMatches(const platform::VPNManager& target, const VPNConnectionPreferences& preferences,
                                     bool manualSuppression, bool onDemandIntentActive);
    // The profile carries the preferences and their on-demand state.
    static bool installedStateMatches(const platform::VPNManager& target, const VPNConnectionPreferences& preferences,
                                      bool manualSuppression, bool onDemandIntentActive);

private:
    std::shared_ptr<const KorvelCredentialStore> credentials_;
};

} // namespace korvel
