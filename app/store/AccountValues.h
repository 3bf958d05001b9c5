#pragma once

#include "platform/observable/ObservableObject.h"
#include "shared/credentials/AccountDeletionState.h"
#include "shared/credentials/AccountRecoveryKit.h"
#include "shared/models/AccountServiceStatus.h"
#include "shared/models/ClientRelease.h"
#include "shared/models/CustomerExperience.h"
#include "shared/models/Entitlement.h"

#include <optional>

namespace korvel {

class AccountCredentials;
class AccountState;

// The account's published values beyond its credentials, held below every part that reads them back: the
// entitlement, the service status, the client release and experience, the loading and deferral flags, the pending
// recovery kit, and whether the account is being restored or deleted. Main thread only.
//
// Contracts:
// - The runs of AccountState write the values it loads; a part writes only through its own transition here (the
//   creation's new account, the sign-in's flag, the deletion's state).
// - What a part asks of the account (whether it is changing, whether a catalogue may load now) is read from these
//   values and the credentials alone.
class AccountValues final {
public:
    template <class T> using ReadOnly = ReadOnlyPublished<T, AccountValues>;

    // Publishes through `publisher` under the store's names; the credentials must outlive the room.
    AccountValues(ObservableObject& publisher, const AccountCredentials& credentials);
    AccountValues(const AccountValues&) = delete;
    AccountValues& operator=(const AccountValues&) = delete;

    ReadOnly<std::optional<Entitlement>> entitlement;
    ReadOnly<std::optional<AccountServiceStatus>> serviceStatus;
    ReadOnly<std::optional<ClientRelease>> clientRelease;
    ReadOnly<std::optional<CustomerExperience>> clientExperience;
    ReadOnly<bool> isLoading;
    ReadOnly<bool> isAccountSetupDeferred;
    // A new account's kit until the person confirms it is saved (see KorvelVPNStore::pendingRecoveryKit()).
    ReadOnly<std::optional<AccountRecoveryKit>> pendingRecoveryKit;
    // The sign-in's (AccountSwitch) and the deletion's (AccountDeletion).
    ReadOnly<bool> isAccountRestoreInFlight;
    ReadOnly<AccountDeletionState> deletionState;

    // The account itself is being deleted, restored or switched.
    bool isAccountChanging() const;
    // The account could use a catalogue now: no start-up running, its setup not deferred, its account ID, device
    // ID and session token present (an empty text counts as missing).
    bool mayRefreshCatalogue() const;
    // Nothing of the account but the catalogue is unfinished or in flight, so a failed catalogue is retried alone
    // (else the whole start-up is).
    bool mayRecoverCatalogueAlone() const;
    // The client release and the customer experience were fetched for the current account.
    bool clientBootstrapMetadataResolved() const { return clientBootstrapMetadataResolved_; }

    // ---- The parts' transitions ----
    // The created account's entitlement, then its kit as pending; its credentials are committed by then.
    void showCreatedAccount(Entitlement created, AccountRecoveryKit kit);
    void showRestoreInFlight(bool inFlight) { isAccountRestoreInFlight = inFlight; }
    void showDeletionState(AccountDeletionState state) { deletionState = state; }

private:
    // The runs that load the account write its values directly.
    friend class AccountState;
    friend class KorvelVPNStoreTestAccess;
    template <class T> static Published<T>& writable(ReadOnly<T>& member) { return member; }

    const AccountCredentials& credentials_;
    bool clientBootstrapMetadataResolved_ = false;
};

} // namespace korvel
