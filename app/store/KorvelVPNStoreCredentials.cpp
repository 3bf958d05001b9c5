// The bridge between the published credentials and the generation-checked credential bundle: snapshots,
// commits, applications, the restore at start-up and the account-scoped resets.
#include "app/store/KorvelVPNStore.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/PersistedCredentialBundle.h"
#include "shared/credentials/PreferenceList.h"

#include "platform/concurrency/MainThread.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/api/APIClient.h"
#include "shared/credentials/CredentialRestore.h"
#include "shared/credentials/LocalAccountStateError.h"
#include "shared/models/KorvelAPIError.h"

#include <limits>

namespace korvel {

using L = LocalAccountStateError;

// ---- Lease hops ----

Task<std::optional<CommercialOperationLease>> KorvelVPNStore::beginLease(CommercialOperationKind kind)
{
    // The binding is read before the hop to the main thread, so the lease is asked for the account
    // that was current when the caller started. An empty result means no lease was granted;
    // bootstrap turns that into commercialOperationBusy.
    auto binding = currentCommercialBinding();
    co_await MainThreadYield{};
    co_return coordinator_.tryBegin(kind, binding);
}

Task<bool> KorvelVPNStore::isLeaseCurrent(CommercialOperationLease lease)
{
    co_await MainThreadYield{};
    co_return coordinator_.isCurrent(lease);
}

Task<void> KorvelVPNStore::finishLease(CommercialOperationLease lease)
{
    co_await MainThreadYield{};
    coordinator_.finish(lease);
}

Task<void> KorvelVPNStore::requireCurrentLease(CommercialOperationLease lease)
{
    // Called after an await and before its result is published, as bootstrapAccountState does
    // between its requests: a run whose lease has passed to another operation ends here by
    // exception instead of overwriting the newer state.
    auto current = isLeaseCurrent(lease);
    if (!co_await current)
        throw L(L::Case::accountChangedDuringOperation);
}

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
    // The comparison must come before the assignments below, which overwrite the old account id.
    // It also counts a change to or from no account, while a new session for the same account
    // keeps the exit, support and region state.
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
    // Runs after the forget calls above, which would otherwise wipe the choice just restored for
    // this account.
    if (snapshot.accountId)
        exits_.restoreStoredChoice(*snapshot.accountId);
    // Set last because the checks above read it to tell the first application after launch from a
    // later account change.
    credentialsRestored_ = true;
}

void KorvelVPNStore::applyPersistedCredentialBundle(const PersistedCredentialBundle& bundle)
{
    if (credentialGeneration_ != bundle.generation)
        exits_.dropPrivateIPRefresh();
    credentialGeneration_ = bundle.generation;
    // The journals are replaced together with the snapshot, so an empty journal in the bundle also
    // ends the one held in memory. Passing a bundle that lacks a journal still needed would lift
    // the stop that runBootstrap bases on it.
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
    // The new generation must be exactly one above the expected one: with 4 expected, 5 passes and
    // 4 or 6 is refused. The maximum is refused first because adding one to it would wrap to 0.
    if (expectedGeneration == std::numeric_limits<std::uint64_t>::max() ||
        bundle.generation != expectedGeneration + 1) {
        co_return false;
    }
    co_await MainThreadYield{};
    // A failed write is reported as false, with the generation in memory and the legacy entries
    // left as they were, so the caller may still rely on the old credentials.
    try {
        persistCredentialBundle(bundle, expectedGeneration, credentialBundlePersistence_);
    } catch (...) {
        co_return false;
    }
    // From here on the bundle is stored, so the older copies may go; removing them before the
    // write could lose the credentials if it failed. The published fields are not touched: the
    // caller applies the bundle or snapshot itself after a true result.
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
    // Builds the successor of the current generation without storing anything. Only the deletion
    // journal is carried over; a caller that has to keep an account switch journal must put it
    // back, as renewDeviceFingerprint does.
    PersistedCredentialBundle bundle;
    bundle.version = 1;
    bundle.generation = credentialGeneration_ + 1;
    bundle.snapshot = std::move(snapshot);
    bundle.accountDeletionJournal = accountDeletionJournal_;
    return bundle;
}

Task<void> KorvelVPNStore::commitNextBundle(PersistedCredentialBundle bundle)
{
    // Taken before the bundle is moved away. Generation 7 gives 6 as the expected one; generation
    // 0 wraps to the maximum, which the commit refuses, so it ends in credentialStorageFailed like
    // any other refusal.
    std::uint64_t expected = bundle.generation - 1;
    auto commit = commitCredentialBundle(std::move(bundle), expected);
    if (!co_await commit)
        throw L(L::Case::credentialStorageFailed);
}

Task<bool> KorvelVPNStore::commitCredentialBundle(PersistedCredentialBundle bundle)
{
    // Expects whatever generation the store holds at this call, so a bundle built before another
    // commit went through is refused: built as 5 on top of 4, it fails once the store itself is at
    // 5.
    auto commit = commitCredentialBundle(std::move(bundle), credentialGeneration_);
    co_return co_await commit;
}

Task<void> KorvelVPNStore::requireCurrentCommercialLease(CommercialOperationLease lease,
                                                         std::optional<CommercialAccountBinding> binding)
{
    // The account is compared twice: the store's own binding before the hop, then the
    // coordinator's record for the lease after it. Either mismatch ends the operation with the
    // same error.
    if (currentCommercialBinding() != binding)
        throw L(L::Case::accountChangedDuringOperation);
    co_await MainThreadYield{};
    if (!coordinator_.isCurrent(lease, binding))
        throw L(L::Case::accountChangedDuringOperation);
}

// ---- Replacement account and resets ----

void KorvelVPNStore::resetAccountScopedState()
{
    clientRelease = std::nullopt;
    clientReleaseFetched_ = false;
    clientExperience = std::nullopt;
    clientBootstrapMetadataResolved_ = false;
    // Drops the region choice as well, unlike the reset in bootstrapAccountState, which keeps it
    // for the same user.
    catalogue_.resetToDefault();
    exits_.forgetAccount();
    diagnostics_.forgetAccount();
    isAccountSetupDeferred = false;
}

Task<bool> KorvelVPNStore::clearDeletedAccountCredentials(CommercialOperationLease lease)
{
    // Each of the three refusals below returns false before anything published is changed, so the
    // deleted account's state stays whole until the empty bundle is stored.
    auto current = isLeaseCurrent(lease);
    if (!co_await current)
        co_return false;
    if (accountSwitchJournal_ || accountSwitchTunnelResetRequired_)
        co_return false;
    // The snapshot is empty, but nextCredentialBundle still carries the deletion journal. Clearing
    // the credentials therefore does not end the deletion: while that journal exists, a start-up
    // stops with accountDeletionCleanupRequired.
    auto bundle = nextCredentialBundle(PersistedCredentialSnapshot{});
    auto commit = commitCredentialBundle(bundle, credentialGeneration_);
    if (!co_await commit)
        co_return false;
    applyPersistedCredentialBundle(bundle);
    entitlement = std::nullopt;
    serviceStatus = std::nullopt;
    // Applying the bundle forgets the exits only when the account id changes; this call covers the
    // case where it was already empty.
    exits_.forgetAccount();
    pendingRecoveryKit_ = std::nullopt;
    accountSwitch_.showContinuityMessage(std::nullopt);
    co_return true;
}

Task<void> KorvelVPNStore::renewDeviceFingerprint(CommercialOperationLease lease)
{
    auto current = isLeaseCurrent(lease);
    if (!co_await current)
        throw L(L::Case::accountChangedDuringOperation);
    auto snapshot = currentCredentialSnapshot();
    snapshot.deviceFingerprint = UUID::random().uuidString();
    auto bundle = nextCredentialBundle(snapshot);
    // nextCredentialBundle leaves this journal out. Without this line the commit would erase an
    // unfinished switch from storage while the store still holds it in memory, and a relaunch
    // would no longer stop on it.
    bundle.accountSwitchJournal = accountSwitchJournal_;
    auto commit = commitNextBundle(bundle);
    co_await commit;
    // Reached only after a successful commit, so a fingerprint that was not stored is never
    // published. The snapshot alone is applied because the commit has already advanced the
    // generation and the journals in memory stay as they are.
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
        // A copy of the shared handle is awaited, because the caller that started the restore
        // clears the member when it ends.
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
        // Published before the first await, so a caller arriving while the read is suspended joins
        // it instead of starting a second one.
        credentialRestoreTask_ = shared;
        try {
            auto restore = readPersistedCredentials();
            bundle = co_await restore;
            shared.resolve(bundle);
        } catch (...) {
            // The joined callers receive the same error as this one. Clearing the member lets the
            // next call start a fresh read rather than join the failed one.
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

} // namespace korvel
