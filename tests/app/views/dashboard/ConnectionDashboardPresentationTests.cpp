/*
 * Checks the texts, icons, colours and flags that ConnectionDashboardPresentation derives from the
 * dashboard's inputs. The main test walks a table: inputsFor turns a row into inputs, make derives
 * the presentation, and the results are compared with the row in three languages. Expected texts
 * are held as pointers to AppCopy members, so one row serves every language. The smaller tests
 * cover what the table leaves out: failure texts across a language change, the egress path to
 * unavailability, claim evidence, the location line and the pause time.
 */
#include "app/copy/AppCopy.h"
#include "app/style/PremiumPalette.h"
#include "app/views/dashboard/ConnectionDashboardPresentation.h"
#include "app/vpn/CustomerFacingErrorMessage.h"
#include "platform/text/Text.h"
#include "tests/app/views/dashboard/DashboardTestSupport.h"

#include <functional>

namespace korvel {
namespace {

using Kind = ConnectionState::Kind;
using Field = std::string_view AppCopy::*;

class DashboardPresentationTest : public AppViewTest {};

// The failure test pairs this list with itself, giving 3 x 3 = 9 changes for each failure, those
// from a language to itself included.
const AppLanguage allLanguages[] = {AppLanguage::simplifiedChinese, AppLanguage::english, AppLanguage::japanese};

// Used both to build the paused state and to format the expected status, so the two sides speak of
// the same instant.
const Date pauseEnd = Date::fromUnixSeconds(1'800'000'000);

// Builds a state of the given kind. The two kinds that carry data get fixed values, which the
// table's test expects again: pauseEnd in the paused status and the error message in the hint.
ConnectionState stateOf(Kind kind)
{
    switch (kind) {
    case Kind::paused:
        return ConnectionState::paused(pauseEnd);
    case Kind::error:
        return ConnectionState::error("Tunnel could not start.");
    case Kind::disconnected:
        return ConnectionState::disconnected();
    case Kind::connecting:
        return ConnectionState::connecting();
    case Kind::connected:
        return ConnectionState::connected();
    case Kind::disconnecting:
        return ConnectionState::disconnecting();
    }
    // Reached only by a value outside the cases above; it gives every path a return value.
    return {};
}

// Builds a document that has claim evidence, with the two claims blocked or open independently. A
// default CustomerExperience stands for a document without evidence in the claims test.
CustomerExperience experienceWithClaims(bool restrictedBlocked, bool noLogBlocked)
{
    CustomerExperience experience;
    CustomerClaimEvidence evidence;
    evidence.restrictedNetwork.releaseBlocked = restrictedBlocked;
    evidence.noLogPosture.releaseBlocked = noLogBlocked;
    experience.claimEvidence = evidence;
    return experience;
}

// One row of the presentation table: the inputs and what every derived value must be. Texts are named by their
// AppCopy field (checked in every language); "hint" may instead be the error message.
struct Row {
    const char* name;
    Kind state;
    // Becomes the store's block. It changes the expectations of the idle kinds (disconnected,
    // paused, error) only.
    bool unavailable;
    RegionCatalogState::Case catalogue;
    bool refreshing;
    // In the unavailable idle rows this alone decides enabledIdle: an empty catalogue gives an
    // enabled button with it and a disabled one without it.
    bool retryAvailable;
    bool claims;
    // A pointer to member instead of a string: copy.*row.status reads the same field from the copy
    // of whichever language is under test.
    Field status;
    const char* statusIcon;
    platform::Color colour;
    Field button;
    const char* buttonIcon;
    Field hint; // nullptr: the error's message
    // True for paused, error and the unavailable idle rows. The other rows still have a hint text,
    // but it is not shown.
    bool hintVisible;
    // True in the rows where the user is held up: the unavailable idle ones and the error. A plain
    // pause keeps the full-size action.
    bool compact;
    bool isProtected;
    // True while connecting or disconnecting, and also for an unavailable idle state whose
    // catalogue is refreshing. A connected tunnel does not count as changing during a refresh.
    bool transitioning;
    bool enabledIdle; // primaryActionEnabled(false)
};

constexpr auto amber = PremiumPalette::warning;
constexpr auto red = PremiumPalette::danger;
constexpr auto ink = PremiumPalette::inkMuted;
constexpr auto teal = PremiumPalette::brand;
constexpr auto green = PremiumPalette::success;
using C = RegionCatalogState;

// The values are matched to Row's fields by position. Neighbouring flags share the type bool, so
// two swapped ones still compile and only show up as a wrong expectation. The 15 rows run in 3
// languages, 45 combinations in all.
const Row rows[] = {
    // The unavailable case replaces the idle states.
    {"empty, refreshing", Kind::disconnected, true, C::confirmedEmpty, true, true, false,
     &AppCopy::connectionRoutesUnavailableTitle, "arrow.clockwise.circle.fill", amber,
     &AppCopy::connectionRoutesRefreshingAction, "arrow.clockwise", &AppCopy::connectionRoutesUnavailableHint, true,
     true, false, true, true},
    {"empty, not refreshing", Kind::paused, true, C::confirmedEmpty, false, true, false,
     &AppCopy::connectionRoutesUnavailableTitle, "wifi.exclamationmark", amber, &AppCopy::connectionRoutesRetryAction,
     "arrow.clockwise", &AppCopy::connectionRoutesUnavailableHint, true, true, false, false, true},
    {"empty, no retry yet", Kind::disconnected, true, C::confirmedEmpty, false, false, false,
     &AppCopy::connectionRoutesUnavailableTitle, "wifi.exclamationmark", amber, &AppCopy::connectionRoutesRetryAction,
     "arrow.clockwise", &AppCopy::connectionRoutesUnavailableHint, true, true, false, false, false},
    // failed shows the preparing texts but offers the route retry (disabled without retry).
    {"failed, no retry", Kind::error, true, C::failed, false, false, false, &AppCopy::connectionPreparingTitle,
     "clock.badge.checkmark.fill", amber, &AppCopy::connectionRoutesRetryAction, "arrow.clockwise",
     &AppCopy::connectionPreparingHint, true, true, false, false, false},
    {"available but blocked", Kind::disconnected, true, C::available, false, false, false,
     &AppCopy::connectionPreparingTitle, "clock.badge.checkmark.fill", amber, &AppCopy::connectionPreparingAction,
     "power", &AppCopy::connectionPreparingHint, true, true, false, false, false},
    {"loading, refreshing", Kind::disconnected, true, C::loading, true, false, false,
     &AppCopy::connectionPreparingTitle, "clock.badge.checkmark.fill", amber,
     &AppCopy::connectionRoutesRefreshingAction, "arrow.clockwise", &AppCopy::connectionPreparingHint, true, true,
     false, true, false},
    // A running or changing tunnel ignores the flag.
    {"connected while unavailable", Kind::connected, true, C::failed, true, true, true, &AppCopy::protectedState,
     "checkmark.circle.fill", green, &AppCopy::disconnect, "power", &AppCopy::humanHint, false, false, true, false,
     true},
    {"connecting while unavailable", Kind::connecting, true, C::confirmedEmpty, false, true, false,
     &AppCopy::connecting, "arrow.triangle.2.circlepath.circle.fill", teal, &AppCopy::connecting, "power",
     &AppCopy::ready, false, false, false, true, false},
    // The states by case.
    {"paused", Kind::paused, false, C::available, false, false, true, &AppCopy::pausedUntil, "pause.circle.fill", amber,
     &AppCopy::connect, "power", &AppCopy::pauseHint, true, false, false, false, true},
    {"error", Kind::error, false, C::available, false, false, true, &AppCopy::connectionNeedsAttention,
     "exclamationmark.circle.fill", red, &AppCopy::connect, "power", nullptr, true, true, false, false, true},
    {"disconnected with claims", Kind::disconnected, false, C::available, false, false, true, &AppCopy::ready,
     "circle.dashed", ink, &AppCopy::connect, "power", &AppCopy::humanHint, false, false, false, false, true},
    {"disconnected without claims", Kind::disconnected, false, C::available, false, false, false, &AppCopy::ready,
     "circle.dashed", ink, &AppCopy::connect, "power", &AppCopy::ready, false, false, false, false, true},
    {"connecting", Kind::connecting, false, C::available, false, false, true, &AppCopy::connecting,
     "arrow.triangle.2.circlepath.circle.fill", teal, &AppCopy::connecting, "power", &AppCopy::humanHint, false, false,
     false, true, false},
    {"connected", Kind::connected, false, C::available, false, false, false, &AppCopy::protectedState,
     "checkmark.circle.fill", green, &AppCopy::disconnect, "power", &AppCopy::ready, false, false, true, false, true},
    {"disconnecting", Kind::disconnecting, false, C::available, false, false, false, &AppCopy::disconnecting,
     "arrow.triangle.2.circlepath.circle.fill", ink, &AppCopy::disconnecting, "power", &AppCopy::ready, false, false,
     false, true, false},
};

// Turns a row into inputs. Only what the row names is set, plus a region; the active region and
// the egress settings keep their defaults.
ConnectionDashboardInputs inputsFor(const Row& row)
{
    ConnectionDashboardInputs in;
    in.state = stateOf(row.state);
    in.selectedRegion = region(VPNRegionCode::tokyo, "JP");
    // Unavailable through the store's block; the egress path is covered below.
    in.isConnectionActionBlocked = row.unavailable;
    in.regionCatalogState = row.catalogue;
    in.isRegionCatalogRefreshing = row.refreshing;
    in.needsRegionCatalogRecovery = row.retryAvailable;
    // A row with claims opens the restricted-network claim and blocks the no-log one. The
    // connected and disconnected rows then expect humanHint instead of ready, so that hint must
    // depend on the restricted-network claim alone.
    if (row.claims)
        in.clientExperience = experienceWithClaims(false, true);
    return in;
}

TEST_F(DashboardPresentationTest, EveryStateCatalogueAndLanguageFollowsTheTable)
{
    for (AppLanguage language : allLanguages) {
        useLanguage(language);
        const AppCopy& copy = AppCopy::forLanguage(language);
        for (const Row& row : rows) {
            // The trace names row and language, since one failing line below could belong to any
            // of the combinations.
            SCOPED_TRACE(std::string(row.name) + " in " + std::string(rawValue(language)));
            const auto p = ConnectionDashboardPresentation::make(inputsFor(row));
            std::string status(copy.*row.status);
            // Only a pause that is shown as a pause carries its end time, after a space. The row
            // "empty, not refreshing" is paused too, but its title comes from the missing routes
            // and gets no time.
            if (row.state == Kind::paused && !row.unavailable)
                status += " " + pausedUntilTimeText(pauseEnd);
            EXPECT_EQ(p.statusText(), status);
            EXPECT_EQ(p.statusIconName(), row.statusIcon);
            EXPECT_EQ(p.statusColor(), row.colour);
            EXPECT_EQ(p.buttonTitle(), std::string(copy.*row.button));
            EXPECT_EQ(p.buttonIconName(), row.buttonIcon);
            // A null hint marks the error row, whose hint is the message stateOf put into the
            // state and not a field of the copy.
            EXPECT_EQ(p.hint(), row.hint ? std::string(copy.*row.hint) : std::string("Tunnel could not start."));
            EXPECT_EQ(p.statusHintVisible(), row.hintVisible);
            EXPECT_EQ(p.usesCompactPrimaryAction(), row.compact);
            EXPECT_EQ(p.isProtected(), row.isProtected);
            EXPECT_EQ(p.isTransitioning(), row.transitioning);
            EXPECT_EQ(p.primaryActionEnabled(false), row.enabledIdle);
            // A command in flight disables every control.
            EXPECT_FALSE(p.primaryActionEnabled(true));
        }
    }
}

TEST_F(DashboardPresentationTest, ProtectedNeverReadsConnectedAndEmptyErrorHintStaysVisible)
{
    useLanguage(AppLanguage::english);
    ConnectionDashboardInputs in;
    in.state = ConnectionState::connected();
    const auto connected = ConnectionDashboardPresentation::make(in);
    EXPECT_EQ(connected.statusText(), "Protected");
    // The copy has a separate word for connected; the status line must use the protected wording
    // and not fall back to that one.
    EXPECT_NE(connected.statusText(), std::string(AppCopy::current().connected));

    // Visibility follows the error state and not the length of its message, so an empty message
    // gives an empty hint that still counts as visible.
    in.state = ConnectionState::error("");
    const auto error = ConnectionDashboardPresentation::make(in);
    EXPECT_EQ(error.hint(), "");
    EXPECT_TRUE(error.statusHintVisible());
}

// A failure that shows while the language changes is told in the new language, however it was made; the tunnel
// host installer's own words stay as they came.
TEST_F(DashboardPresentationTest, AFailuresTextFollowsALanguageChangeWhileItShows)
{
    using Case = VPNControllerError::Case;
    struct Failure {
        const char* name;
        // A function and not a ready state, because the failure has to be made after the starting
        // language is set.
        std::function<ConnectionState()> make;
        Field text;
    };
    const Failure failures[] = {
        {"a thrown controller error",
         [] { return failureState(std::make_exception_ptr(VPNControllerError(Case::networkUnavailable))); },
         &AppCopy::connectionOffline},
        {"a thrown value that is no error", [] { return failureState(std::make_exception_ptr(7)); },
         &AppCopy::connectionIssue},
        {"a controller error's case", [] { return failureState(Case::connectionTimedOut); },
         &AppCopy::connectionTimeoutIssue},
        {"a fixed text", [] { return failureState(&AppCopy::protectionApplyFailed); }, &AppCopy::protectionApplyFailed},
    };
    // Four failures in nine language pairs each, 36 rounds. The pairs of equal languages check
    // that nothing changes when the language does not.
    for (const Failure& failure : failures)
        for (AppLanguage then : allLanguages)
            for (AppLanguage now : allLanguages) {
                SCOPED_TRACE(std::string(failure.name) + " from " + std::string(rawValue(then)) + " to " +
                             std::string(rawValue(now)));
                // The order matters: set the old language, make the failure, read its message,
                // then switch. Made after the switch, the failure would never have held the old
                // text.
                useLanguage(then);
                ConnectionDashboardInputs in;
                in.state = failure.make();
                // The state itself holds plain text in the language it was made in; the hint below
                // is what has to move to the new one.
                EXPECT_EQ(in.state.message, AppCopy::forLanguage(then).*failure.text);
                useLanguage(now);
                // The presentation is made after the switch from a state that was not touched
                // since, so the state must carry enough to find its text again.
                EXPECT_EQ(ConnectionDashboardPresentation::make(in).hint(),
                          std::string(AppCopy::forLanguage(now).*failure.text));
            }

    useLanguage(AppLanguage::english);
    ConnectionDashboardInputs in;
    // Made under English and read under Japanese: the text carried by the error has to come back
    // word for word, with no Japanese replacement.
    in.state = failureState(std::make_exception_ptr(
        TunnelServiceActivationError(TunnelServiceActivationError::Case::didNotStart, "Start the service.")));
    useLanguage(AppLanguage::japanese);
    EXPECT_EQ(ConnectionDashboardPresentation::make(in).hint(), "Start the service.");
}

// Two causes make connecting unavailable, an unusable exit and the store's block. The steps try
// the exit alone, then neither, then the block alone.
TEST_F(DashboardPresentationTest, UnusableEgressCountsOnlyWhileTheStoreDoesNotBlock)
{
    useLanguage(AppLanguage::english);
    ConnectionDashboardInputs in;
    // An available catalogue, so that the result can only come from the two flags changed below.
    in.regionCatalogState = RegionCatalogState::available;
    in.isSelectedEgressUsable = false;
    EXPECT_TRUE(ConnectionDashboardPresentation::make(in).connectionUnavailable);
    in.isSelectedEgressUsable = true;
    EXPECT_FALSE(ConnectionDashboardPresentation::make(in).connectionUnavailable);
    in.isConnectionActionBlocked = true;
    EXPECT_TRUE(ConnectionDashboardPresentation::make(in).connectionUnavailable);
}

TEST_F(DashboardPresentationTest, ClaimsNeedTheDocumentTheEvidenceAndNoBlock)
{
    // Each step takes away one obstacle: first no document, then a document without evidence, then
    // evidence that is blocked, and last evidence that is open.
    EXPECT_FALSE(claimAvailable(std::nullopt, &CustomerClaimEvidence::restrictedNetwork));
    EXPECT_FALSE(claimAvailable(CustomerExperience{}, &CustomerClaimEvidence::restrictedNetwork));
    // One claim blocked and the other open in the same document shows that the member pointer
    // picks the claim and that a block does not spread.
    const auto experience = experienceWithClaims(true, false);
    EXPECT_FALSE(claimAvailable(experience, &CustomerClaimEvidence::restrictedNetwork));
    EXPECT_TRUE(claimAvailable(experience, &CustomerClaimEvidence::noLogPosture));
}

TEST_F(DashboardPresentationTest, LocationFollowsTheActiveRegionInThePlaceNameLanguage)
{
    ConnectionDashboardInputs in;
    in.selectedRegion = region(VPNRegionCode::tokyo, "JP");
    // The active region wins over the selected one while it is set. Its country code is in lower
    // case on purpose of the check: the country's name must be found all the same.
    in.activeRegion = region(VPNRegionCode::losAngeles, "us");
    const std::pair<AppLanguage, const char*> expected[] = {
        {AppLanguage::english, "Los Angeles, United States"},
        {AppLanguage::simplifiedChinese, "洛杉矶, 美国"},
        {AppLanguage::japanese, "ロサンゼルス, アメリカ合衆国"},
    };
    for (const auto& [language, text] : expected) {
        useLanguage(language);
        EXPECT_EQ(ConnectionDashboardPresentation::make(in).location(), text);
    }
    // Without an active region the line falls back to the selected one, here Tokyo.
    in.activeRegion.reset();
    useLanguage(AppLanguage::english);
    EXPECT_EQ(ConnectionDashboardPresentation::make(in).location(), "Tokyo, Japan");
    // A code the locale data does not know is shown as it is, upper-cased.
    in.selectedRegion.countryCode = "xx";
    EXPECT_EQ(ConnectionDashboardPresentation::make(in).location(), "Tokyo, XX");
}

TEST_F(DashboardPresentationTest, PausedTimeUsesTheShortStyleOfTheLanguage)
{
    const Date at = Date::fromUnixSeconds(1'800'000'000);
    // The tag each app language must format with. The time has to follow the app's language and
    // not the locale of the machine that runs the test.
    const std::pair<AppLanguage, const char*> tags[] = {
        {AppLanguage::simplifiedChinese, "zh-Hans"}, {AppLanguage::english, "en"}, {AppLanguage::japanese, "ja"}};
    for (const auto& [language, tag] : tags) {
        useLanguage(language);
        EXPECT_EQ(pausedUntilTimeText(at), text::shortTime(at, tag));
    }
}

} // namespace
} // namespace korvel
