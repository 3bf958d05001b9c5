// The account's side of a deletion (see AccountDeletion): the journal's commit inside the credential bundle,
// the local data, the move to a replacement account and the replacement's state.
#include "app/copy/AppLanguage.h"
#include "app/store/KorvelVPNStore.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/credentials/PersistedCredentialBundle.h"

#include "app/store/ClientVersion.h"
#include "shared/api/APIClient.h"
#include "shared/credentials/CredentialItemList.h"
#include "shared/credentials/LocalAccountStateError.h"
#include "shared/credentials/PreferenceList.h"

namespace korvel {

using L = LocalAccountStateError;
using Phase = PersistedAccountDeletionJournal::Phase;

// ---- What the deletion asks of the account ----

Task<bool> KorvelVPNStore::replaceAccountDeletionJournal(std::optional<PersistedAccountDeletionJournal> expected,
                                                         std::optional<PersistedAccountDeletionJournal> replacement)
{
    // Works as compare and swap: the caller names the journal it believes is stored, and a
    // mismatch returns false with nothing written. An empty expected value means that no journal
    // may exist yet.
    if (accountDeletionJournal_ != expected)
        co_return false;
    // The bundle built below carries no switch journal, so committing it during an account switch
    // would lose that switch's record.
    if (accountSwitchJournal_)
        co_return false;
    PersistedCredentialBundle bundle;
    bundle.version = 1;
    // The new number is one above the current one, and the commit is told which generation it
    // replaces: with 7 in memory, bundle 8 is written over 7.
    bundle.generation = credentialGeneration_ + 1;
    bundle.snapshot = currentCredentialSnapshot();
    // An empty replacement removes the journal and leaves the credentials in the snapshot as they
    // are.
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

void KorvelVPNStore::clearMessage()
{
    message = std::nullopt;
}

void KorvelVPNStore::showBootstrapError(std::string text)
{
    bootstrapErrorMessage = std::move(text);
}

void KorvelVPNStore::showContinuityMessage(std::string text)
{
    accountSwitch_.showContinuityMessage(std::move(text));
}

// ---- Local data ----

bool KorvelVPNStore::eraseLocalAccountData()
{
    bool removed = true;
    // A failed delete is remembered instead of ending the cleanup, so the preferences and the
    // disclosure are still reset.
    try {
        credentialStore_->deleteItem(credentialitems::trustedWiFiNames.name);
    } catch (...) {
        removed = false;
    }
    bool clean = preferences::removeAccountPreferences(*defaults_);
    hasAcceptedDataUseDisclosure = false;
    exits_.forgetPrivacyDisclosure();

    // Reads the item back to confirm that it is gone. A read that throws counts against the result
    // too, because it does not show that the item is absent.
    try {
        if (credentialStore_->readString(credentialitems::trustedWiFiNames.name))
            clean = false;
    } catch (...) {
        clean = false;
    }
    // Both must hold: if the delete threw but the read finds nothing, the result is still false.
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
    // The caller's journal must equal the stored one and be past remoteDeletionPending, so no
    // replacement is made while the remote deletion is still open.
    if (accountDeletionJournal_ != journal || journal.phase == Phase::remoteDeletionPending) {
        throw L(L::Case::accountChangedDuringOperation);
    }
    // The lease is checked again after the longer waits below, because another operation can take
    // over while this coroutine is suspended.
    auto check = requireCurrentLease(lease);
    co_await check;

    // Three starting points are told apart: the deleted account is still stored, no account is
    // stored, or another account is already there. This lets an interrupted move be taken up
    // again.
    const auto& current = accountId.get();
    if (current == journal.deletedAccountId) {
        auto clear = clearDeletedAccountCredentials(lease);
        if (!co_await clear)
            throw L(L::Case::credentialStorageFailed);
        auto afterClear = requireCurrentLease(lease);
        co_await afterClear;
        resetAccountScopedState();
    } else if (!current) {
        // The credentials are already gone here, so what remains is to drop the state in memory
        // that belonged to them.
        entitlement = std::nullopt;
        serviceStatus = std::nullopt;
        pendingRecoveryKit_ = std::nullopt;
        resetAccountScopedState();
    } else if (journal.phase == Phase::replacementEstablished && journal.replacementAccountId != current) {
        throw L(L::Case::credentialBundleCorrupt);
    }

    // A fingerprint is renewed only when both the account and the fingerprint are missing, so a
    // move resumed after this step keeps the one it has.
    if (!accountId.get() && !persistedDeviceFingerprint_) {
        auto renew = renewDeviceFingerprint(lease);
        co_await renew;
        auto afterRenew = requireCurrentLease(lease);
        co_await afterRenew;
    }
    // Runs for all three starting points, also when an account is already stored. The outcome is
    // read from the store's own fields afterwards.
    auto create = creation_.establish(lease);
    co_await create;
    auto afterCreate = requireCurrentLease(lease);
    co_await afterCreate;

    const auto replacement = accountId.get();
    // The move counts as done only with an account that differs from the deleted one and has a
    // device session.
    if (!replacement || *replacement == journal.deletedAccountId || !deviceSessionContext()) {
        throw L(L::Case::credentialStorageFailed);
    }
    co_return *replacement;
}

Task<void> KorvelVPNStore::refreshAccountScopedState(CommercialOperationLease lease)
{
    // Both requests below use this one copy of the session. Without a session the block is
    // skipped, and the entitlement and the service status stay as they are.
    if (auto session = deviceSessionContext()) {
        try {
            auto fetch = api_->fetchEntitlement(session->accountId, session->deviceId, session->sessionToken);
            entitlement = co_await fetch;
        } catch (...) {
            // A failed request clears the old value and does not stop the refresh. The lease
            // checks stand outside the try blocks, so a lost lease still ends it.
            entitlement = std::nullopt;
        }
        auto afterEntitlement = requireCurrentLease(lease);
        co_await afterEntitlement;
        try {
            auto fetch = api_->fetchServiceStatus(session->accountId, session->deviceId, session->sessionToken,
                                                  accountAccessToken.get());
            serviceStatus = co_await fetch;
        } catch (...) {
            serviceStatus = std::nullopt;
        }
        auto afterStatus = requireCurrentLease(lease);
        co_await afterStatus;
        exits_.forgetAccount();
        auto afterReset = requireCurrentLease(lease);
        co_await afterReset;
    }

    // The optional keeps a failed request apart from an empty list: an empty list is applied, a
    // failure is noted in the catalogue.
    std::optional<std::vector<VPNRegion>> fetchedRegions;
    try {
        auto fetch = api_->fetchRegions(accountAccessContext(), std::string(platformName));
        fetchedRegions = co_await fetch;
    } catch (...) {
        fetchedRegions = std::nullopt;
    }
    auto afterRegions = requireCurrentLease(lease);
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
    // The release can itself be empty in a successful answer, so a separate flag records that the
    // request went through.
    bool releaseFetched = false;
    try {
        auto fetch = api_->fetchClientRelease(platformName, currentClientVersion());
        release = co_await fetch;
        releaseFetched = true;
    } catch (...) {
    }
    auto afterRelease = requireCurrentLease(lease);
    co_await afterRelease;
    if (releaseFetched) {
        clientRelease = release;
        clientReleaseFetched_ = true;
        bootstrapErrorMessage = std::nullopt;
    }

    try {
        auto fetch = api_->fetchClientExperience(contentLocale(appLanguage::current()), platformName);
        clientExperience = co_await fetch;
    } catch (...) {
        clientExperience = std::nullopt;
    }
    auto afterExperience = requireCurrentLease(lease);
    co_await afterExperience;
    // Set last and from the release request alone, so a failed experience request does not hold it
    // back. A lease lost on the way leaves it false, as set above.
    clientBootstrapMetadataResolved_ = releaseFetched;
}

} // namespace korvel
