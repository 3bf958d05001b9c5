#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "app/store/ClientVersion.h"
#include "app/store/CommercialLeases.h"
#include "app/store/KorvelVPNStore.h"
#include "platform/concurrency/MainThread.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/api/APIClient.h"
#include "shared/api/AccountCreationResponse.h"
#include "shared/api/AccountWireRecords.h"
#include "shared/credentials/AccountCreationBinding.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/credentials/CredentialItemList.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/LocalAccountStateError.h"
#include "shared/credentials/PersistedCredentialBundle.h"
#include "shared/credentials/PreferenceList.h"
#include "shared/models/KorvelAPIError.h"
#include "shared/models/LocaleCode.h"

namespace korvel {

using L = LocalAccountStateError;
using Phase = PersistedAccountDeletionJournal::Phase;

// The account's side of the parts' operations: the resets of account-scoped state, the restore at start-up, and
// what the creation, the deletion and the switch ask of the account beyond its credentials (AccountCredentials).

// ---- Replacement account and resets ----

void KorvelVPNStore::resetAccountScopedState()
{
    clientRelease = std::nullopt;
    clientReleaseFetched_ = false;
    clientExperience = std::nullopt;
    clientBootstrapMetadataResolved_ = false;
    catalogue_.resetToDefault();
    exits_.forgetAccount();
    diagnostics_.forgetAccount();
    isAccountSetupDeferred = false;
}

Task<bool> KorvelVPNStore::clearDeletedAccountCredentials(CommercialOperationLease lease)
{
    auto current = isLeaseCurrent(coordinator_, lease);
    if (!co_await current)
        co_return false;
    if (credentials_.switchJournal() || credentials_.tunnelResetRequired())
        co_return false;
    auto bundle = credentials_.next(PersistedCredentialSnapshot{});
    auto commit = credentials_.commit(bundle, credentials_.generation());
    if (!co_await commit)
        co_return false;
    credentials_.apply(bundle);
    entitlement = std::nullopt;
    serviceStatus = std::nullopt;
    exits_.forgetAccount();
    pendingRecoveryKit_ = std::nullopt;
    accountSwitch_.showContinuityMessage(std::nullopt);
    co_return true;
}

// ---- Restore ----

std::optional<AccountRecoveryKit> KorvelVPNStore::restoredRecoveryKit(const PersistedCredentialSnapshot& snapshot)
{
    // A kit not yet confirmed is shown again after a relaunch; its values are the stored account's own.
    if (snapshot.recoveryKitState != RecoveryKitPersistenceState::pending || !snapshot.accountId ||
        snapshot.accountId->empty() || !snapshot.accountAccessToken || snapshot.accountAccessToken->empty())
        return std::nullopt;
    return AccountRecoveryKit{*snapshot.accountId, *snapshot.accountAccessToken};
}

Task<void> KorvelVPNStore::awaitRestoredCredentials()
{
    if (credentials_.restored())
        co_return;
    auto reading = credentials_.readStored();
    const PersistedCredentialBundle bundle = co_await reading;
    // Another waiter of the same restore applied it already; applying it again could undo what followed.
    if (credentials_.restored())
        co_return;
    // Read before anything is applied: a failed read leaves the restore undone, so the next call tries again.
    const auto refundAction = deletion_.restoredRefundAction(bundle.accountDeletionJournal);
    credentials_.apply(bundle);
    deletion_.showRefundAction(refundAction);
    pendingRecoveryKit_ = restoredRecoveryKit(bundle.snapshot);
}

// The account's side of the creation (see AccountCreation): the commits of the pending creation, the created
// account, the fingerprint, the reserved and the registered device session.

LocaleCode KorvelVPNStore::contentLocale(AppLanguage language)
{
    switch (language) {
    case AppLanguage::simplifiedChinese:
        return LocaleCode::zh;
    case AppLanguage::english:
        return LocaleCode::en;
    case AppLanguage::japanese:
        return LocaleCode::ja;
    }
    return LocaleCode::en;
}

bool KorvelVPNStore::isRateLimitedError(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const KorvelAPIError& e) {
        return e.kind() == KorvelAPIError::Case::requestFailed &&
               (e.statusCode() == 429 || e.code() == "too_many_requests");
    } catch (...) {
        return false;
    }
}

Task<void> KorvelVPNStore::adoptCreatedAccount(AccountCreationResponse response, CommercialOperationLease lease)
{
    co_await MainThreadYield{};
    AccountCreationBinding created{response.accountId, response.appStoreAccountToken, response.accountAccessToken,
                                   std::string(), std::nullopt};
    auto commit = ::korvel::commitCreatedAccount(credentials_, std::move(created), lease);
    co_await commit;
    entitlement = response.entitlement;
    pendingRecoveryKit_ = AccountRecoveryKit{response.accountId, response.accountAccessToken};
}

LocaleCode KorvelVPNStore::contentLanguage() const
{
    return contentLocale(appLanguage::current());
}

// The account's side of a deletion (see AccountDeletion): the local data, the move to a replacement account and
// the replacement's state.

// ---- Local data ----

bool KorvelVPNStore::eraseLocalAccountData()
{
    bool removed = true;
    try {
        credentialStore_->deleteItem(credentialitems::trustedWiFiNames.name);
    } catch (...) {
        removed = false;
    }
    bool clean = preferences::removeAccountPreferences(*defaults_);
    hasAcceptedDataUseDisclosure = false;
    exits_.forgetPrivacyDisclosure();

    try {
        if (credentialStore_->readString(credentialitems::trustedWiFiNames.name))
            clean = false;
    } catch (...) {
        clean = false;
    }
    return removed && clean;
}

// ---- Replacement account ----

Task<std::string> KorvelVPNStore::moveToReplacementAccount(PersistedAccountDeletionJournal journal,
                                                           CommercialOperationLease lease)
{
    if (credentials_.deletionJournal() != journal || journal.phase == Phase::remoteDeletionPending) {
        throw L(L::Case::accountChangedDuringOperation);
    }
    auto check = requireCurrentLease(coordinator_, lease);
    co_await check;

    const auto& current = accountId.get();
    if (current == journal.deletedAccountId) {
        auto clear = clearDeletedAccountCredentials(lease);
        if (!co_await clear)
            throw L(L::Case::credentialStorageFailed);
        auto afterClear = requireCurrentLease(coordinator_, lease);
        co_await afterClear;
        resetAccountScopedState();
    } else if (!current) {
        entitlement = std::nullopt;
        serviceStatus = std::nullopt;
        pendingRecoveryKit_ = std::nullopt;
        resetAccountScopedState();
    } else if (journal.phase == Phase::replacementEstablished && journal.replacementAccountId != current) {
        throw L(L::Case::credentialBundleCorrupt);
    }

    if (!accountId.get() && !credentials_.deviceFingerprint()) {
        auto renew = credentials_.renewDeviceFingerprint(lease);
        co_await renew;
        auto afterRenew = requireCurrentLease(coordinator_, lease);
        co_await afterRenew;
    }
    auto create = creation_.establish(lease);
    co_await create;
    auto afterCreate = requireCurrentLease(coordinator_, lease);
    co_await afterCreate;

    const auto replacement = accountId.get();
    if (!replacement || *replacement == journal.deletedAccountId || !deviceSessionContext()) {
        throw L(L::Case::credentialStorageFailed);
    }
    co_return *replacement;
}

Task<void> KorvelVPNStore::refreshAccountScopedState(CommercialOperationLease lease)
{
    if (auto session = deviceSessionContext()) {
        try {
            auto fetch = api_->fetchEntitlement(session->accountId, session->deviceId, session->sessionToken);
            entitlement = co_await fetch;
        } catch (...) {
            entitlement = std::nullopt;
        }
        auto afterEntitlement = requireCurrentLease(coordinator_, lease);
        co_await afterEntitlement;
        try {
            auto fetch = api_->fetchServiceStatus(session->accountId, session->deviceId, session->sessionToken,
                                                  credentials_.accountAccessToken());
            serviceStatus = co_await fetch;
        } catch (...) {
            serviceStatus = std::nullopt;
        }
        auto afterStatus = requireCurrentLease(coordinator_, lease);
        co_await afterStatus;
        exits_.forgetAccount();
        auto afterReset = requireCurrentLease(coordinator_, lease);
        co_await afterReset;
    }

    std::optional<std::vector<VPNRegion>> fetchedRegions;
    try {
        auto fetch = api_->fetchRegions(accountAccessContext(), std::string(platformName));
        fetchedRegions = co_await fetch;
    } catch (...) {
        fetchedRegions = std::nullopt;
    }
    auto afterRegions = requireCurrentLease(coordinator_, lease);
    co_await afterRegions;
    if (fetchedRegions) {
        catalogue_.apply(*fetchedRegions);
    } else {
        catalogue_.noteRequestFailed();
    }

    clientRelease = std::nullopt;
    clientReleaseFetched_ = false;
    clientBootstrapMetadataResolved_ = false;
    // The release is fetched again by the catalogue recovery, which the unresolved metadata flag asks for: a
    // release endpoint that is down must not keep the deletion from finishing.
    std::optional<ClientRelease> release;
    bool releaseFetched = false;
    try {
        auto fetch = api_->fetchClientRelease(platformName, currentClientVersion());
        release = co_await fetch;
        releaseFetched = true;
    } catch (...) {
    }
    auto afterRelease = requireCurrentLease(coordinator_, lease);
    co_await afterRelease;
    if (releaseFetched) {
        clientRelease = release;
        clientReleaseFetched_ = true;
        notices_.clearBootstrapError();
    }

    try {
        auto fetch = api_->fetchClientExperience(contentLocale(appLanguage::current()), platformName);
        clientExperience = co_await fetch;
    } catch (...) {
        clientExperience = std::nullopt;
    }
    auto afterExperience = requireCurrentLease(coordinator_, lease);
    co_await afterExperience;
    clientBootstrapMetadataResolved_ = releaseFetched;
}

// The account's side of the sign-in and the switch (see AccountSwitch): the target account published once its
// credentials are committed. And the confirmation of the pending recovery kit, which only changes the stored
// kit's state in the credential bundle.

// ---- Sign-in ----

void KorvelVPNStore::adoptSignedInAccount(const PersistedCredentialBundle& bundle, SignedInAccountState state)
{
    credentials_.apply(bundle);
    pendingRecoveryKit_ = std::nullopt;
    entitlement = std::move(state.entitlement);
    serviceStatus = std::move(state.serviceStatus);
    clientRelease = std::move(state.release);
    clientReleaseFetched_ = true;
    notices_.clearBootstrapError();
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
    if (credentials_.switchJournal() || credentials_.deletionJournal() || isAccountRestoreInFlight.get())
        co_return refuse();
    auto begin = beginLease(coordinator_, CommercialOperationKind::accountMaintenance, currentCommercialBinding());
    const std::optional<CommercialOperationLease> lease = co_await begin;
    if (!lease)
        co_return refuse();

    PersistedCredentialSnapshot snapshot = credentials_.snapshot();
    snapshot.recoveryKitState = RecoveryKitPersistenceState::confirmed;
    const auto binding = currentCommercialBinding();
    co_await MainThreadYield{};
    if (!coordinator_.isCurrent(*lease, binding)) {
        coordinator_.finish(*lease);
        co_return refuse();
    }
    PersistedCredentialBundle bundle;
    bundle.version = 1;
    const std::uint64_t generation = credentials_.generation();
    bundle.generation = generation + 1;
    bundle.snapshot = snapshot;
    bundle.accountSwitchJournal = credentials_.switchJournal();
    bundle.accountDeletionJournal = credentials_.deletionJournal();
    auto commit = credentials_.commit(bundle, generation);
    const bool committed = co_await commit;
    if (committed) {
        credentials_.applySnapshot(snapshot);
        pendingRecoveryKit_ = std::nullopt;
        accountSwitch_.showContinuityMessage(std::nullopt);
    }
    auto finish = finishLease(coordinator_, *lease);
    co_await finish;
    if (!committed)
        co_return refuse();
    co_return true;
}

} // namespace korvel
