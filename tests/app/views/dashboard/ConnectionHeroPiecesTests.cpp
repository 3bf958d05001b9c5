/*
 * Exercises the connection hero of the dashboard in two ways. Rules that are plain functions, such
 * as which link, caption, notice or radar phase applies, are run against tables of inputs with
 * written-out results. Widgets are built, clicked and drawn, either into images compared pixel by
 * pixel or onto a paint device that records the visible texts. Tests that check wording set the
 * language with useLanguage before they read the copy or build a widget, because much of the
 * wording comes from the current language. Each test builds its own widgets and inputs, and where
 * one input object is changed step by step, the later checks depend on the earlier assignments.
 */
#include "app/style/PremiumButton.h"
#include "app/style/PremiumPalette.h"
#include "app/views/common/CountryFlagView.h"
#include "app/views/dashboard/AccessEndDateText.h"
#include "app/views/dashboard/BootstrapStatusView.h"
#include "app/views/dashboard/ConnectionDashboardView.h"
#include "app/views/dashboard/ConnectionHeroChrome.h"
#include "app/views/dashboard/ConnectionHeroView.h"
#include "app/views/dashboard/ConnectionPrimaryActionView.h"
#include "app/views/dashboard/ConnectionReleaseBanner.h"
#include "app/views/dashboard/ConnectionWorldMap.h"
#include "platform/bundle/Bundle.h"
#include "platform/ui/Accessibility.h"
#include "tests/app/views/dashboard/DashboardTestSupport.h"
#include "tests/testsupport/TemporaryDirectory.h"

#include <QCoreApplication>
#include <QImage>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QResizeEvent>
#include <QVariantAnimation>

#include <fstream>
#include <set>

namespace korvel {
namespace {

class HeroPiecesTest : public AppViewTest {};

// A code without artwork must give no value at all, not an empty name, so the table compares
// optionals. The short table covers three codes in mixed case; the loop over the supported codes
// then checks that each has a file.
TEST_F(HeroPiecesTest, FlagsHaveArtworkForSixCodesInAnyCase)
{
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"JP", "Flag-JP"},    {"jp", "Flag-JP"},    {"Jp", "Flag-JP"},    {"gb", "Flag-GB"},  {"AU", "Flag-AU"},
        {"CA", std::nullopt}, {"FR", std::nullopt}, {"NL", std::nullopt}, {"", std::nullopt}, {"Japan", std::nullopt},
    };
    for (const auto& [code, name] : cases)
        EXPECT_EQ(CountryFlagView::artworkName(code), name) << code;
    // The build vendors the artwork of every supported code.
    for (auto code : CountryFlagView::supported)
        EXPECT_TRUE(CountryFlagView::artworkFile(code)) << code;
    // CA is a well-formed country code, so this shows that the file lookup refuses by its own list
    // and not by the shape of the code.
    EXPECT_FALSE(CountryFlagView::artworkFile("CA"));
}

TEST_F(HeroPiecesTest, FlagCardIsFourByThreeAtAnyWidth)
{
    // The widths are multiples of four, so three quarters of each is whole and the int conversion
    // drops nothing: 24 gives a card of 24 by 18 and a widget of 30 by 24, and 40 gives 46 by 36.
    for (double width : {24.0, 32.0, 40.0}) {
        // CA has no artwork, so the size must hold for a card that has no flag picture to take its
        // proportions from.
        CountryFlagView flag("CA", width);
        // The card plus 3 points of room for its shadow on every side.
        EXPECT_EQ(flag.size(), QSize(int(width) + 6, int(width * 0.75) + 6));
    }
}

// The common starting point of the release tests: an update is required, but no link and no
// distribution is set. It is returned by value, so a test can change its release without affecting
// the next one.
ClientRelease releaseRequiringUpdate()
{
    ClientRelease release;
    release.platform = "macos";
    release.version = "2.0.0";
    release.updateRequired = true;
    return release;
}

TEST_F(HeroPiecesTest, TheUpdateLinkPrefersThePlatformStoreAndOpensOnlyHttps)
{
    // setUp edits a new release from releaseRequiringUpdate, and an empty expected value means
    // that no link may be offered.
    struct Case {
        const char* name;
        std::function<void(ClientRelease&)> setUp;
        std::optional<std::string> expected;
    };
    // Sets the distribution, the readiness and the page together, since a download link needs them
    // all. A case that spoils one of them must do so after this call, or the call would put the
    // good value back.
    auto directReady = [](ClientRelease& r) {
        r.distribution = ClientReleaseDistribution::directDownload;
        r.directDownload = ClientDirectDownloadReadiness{true, true, false};
        r.urls.officialDownload = "https://korvel.example/download";
    };
    const Case cases[] = {
        {"mac store wins on macos",
         [](auto& r) {
             r.urls.macAppStore = "https://apps.example/mac";
             r.urls.appStore = "https://apps.example/ios";
         },
         "https://apps.example/mac"},
        {"no fallback to the other store on macos",
         [&](auto& r) {
             // The download is ready here as well, so the result shows that the other store's link
             // is skipped and the search goes on to the download page.
             r.urls.appStore = "https://apps.example/ios";
             directReady(r);
         },
         "https://korvel.example/download"},
        {"no link at all", [](auto& r) { r.urls.appStore = "https://apps.example/ios"; }, std::nullopt},
        {"other platforms use the app store",
         [](auto& r) {
             // The platform is compared with its exact case: "macOS" is not "macos", so this
             // release counts as another platform and gets appStore although macAppStore is set
             // too.
             r.platform = "macOS";
             r.urls.macAppStore = "https://apps.example/mac";
             r.urls.appStore = "https://apps.example/ios";
         },
         "https://apps.example/ios"},
        {"an invalid store link falls back to the download",
         [&](auto& r) {
             r.urls.macAppStore = "not a url";
             directReady(r);
         },
         "https://korvel.example/download"},
        {"a store link that is not https is not opened",
         [&](auto& r) {
             // This is a well-formed link with another scheme. It must be passed over like the
             // unreadable one above, so that the ready download still gets its turn instead of the
             // banner ending up without a link.
             r.urls.macAppStore = "macappstore://apps.example/mac";
             directReady(r);
         },
         "https://korvel.example/download"},
        {"a download page that is not https is not opened",
         [&](auto& r) {
             directReady(r);
             // Replaces the https page that directReady has just set. With no store link present
             // nothing is left to fall back to, so the result is empty.
             r.urls.officialDownload = "http://korvel.example/download";
         },
         std::nullopt},
        {"the download needs a ready direct-download release",
         [&](auto& r) {
             directReady(r);
             // The page is still a valid https link; clearing this one flag is enough to withhold
             // it.
             r.directDownload->installReady = false;
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientRelease release = releaseRequiringUpdate();
        c.setUp(release);
        const auto url = ConnectionReleaseBanner::updateDestination(release);
        // The link is turned into an optional string so that "no link" stays distinct from an
        // empty one and a mismatch prints readable text.
        EXPECT_EQ(url ? std::optional<std::string>(url->absoluteString()) : std::nullopt, c.expected);
    }
}

TEST_F(HeroPiecesTest, TheBannerShowsOnlyForARequiredUpdateAndOpensItsLink)
{
    useLanguage(AppLanguage::english);
    const AppCopy& copy = AppCopy::current();
    EXPECT_FALSE(ConnectionReleaseBanner::isShown(std::nullopt));
    ClientRelease release = releaseRequiringUpdate();
    // Having a release is not enough: without the required flag the banner stays away, just as it
    // does with no release.
    release.updateRequired = false;
    EXPECT_FALSE(ConnectionReleaseBanner::isShown(release));
    // The parent is not shown, so isVisible would be false for its children in any case.
    // isVisibleTo asks whether a child would appear once the parent does, which tells a hidden
    // stage from a shown one. The parent also owns the stages and deletes them.
    QWidget parent;
    auto* hidden = new ConnectionLowerStage(copy, release, &parent);
    EXPECT_FALSE(hidden->isVisibleTo(&parent));

    release.updateRequired = true;
    // A required update without a usable link still shows the banner; it just has no link to
    // click, so updateLink is null and callers must check it.
    auto* withoutLink = new ConnectionLowerStage(copy, release, &parent);
    EXPECT_TRUE(withoutLink->isVisibleTo(&parent));
    EXPECT_TRUE(withoutLink->banner()->isVisibleTo(&parent));
    EXPECT_EQ(withoutLink->banner()->updateLink(), nullptr);

    release.urls.macAppStore = "https://apps.example/mac";
    ConnectionReleaseBanner banner(copy, release);
    ASSERT_NE(banner.updateLink(), nullptr);
    banner.updateLink()->click();
    // Comparing the whole list also proves that one click opens the link once.
    EXPECT_EQ(openedLinks, (std::vector<std::string>{"https://apps.example/mac"}));
}

TEST_F(HeroPiecesTest, BootstrapStatusChoosesOnePresentationInOrder)
{
    using B = BootstrapStatusPresentation;
    // The rows fix the order of the choice. The first flag without an account gives preparing,
    // even with the third flag and an error set. Next the third flag gives deferred and hides an
    // error, as in the fifth row. Then an error gives failed, and it counts by being present: an
    // empty text still fails. With none of these, nothing is shown.
    const std::pair<BootstrapStatusInputs, B> cases[] = {
        {{true, std::nullopt, true, "boom"}, B::preparing},
        {{true, "acct", false, std::nullopt}, B::nothing},
        {{true, "acct", false, "boom"}, B::failed},
        {{true, "acct", true, std::nullopt}, B::deferred},
        {{false, std::nullopt, true, "boom"}, B::deferred},
        {{false, std::nullopt, false, ""}, B::failed},
        {{false, std::nullopt, false, std::nullopt}, B::nothing},
    };
    for (const auto& [inputs, expected] : cases)
        EXPECT_EQ(BootstrapStatusView::presentation(inputs), expected);

    int retries = 0;
    // The failure is shown while the first flag is still set, so the retry button exists but is
    // disabled. This keeps a second attempt from starting on top of one under way.
    BootstrapStatusView loading({true, "acct", false, "boom"}, [&] { ++retries; });
    ASSERT_NE(loading.retryButton(), nullptr);
    EXPECT_FALSE(loading.retryButton()->isEnabled());
    BootstrapStatusView failed({false, "acct", false, "boom"}, [&] { ++retries; });
    failed.retryButton()->click();
    failed.retryButton()->click();
    // The two clicks on the second view account for the whole count; it runs the action once per
    // click and does not disable itself after the first.
    EXPECT_EQ(retries, 2);
}

TEST_F(HeroPiecesTest, StatusDetailsShowTheNoticeOrTheHintNeverBesideTheBootstrapStatus)
{
    ConnectionHeroInputs in;
    // The inputs are changed in place from here on, so each check inherits what the earlier ones
    // set; the hint stays requested until it is switched off further down.
    in.statusHintVisible = true;
    EXPECT_EQ(ConnectionHeroView::statusDetail(in), HeroStatusDetail::hint);
    // With the first flag set and no account, the bootstrap status is preparing and takes the
    // place of the hint. Adding an account below makes that status nothing, and the hint returns.
    in.bootstrap = {true, std::nullopt, false, std::nullopt};
    EXPECT_EQ(ConnectionHeroView::statusDetail(in), HeroStatusDetail::nothing);
    in.bootstrap = {true, "acct", false, std::nullopt};
    EXPECT_EQ(ConnectionHeroView::statusDetail(in), HeroStatusDetail::hint);
    in.bootstrap = {false, "acct", true, std::nullopt};
    EXPECT_EQ(ConnectionHeroView::statusDetail(in), HeroStatusDetail::nothing);
    // The bootstrap inputs are still the deferred ones that suppressed the hint just above, yet
    // the notice is chosen: it ranks before both the hint and that check.
    in.dataUseNotice = DataUseNoticeContent{"t", "p", "b", "a", {}};
    EXPECT_EQ(ConnectionHeroView::statusDetail(in), HeroStatusDetail::notice);
    in.statusHintVisible = false;
    in.bootstrap = {};
    in.dataUseNotice.reset();
    EXPECT_EQ(ConnectionHeroView::statusDetail(in), HeroStatusDetail::nothing);

    // The hint text follows the same switch as the visible hint. While statusHintVisible is false
    // the primary action gets an empty hint, even though a text is present.
    in.hint = "Guidance";
    EXPECT_EQ(ConnectionHeroView::primaryActionHint(in), "");
    in.statusHintVisible = true;
    EXPECT_EQ(ConnectionHeroView::primaryActionHint(in), "Guidance");
}

TEST_F(HeroPiecesTest, CompactNoticeButtonRunsItsActionOnlyWhenShown)
{
    int presses = 0;
    DataUseNoticeContent notice{"Title", "Purpose", "Body", "I understand", [&] { ++presses; }};
    // Without the flag the button is not created at all, rather than hidden, so actionButton is
    // null although the notice carries a label and an action.
    CompactDataUseNoticeView without(notice, false);
    EXPECT_EQ(without.actionButton(), nullptr);
    CompactDataUseNoticeView with(notice, true);
    ASSERT_NE(with.actionButton(), nullptr);
    with.actionButton()->click();
    EXPECT_EQ(presses, 1);
}

// Written out in full: a row built with the date formatting it checks would pass whatever that formatting did.
TEST_F(HeroPiecesTest, AccessEndTextByLanguageAndTrial)
{
    // 2026-12-18 23:30 UTC is already the 19th in Tokyo.
    const Date end = Date::fromUnixSeconds(1797636600);
    // The zone is part of each row, so the result does not depend on the time zone of the machine
    // that runs the test.
    struct Row {
        AppLanguage language;
        bool trial;
        const char* zone;
        const char* text;
    };
    // The first two rows use one instant: 23:30 UTC plus nine hours is 08:30 on the 19th in Tokyo.
    // Trial rows add the time of day, the others give the date alone. The English time has a
    // narrow no-break space (U+202F) before PM, and an ordinary space there would not compare
    // equal.
    const Row rows[] = {
        {AppLanguage::english, false, "UTC", "Access until Dec 18, 2026"},
        {AppLanguage::english, false, "Asia/Tokyo", "Access until Dec 19, 2026"},
        {AppLanguage::english, true, "UTC", "Trial ends Dec 18, 2026, 11:30\u202FPM"},
        {AppLanguage::japanese, false, "UTC", "利用期限：2026/12/18"},
        {AppLanguage::japanese, true, "UTC", "体験期限：2026/12/18 23:30"},
        {AppLanguage::simplifiedChinese, false, "UTC", "有效期至 2026年12月18日"},
        {AppLanguage::simplifiedChinese, true, "UTC", "体验至 2026年12月18日 23:30"},
    };
    for (const auto& row : rows) {
        // accessEndDateText takes no language, so the current one must be switched before each
        // call.
        useLanguage(row.language);
        EXPECT_EQ(accessEndDateText(end, row.trial, row.zone), row.text)
            << rawValue(row.language) << (row.trial ? " trial " : " ") << row.zone;
    }
}

TEST_F(HeroPiecesTest, DirectDownloadBuildNeedsTheExactText)
{
    testing::TemporaryDirectory directory;
    // The value must be this very string: other case, a hyphen or a trailing space is refused,
    // with no trimming or folding. A missing key and a value of another type count as false too,
    // and must not throw.
    const std::pair<JsonValue, bool> cases[] = {
        {JsonValue::object(), false},
        {{{"KorvelClientDistribution", "direct_download"}}, true},
        {{{"KorvelClientDistribution", "Direct_Download"}}, false},
        {{{"KorvelClientDistribution", "direct-download"}}, false},
        {{{"KorvelClientDistribution", "direct_download "}}, false},
        {{{"KorvelClientDistribution", "app_store"}}, false},
        {{{"KorvelClientDistribution", ""}}, false},
        {{{"KorvelClientDistribution", true}}, false},
        {{{"KorvelClientDistribution", 1}}, false},
    };
    int n = 0;
    for (const auto& [info, expected] : cases) {
        // Each case gets its own folder, b0, b1 and so on, so that no bundle can read the
        // Info.json of an earlier case.
        const auto contents = directory.path() / ("b" + std::to_string(n++)) / "Contents";
        std::filesystem::create_directories(contents);
        // The directories are made first because a file stream does not create them. The stream is
        // a temporary that ends with this statement, so the text is flushed and the file closed
        // before the bundle reads it.
        std::ofstream(contents / "Info.json") << info.dump();
        platform::Bundle bundle(contents.parent_path());
        EXPECT_EQ(isDirectDownloadBuild(bundle), expected) << info.dump();
    }
}

TEST_F(HeroPiecesTest, NoticesFollowTheLanguageAndTheStore)
{
    EXPECT_EQ(ConnectionDashboardView::egressUnavailableText(AppLanguage::english),
              "Your dedicated exit is unavailable. Check its status or choose a shared exit.");
    EXPECT_EQ(ConnectionDashboardView::egressUnavailableText(AppLanguage::japanese),
              "専用出口を利用できません。状態を確認するか、共有出口に切り替えてください。");
    EXPECT_EQ(ConnectionDashboardView::egressUnavailableText(AppLanguage::simplifiedChinese),
              "独占出口暂不可用。请查看固定出口状态，或手动选择共享出口。");
    EXPECT_EQ(ConnectionDashboardView::navigationTitle(AppLanguage::simplifiedChinese), "科维VPN");
    EXPECT_EQ(ConnectionDashboardView::navigationTitle(AppLanguage::japanese), "korvelVPN");

    // The egress notice needs both conditions, a dedicated mode selected and an exit that cannot
    // be used. An unusable exit alone, as set here first, shows nothing.
    ConnectionDashboardInputs in;
    in.isSelectedEgressUsable = false;
    EXPECT_FALSE(ConnectionDashboardView::showsEgressNotice(in));
    in.selectedEgressMode = DedicatedIPEgressMode::privateIP;
    EXPECT_TRUE(ConnectionDashboardView::showsEgressNotice(in));
    in.isSelectedEgressUsable = true;
    EXPECT_FALSE(ConnectionDashboardView::showsEgressNotice(in));

    // The claims need evidence that is present and not blocked. The steps add one layer at a time:
    // no experience, an experience without evidence, evidence in its default state, which allows
    // them, and a blocked release, which withdraws them.
    EXPECT_FALSE(ConnectionDashboardView::privacyNoticeShowsNoLogClaims(in));
    in.clientExperience = CustomerExperience{};
    EXPECT_FALSE(ConnectionDashboardView::privacyNoticeShowsNoLogClaims(in));
    in.clientExperience->claimEvidence = CustomerClaimEvidence{};
    EXPECT_TRUE(ConnectionDashboardView::privacyNoticeShowsNoLogClaims(in));
    in.clientExperience->claimEvidence->noLogPosture.releaseBlocked = true;
    EXPECT_FALSE(ConnectionDashboardView::privacyNoticeShowsNoLogClaims(in));

    in.state = ConnectionState::error("x");
    EXPECT_TRUE(ConnectionDashboardView::showsSupportButton(in));
    in.hasAcceptedDataUseDisclosure = false;
    EXPECT_TRUE(ConnectionDashboardView::showsPrivacyNotice(in));
}

TEST_F(HeroPiecesTest, PressFeedbackDimsAndOnlyScalesWithMotion)
{
    using S = ConnectionControlButtonStyle;
    // The results are opacity, scale and duration. A press dims to 0.88 and shrinks to 0.97 over
    // 0.14 seconds. With the second flag set the dimming stays as feedback, but the scale remains
    // 1 and the change is immediate.
    EXPECT_EQ(S::appearance(true, false), (S::Appearance{0.88, 0.97, 0.14}));
    EXPECT_EQ(S::appearance(false, false), (S::Appearance{1, 1, 0.14}));
    EXPECT_EQ(S::appearance(true, true), (S::Appearance{0.88, 1, 0}));
}

TEST_F(HeroPiecesTest, PrimaryFaceByFlags)
{
    using F = ConnectionPrimaryActionFace;
    // systemImage, enabled, compact, transitioning
    EXPECT_EQ(F::make("power", true, false, false), (F{"power", false, true}));
    // The last two members of a face repeat the transitioning and enabled inputs. The icon changes
    // to the hourglass just when the button is both compact and disabled; either condition alone
    // keeps the given icon, whether or not a transition runs.
    EXPECT_EQ(F::make("power", false, false, false), (F{"power", false, false}));
    EXPECT_EQ(F::make("power", true, true, false), (F{"power", false, true}));
    EXPECT_EQ(F::make("power", false, true, false), (F{"hourglass", false, false}));
    EXPECT_EQ(F::make("power", true, true, true), (F{"power", true, true}));
    EXPECT_EQ(F::make("power", false, false, true), (F{"power", true, false}));
    EXPECT_EQ(F::make("power", false, true, true), (F{"hourglass", true, false}));
}

TEST_F(HeroPiecesTest, RadarRingsSpreadSeamlesslyAndStopWhereTheyStood)
{
    namespace R = ConnectionRadar;
    // The reach is the smaller of two limits. For a width of 420 they are 148 * 1.48 = 219.04 and
    // 420 * 0.65 = 273, so the first holds; for 300 the second is 195 and takes over.
    EXPECT_DOUBLE_EQ(R::reach(148, 420), 148 * 1.48);
    EXPECT_DOUBLE_EQ(R::reach(148, 300), 300 * 0.65);
    const double reach = R::reach(148, 420);
    // At the wrap ring i + 1 takes over where ring i was; the last fades out as the first fades in.
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(R::ring(i + 1, 0, reach).radius, R::ring(i, 1, reach).radius, 1e-9);
        EXPECT_NEAR(R::ring(i + 1, 0, reach).intensity, R::ring(i, 1, reach).intensity, 1e-9);
    }
    // The first ring starts and the last one ends fully faded. These two have no partner at the
    // wrap, so any remaining intensity would make a ring pop in or out.
    EXPECT_NEAR(R::ring(0, 0, reach).intensity, 0, 1e-12);
    EXPECT_NEAR(R::ring(3, 1, reach).intensity, 0, 1e-12);
    EXPECT_DOUBLE_EQ(R::ring(0, 0, reach).radius, 42);

    const Date t0 = Date::fromReferenceSeconds(1000);
    // One sweep takes 3.2 seconds, so 1.6 seconds after the origin is half of it. A time before
    // the origin gives 0 instead of a negative phase.
    EXPECT_NEAR(R::phase(Date::fromReferenceSeconds(1001.6), t0), 0.5, 1e-9);
    EXPECT_DOUBLE_EQ(R::phase(Date::fromReferenceSeconds(999), t0), 0); // clock set back
    R::PhaseClock clock;
    // Measured from this origin, the phase at t0 would be 0. The clock must report 0.32 instead,
    // because starting a sweep picks up at the resting phase so that the rings do not jump.
    clock.phaseOrigin = t0;
    clock.sweepStarted(t0);
    EXPECT_NEAR(clock.phaseAt(t0, true), 0.32, 1e-12); // continues from the resting rings
    // The sweep ran for 0.32 of its 3.2 seconds, a tenth, so the rings come to rest at 0.32 + 0.1
    // = 0.42. The restart almost a thousand seconds later goes on from 0.42: time spent at rest
    // does not count.
    clock.sweepStopped(Date::fromReferenceSeconds(1000.32));
    EXPECT_NEAR(clock.restingPhase, 0.42, 1e-9);
    clock.sweepStarted(Date::fromReferenceSeconds(2000));
    EXPECT_NEAR(clock.phaseAt(Date::fromReferenceSeconds(2000), true), 0.42, 1e-9);

    // The sweep needs the first two flags set and the third clear; each of the other lines breaks
    // one of these conditions.
    EXPECT_TRUE(R::sweepRuns(true, true, false));
    EXPECT_FALSE(R::sweepRuns(true, true, true));
    EXPECT_FALSE(R::sweepRuns(true, false, false));
    EXPECT_FALSE(R::sweepRuns(false, true, false));
    // Without motion the arc stays at -90 degrees whatever the time. With it, 0.45 seconds past
    // 3.6 brings it a quarter turn on, from -90 to 0, which fits a turn of 1.8 seconds with 3.6 as
    // two whole turns.
    EXPECT_EQ(R::arcRotation(Date::fromReferenceSeconds(3.6), false), -90);
    EXPECT_NEAR(R::arcRotation(Date::fromReferenceSeconds(3.6 + 0.45), true), 0, 1e-9);
    // The intervals are in seconds, so the flag lowers the arc from 60 to 15 frames a second.
    EXPECT_DOUBLE_EQ(R::arcInterval(true), 1.0 / 15);
    EXPECT_DOUBLE_EQ(R::arcInterval(false), 1.0 / 60);
}

// The band is kept between paints: each frame must still be the one its size, look, phase and ratio give.
TEST_F(HeroPiecesTest, RadarFramesAreRedrawnForEveryChangeAndMatchAFreshDrawing)
{
    // Draws one frame as a screen of the given ratio would: 300 by 204 points at ratio 2 become
    // 600 by 408 pixels, while the painter still works in points. The fill is needed because a new
    // QImage holds undefined pixels, which would make equal drawings compare as different.
    auto frame = [](const ConnectionRadarHorizon& radar, QSize size, double phase, qreal ratio) {
        QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::white);
        QPainter painter(&image);
        radar.paintFrame(painter, QSizeF(size), phase);
        painter.end();
        return image;
    };
    // The reference drawing: a new radar that has painted nothing before and so has no band to
    // reuse.
    auto fresh = [&](QSize size, double phase, qreal ratio, double look) {
        ConnectionRadarHorizon radar;
        radar.setLook(look);
        return frame(radar, size, phase, ratio);
    };
    // One frame of the run. The second step repeats the first, so a kept band may be used again;
    // the following ones each change a single input, so a band wrongly kept for that input shows
    // up at that step. The last returns to the first frame after all four have changed.
    struct Step {
        QSize size;
        double phase;
        qreal ratio;
        double look;
    };
    // One radar through a run of frames: still, moving, resized, another look, another ratio, back again.
    const Step steps[] = {
        {{420, 204}, 0.32, 1, 0},  {{420, 204}, 0.32, 1, 0},  {{420, 204}, 0.5, 1, 0},  {{420, 204}, 0.7, 1, 0},
        {{300, 204}, 0.7, 1, 0},   {{300, 204}, 0.7, 1, 1},   {{300, 204}, 0.9, 1, 1},  {{300, 204}, 0.9, 1, 0.5},
        {{300, 204}, 0.9, 2, 0.5}, {{300, 204}, 0.1, 2, 0.5}, {{420, 204}, 0.32, 1, 0},
    };
    // The radar lives outside the loop on purpose, so that what it kept from one step is still
    // there in the next.
    ConnectionRadarHorizon radar;
    for (const auto& step : steps) {
        radar.setLook(step.look);
        const QImage drawn = frame(radar, step.size, step.phase, step.ratio);
        EXPECT_EQ(drawn, fresh(step.size, step.phase, step.ratio, step.look))
            << step.size.width() << " " << step.phase << " " << step.ratio << " " << step.look;
    }
    // A band drawn ahead on a worker once the size is known: taken when the paint asks for what it was drawn
    // from, passed by when the look changed in between or the paint wants another phase.
    const double resting = ConnectionRadarHorizon().clock().restingPhase;
    // Covers each look with each phase. At most one of the two looks can be the one the radar had
    // when the band was begun, so both the use of a band drawn ahead and its rejection are
    // compared with a fresh drawing.
    for (const double lookAtPaint : {0.0, 1.0}) {
        for (const double phase : {resting, 0.5}) {
            ConnectionRadarHorizon ahead;
            ahead.resize(420, 204);
            // Qt holds back the resize event of a hidden widget until it is shown, so the event is
            // sent by hand to start the drawing ahead.
            QResizeEvent resized(QSize(420, 204), QSize());
            QCoreApplication::sendEvent(&ahead, &resized);
            // The look is set after the event, and the test does not wait for the worker before it
            // paints. The picture must come out the same however far the worker has got.
            ahead.setLook(lookAtPaint);
            EXPECT_EQ(frame(ahead, {420, 204}, phase, 1), fresh({420, 204}, phase, 1, lookAtPaint))
                << lookAtPaint << " " << phase;
        }
    }
    // Frames of another phase or look do differ, so the comparison above can tell a stale band.
    EXPECT_NE(fresh({420, 204}, 0.32, 1, 0), fresh({420, 204}, 0.5, 1, 0));
    EXPECT_NE(fresh({420, 204}, 0.32, 1, 0), fresh({420, 204}, 0.32, 1, 1));
}

TEST_F(HeroPiecesTest, MarkerBreathesWhileProtectedAndSpinsWhileChanging)
{
    using M = ConnectionMapMarkerPhase;
    const Date t = Date::fromReferenceSeconds(1.8);
    // With the first flag off the marker takes a fixed pose, half pulse and -45 degrees, and does
    // not animate even though the second flag is set. With motion on but nothing to show, as in
    // the next line, it rests at zero.
    EXPECT_EQ(M::at(t, false, true, false), (M{0.5, -45, false}));
    EXPECT_EQ(M::at(t, true, false, false), (M{0, 0, false}));
    const auto protectedPhase = M::at(t, true, true, false);
    EXPECT_TRUE(protectedPhase.animates);
    EXPECT_NEAR(protectedPhase.pulse, 1, 1e-12); // half a breath of 3.6 s
    // Half a turn in 0.9 seconds means 1.8 seconds for a full spin, half the length of a breath.
    EXPECT_NEAR(M::at(Date::fromReferenceSeconds(0.9), true, false, true).angle, 180, 1e-9);
}

TEST_F(HeroPiecesTest, CaptionNamesTheLocationByState)
{
    using C = ConnectionWorldMapCaption;
    const auto connected = C::make("Tokyo, Japan", true, false, AppLanguage::english);
    EXPECT_EQ(connected.text, "VPN location \u00B7 Tokyo, Japan");
    EXPECT_EQ(connected.systemImage, "checkmark.shield.fill");
    EXPECT_EQ(connected.color, PremiumPalette::brand);
    // A transition outranks the connected flag: the place is called the selected location until
    // the change is over, so the caption does not claim a VPN location too early. The icon and the
    // colour follow the same rule.
    const auto connecting = C::make("Tokyo, Japan", true, true, AppLanguage::english);
    EXPECT_EQ(connecting.text, "Selected location \u00B7 Tokyo, Japan");
    EXPECT_EQ(connecting.systemImage, "arrow.triangle.2.circlepath");
    EXPECT_EQ(connecting.color, PremiumPalette::inkMuted);
    // An empty place keeps the label and its separator, with the trailing space, rather than
    // dropping the caption.
    EXPECT_EQ(C::make("", false, false, AppLanguage::english).text, "Selected location \u00B7 ");
    EXPECT_EQ(C::make("x", false, false, AppLanguage::english).systemImage, "location");
    EXPECT_EQ(C::locationLabel(true, false, AppLanguage::simplifiedChinese), "VPN 位置");
    EXPECT_EQ(C::locationLabel(false, false, AppLanguage::simplifiedChinese), "已选位置");
    EXPECT_EQ(C::locationLabel(true, false, AppLanguage::japanese), "VPN の接続先");
    EXPECT_EQ(C::locationLabel(false, true, AppLanguage::japanese), "選択した接続先");
}

} // namespace
} // namespace korvel

namespace korvel {
namespace {

class HeroLayoutTest : public AppViewTest {};

TEST_F(HeroLayoutTest, TheLocationCardGrowsForLongNamesAndReadsAsOneElement)
{
    useLanguage(AppLanguage::english);
    ConnectionLocationButton card("Locations", "Tokyo, Japan", "JP", [] {});
    EXPECT_GE(card.heightForWidth(380), 56);
    // The name holds one unbroken run of 40 letters, which a width of 200 has to deal with. Both
    // cards are measured at that same width, so the greater height comes from the name alone.
    ConnectionLocationButton longName("Locations", std::string(12, 'W') + " " + std::string(40, 'w') + " and more",
                                      "CA", [] {});
    EXPECT_GT(longName.heightForWidth(200), card.heightForWidth(200));
    EXPECT_EQ(card.objectName(), "connection-location-picker");
    // Title and place are joined into one name, so a screen reader reads the card as a single
    // element.
    EXPECT_EQ(card.accessibleName(), "Locations, Tokyo, Japan");
    int presses = 0;
    ConnectionLocationButton pressable("Locations", "Tokyo, Japan", "JP", [&] { ++presses; });
    pressable.click();
    EXPECT_EQ(presses, 1);
}

// A paint device that keeps the texts drawn on it that can be seen (drawn with some opacity).
class DrawnTexts final : public QPaintDevice {
public:
    explicit DrawnTexts(QSize size) : size_(size) {}
    // Qt asks for the engine through a const method but needs a pointer it can change, which is
    // why engine_ is mutable.
    QPaintEngine* paintEngine() const override { return &engine_; }
    const std::set<std::string>& texts() const { return engine_.texts; }
    // The texts add up over all painting on this device, so it must be cleared between frames that
    // are to be judged one by one.
    void clear() { engine_.texts.clear(); }

protected:
    // Answers what Qt asks about the device before it paints. The scaled ratio has its own case
    // because Qt divides it by devicePixelRatioFScale: returning that scale gives a ratio of 1,
    // while the general 96 would give one near zero. The resolution queries are covered by the
    // default.
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
            return size_.width();
        case PdmHeight:
            return size_.height();
        case PdmDepth:
            return 32;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return int(devicePixelRatioFScale());
        default:
            return 96;
        }
    }

private:
    // Records texts and draws nothing. Pixmaps, paths and polygons are dropped, so a text reaches
    // the set only if it is painted as text; one painted from a cached pixmap would be missed.
    class Engine final : public QPaintEngine {
    public:
        // Claims every feature, so that QPainter passes its drawing on instead of imitating what
        // an engine lacks.
        Engine() : QPaintEngine(AllFeatures) {}
        // Returning false here would make QPainter refuse to paint on the device.
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        // Qt reports just what has changed, so each value is read only when its flag is set and
        // otherwise keeps what the last update gave it.
        void updateState(const QPaintEngineState& changed) override
        {
            if (changed.state() & DirtyOpacity)
                opacity_ = changed.opacity();
            if (changed.state() & DirtyPen)
                penAlpha_ = changed.pen().color().alpha();
        }
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawPath(const QPainterPath&) override {}
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
        void drawTextItem(const QPointF&, const QTextItem& item) override
        {
            // Text with zero opacity or a fully transparent pen is drawn but cannot be seen, so it
            // is not recorded. The set keeps equal texts once, however often they are painted.
            if (opacity_ > 0 && penAlpha_ > 0)
                texts.insert(item.text().toStdString());
        }
        Type type() const override { return User; }
        std::set<std::string> texts;

    private:
        // Both start as opaque, so a text drawn before any state update counts as visible.
        double opacity_ = 1;
        int penAlpha_ = 255;
    };
    QSize size_;
    mutable Engine engine_;
};

// The title under the power button is drawn in every state of the button, while a connect or disconnect runs
// too: a label that goes blank reads as a stalled window.
TEST_F(HeroLayoutTest, ThePowerButtonsTitleIsNeverBlank)
{
    useLanguage(AppLanguage::english);
    const AppCopy& copy = AppCopy::current();
    for (const std::string_view title :
         {copy.connect, copy.connecting, copy.disconnect, copy.disconnecting, copy.connectionPreparingAction})
        for (const bool enabled : {true, false})
            for (const bool compact : {false, true})
                for (const bool transitioning : {false, true}) {
                    // The loops give 5 titles times 8 flag combinations, 40 views in all, so a
                    // failure has to name the one it came from.
                    SCOPED_TRACE(::testing::Message() << title << " enabled " << enabled << " compact " << compact
                                                      << " transitioning " << transitioning);
                    ConnectionPrimaryActionView view(
                        {std::string(title), "power", enabled, compact, false, transitioning, ""}, {});
                    view.resize(420, view.sizeHint().height());
                    view.show();
                    DrawnTexts frame(view.size());
                    view.render(&frame);
                    // The title must be there in full as one drawn text; other texts in the frame
                    // are allowed.
                    EXPECT_EQ(frame.texts().count(std::string(title)), 1u) << ::testing::PrintToString(frame.texts());
                }
}

// Every frame of a change of the words shows one state: the old words, then the new, never both over each other.
TEST_F(HeroLayoutTest, TheStatusLineDrawsOneStateInEveryFrameOfAChange)
{
    useLanguage(AppLanguage::english);
    const AppCopy& copy = AppCopy::current();
    const std::string securing(copy.connecting), protectedState(copy.protectedState);
    ConnectionStatusLine line;
    line.resize(420, line.heightForWidth(420));
    // The first words are set before the line is shown; the change made after show is the one that
    // is expected to animate.
    line.setStatus(securing, PremiumPalette::inkMuted, "arrow.triangle.2.circlepath");
    line.show();
    line.setStatus(protectedState, PremiumPalette::success, "checkmark.circle.fill");
    auto* animation = line.findChild<QVariantAnimation*>();
    ASSERT_NE(animation, nullptr) << "the change is not animated";
    // Pausing stops the animation's own clock, so the loop alone decides which moment is drawn and
    // the result does not depend on the speed of the machine.
    animation->pause();
    DrawnTexts frame(line.size());
    std::vector<std::string> shown;
    for (int time = 0; time <= animation->duration(); time += 5) {
        animation->setCurrentTime(time);
        frame.clear();
        line.render(&frame);
        const auto& texts = frame.texts();
        // A frame with no text is allowed, since the old words may have faded out before the new
        // ones appear; two texts at once are not.
        EXPECT_LE(texts.size(), 1u) << "at " << time << " ms: " << ::testing::PrintToString(texts);
        // Adds a text only when it differs from the last one kept. A flicker back to the old words
        // would therefore add a third entry and fail the comparison after the loop.
        if (texts.size() == 1 && (shown.empty() || shown.back() != *texts.begin()))
            shown.push_back(*texts.begin());
    }
    EXPECT_EQ(shown, (std::vector<std::string>{securing, protectedState}));
}

// A language change redraws the same state in the new words at once: no frame shows the old language.
TEST_F(HeroLayoutTest, TheStatusLineShowsANewLanguageAtOnce)
{
    useLanguage(AppLanguage::english);
    ConnectionStatusLine line;
    line.resize(420, line.heightForWidth(420));
    line.setStatus(std::string(AppCopy::current().ready), PremiumPalette::inkMuted, "circle.dashed");
    line.show();
    // The language changes before the new words are set, the same order as in a running window.
    // The colour and the icon stay the same, so the words alone differ.
    useLanguage(AppLanguage::japanese);
    const std::string ready(AppCopy::current().ready);
    line.setStatus(ready, PremiumPalette::inkMuted, "circle.dashed");
    EXPECT_EQ(line.findChild<QVariantAnimation*>(), nullptr) << "a language change is animated";
    DrawnTexts frame(line.size());
    line.render(&frame);
    // Japanese is laid out in several runs: each drawn piece is part of the new words.
    EXPECT_FALSE(frame.texts().empty());
    // Looks each piece up in the whole Japanese text, so a leftover English word is caught while
    // the split into runs does not matter.
    for (const auto& piece : frame.texts())
        EXPECT_NE(ready.find(piece), std::string::npos) << piece << " is not of " << ready;
    // Puts back the language this test started with.
    useLanguage(AppLanguage::english);
}

TEST_F(HeroLayoutTest, TheStatusLineKeepsItsHeightBetweenTheCommonStates)
{
    for (AppLanguage language : {AppLanguage::simplifiedChinese, AppLanguage::english, AppLanguage::japanese}) {
        useLanguage(language);
        const AppCopy& copy = AppCopy::current();
        ConnectionStatusLine line;
        line.setStatus(std::string(copy.ready), PremiumPalette::inkMuted, "circle.dashed");
        // Height of the ready state at width 200, taken anew for each language since the fonts and
        // texts differ. The common states must match it exactly, so that what lies below the line
        // does not move when the connection changes.
        const int ready = line.heightForWidth(200);
        line.setStatus(std::string(copy.connectionPreparingTitle), PremiumPalette::warning,
                       "clock.badge.checkmark.fill");
        EXPECT_EQ(line.heightForWidth(200), ready);
        line.setStatus(std::string(copy.protectedState), PremiumPalette::success, "checkmark.circle.fill");
        EXPECT_EQ(line.heightForWidth(200), ready);
        // A longer text wraps and pushes what follows down.
        line.setStatus(std::string(copy.connectionPreparingHint), PremiumPalette::warning,
                       "clock.badge.checkmark.fill");
        EXPECT_GT(line.heightForWidth(200), ready);
        EXPECT_EQ(line.accessibleName().toStdString(), std::string(copy.connectionPreparingHint));
    }
}

// "Protected" reaches a screen reader while the focus stays on the power button: the status line is a live status
// that announces new words, but not the same state in another language, nor its first words.
TEST_F(HeroLayoutTest, TheStatusLineAnnouncesNewWordsButNotANewLanguage)
{
    std::vector<std::string> heard;
    // The observer keeps a reference to heard, a local of this test. It has to be taken off again
    // before the test returns, or a later announcement would write to a vector that is gone.
    platform::setLiveStatusObserver([&](QWidget*, const QString& text) { heard.push_back(text.toStdString()); });
    useLanguage(AppLanguage::english);
    QWidget window;
    auto* line = new ConnectionStatusLine(&window);
    window.show();
    EXPECT_TRUE(platform::isAccessibilityLiveStatus(line));
    // Taken by language rather than from the current copy, so the English words stay at hand for
    // the comparisons after the switch to Japanese.
    const AppCopy& english = AppCopy::forLanguage(AppLanguage::english);
    line->setStatus(std::string(english.ready), PremiumPalette::inkMuted, "circle.dashed");
    line->setStatus(std::string(english.connecting), PremiumPalette::warning, "clock.badge.checkmark.fill");
    line->setStatus(std::string(english.protectedState), PremiumPalette::success, "checkmark.circle.fill");
    useLanguage(AppLanguage::japanese);
    const std::string japanese(AppCopy::forLanguage(AppLanguage::japanese).protectedState);
    line->setStatus(japanese, PremiumPalette::success, "checkmark.circle.fill");
    platform::setLiveStatusObserver({});
    // Four texts were set and two are heard: the first words and the Japanese version of the
    // protected state stay silent. Comparing the whole list also rules out a repeated
    // announcement.
    EXPECT_EQ(heard, (std::vector<std::string>{std::string(english.connecting), std::string(english.protectedState)}));
    EXPECT_EQ(line->accessibleName().toStdString(), japanese);
    ASSERT_NE(platform::liveStatusAnnouncement(line), nullptr);
    // The line's own name follows the new language, but the announcement keeps the English words
    // it last spoke; changing them could make a screen reader speak again.
    EXPECT_EQ(platform::liveStatusAnnouncement(line)->accessibleName().toStdString(), english.protectedState);
}

} // namespace
} // namespace korvel
