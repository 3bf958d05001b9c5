/*
 * Turns the model's state and the backend's answers into plain display values, without touching a
 * widget. present() fills the page texts, adds the recovery card while a kit is pending, chooses
 * between the switch section and the sign-in form, and settles the status line last. The helpers
 * build the card's rows and the status row, so titles, symbols and enabled flags are decided here
 * and the view only copies them.
 */
#include "app/views/continuity/AccountContinuityPresentation.h"

namespace korvel::continuity {

// A single flag picks both symbol and colour, so the two cannot disagree.
StatusRow statusRow(std::string message, bool failed)
{
    return StatusRow{std::move(message), failed, failed ? "exclamationmark.triangle.fill" : "checkmark.circle.fill",
                     failed ? failure : success};
}

RecoveryValueRow recoveryValueRow(const AppCopy& copy, RecoveryField field, const std::string& value,
                                  const AccountContinuityState& state)
{
    RecoveryValueRow row;
    row.field = field;
    row.label = std::string(field == RecoveryField::supportCode ? copy.accountSupportCodeLabel : copy.recoveryKeyLabel);
    row.revealed = state.revealedRecoveryFields.contains(field);
    // An empty copiedField equals neither field, so with nothing copied both rows get false; at
    // most one row can be marked.
    row.copied = state.copiedField == field;
    // The value enters the row only while revealed. Otherwise the fixed mask does, which gives
    // away neither the value nor its length.
    row.shownText = row.revealed ? value : std::string(mask);
    row.revealSymbol = row.revealed ? "eye.slash" : "eye";
    // Each row's action names its own value: the account ID is not a recovery key.
    if (field == RecoveryField::supportCode)
        row.revealTitle = std::string(row.revealed ? copy.hideAccountId : copy.showAccountId);
    else
        row.revealTitle = std::string(row.revealed ? copy.hideRecoveryKey : copy.showRecoveryKey);
    row.copyTitle = std::string(row.copied ? copy.copiedValue : copy.copyValueAction);
    row.copySymbol = row.copied ? "checkmark" : "doc.on.doc";
    // A screen reader names the row, never reads the secret out.
    row.valueAccessibleName = row.revealed ? row.label : row.label + ", " + row.revealTitle;
    row.revealAccessibleName = row.revealTitle;
    // Adds the row's label because both rows have the same visible copy title; a reader would
    // otherwise hear two identical buttons. Once copied, the confirmation stands alone.
    row.copyAccessibleName =
        row.copied ? std::string(copy.copiedValue) : std::string(copy.copyValueAction) + " " + row.label;
    return row;
}

// Computes the whole screen afresh from its arguments, so calling it again with nothing changed
// gives the same result. The model is passed beside the state for its network and submit rules.
Presentation present(const AppCopy& copy, const AccountContinuityState& state, const AccountContinuityModel& model)
{
    const AccountContinuityBackend& backend = model.backend();
    Presentation p;
    p.title = std::string(copy.accountContinuityTitle);
    p.body = std::string(copy.accountContinuityBody);

    // Without a pending kit the card stays empty, and the view hides it together with its divider.
    if (auto kit = backend.pendingRecoveryKit()) {
        RecoveryCard card;
        card.title = std::string(copy.newAccountRecoveryTitle);
        card.body = std::string(copy.newAccountRecoveryBody);
        card.rows = {recoveryValueRow(copy, RecoveryField::supportCode, kit->supportCode, state),
                     recoveryValueRow(copy, RecoveryField::recoveryKey, kit->recoveryKey, state)};
        card.notice = std::string(copy.neverShareRecoveryKey);
        card.confirmation = std::string(copy.recoverySavedConfirmation);
        card.confirmed = state.confirmedRecoveryKitSaved;
        card.doneTitle = std::string(copy.recoverySavedAction);
        // Needs the tick and no confirmation under way: ticked and confirming gives a disabled
        // button with progress, ticked and idle an enabled one.
        card.doneEnabled = state.confirmedRecoveryKitSaved && !state.isConfirmingRecoveryKit;
        card.doneShowsProgress = state.isConfirmingRecoveryKit;
        p.card = std::move(card);
    }

    const bool offline = model.isNetworkUnavailable();
    // An unfinished switch takes the place of the form, so another sign-in cannot be started from
    // this screen until it is resolved.
    if (backend.requiresAccountSwitchResolution()) {
        SwitchSection section;
        section.notice = std::string(copy.accountRestoreFinishing);
        section.finishTitle = std::string(copy.finishAccountRestoreAction);
        section.finishShowsProgress = state.isRetryingAccountSwitch;
        // Mirrors the guard in retryAccountSwitch(); change both together, or an enabled button
        // could do nothing.
        section.finishEnabled = !state.isRetryingAccountSwitch && !offline;
        p.switchSection = std::move(section);
    } else {
        const bool inFlight = backend.isAccountRestoreInFlight();
        SignInForm form;
        form.title = std::string(copy.restoreAccountTitle);
        form.body = std::string(copy.restoreAccountBody);
        form.accountPlaceholder = std::string(copy.supportCodePlaceholder);
        form.accountAccessibleName = std::string(copy.accountSupportCodeLabel);
        // The fields are locked during a restore, so the text on screen stays the text that was
        // submitted.
        form.accountFieldEnabled = !inFlight;
        form.keyPlaceholder = std::string(copy.recoveryKeyPlaceholder);
        form.keyAccessibleName = std::string(copy.recoveryKeyLabel);
        form.keyMasked = !state.revealsRecoveryKey;
        form.keyFieldEnabled = !inFlight;
        form.revealKeySymbol = state.revealsRecoveryKey ? "eye.slash" : "eye";
        form.revealKeyAccessibleName =
            std::string(state.revealsRecoveryKey ? copy.hideRecoveryKey : copy.showRecoveryKey);
        form.signInShowsProgress = inFlight;
        // The running state is tested first: a retry after a failure shows the progress title, not
        // the retry title.
        form.signInTitle = std::string(inFlight              ? copy.restoringAccount
                                       : state.restoreFailed ? copy.retryAction
                                                             : copy.restoreAccountAction);
        form.signInHint = std::string(copy.neverShareRecoveryKey);
        form.signInEnabled = model.canSubmitAccountRestore();
        p.signIn = std::move(form);
    }

    // Being offline outranks the store's message and is drawn as a failure whatever
    // continuityFailed says.
    if (offline) {
        p.status = statusRow(std::string(copy.connectionOffline), true);
    } else if (auto message = backend.accountContinuityMessage(); message && message != state.supersededMessage) {
        // Reached when the message differs from the one captured at the start of the attempt.
        // While an attempt runs, an unchanged message stays hidden but a new text shows at once.
        p.status = statusRow(*message, state.continuityFailed);
    }
    return p;
}

} // namespace korvel::continuity
