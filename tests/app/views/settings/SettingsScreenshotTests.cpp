/*
 * Builds the settings screen in chosen states and renders each one to a picture, once per
 * language. A scene table pairs a page with two hooks: one prepares the backend and the stored
 * preferences before the view exists, the other moves the model on once the view is shown. The
 * first test runs the whole table at each tab size. The other two render the account deletion
 * sheet and the index with a waiting recovery kit, and the index test also checks the account
 * row's text.
 */
#include "app/copy/AccountPrivacyCopy.h"
#include "app/views/settings/AppLifecycleCareView.h"
#include "app/views/settings/SettingsView.h"
#include "app/views/sheets/PremiumConfirmationSheetView.h"
#include "app/vpn/VPNController.h"
#include "tests/app/views/settings/SettingsTestSupport.h"
#include "tests/testsupport/ScreenshotHarness.h"

#include <QCoreApplication>

#include <chrono>

namespace korvel::test {
namespace {

using namespace std::chrono_literals;

const std::pair<AppLanguage, const char*> languages[] = {
    {AppLanguage::simplifiedChinese, "zh-Hans"}, {AppLanguage::english, "en"}, {AppLanguage::japanese, "ja"}};

// Handling one event may queue another, so the queue is worked through repeatedly. The fixed count
// of 20 passes makes the function end even if something keeps posting.
void drain()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Fills in the macOS platform, the given version and a Mac App Store address; the other fields
// keep their defaults.
ClientRelease storeRelease(const std::string& version)
{
    ClientRelease made;
    made.platform = "macos";
    made.version = version;
    made.urls.macAppStore = "https://apps.example/mac/korvel";
    return made;
}

// Supplies a factory for the app lifecycle panel and leaves the other panel factories at their
// defaults.
SettingsContent::Panels panels()
{
    SettingsContent::Panels made;
    made.appLifecycleCare = [](const AppCopy& copy, const std::optional<ClientRelease>& release,
                               const std::optional<std::string>& accountId, bool showNoLogClaims) -> QWidget* {
        return new AppLifecycleCareView(copy, release, accountId, showNoLogClaims);
    };
    return made;
}

// One row of the table. Either hook may be empty, so the test checks each before calling it;
// calling an empty std::function would throw.
struct Scene {
    const char* name;
    SettingsDetailDestination page;
    // Sets the backend up before the screen is made.
    std::function<void(FakeSettingsBackend&, platform::UserDefaults&, const KorvelCredentialStore&)> before;
    // Drives the screen into its state.
    std::function<void(SettingsModel&, FakeSettingsBackend&, ManualClocks&)> drive;
};

void allClaims(FakeSettingsBackend& e)
{
    e.screen.showLeakProtectionClaims = true;
    e.screen.showRestrictedNetworkClaims = true;
    e.screen.showNoLogClaims = true;
}

// Each name becomes part of a picture's name, so two scenes must not share one. The hooks take
// their arguments by reference and must keep none of them, because the backend is replaced for
// each picture.
const Scene scenes[] = {
    {"protection-applying", SettingsDetailDestination::protection, [](auto& e, auto&, auto&) { allClaims(e); },
     [](auto& m, auto&, auto&) { m.setAutoConnect(false); }},
    {"protection-boost-chosen",
     SettingsDetailDestination::protection,
     [](auto& e, auto& d, auto&) {
         allClaims(e);
         // Written to the stored preferences before the view is built, so the screen opens with
         // the boost on instead of reacting to a change.
         d.set(preferences::restrictedNetworkBoost.key, true);
     },
     {}},
    {"protection-failed", SettingsDetailDestination::protection,
     [](auto& e, auto& d, auto& s) {
         allClaims(e);
         d.set(preferences::trustedWiFi.key, true);
         saveTrustedWiFiNamesStorage("Home\nOffice Wi-Fi 5G\n咖啡店", d, s);
     },
     [](auto& m, auto& e, auto& clocks) {
         m.setAutoConnect(false);
         // The model waits 250 ms after the first change before it calls the backend. Without this
         // step there is no call yet, and calls.at(0) below would throw.
         clocks.advance(250ms);
         e.calls.at(0)->answer.resolve(ProtectionPreferenceApplyResult::failed);
         drain();
     }},
    {"protection-trusted-empty", SettingsDetailDestination::protection,
     [](auto&, auto& d, auto&) { d.set(preferences::trustedWiFi.key, true); },
     [](auto& m, auto& e, auto& clocks) {
         // The draft is typed but not added, so the page shows text in the name field beside an
         // empty list.
         m.setTrustedWiFiDraft("Cafe");
         m.setAutoConnect(false);
         clocks.advance(250ms);
         e.calls.at(0)->answer.resolve(ProtectionPreferenceApplyResult::appliedReconnectPending);
         drain();
     }},
    {"protection-trusted-full",
     SettingsDetailDestination::protection,
     [](auto&, auto& d, auto& s) {
         d.set(preferences::trustedWiFi.key, true);
         std::vector<std::string> names;
         // Yields twelve names, "Network with a long name 1" to "Network with a long name 12", to
         // show how the page copes with a long list of wide entries.
         for (int i = 1; i <= 12; ++i)
             names.push_back("Network with a long name " + std::to_string(i));
         saveTrustedWiFiNamesStorage(encodeTrustedWiFiNames(names), d, s);
     },
     {}},
    {"account-idle", SettingsDetailDestination::account, {}, {}},
    {"account-deleting",
     SettingsDetailDestination::account,
     [](auto& e, auto&, auto&) {
         e.screen.accountDeletionState = AccountDeletionState::deleting;
         e.screen.accountLifecycleTunnelOwner = AccountLifecycleTunnelOwner::accountDeletion;
     },
     {}},
    {"account-needs-attention",
     SettingsDetailDestination::account,
     [](auto& e, auto&, auto&) {
         e.screen.accountDeletionState = AccountDeletionState::completedNeedsAttention;
         e.screen.hasPendingAccountDeletion = true;
     },
     {}},
    {"account-refund",
     SettingsDetailDestination::account,
     [](auto& e, auto&, auto&) {
         e.screen.accountDeletionState = AccountDeletionState::succeeded;
         AccountDeletionAppStoreRefundAction refund;
         refund.provider = "app_store";
         refund.action = "request_refund";
         refund.url = *platform::URL::parse(AccountDeletionAppStoreRefundAction::reportAProblemURLString);
         // Each reference is the 11-character prefix plus 64 repeated characters, 75 in all, which
         // tests the layout with long text that has no spaces.
         refund.receiptReferences = {"dip-refund:" + std::string(64, 'a'), "dip-refund:" + std::string(64, '7')};
         e.screen.refundAction = refund;
     },
     {}},
    {"app-update-available",
     SettingsDetailDestination::app,
     [](auto& e, auto&, auto&) { e.screen.release = storeRelease("99.1.0"); },
     {}},
    {"app-up-to-date",
     SettingsDetailDestination::app,
     [](auto& e, auto&, auto&) {
         // Offering exactly the installed version means there is nothing newer to install,
         // whatever version the test program carries. "1.0" stands in when the bundle states none.
         const auto installed = AppLifecycleCarePresentation::installedVersion(platform::Bundle::main());
         e.screen.release = storeRelease(installed.value_or("1.0"));
     },
     {}},
    {"app-no-release", SettingsDetailDestination::app, {}, {}},
};

class SettingsScreenshotTest : public SettingsTest {
protected:
    void SetUp() override
    {
        SettingsTest::SetUp();
        // Set after the base set-up and before any view is made, so pictures do not depend on how
        // far an animation has run.
        platform::ReduceMotion::shared().setOverride(true);
    }
};

// Three languages times twelve scenes gives 36 pictures for each tab size.
TEST_F(SettingsScreenshotTest, EveryPageStateInEveryLanguage)
{
    for (const auto& [language, tag] : languages) {
        useLanguage(language);
        for (const auto& scene : scenes)
            for (const auto& [sizeTag, size] : testing::otherTabSizes) {
                SCOPED_TRACE(scene.name);
                // The preferences and the store last for the whole test, so what one scene saved
                // must go before the next. Otherwise the twelve names of "protection-trusted-full"
                // would still be there for the scenes after it. A scene that stores a further
                // preference needs a matching line here.
                defaults->removeObject(preferences::trustedWiFi.key);
                defaults->removeObject(preferences::autoConnect.key);
                defaults->removeObject(preferences::restrictedNetworkBoost.key);
                store.remove(credentialitems::trustedWiFiNames.name);
                // A new backend starts with an empty call list, which is why the scenes can refer
                // to their own first call as calls.at(0).
                backend = std::make_shared<FakeSettingsBackend>(*defaults, store);
                if (scene.before)
                    scene.before(*backend, *defaults, store);
                SettingsView view(backend, panels());
                view.content().setSelectedDetail(scene.page);
                // The page is what the test shows, not the index the window opens on.
                view.setAttribute(Qt::WA_DontShowOnScreen);
                view.resize(size);
                view.show();
                // Selected again after show(), so that the wanted page is current whatever showing
                // the view did to the selection.
                view.content().setSelectedDetail(scene.page);
                if (scene.drive)
                    scene.drive(view.model(), *backend, clocks());
                drain();
                testing::renderScreenshot(view, std::string("settings-") + scene.name + "-" + sizeTag + "-" + tag,
                                          size);
            }
    }
}

TEST_F(SettingsScreenshotTest, TheDeletionConfirmationSheetInEveryLanguage)
{
    for (const auto& [language, tag] : languages) {
        useLanguage(language);
        // Declared before the sheet and therefore destroyed after it, so the model outlives the
        // sheet that uses its confirmation inputs.
        SettingsModel model(backend);
        PremiumConfirmationSheetView sheet(model.deleteAccountConfirmationInputs(AccountPrivacyCopy::current()), [] {});
        testing::renderScreenshot(sheet, std::string("settings-delete-sheet-") + tag,
                                  PremiumConfirmationSheetView::idealSheetSize);
    }
}

// While a new account's recovery kit waits, the index's account row says so, in every language.
TEST_F(SettingsScreenshotTest, TheIndexMarksAWaitingRecoveryKit)
{
    for (const auto& [language, tag] : languages) {
        useLanguage(language);
        // The false round proves that the marker is absent without a waiting kit; the true round
        // alone would also pass if the row carried it permanently.
        for (const bool waiting : {false, true}) {
            backend = std::make_shared<FakeSettingsBackend>(*defaults, store);
            backend->screen.recoveryKitPending = waiting;
            SettingsView view(backend, panels());
            view.setAttribute(Qt::WA_DontShowOnScreen);
            view.resize(560, 900);
            view.show();
            drain();
            QWidget* row = view.findChild<QWidget*>(QStringLiteral("settings-section-account"));
            // An assertion that stops the test, because the row is dereferenced just below.
            ASSERT_NE(row, nullptr);
            // The length is passed along with the data, so the conversion does not rely on a
            // terminating zero.
            const QString marker = QString::fromUtf8(AppCopy::current().newAccountRecoveryTitle.data(),
                                                     qsizetype(AppCopy::current().newAccountRecoveryTitle.size()));
            // The row paints its texts; its description is the detail line.
            const bool shown = row->accessibleDescription() == marker;
            EXPECT_EQ(shown, waiting) << tag;
            if (waiting) {
                EXPECT_TRUE(std::filesystem::exists(testing::renderScreenshot(
                    view, std::string("settings-index-kit-waiting-") + tag, QSize(560, 900))));
            }
        }
    }
}

} // namespace
} // namespace korvel::test
