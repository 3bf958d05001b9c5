#include "app/referral/PendingReferral.h"
#include "tests/e2e/WindowJourney.h"

#include <QLineEdit>

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;

// In Simplified Chinese: an invitation link handed to the application at launch opens the referral centre over the
// window with the link's code filled in; claiming it records the attribution for the account the first launch
// made, and the pending code is gone.
TEST_F(WindowJourneyTest, AnInvitationLinkAtLaunchIsClaimedForTheNewAccount)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(launch("zh-Hans"));
    ASSERT_TRUE(waitFor([&] { return primaryActionTitle() == "连接"; }, 60s)) << primaryActionTitle();
    ASSERT_EQ(world->accounts()->accountCount(), 1u);
    auto& referrals = *world->referrals();

    app->handleArguments({QStringLiteral("https://korvelvpn.com/r/friend7")});
    QLineEdit* code = nullptr;
    ASSERT_TRUE(waitFor([&] { return (code = find<QLineEdit>("referral-code-input")) != nullptr; }))
        << "the referral centre did not open";
    EXPECT_NE(find("referral-sheet"), nullptr);
    EXPECT_EQ(code->text(), "FRIEND7");
    ASSERT_NO_FATAL_FAILURE(click("referral-claim-code"));
    ASSERT_TRUE(waitFor([&] { return referrals.attribution().has_value(); })) << "no claim reached the service";
    EXPECT_EQ(referrals.attribution(), "FRIEND7");
    const auto claims = referrals.posted("/v1/attributions/claim");
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].value("accountId", std::string()), world->accounts()->accounts().at(0).accountId);
    EXPECT_TRUE(waitFor([&] { return !pendingReferralCode().has_value(); }));
}

} // namespace
} // namespace korvel::e2e
