/*
 * Pins the texts that belong to a controller error: the fixed English message each case carries,
 * and the text in the person's language that the interface shows instead. The first test walks a
 * table in enum order and also checks equality and hashing. The second sends errors through
 * customerFacingErrorMessage in three languages and expects the field of AppCopy named in each
 * row. A few English texts are compared word for word at the end, because the rows alone would not
 * notice a changed wording.
 */
#include "app/copy/AppCopy.h"
#include "app/vpn/CustomerFacingErrorMessage.h"
#include "app/vpn/VPNControllerError.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>
#include <unordered_set>

namespace korvel {
namespace {

using C = VPNControllerError::Case;

// The position of a row matters as much as its content, because the test compares the row's index
// with the numeric value of its case.
struct MessageCase {
    C kind;
    const char* message;
};

// Declaration order; failure classification reads these exact texts, so none may drift.
const MessageCase messageCases[] = {
    {C::deviceSessionMissing, "Open korvelVPN once more, then connect again."},
    {C::networkUnavailable, "No internet connection is available yet."},
    {C::noReachableRegion, "No available location could finish connecting."},
    {C::connectionInterrupted, "The connection was interrupted before it finished."},
    {C::connectionTimedOut, "The connection timed out before protection became active."},
    {C::configurationUnavailable, "The protection settings could not be verified after saving."},
    {C::installedConfigurationStale, "The installed protection profile is no longer valid."},
    {C::onDemandSuppressionFailed, "Automatic reconnect could not be disabled safely. Try again."},
    {C::runtimePolicyRejected, "This connection could not start with the required protection."},
    {C::runtimeDiagnosticsUnavailable, "Connection details are not available yet."},
    {C::dataPlaneAuthenticationFailed, "The secure data path could not be verified."},
};

TEST(VPNControllerError, EachCaseHasItsFixedMessageAndComparesByCase)
{
    std::unordered_set<VPNControllerError> distinct;
    // A case inserted into the enum or moved within it shifts the values and fails here. For
    // example, networkUnavailable is the second row and so must have the value 1. A new case needs
    // a row at the same position.
    for (int i = 0; i < static_cast<int>(std::size(messageCases)); ++i) {
        const auto& [kind, message] = messageCases[i];
        EXPECT_EQ(static_cast<int>(kind), i) << message;
        const VPNControllerError error(kind);
        EXPECT_EQ(error.errorDescription(), message);
        // Compares the characters, since what() gives a plain pointer and comparing pointers would
        // say nothing about the text.
        EXPECT_STREQ(error.what(), message);
        // A second object of the same case shows that equality and hash depend on the case and not
        // on the object.
        const VPNControllerError same(kind);
        EXPECT_EQ(error, same);
        // The hash set below relies on this: equal errors with different hashes could both end up
        // in it.
        EXPECT_EQ(std::hash<VPNControllerError>()(error), std::hash<VPNControllerError>()(same));
        // Both equal errors are inserted for each case, 22 insertions for the 11 rows. The set
        // must end with 11 entries: more would mean that equal errors differ, fewer that two cases
        // are taken for one.
        distinct.insert(error);
        distinct.insert(same);
    }
    EXPECT_EQ(distinct.size(), std::size(messageCases)) << "different cases compare unequal";
}

// The texts the error mapping reads, taken from one language's copy. The copy has no plan hint text yet, so it
// is stood in for here; the controller's errors never map to it.
struct MappedCopy {
    // These are views that own nothing, so the text behind them has to outlive this object.
    std::string_view connectionIssue;
    std::string_view connectionOffline;
    std::string_view connectionCapacityIssue;
    std::string_view connectionTimeoutIssue;
    std::string_view connectionProfileRefreshRequired;
    std::string_view connectionNetworkLockUnavailable;
    std::string_view connectionTunnelOfAnotherUser;
    std::string_view connectionCoreChanged;
    std::string_view connectionTunnelDidNotStart;
    // Set here because the constructor does not touch it. The value is unlike the expected texts,
    // so an error that mapped to it by mistake would fail its row.
    std::string_view accessNeedsPlanHint = "plan hint";

    explicit MappedCopy(const AppCopy& copy)
        : connectionIssue(copy.connectionIssue), connectionOffline(copy.connectionOffline),
          connectionCapacityIssue(copy.connectionCapacityIssue), connectionTimeoutIssue(copy.connectionTimeoutIssue),
          connectionProfileRefreshRequired(copy.connectionProfileRefreshRequired),
          connectionNetworkLockUnavailable(copy.connectionNetworkLockUnavailable),
          connectionTunnelOfAnotherUser(copy.connectionTunnelOfAnotherUser),
          connectionCoreChanged(copy.connectionCoreChanged),
          connectionTunnelDidNotStart(copy.connectionTunnelDidNotStart)
    {
    }
};

// The interface never shows the fixed messages: it picks a text of the current language's copy.
TEST(VPNControllerError, InterfaceTextComesFromTheCopyOfEachLanguage)
{
    using Field = std::string_view AppCopy::*;
    // The field is a pointer to a member, so a row names a text without fixing its language.
    // Applied to a copy with copy.*field, it gives that text in the copy's language.
    struct Row {
        C kind;
        Field field;
    };
    // Only the first three cases have a text of their own. The others share the general connection
    // text, so a case that gains its own text needs its row changed here.
    const Row rows[] = {
        {C::networkUnavailable, &AppCopy::connectionOffline},
        {C::connectionTimedOut, &AppCopy::connectionTimeoutIssue},
        {C::installedConfigurationStale, &AppCopy::connectionProfileRefreshRequired},
        {C::deviceSessionMissing, &AppCopy::connectionIssue},
        {C::noReachableRegion, &AppCopy::connectionIssue},
        {C::connectionInterrupted, &AppCopy::connectionIssue},
        {C::configurationUnavailable, &AppCopy::connectionIssue},
        {C::onDemandSuppressionFailed, &AppCopy::connectionIssue},
        {C::runtimePolicyRejected, &AppCopy::connectionIssue},
        {C::runtimeDiagnosticsUnavailable, &AppCopy::connectionIssue},
        {C::dataPlaneAuthenticationFailed, &AppCopy::connectionIssue},
    };
    for (AppLanguage language : {AppLanguage::simplifiedChinese, AppLanguage::english, AppLanguage::japanese}) {
        const AppCopy& copy = AppCopy::forLanguage(language);
        for (const auto& [kind, field] : rows) {
            // The temporary MappedCopy lives to the end of the whole expression, which covers the
            // comparison.
            EXPECT_EQ(customerFacingErrorMessage(VPNControllerError(kind), MappedCopy(copy)), copy.*field)
                << rawValue(language) << " case " << static_cast<int>(kind);
        }
    }
    // The tunnel host's refusals: its own words are English and technical, the person reads the copy's.
    using H = platform::VPNConnectionError::Case;
    // These errors come from the tunnel host and have a different type from the controller's
    // errors, yet they go through the same mapping function.
    const std::pair<H, Field> refusals[] = {
        {H::killSwitchUnavailable, &AppCopy::connectionNetworkLockUnavailable},
        {H::notPermitted, &AppCopy::connectionTunnelOfAnotherUser},
        {H::coreChanged, &AppCopy::connectionCoreChanged},
        {H::providerFailed, &AppCopy::connectionTunnelDidNotStart},
    };
    for (AppLanguage language : {AppLanguage::simplifiedChinese, AppLanguage::english, AppLanguage::japanese}) {
        const AppCopy& copy = AppCopy::forLanguage(language);
        for (const auto& [kind, field] : refusals)
            EXPECT_EQ(customerFacingErrorMessage(platform::VPNConnectionError(kind, "host detail"), MappedCopy(copy)),
                      copy.*field)
                << rawValue(language) << " host case " << static_cast<int>(kind);
    }
    const AppCopy& english = AppCopy::forLanguage(AppLanguage::english);
    // The rows above compare the copy with itself and would pass with any wording. These literals
    // make a changed English text show up.
    EXPECT_EQ(english.connectionOffline, "You appear to be offline. Reconnect to the internet and try again.");
    EXPECT_EQ(english.connectionTimeoutIssue, "The connection timed out. Try again or choose another location.");
    EXPECT_EQ(english.connectionProfileRefreshRequired,
              "The previous protection profile is no longer valid, so automatic reconnect was stopped. Click Connect "
              "to refresh it.");
    EXPECT_EQ(english.connectionIssue,
              "This connection needs another try. Retry, switch location, or send connection details.");
}

} // namespace
} // namespace korvel
