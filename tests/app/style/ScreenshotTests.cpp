#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguageStore.h"
#include "app/style/PremiumButton.h"
#include "app/style/PremiumPageBackdrop.h"
#include "app/views/settings/AccountPrivacyControlsView.h"
#include "app/views/settings/AppLanguageSettingsPicker.h"
#include "app/views/sheets/PremiumConfirmationSheetView.h"
#include "platform/testing/ManualClocks.h"
#include "tests/testsupport/AppViewTestSupport.h"
#include "tests/testsupport/ScreenshotHarness.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <functional>

namespace korvel {
namespace {

// Pictures for people to look at (<build>/screenshots); the harness checks each for clipped and overlapping text.
class ScreenshotTest : public AppViewTest {};

const std::pair<AppLanguage, const char*> languages[] = {
    {AppLanguage::simplifiedChinese, "zh-Hans"}, {AppLanguage::english, "en"}, {AppLanguage::japanese, "ja"}};

// The check the picture tests rely on: each fixture shows one fault, or none.
TEST_F(ScreenshotTest, TheLayoutCheckFindsClippedAndOverlappingText)
{
    struct Case {
        const char* name;
        std::function<void(QWidget&)> build;
        const char* fault; // a part of the one fault expected; none: no fault
    };
    const auto label = [](QWidget& root, const char* text, QRect at, bool wraps = false) {
        auto* made = new QLabel(QString::fromUtf8(text), &root);
        made->setWordWrap(wraps);
        made->setGeometry(at);
        return made;
    };
    const Case cases[] = {
        {"fits", [&](QWidget& root) { label(root, "Fits", QRect(0, 0, 200, 40)); }, nullptr},
        {"wrapped label short of height",
         [&](QWidget& root) {
             label(root, "A sentence long enough to need several lines here", QRect(0, 0, 80, 20), true);
         },
         "px of height"},
        {"single line too narrow", [&](QWidget& root) { label(root, "Much too long for it", QRect(0, 0, 30, 40)); },
         "needs"},
        {"button eliding",
         [](QWidget& root) {
             (new QPushButton(QStringLiteral("A long button title"), &root))->setGeometry(0, 0, 40, 30);
         },
         "px of width"},
        {"past its parent",
         [&](QWidget& root) {
             auto* box = new QWidget(&root);
             box->setGeometry(0, 0, 100, 100);
             auto* inside = new QLabel(QStringLiteral("Hi"), box);
             inside->setGeometry(80, 0, 60, 30);
         },
         "runs past its parent"},
        {"overlapping",
         [&](QWidget& root) {
             label(root, "One", QRect(0, 0, 100, 30));
             label(root, "Two", QRect(50, 10, 100, 30));
         },
         "overlaps"},
        {"hidden ones are not seen",
         [&](QWidget& root) {
             label(root, "One", QRect(0, 0, 100, 30));
             label(root, "Two", QRect(50, 10, 100, 30))->hide();
         },
         nullptr},
        {"scrolled out of a clipping parent",
         [&](QWidget& root) {
             auto* viewport = new QWidget(&root);
             viewport->setGeometry(0, 0, 200, 40);
             auto* content = new QWidget(viewport);
             content->setGeometry(0, 0, 200, 400);
             (new QLabel(QStringLiteral("Below"), content))->setGeometry(0, 300, 100, 30);
             label(root, "Over the place it would be", QRect(0, 300, 190, 30));
         },
         nullptr},
    };
    for (const auto& c : cases) {
        QWidget root;
        root.resize(300, 400);
        c.build(root);
        root.setAttribute(Qt::WA_DontShowOnScreen);
        root.show();
        const auto faults = testing::layoutFaults(root);
        if (!c.fault) {
            EXPECT_TRUE(faults.empty()) << c.name << ": " << (faults.empty() ? "" : faults.front());
            continue;
        }
        ASSERT_EQ(faults.size(), 1u) << c.name;
        EXPECT_NE(faults.front().find(c.fault), std::string::npos) << c.name << ": " << faults.front();
    }
}

TEST_F(ScreenshotTest, ConfirmationSheetInEveryLanguage)
{
    for (const auto& [language, tag] : languages) {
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
        in.confirmAction = []() -> Task<bool> { co_return false; };
        PremiumConfirmationSheetView view(in, [] {});
        view.confirmButton()->click();
        drainEventLoop();
        const auto path = testing::renderScreenshot(view, std::string("confirmation-sheet-failed-") + tag,
                                                    PremiumConfirmationSheetView::idealSheetSize + QSize(0, 160));
        EXPECT_TRUE(std::filesystem::exists(path)) << path;

        in.tone = PremiumConfirmationTone::brand;
        in.supportingMessage.reset();
        PremiumConfirmationSheetView brand(in, [] {});
        EXPECT_TRUE(std::filesystem::exists(testing::renderScreenshot(
            brand, std::string("confirmation-sheet-brand-") + tag, PremiumConfirmationSheetView::idealSheetSize)));
    }
}

TEST_F(ScreenshotTest, PrivacyControlsInEveryLanguage)
{
    AccountDeletionAppStoreRefundAction refund;
    refund.provider = "app_store";
    refund.action = "request_refund";
    refund.url = *platform::URL::parse(AccountDeletionAppStoreRefundAction::reportAProblemURLString);
    refund.receiptReferences = {"dip-refund:" + std::string(64, 'c'), "dip-refund:" + std::string(64, '7')};
    for (const auto& [language, tag] : languages) {
        useLanguage(language);
        for (auto [state, name, withRefund] :
             {std::tuple{AccountDeletionState::completedNeedsAttention, "attention", true},
              std::tuple{AccountDeletionState::deleting, "deleting", false}}) {
            QWidget page;
            premiumPageBackground(&page);
            auto* layout = new QVBoxLayout(&page);
            layout->setContentsMargins(24, 24, 24, 24);
            AppLanguageStore store(*defaults, {});
            layout->addWidget(new AppLanguageSettingsPicker(store, AppCopy::current()));
            layout->addWidget(new AccountPrivacyControlsView({AccountPrivacyControlsView::localizedPrivacyPolicyURL(),
                                                              state,
                                                              withRefund ? std::optional(refund) : std::nullopt,
                                                              true,
                                                              {},
                                                              {}}));
            layout->addStretch(1);
            const auto path =
                testing::renderScreenshot(page, std::string("privacy-controls-") + name + "-" + tag, QSize(560, 620));
            EXPECT_TRUE(std::filesystem::exists(path)) << path;
        }
    }
}

} // namespace
} // namespace korvel
