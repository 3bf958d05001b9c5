/*
 * Hands a lock from coroutine to coroutine in arrival order, and reads the stored protection
 * switches and trusted Wi-Fi names into plain values. Both the settings snapshot and the start
 * preferences take their switches from one helper, so a missing or mistyped entry gives the same
 * default in either. They differ in the names: the snapshot keeps the stored text, while the start
 * preferences carry the decoded list.
 */
#include "app/vpn/ProtectionPreferencePersistenceTransaction.h"

#include "app/vpn/TrustedWiFiNames.h"
#include "platform/concurrency/OneShot.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/PreferenceList.h"

namespace korvel {

Task<void> ProtectionPreferenceOperationCoordinator::acquire()
{
    if (!held_) {
        held_ = true;
        co_return;
    }
    OneShot<void> turn;
    // The queue's copy and the local one have to share one state, because release() resolves the
    // former while this coroutine awaits the latter.
    waiters_.push_back(turn);
    // The lock is handed over with the resumption: it stays held in between, so nobody overtakes.
    co_await turn.wait();
}

void ProtectionPreferenceOperationCoordinator::release()
{
    // held_ falls only when nobody waits. With A holding and B and C queued, A's release pops B
    // and leaves held_ true, so a D that arrives before B resumes still queues behind C.
    if (waiters_.empty()) {
        held_ = false;
        return;
    }
    // The waiter leaves the queue before it is resolved, so a release() it makes as soon as it
    // resumes already finds the next one in front.
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next.resolve();
}

std::optional<bool> storedBooleanPreference(const platform::UserDefaults& defaults, const char* key)
{
    const auto value = defaults.object(key);
    // The kind is checked first because std::get throws on a value of another kind.
    if (!value || !value->isBool())
        return std::nullopt;
    return std::get<bool>(value->value);
}

ProtectionSettingsSnapshot ProtectionSettingsSnapshot::load()
{
    return load(platform::UserDefaults::standard(), KorvelCredentialStore::keychain());
}

namespace protectionsettings {

// The three stored switches; a missing or mistyped one gives its default. No names.
ProtectionSettingsSnapshot storedSwitches(const platform::UserDefaults& defaults)
{
    ProtectionSettingsSnapshot snapshot;
    // value_or replaces only an absent value, so a stored false survives even where the default is
    // on.
    snapshot.autoConnect =
        storedBooleanPreference(defaults, preferences::autoConnect.key).value_or(preferences::autoConnect.defaultOn());
    snapshot.restrictedNetworkBoost = storedBooleanPreference(defaults, preferences::restrictedNetworkBoost.key)
                                          .value_or(restrictedNetworkBoostDefault);
    snapshot.trustedWiFi =
        storedBooleanPreference(defaults, preferences::trustedWiFi.key).value_or(preferences::trustedWiFi.defaultOn());
    return snapshot;
}

} // namespace protectionsettings

ProtectionSettingsSnapshot ProtectionSettingsSnapshot::load(platform::UserDefaults& defaults,
                                                            const KorvelCredentialStore& store)
{
    ProtectionSettingsSnapshot snapshot = protectionsettings::storedSwitches(defaults);
    snapshot.trustedWiFiNamesStorage = loadTrustedWiFiNamesStorage(defaults, store);
    return snapshot;
}

VPNConnectionPreferences storedConnectionPreferences(platform::UserDefaults& defaults,
                                                     const KorvelCredentialStore& store)
{
    const ProtectionSettingsSnapshot switches = protectionsettings::storedSwitches(defaults);
    VPNConnectionPreferences preferences;
    preferences.autoConnect = switches.autoConnect;
    preferences.restrictedNetworkBoost = switches.restrictedNetworkBoost;
    preferences.trustedWiFi = switches.trustedWiFi;
    preferences.killSwitch = true;
    preferences.dnsLeakProtection = true;
    preferences.trustedWiFiNames = loadTrustedWiFiNames(defaults, store);
    return preferences;
}

} // namespace korvel
