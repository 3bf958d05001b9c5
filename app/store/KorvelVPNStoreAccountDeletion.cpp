// Account deletion: the deletion journal inside the credential bundle is stored before the request to the
// service and advanced after each milestone, so an attempt cut short anywhere is continued by the retry. The
// journal goes only once the replacement account, the local clean-up and the refund action are in place.
#include "app/copy/AppLanguage.h"
#include "app/store/KorvelVPNStore.h"
#include "shared/api/AccountWireRecords.h"
#include "shared/credentials/AccountDeletionAppStoreRefundAction.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/credentials/PersistedCredentialBundle.h"

#include "app/copy/AppCopy.h"
#include "app/vpn/VPNController.h"
#include "platform/concurrency/MainThread.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/api/APIClient.h"
#include "shared/credentials/CredentialItemList.h"
#include "shared/credentials/LocalAccountStateError.h"
#include "shared/credentials/PreferenceList.h"
#include "shared/models/KorvelAPIError.h"

#include <limits>

namespace korvel {

using L = LocalAccountStateError;
using Phase = PersistedAccountDeletionJournal::Phase;

namespace {

std::string setupIssueText()
{
    return std::string(AppCopy::current().setupIssue);
}

} // namespace

// ---- Journal commits ----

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

Task<bool> KorvelVPNStore::beginAccountDeletionJournal(std::optional<CommercialAccountBinding> binding,
                                                       CommercialOperationLease lease,
                                                       PersistedAccountDeletionJournal journal)
{
    if (currentCommercialBinding() != binding)
        co_return false;
    co_await MainThreadYield{};
    if (!coordinator_.isCurrent(lease, binding))
        co_return false;
    auto replace = replaceAccountDeletionJournal(std::nullopt, journal);
    co_return co_await replace;
}

Task<bool> KorvelVPNStore::recordRemoteAccountDeletion(PersistedAccountDeletionJournal current,
                                                       std::optional<AccountDeletionAppStoreRefundAction> refundAction,
                                                       std::optional<PersistedAccountDeletionJournal>& advanced)
{
    // The counter never wraps: a journal at its end cannot be advanced.
    if (current.generation == std::numeric_limits<std::uint64_t>::max())
        co_return false;
    PersistedAccountDeletionJournal next = current;
    next.generation = current.generation + 1;
    next.phase = Phase::deletedAccountCleanupPending;
    next.replacementAccountId = std::nullopt;
    next.appStoreRefundAction = std::move(refundAction);
    auto replace = replaceAccountDeletionJournal(current, next);
    if (!co_await replace)
        co_return false;
    advanced = next;
    accountDeletionRefundAction =
        next.appStoreRefundAction ? next.appStoreRefundAction : accountDeletionRefundAction.get();
    co_return true;
}

Task<bool> KorvelVPNStore::isAccountDeletionRetryCurrent(PersistedAccountDeletionJournal journal,
                                                         std::optional<CommercialAccountBinding> binding,
                                                         CommercialOperationLease lease)
{
    if (accountDeletionJournal_ != journal)
        co_return false;
    if (currentCommercialBinding() != binding)
        co_return false;
    co_await MainThreadYield{};
    co_return coordinator_.isCurrent(lease, binding);
}

// ---- Local data, refund action, tunnel ownership ----

bool KorvelVPNStore::resetLocalDataAfterAccountDeletion()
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

Task<bool> KorvelVPNStore::persistAccountDeletionRefundAction(PersistedAccountDeletionJournal journal)
{
    if (!journal.appStoreRefundAction)
        co_return true;
    std::optional<AccountDeletionAppStoreRefundAction> stored;
    std::optional<AccountDeletionAppStoreRefundAction> readBack;
    co_await MainThreadYield{};
    try {
        try {
            stored = accountDeletionRefundActionStore_.save(*journal.appStoreRefundAction);
        } catch (const AccountDeletionRefundActionStoreError& error) {
            if (error.kind() != AccountDeletionRefundActionStoreError::Case::invalidEnvelope)
                throw;
            // An item that does not decode has nothing to merge with; kept, it would fail this deletion for good.
            credentialStore_->deleteItem(AccountDeletionRefundActionStore::key);
            stored = accountDeletionRefundActionStore_.save(*journal.appStoreRefundAction);
        }
        readBack = accountDeletionRefundActionStore_.load();
    } catch (...) {
        co_return false;
    }
    if (!readBack || readBack != stored)
        co_return false;
    accountDeletionRefundAction = stored;
    co_return true;
}

Task<void> KorvelVPNStore::completeAccountDeletionRefundAction()
{
    if (accountDeletionJournal_)
        co_return;
    const auto shown = accountDeletionRefundAction.get();
    if (!shown)
        co_return;
    co_await MainThreadYield{};
    try {
        accountDeletionRefundActionStore_.complete(*shown);
    } catch (...) {
        co_return;
    }
    accountDeletionRefundAction = std::nullopt;
}

void KorvelVPNStore::endAccountDeletionTunnelOwnershipIfSettled(VPNController& vpn)
{
    if (!accountDeletionJournal_)
        vpn.accountTunnelCleanup().endAccountDeletionTunnelOwnership();
}

Task<bool> KorvelVPNStore::removeDeletedAccountDedicatedIPCredentials(std::string deletedAccountId)
{
    auto removal = exits_.removeAccountCredentials(std::move(deletedAccountId));
    co_return co_await removal;
}

// ---- Replacement account ----

Task<PersistedAccountDeletionJournal>
KorvelVPNStore::establishReplacementAccount(PersistedAccountDeletionJournal journal, CommercialOperationLease lease)
{
    if (accountDeletionJournal_ != journal || journal.phase == Phase::remoteDeletionPending) {
        throw L(L::Case::accountChangedDuringOperation);
    }
    auto check = requireCurrentLease(lease);
    co_await check;

    const auto& current = accountId.get();
    if (current == journal.deletedAccountId) {
        auto clear = clearDeletedAccountCredentials(lease);
        if (!co_await clear)
            throw L(L::Case::credentialStorageFailed);
        auto afterClear = requireCurrentLease(lease);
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
        auto afterRenew = requireCurrentLease(lease);
        co_await afterRenew;
    }
    auto create = createAnonymousAccountAndRegisterDevice(lease);
    co_await create;
    auto afterCreate = requireCurrentLease(lease);
    co_await afterCreate;

    const auto replacement = accountId.get();
    if (!replacement || *replacement == journal.deletedAccountId || !deviceSessionContext()) {
        throw L(L::Case::credentialStorageFailed);
    }
    if (journal.phase == Phase::replacementEstablished) {
        if (journal.replacementAccountId != replacement)
            throw L(L::Case::credentialBundleCorrupt);
        co_return journal;
    }
    if (journal.generation == std::numeric_limits<std::uint64_t>::max())
        throw L(L::Case::credentialStorageFailed);
    PersistedAccountDeletionJournal next = journal;
    next.generation = journal.generation + 1;
    next.phase = Phase::replacementEstablished;
    next.replacementAccountId = replacement;
    auto replace = replaceAccountDeletionJournal(journal, next);
    if (!co_await replace)
        throw L(L::Case::credentialStorageFailed);
    auto afterReplace = requireCurrentLease(lease);
    co_await afterReplace;
    co_return next;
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
    clientBootstrapMetadataResolved_ = releaseFetched;
}

// ---- The remote deletion ----

Task<AccountDeletionResponse> KorvelVPNStore::requestAccountDeletion(AccountAccessContext context, UUID requestId,
                                                                     bool sentBefore)
{
    bool alreadyDeleted = false;
    try {
        auto request = api_->deleteAccount(std::move(context), requestId);
        co_return co_await request;
    } catch (const KorvelAPIError& error) {
        // A deletion the service already carried out (an answer lost on the way, a second device) is answered
        // "not_found"; anything else keeps the journal waiting for the service. Only a repeated request can
        // have had its answer lost: on the first, "not_found" would drop the refund offer that answer held.
        if (!sentBefore || error.kind() != KorvelAPIError::Case::requestFailed || error.statusCode() != 404 ||
            error.code() != "not_found") {
            throw;
        }
        alreadyDeleted = true;
    }
    AccountDeletionResponse confirmed;
    confirmed.deleted = alreadyDeleted;
    co_return confirmed;
}

// ---- The first attempt ----

Task<void> KorvelVPNStore::deleteAccount(VPNController& vpn)
{
    const auto state = accountDeletionState.get();
    if (state == AccountDeletionState::deleting || state == AccountDeletionState::cleaning)
        co_return;
    if (support_.isWriting()) {
        accountDeletionState = AccountDeletionState::failed;
        co_return;
    }
    if (accountSwitchJournal_ || accountSwitchTunnelResetRequired_ || isAccountRestoreInFlight.get()) {
        accountDeletionState =
            accountDeletionJournal_ ? AccountDeletionState::completedNeedsAttention : AccountDeletionState::failed;
        if (!accountDeletionJournal_)
            accountContinuityMessage = std::string(AppCopy::current().accountRestoreFinishing);
        co_return;
    }
    if (accountDeletionJournal_) {
        accountDeletionState = AccountDeletionState::completedNeedsAttention;
        co_return;
    }
    const auto context = accountAccessContext();
    // The journal of a pending deletion needs the account's access token (a session alone cannot be stored with
    // it), so such an account is refused here, before the tunnel stops or anything is written.
    if (!context || !context->isAuthenticated() || !context->accountAccessToken ||
        context->accountAccessToken->empty()) {
        accountDeletionState = AccountDeletionState::failed;
        co_return;
    }

    accountDeletionState = AccountDeletionState::deleting;
    auto stop = vpn.accountTunnelCleanup().stopTunnelForAccountLifecycle();
    if (!co_await stop) {
        vpn.accountTunnelCleanup().endAccountDeletionTunnelOwnership();
        accountDeletionState = AccountDeletionState::failed;
        co_return;
    }
    const auto binding = currentCommercialBinding();
    co_await MainThreadYield{};
    const auto lease = coordinator_.tryBegin(CommercialOperationKind::accountDeletion, binding);
    if (!lease) {
        accountDeletionState = AccountDeletionState::failed;
        endAccountDeletionTunnelOwnershipIfSettled(vpn);
        co_return;
    }
    auto worker = performAccountDeletion(vpn, *context, binding, *lease);
    co_await worker;
    auto finish = finishLease(*lease);
    co_await finish;
    endAccountDeletionTunnelOwnershipIfSettled(vpn);
}

Task<void> KorvelVPNStore::performAccountDeletion(VPNController& vpn, AccountAccessContext context,
                                                  std::optional<CommercialAccountBinding> binding,
                                                  CommercialOperationLease lease)
{
    accountDeletionState = AccountDeletionState::deleting;
    message = std::nullopt;
    auto needsAttention = [this] { accountDeletionState = AccountDeletionState::completedNeedsAttention; };

    PersistedAccountDeletionJournal journal;
    journal.id = UUID::random();
    journal.generation = 1;
    journal.phase = Phase::remoteDeletionPending;
    journal.deletedAccountId = context.accountId;
    auto begin = beginAccountDeletionJournal(binding, lease, journal);
    if (!co_await begin) {
        accountDeletionState =
            accountDeletionJournal_ ? AccountDeletionState::completedNeedsAttention : AccountDeletionState::failed;
        co_return;
    }

    auto remote = deleteRemotely(context, binding, lease, journal, false);
    std::optional<PersistedAccountDeletionJournal> advanced = co_await remote;
    if (!advanced) {
        needsAttention();
        co_return;
    }
    auto rest = eraseAndCleanUp(vpn, *advanced, lease);
    co_await rest;
}

// ---- The retry ----

Task<void> KorvelVPNStore::retryAccountDeletion(VPNController& vpn)
{
    co_await MainThreadYield{};
    if (accountDeletionState.get() != AccountDeletionState::completedNeedsAttention)
        co_return;
    if (support_.isWriting())
        co_return;
    // A replacement's registration cut short (offline) leaves only its reserved session to revoke.
    if (holdsOwnDeviceReservation() && !isAccountRestoreInFlight.get()) {
        auto rollBack = rollBackOwnDeviceReservation();
        co_await rollBack;
    }
    if (requiresAccountSwitchResolution() || isAccountRestoreInFlight.get() || !accountDeletionJournal_) {
        accountContinuityMessage = std::string(AppCopy::current().accountRestoreFinishing);
        co_return;
    }
    accountDeletionState = AccountDeletionState::cleaning;
    auto stop = vpn.accountTunnelCleanup().stopTunnelForAccountLifecycle();
    if (!co_await stop) {
        accountDeletionState = AccountDeletionState::completedNeedsAttention;
        co_return;
    }
    const auto binding = currentCommercialBinding();
    co_await MainThreadYield{};
    const auto lease = coordinator_.tryBegin(CommercialOperationKind::accountDeletion, binding);
    if (!lease) {
        accountDeletionState = AccountDeletionState::completedNeedsAttention;
        endAccountDeletionTunnelOwnershipIfSettled(vpn);
        co_return;
    }
    auto continuing = continueAccountDeletion(vpn, *lease);
    co_await continuing;
    auto finish = finishLease(*lease);
    co_await finish;
    endAccountDeletionTunnelOwnershipIfSettled(vpn);
}

Task<void> KorvelVPNStore::continueAccountDeletion(VPNController& vpn, CommercialOperationLease lease)
{
    accountDeletionState = AccountDeletionState::cleaning;
    if (!accountDeletionJournal_) {
        accountDeletionState = AccountDeletionState::succeeded;
        co_return;
    }
    PersistedAccountDeletionJournal journal = *accountDeletionJournal_;
    auto needsAttention = [this] { accountDeletionState = AccountDeletionState::completedNeedsAttention; };

    if (journal.phase == Phase::remoteDeletionPending) {
        const auto context = accountAccessContext();
        if (!context || !context->isAuthenticated() || context->accountId != journal.deletedAccountId) {
            needsAttention();
            co_return;
        }
        const auto binding = currentCommercialBinding();
        auto current = isAccountDeletionRetryCurrent(journal, binding, lease);
        if (!co_await current) {
            needsAttention();
            co_return;
        }
        // The journal was written before the first request, which may have reached the service.
        auto remote = deleteRemotely(*context, binding, lease, journal, true);
        std::optional<PersistedAccountDeletionJournal> advanced = co_await remote;
        if (!advanced) {
            needsAttention();
            co_return;
        }
        journal = *advanced;
    }
    auto rest = eraseAndCleanUp(vpn, journal, lease);
    co_await rest;
}

// ---- Clean-up after the service deleted the account ----

Task<std::optional<PersistedAccountDeletionJournal>>
KorvelVPNStore::deleteRemotely(AccountAccessContext context, std::optional<CommercialAccountBinding> binding,
                               CommercialOperationLease lease, PersistedAccountDeletionJournal journal, bool sentBefore)
{
    std::optional<AccountDeletionResponse> response;
    try {
        auto request = requestAccountDeletion(std::move(context), journal.id, sentBefore);
        response = co_await request;
        auto check = requireCurrentCommercialLease(lease, binding);
        co_await check;
    } catch (...) {
        co_return std::nullopt;
    }
    std::optional<PersistedAccountDeletionJournal> advanced;
    auto record = recordRemoteAccountDeletion(journal, response->appStoreRefundAction, advanced);
    if (!co_await record)
        co_return std::nullopt;
    co_return advanced;
}

Task<void> KorvelVPNStore::eraseAndCleanUp(VPNController& vpn, PersistedAccountDeletionJournal journal,
                                           CommercialOperationLease lease)
{
    bool tunnelStateErased = true;
    try {
        auto erase = vpn.accountTunnelCleanup().eraseAccountLifecycleTunnelState();
        co_await erase;
    } catch (...) {
        tunnelStateErased = false;
    }
    auto cleanUp = cleanUpDeletedAccount(std::move(journal), lease, tunnelStateErased);
    co_await cleanUp;
}

Task<void> KorvelVPNStore::cleanUpDeletedAccount(PersistedAccountDeletionJournal journal,
                                                 CommercialOperationLease lease, bool tunnelStateErased)
{
    auto needsAttention = [this] { accountDeletionState = AccountDeletionState::completedNeedsAttention; };

    // First pass: failures are remembered and the pass goes on.
    auto firstRemoval = removeDeletedAccountDedicatedIPCredentials(journal.deletedAccountId);
    const bool dedicatedRemoved = co_await firstRemoval;
    const bool supportPurged = support_.purgeJournals();
    const bool firstPassComplete = tunnelStateErased && dedicatedRemoved && supportPurged;
    auto current = isLeaseCurrent(lease);
    if (!co_await current) {
        needsAttention();
        co_return;
    }
    const bool firstResetVerified = resetLocalDataAfterAccountDeletion();

    std::optional<PersistedAccountDeletionJournal> replacement;
    bool replacementFailed = false;
    try {
        auto establish = establishReplacementAccount(journal, lease);
        replacement = co_await establish;
    } catch (...) {
        replacementFailed = true;
    }
    if (replacementFailed) {
        message = setupIssueText();
        needsAttention();
        co_return;
    }
    bool refreshFailed = false;
    try {
        auto refresh = refreshAccountScopedState(lease);
        co_await refresh;
    } catch (...) {
        refreshFailed = true;
    }
    if (refreshFailed) {
        message = setupIssueText();
        bootstrapErrorMessage = setupIssueText();
        needsAttention();
        co_return;
    }

    // Second pass: every failure ends the attempt.
    auto secondRemoval = removeDeletedAccountDedicatedIPCredentials(journal.deletedAccountId);
    if (!co_await secondRemoval) {
        needsAttention();
        co_return;
    }
    auto stillCurrent = isLeaseCurrent(lease);
    if (!co_await stillCurrent || !support_.purgeJournals() || !resetLocalDataAfterAccountDeletion()) {
        needsAttention();
        co_return;
    }
    if (!firstPassComplete || !firstResetVerified) {
        needsAttention();
        co_return;
    }
    auto persist = persistAccountDeletionRefundAction(*replacement);
    if (!co_await persist) {
        needsAttention();
        co_return;
    }
    auto remove = replaceAccountDeletionJournal(*replacement, std::nullopt);
    accountDeletionState =
        co_await remove ? AccountDeletionState::succeeded : AccountDeletionState::completedNeedsAttention;
}

} // namespace korvel
