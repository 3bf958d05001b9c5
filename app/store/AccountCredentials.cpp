#include "app/store/AccountCredentials.h"

#include "app/store/CommercialLeases.h"
#include "platform/concurrency/MainThread.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/types/UUID.h"
#include "shared/credentials/CredentialRestore.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/LocalAccountStateError.h"
#include "shared/credentials/PreferenceList.h"

#include <limits>

namespace korvel {

namespace {

using StorageFailure = LocalAccountStateError;

} // namespace

AccountCredentials::AccountCredentials(ObservableObject& publisher, CommercialOperationCoordinator& coordinator,
                                       std::shared_ptr<platform::UserDefaults> defaults,
                                       std::shared_ptr<const KorvelCredentialStore> credentialStore)
    : accountId(&publisher, "accountId"), deviceId(&publisher, "deviceId"), coordinator_(coordinator),
      defaults_(std::move(defaults)), credentialStore_(std::move(credentialStore)), persistence_(*credentialStore_),
      appStoreAccountToken_(&publisher, "appStoreAccountToken"), accountAccessToken_(&publisher, "accountAccessToken"),
      sessionToken_(&publisher, "sessionToken")
{
}

PersistedCredentialSnapshot AccountCredentials::snapshot() const
{
    PersistedCredentialSnapshot snapshot;
    snapshot.accountId = accountId.get();
    snapshot.appStoreAccountToken = appStoreAccountToken_.get();
    snapshot.accountAccessToken = accountAccessToken_.get();
    snapshot.deviceId = deviceId.get();
    snapshot.sessionToken = sessionToken_.get();
    snapshot.deviceFingerprint = deviceFingerprint_;
    snapshot.recoveryKitState = recoveryKitState_;
    snapshot.tunnelResetRequired = tunnelResetRequired_;
    return snapshot;
}

bool AccountCredentials::hasCompleteDeviceSession() const
{
    const auto& device = deviceId.get();
    const auto& session = sessionToken_.get();
    return device && !device->empty() && session && !session->empty();
}

AccountStateRefreshBinding AccountCredentials::refreshBinding() const
{
    return AccountStateRefreshBinding{
        generation_,    accountId.get(),    appStoreAccountToken_.get(), accountAccessToken_.get(),
        deviceId.get(), sessionToken_.get()};
}

std::optional<CommercialAccountBinding> AccountCredentials::commercialBinding() const
{
    return CommercialAccountBinding::make(accountId.get(), appStoreAccountToken_.get());
}

std::optional<DeviceSessionContext> AccountCredentials::deviceSession() const
{
    if (!accountId.get() || !deviceId.get() || !sessionToken_.get())
        return std::nullopt;
    return DeviceSessionContext{*accountId.get(), *deviceId.get(), *sessionToken_.get()};
}

std::optional<AccountAccessContext> AccountCredentials::accessContext() const
{
    if (!accountId.get())
        return std::nullopt;
    return AccountAccessContext{*accountId.get(), deviceId.get(), sessionToken_.get(), accountAccessToken_.get()};
}

// ---- Commit and apply ----

PersistedCredentialBundle AccountCredentials::next(PersistedCredentialSnapshot snapshot) const
{
    PersistedCredentialBundle bundle;
    bundle.version = 1;
    bundle.generation = generation_ + 1;
    bundle.snapshot = std::move(snapshot);
    bundle.accountDeletionJournal = deletionJournal_;
    return bundle;
}

Task<bool> AccountCredentials::commit(PersistedCredentialBundle bundle, std::uint64_t expectedGeneration)
{
    // Refused here, before anything reaches the keychain.
    if (!isValidCredentialBundle(bundle))
        co_return false;
    if (expectedGeneration == std::numeric_limits<std::uint64_t>::max() ||
        bundle.generation != expectedGeneration + 1) {
        co_return false;
    }
    co_await MainThreadYield{};
    try {
        persistCredentialBundle(bundle, expectedGeneration, persistence_);
    } catch (...) {
        co_return false;
    }
    generation_ = bundle.generation;
    for (const auto& key : credentialrestore::legacyCredentialKeys())
        defaults_->removeObject(key);
    defaults_->removeObject(preferences::credentialTransitionIncomplete.key);
    // The frame keeps the credential store alive until the purge ends.
    const auto credentials = credentialStore_;
    auto purge = credentialrestore::removeLegacyKeychainCredentials(*credentials);
    co_await purge;
    co_return true;
}

Task<void> AccountCredentials::commitNext(PersistedCredentialBundle bundle)
{
    std::uint64_t expected = bundle.generation - 1;
    auto committing = commit(std::move(bundle), expected);
    if (!co_await committing)
        throw StorageFailure(StorageFailure::Case::credentialStorageFailed);
}

Task<bool> AccountCredentials::commitCredentialBundle(PersistedCredentialBundle bundle)
{
    auto committing = commit(std::move(bundle), generation_);
    co_return co_await committing;
}

void AccountCredentials::applySnapshot(const PersistedCredentialSnapshot& snapshot)
{
    if (accountId.get() != snapshot.accountId && application_.accountChanging)
        application_.accountChanging(restored_);
    accountId = snapshot.accountId;
    appStoreAccountToken_ = snapshot.appStoreAccountToken;
    accountAccessToken_ = snapshot.accountAccessToken;
    deviceId = snapshot.deviceId;
    sessionToken_ = snapshot.sessionToken;
    deviceFingerprint_ = snapshot.deviceFingerprint;
    recoveryKitState_ = snapshot.recoveryKitState;
    tunnelResetRequired_ = snapshot.tunnelResetRequired;
    if (application_.accountApplied)
        application_.accountApplied(snapshot.accountId);
    restored_ = true;
}

void AccountCredentials::apply(const PersistedCredentialBundle& bundle)
{
    if (generation_ != bundle.generation && application_.generationChanging)
        application_.generationChanging();
    generation_ = bundle.generation;
    pendingAccountCreation_ = bundle.pendingAccountCreation;
    switchJournal_ = bundle.accountSwitchJournal;
    deletionJournal_ = bundle.accountDeletionJournal;
    applySnapshot(bundle.snapshot);
    if (application_.bundleApplied)
        application_.bundleApplied(bundle.accountDeletionJournal.has_value());
}

void AccountCredentials::forgetSetAside()
{
    defaults_->removeObject(preferences::credentialBundleSetAside.key);
}

Task<PersistedCredentialBundle> AccountCredentials::readStored()
{
    PersistedCredentialBundle bundle;
    if (readTask_) {
        auto shared = *readTask_;
        try {
            auto waiting = shared.wait();
            bundle = co_await waiting;
        } catch (...) {
            readTask_.reset();
            throw;
        }
    } else {
        OneShot<PersistedCredentialBundle> shared;
        readTask_ = shared;
        try {
            auto restore = credentialrestore::restorePersistedCredentials(*defaults_, *credentialStore_, persistence_);
            bundle = co_await restore;
            shared.resolve(bundle);
        } catch (...) {
            shared.fail(std::current_exception());
            readTask_.reset();
            throw;
        }
    }
    readTask_.reset();
    co_return bundle;
}

// ---- Steps of a commit then an application each ----

Task<void> AccountCredentials::recordPendingAccountCreation(AccountCreationBinding binding)
{
    auto bundle = next(snapshot());
    bundle.pendingAccountCreation = binding;
    auto committing = commitNext(bundle);
    co_await committing;
    apply(bundle);
}

Task<void> AccountCredentials::commitFingerprint(std::string fingerprint)
{
    auto changed = snapshot();
    changed.deviceFingerprint = std::move(fingerprint);
    auto bundle = next(changed);
    bundle.accountSwitchJournal = switchJournal_;
    auto committing = commitNext(bundle);
    co_await committing;
    applySnapshot(changed);
}

Task<std::string> AccountCredentials::ensureDeviceFingerprint(CommercialOperationLease lease)
{
    if (deviceFingerprint_)
        co_return std::string(*deviceFingerprint_);
    co_await requireCurrentLease(coordinator_, lease);
    std::string fingerprint = UUID::random().uuidString();
    auto committing = commitFingerprint(fingerprint);
    co_await committing;
    co_return fingerprint;
}

Task<void> AccountCredentials::renewDeviceFingerprint(CommercialOperationLease lease)
{
    auto current = requireCurrentLease(coordinator_, lease);
    co_await current;
    auto committing = commitFingerprint(UUID::random().uuidString());
    co_await committing;
}

Task<void> AccountCredentials::reserveDeviceSession(PersistedAccountSwitchJournal reservation,
                                                    CommercialOperationLease lease)
{
    auto bundle = next(snapshot());
    bundle.accountSwitchJournal = std::move(reservation);
    auto current = isLeaseCurrent(coordinator_, lease);
    if (!co_await current)
        throw StorageFailure(StorageFailure::Case::credentialStorageFailed);
    auto reserving = commitNext(bundle);
    co_await reserving;
    apply(bundle);
}

Task<void> AccountCredentials::commitDeviceSession(std::string account, std::string device, std::string session)
{
    auto registered = snapshot();
    registered.accountId = std::move(account);
    registered.deviceId = std::move(device);
    registered.sessionToken = std::move(session);
    auto bundle = next(registered);
    auto committing = commitNext(bundle);
    co_await committing;
    apply(bundle);
}

Task<bool> AccountCredentials::replaceDeletionJournal(std::optional<PersistedAccountDeletionJournal> expected,
                                                      std::optional<PersistedAccountDeletionJournal> replacement)
{
    if (deletionJournal_ != expected || switchJournal_)
        co_return false;
    auto bundle = next(snapshot());
    bundle.accountDeletionJournal = std::move(replacement);
    auto committing = commit(bundle, generation_);
    if (!co_await committing)
        co_return false;
    apply(bundle);
    co_return true;
}

} // namespace korvel
