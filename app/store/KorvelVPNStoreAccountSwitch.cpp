// Signing this Mac in to an existing account with its recovery kit, and finishing the account switch that
// sign-in starts. The switch journal inside the credential bundle carries it across crashes: it is committed
// before the first request made for the target account, moves to credentialsCommitted with the target's
// credentials, and goes once the previous account's tunnel state is reset. No request, header or journal
// content is logged anywhere here: the recovery key is the account's access token.
#include "app/copy/AppLanguage.h"
#include "app/store/KorvelVPNStore.h"
#include "shared/api/AccountWireRecords.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/credentials/PersistedCredentialBundle.h"
#include "shared/credentials/PreferenceList.h"

#include "app/copy/AppCopy.h"
#include "app/store/ClientVersion.h"
#include "app/vpn/VPNController.h"
#include "platform/concurrency/MainThread.h"
#include "shared/api/APIClient.h"
#include "shared/credentials/AccountRestoreCredentials.h"
#include "shared/credentials/CredentialRestore.h"
#include "shared/credentials/LocalAccountStateError.h"
#include "shared/models/KorvelAPIError.h"

namespace korvel {

using L = LocalAccountStateError;

// The working state of one sign-in run; it lives only for the call.
struct KorvelVPNStore::RestoreRun {
    AccountRestoreCredentials credentials;
    // Empty until runAccountRestore gets the lease. restoreAccount gives it back at the end if it
    // was set, whatever the outcome.
    std::optional<CommercialOperationLease> lease;
    // Read before the lease is requested; the lease checks of the run up to the target's first
    // bundle compare against it.
    std::optional<CommercialAccountBinding> binding;
    // As the service sent it; stored only with the target's first bundle.
    std::string targetAppStoreAccountToken;
};

namespace {

// Takes a pointer to a field of AppCopy, so the text is looked up in the language of the moment.
// The returned string is a copy and does not follow a later change of language.
std::string copyText(std::string_view AppCopy::*field)
{
    return std::string(AppCopy::current().*field);
}

AccountSwitchTunnelHandle switchTunnelOfController(VPNController& vpn)
{
    return AccountSwitchTunnelHandle{vpn.accountTunnelCleanup(), vpn};
}

} // namespace

// ---- Sign-in ----

Task<bool> KorvelVPNStore::restoreAccount(std::string supportCode, std::string recoveryKey, VPNController& vpn)
{
    // A second call, or one during a support write, returns false without a text and leaves the
    // running attempt's message alone.
    if (isAccountRestoreInFlight.get() || support_.isWriting()) {
        co_return false;
    }
    // The input is checked before the flag is set, so this early return has no state to undo.
    auto credentials = AccountRestoreCredentials::make(supportCode, recoveryKey);
    if (!credentials) {
        accountContinuityMessage = copyText(&AppCopy::accountRestoreInvalidInput);
        co_return false;
    }
    // Set before the first co_await, so a call that comes in while this one is suspended is turned
    // away above.
    isAccountRestoreInFlight = true;
    accountContinuityMessage = std::nullopt;
    // The run lives in this coroutine's frame and is passed on by reference, which holds because
    // the work is awaited here.
    RestoreRun run{*credentials, std::nullopt, std::nullopt, {}};

    bool result = false;
    bool failed = false;
    try {
        auto restored = awaitRestoredCredentials();
        co_await restored;
        auto running = runAccountRestore(run, switchTunnelOfController(vpn));
        result = co_await running;
    } catch (...) {
        // The kind of failure never changes what the user is told; only the stored journal does.
        failed = true;
    }
    // Three outcomes meet here. An exception still has to be settled, with the empty value saying
    // that no revocation was tried. A plain false was already settled, or left to the retry, by
    // adoptRestoredAccount. Success removes the credentialBundleSetAside preference.
    if (failed)
        settleFailedRestore(switchTunnelOfController(vpn), std::nullopt);
    else if (result)
        defaults_->removeObject(preferences::credentialBundleSetAside.key);

    // Texts first, then the lease, then the flag: whoever waits for the flag finds the outcome published.
    if (run.lease) {
        auto finish = finishLease(*run.lease);
        co_await finish;
    }
    isAccountRestoreInFlight = false;
    co_return result;
}

// Up to the journal commit; a throw here means nothing of the target account was requested or stored.
Task<bool> KorvelVPNStore::runAccountRestore(RestoreRun& run, AccountSwitchTunnelHandle tunnel)
{
    // An unfinished switch, a tunnel reset still owed or a deletion in progress blocks a new
    // sign-in. If several apply, the deletion decides the error.
    if (accountSwitchJournal_ || accountSwitchTunnelResetRequired_ || accountDeletionJournal_) {
        throw L(accountDeletionJournal_ ? L::Case::accountDeletionCleanupRequired
                                        : L::Case::accountSwitchResolutionRequired);
    }
    run.binding = currentCommercialBinding();
    auto begin = beginLease(CommercialOperationKind::accountRestore);
    run.lease = co_await begin;
    if (!run.lease)
        throw L(L::Case::commercialOperationBusy);
    auto previous = currentCredentialSnapshot();

    auto request = api_->restoreAccount(AccountRestoreInput{run.credentials.supportCode, run.credentials.recoveryKey});
    AccountRestoreResponse response = co_await request;

    // The account may have changed while the request was out, so the lease and the binding are
    // checked before the answer is used.
    auto check = requireCurrentCommercialLease(*run.lease, run.binding);
    co_await check;
    // The account ID and the recovery key are the account's ID and access token: the answer must be exactly
    // the account that was typed.
    if (response.accountId != run.credentials.supportCode ||
        response.accountAccessToken != run.credentials.recoveryKey ||
        !UUID::fromString(response.appStoreAccountToken)) {
        throw KorvelAPIError::invalidResponse();
    }
    // This token is not put into the journal, so it travels in the run until the first bundle is
    // built.
    run.targetAppStoreAccountToken = response.appStoreAccountToken;
    // The fingerprint already stored is reused. A new one goes into the journal alone at this
    // point and reaches the snapshot with the target's first bundle.
    std::string fingerprint = previous.deviceFingerprint ? *previous.deviceFingerprint : UUID::random().uuidString();
    // The session token is chosen here and journalled before the registration, so the session can
    // still be named if the service's answer is lost.
    std::string requestedToken = APIClient::createRequestedDeviceSessionToken();

    PersistedAccountSwitchJournal journal;
    journal.phase = PersistedAccountSwitchJournal::Phase::registeringTargetDevice;
    journal.targetAccountId = response.accountId;
    journal.targetAccountAccessToken = response.accountAccessToken;
    journal.pendingDeviceSessionToken = requestedToken;
    journal.deviceFingerprint = fingerprint;
    journal.platform = platformName;
    journal.deviceName = deviceName;

    PersistedCredentialBundle journalBundle;
    journalBundle.version = 1;
    // One copy of the generation gives both the new number and the one to be replaced: from 12 the
    // bundle becomes 13, and the commit expects 12.
    const std::uint64_t generation = credentialGeneration_;
    journalBundle.generation = generation + 1;
    // The previous account's credentials are stored again unchanged, so this Mac stays on that
    // account while the target is being registered.
    journalBundle.snapshot = previous;
    journalBundle.accountSwitchJournal = journal;
    auto commit = commitCredentialBundle(journalBundle, generation);
    // A refused commit throws before the registration request, so no device session exists that
    // the journal does not know of.
    if (!co_await commit)
        throw L(L::Case::credentialStorageFailed);
    applyPersistedCredentialBundle(journalBundle);

    auto adopting = adoptRestoredAccount(run, tunnel);
    co_return co_await adopting;
}

// From the device registration on: failures up to the target's first bundle abandon the requested session;
// later ones leave the switch pending for finishAccountSwitch.
Task<bool> KorvelVPNStore::adoptRestoredAccount(RestoreRun& run, AccountSwitchTunnelHandle tunnel)
{
    // Needs the journal that runAccountRestore has just published, with access token, session
    // token and fingerprint set, since they are read unchecked. Copies are taken because the
    // stored journal changes during the run.
    const PersistedAccountSwitchJournal journal = *accountSwitchJournal_;
    const std::string target = journal.targetAccountId;
    const std::string accessToken = *journal.targetAccountAccessToken;
    const std::string requestedToken = *journal.pendingDeviceSessionToken;
    const std::string fingerprint = *journal.deviceFingerprint;

    struct StatusFetch {
        std::optional<AccountServiceStatus> status;
        std::exception_ptr error;
    };
    // Shared with the status task, so the place for its result stays alive as long as either side
    // holds it.
    auto statusFetch = std::make_shared<StatusFetch>();
    // Declared outside the try block so that the failure path can still cancel the task and wait
    // for it.
    TaskHandle statusTask;

    PersistedCredentialBundle first;
    std::optional<Entitlement> entitlementFetched;
    std::optional<ClientRelease> release;
    std::optional<std::vector<VPNRegion>> fetchedRegions;
    std::optional<CustomerExperience> experience;
    AccountSwitchTunnelCleanup cleanup;
    bool abandoned = false;
    try {
        auto registering =
            api_->registerDevice(target, accessToken, platformName, deviceName, fingerprint, requestedToken);
        DeviceRegistrationResponse registration = co_await registering;
        auto check = requireCurrentCommercialLease(*run.lease, run.binding);
        co_await check;
        // The service must confirm the target and the very token that was journalled; with another
        // token the journal would describe the wrong session.
        if (registration.accountId != target || registration.sessionToken != requestedToken) {
            throw KorvelAPIError::invalidResponse();
        }

        auto entitlementTask = api_->fetchEntitlement(target, registration.deviceId, registration.sessionToken);
        // The service status is fetched in its own task, so its request need not wait for the
        // entitlement's answer.
        statusTask = TaskHandle::start(
            [this, statusFetch, target, registration, accessToken](CancellationToken token) -> Task<void> {
                try {
                    auto fetch = api_->fetchServiceStatus(target, registration.deviceId, registration.sessionToken,
                                                          accessToken, token);
                    statusFetch->status = co_await fetch;
                } catch (...) {
                    // The exception is kept as a value and thrown again below once the task has
                    // ended, so it takes the same failure path as the other requests.
                    statusFetch->error = std::current_exception();
                }
            });
        entitlementFetched = co_await entitlementTask;
        // The result is read only after the task has finished. If the entitlement request throws
        // first, this wait is skipped and the failure path waits instead.
        auto statusDone = statusTask.finished();
        co_await statusDone;
        if (statusFetch->error)
            std::rethrow_exception(statusFetch->error);
        auto afterFetches = requireCurrentCommercialLease(*run.lease, run.binding);
        co_await afterFetches;
        // Both answers must belong to the target account, otherwise the switch is abandoned before
        // its credentials are stored.
        if (entitlementFetched->accountId != target || !statusFetch->status ||
            statusFetch->status->accountId != target) {
            throw KorvelAPIError::invalidResponse();
        }

        // A failure here abandons the sign-in, unlike in refreshAccountScopedState, where the
        // release may be missing.
        auto releaseFetch = api_->fetchClientRelease(platformName, currentClientVersion());
        release = co_await releaseFetch;
        auto afterRelease = requireCurrentCommercialLease(*run.lease, run.binding);
        co_await afterRelease;

        // Regions and client experience are optional: a failure leaves them empty and the sign-in
        // goes on.
        try {
            auto regionFetch = api_->fetchRegions(
                AccountAccessContext{target, registration.deviceId, registration.sessionToken, accessToken},
                std::string(platformName));
            fetchedRegions = co_await regionFetch;
        } catch (...) {
            fetchedRegions = std::nullopt;
        }
        try {
            auto experienceFetch = api_->fetchClientExperience(contentLocale(appLanguage::current()), platformName);
            experience = co_await experienceFetch;
        } catch (...) {
            experience = std::nullopt;
        }
        // One check covers both optional requests, because nothing they returned has been
        // published yet.
        auto afterDocuments = requireCurrentCommercialLease(*run.lease, run.binding);
        co_await afterDocuments;

        // The tunnels are prepared before the commit because the resulting cleanup is stored in
        // the journal, where a later run finds what to reset.
        auto preparing = tunnel.tunnel.prepareAccountSwitchTunnels();
        cleanup = co_await preparing;
        auto afterTunnels = requireCurrentCommercialLease(*run.lease, run.binding);
        co_await afterTunnels;

        first.version = 1;
        // Read again rather than reused from the journal commit, which has stored a bundle of its
        // own since.
        const std::uint64_t generation = credentialGeneration_;
        first.generation = generation + 1;
        first.snapshot.accountId = target;
        first.snapshot.appStoreAccountToken = run.targetAppStoreAccountToken;
        first.snapshot.accountAccessToken = accessToken;
        first.snapshot.deviceId = registration.deviceId;
        first.snapshot.sessionToken = registration.sessionToken;
        first.snapshot.deviceFingerprint = fingerprint;
        // The user has just typed the recovery key, so there is no kit left to ask them to save.
        first.snapshot.recoveryKitState = RecoveryKitPersistenceState::confirmed;
        // This flag, the credentialsCommitted phase and the stored cleanup belong together:
        // finishCommittedAccountSwitch needs them to complete the switch if this run stops after
        // the commit.
        first.snapshot.tunnelResetRequired = true;
        PersistedAccountSwitchJournal committed = journal;
        committed.phase = PersistedAccountSwitchJournal::Phase::credentialsCommitted;
        committed.tunnelCleanup = cleanup;
        first.accountSwitchJournal = committed;
        auto commit = commitCredentialBundle(first, generation);
        if (!co_await commit)
            throw L(L::Case::credentialStorageFailed);
    } catch (...) {
        // C++ does not allow co_await inside a handler, so the failure is only noted here and the
        // asynchronous rollback follows outside.
        abandoned = true;
    }
    if (abandoned) {
        // The status task is cancelled and awaited before the rollback, so that its request is not
        // still using the session being revoked. The handle is not valid if the failure came
        // before the task was started.
        if (statusTask.isValid()) {
            statusTask.cancel();
            auto ended = statusTask.finished();
            co_await ended;
        }
        tunnel.tunnel.forgetPreparedAccountSwitchManagers();
        auto revoke = rollBackPendingAccountSwitch();
        // The outcome decides what follows: with true the user is told that the sign-in failed,
        // with false a journal that is still there leads to a retry.
        const bool revoked = co_await revoke;
        settleFailedRestore(tunnel, revoked);
        co_return false;
    }

    // The target account is stored: publish it and everything fetched for it in one turn.
    applyPersistedCredentialBundle(first);
    // A kit still waiting here belongs to the account that was just replaced.
    pendingRecoveryKit_ = std::nullopt;
    entitlement = entitlementFetched;
    serviceStatus = statusFetch->status;
    clientRelease = release;
    // True even when the release is empty, because the request itself succeeded.
    clientReleaseFetched_ = true;
    bootstrapErrorMessage = std::nullopt;
    if (fetchedRegions) {
        catalogue_.apply(*fetchedRegions);
    } else {
        // Without a new list the catalogue goes back to its default, so the previous account's
        // regions do not stay under the target.
        catalogue_.resetToDefault();
        catalogue_.noteRequestFailed();
    }
    clientExperience = experience;
    clientBootstrapMetadataResolved_ = true;

    // Same credentials as the first bundle, but with the reset no longer owed and the journal
    // gone. It is committed only after the reset has succeeded.
    PersistedCredentialBundle finalBundle = first;
    finalBundle.generation = credentialGeneration_ + 1;
    finalBundle.snapshot.tunnelResetRequired = false;
    finalBundle.accountSwitchJournal = std::nullopt;

    bool finished = false;
    auto reset = tunnel.tunnel.resetLocalTunnelState(cleanup);
    // The steps run in order and stop at the first failure: tunnel reset, support journals, lease,
    // commit. Committing earlier would erase the record of a reset that has not happened.
    if (co_await reset && support_.purgeJournals()) {
        auto current = isLeaseCurrent(*run.lease);
        if (co_await current) {
            auto commit = commitCredentialBundle(finalBundle, credentialGeneration_);
            finished = co_await commit;
        }
    }
    // The target's credentials stay stored. The result is false although the account has changed,
    // and the retry completes the rest from the journal.
    if (!finished) {
        switchRetry_.schedule(tunnel);
        co_return false;
    }
    applyPersistedCredentialBundle(finalBundle);
    // The switch gives up the tunnel only once the final bundle is stored; until then a retry may
    // still have to reset it.
    tunnel.tunnel.endAccountSwitchTunnelOwnership();
    accountContinuityMessage = copyText(&AppCopy::accountRestoreSucceeded);
    message = copyText(&AppCopy::accountRestoreSucceeded);
    co_return true;
}

void KorvelVPNStore::settleFailedRestore(AccountSwitchTunnelHandle tunnel, std::optional<bool> revocationOutcome)
{
    // With an outcome given, adoptRestoredAccount has already forgotten the prepared managers
    // before its rollback.
    if (!revocationOutcome)
        tunnel.tunnel.forgetPreparedAccountSwitchManagers();
    // With a journal or an owed reset the switch keeps the tunnel, because a later attempt still
    // needs it.
    if (!accountSwitchJournal_ && !accountSwitchTunnelResetRequired_)
        tunnel.tunnel.endAccountSwitchTunnelOwnership();
    // A restore request that fails before the journal exists shows the failure text. With a
    // journal and an outcome of false or none, a retry is scheduled and that text is not shown.
    if (accountSwitchJournal_ && !revocationOutcome.value_or(false)) {
        switchRetry_.schedule(tunnel);
    } else {
        accountContinuityMessage = copyText(&AppCopy::accountRestoreFailed);
    }
}

// ---- Recovery kit ----

Task<bool> KorvelVPNStore::confirmRecoveryKitSaved()
{
    // Without a pending kit there is nothing left to confirm, so a repeated call succeeds without
    // writing.
    if (!pendingRecoveryKit_.get())
        co_return true;
    // A failure text of an earlier attempt must not stay beside the new attempt's outcome.
    accountContinuityMessage = std::nullopt;
    // Sets the text and returns false in one step, so a refusal below cannot leave without telling
    // the user.
    auto refuse = [this] {
        accountContinuityMessage = copyText(&AppCopy::recoverySaveFailed);
        return false;
    };
    if (accountSwitchJournal_ || accountDeletionJournal_ || isAccountRestoreInFlight.get())
        co_return refuse();
    auto begin = beginLease(CommercialOperationKind::accountMaintenance);
    const std::optional<CommercialOperationLease> lease = co_await begin;
    if (!lease)
        co_return refuse();

    // The snapshot and the binding are read after the lease is granted, so they include what an
    // operation before it has stored.
    PersistedCredentialSnapshot snapshot = currentCredentialSnapshot();
    snapshot.recoveryKitState = RecoveryKitPersistenceState::confirmed;
    const auto binding = currentCommercialBinding();
    co_await MainThreadYield{};
    // The yield lets other main-thread work run, so the lease is checked again. It has to be given
    // back here as well, since the normal end is not reached.
    if (!coordinator_.isCurrent(*lease, binding)) {
        coordinator_.finish(*lease);
        co_return refuse();
    }
    PersistedCredentialBundle bundle;
    bundle.version = 1;
    const std::uint64_t generation = credentialGeneration_;
    bundle.generation = generation + 1;
    bundle.snapshot = snapshot;
    // Both journals are copied as they stand now; a bundle without them would drop one that
    // appeared since the check above.
    bundle.accountSwitchJournal = accountSwitchJournal_;
    bundle.accountDeletionJournal = accountDeletionJournal_;
    auto commit = commitCredentialBundle(bundle, generation);
    const bool committed = co_await commit;
    // The kit is dropped only once the confirmation is stored. After a failed commit it stays
    // pending, and the user can confirm again.
    if (committed) {
        applyCredentialSnapshot(snapshot);
        pendingRecoveryKit_ = std::nullopt;
        accountContinuityMessage = std::nullopt;
    }
    auto finish = finishLease(*lease);
    co_await finish;
    if (!committed)
        co_return refuse();
    co_return true;
}

// ---- Retry of an unfinished switch (AccountSwitchRetry) ----

void KorvelVPNStore::showAccountSwitchFinishing()
{
    isAccountSwitchFinishing = true;
    // Read once, so the three fields hold the same text, which the clearing methods below later
    // recognise by comparison.
    const std::string text = copyText(&AppCopy::accountRestoreFinishing);
    accountContinuityMessage = text;
    message = text;
    bootstrapErrorMessage = text;
}

// ---- Finishing a switch ----

void KorvelVPNStore::clearAccountSwitchFinishingMessage()
{
    const auto& current = message.get();
    if (!current)
        return;
    // The text may have been set before the user changed the language, so it is compared with the
    // wording of all three languages. Other messages stay.
    for (AppLanguage language : {AppLanguage::simplifiedChinese, AppLanguage::english, AppLanguage::japanese}) {
        if (*current == AppCopy::forLanguage(language).accountRestoreFinishing) {
            // The reference above points into the field being cleared, so the method returns at
            // once instead of comparing further.
            message = std::nullopt;
            return;
        }
    }
}

void KorvelVPNStore::clearAccountSwitchFinishingTexts()
{
    // Each field is tested on its own, so an unrelated error in one stays while a finishing text
    // in another is removed.
    const auto isFinishingText = [](const std::optional<std::string>& text) {
        if (!text)
            return false;
        for (AppLanguage language : {AppLanguage::simplifiedChinese, AppLanguage::english, AppLanguage::japanese})
            if (*text == AppCopy::forLanguage(language).accountRestoreFinishing)
                return true;
        return false;
    };
    if (isFinishingText(message.get()))
        message = std::nullopt;
    if (isFinishingText(bootstrapErrorMessage.get()))
        bootstrapErrorMessage = std::nullopt;
    if (isFinishingText(accountContinuityMessage.get()))
        accountContinuityMessage = std::nullopt;
}

Task<bool> KorvelVPNStore::finishAccountSwitch(VPNController& vpn)
{
    return finishPendingAccountSwitch(switchTunnelOfController(vpn));
}

Task<bool> KorvelVPNStore::finishPendingAccountSwitch(AccountSwitchTunnelHandle tunnel)
{
    // Stays true on the paths that schedule a retry for a pending journal, so the switch still
    // shows as being finished between attempts.
    isAccountSwitchFinishing = true;
    try {
        auto restored = awaitRestoredCredentials();
        co_await restored;
    } catch (...) {
        // The stored credentials could not be restored, so it is unknown whether a switch is
        // pending. No retry is scheduled and the flag is taken back.
        message = copyText(&AppCopy::setupIssue);
        bootstrapErrorMessage = copyText(&AppCopy::setupIssue);
        isAccountSwitchFinishing = false;
        co_return false;
    }

    // A cut-short registration of this device is no switch: it is ended without the tunnel (an account
    // deletion may own it) and without the switch's texts.
    if (holdsOwnDeviceReservation()) {
        auto rollBack = rollBackOwnDeviceReservation();
        const bool done = co_await rollBack;
        isAccountSwitchFinishing = false;
        if (!done)
            co_return false;
    }

    // Copied after the rollback above, which may have changed the stored journal, and used for the
    // rest of this attempt.
    const std::optional<PersistedAccountSwitchJournal> journal = accountSwitchJournal_;
    if (!journal) {
        const bool resetOwed = accountSwitchTunnelResetRequired_;
        isAccountSwitchFinishing = false;
        if (!resetOwed) {
            tunnel.tunnel.endAccountSwitchTunnelOwnership();
            // Texts an earlier attempt left about finishing a switch no longer hold.
            clearAccountSwitchFinishingTexts();
            co_return true;
        }
        // A reset is owed, but no journal says what to clean up, so the tunnel is only quieted.
        // The result is false even if that works, because the reset remains owed; a retry is
        // scheduled if it does not.
        auto quiesce = tunnel.tunnel.quiesceTunnelActivity();
        if (!co_await quiesce)
            switchRetry_.schedule(tunnel);
        co_return false;
    }

    // The tunnel is quieted before the lease is taken, so a tunnel that does not stop does not
    // hold up other account operations.
    auto quiesce = tunnel.tunnel.quiesceTunnelActivity();
    if (!co_await quiesce) {
        switchRetry_.schedule(tunnel);
        co_return false;
    }
    auto begin = beginLease(CommercialOperationKind::accountReconciliation);
    std::optional<CommercialOperationLease> lease = co_await begin;
    if (!lease) {
        switchRetry_.schedule(tunnel);
        co_return false;
    }

    bool done = false;
    // The phase decides the direction. In registeringTargetDevice the target's credentials were
    // not stored yet, so the switch is rolled back; after that it can only be carried forward.
    if (journal->phase == PersistedAccountSwitchJournal::Phase::registeringTargetDevice) {
        auto rollBack = rollBackPendingAccountSwitch();
        done = co_await rollBack;
    } else {
        auto finishing = finishCommittedAccountSwitch(tunnel.tunnel, *journal, *lease);
        done = co_await finishing;
    }
    // The lease is given back on success and on failure alike, before a retry is scheduled that
    // will need one of its own.
    auto finish = finishLease(*lease);
    co_await finish;

    if (!done) {
        switchRetry_.schedule(tunnel);
        co_return false;
    }
    tunnel.tunnel.endAccountSwitchTunnelOwnership();
    isAccountSwitchFinishing = false;
    bootstrapErrorMessage = std::nullopt;
    // The finishing text an earlier attempt left would otherwise stay on the main screens after success.
    clearAccountSwitchFinishingMessage();
    if (!accountSwitchJournal_)
        accountContinuityMessage = copyText(&AppCopy::accountRestoreSucceeded);
    co_return true;
}

Task<bool> KorvelVPNStore::finishCommittedAccountSwitch(AccountSwitchTunnel& tunnel,
                                                        PersistedAccountSwitchJournal journal,
                                                        CommercialOperationLease lease)
{
    // adoptRestoredAccount stores the flag and the cleanup in one bundle. If one is missing,
    // nothing is touched and the caller tries again later.
    if (!accountSwitchTunnelResetRequired_ || !journal.tunnelCleanup)
        co_return false;
    // No switch journal is set, so storing this bundle removes the journal and the owed reset in a
    // single commit.
    PersistedCredentialBundle bundle;
    bundle.version = 1;
    bundle.generation = credentialGeneration_ + 1;
    bundle.snapshot = currentCredentialSnapshot();
    bundle.snapshot.tunnelResetRequired = false;

    // The reset comes before the commit. If the app stops in between, the journal is still stored
    // and the next attempt repeats the reset with the same cleanup.
    auto reset = tunnel.resetLocalTunnelState(*journal.tunnelCleanup);
    if (!co_await reset)
        co_return false;
    if (!support_.purgeJournals())
        co_return false;
    // Checked after the last wait before the commit, so an attempt that has lost its lease leaves
    // the journal for the next one.
    auto current = isLeaseCurrent(lease);
    if (!co_await current)
        co_return false;
    auto commit = commitCredentialBundle(bundle, credentialGeneration_);
    if (!co_await commit)
        co_return false;
    applyPersistedCredentialBundle(bundle);
    co_return true;
}

} // namespace korvel
