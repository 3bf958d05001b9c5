/*
 * Checks the account deletion and refund controls on two levels, then the link opener below them.
 * Presentation::make is called as a pure function of state, refund action, permission and copy,
 * which allows whole tables of cases without a widget. The view tests then build the real widget,
 * find its parts by object name and press them. Links opened through the view end up in
 * openedLinks of the fixture, while the last test installs a handler of its own and has to remove
 * it again.
 */
#include "app/style/PremiumText.h"
#include "app/views/settings/AccountPrivacyControlsView.h"
#include "platform/testing/ManualClocks.h"
#include "tests/testsupport/AppViewTestSupport.h"

#include <QLabel>
#include <QPushButton>

namespace korvel {
namespace {

using Presentation = AccountPrivacyControlsPresentation;
using Tone = Presentation::StatusTone;

// Builds a refund action that the presentation accepts for small counts. Each reference is the
// prefix plus 64 characters: 63 times 'a' and one digit that makes it distinct.
AccountDeletionAppStoreRefundAction refundAction(int references)
{
    AccountDeletionAppStoreRefundAction action;
    action.provider = "app_store";
    action.action = "request_refund";
    action.url = *platform::URL::parse(AccountDeletionAppStoreRefundAction::reportAProblemURLString);
    for (int i = 0; i < references; ++i) {
        // The digit is the index modulo ten, so index 2 ends in '2' and index 12 does as well;
        // references are distinct only up to ten.
        char digit = char('0' + i % 10);
        action.receiptReferences.push_back(std::string("dip-refund:").append(63, 'a').append(1, digit));
    }
    return action;
}

class AccountPrivacyControlsTest : public AppViewTest {};

// Crosses each listed state with both values of canDelete, so a row describes two presentations
// that may differ only in whether the button is enabled.
TEST_F(AccountPrivacyControlsTest, ButtonAndStatusLinePerDeletionState)
{
    const auto& copy = AccountPrivacyCopy::forLanguage(AppLanguage::english);
    struct Case {
        AccountDeletionState state;
        // Symbol and title are both absent while work is running; the progress check below derives
        // the spinner from the missing title.
        std::optional<std::string> buttonSymbol;
        std::optional<std::string_view> buttonTitle;
        bool enabledWhenAllowed;
        // Expected when canDelete is false. Just completedNeedsAttention sets it: what is left
        // there is a cleanup retry, which must stay possible without the permission to delete.
        bool enabledOtherwise;
        std::optional<Presentation::StatusLine> status;
    };
    const std::vector<Case> cases{
        {AccountDeletionState::idle, "trash.fill", copy.deleteAccount, true, false, std::nullopt},
        {AccountDeletionState::deleting, std::nullopt, std::nullopt, false, false,
         Presentation::StatusLine{"clock.arrow.circlepath", std::string(copy.deleting), Tone::secondary}},
        {AccountDeletionState::cleaning, std::nullopt, std::nullopt, false, false,
         Presentation::StatusLine{"arrow.clockwise.circle.fill", std::string(copy.cleaning), Tone::secondary}},
        {AccountDeletionState::succeeded, "trash.fill", copy.deleteAccount, true, false,
         Presentation::StatusLine{"checkmark.circle.fill", std::string(copy.deletionSucceeded), Tone::success}},
        {AccountDeletionState::completedNeedsAttention, "arrow.clockwise.circle.fill", copy.retryCleanup, true, true,
         Presentation::StatusLine{"exclamationmark.triangle.fill", std::string(copy.deletionNeedsAttention),
                                  Tone::attention}},
        {AccountDeletionState::failed, "trash.fill", copy.deleteAccount, true, false,
         Presentation::StatusLine{"xmark.octagon.fill", std::string(copy.deletionFailed), Tone::failure}},
    };
    for (const auto& c : cases) {
        for (bool canDelete : {true, false}) {
            const auto p = Presentation::make(c.state, std::nullopt, canDelete, copy);
            const int state = int(c.state);
            EXPECT_EQ(p.deleteButton.symbol, c.buttonSymbol) << state;
            // The table holds string views and the presentation owns strings, so the title is
            // converted first; an absent title stays nullopt and does not become an empty string.
            EXPECT_EQ(p.deleteButton.title, c.buttonTitle ? std::optional<std::string>(*c.buttonTitle) : std::nullopt)
                << state;
            EXPECT_EQ(p.deleteButton.showsProgress, !c.buttonTitle.has_value()) << state;
            // For example, completedNeedsAttention with canDelete false expects an enabled button,
            // while failed with canDelete false expects a disabled one.
            EXPECT_EQ(p.deleteButton.isEnabled, canDelete ? c.enabledWhenAllowed : c.enabledOtherwise)
                << state << canDelete;
            EXPECT_EQ(p.statusLine, c.status) << state;
        }
    }
    EXPECT_EQ(Presentation::color(Tone::success), AccountPrivacyControlsView::successColor);
}

// The refund group appears for a well-formed action and disappears as a whole for one that is
// refused; no shortened group is shown in its place.
TEST_F(AccountPrivacyControlsTest, RefundGroupOnlyForAValidAction)
{
    const auto& copy = AccountPrivacyCopy::forLanguage(AppLanguage::english);
    const auto three = refundAction(3);
    const auto p = Presentation::make(AccountDeletionState::succeeded, three, true, copy);
    EXPECT_TRUE(p.showsRefundGroup);
    // Has to stop the test on a mismatch, because the loop below indexes three lines.
    ASSERT_EQ(p.refundReferenceLines.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p.refundReferenceLines[i], "Refund reference: " + three.receiptReferences[i]);
    }
    // A list of 65 references is refused even though provider, action and address are the same as
    // in the accepted one.
    EXPECT_FALSE(Presentation::make(AccountDeletionState::succeeded, refundAction(65), true, copy).showsRefundGroup);
    EXPECT_FALSE(Presentation::make(AccountDeletionState::succeeded, std::nullopt, true, copy).showsRefundGroup);
    // Copies the accepted action and changes nothing but the address, so the refusal can come from
    // nowhere else.
    auto tampered = three;
    tampered.url = *platform::URL::parse("https://example.com");
    EXPECT_FALSE(Presentation::make(AccountDeletionState::succeeded, tampered, true, copy).showsRefundGroup);
}

// findChild gives null when no such child exists, so comparing presence with the flag checks both
// directions: the controls are there for an App Store purchase and are not built at all otherwise.
TEST_F(AccountPrivacyControlsTest, AppleSubscriptionManagementOnlyForAPurchaseMadeThere)
{
    for (const bool appStore : {false, true}) {
        AccountPrivacyControlsView::Inputs inputs;
        inputs.privacyPolicyURL = AccountPrivacyControlsView::localizedPrivacyPolicyURL();
        inputs.purchasedThroughAppStore = appStore;
        AccountPrivacyControlsView view(inputs);
        EXPECT_EQ(view.findChild<QAbstractButton*>("accountPrivacy.manageSubscription") != nullptr, appStore)
            << "bought through Apple: " << appStore;
        EXPECT_EQ(view.findChild<QWidget*>("accountPrivacy.subscriptionWarning") != nullptr, appStore)
            << "bought through Apple: " << appStore;
    }
}

TEST_F(AccountPrivacyControlsTest, ApplePurchaseTextsOnlyForAnAppStorePurchaseInEveryLanguage)
{
    // The name is expected in Latin letters in the Chinese and Japanese texts as well, so one
    // search word serves all three languages.
    for (const auto language : {AppLanguage::simplifiedChinese, AppLanguage::english, AppLanguage::japanese}) {
        const auto& copy = AccountPrivacyCopy::forLanguage(language);
        for (const bool appStore : {false, true}) {
            const auto p = Presentation::make(AccountDeletionState::succeeded, std::nullopt, true, copy, appStore);
            ASSERT_TRUE(p.statusLine);
            // Joining the texts lets one search prove that none of them holds the name. The
            // value_or keeps a missing warning from being dereferenced.
            const std::string texts =
                p.deleteAccountBody + "|" + p.statusLine->text + "|" + p.subscriptionWarning.value_or("");
            const auto mentions = [&](std::string_view word) { return texts.find(word) != std::string::npos; };
            // Each of the three texts names Apple for an App Store purchase, none of them otherwise.
            EXPECT_EQ(mentions("Apple"), appStore) << rawValue(language) << ": " << texts;
            EXPECT_EQ(p.subscriptionWarning.has_value(), appStore) << rawValue(language);
            if (appStore) {
                // A hit in the joined text could come from any one part, so for an App Store
                // purchase the body and the status line are searched again on their own.
                EXPECT_NE(p.deleteAccountBody.find("Apple"), std::string::npos) << rawValue(language);
                EXPECT_NE(p.statusLine->text.find("Apple"), std::string::npos) << rawValue(language);
            }
        }
    }
    // After the deletion the entitlement is gone; a refund request still says the purchase was Apple's.
    AccountPrivacyControlsView::Inputs inputs;
    // The purchase flag of the inputs is left untouched here, so the refund action is what selects
    // the App Store wording.
    inputs.accountDeletionState = AccountDeletionState::succeeded;
    inputs.appStoreRefundAction = refundAction(1);
    AccountPrivacyControlsView view(inputs);
    ASSERT_TRUE(view.presentation().statusLine);
    // The view was given no copy, so its text is compared with the copy for the language in force.
    EXPECT_EQ(view.presentation().statusLine->text,
              std::string(AccountPrivacyCopy::current().deletionSucceededAppStore));
}

// The localized address is worked out on each call from the current language, so switching between
// calls must change the path.
TEST_F(AccountPrivacyControlsTest, PrivacyPolicyAddressFollowsTheInterfaceLanguage)
{
    useLanguage(AppLanguage::japanese);
    EXPECT_EQ(AccountPrivacyControlsView::localizedPrivacyPolicyURL().absoluteString(),
              "https://korvelvpn.com/ja/privacy");
    useLanguage(AppLanguage::simplifiedChinese);
    EXPECT_EQ(AccountPrivacyControlsView::localizedPrivacyPolicyURL().absoluteString(),
              "https://korvelvpn.com/zh/privacy");
    // A language code without a page of its own falls back to the English page.
    EXPECT_EQ(AccountPrivacyControlsView::privacyPolicyURL("fr").absoluteString(), "https://korvelvpn.com/en/privacy");
    EXPECT_EQ(AccountPrivacyControlsView::subscriptionManagementURL().absoluteString(),
              "https://apps.apple.com/account/subscriptions");
}

TEST_F(AccountPrivacyControlsTest, JapaneseInterfaceShowsJapaneseTexts)
{
    useLanguage(AppLanguage::japanese);
    // The inputs are filled by position: policy address, deletion state, refund action, permission
    // to delete, delete callback, refund-completed callback. A new member placed between them
    // would shift the values after it.
    AccountPrivacyControlsView view({AccountPrivacyControlsView::localizedPrivacyPolicyURL(),
                                     AccountDeletionState::failed,
                                     std::nullopt,
                                     true,
                                     {},
                                     {}});
    auto* status = view.findChild<QWidget*>("accountPrivacy.status");
    ASSERT_NE(status, nullptr);
    // The accessible name is what a screen reader announces, so this also covers users who cannot
    // see the status line.
    EXPECT_EQ(status->accessibleName().toStdString(),
              "アカウントを削除できませんでした。端末の認証情報は消去されていません。後でもう一度お試しください。");
    auto* button = view.findChild<QPushButton*>("accountPrivacy.deleteAccount");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text().toStdString(), "アカウントを削除");
}

TEST_F(AccountPrivacyControlsTest, ButtonsRunTheirActionsAndLinksOpenAsHttps)
{
    int deletes = 0;
    int completions = 0;
    // Permission to delete is false on purpose: the retry button must still run the delete
    // callback in this state. Both callbacks capture the counters by reference, which works
    // because the counters are declared before the view and outlive it.
    AccountPrivacyControlsView view({*platform::URL::parse("https://korvelvpn.com/en/privacy"),
                                     AccountDeletionState::completedNeedsAttention, refundAction(2), false,
                                     [&] { ++deletes; }, [&] { ++completions; }});
    auto* retry = view.findChild<QPushButton*>("accountPrivacy.deleteAccount");
    ASSERT_NE(retry, nullptr);
    EXPECT_TRUE(retry->isEnabled());
    retry->click();
    view.findChild<QPushButton*>("accountPrivacy.refundCompleted")->click();
    EXPECT_EQ(deletes, 1);
    EXPECT_EQ(completions, 1);
    // Reference widgets are numbered from zero, so two references give the suffixes 0 and 1, and a
    // widget with suffix 2 must not exist.
    ASSERT_NE(view.findChild<PremiumText*>("accountPrivacy.refundReference.1"), nullptr);
    EXPECT_EQ(view.findChild<PremiumText*>("accountPrivacy.refundReference.2"), nullptr);

    view.findChild<QAbstractButton*>("accountPrivacy.privacyPolicy")->click();
    view.findChild<QAbstractButton*>("accountPrivacy.requestRefund")->click();
    // The links are recorded in the order of the clicks, so swapping the two clicks above would
    // break this comparison.
    EXPECT_EQ(openedLinks,
              (std::vector<std::string>{"https://korvelvpn.com/en/privacy", "https://reportaproblem.apple.com"}));
}

TEST_F(AccountPrivacyControlsTest, LongRefundReferencesWrapAndStaySelectableWhole)
{
    // One reference is 75 characters without a space, which leaves ordinary word wrapping no place
    // to break it.
    const auto refund = refundAction(1);
    AccountPrivacyControlsView view({*platform::URL::parse("https://korvelvpn.com/en/privacy"),
                                     AccountDeletionState::completedNeedsAttention,
                                     refund,
                                     false,
                                     {},
                                     {}});
    auto* reference = view.findChild<PremiumText*>("accountPrivacy.refundReference.0");
    ASSERT_NE(reference, nullptr);
    EXPECT_TRUE(reference->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(reference->textInteractionFlags() & Qt::TextSelectableByKeyboard);
    // The plain text must equal the reference exactly, so wrapping may not insert characters that
    // would travel along when the text is copied.
    EXPECT_EQ(reference->toPlainText().toStdString(), "Refund reference: " + refund.receiptReferences[0]);
    // In a narrow window the unbroken reference goes on over further lines instead of past the edge.
    const int line = QFontMetrics(reference->font()).lineSpacing();
    // Both bounds are counted in line heights of the label's own font, so they hold for any font
    // size: at least three lines at a width of 200, and fewer than two, so a single line, at 4000.
    EXPECT_GE(reference->heightForWidth(200), 3 * line);
    EXPECT_LT(reference->heightForWidth(4000), 2 * line);
    // A minimum width as long as the unbroken reference would make the layout widen the window
    // instead of wrapping.
    EXPECT_LT(reference->minimumSizeHint().width(), 200);
    view.resize(260, 900);
    view.show();
    // Positions and sizes are settled by the layout once the shown window's events have run;
    // measuring earlier could read stale geometry.
    drainEventLoop();
    // Maps the label's right edge into the view's coordinates, so margins and nested containers
    // between them are counted.
    EXPECT_LE(reference->mapTo(&view, QPoint(reference->width(), 0)).x(), view.width());
    // The layout must also grant the height that the wrapped text asks for at its final width, or
    // the last lines would be cut off.
    EXPECT_GE(reference->height(), reference->heightForWidth(reference->width()));
}

TEST_F(AccountPrivacyControlsTest, InDeletingTheButtonOnlySpinsAndCannotBePressed)
{
    int deletes = 0;
    AccountPrivacyControlsView view({*platform::URL::parse("https://korvelvpn.com/en/privacy"),
                                     AccountDeletionState::deleting,
                                     std::nullopt,
                                     true,
                                     [&] { ++deletes; },
                                     {}});
    auto* button = view.findChild<QPushButton*>("accountPrivacy.deleteAccount");
    EXPECT_TRUE(button->text().isEmpty());
    EXPECT_FALSE(button->isEnabled());
    // QAbstractButton::click does nothing on a disabled button, so the counter proves that the
    // disabled state really shields the callback.
    button->click();
    EXPECT_EQ(deletes, 0);
}

// Refused links must return false and must not reach the handler either, which the final
// comparison of the opened list shows.
TEST(Workspace, OnlyHttpsLinksAreOpened)
{
    std::vector<std::string> opened;
    // The handler is shared by the whole process and captures a local vector by reference. It is
    // therefore removed before the test ends, as a later call would write into a destroyed vector.
    platform::Workspace::setHandler([&](const QUrl& url) {
        opened.push_back(url.toString().toStdString());
        return true;
    });
    // One of these does use https but names no host, so the right scheme alone is not enough. Each
    // string must still parse, since the result is dereferenced at once.
    for (const char* link :
         {"http://korvelvpn.com/", "file:///etc/passwd", "javascript:alert(1)", "https:///path", "mailto:a@b.c"}) {
        EXPECT_FALSE(platform::Workspace::open(*platform::URL::parse(link))) << link;
    }
    EXPECT_TRUE(platform::Workspace::open(*platform::URL::parse("https://korvelvpn.com/ja/privacy")));
    platform::Workspace::setHandler({});
    EXPECT_EQ(opened, std::vector<std::string>{"https://korvelvpn.com/ja/privacy"});
}

} // namespace
} // namespace korvel
