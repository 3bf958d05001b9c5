#include "app/store/KorvelVPNStore.h"
#include "app/views/dashboard/ConnectionHeroChrome.h"
#include "tests/e2e/WindowJourney.h"
#include "tests/testsupport/KorvelVPNStoreTestAccess.h"
#include "tools/world/FarSide.h"

#include <QLabel>
#include <QLineEdit>
#include <QTextEdit>

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectionState::Kind;

// In English, with what the first computer's window showed in its recovery kit (its account ID and recovery key): a
// second computer of the same world types both into its account page's sign-in, is told the account is back
// and connects on that account. The service ended the first computer's session with that sign-in. At its next start the
// first computer finds its session refused, registers itself again on the same account (no replacement account is
// made) and connects on it.
TEST_F(WindowJourneyTest, ASecondComputerSignsInWithTheRecoveryKitAndTheFirstRegistersAgainOnItsAccount)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(launch("en"));
    ASSERT_TRUE(waitFor([&] { return primaryActionTitle() == "Connect"; }, 60s)) << primaryActionTitle();
    auto& accounts = *world->accounts();
    ASSERT_EQ(accounts.accountCount(), 1u);

    // The first computer's account page shows the new account's recovery kit; the person reveals both values, notes
    // them down and says they are saved.
    clickTab(AppTab::settings);
    ASSERT_NO_FATAL_FAILURE(click("settings-section-account"));
    ASSERT_TRUE(waitFor([&] {
        auto* card = find("recovery-details");
        return card && card->isVisible();
    })) << "no recovery kit on the new account's page";
    ASSERT_NO_FATAL_FAILURE(click("recovery-reveal-support-code"));
    const std::string accountId = find<QTextEdit>("recovery-value-support-code")->toPlainText().toStdString();
    ASSERT_NO_FATAL_FAILURE(click("recovery-reveal-recovery-key"));
    const std::string recoveryKey = find<QTextEdit>("recovery-value-recovery-key")->toPlainText().toStdString();
    ASSERT_FALSE(accountId.empty() || recoveryKey.empty());
    ASSERT_NO_FATAL_FAILURE(click("recovery-saved"));
    ASSERT_NO_FATAL_FAILURE(click("recovery-done"));
    ASSERT_TRUE(waitFor([&] {
        auto* card = find("recovery-details");
        return !card || !card->isVisible();
    })) << "the kit stayed after it was confirmed";
    clickTab(AppTab::connect);
    // What the window showed is what the service keeps for that account.
    ASSERT_EQ(accounts.accounts().at(0).accountId, accountId);
    ASSERT_EQ(accounts.recoveryKey(accountId), recoveryKey);
    KorvelVPNStore* store = runtime->store().applicationStore();
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(store->accountId.get(), accountId);
    const std::string firstSession = credentialsOf(*store).sessionToken.value_or("");
    ASSERT_FALSE(firstSession.empty());
    ASSERT_EQ(accounts.liveSessionCount(accountId), 1u);

    // The second computer: its first start makes an account of its own, as every first start does.
    ASSERT_NO_FATAL_FAILURE(startOnMac("second-mac"));
    ASSERT_TRUE(waitFor([&] { return primaryActionTitle() == "Connect"; }, 60s)) << primaryActionTitle();
    ASSERT_EQ(accounts.accountCount(), 2u);
    store = runtime->store().applicationStore();
    const auto ownAccount = store->accountId.get();
    ASSERT_TRUE(ownAccount && *ownAccount != accountId);

    clickTab(AppTab::settings);
    ASSERT_NO_FATAL_FAILURE(click("settings-section-account"));
    ASSERT_NO_FATAL_FAILURE(type("sign-in-account-id", accountId));
    ASSERT_NO_FATAL_FAILURE(type("sign-in-recovery-key", recoveryKey));
    EXPECT_EQ(find<QLineEdit>("sign-in-account-id")->text().toStdString(), accountId);
    EXPECT_EQ(find<QLineEdit>("sign-in-recovery-key")->echoMode(), QLineEdit::Password);
    ASSERT_NO_FATAL_FAILURE(click("sign-in"));

    const auto statusLine = [&] {
        auto* status = find<ConnectionSymbolLabel>("account-continuity-status");
        return status ? status->textLabel()->text().toStdString() : std::string();
    };
    ASSERT_TRUE(
        waitFor([&] { return statusLine() == "Your original account is back. Reconnect when you’re ready."; }, 60s))
        << statusLine();
    EXPECT_EQ(store->accountId.get(), accountId);
    EXPECT_FALSE(store->isAccountRestoreInFlight.get());
    EXPECT_FALSE(store->requiresAccountSwitchResolution());
    const std::string secondSession = credentialsOf(*store).sessionToken.value_or("");
    EXPECT_NE(secondSession, firstSession);
    // The sign-in ended the account's other session at the service: the second computer's is its only one.
    EXPECT_EQ(accounts.liveSessionCount(accountId), 1u);
    ASSERT_EQ(world->service().requests("POST", "/v1/accounts/restore").size(), 1u);

    // The second computer connects on the account it signed in to, and leaves the tunnel host free again.
    clickTab(AppTab::connect);
    ASSERT_TRUE(waitFor([&] { return primaryActionTitle() == "Connect"; }, 60s)) << primaryActionTitle();
    ASSERT_NO_FATAL_FAILURE(connectFromDashboard());
    auto leases = world->tunnels().leases();
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_EQ(leases[0].accountId, accountId);
    EXPECT_TRUE(world::udpEchoOnce(innerHost, 7, "from the second computer"));
    ASSERT_NO_FATAL_FAILURE(click("connection-primary-action"));
    ASSERT_TRUE(waitFor([&] { return settledIn(Kind::disconnected); }, 60s)) << heroStatus();
    ASSERT_TRUE(waitFor([&] { return world->tunnels().lease(leases[0].sessionId)->revoked; }, 30s));

    // The first computer starts again. Its bootstrap's entitlement request with the ended session is refused; it drops
    // that session and registers again on its own account.
    const auto requestsBefore = world->service().requests().size();
    ASSERT_NO_FATAL_FAILURE(startOnMac("app"));
    store = runtime->store().applicationStore();
    ASSERT_TRUE(waitFor(
        [&] {
            const auto session = credentialsOf(*store).sessionToken;
            return session && *session != firstSession && !store->isLoading.get();
        },
        60s))
        << "the first computer kept its ended session";
    ASSERT_TRUE(waitFor([&] { return primaryActionTitle() == "Connect"; }, 60s)) << primaryActionTitle();
    EXPECT_EQ(store->accountId.get(), accountId);
    EXPECT_NE(credentialsOf(*store).sessionToken, secondSession);
    EXPECT_FALSE(store->message.get()) << *store->message.get();
    EXPECT_FALSE(store->bootstrapErrorMessage.get()) << *store->bootstrapErrorMessage.get();
    const auto requests = world->service().requests();
    bool refusedOldSession = false;
    for (std::size_t i = requestsBefore; i < requests.size(); ++i)
        if (requests[i].path == "/v1/accounts/" + accountId + "/entitlement" &&
            requests[i].header("X-Korvel-Session-Token") == firstSession)
            refusedOldSession = true;
    EXPECT_TRUE(refusedOldSession) << "the first computer never asked with its ended session";
    EXPECT_EQ(accounts.accountCount(), 2u) << "a replacement account was made";
    EXPECT_EQ(accounts.liveSessionCount(accountId), 2u);

    ASSERT_NO_FATAL_FAILURE(connectFromDashboard());
    leases = world->tunnels().leases();
    ASSERT_EQ(leases.size(), 2u);
    EXPECT_EQ(leases[1].accountId, accountId);
    EXPECT_TRUE(world::udpEchoOnce(innerHost, 7, "from the first computer again"));
}

} // namespace
} // namespace korvel::e2e
