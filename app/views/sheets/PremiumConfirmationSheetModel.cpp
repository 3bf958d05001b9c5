/*
 * Holds the state of a confirmation and runs the caller's step as a coroutine in its task scope.
 * The phase is worked out from two flags, and the listener set through setOnChange is told to read
 * the state again after they change. confirm() leads either to dismiss_ or back to a failed state
 * that can be tried again, while cancel() reaches dismiss_ only when no step runs.
 */
#include "app/views/sheets/PremiumConfirmationSheetModel.h"

#include "app/style/PremiumPalette.h"
#include "platform/concurrency/MainThread.h"
#include "platform/concurrency/OneShot.h"

namespace korvel {

PremiumConfirmationSheetModel::PremiumConfirmationSheetModel(PremiumConfirmationSheetInputs inputs,
                                                             std::function<void()> dismiss)
    : inputs_(std::move(inputs)), dismiss_(std::move(dismiss))
{
}

PremiumConfirmationSheetModel::Phase PremiumConfirmationSheetModel::phase() const
{
    if (isSubmitting_)
        return Phase::submitting;
    return actionFailed_ ? Phase::failed : Phase::ready;
}

std::string PremiumConfirmationSheetModel::heroSymbol() const
{
    return inputs_.tone == PremiumConfirmationTone::destructive ? "trash.fill" : "key.horizontal.fill";
}

platform::Color PremiumConfirmationSheetModel::heroTint() const
{
    return inputs_.tone == PremiumConfirmationTone::destructive ? PremiumPalette::danger : PremiumPalette::brand;
}

PremiumButtonKind PremiumConfirmationSheetModel::confirmButtonKind() const
{
    return inputs_.tone == PremiumConfirmationTone::destructive ? PremiumButtonKind::destructive
                                                                : PremiumButtonKind::primary;
}

bool PremiumConfirmationSheetModel::confirmHasDestructiveRole() const
{
    return inputs_.tone == PremiumConfirmationTone::destructive;
}

void PremiumConfirmationSheetModel::changed()
{
    if (onChange_)
        onChange_();
}

void PremiumConfirmationSheetModel::confirm()
{
    if (!inputs_.confirmEnabled)
        return;
    if (isSubmitting_)
        return;
    // Set before the step is spawned, so a second click returns above and the step runs once.
    isSubmitting_ = true;
    actionFailed_ = false;
    failureFocused_ = false;
    changed();
    // A copy, so a retranslate() during the step, which may write to inputs_, cannot replace the
    // function in use.
    auto action = inputs_.confirmAction;
    tasks_.spawn([this, action](CancellationToken token) -> Task<void> {
        // Stays false when there is no action, so confirming without one ends in the failed phase.
        bool succeeded = false;
        if (action)
            succeeded = co_await action();
        // The sheet may be gone by now; its scope cancelled the token when it went.
        if (token.isCancelled())
            co_return;
        if (succeeded) {
            // Stays submitting while the sheet goes away.
            if (dismiss_)
                dismiss_();
            co_return;
        }
        isSubmitting_ = false;
        actionFailed_ = true;
        failureFocused_ = true;
        changed();
    });
}

void PremiumConfirmationSheetModel::cancel()
{
    if (isSubmitting_)
        return;
    if (dismiss_)
        dismiss_();
}

void PremiumConfirmationSheetModel::retranslate()
{
    if (!inputs_.retranslate)
        return;
    inputs_.retranslate(inputs_);
    changed();
}

// The token is checked after the wait and before a member is written, as the model may be gone by
// then. titleFocused_ is not cleared again, so the listener has to remember that it has acted on
// it.
void PremiumConfirmationSheetModel::shown()
{
    tasks_.spawn([this](CancellationToken token) -> Task<void> {
        OneShot<bool> nextTurn;
        postToMainThread([nextTurn] { nextTurn.resolve(true); });
        co_await nextTurn.wait();
        if (token.isCancelled())
            co_return;
        titleFocused_ = true;
        changed();
    });
}

} // namespace korvel
