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
#include "shared/credentials/CredentialRestore.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/LocalAccountStateError.h"
#include "shared/credentials/PersistedCredentialBundle.h"
#include "shared/credentials/PreferenceList.h"
#include "shared/models/KorvelAPIError.h"
#include "shared/models/LocaleCode.h"

#include <limits>

namespace korvel {

using L = LocalAccountStateError;
using Phase = PersistedAccountDeletionJournal::Phase;

// The bridge between the published credentials and the generation-checked credential bundle: snapshots,
// commits, applications, the restore at start-up and the account-scoped resets.

// ---- Snapshot and commit ----

PersistedCredentialSnapshot KorvelVPNStore::currentCredentialSnapshot() const
{
    PersistedCredentialSnapshot snapshot;
    snapshot.accountId = accountId.get();
    snapshot.appStoreAccountToken = appStoreAccountToken.get();
    snapshot.accountAccessToken = accountAccessToken.get();
    snapshot.deviceId = deviceId.get();
    snapshot.sessionToken = sessionToken.get();
    snapshot.deviceFingerprint = persistedDeviceFingerprint_;
    snapshot.recoveryKitState = recoveryKitState_;
    snapshot.tunnelResetRequired = accountSwitchTunnelResetRequired_;
    return snapshot;
}

void KorvelVPNStore::applyCredentialSnapshot(const PersistedCredentialSnapshot& snapshot)
{
    if (accountId.get() != snapshot.accountId) {
        // At the first application after launch the stored egress choice is still the restored account's.
        if (credentialsRestored_)
            exits_.forgetStoredChoice();
        support_.forgetAccount();
        exits_.forgetAccount();
        // Another account's region preference is not this one's.
        if (credentialsRestored_)
            catalogue_.forgetKeptChoice();
    }
    accountId = snapshot.accountId;
    appStoreAccountToken = snapshot.appStoreAccountToken;
    accountAccessToken = snapshot.accountAccessToken;
    deviceId = snapshot.deviceId;
    sessionToken = snapshot.sessionToken;
    persistedDeviceFingerprint_ = snapshot.deviceFingerprint;
    recoveryKitState_ = snapshot.recoveryKitState;
    accountSwitchTunnelResetRequired_ = snapshot.tunnelResetRequired;
    if (snapshot.accountId)
        exits_.restoreStoredChoice(*snapshot.accountId);
    credentialsRestored_ = true;
}

void KorvelVPNStore::applyPersistedCredentialBundle(const PersistedCredentialBundle& bundle)
{
    if (credentialGeneration_ != bundle.generation)
        exits_.dropPrivateIPRefresh();
    credentialGeneration_ = bundle.generation;
    pendingAccountCreation_ = bundle.pendingAccountCreation;
    accountSwitchJournal_ = bundle.accountSwitchJournal;
    accountDeletionJournal_ = bundle.accountDeletionJournal;
    applyCredentialSnapshot(bundle.snapshot);
    deletion_.credentialsApplied(bundle.accountDeletionJournal.has_value());
}

Task<bool> KorvelVPNStore::commitCredentialBundle(PersistedCredentialBundle bundle, std::uint64_t expectedGeneration)
{
    // The refusal happens here, in the store, before anything reaches the keychain.
    if (!isValidCredentialBundle(bundle))
        co_return false;
    if (expectedGeneration == std::numeric_limits<std::uint64_t>::max() ||
        bundle.generation != expectedGeneration + 1) {
        co_return false;
    }
    co_await MainThreadYield{};
    try {
        persistCredentialBundle(bundle, expectedGeneration, credentialBundlePersistence_);
    } catch (...) {
        co_return false;
    }
    credentialGeneration_ = bundle.generation;
    for (const auto& key : credentialrestore::legacyCredentialKeys())
        defaults_->removeObject(key);
    defaults_->removeObject(preferences::credentialTransitionIncomplete.key);
    // The frame keeps the credential store alive until the purge ends.
    const auto credentials = credentialStore_;
    auto purge = credentialrestore::removeLegacyKeychainCredentials(*credentials);
    co_await purge;
    co_return true;
}

PersistedCredentialBundle KorvelVPNStore::nextCredentialBundle(PersistedCredentialSnapshot snapshot) const
{
    PersistedCredentialBundle bundle;
    bundle.version = 1;
    bundle.generation = credentialGeneration_ + 1;
    bundle.snapshot = std::move(snapshot);
    bundle.accountDeletionJournal = accountDeletionJournal_;
    return bundle;
}

Task<void> KorvelVPNStore::commitNextBundle(PersistedCredentialBundle bundle)
{
    std::uint64_t expected = bundle.generation - 1;
    auto commit = commitCredentialBundle(std::move(bundle), expected);
    if (!co_await commit)
        throw L(L::Case::credentialStorageFailed);
}

Task<bool> KorvelVPNStore::commitCredentialBundle(PersistedCredentialBundle bundle)
{
    auto commit = commitCredentialBundle(std::move(bundle), credentialGeneration_);
    co_return co_await commit;
}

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
    if (accountSwitchJournal_ || accountSwitchTunnelResetRequired_)
        co_return false;
    auto bundle = nextCredentialBundle(PersistedCredentialSnapshot{});
    auto commit = commitCredentialBundle(bundle, credentialGeneration_);
    if (!co_await commit)
        co_return false;
    applyPersistedCredentialBundle(bundle);
    entitlement = std::nullopt;
    serviceStatus = std::nullopt;
    exits_.forgetAccount();
    pendingRecoveryKit_ = std::nullopt;
    accountSwitch_.showContinuityMessage(std::nullopt);
    co_return true;
}

Task<void> KorvelVPNStore::renewDeviceFingerprint(CommercialOperationLease lease)
{
    auto current = isLeaseCurrent(coordinator_, lease);
    if (!co_await current)
        throw L(L::Case::accountChangedDuringOperation);
    auto snapshot = currentCredentialSnapshot();
    snapshot.deviceFingerprint = UUID::random().uuidString();
    auto bundle = nextCredentialBundle(snapshot);
    bundle.accountSwitchJournal = accountSwitchJournal_;
    auto commit = commitNextBundle(bundle);
    co_await commit;
    applyCredentialSnapshot(snapshot);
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

Task<PersistedCredentialBundle> KorvelVPNStore::readPersistedCredentials()
{
    auto restore =
        credentialrestore::restorePersistedCredentials(*defaults_, *credentialStore_, credentialBundlePersistence_);
    co_return co_await restore;
}

Task<void> KorvelVPNStore::awaitRestoredCredentials()
{
    if (credentialsRestored_)
        co_return;
    PersistedCredentialBundle bundle;
    if (credentialRestoreTask_) {
        auto shared = *credentialRestoreTask_;
        try {
            auto waiting = shared.wait();
            bundle = co_await waiting;
        } catch (...) {
            credentialRestoreTask_.reset();
            throw;
        }
    } else {
        OneShot<PersistedCredentialBundle> shared;
        credentialRestoreTask_ = shared;
        try {
            auto restore = readPersistedCredentials();
            bundle = co_await restore;
            shared.resolve(bundle);
        } catch (...) {
            shared.fail(std::current_exception());
            credentialRestoreTask_.reset();
            throw;
        }
    }
    credentialRestoreTask_.reset();
    // Another waiter of the same restore applied it already; applying it again could undo what followed.
    if (credentialsRestored_)
        co_return;
    // Read before anything is applied: a failed read leaves the restore undone, so the next call tries again.
    const auto refundAction = deletion_.restoredRefundAction(bundle.accountDeletionJournal);
    applyPersistedCredentialBundle(bundle);
    deletion_.showRefundAction(refundAction);
    pendingRecoveryKit_ = restoredRecoveryKit(bundle.snapshot);
    credentialsRestored_ = true;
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

Task<void> KorvelVPNStore::persistPendingAccountCreation(AccountCreationBinding binding)
{
    auto bundle = nextCredentialBundle(currentCredentialSnapshot());
    bundle.pendingAccountCreation = binding;
    auto commit = commitNextBundle(bundle);
    co_await commit;
    applyPersistedCredentialBundle(bundle);
}

Task<void> KorvelVPNStore::adoptCreatedAccount(AccountCreationResponse response, CommercialOperationLease lease)
{
    co_await MainThreadYield{};
    AccountCreationBinding created{response.accountId, response.appStoreAccountToken, response.accountAccessToken,
                                   std::string(), std::nullopt};
    auto commit = ::korvel::commitCreatedAccount(*this, std::move(created), lease);
    co_await commit;
    entitlement = response.entitlement;
    pendingRecoveryKit_ = AccountRecoveryKit{response.accountId, response.accountAccessToken};
}

Task<std::string> KorvelVPNStore::ensureDeviceFingerprint(CommercialOperationLease lease)
{
    if (persistedDeviceFingerprint_)
        co_return std::string(*persistedDeviceFingerprint_);
    co_await requireCurrentLease(coordinator_, lease);
    std::string fingerprint = UUID::random().uuidString();
    auto snapshot = currentCredentialSnapshot();
    snapshot.deviceFingerprint = fingerprint;
    auto bundle = nextCredentialBundle(snapshot);
    bundle.accountSwitchJournal = accountSwitchJournal_;
    auto commit = commitNextBundle(bundle);
    co_await commit;
    applyCredentialSnapshot(snapshot);
    co_return fingerprint;
}

Task<void> KorvelVPNStore::reserveDeviceSession(PersistedAccountSwitchJournal reservation,
                                                CommercialOperationLease lease)
{
    auto bundle = nextCredentialBundle(currentCredentialSnapshot());
    bundle.accountSwitchJournal = std::move(reservation);
    auto current = isLeaseCurrent(coordinator_, lease);
    if (!co_await current)
        throw L(L::Case::credentialStorageFailed);
    auto reserve = commitNextBundle(bundle);
    co_await reserve;
    applyPersistedCredentialBundle(bundle);
}

Task<void> KorvelVPNStore::commitDeviceSession(std::string account, std::string device, std::string session)
{
    auto snapshot = currentCredentialSnapshot();
    snapshot.accountId = std::move(account);
    snapshot.deviceId = std::move(device);
    snapshot.sessionToken = std::move(session);
    auto registered = nextCredentialBundle(snapshot);
    auto commit = commitNextBundle(registered);
    co_await commit;
    applyPersistedCredentialBundle(registered);
}

std::optional<std::string> KorvelVPNStore::currentAccountId() const
{
    return accountId.get();
}

std::optional<std::string> KorvelVPNStore::currentAccountAccessToken() const
{
    return accountAccessToken.get();
}

bool KorvelVPNStore::hasCompleteDeviceSession() const
{
    const auto& device = deviceId.get();
    const auto& session = sessionToken.get();
    return device && !device->empty() && session && !session->empty();
}

LocaleCode KorvelVPNStore::contentLanguage() const
{
    return contentLocale(appLanguage::current());
}

// The account's side of a deletion (see AccountDeletion): the journal's commit inside the credential bundle,
// the local data, the move to a replacement account and the replacement's state.

// ---- What the deletion asks of the account ----

Task<bool> KorvelVPNStore::replaceAccountDeletionJournal(std::optional<PersistedAccountDeletionJournal> expected,
                                                         std::optional<PersistedAccountDeletionJournal> replacement)
{
    if (accountDeletionJournal_ != expected)
        co_return false;
    if (accountSwitchJournal_)
        co_return false;
    PersistedCredentialBundle bundle;
    bundle.version = 1;
    bundle.generation = credentialGeneration_ + 1;
    bundle.snapshot = currentCredentialSnapshot();
    bundle.accountDeletionJournal = std::move(replacement);
    auto commit = commitCredentialBundle(bundle, credentialGeneration_);
    if (!co_await commit)
        co_return false;
    applyPersistedCredentialBundle(bundle);
    co_return true;
}

bool KorvelVPNStore::isAccountSwitchUnsettled() const
{
    return accountSwitch_.isUnsettled();
}

Task<void> KorvelVPNStore::settleOwnDeviceReservation()
{
    auto settling = accountSwitch_.settleOwnDeviceReservation();
    co_await settling;
}

bool KorvelVPNStore::isSupportWriting() const
{
    return support_.isWriting();
}

bool KorvelVPNStore::purgeSupportJournals()
{
    return support_.purgeJournals();
}

void KorvelVPNStore::showContinuityMessage(std::string text)
{
    accountSwitch_.showContinuityMessage(std::move(text));
}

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

Task<bool> KorvelVPNStore::removeDedicatedIPCredentials(std::string deletedAccountId)
{
    auto removal = exits_.removeAccountCredentials(std::move(deletedAccountId));
    co_return co_await removal;
}

// ---- Replacement account ----

Task<std::string> KorvelVPNStore::moveToReplacementAccount(PersistedAccountDeletionJournal journal,
                                                           CommercialOperationLease lease)
{
    if (accountDeletionJournal_ != journal || journal.phase == Phase::remoteDeletionPending) {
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

    if (!accountId.get() && !persistedDeviceFingerprint_) {
        auto renew = renewDeviceFingerprint(lease);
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
                                                  accountAccessToken.get());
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
    applyPersistedCredentialBundle(bundle);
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
    if (accountSwitchJournal_ || accountDeletionJournal_ || isAccountRestoreInFlight.get())
        co_return refuse();
    auto begin = beginLease(coordinator_, CommercialOperationKind::accountMaintenance, currentCommercialBinding());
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
    auto finish = finishLease(coordinator_, *lease);
    co_await finish;
    if (!committed)
        co_return refuse();
    co_return true;
}

} // namespace korvel
