#pragma once

#include "app/style/PremiumButtonStyles.h"
#include "platform/concurrency/Task.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/ui/Color.h"
#include "platform/url/URL.h"

#include <functional>
#include <optional>
#include <string>

namespace korvel {

enum class PremiumConfirmationTone { brand, destructive };

// What the presenting screen gives the confirmation sheet: every text, already in the interface language, the
// look and the step to run. The step answers true when done and false when it failed.
struct PremiumConfirmationSheetInputs {
    std::string title;
    std::string message;
    std::optional<std::string> supportingMessage;
    std::optional<std::string> supportingLinkTitle;
    std::optional<platform::URL> supportingLinkURL;
    std::string confirmTitle;
    std::string cancelTitle;
    PremiumConfirmationTone tone = PremiumConfirmationTone::brand;
    bool startsCompact = false; // kept with the inputs; the sheet looks the same either way
    bool confirmEnabled = true;
    std::optional<std::string> actionFailureMessage;
    std::function<Task<bool>()> confirmAction;
    // Writes the texts again in the interface language now in force; a sheet open through a language change
    // calls it. Without it the texts stay as given.
    std::function<void(PremiumConfirmationSheetInputs&)> retranslate;
};

// The confirmation sheet's state machine: Ready -> Submitting -> (dismissed | Failed), Failed -> Submitting.
// While submitting nothing can close the sheet but the step's success.
class PremiumConfirmationSheetModel {
public:
    enum class Phase { ready, submitting, failed };

    PremiumConfirmationSheetModel(PremiumConfirmationSheetInputs inputs, std::function<void()> dismiss);

    const PremiumConfirmationSheetInputs& inputs() const { return inputs_; }
    Phase phase() const;
    bool isSubmitting() const { return isSubmitting_; }
    bool actionFailed() const { return actionFailed_; }
    bool titleFocused() const { return titleFocused_; }
    bool failureFocused() const { return failureFocused_; }

    // What the sheet shows.
    std::string heroSymbol() const;
    platform::Color heroTint() const;
    PremiumButtonKind confirmButtonKind() const;
    bool confirmHasDestructiveRole() const;
    bool isConfirmEnabled() const { return inputs_.confirmEnabled && !isSubmitting_; }
    bool isCancelEnabled() const { return !isSubmitting_; }
    bool isInteractiveDismissDisabled() const { return isSubmitting_; }
    bool showsProgress() const { return isSubmitting_; }
    bool showsSupportingMessage() const { return inputs_.supportingMessage.has_value(); }
    bool showsLink() const { return inputs_.supportingLinkTitle && inputs_.supportingLinkURL; }
    bool showsFailureLine() const { return actionFailed_ && inputs_.actionFailureMessage.has_value(); }

    // Runs the step unless confirming is off or a step already runs.
    void confirm();
    // Cancel button and Escape: close, except while submitting.
    void cancel();
    // The sheet appeared: after one turn of the event loop the header takes the accessibility focus.
    void shown();

    // The interface language changed: the inputs' texts are written again (see `retranslate`).
    void retranslate();

    // Called after every change of state.
    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

private:
    friend class PremiumConfirmationSheetModelTestAccess;
    void changed();

    PremiumConfirmationSheetInputs inputs_;
    std::function<void()> dismiss_;
    std::function<void()> onChange_;
    bool isSubmitting_ = false;
    bool actionFailed_ = false;
    bool titleFocused_ = false;
    bool failureFocused_ = false;
    TaskScope tasks_;
};

} // namespace korvel
