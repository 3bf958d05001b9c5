/*
 * Renders the confirmation sheet and the account privacy page to picture files and fails if a file
 * is not there afterwards. Each pass sets the language first, then builds the view from the
 * current copy, and last hands it to renderScreenshot. The file name combines the view, its
 * variant and a language tag, so no picture overwrites another: three languages with two sheets
 * and two page states give 12 files.
 */
#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguageStore.h"
#include "app/style/PremiumButton.h"
#include "app/style/PremiumPageBackdrop.h"
#include "app/views/AccountPrivacyControlsView.h"
#include "app/views/AppLanguageSettingsPicker.h"
#include "app/views/PremiumConfirmationSheetView.h"
#include "platform/testing/ManualClocks.h"
#include "tests/app/AppViewTestSupport.h"
#include "tests/support/ScreenshotHarness.h"

#include <QVBoxLayout>

#include <filesystem>

namespace korvel {
namespace {

// Pictures for people to look at (<build>/screenshots); the harness checks each for clipped and overlapping text.
class ScreenshotTest : public AppViewTest {};

// The second value is the tag that ends each file name.
const std::pair<AppLanguage, const char*> languages[] = {
    {AppLanguage::simplifiedChinese, "zh-Hans"}, {AppLanguage::english, "en"}, {AppLanguage::japanese, "ja"}};

TEST_F(ScreenshotTest, ConfirmationSheetInEveryLanguage)
{
    for (const auto& [language, tag] : languages) {
        // Has to come before current() is read below, or the sheet would be filled with the texts
        // of the previous pass.
        useLanguage(language);
        const auto& privacy = AccountPrivacyCopy::current();
        PremiumConfirmationSheetInputs in;
        in.title = std::string(privacy.deleteConfirmation);
        in.message = std::string(privacy.deleteAccountBody);
        in.supportingMessage = std::string(privacy.subscriptionWarning);
        in.supportingLinkTitle = std::string(privacy.manageAppleSubscription);
        in.supportingLinkURL = AccountPrivacyControlsView::subscriptionManagementURL();
        in.confirmTitle = std::string(privacy.deleteAccount);
        in.cancelTitle = std::string(privacy.cancel);
        in.tone = PremiumConfirmationTone::destructive;
        in.actionFailureMessage = std::string(privacy.deletionFailed);
        // Always reports failure, so that confirming leads to the state that shows
        // actionFailureMessage.
        in.confirmAction = []() -> Task<bool> { co_return false; };
        PremiumConfirmationSheetView view(in, [] {});
        view.confirmButton()->click();
        // The action is a coroutine, so pending events are run before the picture is taken to let
        // its failure reach the view.
        drainEventLoop();
        // The sheet is rendered 160 taller than its ideal size, at the same width, to leave room
        // for the failure message.
        const auto path = testing::renderScreenshot(view, std::string("confirmation-sheet-failed-") + tag,
                                                    PremiumConfirmationSheetView::idealSheetSize + QSize(0, 160));
        EXPECT_TRUE(std::filesystem::exists(path)) << path;

        // The same inputs are used again with only the tone and the supporting message changed.
        // This sheet is never clicked, so it shows no failure and fits the ideal size.
        in.tone = PremiumConfirmationTone::brand;
        in.supportingMessage.reset();
        PremiumConfirmationSheetView brand(in, [] {});
        EXPECT_TRUE(std::filesystem::exists(testing::renderScreenshot(
            brand, std::string("confirmation-sheet-brand-") + tag, PremiumConfirmationSheetView::idealSheetSize)));
    }
}

TEST_F(ScreenshotTest, PrivacyControlsInEveryLanguage)
{
    // One refund record serves all languages; only the "attention" state below receives it.
    AccountDeletionAppStoreRefundAction refund;
    refund.provider = "app_store";
    refund.action = "request_refund";
    // The dereference relies on the constant being a URL that parses.
    refund.url = *platform::URL::parse(AccountDeletionAppStoreRefundAction::reportAProblemURLString);
    // Each reference is 11 characters of prefix plus 64 repeated ones, 75 without a space, which
    // is a hard case for line wrapping.
    refund.receiptReferences = {"dip-refund:" + std::string(64, 'c'), "dip-refund:" + std::string(64, '7')};
    for (const auto& [language, tag] : languages) {
        useLanguage(language);
        // Each entry holds the state, its part of the file name and whether the refund is passed.
        for (auto [state, name, withRefund] :
             {std::tuple{AccountDeletionState::completedNeedsAttention, "attention", true},
              std::tuple{AccountDeletionState::deleting, "deleting", false}}) {
            QWidget page;
            premiumPageBackground(&page);
            auto* layout = new QVBoxLayout(&page);
            layout->setContentsMargins(24, 24, 24, 24);
            AppLanguageStore store(*defaults, {});
            // Widgets added to the page's layout become children of the page, which deletes them
            // at the end of the pass.
            layout->addWidget(new AppLanguageSettingsPicker(store, AppCopy::current()));
            layout->addWidget(new AccountPrivacyControlsView({AccountPrivacyControlsView::localizedPrivacyPolicyURL(),
                                                              state,
                                                              withRefund ? std::optional(refund) : std::nullopt,
                                                              true,
                                                              {},
                                                              {}}));
            // The stretch takes up the spare height, so the controls stay together at the top of
            // the picture.
            layout->addStretch(1);
            // For the first state in English the name is "privacy-controls-attention-en".
            const auto path =
                testing::renderScreenshot(page, std::string("privacy-controls-") + name + "-" + tag, QSize(560, 620));
            EXPECT_TRUE(std::filesystem::exists(path)) << path;
        }
    }
}

} // namespace
} // namespace korvel
