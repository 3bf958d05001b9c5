/*
 * Stores a newly created account as the next credential bundle. The order matters: check the
 * lease, build the bundle, write it, and only then apply it to the running store.
 */
#include "shared/credentials/AccountCommit.h"

#include "shared/credentials/LocalAccountStateError.h"

namespace korvel {

using L = LocalAccountStateError;

Task<void> commitCreatedAccount(AccountCommitStore& store, AccountCreationBinding binding,
                                CommercialOperationLease lease)
{
    if (!store.commercialOperationCoordinator().isCurrent(lease))
        throw L(L::Case::accountChangedDuringOperation);
    PersistedCredentialBundle bundle;
    bundle.version = 1;
    // The store accepts only the current generation plus one: at generation 7 this bundle must
    // carry 8.
    bundle.generation = store.credentialGeneration() + 1;
    bundle.snapshot.accountId = binding.accountId;
    bundle.snapshot.appStoreAccountToken = binding.appStoreAccountToken;
    bundle.snapshot.accountAccessToken = binding.accountAccessToken;
    bundle.snapshot.deviceFingerprint = store.persistedDeviceFingerprint();
    // The kit is shown until the person says both values are saved, across relaunches.
    bundle.snapshot.recoveryKitState = RecoveryKitPersistenceState::pending;
    bundle.snapshot.tunnelResetRequired = false;
    // Carried over because the bundle is stored as a whole; without this line a pending deletion
    // journal would be missing from it.
    bundle.accountDeletionJournal = store.accountDeletionJournal();
    auto commit = store.commitCredentialBundle(bundle);
    if (!co_await commit)
        throw L(L::Case::credentialStorageFailed);
    // Reached only after a successful write, so a failed one leaves the applied credentials as
    // they were.
    store.applyPersistedCredentialBundle(bundle);
}

} // namespace korvel
