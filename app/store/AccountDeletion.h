#pragma once

#include "app/store/AccountCredentials.h"
#include "app/store/AccountSwitch.h"
#include "app/store/AccountValues.h"
#include "app/store/ExitAddresses.h"
#include "app/store/LocalAccountData.h"
#include "app/store/Notices.h"
#include "app/store/SupportTickets.h"
#include "platform/concurrency/Task.h"
#include "platform/observable/ObservableObject.h"
#include "platform/types/UUID.h"
#include "shared/api/AccountAccessContext.h"
#include "shared/credentials/AccountDeletionRefundActionStore.h"
#include "shared/credentials/AccountDeletionState.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/credentials/PersistedCredentialBundle.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvel {

class AccountDeletionAPI;
class AccountDeletionTunnel;
struct AccountDeletionResponse;

// The account's deletion: the request to the service, the clean-up after it, the move to a replacement account
// and the refund action the service offered. Main thread only; never throws to its callers: the outcome is
// `state`.
//
// Contracts:
// - The journal (one id, the request's "Idempotency-Key") lives in the credentials' bundle. It is stored before
//   the request and advanced after each milestone (remoteDeletionPending, deletedAccountCleanupPending,
//   replacementEstablished), each a compare-and-commit; it is removed only once the replacement, the local clean-up and
//   the refund action are in place, so the retry continues any attempt cut short.
// - "not_found" to a repeated request counts as deleted; to the first it is an error.
// - The tunnel is claimed before anything is written and given back only once no journal is left.
// - A deletion waits while a sign-in or switch is unsettled (AccountSwitch, whose continuity line says so) and
//   while support writes; the support journals go with the account. The retry first revokes a session this
//   device reserved for itself and never confirmed.
// - The first attempt and the retry share the clean-up after the service's confirmation: the tunnel state, the
//   dedicated-IP credentials, the support journals, the account's preferences (and any other "korvelvpn." key an
//   older build wrote), the trusted network names, a replacement account and the refund action in its own item.
//   A refund item that does not decode is kept at launch and replaced by the next deletion's action.
class AccountDeletion {
public:
    template <class T> using ReadOnly = ReadOnlyPublished<T, AccountDeletion>;

    // The replacement account's runs, above the deletion with the creation they drive.
    struct Replacement {
        // Moves onto a registered replacement account (the deleted account's credentials cleared first) and
        // returns its id; throws when the journal or lease changed or no replacement could be made.
        std::function<Task<std::string>(PersistedAccountDeletionJournal, CommercialOperationLease)> moveTo;
        // Loads the replacement account's state; throws when the lease is lost.
        std::function<Task<void>(CommercialOperationLease)> refresh;
    };

    // The rooms the deletion reads and cleans up through; each must outlive the part.
    struct Rooms {
        // Whose coordinator gives the deletion its leases, and where its journal is committed.
        AccountCredentials& credentials;
        // Where its state is written.
        AccountValues& account;
        LocalAccountData& localData;
        Notices& notices;
        // The support journals go with the account.
        SupportTickets& support;
        // The deleted account's dedicated-IP credentials and the privacy acceptance.
        ExitAddresses& exits;
        // Whether a sign-in or switch is unsettled; the revocation of a reservation.
        AccountSwitch& accountSwitch;
    };

    // Publishes through `publisher`; the service must outlive the part.
    AccountDeletion(ObservableObject& publisher, Rooms rooms, Replacement replacement,
                    std::shared_ptr<AccountDeletionAPI> api, AccountDeletionRefundActionStorage refundActions);
    AccountDeletion(const AccountDeletion&) = delete;
    AccountDeletion& operator=(const AccountDeletion&) = delete;

    // The account's (AccountValues), written here.
    const AccountValues::ReadOnly<AccountDeletionState>& state;
    ReadOnly<std::optional<AccountDeletionAppStoreRefundAction>> refundAction;

    // Deletes the account at the service, erases what this device kept of it and moves to a working
    // replacement account.
    Task<void> deleteAccount(AccountDeletionTunnel& tunnel);
    // Continues a deletion that ended in completedNeedsAttention from its journal.
    Task<void> retry(AccountDeletionTunnel& tunnel);
    // Retires the refund action once the deletion is over and the stored action is still the one shown.
    Task<void> completeRefundAction();

    // The credentials were applied: a journal found while idle asks for the retry.
    void credentialsApplied(bool journalPresent);
    // The refund action to show at launch: the journal's, else the stored item's (an item this version cannot
    // read shows none and is kept). Throws when the item cannot be read.
    std::optional<AccountDeletionAppStoreRefundAction>
    restoredRefundAction(const std::optional<PersistedAccountDeletionJournal>& journal);
    void showRefundAction(std::optional<AccountDeletionAppStoreRefundAction> action) { refundAction = action; }

private:
    Task<bool> beginJournal(std::optional<CommercialAccountBinding> binding, CommercialOperationLease lease,
                            PersistedAccountDeletionJournal journal);
    // Advances the journal to deletedAccountCleanupPending with the service's refund action and publishes it;
    // `advanced` receives the stored journal.
    Task<bool> recordRemoteDeletion(PersistedAccountDeletionJournal current,
                                    std::optional<AccountDeletionAppStoreRefundAction> action,
                                    std::optional<PersistedAccountDeletionJournal>& advanced);
    Task<bool> isRetryCurrent(PersistedAccountDeletionJournal journal, std::optional<CommercialAccountBinding> binding,
                              CommercialOperationLease lease);
    // Moves the journal's refund action into its own keychain item and publishes it; true when there is none.
    Task<bool> persistRefundAction(PersistedAccountDeletionJournal journal);
    void endTunnelOwnershipIfSettled(AccountDeletionTunnel& tunnel);
    // Runs `body` under the deletion's lease, then gives the lease back, and the tunnel once no journal is left;
    // `refused` is the state when another operation holds the lease.
    Task<void> underLease(AccountDeletionTunnel& tunnel, AccountDeletionState refused,
                          std::function<Task<void>(CommercialOperationLease)> body);
    Task<void> perform(AccountDeletionTunnel& tunnel, AccountAccessContext context,
                       std::optional<CommercialAccountBinding> binding, CommercialOperationLease lease);
    Task<void> continueFromJournal(AccountDeletionTunnel& tunnel, CommercialOperationLease lease);
    // The remote deletion; a "not_found" for the account counts as done when sentBefore (this journal's request
    // may have reached the service already).
    Task<AccountDeletionResponse> request(AccountAccessContext context, UUID requestId, bool sentBefore);
    // The request, then the journal advanced; none when either failed or the account or lease changed.
    Task<std::optional<PersistedAccountDeletionJournal>>
    deleteRemotely(AccountAccessContext context, std::optional<CommercialAccountBinding> binding,
                   CommercialOperationLease lease, PersistedAccountDeletionJournal journal, bool sentBefore);
    Task<void> eraseAndCleanUp(AccountDeletionTunnel& tunnel, PersistedAccountDeletionJournal journal,
                               CommercialOperationLease lease);
    // Both clean-up passes around the replacement account, the refund action and the journal's removal; sets
    // the final state.
    Task<void> cleanUpDeletedAccount(PersistedAccountDeletionJournal journal, CommercialOperationLease lease,
                                     bool tunnelStateErased);
    // The trusted network names, the account's preferences and both disclosures; true when verified clean.
    bool eraseLocalAccountData();
    // The replacement account, recorded in the journal; returns the stored replacementEstablished journal.
    Task<PersistedAccountDeletionJournal> establishReplacement(PersistedAccountDeletionJournal journal,
                                                               CommercialOperationLease lease);

    AccountCredentials& credentials_;
    SupportTickets& support_;
    ExitAddresses& exits_;
    AccountSwitch& accountSwitch_;
    AccountValues& account_;
    LocalAccountData& localData_;
    Replacement replacement_;
    CommercialOperationCoordinator& coordinator_;
    Notices& notices_;
    std::shared_ptr<AccountDeletionAPI> api_;
    AccountDeletionRefundActionStorage refundActionStorage_;
    AccountDeletionRefundActionStore refundActions_;
};

} // namespace korvel
