#pragma once

#include "app/views/sheets/PremiumConfirmationSheetModel.h"

namespace korvel {

// A confirmation sheet held in a phase without running its step: the step runs while submitting, and only a
// failing step reaches failed.
class PremiumConfirmationSheetModelTestAccess {
public:
    explicit PremiumConfirmationSheetModelTestAccess(PremiumConfirmationSheetModel& model) : m_(model) {}

    void arrangePhase(PremiumConfirmationSheetModel::Phase phase)
    {
        m_.isSubmitting_ = phase == PremiumConfirmationSheetModel::Phase::submitting;
        m_.actionFailed_ = phase == PremiumConfirmationSheetModel::Phase::failed;
        m_.failureFocused_ = false;
        m_.changed();
    }

private:
    PremiumConfirmationSheetModel& m_;
};

} // namespace korvel
