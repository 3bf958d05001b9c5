#pragma once

#include "app/vpn/ProtectionPreferenceRepairJournal.h"
#include "platform/concurrency/OneShot.h"
#include "platform/concurrency/Task.h"
#include "platform/errors/KorvelError.h"
#include "shared/credentials/PreferenceList.h"
#include "shared/models/VPNConnectionPreferences.h"

#include <deque>
#include <optional>
#include <string>

namespace korvel {

class KorvelCredentialStore;
namespace platform {
class UserDefaults;
}

// The lock around every operation that brings the protection preferences and the installed profile together
// (and the tunnel stops of an account change): strictly first in, first out, handed straight to the oldest
// waiter on release. A waiter stays queued even when its task is cancelled; the holder's own work checks
// cancellation. Every holder releases exactly once on every path. Main thread.
class ProtectionPreferenceOperationCoordinator {
public:
    Task<void> acquire();
    void release();

    bool isHeld() const { return held_; }
    std::size_t waiterCount() const { return waiters_.size(); }

private:
    bool held_ = false;
    std::deque<OneShot<void>> waiters_;
};

// What one application of the protection settings achieved.
enum class ProtectionPreferenceApplyResult { applied, appliedReconnectPending, reconnected, rolledBack, failed };

// The outcome of one persistence step of a protection-settings change.
enum class ProtectionPreferencePersistenceOutcome {
    committed,              // the profile carries the new preferences, the journal is removed
    committedRepairPending, // the profile carries them, the committed journal is left for the repair
    rolledBack,             // the profile is back at the previous preferences, the journal is removed
    rollbackRepairPending,  // the rollback or its journal removal failed; the journal is left for the repair
    notStarted,             // the first journal write failed; the profile was not touched
};

// The saved and reloaded profile did not read back as written; the controller rolls back itself.
class ProtectionPreferencePersistenceError : public KorvelError {
public:
    enum class Case { verificationFailed };
    explicit ProtectionPreferencePersistenceError(Case c = Case::verificationFailed) : kind(c) {}
    std::string errorDescription() const override { return "The protection settings did not read back as saved."; }
    bool operator==(const ProtectionPreferencePersistenceError& other) const { return kind == other.kind; }

    Case kind;
};

// The protection settings as the settings screen shows them.
struct ProtectionSettingsStatus {
    enum class Kind { applying, applied, idle, appliedReconnectPending, failed };
    Kind kind = Kind::idle;
    // applying: whether a running tunnel is reconnected; applied: whether it was.
    bool reconnect = false;

    static ProtectionSettingsStatus applying(bool reconnecting) { return {Kind::applying, reconnecting}; }
    static ProtectionSettingsStatus applied(bool reconnected) { return {Kind::applied, reconnected}; }
    static ProtectionSettingsStatus idle() { return {}; }
    static ProtectionSettingsStatus appliedReconnectPending() { return {Kind::appliedReconnectPending, false}; }
    static ProtectionSettingsStatus failed() { return {Kind::failed, false}; }

    bool operator==(const ProtectionSettingsStatus&) const = default;
};

// No tunnel engine of this build runs the restricted-network lane (the core refuses it at start), so the boost is
// off unless the person chose it.
inline constexpr bool restrictedNetworkLaneAvailable = false;
inline constexpr bool restrictedNetworkBoostDefault = restrictedNetworkLaneAvailable;
static_assert(restrictedNetworkBoostDefault == preferences::restrictedNetworkBoost.defaultOn(),
              "the preference list gives the boost's default");

// The protection settings as one comparable value.
struct ProtectionSettingsSnapshot {
    bool autoConnect = preferences::autoConnect.defaultOn();
    bool restrictedNetworkBoost = restrictedNetworkBoostDefault;
    bool trustedWiFi = preferences::trustedWiFi.defaultOn();
    // The trusted names as stored, line-feed joined; empty when none.
    std::string trustedWiFiNamesStorage;

    // From the standard preferences and the shared credential store; never fails.
    static ProtectionSettingsSnapshot load();
    static ProtectionSettingsSnapshot load(platform::UserDefaults& defaults, const KorvelCredentialStore& store);

    bool operator==(const ProtectionSettingsSnapshot&) const = default;
};

// The preference's value when it is stored as a Boolean; any other kind reads as absent.
std::optional<bool> storedBooleanPreference(const platform::UserDefaults& defaults, const char* key);

// What a tunnel is started with, read afresh in one go: the switches and the trusted names as the snapshot reads
// them (the names decoded), the kill switch and DNS leak protection always on. Never fails.
VPNConnectionPreferences storedConnectionPreferences(platform::UserDefaults& defaults,
                                                     const KorvelCredentialStore& store);

} // namespace korvel
