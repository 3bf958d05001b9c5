/*
 * Drives the settings screen over a fake backend and virtual time, then reads back its widgets and
 * its model. Each test builds the view with makeView, opens a detail page and calls drain after
 * its steps, so that queued work lands before the expectations. A changed preference reaches the
 * backend once the clock has been advanced by 250 ms, and the recorded call stays open until the
 * test resolves its answer. Widgets are mostly found by object name, so renaming one in the view
 * breaks the lookup here.
 */
#include "app/copy/AppCopy.h"
#include "app/style/PremiumButton.h"
#include "app/views/settings/SettingsRows.h"
#include "app/views/settings/SettingsView.h"
#include "app/views/sheets/PremiumConfirmationSheetView.h"
#include "app/vpn/VPNController.h"
#include "tests/app/views/settings/SettingsTestSupport.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>

#include <chrono>
#include <string>
#include <vector>

namespace korvel::test {
namespace settings_view_tests {
namespace {

using namespace std::chrono_literals;

void drain()
{
    // Handling one event may post another, as when a resumed task emits a change that queues a
    // refresh, so a single pass could stop halfway. Twenty passes follow such a chain and still
    // end if something keeps posting. Deferred deletions are not counted on here; the test that
    // needs them sends them itself.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// A panel that counts the language changes it is told of.
class LanguageCountingField : public QLineEdit {
public:
    int languageChanges = 0;

protected:
    void changeEvent(QEvent* event) override
    {
        QLineEdit::changeEvent(event);
        // Font, style and enabled changes arrive through this handler too; they are left out so
        // that a count of 1 means exactly one language event.
        if (event->type() == QEvent::LanguageChange)
            ++languageChanges;
    }
};

class SettingsViewTest : public SettingsTest {
protected:
    // Reads the backend as it stands at the call, so a test sets flags and stored preferences
    // first. The caller owns the view, and as a local of the test body it goes before the fixture
    // whose members the panel factory uses.
    std::unique_ptr<SettingsView> makeView()
    {
        SettingsContent::Panels panels;
        // The factory counts its runs, which is how a test tells a panel that was kept from one
        // made anew with the same object name.
        panels.accountContinuity = [this]() -> QWidget* {
            ++panelsMade;
            auto* field = new LanguageCountingField;
            field->setObjectName(QStringLiteral("continuity-field"));
            return field;
        };
        auto view = std::make_unique<SettingsView>(backend, std::move(panels));
        // Set before show(): the view then gets its layout and counts as visible, so isVisible()
        // can be tested, while no window appears on the screen.
        view->setAttribute(Qt::WA_DontShowOnScreen);
        view->resize(560, 900);
        view->show();
        drain();
        return view;
    }

    // Counts over the whole test, not per view or per visit.
    int panelsMade = 0;
};

// The panel outlives refreshes of its page and a language change, which it is told of, keeping its text and the
// focus; a new visit of the page makes it anew.
TEST_F(SettingsViewTest, TheAccountPanelOutlivesRefreshesOfItsPageAndALanguageChange)
{
    auto view = makeView();
    view->content().setSelectedDetail(SettingsDetailDestination::account);
    drain();
    // A QPointer turns null when its widget is destroyed, so the later checks can ask whether this
    // very panel is still alive; a raw pointer would dangle.
    QPointer<LanguageCountingField> field = view->findChild<LanguageCountingField*>("continuity-field");
    ASSERT_TRUE(field);
    field->setText("typed");
    // An account value changes while the account page is open, which prompts the refresh the typed
    // text has to survive.
    backend->publish([](auto& v) { v.accountDeletionState = AccountDeletionState::failed; });
    drain();
    EXPECT_EQ(panelsMade, 1);
    EXPECT_EQ(view->findChild<QLineEdit*>("continuity-field"), field.data());
    EXPECT_EQ(field->text(), "typed");
    EXPECT_TRUE(field->isVisible());
    // A plain refresh must not be passed on as a language change; with 0 here, the 1 expected
    // further down belongs to the event sent below.
    EXPECT_EQ(field->languageChanges, 0);

    field->setFocus(Qt::TabFocusReason);
    drain();
    // focusWidget() gives the child that last took the focus within the window and does not need
    // the window to be active, as hasFocus() would.
    ASSERT_EQ(view->focusWidget(), field.data());
    // The language is switched before the event is sent, so a view that reads its copy while
    // handling the event finds the new one.
    useLanguage(AppLanguage::japanese);
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(view.get(), &change);
    drain();
    // With no event loop running, processEvents leaves deferred deletions pending. Without this
    // flush a panel already given to deleteLater() would still look alive to the QPointer.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(panelsMade, 1);
    ASSERT_TRUE(field) << "the panel was made anew";
    EXPECT_EQ(view->findChild<QLineEdit*>("continuity-field"), field.data());
    EXPECT_EQ(field->text(), "typed");
    EXPECT_TRUE(field->isVisible());
    EXPECT_EQ(view->focusWidget(), field.data());
    EXPECT_EQ(field->languageChanges, 1);

    // Leaving the page ends the visit: the refresh and the language change left the count at 1,
    // and coming back takes it to 2.
    view->content().setSelectedDetail(SettingsDetailDestination::protection);
    drain();
    view->content().setSelectedDetail(SettingsDetailDestination::account);
    drain();
    EXPECT_EQ(panelsMade, 2) << "a new visit of the page makes the panel anew";
}

TEST_F(SettingsViewTest, TheDeleteButtonOpensTheConfirmationSheetAndCancelClosesIt)
{
    auto view = makeView();
    view->content().setSelectedDetail(SettingsDetailDestination::account);
    drain();
    auto* button = view->findChild<QAbstractButton*>("accountPrivacy.deleteAccount");
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isEnabled());
    button->click();
    drain();
    ASSERT_NE(view->deleteAccountSheet(), nullptr);
    EXPECT_TRUE(view->model().showingDeleteAccountConfirmation());
    auto* sheet = view->deleteAccountSheet()->findChild<PremiumConfirmationSheetView*>();
    ASSERT_NE(sheet, nullptr);
    sheet->cancelButton()->click();
    drain();
    EXPECT_FALSE(view->model().showingDeleteAccountConfirmation());
    // Neither opening the sheet nor cancelling it has reached the backend.
    EXPECT_TRUE(backend->log.empty());

    // While the controller runs a command no deletion may start; a cleanup left over can always be retried.
    backend->publish([](auto& v) { v.connectionCommandInFlight = true; });
    drain();
    // The button is looked up again after each publish, because a refresh may replace the widget
    // and an old pointer would then dangle.
    EXPECT_FALSE(view->findChild<QAbstractButton*>("accountPrivacy.deleteAccount")->isEnabled());
    // publish changes the values in place, so connectionCommandInFlight is still true here.
    // click() does nothing on a disabled button, so the log entry below also proves that the retry
    // is enabled during a command.
    backend->publish([](auto& v) { v.accountDeletionState = AccountDeletionState::completedNeedsAttention; });
    drain();
    view->findChild<QAbstractButton*>("accountPrivacy.deleteAccount")->click();
    drain();
    EXPECT_EQ(backend->log, std::vector<std::string>{"retryAccountDeletion"});
    // The retry goes straight to the backend, with no confirmation sheet in between.
    EXPECT_EQ(view->deleteAccountSheet(), nullptr);
}

TEST_F(SettingsViewTest, TheProtectionPageShowsTheStatusOfTheLastHandOver)
{
    auto view = makeView();
    view->content().setSelectedDetail(SettingsDetailDestination::protection);
    drain();
    auto* hidden = view->findChild<QLabel*>("protection-status-message");
    // Before the first change the label may be missing or just hidden; both count as showing no
    // status.
    EXPECT_TRUE(!hidden || !hidden->isVisible());
    view->model().setAutoConnect(false);
    drain();
    auto* status = view->findChild<QLabel*>("protection-status-message");
    ASSERT_NE(status, nullptr);
    // The applying text is expected before the clock has moved, so the person sees it during the
    // 250 ms wait as well as during the call.
    EXPECT_EQ(status->text().toStdString(), std::string(AppCopy::current().protectionApplying));
    clocks().advance(250ms);
    ASSERT_EQ(backend->calls.size(), 1u);
    // The call has been open since the clock was advanced; only this answer ends it and lets the
    // status change.
    backend->calls[0]->answer.resolve(ProtectionPreferenceApplyResult::failed);
    drain();
    status = view->findChild<QLabel*>("protection-status-message");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text().toStdString(), std::string(AppCopy::current().protectionApplyFailed));
    // A failed hand-over puts the switch back: it was set to false above and reads true again.
    EXPECT_TRUE(view->model().autoConnect());
}

// The page is updated in place: the sync an Add starts, a second name typed meanwhile and a switch with the
// focus all keep their widgets, so the focus stays where the person put it and no typed letter is lost.
TEST_F(SettingsViewTest, TheProtectionPageKeepsFocusAndTypingAcrossChanges)
{
    auto view = makeView();
    view->content().setSelectedDetail(SettingsDetailDestination::protection);
    drain();
    view->model().setTrustedWiFi(true);
    drain();
    clocks().advance(250ms);
    // No number of calls is assumed: whatever turning trusted Wi-Fi on has caused is answered, so
    // no earlier sync is open when the typing begins.
    for (auto& call : backend->calls)
        call->answer.resolve(ProtectionPreferenceApplyResult::applied);
    drain();
    QPointer<QLineEdit> field = view->findChild<QLineEdit*>("trusted-wifi-draft");
    ASSERT_TRUE(field);
    ASSERT_TRUE(field->isVisible());
    field->setFocus();
    field->insert("Home");
    drain();
    auto* add = view->findChild<QAbstractButton*>("trusted-wifi-add");
    ASSERT_TRUE(add->isEnabled());
    // click() does not move the focus, so it is put on Add by hand. Adding clears the draft, which
    // disables Add, and a disabled widget cannot keep the focus; the page has to choose who gets
    // it.
    add->setFocus();
    add->click();
    drain();
    EXPECT_EQ(view->model().trustedWiFiNames(), std::vector<std::string>{"Home"});
    ASSERT_TRUE(field);
    EXPECT_EQ(field->text(), "");
    EXPECT_EQ(view->window()->focusWidget(), field.data()) << "Add, disabled again, hands the focus to the field";
    // Half a word typed, then the sync the Add started reports back.
    field->insert("Of");
    drain();
    // Earlier calls stay in the list, so the one the Add causes is recognised by the list growing
    // past this size.
    const std::size_t callsBefore = backend->calls.size();
    clocks().advance(250ms);
    drain();
    ASSERT_GT(backend->calls.size(), callsBefore);
    backend->calls.back()->answer.resolve(ProtectionPreferenceApplyResult::applied);
    drain();
    // The flag brings one more row into this page while the field has the focus and half a word in
    // it, a harder test than a refresh that changes no rows.
    backend->publish([](auto& v) { v.showRestrictedNetworkClaims = true; });
    drain();
    ASSERT_TRUE(field) << "the field was made anew";
    EXPECT_EQ(view->window()->focusWidget(), field.data());
    EXPECT_EQ(field->text(), "Of");
    // The cursor stands behind the two letters typed, so the next insert makes "Office" and not
    // "ficeOf".
    EXPECT_EQ(field->cursorPosition(), 2);
    field->insert("fice");
    EXPECT_EQ(view->model().trustedWiFiDraft(), "Office");

    // A switch keeps the focus too while the change it made comes back.
    QPointer<QWidget> toggle = view->findChildren<SettingsSwitch*>().front();
    // The first switch found is the auto-connect one, as the expectation on autoConnect() below
    // confirms. It takes the focus explicitly because click() would not give it.
    toggle->setFocus();
    static_cast<QAbstractButton*>(toggle.data())->click();
    drain();
    clocks().advance(250ms);
    drain();
    backend->calls.back()->answer.resolve(ProtectionPreferenceApplyResult::applied);
    drain();
    ASSERT_TRUE(toggle);
    EXPECT_EQ(view->window()->focusWidget(), toggle.data());
    EXPECT_FALSE(view->model().autoConnect());
    EXPECT_FALSE(static_cast<QAbstractButton*>(toggle.data())->isChecked());

    // A removed name takes its focused button with it; the focus goes to the field, not on down the window.
    auto* remove = view->findChild<QAbstractButton*>("trusted-wifi-remove-0");
    // The index counts the saved names from 0; "Home" is the only one, so its removal leaves the
    // list empty.
    ASSERT_NE(remove, nullptr);
    remove->setFocus();
    remove->click();
    drain();
    EXPECT_TRUE(view->model().trustedWiFiNames().empty());
    EXPECT_EQ(view->window()->focusWidget(), field.data());
}

// No engine of this build runs the restricted network's lane: the row says so, and only a boost the person
// turned on can be changed (to off).
// The titles of the rows of one page that show, in their order.
std::vector<std::string> shownRowTitles(QWidget* page)
{
    std::vector<std::string> titles;
    // The titles come in the order of the object tree, not by position on the screen.
    for (QWidget* row : page->findChildren<QWidget*>()) {
        const bool isRow = qobject_cast<SettingsToggleRow*>(row) || qobject_cast<SettingsLockedProtectionRow*>(row) ||
                           qobject_cast<PrivacyPromiseRow*>(row);
        // isVisibleTo(page) asks whether the row would show if the page did, so a row hidden on
        // its own account is left out whatever the state of the widgets around the page.
        if (!isRow || !row->isVisibleTo(page))
            continue;
        // The title is the first label with text directly under the row; empty labels and those
        // nested deeper are passed over. A row without such a label adds nothing, so it shows up
        // as a list that is too short.
        for (auto* label : row->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
            if (!label->text().isEmpty()) {
                titles.push_back(label->text().toStdString());
                break;
            }
    }
    return titles;
}

TEST_F(SettingsViewTest, EachClaimFlagShowsItsOwnProtectionAndPrivacyRows)
{
    const AppCopy& c = AppCopy::current();
    const auto s = [](std::string_view text) { return std::string(text); };
    struct Case {
        bool noLog, leak, restricted;
        std::vector<std::string> protection, privacy;
        std::string_view subtitle;
        // The boost stored on beforehand.
        bool boostStored = false;
    };
    // Each flag is tried alone and then all together, so a row tied to the wrong flag shows. The
    // leak flag alone, for example, puts three rows between auto-connect and trusted Wi-Fi and
    // switches the subtitle to the verified text; the other two flags leave the subtitle as it
    // was.
    const std::vector<Case> cases{
        {false, false, false, {s(c.autoConnect), s(c.trustedWiFi)}, {s(c.anonymousID)}, c.protectionCenterBody},
        {true,
         false,
         false,
         {s(c.autoConnect), s(c.trustedWiFi)},
         {s(c.noBrowsingLogs), s(c.noDNSLogs), s(c.anonymousID)},
         c.protectionCenterBody},
        {false,
         true,
         false,
         {s(c.autoConnect), s(c.killSwitch), s(c.localNetworkShield), s(c.dnsLeakProtection), s(c.trustedWiFi)},
         {s(c.dnsShield), s(c.localNetworkShield), s(c.anonymousID)},
         c.protectionCenterVerifiedBody},
        {false,
         false,
         true,
         {s(c.autoConnect), s(c.restrictedNetworkBoost), s(c.trustedWiFi)},
         {s(c.anonymousID)},
         c.protectionCenterBody},
        // Without the claim the toggle stays hidden even though the boost is stored on, and the preference stays.
        {false, false, false, {s(c.autoConnect), s(c.trustedWiFi)}, {s(c.anonymousID)}, c.protectionCenterBody, true},
        {true,
         true,
         true,
         {s(c.autoConnect), s(c.killSwitch), s(c.localNetworkShield), s(c.dnsLeakProtection),
          s(c.restrictedNetworkBoost), s(c.trustedWiFi)},
         {s(c.noBrowsingLogs), s(c.noDNSLogs), s(c.dnsShield), s(c.localNetworkShield), s(c.anonymousID)},
         c.protectionCenterVerifiedBody},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "no log " << k.noLog << ", leak " << k.leak << ", restricted " << k.restricted);
        // Set directly and not through publish, because no view exists at this point: the last one
        // went with its loop turn, and the next reads these values when it is made.
        backend->screen.showNoLogClaims = k.noLog;
        backend->screen.showLeakProtectionClaims = k.leak;
        backend->screen.showRestrictedNetworkClaims = k.restricted;
        // The defaults last for the whole test, so each case sets or removes the key itself;
        // otherwise the stored boost would leak into the case after it.
        if (k.boostStored)
            defaults->set(preferences::restrictedNetworkBoost.key, true);
        else
            defaults->removeObject(preferences::restrictedNetworkBoost.key);
        auto view = makeView();
        // The subtitle is looked for among all labels before any detail page is selected.
        bool subtitleShown = false;
        for (auto* label : view->findChildren<QLabel*>())
            subtitleShown = subtitleShown || label->text().toStdString() == k.subtitle;
        EXPECT_TRUE(subtitleShown) << k.subtitle;
        view->content().setSelectedDetail(SettingsDetailDestination::protection);
        drain();
        auto* protection = view->findChild<QWidget*>("settings-page-protection");
        ASSERT_NE(protection, nullptr);
        EXPECT_EQ(shownRowTitles(protection), k.protection);
        view->content().setSelectedDetail(SettingsDetailDestination::privacy);
        drain();
        auto* privacy = view->findChild<QWidget*>("settings-page-privacy");
        ASSERT_NE(privacy, nullptr);
        EXPECT_EQ(shownRowTitles(privacy), k.privacy);
        // Showing the pages must not write the preference. object() tells a missing key from one
        // stored as false, which boolValue() alone could not.
        EXPECT_EQ(defaults->object(preferences::restrictedNetworkBoost.key).has_value(), k.boostStored);
        EXPECT_EQ(defaults->boolValue(preferences::restrictedNetworkBoost.key), k.boostStored);
    }
}

TEST_F(SettingsViewTest, TheBoostRowSaysItIsUnavailableAndCanOnlyBeTurnedOff)
{
    backend->screen.showRestrictedNetworkClaims = true;
    // The order matters: the first turn needs the key unset, and nothing removes it once the
    // second turn has set it.
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored);
        if (stored)
            defaults->set(preferences::restrictedNetworkBoost.key, true);
        auto view = makeView();
        view->content().setSelectedDetail(SettingsDetailDestination::protection);
        drain();
        auto* reason = view->findChild<QLabel*>("restricted-network-unavailable");
        ASSERT_NE(reason, nullptr);
        EXPECT_EQ(reason->text().toStdString(), std::string(AppCopy::current().restrictedNetworkUnavailable));
        QAbstractButton* boost = nullptr;
        // The switch is found by its accessible name, so this also holds the name a screen reader
        // announces to the row's title.
        for (auto* button : view->findChildren<QAbstractButton*>())
            if (button->accessibleName().toStdString() == std::string(AppCopy::current().restrictedNetworkBoost))
                boost = button;
        ASSERT_NE(boost, nullptr);
        EXPECT_EQ(boost->isChecked(), stored);
        // Off means disabled, so the boost cannot be turned on; on means enabled, so it can still
        // be turned off.
        EXPECT_EQ(boost->isEnabled(), stored);
        if (stored) {
            boost->click();
            drain();
            // The model follows the click without the clock moving; the hand-over to the backend
            // plays no part here.
            EXPECT_FALSE(view->model().restrictedNetworkBoost());
        }
    }
}

} // namespace
} // namespace settings_view_tests
} // namespace korvel::test
