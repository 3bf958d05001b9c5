#pragma once

#include "app/views/continuity/AccountContinuityModel.h"
#include "app/views/continuity/AccountContinuityPresentation.h"

#include <QPointer>
#include <QWidget>

#include <array>
#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QToolButton;

namespace korvel {

class ConnectionSymbolLabel;
class KorvelVPNStore;
class PremiumButton;
class PremiumText;
class VPNController;

// The account continuity screen: a new account's recovery details, the sign-in with an account ID and
// recovery key, or the button that finishes an interrupted account switch, and the outcome line. Draws what
// continuity::present decides; the actions are the model's. It has no frame, padding or scrolling of its own.
class AccountContinuityView : public QWidget {
    Q_OBJECT
public:
    explicit AccountContinuityView(std::shared_ptr<AccountContinuityBackend> backend, QWidget* parent = nullptr);
    // Over the application's store, controller and the shared network path observer; both outlive the view.
    AccountContinuityView(KorvelVPNStore& store, VPNController& vpn, QWidget* parent = nullptr);

    AccountContinuityModel& model() const { return *model_; }
    // Redraws from the model now (it also redraws on every change).
    void refresh();

    // The widgets, for tests.
    QLineEdit* supportCodeField() const { return supportCodeField_; }
    QLineEdit* recoveryKeyField() const { return recoveryKeyField_; }
    QToolButton* recoveryKeyRevealButton() const { return revealKey_; }
    PremiumButton* signInButton() const { return signIn_; }
    PremiumButton* doneButton() const { return done_; }
    PremiumButton* finishButton() const { return finish_; }
    QCheckBox* savedCheckbox() const { return saved_; }
    QWidget* recoveryCard() const { return card_; }
    QWidget* signInSection() const { return signInSection_; }
    QWidget* switchSection() const { return switchSection_; }
    ConnectionSymbolLabel* statusRow() const { return status_; }
    QToolButton* revealButton(RecoveryField field) const { return rows_[index(field)].reveal; }
    QToolButton* copyButton(RecoveryField field) const { return rows_[index(field)].copy; }
    PremiumText* valueText(RecoveryField field) const { return rows_[index(field)].value; }

public slots:
    // The window that shows the screen became active or stopped being active.
    void sceneActiveChanged(bool active);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // A new language redraws the texts in place: typed values, the tick and the focus stay.
    void changeEvent(QEvent* event) override;

private:
    struct Row {
        QLabel* caption = nullptr;
        PremiumText* value = nullptr;
        QToolButton* reveal = nullptr;
        QToolButton* copy = nullptr;
    };
    static std::size_t index(RecoveryField field) { return field == RecoveryField::supportCode ? 0 : 1; }

    void build();
    QWidget* buildCard();
    QWidget* buildSignIn();
    QWidget* buildSwitchSection();
    void renderCard(const continuity::RecoveryCard& card);
    void renderSignIn(const continuity::SignInForm& form);
    void applyFocus();

    std::shared_ptr<AccountContinuityModel> model_;
    QLabel* titleSymbol_ = nullptr;
    QLabel* title_ = nullptr;
    PremiumText* body_ = nullptr;
    QWidget* card_ = nullptr;
    QWidget* divider_ = nullptr;
    QLabel* cardTitle_ = nullptr;
    PremiumText* cardBody_ = nullptr;
    std::array<Row, 2> rows_;
    ConnectionSymbolLabel* notice_ = nullptr;
    QCheckBox* saved_ = nullptr;
    PremiumButton* done_ = nullptr;
    QWidget* signInSection_ = nullptr;
    QLabel* formTitle_ = nullptr;
    PremiumText* formBody_ = nullptr;
    QLineEdit* supportCodeField_ = nullptr;
    QLineEdit* recoveryKeyField_ = nullptr;
    QToolButton* revealKey_ = nullptr;
    PremiumButton* signIn_ = nullptr;
    QWidget* switchSection_ = nullptr;
    ConnectionSymbolLabel* switchNotice_ = nullptr;
    PremiumButton* finish_ = nullptr;
    ConnectionSymbolLabel* status_ = nullptr;
    std::optional<LoginField> appliedFocus_;
    // The model's presses of Copy told so far.
    int announcedCopies_ = 0;
    // The form's control that had the keyboard when an attempt disabled it.
    QPointer<QWidget> heldFocus_;
};

} // namespace korvel
