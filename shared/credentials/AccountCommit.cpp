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
    bundle.generation = store.credentialGeneration() + 1;
    bundle.snapshot.accountId = binding.accountId;
    bundle.snapshot.appStoreAccountToken = binding.appStoreAccountToken;
    bundle.snapshot.accountAccessToken = binding.accountAccessToken;
    bundle.snapshot.deviceFingerprint = store.persistedDeviceFingerprint();
    // The kit is shown until the person says both values are saved, across relaunches.
    bundle.snapshot.recoveryKitState = RecoveryKitPersistenceState::pending;
    bundle.snapshot.tunnelResetRequired = false;
    bundle.accountDeletionJournal = store.accountDeletionJournal();
    auto commit = store.commitCredentialBundle(bundle);
    if (!co_await commit)
        throw L(L::Case::credentialStorageFailed);
    store.applyPersistedCredentialBundle(bundle);
}

Task<void> runAccountSwitchRetries(AccountSwitchRetryTarget target, CancellationToken token, Clocks* clocks)
{
    Clocks& clock = clocks ? *clocks : Clocks::shared();
    for (auto delay : accountSwitchRetryDelays) {
        try {
            auto sleep = clock.sleep(delay, ClockKind::continuous, token);
            co_await sleep;
        } catch (const CancellationError&) {
            co_return;
        }
        if (!target.isAlive() || token.isCancelled())
            co_return;
        auto attempt = target.attemptFinish();
        if (co_await attempt) {
            target.clearRetryTask();
            co_return;
        }
    }
    target.clearRetryTask();
}

} // namespace korvel
