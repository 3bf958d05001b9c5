#include "shared/api/APIBuildSettings.h"
#include "shared/api/APIEndpointManifestTrust.h"
#include "shared/api/APIEndpointManifestVerifier.h"
#include "shared/api/LiveAPIClient.h"
#include "tests/e2e/WindowJourney.h"
#include "tests/shared/api/ManifestTestSupport.h"

#include <algorithm>
#include <ctime>

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectionState::Kind;

// In English: connected from the dashboard on a lease issued inside its renewal window, the tunnel host renews it
// at the service's host name while datagrams keep going through the tunnel and the window keeps showing
// "Protected"; the dashboard's disconnect then revokes the lease, and the application asks for the signed receipt
// of that revocation.
TEST_F(WindowJourneyTest, ALeaseIsRenewedWhileTrafficFlowsThenRevokedWithItsReceipt)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    const test::ManifestSigner manifestSigner;
    serviceByName = true;
    extraBundleInfo =
        JsonValue{{APIEndpointManifestTrust::publicKeyInfoKey, manifestSigner.publicKeyBase64()},
                  {APIEndpointManifestTrust::auditedDomainsInfoKey, JsonValue::array({"korvel-e2e.net"})}};
    ASSERT_NO_FATAL_FAILURE(launch("en"));
    ASSERT_TRUE(waitFor([&] { return primaryActionTitle() == "Connect"; }, 60s)) << primaryActionTitle();

    // The application holds a signed endpoint manifest naming the built-in host first (and a second one in an
    // audited domain), which its lease records carry to the tunnel host.
    const auto now = Date::fromUnixSeconds(static_cast<double>(std::time(nullptr)));
    const APIEndpointManifest manifest{1,
                                       now.addingSeconds(-60),
                                       now.addingSeconds(3600),
                                       {serviceAPIBaseURLText, std::string("https://api.korvel-e2e.net")}};
    const auto envelope = manifestSigner.sign(manifest);
    const auto trust = APIEndpointManifestTrust::fromBundle(platform::Bundle::main());
    APIEndpointPool pool;
    ASSERT_NO_THROW(pool = APIEndpointManifestVerifier::verify(
                        envelope, trust.publicKeyBase64, trust.auditedRegistrableDomains, trust.requiredPrimaryHost,
                        std::nullopt, APIEndpointManifestLifetimePolicy::remoteRotation, now));
    client->activateVerifiedEndpointPool(pool, manifest.expiresAt, envelope);

    // 20 minutes: inside the 30-minute renewal window from the start, so the host's first pass renews.
    world->tunnels().leaseSeconds = 1200;
    world->tunnels().renewalSeconds = 4 * 3600;
    ASSERT_NO_FATAL_FAILURE(connectFromDashboard());
    const auto lease = world->tunnels().leases().at(0);

    EchoStream echoes(innerHost);
    ASSERT_TRUE(waitFor([&] { return !world->tunnels().renewals().empty(); }, 60s)) << "no renewal";
    const auto renewal = world->tunnels().renewals().front();
    EXPECT_EQ(renewal.sessionId, lease.sessionId);
    const auto asked = world->service().requests("POST", "/v1/tunnel/renew").front();
    EXPECT_EQ(asked.header("Host").value_or(""), platform::URL::parse(serviceAPIBaseURLText)->host().value_or(""));
    const int answeredAtRenewal = echoes.answered();
    ASSERT_TRUE(waitFor([&] { return echoes.answered() >= answeredAtRenewal + 10; }, 20s)) << "lost " << echoes.lost();
    echoes.stop();
    EXPECT_LE(echoes.lost(), 2) << "answered " << echoes.answered();
    EXPECT_EQ(heroStatus(), "Protected");
    EXPECT_EQ(connectionKind(), Kind::connected);
    EXPECT_EQ(world->tunnels().leases().size(), 1u);

    ASSERT_NO_FATAL_FAILURE(click("connection-primary-action"));
    ASSERT_TRUE(waitFor([&] { return settledIn(Kind::disconnected); }, 60s)) << heroStatus();
    ASSERT_TRUE(waitFor([&] { return world->tunnels().lease(lease.sessionId)->revoked; }));
    const auto receipts = [&] {
        const auto all = world->service().requests();
        return std::count_if(all.begin(), all.end(), [](const test::RecordedRequest& request) {
            return request.method == "POST" && request.path.starts_with("/v1/tunnel/revocations/") &&
                   request.path.ends_with("/convergence");
        });
    };
    EXPECT_TRUE(waitFor([&] { return receipts() >= 1; })) << "no receipt was asked for";
    EXPECT_TRUE(world->exit("tokyo")->clients().empty());
}

} // namespace
} // namespace korvel::e2e
