#pragma once

#include "app/views/referral/ReferralCenterModel.h"
#include "app/views/referral/ReferralCenterPresentation.h"
#include "platform/concurrency/TaskHandle.h"

#include <QWidget>

#include <functional>
#include <memory>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QVBoxLayout;

namespace korvel {

class KorvelVPNStore;
class PremiumButton;
class PremiumSurfaceCard;

namespace platform {
class ProgressIndicator;
}

// The referral centre: the personal page (own code, claim, gifts) and the partner page (application,
// earnings, payouts, payout details) over one ReferralCenterModel. Draws what the presentation functions
// decide; its tasks end with it.
class ReferralCenterView : public QWidget {
    Q_OBJECT
public:
    static constexpr int maximumWidth = 760;

    explicit ReferralCenterView(ReferralCenterModel::Services services, QWidget* parent = nullptr);
    // The screen as the application shows it: the store's account (its changes restart the appearance), the
    // shared API client, the build's distribution and the standard preferences. The store outlives the view.
    explicit ReferralCenterView(KorvelVPNStore& store, QWidget* parent = nullptr);
    ~ReferralCenterView() override;

    ReferralCenterModel& model() { return *model_; }
    // Locale and time zone of money and dates (the system's by default); tests fix them.
    void setFormats(std::string localeTag, std::string timeZoneId);

    // The appearance task: runs when the screen is first shown and again on every change of the account
    // (the run before is cancelled).
    void accountDidChange();
    // The task of the running appearance, so tests can wait for it.
    const TaskHandle& appearance() const { return appearance_; }
    // Tasks that buttons started; they end with the view.
    TaskScope& tasks() { return tasks_; }

    // The button actions, as the controls run them.
    void refresh();
    void startClaim();
    void submitPartnerApplication();
    void savePayoutDetails();
    void loadMore(const std::string& kind);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // A new language redraws the texts in place: typed values, ticks and the focus stay.
    void changeEvent(QEvent* event) override;

private:
    void build();
    void buildPersonalPage();
    void buildPartnerPage();
    void render();
    void renderPersonal(const referral::Formats& formats);
    void renderPartner(const referral::Formats& formats);
    referral::Formats formats() const;
    void start(std::function<Task<void>(CancellationToken)> body);

    // Shared with the operations running on it, which may outlive the screen.
    std::shared_ptr<ReferralCenterModel> model_;
    TaskScope tasks_;
    TaskHandle appearance_;
    bool appeared_ = false;
    std::string localeTag_;
    std::string timeZoneId_;

    // Frame.
    PremiumButton* personalMode_ = nullptr;
    PremiumButton* partnerMode_ = nullptr;
    QLabel* message_ = nullptr;
    QLabel* accountNote_ = nullptr;
    platform::ProgressIndicator* progress_ = nullptr;
    QWidget* personalPage_ = nullptr;
    QWidget* partnerPage_ = nullptr;
    PremiumButton* refresh_ = nullptr;
    QAbstractButton* terms_ = nullptr;

    // Personal page.
    QWidget* heroLine_ = nullptr;
    QLabel* heroSymbol_ = nullptr;
    QLabel* heroTitle_ = nullptr;
    QLabel* giftRule_ = nullptr;
    QLabel* conditions_ = nullptr;
    PremiumSurfaceCard* ownCodeCard_ = nullptr;
    QLabel* shareHeading_ = nullptr;
    QLabel* ownCode_ = nullptr;
    QWidget* shareRow_ = nullptr;
    PremiumButton* share_ = nullptr;
    PremiumButton* copy_ = nullptr;
    QLabel* used_ = nullptr;
    QLabel* notEligible_ = nullptr;
    PremiumSurfaceCard* claimCard_ = nullptr;
    QLabel* claimHeading_ = nullptr;
    QLineEdit* codeInput_ = nullptr;
    QLabel* codeHint_ = nullptr;
    PremiumButton* claim_ = nullptr;
    QLabel* savedLine_ = nullptr;
    QLabel* giftsHeading_ = nullptr;
    QLabel* emptyNote_ = nullptr;
    QVBoxLayout* rewardRows_ = nullptr;
    PremiumButton* moreRewards_ = nullptr;
    QLabel* delivery_ = nullptr;

    // Partner page.
    QLabel* commissionRule_ = nullptr;
    QLabel* commissionDetails_ = nullptr;
    QLabel* statusLine_ = nullptr;
    PremiumSurfaceCard* applicationCard_ = nullptr;
    QLabel* applyTitle_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* website_ = nullptr;
    QLineEdit* email_ = nullptr;
    QPlainTextEdit* description_ = nullptr;
    QCheckBox* accept_ = nullptr;
    PremiumButton* submit_ = nullptr;
    PremiumSurfaceCard* codeCard_ = nullptr;
    QLabel* partnerCode_ = nullptr;
    PremiumButton* partnerShare_ = nullptr;
    PremiumButton* partnerCopy_ = nullptr;
    PremiumSurfaceCard* earningsCard_ = nullptr;
    QLabel* earningsHeading_ = nullptr;
    QVBoxLayout* totalRows_ = nullptr;
    QLabel* noEarnings_ = nullptr;
    QVBoxLayout* entryRows_ = nullptr;
    PremiumButton* moreEntries_ = nullptr;
    PremiumSurfaceCard* payoutsCard_ = nullptr;
    QLabel* payoutsHeading_ = nullptr;
    QVBoxLayout* payoutRows_ = nullptr;
    PremiumButton* morePayouts_ = nullptr;
    PremiumSurfaceCard* payoutDetailsCard_ = nullptr;
    QLabel* payoutTitle_ = nullptr;
    QLabel* payoutHint_ = nullptr;
    QLabel* payoutBadge_ = nullptr;
    QLabel* methodTitle_ = nullptr;
    QComboBox* method_ = nullptr;
    QLineEdit* payee_ = nullptr;
    QLineEdit* country_ = nullptr;
    QPlainTextEdit* paymentDetails_ = nullptr;
    PremiumButton* save_ = nullptr;
};

} // namespace korvel
