#pragma once

#include "app/views/common/AppSheet.h"
#include "app/views/sheets/PremiumConfirmationSheetModel.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QScrollArea;

namespace korvel {

namespace platform {
class Sheet;
}

class PremiumButton;
class PremiumEditorialHero;
class PremiumLinkRow;
class PremiumSurfaceCard;
class PremiumText;

// The one sheet that asks the user to confirm a consequential step. The caller gives every text; confirming runs
// the caller's step while the sheet shows progress and cannot be closed; success closes the sheet, failure keeps it
// open with the caller's failure text focused.
class PremiumConfirmationSheetView : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize minimumSheetSize{540, 440};
    static constexpr QSize idealSheetSize{580, 480};

    // dismiss closes whatever presents the view.
    PremiumConfirmationSheetView(PremiumConfirmationSheetInputs inputs, std::function<void()> dismiss,
                                 QWidget* parent = nullptr);
    ~PremiumConfirmationSheetView() override;

    // Shows the view in a window-modal sheet over the parent's window.
    static platform::Sheet* present(AppSheet which, QWidget* parent, PremiumConfirmationSheetInputs inputs);

    PremiumConfirmationSheetModel& model() { return *model_; }
    PremiumEditorialHero* hero() const { return hero_; }
    PremiumButton* confirmButton() const { return confirm_; }
    PremiumButton* cancelButton() const { return cancel_; }
    PremiumText* messageText() const { return message_; }
    PremiumText* supportingText() const { return note_; }
    QWidget* failureLine() const { return failureLine_; }
    PremiumLinkRow* linkRow() const { return link_; }

    // Called with the sheet's own "no interactive dismissal" flag whenever it changes.
    void setDismissBlocker(std::function<void(bool)> blocker) { dismissBlocker_ = std::move(blocker); }

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void applyTexts();

    std::unique_ptr<PremiumConfirmationSheetModel> model_;
    std::function<void(bool)> dismissBlocker_;
    PremiumEditorialHero* hero_ = nullptr;
    PremiumSurfaceCard* card_ = nullptr;
    PremiumText* message_ = nullptr;
    PremiumText* note_ = nullptr;
    PremiumLinkRow* link_ = nullptr;
    QWidget* failureDivider_ = nullptr;
    QWidget* failureLine_ = nullptr;
    QLabel* failureText_ = nullptr;
    PremiumButton* cancel_ = nullptr;
    PremiumButton* confirm_ = nullptr;
    bool titleFocusApplied_ = false;
    bool failureFocusApplied_ = false;
    bool shownOnce_ = false;
};

} // namespace korvel
