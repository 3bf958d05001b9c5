#include "tests/e2e/EndToEndFixture.h"

#include "shared/api/APIBuildSettings.h"
#include "shared/api/APIEndpointManifestTrust.h"
#include "shared/api/APIEndpointManifestVerifier.h"
#include "tests/shared/api/ManifestTestSupport.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include <sched.h>
#include <sys/mount.h>

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectionState::Kind;

// The manifest's second endpoint, in a domain both bundles list as audited.
constexpr const char* secondHost = "api.korvel-e2e.net";
constexpr const char* secondDomain = "korvel-e2e.net";

std::string serviceHost()
{
    return platform::URL::parse(serviceAPIBaseURLText)->host().value_or("");
}

// Gives this process (and the tunnel host it starts) a mount namespace of its own in which /etc/hosts names the
// service's hosts on loopback and the system trust store holds only the test's certificate authority: endpoints
// of a manifest have no port and a host name, and the tunnel host trusts the system store only. Empty on success.
std::string privateNamesAndTrust(const std::filesystem::path& into, const std::string& caCertificatePem)
{
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + std::strerror(errno);

    const auto hosts = into / "hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.1 " << serviceHost() << " " << secondHost << "\n";
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return std::string("binding /etc/hosts: ") + std::strerror(errno);

    // OpenSSL looks certificates up in the directory by the hash of their subject.
    const auto certificates = into / "certs";
    std::filesystem::create_directories(certificates);
    const auto authority = into / "ca.pem";
    std::ofstream(authority) << caCertificatePem;
    std::string hash;
    if (korvel::testing::runProgram({"openssl", "x509", "-hash", "-noout", "-in", authority.string()}, &hash) != 0)
        return "openssl could not hash the authority";
    hash.erase(hash.find_last_not_of(" \n") + 1);
    std::filesystem::copy_file(authority, certificates / (hash + ".0"));
    if (::mount(certificates.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0)
        return std::string("binding /etc/ssl/certs: ") + std::strerror(errno);
    return {};
}

// The launch restore over the running tunnel, which reads the host's journal (the fixture runs tasks with a value).
Task<bool> restoreThenTrue(VPNController& controller)
{
    co_await controller.restoreInstalledTunnel();
    co_return true;
}

using LeaseRenewalJourney = EndToEndTest;

// A lease issued inside the renewal window is renewed by the tunnel host on its own, through the endpoints of the
// stored signed endpoint manifest, while datagrams keep going through the tunnel; the host's journal copy holds
// the renewed expiry and the application takes it over on its next read.
TEST_F(LeaseRenewalJourney, HostRenewsShortLeaseWhileTrafficFlows)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    testing::TemporaryDirectory view("korvel-e2e-view");
    auto certificates = test::TestCertificates::generate({.serverCommonName = serviceHost()});
    const auto viewed = privateNamesAndTrust(view.path(), certificates.caCertificatePem);
    ASSERT_TRUE(viewed.empty()) << viewed;

    const test::ManifestSigner manifestSigner;
    serviceOptions.certificates = std::move(certificates);
    serviceOptions.port = 443;
    extraBundleInfo = JsonValue{{APIEndpointManifestTrust::publicKeyInfoKey, manifestSigner.publicKeyBase64()},
                                {APIEndpointManifestTrust::auditedDomainsInfoKey, JsonValue::array({secondDomain})}};
    ASSERT_NO_FATAL_FAILURE(buildWorld());
    // The application checks the signed renewal against its own bundle.
    platform::Bundle::setMain(appBundle);

    // The application adopts a signed manifest (the built-in host first), which its lease records carry to the host.
    const auto now = Date::fromUnixSeconds(static_cast<double>(std::time(nullptr)));
    const APIEndpointManifest manifest{1,
                                       now.addingSeconds(-60),
                                       now.addingSeconds(3600),
                                       {serviceAPIBaseURLText, std::string("https://") + secondHost}};
    const auto envelope = manifestSigner.sign(manifest);
    const auto trust = APIEndpointManifestTrust::fromBundle(*appBundle);
    APIEndpointPool pool;
    ASSERT_NO_THROW(pool = APIEndpointManifestVerifier::verify(
                        envelope, trust.publicKeyBase64, trust.auditedRegistrableDomains, trust.requiredPrimaryHost,
                        std::nullopt, APIEndpointManifestLifetimePolicy::remoteRotation, now));
    client->activateVerifiedEndpointPool(pool, manifest.expiresAt, envelope);

    // 20 minutes: inside the 30-minute renewal window from the start, so the watchdog's first pass renews. The
    // renewal waits at the service until traffic is seen flowing.
    tunnelService->leaseSeconds = 1200;
    tunnelService->renewalSeconds = 4 * 3600;
    api->hold("POST", "/v1/tunnel/renew");

    ASSERT_NO_FATAL_FAILURE(connectAndWait());
    takeStates();
    const auto leases = tunnelService->leases();
    ASSERT_EQ(leases.size(), 1u);
    const auto started = testAccess(*controller).leases().journal().load(TunnelLeaseJournalSlot::active());
    ASSERT_TRUE(started.has_value());
    ASSERT_TRUE(started->expiresAt.has_value());
    EXPECT_FALSE(started->latestRenewal.has_value());
    ASSERT_TRUE(started->endpointManifestEnvelope.has_value());
    EXPECT_EQ(*started->endpointManifestEnvelope, envelope);

    // The host asks for the renewal on its own, at the service's host name.
    ASSERT_TRUE(waitFor([&] { return !api->requests("POST", "/v1/tunnel/renew").empty(); }, 30s))
        << "no renewal request";
    const auto asked = api->requests("POST", "/v1/tunnel/renew").front();
    EXPECT_EQ(asked.header("Host").value_or(""), serviceHost());
    const auto askedBody = parseJson(asked.body);
    EXPECT_EQ(askedBody.value("tunnelSessionId", std::string()), leases[0].sessionId);
    EXPECT_EQ(askedBody.value("expectedExpiresAt", std::string()), *started->expiresAt);

    // Traffic flows while the renewal is out, goes on while it is answered and stored, and after.
    EchoStream echoes(innerHost);
    ASSERT_TRUE(waitFor([&] { return echoes.answered() >= 10; }, 20s)) << "lost " << echoes.lost();
    api->releaseHeld();

    std::optional<TunnelLeaseJournalRecord> renewedOnHost;
    ASSERT_TRUE(waitFor(
        [&] {
            if (tunnelService->renewals().empty())
                return false;
            renewedOnHost = hostJournal(*started);
            return renewedOnHost && renewedOnHost->latestRenewal.has_value();
        },
        60s))
        << "the host's journal never held a renewal";
    const int answeredAtRenewal = echoes.answered();
    ASSERT_TRUE(waitFor([&] { return echoes.answered() >= answeredAtRenewal + 10; }, 20s)) << "lost " << echoes.lost();
    echoes.stop();
    EXPECT_LE(echoes.lost(), 2) << "answered " << echoes.answered();
    EXPECT_TRUE(udpEchoOnce(innerHost, 7, "after the renewal"));

    // The host's copy holds the service's signed renewal of this lease, with the later expiry.
    const auto renewals = tunnelService->renewals();
    const auto& hostRenewal = *renewedOnHost->latestRenewal;
    EXPECT_EQ(renewedOnHost->tunnelSessionId, leases[0].sessionId);
    EXPECT_EQ(renewedOnHost->expiresAt, hostRenewal.expiresAt);
    EXPECT_TRUE(std::any_of(renewals.begin(), renewals.end(), [&](const TunnelService::Renewal& r) {
        return r.sessionId == leases[0].sessionId && r.renewalAttemptId == hostRenewal.renewalAttemptId &&
               r.expiresAt == hostRenewal.expiresAt && r.previousExpiresAt == *started->expiresAt;
    })) << hostRenewal.expiresAt;
    const auto renewedExpiry = hostRenewal.expiresAtDate();
    const auto firstExpiry = TunnelLeaseJournalRecord::parseISO8601(*started->expiresAt);
    ASSERT_TRUE(renewedExpiry && firstExpiry);
    EXPECT_GT(renewedExpiry->timeIntervalSince(*firstExpiry), 3600);

    // The application takes the renewed record over on its next read of the host's journal: the restore's check
    // of the running tunnel, as after a protection change.
    ASSERT_NO_THROW(run(restoreThenTrue(*controller)));
    const auto kept = testAccess(*controller).leases().journal().load(TunnelLeaseJournalSlot::active());
    ASSERT_TRUE(kept.has_value());
    ASSERT_TRUE(kept->latestRenewal.has_value());
    EXPECT_EQ(*kept->latestRenewal, hostRenewal);
    EXPECT_TRUE(kept->hasSameRevocationBinding(*started));

    // The tunnel never left the connected state, and the one lease is still the one in use.
    EXPECT_EQ(controller->state().kind, Kind::connected);
    const auto kinds = takeStates();
    EXPECT_TRUE(std::all_of(kinds.begin(), kinds.end(), [](Kind k) { return k == Kind::connected; }))
        << kinds.size() << " states published after connecting";
    EXPECT_EQ(tunnelService->leases().size(), 1u);
    EXPECT_EQ(tokyo->clients(), std::vector<std::string>{leases[0].clientPublicKey});

    ASSERT_NO_FATAL_FAILURE(disconnectAndWait());
    ASSERT_TRUE(waitFor([&] { return tunnelService->lease(leases[0].sessionId)->revoked; }));
}

} // namespace
} // namespace korvel::e2e
