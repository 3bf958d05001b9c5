/*
 * Checks which saved tunnel profiles the account clean-up counts as the tunnel host's own: those
 * whose provider bundle identifier equals the host's exactly. One table of near-miss identifiers
 * feeds all three tests. The first asks isOwnedTunnelManager about unsaved managers, one by one.
 * The other two save profiles through the service, run the deletion or the account switch, and
 * compare what is stored before and after. Those two share a helper that takes the flow as a
 * callable and compares nothing unless it returns true.
 */
#include "tests/app/vpn/AccountLifecycleTestSupport.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::platform;

namespace {

const std::string hostBundle = SharedIdentifiers::tunnelExtensionBundleIdentifier;

// Provider identifiers close to the tunnel host's that still name another provider, or none.
struct Lookalike {
    const char* name;
    std::optional<std::string> bundle;
};
// The entries defeat different loose comparisons: the longer one has the host's identifier as a
// prefix, the shorter one is a prefix of it, and the third keeps its length and all but the first
// character.
const Lookalike lookalikes[] = {
    {"longer", hostBundle + ".helper"},
    {"shorter", hostBundle.substr(0, hostBundle.size() - 1)},
    {"other case", std::string("X") + hostBundle.substr(1)},
    {"no identifier", std::nullopt},
};

class AccountTunnelCleanupTest : public AccountLifecycleTest {
protected:
    // Each lookalike saved with on-demand on, as the tunnel host's own profiles are.
    void installLookalikes()
    {
        for (const auto& lookalike : lookalikes) {
            auto made = service->makeManager();
            // The name stored as tunnelConfig is the key under which storedProfiles() is searched
            // later, so the names in the table must stay distinct.
            made->protocolConfiguration =
                TunnelProviderProtocol(lookalike.bundle, JsonValue{{"tunnelConfig", lookalike.name}});
            made->isEnabled = true;
            made->isOnDemandEnabled = true;
            made->onDemandRules = std::vector<OnDemandRule>{OnDemandRule::connect()};
            runUntilDone(service->saveToPreferences(made));
        }
    }

    // After the flow only the tunnel host's profile is gone; every lookalike is stored as it was.
    void expectOnlyTheHostsProfileTaken(const std::function<bool()>& flow)
    {
        ownedTunnel("host");
        installLookalikes();
        // Taken after all profiles are saved. The size check stops the test if one was not stored
        // or two share a key.
        const auto before = storedProfiles();
        ASSERT_EQ(before.size(), std::size(lookalikes) + 1);

        ASSERT_TRUE(flow());
        auto after = storedProfiles();
        EXPECT_FALSE(after.contains("host"));
        for (const auto& lookalike : lookalikes) {
            SCOPED_TRACE(lookalike.name);
            ASSERT_TRUE(after.contains(lookalike.name));
            EXPECT_EQ(after.at(lookalike.name), before.at(lookalike.name));
        }
    }
};

TEST_F(AccountTunnelCleanupTest, OnlyAProfileNamingTheHostExactlyIsTheHosts)
{
    auto& tunnels = controller->accountTunnelCleanup();
    auto withoutProtocol = service->makeManager();
    // With no protocol configuration there is no identifier to compare, and the answer must be
    // false.
    withoutProtocol->protocolConfiguration.reset();
    EXPECT_FALSE(tunnels.isOwnedTunnelManager(*withoutProtocol));

    auto host = service->makeManager();
    host->protocolConfiguration.emplace(hostBundle, std::nullopt);
    EXPECT_TRUE(tunnels.isOwnedTunnelManager(*host));
    for (const auto& lookalike : lookalikes) {
        auto profile = service->makeManager();
        profile->protocolConfiguration.emplace(lookalike.bundle, std::nullopt);
        EXPECT_FALSE(tunnels.isOwnedTunnelManager(*profile)) << lookalike.name;
    }
}

TEST_F(AccountTunnelCleanupTest, TheDeletionTakesOnlyTheHostsProfile)
{
    expectOnlyTheHostsProfileTaken([&] {
        auto& tunnels = controller->accountTunnelCleanup();
        // A failed stop ends the flow before the erase and fails the helper's assertion.
        if (!runVirtual(tunnels.stopTunnelForAccountLifecycle()))
            return false;
        runVirtual(tunnels.eraseAccountLifecycleTunnelState());
        return true;
    });
}

TEST_F(AccountTunnelCleanupTest, TheSwitchTakesOnlyTheHostsProfile)
{
    expectOnlyTheHostsProfileTaken([&] {
        auto& tunnels = controller->accountTunnelCleanup();
        const auto cleanup = runVirtual(tunnels.prepareAccountSwitchTunnels());
        // The reset needs the value the preparation returned, which fixes the order of the two
        // calls.
        return runVirtual(tunnels.resetLocalTunnelState(cleanup));
    });
}

} // namespace
