/*
 * Keeps the protection switches, the trusted Wi-Fi names and the account deletion requests of the
 * settings screen in step with a shared backend. Switch values are read from the user defaults on
 * every call, while the names are held as one encoded string next to their store. A changed
 * setting is stored first; one delayed sync task then asks the backend to apply it, and puts the
 * last accepted snapshot back if that is refused. Backend work can outlast the model, so a
 * coroutine tests the alive marker after a suspension before it touches a member again.
 */
#include "app/views/settings/SettingsModel.h"

#include "app/copy/AccountPrivacyCopy.h"
#include "app/copy/AppCopy.h"
#include "app/views/settings/AccountPrivacyControlsView.h"
#include "app/views/settings/TrustedWiFiEditor.h"
#include "app/vpn/VPNController.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/MainThread.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/PreferenceList.h"

namespace korvel {

platform::UserDefaults& SettingsBackend::defaults() const
{
    return platform::UserDefaults::standard();
}

const KorvelCredentialStore& SettingsBackend::credentialStore() const
{
    return KorvelCredentialStore::keychain();
}

namespace {

bool storedBool(const platform::UserDefaults& defaults, const char* key, bool fallback)
{
    return storedBooleanPreference(defaults, key).value_or(fallback);
}

// The sheet stays open only when the store reports that the deletion failed.
Task<bool> deleteAccountAndReport(std::shared_ptr<SettingsBackend> backend)
{
    // The backend is a by-value parameter, so the coroutine's own frame keeps it alive across the
    // wait, even if the sheet and the model are gone by then.
    auto deleting = backend->deleteAccount();
    co_await deleting;
    // Any state but failed gives true, completedNeedsAttention included; that one is picked up
    // later by requestAccountDeletion.
    co_return backend->values().accountDeletionState != AccountDeletionState::failed;
}

} // namespace

SettingsModel::SettingsModel(std::shared_ptr<SettingsBackend> backend) : backend_(std::move(backend))
{
    trustedWiFiNamesStorage_ = loadTrustedWiFiNamesStorage(backend_->defaults(), backend_->credentialStore());
    lastAppliedProtectionSettings_ =
        ProtectionSettingsSnapshot::load(backend_->defaults(), backend_->credentialStore());
    // Set before the signal is connected, so an owner that already exists is not taken for a new
    // one at the first backend change.
    lastSeenTunnelOwner_ = backend_->values().accountLifecycleTunnelOwner;
    // The connection's context object is the backend, not this model, so Qt does not end it when
    // the model goes; the destructor has to.
    backendConnection_ =
        QObject::connect(backend_.get(), &SettingsBackend::changed, backend_.get(), [this] { handleBackendChange(); });
}

SettingsModel::~SettingsModel()
{
    // The connected lambda holds a bare this, and other holders can keep the backend alive after
    // the model.
    QObject::disconnect(backendConnection_);
}

bool SettingsModel::autoConnect() const
{
    return storedBool(backend_->defaults(), preferences::autoConnect.key, preferences::autoConnect.defaultOn());
}

bool SettingsModel::restrictedNetworkBoost() const
{
    return storedBool(backend_->defaults(), preferences::restrictedNetworkBoost.key, restrictedNetworkBoostDefault);
}

bool SettingsModel::trustedWiFi() const
{
    return storedBool(backend_->defaults(), preferences::trustedWiFi.key, preferences::trustedWiFi.defaultOn());
}

// Stores the value before any sync is scheduled, because the sync reads the switches back from the
// defaults. Listeners are told even when the value was the same.
void SettingsModel::writePreference(const char* key, bool on, bool reconnectRuntime)
{
    auto& defaults = backend_->defaults();
    // Stays an optional on purpose: a key with no stored boolean differs from both true and false,
    // so its first write counts as a change even if it equals the default.
    const auto before = storedBooleanPreference(defaults, key);
    defaults.set(key, on);
    // Change handlers react to changes only, never to the value a switch starts with.
    if (before != on)
        scheduleProtectionPreferenceSync(reconnectRuntime);
    changed();
}

void SettingsModel::setAutoConnect(bool on)
{
    writePreference(preferences::autoConnect.key, on, false);
}

void SettingsModel::setRestrictedNetworkBoost(bool on)
{
    // The boost is the only one of the three switches that asks for the running connection to be
    // renewed.
    writePreference(preferences::restrictedNetworkBoost.key, on, true);
}

void SettingsModel::setTrustedWiFi(bool on)
{
    writePreference(preferences::trustedWiFi.key, on, false);
}

std::vector<std::string> SettingsModel::trustedWiFiNames() const
{
    return decodeTrustedWiFiNames(trustedWiFiNamesStorage_);
}

void SettingsModel::storeTrustedWiFiNames(const std::string& storage)
{
    // Compared with what is read back after the save, so a save that leaves the stored text the
    // same starts no sync.
    const std::string before = trustedWiFiNamesStorage_;
    saveTrustedWiFiNamesStorage(storage, backend_->defaults(), backend_->credentialStore());
    // A failed save is not reported: the list shows what the store holds, which is what the rules are given.
    trustedWiFiNamesStorage_ = loadTrustedWiFiNamesStorage(backend_->defaults(), backend_->credentialStore());
    if (trustedWiFiNamesStorage_ != before)
        scheduleProtectionPreferenceSync(false);
}

void SettingsModel::addTrustedWiFiName()
{
    if (!canEditProtectionSettings())
        return;
    // A draft that normalizes to nothing is left in the field, and no listener is told; after any
    // other draft the field is cleared.
    const std::string name = normalizedTrustedWiFiName(trustedWiFiDraft_);
    if (name.empty())
        return;
    auto names = decodeTrustedWiFiNames(trustedWiFiNamesStorage_);
    names.push_back(name);
    const std::string storage = encodeTrustedWiFiNames(names);
    if (canEditProtectionSettings())
        storeTrustedWiFiNames(storage);
    trustedWiFiDraft_.clear();
    changed();
}

void SettingsModel::removeTrustedWiFiName(const std::string& name)
{
    if (!canEditProtectionSettings())
        return;
    const std::string storage = removingTrustedWiFiName(name, trustedWiFiNamesStorage_);
    if (canEditProtectionSettings())
        storeTrustedWiFiNames(storage);
    changed();
}

// Editing is locked while a lifecycle owner holds the tunnel, while a deletion is running or
// cleaning up, and while one is pending. The sync task asks this again after each wait, since the
// answer can change meanwhile.
bool SettingsModel::canEditProtectionSettings() const
{
    const SettingsScreenValues values = backend_->values();
    if (values.accountLifecycleTunnelOwner)
        return false;
    if (values.accountDeletionState == AccountDeletionState::deleting ||
        values.accountDeletionState == AccountDeletionState::cleaning)
        return false;
    return !values.hasPendingAccountDeletion;
}

bool SettingsModel::canDeleteAccount() const
{
    const SettingsScreenValues values = backend_->values();
    return values.accountAuthenticated && !values.connectionCommandInFlight && !values.accountLifecycleTunnelOwner;
}

ProtectionSettingsSnapshot SettingsModel::currentProtectionSettings() const
{
    // Decoding and encoding again gives the names in the encoder's own form, whatever form the
    // stored text had.
    return {autoConnect(), restrictedNetworkBoost(), trustedWiFi(),
            encodeTrustedWiFiNames(decodeTrustedWiFiNames(trustedWiFiNamesStorage_))};
}

void SettingsModel::setShowingDeleteAccountConfirmation(bool showing)
{
    showingDeleteAccountConfirmation_ = showing;
    changed();
}

// Starts the sync task, or leaves the change to the one already running. Two switches flipped
// within the delay raise the generation from 0 to 2 but start one task, which reads both values
// after its wait and makes one backend call.
void SettingsModel::scheduleProtectionPreferenceSync(bool reconnectRuntime)
{
    if (isRollingBackProtectionSettings_ || !canEditProtectionSettings())
        return;
    // Sticky until a pass takes it: a boost change followed by an auto-connect change still asks
    // for the reconnect.
    pendingRuntimeReconnect_ = pendingRuntimeReconnect_ || reconnectRuntime;
    ++preferenceSyncGeneration_;
    protectionSettingsStatus_ = ProtectionSettingsStatus::applying(pendingRuntimeReconnect_);
    if (!preferenceSyncTask_.isValid()) {
        // Numbers the task, so that an older one ending late can tell that the slot is no longer
        // its own.
        const std::uint64_t serial = ++preferenceSyncTaskSerial_;
        preferenceSyncTask_ = tasks_.spawn(
            [this, serial](CancellationToken token) { return runProtectionPreferenceSync(serial, token); });
        // A task that ended before its first suspension has already cleared its slot; keep it clear.
        if (preferenceSyncTask_.isFinished())
            preferenceSyncTask_ = TaskHandle();
    }
    changed();
}

Task<void> SettingsModel::runProtectionPreferenceSync(std::uint64_t serial, CancellationToken token)
{
    // Copied into the coroutine's frame before the first suspension, because afterwards this may
    // no longer exist.
    const std::weak_ptr<int> alive = alive_;
    // The last thing the task does, whatever the exit; a task abandoned for a newer one leaves that one's slot.
    auto end = [this, serial, alive] {
        // The alive test has to come first: the serial is read through this.
        if (alive.expired() || serial != preferenceSyncTaskSerial_)
            return;
        preferenceSyncTask_ = TaskHandle();
        changed();
    };
    try {
        auto wait = Clocks::shared().sleep(preferenceSyncDelay, token);
        co_await wait;
    } catch (const CancellationError&) {
        // An early end of the wait is no error; the check below decides.
    }
    if (alive.expired())
        co_return;
    if (token.isCancelled() || !canEditProtectionSettings()) {
        end();
        co_return;
    }
    while (true) {
        // Taken together with the settings below and before the call, so that any change made
        // during the call shows up as a different generation.
        const std::uint64_t generation = preferenceSyncGeneration_;
        const ProtectionSettingsSnapshot previous = lastAppliedProtectionSettings_;
        const ProtectionSettingsSnapshot current = currentProtectionSettings();
        const bool reconnect = pendingRuntimeReconnect_;
        // Cleared before the call, not after it, so a reconnect asked for during the call is kept
        // for the next pass.
        pendingRuntimeReconnect_ = false;
        const SettingsSyncInputs in = backend_->syncInputs();
        // The region in use wins; the selected one serves only when none is active.
        const VPNRegion region = in.activeRegion.value_or(in.selectedRegion);
        // The backend outlives the screen; keep it for the call.
        const std::shared_ptr<SettingsBackend> backend = backend_;
        auto applying = backend->applyProtectionSettings(reconnect, region, in.regions);
        const ProtectionPreferenceApplyResult result = co_await applying;
        if (alive.expired())
            co_return;
        // A lock taken during the call ends the task with the result unrecorded and the status
        // untouched.
        if (!canEditProtectionSettings()) {
            end();
            co_return;
        }
        const bool refused =
            result == ProtectionPreferenceApplyResult::rolledBack || result == ProtectionPreferenceApplyResult::failed;
        // Records what was sent, not what is stored now. If boost went out as on and was switched
        // off during the call, an accepted call records on, and the next pass sends off.
        lastAppliedProtectionSettings_ = refused ? previous : current;
        if (preferenceSyncGeneration_ != generation) {
            // A change came in while the call ran: the next pass decides, straight away.
            if (token.isCancelled()) {
                end();
                co_return;
            }
            continue;
        }
        switch (result) {
        case ProtectionPreferenceApplyResult::applied:
            protectionSettingsStatus_ = ProtectionSettingsStatus::applied(false);
            break;
        case ProtectionPreferenceApplyResult::reconnected:
            protectionSettingsStatus_ = ProtectionSettingsStatus::applied(true);
            break;
        case ProtectionPreferenceApplyResult::appliedReconnectPending:
            protectionSettingsStatus_ = ProtectionSettingsStatus::appliedReconnectPending();
            break;
        case ProtectionPreferenceApplyResult::rolledBack:
        case ProtectionPreferenceApplyResult::failed:
            // Must be set before the restore: each setter below goes through writePreference,
            // which would otherwise schedule a sync for the rollback itself.
            isRollingBackProtectionSettings_ = true;
            restoreProtectionSettings(previous);
            protectionSettingsStatus_ = ProtectionSettingsStatus::failed();
            changed();
            // Let the change handlers the restored switches set off run while they still find the rollback.
            co_await MainThreadYield{};
            if (alive.expired())
                co_return;
            isRollingBackProtectionSettings_ = false;
            break;
        }
        end();
        co_return;
    }
}

// Writes the switches through their setters but saves the names directly, without the comparison
// and scheduling of storeTrustedWiFiNames. The caller must have the rollback flag set.
void SettingsModel::restoreProtectionSettings(const ProtectionSettingsSnapshot& snapshot)
{
    setAutoConnect(snapshot.autoConnect);
    setRestrictedNetworkBoost(snapshot.restrictedNetworkBoost);
    setTrustedWiFi(snapshot.trustedWiFi);
    trustedWiFiNamesStorage_ = snapshot.trustedWiFiNamesStorage;
    saveTrustedWiFiNamesStorage(trustedWiFiNamesStorage_, backend_->defaults(), backend_->credentialStore());
    changed();
}

void SettingsModel::reloadProtectionSettingsOnAppear()
{
    trustedWiFiNamesStorage_ = loadTrustedWiFiNamesStorage(backend_->defaults(), backend_->credentialStore());
    // What is stored when the screen appears becomes the state that a later refusal goes back to.
    lastAppliedProtectionSettings_ = currentProtectionSettings();
    changed();
}

void SettingsModel::handleBackendChange()
{
    const auto owner = backend_->values().accountLifecycleTunnelOwner;
    // The backend's signal covers every kind of change, so the owner is compared here and only a
    // real switch of owner reaches the handler.
    if (owner != lastSeenTunnelOwner_) {
        lastSeenTunnelOwner_ = owner;
        handleAccountLifecycleTunnelOwnerChange(owner);
    }
    changed();
}

// Drops the sync work when an owner takes the tunnel. A release, seen as no owner, does nothing,
// so dropped work is not resumed.
void SettingsModel::handleAccountLifecycleTunnelOwnerChange(std::optional<AccountLifecycleTunnelOwner> owner)
{
    if (!owner)
        return;
    // Makes a call already in flight see a changed generation on its return, so it neither reports
    // a status nor rolls back.
    ++preferenceSyncGeneration_;
    preferenceSyncTask_.cancel();
    preferenceSyncTask_ = TaskHandle();
    pendingRuntimeReconnect_ = false;
    isRollingBackProtectionSettings_ = false;
    protectionSettingsStatus_ = ProtectionSettingsStatus::idle();
}

void SettingsModel::spawnDetached(std::function<Task<void>()> work)
{
    // The screen does not cancel these: the store's work runs to its end; only what follows checks the screen.
    tasks_.spawn([work = std::move(work)](CancellationToken) -> Task<void> {
        auto running = work();
        co_await running;
    });
}

// A deletion that finished but needs attention is retried at once, without asking again; every
// other state opens the confirmation sheet.
void SettingsModel::requestAccountDeletion()
{
    if (backend_->values().accountDeletionState == AccountDeletionState::completedNeedsAttention) {
        spawnDetached([this] { return performAccountDeletionRetry(); });
        return;
    }
    setShowingDeleteAccountConfirmation(true);
}

void SettingsModel::completeRefundAction()
{
    spawnDetached([this] { return performRefundActionCompletion(); });
}

Task<void> SettingsModel::performAccountDeletionRetry()
{
    const std::weak_ptr<int> alive = alive_;
    // Keeps the backend alive for the whole retry, even if the model goes while it runs.
    const std::shared_ptr<SettingsBackend> backend = backend_;
    auto retry = backend->retryAccountDeletion();
    co_await retry;
    if (alive.expired())
        co_return;
    // The deletion's local reset may have removed the stored names: show what is stored now.
    trustedWiFiNamesStorage_ = loadTrustedWiFiNamesStorage(backend_->defaults(), backend_->credentialStore());
    trustedWiFiDraft_.clear();
    changed();
}

Task<void> SettingsModel::performRefundActionCompletion()
{
    // No member is used after the wait, so holding the backend is enough and no alive test is
    // needed.
    const std::shared_ptr<SettingsBackend> backend = backend_;
    auto reload = backend->reloadAccountDeletionRefundAction();
    co_await reload;
}

namespace {

// The deletion sheet's texts in one language.
void writeDeletionTexts(PremiumConfirmationSheetInputs& in, const AccountPrivacyCopy& copy, bool appStore)
{
    in.title = std::string(copy.deleteConfirmation);
    in.message = std::string(AccountPrivacyControlsPresentation::deleteAccountBodyText(copy, appStore));
    in.supportingMessage = AccountPrivacyControlsPresentation::subscriptionWarningText(copy, appStore);
    if (appStore)
        in.supportingLinkTitle = std::string(copy.manageAppleSubscription);
    in.confirmTitle = std::string(copy.deleteAccount);
    in.cancelTitle = std::string(copy.cancel);
    in.actionFailureMessage = std::string(copy.deletionFailed);
}

} // namespace

PremiumConfirmationSheetInputs SettingsModel::deleteAccountConfirmationInputs(const AccountPrivacyCopy& copy)
{
    PremiumConfirmationSheetInputs in;
    const bool appStore = backend_->values().purchasedThroughAppStore;
    writeDeletionTexts(in, copy, appStore);
    if (appStore)
        in.supportingLinkURL = AccountPrivacyControlsView::subscriptionManagementURL();
    in.tone = PremiumConfirmationTone::destructive;
    // Worked out once, when the sheet's inputs are built; a later connection command does not
    // alter this value.
    in.confirmEnabled = canDeleteAccount();
    // The backend outlives the sheet and the screen; the sheet only learns whether to stay open.
    std::shared_ptr<SettingsBackend> backend = backend_;
    // Captures the backend rather than this, so confirming still works after the model is gone.
    in.confirmAction = [backend] { return deleteAccountAndReport(backend); };
    // The sheet was built for one way of paying: a language change keeps it.
    in.retranslate = [appStore](PremiumConfirmationSheetInputs& texts) {
        writeDeletionTexts(texts, AccountPrivacyCopy::current(), appStore);
    };
    return in;
}

void SettingsModel::changed()
{
    if (onChange_)
        onChange_();
}

// Idle gives no message at all, which is different from an empty one.
std::optional<std::string> protectionStatusMessage(const ProtectionSettingsStatus& status, const AppCopy& copy)
{
    using Kind = ProtectionSettingsStatus::Kind;
    switch (status.kind) {
    case Kind::idle:
        return std::nullopt;
    case Kind::applying:
        return std::string(copy.protectionApplying);
    case Kind::applied:
        return std::string(copy.protectionApplied);
    case Kind::appliedReconnectPending:
        return std::string(copy.protectionReconnect);
    case Kind::failed:
        return std::string(copy.protectionApplyFailed);
    }
    return std::nullopt;
}

} // namespace korvel
