#pragma once

#include "app/vpn/ProtectionPreferencePersistenceTransaction.h"
#include "platform/concurrency/Task.h"
#include "platform/url/URL.h"
#include "shared/credentials/AccountDeletionAppStoreRefundAction.h"
#include "shared/credentials/AccountDeletionState.h"
#include "shared/credentials/AccountLifecycleTunnelOwner.h"
#include "shared/models/ClientRelease.h"
#include "shared/models/VPNRegion.h"

#include <QObject>

#include <optional>
#include <string>
#include <vector>

namespace korvel {

class KorvelCredentialStore;
namespace platform {
class UserDefaults;
}

// What the settings screen reads of the store and the VPN controller, at one moment.
struct SettingsScreenValues {
    std::optional<ClientRelease> release;
    std::optional<std::string> accountId;
    bool showNoLogClaims = false;
    bool showLeakProtectionClaims = false;
    bool showRestrictedNetworkClaims = false;
    // The customer-experience document's privacy link; none without one (the screen then links the localised
    // privacy page).
    std::optional<platform::URL> privacyPolicyURL;
    AccountDeletionState accountDeletionState = AccountDeletionState::idle;
    std::optional<AccountDeletionAppStoreRefundAction> refundAction;
    // The current entitlement was bought through the app store: only then is its subscription management offered.
    bool purchasedThroughAppStore = false;
    bool hasPendingAccountDeletion = false;
    // The store holds an account access context that authenticates.
    bool accountAuthenticated = false;
    // A new account's recovery kit waits to be confirmed on the account page.
    bool recoveryKitPending = false;
    std::optional<AccountLifecycleTunnelOwner> accountLifecycleTunnelOwner;
    bool connectionCommandInFlight = false;

    bool operator==(const SettingsScreenValues&) const = default;
};

// The regions one protection-preference hand-over passes to the controller besides the stored preferences.
struct SettingsSyncInputs {
    std::optional<VPNRegion> activeRegion;
    VPNRegion selectedRegion;
    std::vector<VPNRegion> regions;
};

// The settings screen's view of the application store and the VPN controller, both of which outlive the screen.
// Main thread.
class SettingsBackend : public QObject {
    Q_OBJECT
public:
    virtual SettingsScreenValues values() const = 0;
    virtual SettingsSyncInputs syncInputs() const = 0;

    // Hands the stored protection preferences to the controller, with the device session in force when called;
    // never throws.
    virtual Task<ProtectionPreferenceApplyResult> applyProtectionSettings(bool reconnectRuntime, VPNRegion region,
                                                                          std::vector<VPNRegion> regions) = 0;
    // The store's account deletion, its retry from the journal, and the refund step's completion; each reports
    // through the store's published state only.
    virtual Task<void> deleteAccount() = 0;
    virtual Task<void> retryAccountDeletion() = 0;
    virtual Task<void> reloadAccountDeletionRefundAction() = 0;

    // Where the preferences and the trusted names live: the standard defaults and the shared credential store.
    virtual platform::UserDefaults& defaults() const;
    virtual const KorvelCredentialStore& credentialStore() const;

signals:
    // A value the screen reads has changed.
    void changed();
};

} // namespace korvel
