// The account's side of the sign-in and the switch (see AccountSwitch): the target account published once its
// credentials are committed. And the confirmation of the pending recovery kit, which only changes the stored
// kit's state in the credential bundle.
#include "app/store/KorvelVPNStore.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/credentials/PersistedCredentialBundle.h"
#include "shared/credentials/PreferenceList.h"

#include "app/copy/AppCopy.h"
#include "platform/concurrency/MainThread.h"
#include "platform/defaults/UserDefaults.h"

namespace korvel {

// ---- Sign-in ----

void KorvelVPNStore::adoptSignedInAccount(const PersistedCredentialBundle& bundle, SignedInAccountState state)
{
    applyPersistedCredentialBundle(bundle);
    pendingRecoveryKit_ = std::nullopt;
    entitlement = std::move(state.entitlement);
    serviceStatus = std::move(state.serviceStatus);
    clientRelease = std::move(state.release);
    clientReleaseFetched_ = true;
    bootstrapErrorMessage = std::nullopt;
    if (state.regions) {
        catalogue_.apply(*state.regions);
    } else {
        catalogue_.resetToDefault();
        catalogue_.noteRequestFailed();
    }
    clientExperience = std::move(state.experience);
    clientBootstrapMetadataResolved_ = true;
}

void KorvelVPNStore::forgetSetAsideCredentials()
{
    defaults_->removeObject(preferences::credentialBundleSetAside.key);
}

void KorvelVPNStore::clearBootstrapError()
{
    bootstrapErrorMessage = std::nullopt;
}

// ---- Recovery kit ----

Task<bool> KorvelVPNStore::confirmRecoveryKitSaved()
{
    if (!pendingRecoveryKit_.get())
        co_return true;
    // A failure text of an earlier attempt must not stay beside the new attempt's outcome.
    accountSwitch_.showContinuityMessage(std::nullopt);
    auto refuse = [this] {
        accountSwitch_.showContinuityMessage(std::string(AppCopy::current().recoverySaveFailed));
        return false;
    };
    if (accountSwitchJournal_ || accountDeletionJournal_ || isAccountRestoreInFlight.get())
        co_return refuse();
    auto begin = beginLease(CommercialOperationKind::accountMaintenance);
    const std::optional<CommercialOperationLease> lease = co_await begin;
    if (!lease)
        co_return refuse();

    PersistedCredentialSnapshot snapshot = currentCredentialSnapshot();
    snapshot.recoveryKitState = RecoveryKitPersistenceState::confirmed;
    const auto binding = currentCommercialBinding();
    co_await MainThreadYield{};
    if (!coordinator_.isCurrent(*lease, binding)) {
        coordinator_.finish(*lease);
        co_return refuse();
    }
    PersistedCredentialBundle bundle;
    bundle.version = 1;
    const std::uint64_t generation = credentialGeneration_;
    bundle.generation = generation + 1;
    bundle.snapshot = snapshot;
    bundle.accountSwitchJournal = accountSwitchJournal_;
    bundle.accountDeletionJournal = accountDeletionJournal_;
    auto commit = commitCredentialBundle(bundle, generation);
    const bool committed = co_await commit;
    if (committed) {
        applyCredentialSnapshot(snapshot);
        pendingRecoveryKit_ = std::nullopt;
        accountSwitch_.showContinuityMessage(std::nullopt);
    }
    auto finish = finishLease(*lease);
    co_await finish;
    if (!committed)
        co_return refuse();
    co_return true;
}

} // namespace korvel
