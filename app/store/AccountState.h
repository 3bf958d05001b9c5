#pragma once

#include "app/store/AccountValues.h"
#include "platform/concurrency/OneShot.h"
#include "platform/concurrency/Task.h"
#include "platform/observable/ObservableObject.h"
#include "shared/credentials/AccountRecoveryKit.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/credentials/PersistedCredentialBundle.h"
#include "shared/models/AccountServiceStatus.h"
#include "shared/models/ClientRelease.h"
#include "shared/models/CustomerExperience.h"
#include "shared/models/Entitlement.h"
#include "shared/models/LocaleCode.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace korvel {

class AccountCreation;
class AccountCredentials;
class AccountDeletion;
class AccountSwitch;
class AccountSwitchAPI;
class DiagnosticsReports;
class ExitAddresses;
class Notices;
class RegionCatalogue;
struct SignedInAccountState;
namespace platform {
class UserDefaults;
}

// The runs that load the account's published values (AccountValues): the start-up and its retry, the refreshes,
// the restore at launch, and what a signed-in or replacement account publishes. Main thread only; never throws to
// its callers but where a part asks it to.
//
// Contracts:
// - The start-up restores the credentials, stops on an unfinished switch or deletion, establishes the account
//   under the bootstrap lease and loads its state; a second call while one runs joins it. Every failure ends in
//   a deferral or the setup text, and every run with isLoading false.
// - A refresh takes the refresh binding before its first request and publishes nothing once it differs; a run
//   under a lease checks the lease after each await and publishes nothing more once it is lost.
// - The client metadata (release and experience) counts as resolved only once both were fetched for the current
//   account; until then the catalogue's refresh asks for them again.
class AccountState final {
public:
    // The parts the runs drive; each must outlive this one.
    struct Parts {
        RegionCatalogue& catalogue;
        ExitAddresses& exits;
        DiagnosticsReports& diagnostics;
        AccountCreation& creation;
        AccountDeletion& deletion;
        AccountSwitch& accountSwitch;
    };

    // Writes `values`. `api` answers the account-state calls (those a sign-in makes for its target); `platform` is
    // what the service knows this client as.
    AccountState(AccountValues& values, AccountCredentials& credentials, Notices& notices,
                 CommercialOperationCoordinator& coordinator, std::shared_ptr<AccountSwitchAPI> api,
                 std::shared_ptr<platform::UserDefaults> defaults, Parts parts, std::string platform);
    AccountState(const AccountState&) = delete;
    AccountState& operator=(const AccountState&) = delete;

    // ---- Start-up ----
    Task<void> bootstrap();
    // The person's "Retry account setup": the start-up, which may make a new account after a set-aside.
    Task<void> retryAccountSetup();
    // While true, start-ups run for the person's retry.
    void setAccountSetupRequested(bool requested) { accountSetupRetryRequested_ = requested; }
    // Restores the persisted credentials once per process; concurrent callers share one restore.
    Task<void> awaitRestoredCredentials();

    // ---- Refreshes ----
    Task<void> refreshAccountState();
    Task<void> refreshServiceStatus();
    Task<void> refreshClientExperience();

    // ---- The recovery kit ----
    // Records that the user saved the pending kit; false (with the continuity line, kit kept) when refused.
    Task<bool> confirmRecoveryKitSaved();

    // ---- What the parts make the account do ----
    // A refresh published a catalogue for these credentials: the release and the experience may load now.
    Task<void> catalogueRefreshed(AccountStateRefreshBinding binding);
    // Applies the target's committed bundle and publishes what was loaded for it (no kit is pending).
    void adoptSignedInAccount(const PersistedCredentialBundle& bundle, SignedInAccountState state);
    // Moves onto a registered replacement account (the deleted account's credentials cleared first) and returns
    // its id; throws when the journal or lease changed or no replacement could be made.
    Task<std::string> moveToReplacementAccount(PersistedAccountDeletionJournal journal, CommercialOperationLease lease);
    // Loads the replacement account's state; throws when the lease is lost.
    Task<void> refreshAccountScopedState(CommercialOperationLease lease);

private:
    Task<void> runBootstrap();
    Task<void> runBootstrapFailure(std::exception_ptr error, std::optional<CommercialOperationLease> lease);
    Task<void> completeBootstrap(std::optional<CommercialOperationLease> lease);
    Task<void> bootstrapAccountState(CommercialOperationLease lease);
    Task<void> recoverStoredDeviceSession(CommercialOperationLease lease);
    Task<bool> discardStoredDeviceSession(CommercialOperationLease lease);
    void deferAccountSetup();
    void handleDeferrableFailure();
    static bool isDeferrableBootstrapError(const std::exception_ptr& error);
    static bool isRateLimitedError(const std::exception_ptr& error);
    Task<void> refreshClientMetadata(AccountStateRefreshBinding binding);
    Task<Entitlement> loadEntitlement(std::string accountId, std::string deviceId, std::string sessionToken);
    Task<AccountServiceStatus> loadServiceStatus(std::string accountId, std::optional<std::string> deviceId,
                                                 std::optional<std::string> sessionToken,
                                                 std::optional<std::string> accountAccessToken);
    void resetAccountScopedState();
    // Commits an empty snapshot over the deleted account's credentials (deletion journal kept) and forgets
    // its state; false when refused.
    Task<bool> clearDeletedAccountCredentials(CommercialOperationLease lease);
    static std::optional<AccountRecoveryKit> restoredRecoveryKit(const PersistedCredentialSnapshot& snapshot);

    // The values the runs write (AccountValues).
    Published<std::optional<Entitlement>>& entitlement;
    Published<std::optional<AccountServiceStatus>>& serviceStatus;
    Published<std::optional<ClientRelease>>& clientRelease;
    Published<std::optional<CustomerExperience>>& clientExperience;
    Published<bool>& isLoading;
    Published<bool>& isAccountSetupDeferred;
    Published<std::optional<AccountRecoveryKit>>& pendingRecoveryKit;
    bool& clientBootstrapMetadataResolved_;
    AccountCredentials& credentials_;
    Notices& notices_;
    CommercialOperationCoordinator& coordinator_;
    std::shared_ptr<AccountSwitchAPI> api_;
    std::shared_ptr<platform::UserDefaults> defaults_;
    Parts parts_;
    std::string platform_;
    // The person asked for a new account in place of credentials that were set aside.
    bool accountSetupRetryRequested_ = false;
    bool isClientBootstrapRecoveryInFlight_ = false;
    // The published clientRelease is the service's answer for the current account state.
    bool clientReleaseFetched_ = false;
    // The running start-up that a second call joins.
    std::optional<OneShot<bool>> bootstrapRun_;
};

} // namespace korvel
