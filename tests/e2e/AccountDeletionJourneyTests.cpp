#include "tests/e2e/EndToEndFixture.h"
#include "tests/e2e/LeaseTraces.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include "platform/text/Text.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentityStore.h"
#include "shared/tunnel/TunnelLeaseJournalStore.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectionState::Kind;

// The erase as a task with a value, which the fixture's run() waits for.
Task<bool> erase(VPNController& controller)
{
    co_await controller.accountTunnelCleanup().eraseAccountLifecycleTunnelState();
    co_return true;
}

// The account is deleted while the tunnel carries traffic, with the controller's deletion steps in the order the
// account flow runs them around the service's deletion: claim and stop, erase, give the tunnel back. Afterwards
// the tunnel is down and its profile gone from the tunnel host, the machine is as it was, no lease record or
// device key of the account is left in the application's keychain or the host's (the host's per-session copy
// goes through a purge message to the stopped tunnel), the lease has ended at the service and its key is off
// the node, and the controller shows disconnected.
TEST_F(EndToEndTest, DeletingTheAccountWhileConnectedLeavesNoTunnelLeaseOrKeyAnywhere)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(buildWorld());
    const auto before = machineState();
    const auto appKeychain = folder->path() / "app" / "keychain";
    const auto hostKeychain = folder->path() / "world" / "host" / "keychain";
    const auto hostProfiles = folder->path() / "world" / "host" / "vpn-profiles.json";

    ASSERT_NO_FATAL_FAILURE(connectAndWait());
    EXPECT_TRUE(udpEchoOnce(innerHost, 7, "before the deletion"));
    EXPECT_EQ(tokyo->lastEchoSource(), clientAddress);

    const auto leases = tunnelService->leases();
    ASSERT_EQ(leases.size(), 1u);
    const auto active = testAccess(*controller).leases().journal().load(TunnelLeaseJournalSlot::active());
    ASSERT_TRUE(active.has_value());
    ASSERT_EQ(active->tunnelSessionId, leases[0].sessionId);
    LeaseTraces traces{leases[0].sessionId, active->journalId, leases[0].clientPublicKey, {}};
    ASSERT_NO_THROW(traces.privateKey =
                        ReviewSafeWireGuardIdentityStore::shared().load(leases[0].clientPublicKey).privateKeyData);
    ASSERT_EQ(traces.privateKey.size(), 32u);
    // Both keychains hold the lease and the key while the tunnel runs, so the checks below can see them go.
    ASSERT_GE(leaseItems(appKeychain, traces).size(), 2u) << listed(leaseItems(appKeychain, traces));
    ASSERT_GE(leaseItems(hostKeychain, traces).size(), 2u) << listed(leaseItems(hostKeychain, traces));
    // The host keeps the tunnel's profile, which names the device's key.
    std::vector<std::shared_ptr<platform::VPNManager>> installed;
    ASSERT_NO_THROW(installed = installedProfiles());
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_TRUE(controller->accountTunnelCleanup().isOwnedTunnelManager(*installed.front()));
    ASSERT_TRUE(mentions(korvel::testing::readTextFile(hostProfiles), leases[0].clientPublicKey))
        << korvel::testing::readTextFile(hostProfiles);
    takeStates();

    // The deletion as the account flow runs it: the tunnel claimed and stopped, the account deleted at the
    // service, the tunnel state erased, the tunnel given back.
    bool stopped = false;
    ASSERT_NO_THROW(stopped = run(controller->accountTunnelCleanup().stopTunnelForAccountLifecycle()));
    ASSERT_TRUE(stopped) << hostLog();
    EXPECT_EQ(controller->accountLifecycleTunnelOwner(), AccountLifecycleTunnelOwner::accountDeletion);
    const AccountAccessContext account{accountId, std::string(deviceId), std::string(sessionToken), std::nullopt};
    AccountDeletionResponse deletion;
    ASSERT_NO_THROW(deletion = run(client->deleteAccount(account, UUID::random())));
    EXPECT_TRUE(deletion.deleted);
    EXPECT_EQ(api->requests("DELETE", std::string("/v1/accounts/") + accountId).size(), 1u);
    EXPECT_NO_THROW(run(erase(*controller))) << hostLog();
    controller->accountTunnelCleanup().endAccountDeletionTunnelOwnership();
    EXPECT_FALSE(controller->accountLifecycleTunnelOwner().has_value());

    // No profile of ours is left with the tunnel host, and the host has none in its store either.
    ASSERT_NO_THROW(installed = installedProfiles());
    EXPECT_TRUE(installed.empty()) << installed.size() << " profiles left";
    for (const auto& trace : {leases[0].sessionId, leases[0].clientPublicKey, text::base64Encode(traces.privateKey)})
        EXPECT_FALSE(mentions(korvel::testing::readTextFile(hostProfiles), trace))
            << korvel::testing::readTextFile(hostProfiles);
    // Routes, rules, links, addresses, the resolver file and nftables are as before the connect.
    ASSERT_TRUE(waitFor([&] { return machineState() == before; }, 10s)) << "before:\n"
                                                                        << before << "\nafter:\n"
                                                                        << machineState();
    EXPECT_FALSE(mentions(nftRuleset(), "korvel"));
    EXPECT_TRUE(mentions(routeTo(innerHost), "dev kvphys0")) << routeTo(innerHost);

    // Nothing of the lease or the device key in either keychain.
    EXPECT_EQ(leaseItems(appKeychain, traces), std::vector<std::string>{}) << listed(leaseItems(appKeychain, traces));
    EXPECT_EQ(leaseItems(hostKeychain, traces), std::vector<std::string>{}) << listed(leaseItems(hostKeychain, traces));
    EXPECT_TRUE(testAccess(*controller).leases().journal().accountLifecycleSnapshot().isEmpty());

    // The controller revokes nothing itself for a deletion: the lease ends at the service with the account, which
    // takes the device's key off the node.
    EXPECT_TRUE(waitFor([&] { return tunnelService->lease(leases[0].sessionId)->revoked; }, 30s));
    EXPECT_TRUE(tokyo->clients().empty());
    EXPECT_EQ(tunnelService->leases().size(), 1u) << "nothing issued after the deletion";

    // The controller shows the tunnel down, and nothing brings it back.
    EXPECT_EQ(controller->state().kind, Kind::disconnected);
    const auto kinds = takeStates();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::connected), 0);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::error), 0);
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back().state.kind, Kind::disconnected);
}

} // namespace
} // namespace korvel::e2e
