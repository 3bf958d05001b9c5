#pragma once

#include "app/store/AccountCredentials.h"
#include "app/store/AccountSwitchRetry.h"
#include "app/store/AccountValues.h"
#include "app/store/Notices.h"
#include "app/store/SupportTickets.h"
#include "platform/concurrency/Task.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/observable/ObservableObject.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/credentials/PersistedCredentialBundle.h"
#include "shared/models/AccountServiceStatus.h"
#include "shared/models/ClientRelease.h"
#include "shared/models/CustomerExperience.h"
#include "shared/models/Entitlement.h"
#include "shared/models/LocaleCode.h"
#include "shared/models/VPNRegion.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

class AccountSwitchAPI;
class AccountSwitchTunnel;

// What a sign-in loaded for the target account before its credentials were committed; the account publishes it
// all in one turn.
struct SignedInAccountState {
    Entitlement entitlement;
    AccountServiceStatus serviceStatus;
    std::optional<ClientRelease> release;
    // None when the catalogue could not be loaded: the account shows the default list as failed.
    std::optional<std::vector<VPNRegion>> regions;
    std::optional<CustomerExperience> experience;
};

// Signing this device in to an existing account with its recovery kit (the account ID and the recovery key),
// and finishing the account switch it starts, with the background retry of a switch left unfinished. Main
// thread only; never throws to its callers: the outcome is the result and `accountContinuityMessage`.
//
// Contracts:
// - The switch builds each bundle of the credentials (the switch journal inside it), commits it and only then
//   applies it. The switch journal is committed in phase registeringTargetDevice before the first request for the
//   target, and in credentialsCommitted together with the target's credentials before anything of the target is
//   published; it goes once the previous account's tunnel state is reset and the support journals are purged.
// - A support write holds a sign-in back; the support journals go with the previous account.
// - The answer must be exactly the typed account, and the registration the session asked for; anything else is
//   refused and nothing of it kept.
// - A failure before the second commit revokes the session requested on the target ("not_found" counts as
//   revoked); after it, the switch stays pending and the retry finishes it (AccountSwitchRetry).
// - The tunnel is claimed before anything of the target is committed and given back only once nothing of the
//   switch is left.
// - Nothing of the requests or the journal is logged: the recovery key is the account's access token.
class AccountSwitch final {
public:
    template <class T> using ReadOnly = ReadOnlyPublished<T, AccountSwitch>;

    // What the sign-in has the account's runs above it do: the restore at launch reads the deletion's refund
    // action, and a signed-in account's publication reaches the catalogue.
    struct AccountRuns {
        // Restores the stored credentials once per process; throws when they cannot be read.
        std::function<Task<void>()> restoreCredentials;
        // Applies the target's committed bundle and publishes what was loaded for it (no recovery kit is pending).
        std::function<void(const PersistedCredentialBundle&, SignedInAccountState)> adoptSignedIn;
    };

    // Publishes through `publisher`; the credentials (whose coordinator gives the switch its leases), the support
    // tickets, the account, the notices and the service must outlive the part. `platform` and `deviceName` are what
    // the service knows this client and this device as.
    AccountSwitch(ObservableObject& publisher, AccountCredentials& credentials, SupportTickets& support,
                  AccountValues& account, AccountRuns runs, Notices& notices, std::shared_ptr<AccountSwitchAPI> api,
                  std::string platform, std::string deviceName);
    AccountSwitch(const AccountSwitch&) = delete;
    AccountSwitch& operator=(const AccountSwitch&) = delete;

    // The account's (AccountValues), written here.
    const AccountValues::ReadOnly<bool>& isAccountRestoreInFlight;
    ReadOnly<bool> isAccountSwitchFinishing;
    // The sign-in's and the recovery kit's line.
    ReadOnly<std::optional<std::string>> accountContinuityMessage;

    // Signs in to the account of the typed account ID and recovery key, moving every account-scoped state over
    // to it; true when the switch is finished.
    Task<bool> restoreAccount(std::string supportCode, std::string recoveryKey, AccountSwitchTunnelHandle tunnel);
    // Brings a switch an earlier sign-in left unfinished to its end (or abandons one that never got past the
    // target's device registration). True when nothing is left to finish and the tunnel is free again.
    Task<bool> finishAccountSwitch(AccountSwitchTunnelHandle tunnel);

    // A sign-in runs or a switch is unfinished: a deletion must wait for it.
    bool isUnsettled() const;
    // Revokes a session this device reserved for itself and never confirmed (an interrupted registration), unless
    // a sign-in runs.
    Task<void> settleOwnDeviceReservation();
    // Abandons a switch still registering this device on the target account: revokes the device session it
    // reserved there and removes the journal. True when there was none or it is gone.
    Task<bool> rollBackPendingAccountSwitch();
    void showContinuityMessage(std::optional<std::string> text) { accountContinuityMessage = std::move(text); }
    // The pending retry of an unfinished switch; invalid when none.
    const TaskHandle& retryTask() const { return retry_.accountSwitchRetryTask(); }

private:
    struct Run;

    // Up to the journal commit; a throw here means nothing of the target account was requested or stored.
    Task<bool> begin(Run& run, AccountSwitchTunnelHandle tunnel);
    // From the device registration on: failures up to the target's first bundle abandon the requested session;
    // later ones leave the switch pending.
    Task<bool> adopt(Run& run, AccountSwitchTunnelHandle tunnel);
    void settleFailedRestore(AccountSwitchTunnelHandle tunnel, std::optional<bool> revocationOutcome);
    // One attempt of the retry (AccountSwitchRetry::Attempts).
    void showAccountSwitchFinishing();
    Task<bool> finishPendingAccountSwitch(AccountSwitchTunnelHandle tunnel);
    // Finishes a switch whose target credentials are committed; false leaves it pending.
    Task<bool> finishCommitted(AccountSwitchTunnel& tunnel, PersistedAccountSwitchJournal journal,
                               CommercialOperationLease lease);
    // A registration of this device on the current account that was cut short (its session reserved, not
    // confirmed): no switch the person made, and no tunnel to claim.
    bool holdsOwnDeviceReservation() const;
    // Revokes that reserved session under a lease of its own, publishing nothing; true when it is gone.
    Task<bool> rollBackOwnDeviceReservation();
    // Clears a finishing text left in the message line by an earlier attempt.
    void clearFinishingMessage();
    // Drops the finishing text from the message, the start-up's error and the continuity line.
    void clearFinishingTexts();

    AccountCredentials& credentials_;
    SupportTickets& support_;
    AccountValues& account_;
    AccountRuns runs_;
    CommercialOperationCoordinator& coordinator_;
    Notices& notices_;
    std::shared_ptr<AccountSwitchAPI> api_;
    std::string platform_;
    std::string deviceName_;
    AccountSwitchRetry retry_;
};

} // namespace korvel
