/*
 * Renders the dashboard and the data-use sheet to named pictures through the screenshot harness.
 * The scene table changes a fake backend's state, a view is built on it, and the harness draws it
 * once for each language and window size. One test builds views whose state is already in place;
 * another builds the view first and then changes language and state under it, so that texts
 * rewritten in place are drawn too. The fixture turns motion off and fixes the power mode, because
 * a picture must not depend on a running animation or on the machine.
 */
#include "app/views/dashboard/ConnectionDashboardView.h"
#include "app/views/dashboard/ConnectionPrivacyNoticeView.h"
#include "app/views/dashboard/ConnectionReleaseBanner.h"
#include "app/views/dashboard/ForeignBlockingNoticeView.h"
#include "app/views/sheets/DataUseDisclosureSheetView.h"
#include "platform/power/LowPowerMode.h"
#include "platform/testing/ManualClocks.h"
#include "platform/ui/IncreasedContrast.h"
#include "tests/app/views/dashboard/DashboardTestSupport.h"
#include "tests/testsupport/ScreenshotHarness.h"

namespace korvel {
namespace {

// Pictures for people to look at (<build>/screenshots), each checked for clipped and overlapping text.
class DashboardScreenshotTest : public AppViewTest {
protected:
    void SetUp() override
    {
        AppViewTest::SetUp();
        // Still pictures: no motion.
        platform::ReduceMotion::shared().setOverride(true);
        // A fixed answer in place of the machine's own power mode, so a laptop on battery draws
        // the same picture.
        platform::LowPowerMode::setSystem(std::make_shared<platform::FixedLowPowerMode>(false));
    }
    void TearDown() override
    {
        // Takes back the fixed source set in SetUp before the base class tears down.
        platform::LowPowerMode::setSystem(nullptr);
        AppViewTest::TearDown();
    }
};

const std::pair<AppLanguage, const char*> languages[] = {
    {AppLanguage::simplifiedChinese, "zh-Hans"}, {AppLanguage::english, "en"}, {AppLanguage::japanese, "ja"}};

// A picture's name and the change that produces it, applied to the fake's default state.
struct Scene {
    const char* name;
    std::function<void(ConnectionDashboardInputs&)> setUp;
};

const Scene scenes[] = {
    {"first-launch", [](auto& s) { s.hasAcceptedDataUseDisclosure = false; }},
    {"ready", [](auto&) {}},
    {"connecting", [](auto& s) { s.state = ConnectionState::connecting(); }},
    {"connected",
     [](auto& s) {
         s.state = ConnectionState::connected();
         s.activeRegion = region(VPNRegionCode::losAngeles, "US");
     }},
    {"paused", [](auto& s) { s.state = ConnectionState::paused(Date::fromUnixSeconds(1'800'000'000)); }},
    {"error",
     [](auto& s) {
         // The copy is read when the scene runs, after useLanguage, so the message is in the
         // language of the picture. Read while the table is built, it would be one language for
         // all.
         s.state = ConnectionState::error(std::string(AppCopy::current().connectionTimeoutIssue));
         s.hasAcceptedDataUseDisclosure = false;
     }},
    {"routes-empty",
     [](auto& s) {
         // The recovery flag is what makes the blocked button offer a retry; without it the same
         // scene would show a disabled action.
         s.isConnectionActionBlocked = true;
         s.regionCatalogState = RegionCatalogState::confirmedEmpty;
         s.needsRegionCatalogRecovery = true;
     }},
    {"preparing",
     [](auto& s) {
         // A loading flag, no account and a loading catalogue together show the dashboard before
         // its first data is there.
         s.isConnectionActionBlocked = true;
         s.isLoading = true;
         s.accountId.reset();
         s.regionCatalogState = RegionCatalogState::loading;
     }},
    {"setup-failed",
     [](auto& s) {
         s.isConnectionActionBlocked = true;
         s.bootstrapErrorMessage = std::string(AppCopy::current().setupIssue);
         s.regionCatalogState = RegionCatalogState::failed;
     }},
    {"dedicated-unusable",
     [](auto& s) {
         // The store does not block here; the exit alone makes connecting unavailable and brings
         // up its notice.
         s.selectedEgressMode = DedicatedIPEgressMode::dedicated;
         s.isSelectedEgressUsable = false;
         s.selectedRegion = region(VPNRegionCode::frankfurt, "DE");
     }},
    {"update-required",
     [](auto& s) {
         // A required update is shown together with the block on connecting, so the picture holds
         // both the banner and the blocked action.
         ClientRelease release;
         release.platform = "macos";
         release.version = "9.0.0";
         release.updateRequired = true;
         release.urls.macAppStore = "https://apps.example/mac";
         s.clientRelease = release;
         s.isConnectionActionBlocked = true;
         s.selectedRegion = region(VPNRegionCode::sydney, "AU");
     }},
    {"other-country", [](auto& s) { s.selectedRegion = region(VPNRegionCode::seattle, "CA"); }},
    {"foreign-blocking", [](auto& s) { s.foreignBlocking.profiles = {"another-users-profile"}; }},
    {"foreign-blocking-refused",
     [](auto& s) {
         s.foreignBlocking.profiles = {"another-users-profile"};
         // The refusal is shown within the notice about the profile, so the profile has to be
         // present as well.
         s.foreignBlocking.refusal = ForeignStopRefusal::ownerSignedIn;
     }},
};

TEST_F(DashboardScreenshotTest, EveryStateInEveryLanguage)
{
    for (const auto& [language, tag] : languages) {
        useLanguage(language);
        for (const auto& scene : scenes) {
            for (const auto& [sizeTag, size] : testing::connectTabSizes) {
                auto backend = std::make_shared<FakeDashboardBackend>();
                // Runs after the language is set and before the view exists, so the view is built
                // straight into the scene.
                scene.setUp(backend->state);
                // The privacy notice the window gives the dashboard.
                ConnectionDashboardView view(backend, {}, [](const AppCopy& copy, bool showNoLogClaims) -> QWidget* {
                    return new ConnectionPrivacyNoticeView(copy, showNoLogClaims);
                });
                // The name holds scene, size and language, which keeps each picture apart: "ready"
                // in English becomes dashboard-ready-, then the size's tag, then -en.
                testing::renderScreenshot(view, std::string("dashboard-") + scene.name + "-" + sizeTag + "-" + tag,
                                          size);
            }
        }
    }
}

// The connect button's increased-contrast face, ready and connected.
TEST_F(DashboardScreenshotTest, TheIncreasedContrastFaceInEveryLanguage)
{
    // Set on the shared instance before any view is built, and cleared again at the end of the
    // test so that later tests do not inherit the contrast.
    platform::IncreasedContrast::shared().setOverride(true);
    for (const auto& [language, tag] : languages) {
        useLanguage(language);
        for (const bool connected : {false, true}) {
            auto backend = std::make_shared<FakeDashboardBackend>();
            if (connected)
                backend->state.state = ConnectionState::connected();
            ConnectionDashboardView view(backend, {});
            // The first size only: this test is about the button's face, not about the layout at
            // different sizes.
            const auto& [sizeTag, size] = testing::connectTabSizes[0];
            testing::renderScreenshot(view,
                                      std::string("dashboard-increased-contrast-") +
                                          (connected ? "connected-" : "ready-") + sizeTag + "-" + tag,
                                      size);
        }
    }
    platform::IncreasedContrast::shared().setOverride(std::nullopt);
}

// The same items reached by changes on a view made in another language and state: every notice (another user's
// blocking profile with a failed stop among them), the support button and the update banner, written in the
// language in place.
TEST_F(DashboardScreenshotTest, StatesReachedInPlaceInEveryLanguage)
{
    for (const auto& [language, tag] : languages) {
        for (const auto& [sizeTag, size] : testing::connectTabSizes) {
            // The starting language always differs from the target: English starts from Japanese,
            // the other two from English. A text that is not rewritten therefore shows up in the
            // wrong language.
            useLanguage(language == AppLanguage::english ? AppLanguage::japanese : AppLanguage::english);
            auto backend = std::make_shared<FakeDashboardBackend>();
            ConnectionDashboardView view(backend, {}, [](const AppCopy& copy, bool showNoLogClaims) -> QWidget* {
                return new ConnectionPrivacyNoticeView(copy, showNoLogClaims);
            });
            // The view has its final size before the changes, so new items have to fit into a
            // layout that already exists.
            view.resize(size);
            useLanguage(language);
            auto& s = backend->state;
            // The message is read after the switch to the target language; the view sees none of
            // these changes until refresh.
            s.state = ConnectionState::error(std::string(AppCopy::current().connectionTimeoutIssue));
            s.hasAcceptedDataUseDisclosure = false;
            s.selectedEgressMode = DedicatedIPEgressMode::dedicated;
            s.isSelectedEgressUsable = false;
            ClientRelease release;
            release.platform = "macos";
            release.version = "9.0.0";
            release.updateRequired = true;
            release.urls.macAppStore = "https://apps.example/mac";
            s.clientRelease = release;
            s.foreignBlocking.profiles = {"another-users-profile"};
            s.foreignBlocking.refusal = ForeignStopRefusal::failed;
            view.refresh();
            // An item that did not show would still give a picture, only an incomplete one. These
            // checks stop the test before such a picture is made.
            ASSERT_NE(view.foreignBlockingNotice(), nullptr);
            ASSERT_NE(view.egressNotice(), nullptr);
            ASSERT_NE(view.supportButton(), nullptr);
            ASSERT_NE(view.privacyNotice(), nullptr);
            ASSERT_NE(view.lowerStage()->banner()->updateLink(), nullptr);
            testing::renderScreenshot(view, std::string("dashboard-changed-in-place-") + sizeTag + "-" + tag, size);
        }
    }
}

TEST_F(DashboardScreenshotTest, DisclosureSheetInEveryLanguage)
{
    for (const auto& [language, tag] : languages) {
        useLanguage(language);
        // Both callbacks are empty because no button is pressed here.
        DataUseDisclosureSheetView sheet(
            AppCopy::current(), [] {}, [] {});
        // Drawn at the smallest size the sheet names, where clipped text is most likely.
        testing::renderScreenshot(sheet, std::string("data-use-sheet-") + tag,
                                  DataUseDisclosureSheetView::minimumSheetSize);
    }
}

} // namespace
} // namespace korvel
