#pragma once

#include "app/copy/AppCopy.h"

#include <QWidget>

#include <functional>

namespace korvel {

namespace platform {
class Sheet;
}

class PremiumButton;

// The sheet shown before the first connection: what the service uses, what it does not log and why. Accepting
// only calls the presenter's action (the presenter records it and closes the sheet); "Not now" only dismisses.
class DataUseDisclosureSheetView : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize minimumSheetSize{520, 620};

    DataUseDisclosureSheetView(const AppCopy& copy, std::function<void()> acceptAction, std::function<void()> dismiss,
                               QWidget* parent = nullptr);

    // Shows the view in a sheet over the parent's window; `dismissed` runs whenever the sheet closes.
    static platform::Sheet* present(QWidget* parent, const AppCopy& copy, std::function<void()> acceptAction,
                                    std::function<void()> dismissed);

    PremiumButton* acceptButton() const { return accept_; }
    PremiumButton* notNowButton() const { return notNow_; }

private:
    std::function<void()> acceptAction_;
    std::function<void()> dismiss_;
    PremiumButton* accept_;
    PremiumButton* notNow_;
};

} // namespace korvel
