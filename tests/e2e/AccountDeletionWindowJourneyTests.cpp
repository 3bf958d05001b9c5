#include "app/style/PremiumButton.h"
#include "app/views/sheets/DataUseDisclosureSheetView.h"
#include "app/vpn/VPNController.h"
#include "shared/credentials/AccountDeletionAppStoreRefundAction.h"
#include "tests/e2e/LeaseTraces.h"
#include "tests/e2e/WindowJourney.h"
#include "tests/testsupport/VPNControllerTestAccess.h"
#include "tools/world/FarSide.h"

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectionState::Kind;

// In Simplified Chinese, while the tunnel carries traffic: the settings tab's account page deletes the account
// through its confirmation sheet. The tunnel goes down and the machine is as before, the lease has ended at the
// service, neither keychain keeps a record or key of it, the service no longer knows the account, and the page
// offers the refund the service answered with. The replacement account the application moved to connects again.
TEST_F(WindowJourneyTest, DeletingTheAccountWhileConnectedLeavesNothingAndTheReplacementConnects)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(launch("zh-Hans"));
    const auto before = machineState();
    ASSERT_TRUE(waitFor([&] { return primaryActionTitle() == "连接"; }, 60s)) << primaryActionTitle();
    auto& accounts = *world->accounts();
    const std::string deleted = accounts.accounts().at(0).accountId;
    const JsonValue refund{{"provider", "app_store"},
                           {"action", "request_refund"},
                           {"url", AccountDeletionAppStoreRefundAction::reportAProblemURLString},
                           {"receiptReferences", {"dip-refund:" + std::string(64, 'c')}}};
    accounts.setDeletionRefundAction(refund);

    ASSERT_NO_FATAL_FAILURE(connectFromDashboard());
    const auto leases = world->tunnels().leases();
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_TRUE(world::udpEchoOnce(innerHost, 7, "before the deletion"));
    auto& vpn = runtime->vpn();
    const auto active = testAccess(vpn).leases().journal().load(TunnelLeaseJournalSlot::active());
    ASSERT_TRUE(active.has_value());
    LeaseTraces traces{leases[0].sessionId, active->journalId, leases[0].clientPublicKey, {}};
    ASSERT_NO_THROW(traces.privateKey =
                        ReviewSafeWireGuardIdentityStore::shared().load(leases[0].clientPublicKey).privateKeyData);
    const auto appKeychain = folder->path() / "app" / "keychain";
    const auto hostKeychain = folder->path() / "world" / "host" / "keychain";
    // Both keychains hold the lease and the key while the tunnel runs, so the checks below can see them go.
    ASSERT_GE(leaseItems(appKeychain, traces).size(), 2u) << listed(leaseItems(appKeychain, traces));
    ASSERT_GE(leaseItems(hostKeychain, traces).size(), 2u) << listed(leaseItems(hostKeychain, traces));

    clickTab(AppTab::settings);
    ASSERT_NO_FATAL_FAILURE(click("settings-section-account"));
    ASSERT_NO_FATAL_FAILURE(click("accountPrivacy.deleteAccount"));
    ASSERT_NO_FATAL_FAILURE(click("premiumConfirmationSheet.confirm"));

    ASSERT_TRUE(waitFor([&] { return !accounts.hasAccount(deleted); })) << "the service still knows the account";
    // The sheet closes once the deletion has finished.
    ASSERT_TRUE(waitFor([&] { return find("premiumConfirmationSheet") == nullptr; }, 60s))
        << "the confirmation sheet stayed open";
    ASSERT_TRUE(waitFor([&] { return find("accountPrivacy.requestRefund") != nullptr; }, 60s))
        << "the account page offers no refund";
    EXPECT_NE(find("accountPrivacy.refundCompleted"), nullptr);
    ASSERT_TRUE(waitFor([&] { return settledIn(Kind::disconnected); }, 60s));
    ASSERT_TRUE(waitFor([&] { return world->tunnels().lease(leases[0].sessionId)->revoked; }, 30s));
    EXPECT_TRUE(world->exit("tokyo")->clients().empty());
    ASSERT_TRUE(waitFor([&] { return machineState() == before; }, 10s)) << "before:\n"
                                                                        << before << "\nafter:\n"
                                                                        << machineState();
    EXPECT_EQ(leaseItems(appKeychain, traces), std::vector<std::string>{}) << listed(leaseItems(appKeychain, traces));
    EXPECT_EQ(leaseItems(hostKeychain, traces), std::vector<std::string>{}) << listed(leaseItems(hostKeychain, traces));

    // The replacement account: made by the service, and the dashboard's button connects with it.
    std::string replacement;
    ASSERT_TRUE(waitFor(
        [&] {
            for (const auto& account : accounts.accounts())
                if (account.accountId != deleted)
                    replacement = account.accountId;
            return !replacement.empty();
        },
        60s))
        << "no replacement account";
    EXPECT_EQ(accounts.accountCount(), 1u);
    // The deletion reset the application's preferences, the restricted-network boost among them; the
    // reconnect runs on this build's default.
    EXPECT_FALSE(defaults->object(preferences::restrictedNetworkBoost.key).has_value());
    clickTab(AppTab::connect);
    ASSERT_TRUE(waitFor([&] { return primaryActionTitle() == "连接"; }, 60s)) << primaryActionTitle();
    ASSERT_NO_FATAL_FAILURE(click("connection-primary-action"));
    // The deletion took the disclosure's answer with the account's other state; it is asked again if so.
    ASSERT_TRUE(waitFor(
        [&] {
            if (auto* disclosure = shownDisclosure())
                disclosure->acceptButton()->click();
            return connectionKind() == Kind::connected;
        },
        90s))
        << heroStatus();
    const auto after = world->tunnels().leases();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].accountId, replacement);
    EXPECT_TRUE(world::udpEchoOnce(innerHost, 7, "with the replacement account"));
    EXPECT_EQ(world->exit("tokyo")->lastEchoSource(), after[1].clientAddress);
}

} // namespace
} // namespace korvel::e2e
