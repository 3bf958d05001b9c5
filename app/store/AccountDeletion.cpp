// The journal inside the credential bundle is stored before the request to the service and advanced after each
// milestone, so an attempt cut short anywhere is continued by the retry. The journal goes only once the
// replacement account, the local clean-up and the refund action are in place.
#include "app/store/AccountDeletion.h"

#include "app/store/CommercialLeases.h"

#include "app/copy/AppCopy.h"
#include "app/vpn/AccountDeletionTunnel.h"
#include "platform/concurrency/MainThread.h"
#include "platform/log/Logger.h"
#include "shared/api/AccountDeletionAPI.h"
#include "shared/credentials/LocalAccountStateError.h"
#include "shared/models/KorvelAPIError.h"

#include <functional>
#include <limits>

namespace korvel {

namespace {

using DeletionPhase = PersistedAccountDeletionJournal::Phase;
using DeletionError = LocalAccountStateError;

std::string deletionSetupIssueText()
{
    return std::string(AppCopy::current().setupIssue);
}

// Stricter than `isAuthenticated()` alone: a missing token and an empty one both count as no
// token. `deleteAccount` relies on this before it reads `*context`, since an empty optional also
// gives false.
bool isAuthenticatedWithAccessToken(const std::optional<AccountAccessContext>& context)
{
    return context && context->isAuthenticated() && context->accountAccessToken &&
           !context->accountAccessToken->empty();
}

} // namespace

// `refundActionStorage_` takes a copy and `refundActions_` takes the moved original, so the
// copying member must be declared, and so initialised, before the moving one. The copy lets
// `persistRefundAction` remove the raw item under its key. The coordinator is the one the
// credentials hold, so both work with the same leases.
AccountDeletion::AccountDeletion(ObservableObject& publisher, Rooms rooms, Replacement replacement,
                                 std::shared_ptr<AccountDeletionAPI> api,
                                 AccountDeletionRefundActionStorage refundActions)
    : state(rooms.account.deletionState), refundAction(&publisher, "accountDeletionRefundAction"),
      credentials_(rooms.credentials), support_(rooms.support), exits_(rooms.exits),
      accountSwitch_(rooms.accountSwitch), account_(rooms.account), localData_(rooms.localData),
      replacement_(std::move(replacement)), coordinator_(rooms.credentials.commercialOperationCoordinator()),
      notices_(rooms.notices), api_(std::move(api)), refundActionStorage_(refundActions),
      refundActions_(std::move(refundActions))
{
}

// ---- Journal ----

Task<bool> AccountDeletion::beginJournal(std::optional<CommercialAccountBinding> binding,
                                         CommercialOperationLease lease, PersistedAccountDeletionJournal journal)
{
    // `binding` was captured before the lease was requested, and the credentials' binding is read
    // again here. A throw becomes false, so the caller has one failure path and no journal has
    // been written yet.
    try {
        auto check = requireCurrentCommercialLease(coordinator_, lease, binding, credentials_.commercialBinding());
        co_await check;
    } catch (...) {
        co_return false;
    }
    // The expected value is "no journal", so an existing journal is never overwritten: the
    // replacement is refused and the result is false.
    auto replace = credentials_.replaceDeletionJournal(std::nullopt, journal);
    co_return co_await replace;
}

// Moves a journal from the remote phase to the clean-up phase as one compare-and-replace against
// `current`. A journal at generation 1 in `remoteDeletionPending` becomes generation 2 in
// `deletedAccountCleanupPending`. `advanced` is written only once the new journal is stored, so on
// false it is still as the caller left it.
Task<bool> AccountDeletion::recordRemoteDeletion(PersistedAccountDeletionJournal current,
                                                 std::optional<AccountDeletionAppStoreRefundAction> action,
                                                 std::optional<PersistedAccountDeletionJournal>& advanced)
{
    // The counter never wraps: a journal at its end cannot be advanced.
    if (current.generation == std::numeric_limits<std::uint64_t>::max())
        co_return false;
    PersistedAccountDeletionJournal next = current;
    next.generation = current.generation + 1;
    next.phase = DeletionPhase::deletedAccountCleanupPending;
    next.replacementAccountId = std::nullopt;
    next.appStoreRefundAction = std::move(action);
    auto replace = credentials_.replaceDeletionJournal(current, next);
    if (!co_await replace)
        co_return false;
    advanced = next;
    // An answer without a refund action does not clear one already shown, which matters for a
    // repeated request whose confirmation carries none.
    refundAction = next.appStoreRefundAction ? next.appStoreRefundAction : refundAction.get();
    co_return true;
}

Task<bool> AccountDeletion::isRetryCurrent(PersistedAccountDeletionJournal journal,
                                           std::optional<CommercialAccountBinding> binding,
                                           CommercialOperationLease lease)
{
    // The whole journal is compared, not only its ID, so a journal that was advanced or removed
    // since the caller copied it makes the retry stale. The lease is checked only after that.
    if (credentials_.deletionJournal() != journal)
        co_return false;
    try {
        auto check = requireCurrentCommercialLease(coordinator_, lease, binding, credentials_.commercialBinding());
        co_await check;
    } catch (...) {
        co_return false;
    }
    co_return true;
}

void AccountDeletion::credentialsApplied(bool journalPresent)
{
    // A journal met while the state is idle belongs to a deletion that still has to be continued,
    // and `completedNeedsAttention` is the one state `retry` accepts. Other states are left alone,
    // so a bundle applied while an attempt is deleting or cleaning does not change what is shown.
    if (journalPresent && state.get() == AccountDeletionState::idle)
        account_.showDeletionState(AccountDeletionState::completedNeedsAttention);
}

// ---- Refund action, tunnel ownership ----

std::optional<AccountDeletionAppStoreRefundAction>
AccountDeletion::restoredRefundAction(const std::optional<PersistedAccountDeletionJournal>& journal)
{
    // The journal's copy comes first because the separate storage receives the action only near
    // the end of the clean-up, in `persistRefundAction`. Until then the journal may be the only
    // place that holds it.
    if (journal && journal->appStoreRefundAction)
        return journal->appStoreRefundAction;
    try {
        return refundActions_.load();
    } catch (const AccountDeletionRefundActionStoreError& error) {
        if (error.kind() != AccountDeletionRefundActionStoreError::Case::invalidEnvelope)
            throw;
        // Nothing to show from an item this version cannot read; it is kept, as a newer version may have
        // written it. A later deletion's action replaces it.
        platform::Logger("com.korvel.vpn", "account").notice("stage=refund-action-unreadable kept=true");
        return std::nullopt;
    }
}

// Copies the journal's refund action into its own storage so that it outlives the journal. True
// means either that there was nothing to keep or that the saved item was read back and matched;
// any storage error gives false, and the caller then keeps the journal.
Task<bool> AccountDeletion::persistRefundAction(PersistedAccountDeletionJournal journal)
{
    if (!journal.appStoreRefundAction)
        co_return true;
    std::optional<AccountDeletionAppStoreRefundAction> stored;
    std::optional<AccountDeletionAppStoreRefundAction> readBack;
    co_await MainThreadYield{};
    try {
        try {
            stored = refundActions_.save(*journal.appStoreRefundAction);
        } catch (const AccountDeletionRefundActionStoreError& error) {
            if (error.kind() != AccountDeletionRefundActionStoreError::Case::invalidEnvelope)
                throw;
            // An item that does not decode has nothing to merge with; kept, it would fail this deletion for good.
            refundActionStorage_.remove(AccountDeletionRefundActionStore::key);
            // A failure of this second save, or of the removal before it, leaves the inner handler
            // and is caught by the outer one, so it also ends in false.
            stored = refundActions_.save(*journal.appStoreRefundAction);
        }
        readBack = refundActions_.load();
    } catch (...) {
        co_return false;
    }
    // The value read back is compared with what `save` returned, not with the journal's action,
    // because a save may merge with an item already stored.
    if (!readBack || readBack != stored)
        co_return false;
    refundAction = stored;
    co_return true;
}

Task<void> AccountDeletion::completeRefundAction()
{
    // While a journal exists its copy of the action could be saved and shown again by the
    // clean-up, so completing the action waits until the journal is gone.
    if (credentials_.deletionJournal())
        co_return;
    // Copied before the yield, so the action completed in storage is the one that was shown when
    // the call was made. If storage fails, the published action stays and the call can be
    // repeated.
    const auto shown = refundAction.get();
    if (!shown)
        co_return;
    co_await MainThreadYield{};
    try {
        refundActions_.complete(*shown);
    } catch (...) {
        co_return;
    }
    refundAction = std::nullopt;
}

void AccountDeletion::endTunnelOwnershipIfSettled(AccountDeletionTunnel& tunnel)
{
    // With a journal left the deletion is unfinished, so the tunnel stays owned by it until a
    // later attempt removes the journal. An attempt that stored no journal gives the ownership
    // back here.
    if (!credentials_.deletionJournal())
        tunnel.endAccountDeletionTunnelOwnership();
}

// ---- The remote deletion ----

Task<AccountDeletionResponse> AccountDeletion::request(AccountAccessContext context, UUID requestId, bool sentBefore)
{
    bool alreadyDeleted = false;
    try {
        auto sent = api_->deleteAccount(std::move(context), requestId);
        // The await has to stay inside the try block: returning the task without awaiting it would
        // let the service's error pass by the handler below.
        co_return co_await sent;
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

// Sends the request and records its success in the journal. Every failure gives an empty result
// and leaves the stored journal in `remoteDeletionPending`, so the retry sends the request again.
Task<std::optional<PersistedAccountDeletionJournal>>
AccountDeletion::deleteRemotely(AccountAccessContext context, std::optional<CommercialAccountBinding> binding,
                                CommercialOperationLease lease, PersistedAccountDeletionJournal journal,
                                bool sentBefore)
{
    std::optional<AccountDeletionResponse> response;
    try {
        // The journal's ID serves as the request ID, so a retry repeats the request under the same
        // ID instead of starting a new one.
        auto sent = request(std::move(context), journal.id, sentBefore);
        response = co_await sent;
        // The lease may have been lost while the answer was awaited. If it was, the account may be
        // gone while the journal still says pending; the retry then asks again and `request`
        // accepts the 404 "not_found" as the confirmation.
        auto check = requireCurrentCommercialLease(coordinator_, lease, binding, credentials_.commercialBinding());
        co_await check;
    } catch (...) {
        co_return std::nullopt;
    }
    // `recordRemoteDeletion` is a coroutine that keeps a reference to this variable, so it must
    // stay alive until that task has been awaited.
    std::optional<PersistedAccountDeletionJournal> advanced;
    auto record = recordRemoteDeletion(journal, response->appStoreRefundAction, advanced);
    if (!co_await record)
        co_return std::nullopt;
    co_return advanced;
}

// ---- The first attempt ----

Task<void> AccountDeletion::deleteAccount(AccountDeletionTunnel& tunnel)
{
    // Nothing is awaited between this check and the switch to `deleting` below, so on the main
    // thread a second call cannot slip in between and start another deletion.
    const auto current = state.get();
    if (current == AccountDeletionState::deleting || current == AccountDeletionState::cleaning)
        co_return;
    if (support_.isWriting()) {
        account_.showDeletionState(AccountDeletionState::failed);
        co_return;
    }
    // A journal left by an earlier attempt is never replaced by a new one here. It leads to
    // `completedNeedsAttention`, from which `retry` continues it; `failed` is for cases where no
    // deletion is recorded.
    const bool journalLeft = credentials_.deletionJournal().has_value();
    if (accountSwitch_.isUnsettled()) {
        account_.showDeletionState(journalLeft ? AccountDeletionState::completedNeedsAttention
                                               : AccountDeletionState::failed);
        if (!journalLeft)
            accountSwitch_.showContinuityMessage(std::string(AppCopy::current().accountRestoreFinishing));
        co_return;
    }
    if (journalLeft) {
        account_.showDeletionState(AccountDeletionState::completedNeedsAttention);
        co_return;
    }
    const auto context = credentials_.accessContext();
    // The journal of a pending deletion needs the account's access token (a session alone cannot be stored with
    // it), so such an account is refused here, before the tunnel stops or anything is written.
    if (!isAuthenticatedWithAccessToken(context)) {
        account_.showDeletionState(AccountDeletionState::failed);
        co_return;
    }

    account_.showDeletionState(AccountDeletionState::deleting);
    auto stop = tunnel.stopTunnelForAccountLifecycle();
    if (!co_await stop) {
        // No journal has been written by this attempt yet, so the ownership is released without
        // looking for one.
        tunnel.endAccountDeletionTunnelOwnership();
        account_.showDeletionState(AccountDeletionState::failed);
        co_return;
    }
    // The lease is bound to the account as it stands now, before the hop.
    const auto binding = credentials_.commercialBinding();
    // The lambda captures locals by reference, which holds because this frame stays suspended
    // until `worker` ends. It is not a coroutine itself: it passes `*context` and `binding` by
    // value into `perform`.
    auto worker = underLease(tunnel, AccountDeletionState::failed,
                             [&](CommercialOperationLease lease) { return perform(tunnel, *context, binding, lease); });
    co_await worker;
}

// Runs `body` between the start and the finish of one deletion lease. Without a lease, `body` is
// not run and `refused` is shown. The finish is reached only when `body` returns normally, so a
// body reports its failures through the shown state.
Task<void> AccountDeletion::underLease(AccountDeletionTunnel& tunnel, AccountDeletionState refused,
                                       std::function<Task<void>(CommercialOperationLease)> body)
{
    auto begin = beginLease(coordinator_, CommercialOperationKind::accountDeletion, credentials_.commercialBinding());
    const auto lease = co_await begin;
    if (!lease) {
        account_.showDeletionState(refused);
        endTunnelOwnershipIfSettled(tunnel);
        co_return;
    }
    auto running = body(*lease);
    co_await running;
    auto finish = finishLease(coordinator_, *lease);
    co_await finish;
    endTunnelOwnershipIfSettled(tunnel);
}

Task<void> AccountDeletion::perform(AccountDeletionTunnel& tunnel, AccountAccessContext context,
                                    std::optional<CommercialAccountBinding> binding, CommercialOperationLease lease)
{
    account_.showDeletionState(AccountDeletionState::deleting);
    notices_.clearMessage();

    // This journal must be stored before `deleteRemotely` is called: it carries the request ID and
    // the account that a retry needs after an interruption.
    PersistedAccountDeletionJournal journal;
    journal.id = UUID::random();
    journal.generation = 1;
    journal.phase = DeletionPhase::remoteDeletionPending;
    journal.deletedAccountId = context.accountId;
    auto begin = beginJournal(binding, lease, journal);
    if (!co_await begin) {
        account_.showDeletionState(credentials_.deletionJournal() ? AccountDeletionState::completedNeedsAttention
                                                                  : AccountDeletionState::failed);
        co_return;
    }

    // `sentBefore` is false because the journal was created just now, so a "not_found" answer here
    // is a failure, not a confirmation.
    auto remote = deleteRemotely(context, binding, lease, journal, false);
    std::optional<PersistedAccountDeletionJournal> advanced = co_await remote;
    if (!advanced) {
        account_.showDeletionState(AccountDeletionState::completedNeedsAttention);
        co_return;
    }
    auto rest = eraseAndCleanUp(tunnel, *advanced, lease);
    co_await rest;
}

// ---- The retry ----

Task<void> AccountDeletion::retry(AccountDeletionTunnel& tunnel)
{
    co_await MainThreadYield{};
    if (state.get() != AccountDeletionState::completedNeedsAttention)
        co_return;
    if (support_.isWriting())
        co_return;
    // A replacement's registration cut short (offline) leaves only its reserved session to revoke.
    auto settle = accountSwitch_.settleOwnDeviceReservation();
    co_await settle;
    // Checked after the settling, which may have changed both. The state stays
    // `completedNeedsAttention`, so the user can retry again.
    if (accountSwitch_.isUnsettled() || !credentials_.deletionJournal()) {
        accountSwitch_.showContinuityMessage(std::string(AppCopy::current().accountRestoreFinishing));
        co_return;
    }
    account_.showDeletionState(AccountDeletionState::cleaning);
    auto stop = tunnel.stopTunnelForAccountLifecycle();
    if (!co_await stop) {
        account_.showDeletionState(AccountDeletionState::completedNeedsAttention);
        co_return;
    }
    auto continuing = underLease(tunnel, AccountDeletionState::completedNeedsAttention,
                                 [&](CommercialOperationLease lease) { return continueFromJournal(tunnel, lease); });
    co_await continuing;
}

Task<void> AccountDeletion::continueFromJournal(AccountDeletionTunnel& tunnel, CommercialOperationLease lease)
{
    account_.showDeletionState(AccountDeletionState::cleaning);
    // Read again under the lease, since the journal seen by `retry` may have gone during the
    // awaits in between; with none left there is nothing more to do.
    auto stored = credentials_.deletionJournal();
    if (!stored) {
        account_.showDeletionState(AccountDeletionState::succeeded);
        co_return;
    }
    PersistedAccountDeletionJournal journal = *stored;

    // Only this phase repeats the request. Later phases show that the service's deletion was
    // recorded, and by then the credentials may already belong to the replacement account.
    if (journal.phase == DeletionPhase::remoteDeletionPending) {
        const auto context = credentials_.accessContext();
        // The request deletes the account of the context, so that must be the account named in the
        // journal; otherwise another account would be deleted.
        if (!context || !context->isAuthenticated() || context->accountId != journal.deletedAccountId) {
            account_.showDeletionState(AccountDeletionState::completedNeedsAttention);
            co_return;
        }
        const auto binding = credentials_.commercialBinding();
        auto current = isRetryCurrent(journal, binding, lease);
        if (!co_await current) {
            account_.showDeletionState(AccountDeletionState::completedNeedsAttention);
            co_return;
        }
        // The journal was written before the first request, which may have reached the service.
        auto remote = deleteRemotely(*context, binding, lease, journal, true);
        std::optional<PersistedAccountDeletionJournal> advanced = co_await remote;
        if (!advanced) {
            account_.showDeletionState(AccountDeletionState::completedNeedsAttention);
            co_return;
        }
        journal = *advanced;
    }
    auto rest = eraseAndCleanUp(tunnel, journal, lease);
    co_await rest;
}

// ---- Clean-up after the service deleted the account ----

Task<void> AccountDeletion::eraseAndCleanUp(AccountDeletionTunnel& tunnel, PersistedAccountDeletionJournal journal,
                                            CommercialOperationLease lease)
{
    // A failed erase is carried along instead of ending the attempt: the replacement account is
    // still set up, but the flag keeps the journal from being removed.
    bool tunnelStateErased = true;
    try {
        auto erase = tunnel.eraseAccountLifecycleTunnelState();
        co_await erase;
    } catch (...) {
        tunnelStateErased = false;
    }
    auto cleanUp = cleanUpDeletedAccount(std::move(journal), lease, tunnelStateErased);
    co_await cleanUp;
}

bool AccountDeletion::eraseLocalAccountData()
{
    // The privacy disclosure is forgotten even when the erase reports a failure; the result speaks
    // for the erase alone.
    const bool clean = localData_.erase();
    exits_.forgetPrivacyDisclosure();
    return clean;
}

Task<PersistedAccountDeletionJournal> AccountDeletion::establishReplacement(PersistedAccountDeletionJournal journal,
                                                                            CommercialOperationLease lease)
{
    // Called in every phase, also when the replacement is already recorded. In that case it must
    // return the recorded account ID; another ID, or none in the journal, counts as a corrupt
    // bundle.
    auto move = replacement_.moveTo(journal, lease);
    const std::string replacement = co_await move;
    if (journal.phase == DeletionPhase::replacementEstablished) {
        if (journal.replacementAccountId != replacement)
            throw DeletionError(DeletionError::Case::credentialBundleCorrupt);
        co_return journal;
    }
    if (journal.generation == std::numeric_limits<std::uint64_t>::max())
        throw DeletionError(DeletionError::Case::credentialStorageFailed);
    PersistedAccountDeletionJournal next = journal;
    next.generation = journal.generation + 1;
    next.phase = DeletionPhase::replacementEstablished;
    next.replacementAccountId = replacement;
    auto replace = credentials_.replaceDeletionJournal(journal, next);
    if (!co_await replace)
        throw DeletionError(DeletionError::Case::credentialStorageFailed);
    // The journal is already stored as `replacementEstablished` at this point. If the lease was
    // lost, the throw does not undo that, and the retry takes the early-return branch above.
    auto isCurrent = isLeaseCurrent(coordinator_, lease);
    if (!co_await isCurrent)
        throw DeletionError(DeletionError::Case::accountChangedDuringOperation);
    co_return next;
}

Task<void> AccountDeletion::cleanUpDeletedAccount(PersistedAccountDeletionJournal journal,
                                                  CommercialOperationLease lease, bool tunnelStateErased)
{
    auto needsAttention = [this] { account_.showDeletionState(AccountDeletionState::completedNeedsAttention); };

    // First pass: failures are remembered and the pass goes on.
    auto firstRemoval = exits_.removeAccountCredentials(journal.deletedAccountId);
    const bool dedicatedRemoved = co_await firstRemoval;
    // Each result goes into its own variable before they are combined, so a failed credential
    // removal does not skip the support purge.
    const bool supportPurged = support_.purgeJournals();
    const bool firstPassComplete = tunnelStateErased && dedicatedRemoved && supportPurged;
    auto current = isLeaseCurrent(coordinator_, lease);
    if (!co_await current) {
        needsAttention();
        co_return;
    }
    const bool firstResetVerified = eraseLocalAccountData();

    std::optional<PersistedAccountDeletionJournal> replacement;
    bool replacementFailed = false;
    try {
        auto establish = establishReplacement(journal, lease);
        replacement = co_await establish;
    } catch (...) {
        replacementFailed = true;
    }
    if (replacementFailed) {
        notices_.showMessage(deletionSetupIssueText());
        needsAttention();
        co_return;
    }
    bool refreshFailed = false;
    try {
        auto refresh = replacement_.refresh(lease);
        co_await refresh;
    } catch (...) {
        refreshFailed = true;
    }
    if (refreshFailed) {
        notices_.showMessage(deletionSetupIssueText());
        notices_.showBootstrapError(deletionSetupIssueText());
        needsAttention();
        co_return;
    }

    // Second pass: every failure ends the attempt.
    auto secondRemoval = exits_.removeAccountCredentials(journal.deletedAccountId);
    if (!co_await secondRemoval) {
        needsAttention();
        co_return;
    }
    auto stillCurrent = isLeaseCurrent(coordinator_, lease);
    // Here the order and the short circuit matter: nothing is purged without a current lease, and
    // the local data is not erased again if the purge failed.
    if (!co_await stillCurrent || !support_.purgeJournals() || !eraseLocalAccountData()) {
        needsAttention();
        co_return;
    }
    // A failure in the first pass still holds the journal back, even if the second pass succeeded.
    // The tunnel state, for one, is erased only once per attempt, so only a retry can make up for
    // it.
    if (!firstPassComplete || !firstResetVerified) {
        needsAttention();
        co_return;
    }
    // The refund action must be in its own storage before the journal goes, because removing the
    // journal also removes its copy.
    auto persist = persistRefundAction(*replacement);
    if (!co_await persist) {
        needsAttention();
        co_return;
    }
    // The expected value is the journal returned by `establishReplacement`, not the `journal`
    // parameter, which may be one generation behind: after 2 became 3, comparing with 2 would be
    // refused.
    auto remove = credentials_.replaceDeletionJournal(*replacement, std::nullopt);
    const bool removed = co_await remove;
    account_.showDeletionState(removed ? AccountDeletionState::succeeded
                                       : AccountDeletionState::completedNeedsAttention);
}

} // namespace korvel
