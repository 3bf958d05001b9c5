/*
 * Carries out the account continuity screen's actions on one state record and emits changed() when
 * that record moves. Simple entries and toggles write the state and notify. Confirming a kit,
 * restoring an account and retrying a switch check a guard, open an attempt, notify, then start a
 * coroutine that awaits the backend, writes the outcome and closes the attempt. Backend signals
 * arrive through backendChanged(), which compares against remembered values and runs the matching
 * handlers. The coroutines share ownership of the model, so it must be created through make().
 */
#include "app/views/continuity/AccountContinuityModel.h"

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/text/Text.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace korvel {

namespace {

bool isBlank(const std::string& text)
{
    return text::trimmingWhitespaceAndNewlines(text).empty();
}

} // namespace

void copySecretToClipboard(const std::string& text)
{
    // The clipboard takes ownership of this object in setMimeData, so it is not deleted here.
    auto* data = new QMimeData;
    data->setText(QString::fromStdString(text));
    // Desktop clipboard managers skip entries carrying this hint, so the value stays out of their history.
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    QGuiApplication::clipboard()->setMimeData(data);
}

void clearPasteboardIfUnchanged(const std::string& text)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    // The clipboard may hold no data at all, hence the null test before the text is compared.
    const QMimeData* data = clipboard->mimeData();
    if (data && data->hasText() && data->text() == QString::fromStdString(text))
        clipboard->clear();
}

std::shared_ptr<AccountContinuityModel> AccountContinuityModel::make(std::shared_ptr<AccountContinuityBackend> backend)
{
    // The constructor is private, which make_shared cannot reach. Ownership by a shared_ptr from
    // the start is what lets shared_from_this() work in the actions.
    return std::shared_ptr<AccountContinuityModel>(new AccountContinuityModel(std::move(backend)));
}

// The snapshots read through backend_, not the moved-from parameter; this works because backend_
// is declared before them and so is initialised first.
AccountContinuityModel::AccountContinuityModel(std::shared_ptr<AccountContinuityBackend> backend)
    : backend_(std::move(backend)), lastPathStatus_(backend_->pathStatus()), lastKit_(backend_->pendingRecoveryKit()),
      lastAccountId_(backend_->accountId())
{
}

bool AccountContinuityModel::isNetworkUnavailable() const
{
    // Two statuses count as unusable; under any other one the actions are allowed to try.
    const auto status = backend_->pathStatus();
    return status == KorvelNetworkPathStatus::unsatisfied || status == KorvelNetworkPathStatus::requiresConnection;
}

bool AccountContinuityModel::canSubmitAccountRestore() const
{
    if (backend_->isAccountRestoreInFlight())
        return false;
    // An entry of spaces or line breaks alone counts as blank, but the trimmed form is used for
    // this test and not stored.
    if (isBlank(state_.supportCode) || isBlank(state_.recoveryKey))
        return false;
    return !isNetworkUnavailable();
}

void AccountContinuityModel::setSupportCode(std::string text)
{
    state_.supportCode = std::move(text);
    notify();
}

void AccountContinuityModel::setRecoveryKey(std::string text)
{
    state_.recoveryKey = std::move(text);
    notify();
}

void AccountContinuityModel::setConfirmedRecoveryKitSaved(bool on)
{
    state_.confirmedRecoveryKitSaved = on;
    notify();
}

void AccountContinuityModel::setFocusedLoginField(std::optional<LoginField> field)
{
    state_.focusedLoginField = field;
    notify();
}

void AccountContinuityModel::submitSupportCode()
{
    // The focus is requested through the state; the view moves the keyboard when it handles the
    // notification.
    setFocusedLoginField(LoginField::recoveryKey);
}

void AccountContinuityModel::toggleRecoveryKeyReveal()
{
    state_.revealsRecoveryKey = !state_.revealsRecoveryKey;
    notify();
}

void AccountContinuityModel::toggleRevealedRecoveryField(RecoveryField field)
{
    // erase() returns how many elements it removed: 1 means the field was shown and is now hidden,
    // 0 means it was hidden and has to be inserted.
    if (!state_.revealedRecoveryFields.erase(field))
        state_.revealedRecoveryFields.insert(field);
    notify();
}

void AccountContinuityModel::copyRecoveryValue(const std::string& text, RecoveryField field)
{
    copySecretToClipboard(text);
    state_.copiedField = field;
    state_.copiedPrivateValue = text;
    ++state_.copies;
    notify();
    auto self = shared_from_this();
    // The coroutine gets copies of the text and field, because it runs on after both the caller's
    // reference and this lambda may be gone.
    TaskHandle::start([self, text, field](CancellationToken) { return expireCopiedRecoveryValue(self, text, field); });
}

// Ends one copy's lifetime. If the account ID is copied at 0 s and a different recovery key at 40
// s, the first expiry at 60 s matches neither the clipboard nor the state and leaves both alone;
// the second, at 100 s, clears them.
Task<void> AccountContinuityModel::expireCopiedRecoveryValue(std::shared_ptr<AccountContinuityModel> self,
                                                             std::string text, RecoveryField field)
{
    try {
        // The sleep gets a fresh token instead of the one handed to the task's lambda, so that one
        // does not shorten the wait.
        co_await Clocks::shared().sleep(std::chrono::duration_cast<Duration>(copyLifetime), CancellationToken());
    } catch (const CancellationError&) {
        // Cut short or not, the copy still leaves the clipboard.
    }
    clearPasteboardIfUnchanged(text);
    auto& s = self->state_;
    // Both field and value must still match, or the expiry of an earlier copy would remove the
    // "copied" mark of a later one.
    if (s.copiedField == field && s.copiedPrivateValue && text::canonicallyEqual(*s.copiedPrivateValue, text)) {
        s.copiedField.reset();
        s.copiedPrivateValue.reset();
        self->notify();
    }
}

// Opens an attempt; pair it with one endAttempt(). The old message is captured when the count goes
// from 0 to 1. A second attempt that overlaps the first takes it from 1 to 2 and keeps the first
// capture, so a message that arrived in between is not treated as old.
void AccountContinuityModel::beginAttempt()
{
    if (state_.attemptsRunning++ == 0)
        state_.supersededMessage = backend_->accountContinuityMessage();
}

// The last attempt to end releases the captured message. From then on the backend's message shows
// even if its text equals the old one, as after two failures with the same wording.
void AccountContinuityModel::endAttempt()
{
    if (--state_.attemptsRunning == 0)
        state_.supersededMessage.reset();
}

void AccountContinuityModel::confirmRecoveryKit()
{
    if (!state_.confirmedRecoveryKitSaved || state_.isConfirmingRecoveryKit)
        return;
    // Set before the task starts, so a second press meets the guard above while the first is still
    // waiting.
    state_.isConfirmingRecoveryKit = true;
    state_.continuityFailed = false;
    // The attempt opens before notify(), so the redraw it causes already leaves the previous
    // outcome out.
    beginAttempt();
    notify();
    auto self = shared_from_this();
    TaskHandle::start([self](CancellationToken) { return performRecoveryKitConfirmation(self); });
}

// Awaits the store's answer. A failure leaves the revealed values on screen so the user can go on
// working with the kit; success hides them.
Task<void> AccountContinuityModel::performRecoveryKitConfirmation(std::shared_ptr<AccountContinuityModel> self)
{
    const bool saved = co_await self->backend_->confirmRecoveryKitSaved();
    auto& s = self->state_;
    s.continuityFailed = !saved;
    s.isConfirmingRecoveryKit = false;
    if (saved)
        s.revealedRecoveryFields.clear();
    // The outcome flags are written before the attempt closes and the view is told, so the message
    // that reappears is drawn with the right colour and symbol.
    self->endAttempt();
    self->notify();
}

// Serves both the button and the Return key. The guard is repeated here because Return does not
// pass through the button's enabled state.
void AccountContinuityModel::submitAccountRestore()
{
    if (!canSubmitAccountRestore())
        return;
    // The entry fields are about to be disabled, so the request for keyboard focus is withdrawn.
    state_.focusedLoginField.reset();
    state_.continuityFailed = false;
    state_.restoreFailed = false;
    beginAttempt();
    notify();
    auto self = shared_from_this();
    TaskHandle::start([self](CancellationToken) { return performAccountRestore(self); });
}

Task<void> AccountContinuityModel::performAccountRestore(std::shared_ptr<AccountContinuityModel> self)
{
    // Handed on untrimmed: the store trims and checks the lengths itself.
    const bool succeeded = co_await self->backend_->restoreAccount(self->state_.supportCode, self->state_.recoveryKey);
    // Read after the await, since the restore itself can leave a switch to finish. With succeeded
    // false and a switch pending, failed is false: the entries are cleared and the finishing
    // section takes over.
    const bool switchPending = self->backend_->requiresAccountSwitchResolution();
    const bool failed = !succeeded && !switchPending;
    auto& s = self->state_;
    // continuityFailed colours the status line, while restoreFailed turns the sign-in title into a
    // retry.
    s.continuityFailed = failed;
    s.restoreFailed = failed;
    // A real failure keeps what was typed so the user can correct it; otherwise the key must not
    // linger in the form.
    if (succeeded || switchPending) {
        s.supportCode.clear();
        s.recoveryKey.clear();
        s.revealsRecoveryKey = false;
    }
    self->endAttempt();
    self->notify();
}

// Reached from the finish button and from the path handler. The second has no disabled button in
// front of it, so the guard has to stand here.
void AccountContinuityModel::retryAccountSwitch()
{
    if (state_.isRetryingAccountSwitch || isNetworkUnavailable())
        return;
    state_.isRetryingAccountSwitch = true;
    state_.continuityFailed = false;
    beginAttempt();
    notify();
    auto self = shared_from_this();
    TaskHandle::start([self](CancellationToken) { return performAccountSwitchRetry(self); });
}

Task<void> AccountContinuityModel::performAccountSwitchRetry(std::shared_ptr<AccountContinuityModel> self)
{
    const bool finished = co_await self->backend_->finishAccountSwitch();
    self->state_.continuityFailed = !finished;
    self->state_.isRetryingAccountSwitch = false;
    self->endAttempt();
    self->notify();
}

// Hides what is revealed and takes a copied value back at once instead of waiting for its expiry.
// The clipboard check needs copiedPrivateValue, so it comes before the reset; the expiry task
// still running then finds no mark to remove.
void AccountContinuityModel::concealRecoveryValues()
{
    state_.revealedRecoveryFields.clear();
    state_.revealsRecoveryKey = false;
    if (state_.copiedPrivateValue)
        clearPasteboardIfUnchanged(*state_.copiedPrivateValue);
    state_.copiedPrivateValue.reset();
    state_.copiedField.reset();
    notify();
}

void AccountContinuityModel::backendChanged()
{
    // All three snapshots are updated before a handler runs. The handlers notify and may start
    // work, and a backend signal raised meanwhile must compare against the new values or it would
    // run them again.
    const auto status = backend_->pathStatus();
    const bool pathChanged = status != lastPathStatus_;
    lastPathStatus_ = status;
    auto kit = backend_->pendingRecoveryKit();
    const bool kitChanged = kit != lastKit_;
    lastKit_ = std::move(kit);
    auto accountId = backend_->accountId();
    const bool accountChanged = accountId != lastAccountId_;
    lastAccountId_ = std::move(accountId);
    if (accountChanged)
        handleAccountChange();
    if (pathChanged)
        handlePathStatusChange(status);
    if (kitChanged)
        handlePendingRecoveryKitChange();
    // Notifies even when none of the three moved, because the screen also reads the in-flight
    // flag, the pending switch and the message.
    notify();
}

// When the network becomes usable while a switch is unfinished, the switch is taken up again
// without a press.
void AccountContinuityModel::handlePathStatusChange(KorvelNetworkPathStatus status)
{
    if (status != KorvelNetworkPathStatus::satisfied)
        return;
    if (!backend_->requiresAccountSwitchResolution())
        return;
    retryAccountSwitch();
}

void AccountContinuityModel::handlePendingRecoveryKitChange()
{
    concealRecoveryValues();
    // The tick vouched for the previous kit, so a new one has to be confirmed afresh.
    state_.confirmedRecoveryKitSaved = false;
    notify();
}

// Clears the sign-in form and its outcomes. Running attempts stay counted, since their own
// coroutines will close them.
void AccountContinuityModel::handleAccountChange()
{
    state_.supportCode.clear();
    state_.recoveryKey.clear();
    state_.revealsRecoveryKey = false;
    state_.restoreFailed = false;
    state_.continuityFailed = false;
    state_.focusedLoginField.reset();
    notify();
}

// Leaving the foreground hides the secrets; coming back reveals nothing, so the user has to ask
// for them again.
void AccountContinuityModel::handleScenePhaseChange(bool active)
{
    if (active)
        return;
    concealRecoveryValues();
}

} // namespace korvel
