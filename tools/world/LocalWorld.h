#pragma once

#include "platform/json/Json.h"
#include "tests/testsupport/FakeAccountService.h"
#include "tests/testsupport/FakeDedicatedIPService.h"
#include "tests/testsupport/FakeReferralService.h"
#include "tests/testsupport/FakeService.h"
#include "tests/testsupport/FakeSupportService.h"
#include "tests/testsupport/TestCertificates.h"
#include "tests/testsupport/TunnelHostProcess.h"
#include "tools/world/FarSide.h"
#include "tools/world/TunnelService.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel::world {

// One exit of the world: a region of the service's catalogue and the WireGuard server that carries it.
struct Exit {
    std::string region; // as the client names it ("tokyo")
    std::string city;
    std::string countryCode;
    std::string nodeId;
    std::string interfaceName; // at most 15 bytes
    std::string endpointAddress;
    std::uint16_t port = 51820;
    // The name the service gives the endpoint by when the world names its exits.
    std::string hostName;
    std::int64_t latencyMs = 20;
};

// The exits of a full world, in catalogue order: Tokyo, Singapore, London and Frankfurt.
std::vector<Exit> standardExits();
// The standard exit of one region; throws std::invalid_argument for another.
Exit standardExit(const std::string& region);
// The dedicated address of Tokyo: a node of its own, outside the catalogue.
Exit dedicatedTokyoExit();

// The internet and the service on one machine, inside the calling process's own user and network namespace
// (and a private /run, see privateRunDirectory):
//
//   the loopback service (FakeService with the account, referral and tunnel routes) -- issues configurations
//   signed with the key made at start for -- the exits: wireguard-go servers in the stand-in internet whose
//   interfaces live in nested namespaces, each with a probe and an echo inside -- reached by the tunnel host,
//   a copy of the build's bundle that trusts that key, started as the installed host with its kill switch.
//
// A name server in the stand-in internet (192.0.2.53, the address the host's resolver file names) answers for
// the exits' host names when the world names them. Nothing leaves the namespaces; everything goes with the
// object.
class LocalWorld {
public:
    struct Options {
        // Everything the world writes; must exist.
        std::filesystem::path folder;
        // The build's tunnel host bundle (…/<id>.systemextension) or application bundle (…/korvelVPN.app, with
        // the host inside): copied into the folder with every Info.json trusting the configuration key.
        // Empty for a host installed elsewhere: the world then starts no host and names coreManifest's core.
        std::filesystem::path bundle;
        std::filesystem::path coreManifest;
        // The key the service signs with; the test process's key when unset.
        std::optional<TunnelService::SigningKey> signingKey;
        std::vector<Exit> exits;
        // Configurations name the endpoints by host name, and the name server answers for them.
        bool nameExits = false;
        // The account, device, status, catalogue, release, experience and exit-address routes, and the referral
        // routes for whichever account signs in (its own code "OWN42", "FRIEND7" claimable), and the support
        // routes (tickets per account, diagnostics uploads).
        bool accountRoutes = false;
        // Host names the service's and the probes' certificate names besides 127.0.0.1 and localhost.
        std::vector<std::string> serviceHostNames;
        // When set, every exit answers https://<this host>/generate_204 at its inner address.
        std::string probeHost;
        test::FakeService::Options service;
        // Keys every copied Info.json carries besides the configuration key.
        JsonValue extraBundleInfo = JsonValue::object();
        // Where the host listens; empty: in the folder.
        std::filesystem::path controlSocket;
        // With the account routes: an exit that is its region's dedicated address. The dedicated-IP routes
        // assign it to accounts entitled there (dedicatedIP()->entitle()), with the exit's endpoint address as the
        // address delivered, and configurations for the dedicated egress mode lead to it. The catalogue does not
        // list it; the name server answers for its host name.
        std::optional<Exit> dedicatedExit;
        // The host writes the moments of its starts to its log (platform/log/Milestones.h).
        bool hostTimingMarks = false;
    };

    explicit LocalWorld(Options options);
    ~LocalWorld();
    LocalWorld(const LocalWorld&) = delete;
    LocalWorld& operator=(const LocalWorld&) = delete;

    // Brings everything up; an empty text, else what failed. The stand-in network is made here.
    std::string start();
    // One more exit while the world runs, offered by the service. The name server knows the standard exits' names.
    std::string addExit(const Exit& exitNode);

    test::FakeService& service() const { return *service_; }
    TunnelService& tunnels() const { return *tunnels_; }
    // Null unless the options asked for the account routes.
    test::FakeAccountService* accounts() const { return accounts_.get(); }
    test::FakeReferralService* referrals() const { return referrals_.get(); }
    test::FakeSupportService* support() const { return support_.get(); }
    // Null without the dedicated exit.
    test::FakeDedicatedIPService* dedicatedIP() const { return dedicatedIP_.get(); }
    FarSide* dedicatedExit() const { return dedicatedFarSide_.get(); }
    Internet& internet() const { return *internet_; }
    // The exit of a region, or null.
    FarSide* exit(const std::string& region) const;
    // Null for a world without a host of its own.
    testing::TunnelHostProcess& host() const { return *host_; }
    const test::TestCertificates& certificates() const { return certificates_; }
    // The copied bundle, and the tunnel host's bundle in it.
    const std::filesystem::path& installedBundle() const { return installedBundle_; }
    const std::filesystem::path& hostBundle() const { return hostBundle_; }
    const CoreRelease& release() const { return release_; }
    // The catalogue the service answers node lists with: one node per exit.
    JsonValue nodeList() const;

    // Copies a bundle tree (links where the file system allows, so the core's bytes stay the build's) and
    // makes every Contents/Info.json in it trust the configuration key, plus the extra keys.
    static std::filesystem::path installBundle(const std::filesystem::path& source, const std::filesystem::path& into,
                                               const JsonValue& extraInfo);

private:
    std::string startExit(const Exit& exitNode);
    std::unique_ptr<FarSide> makeFarSide(const Exit& exitNode) const;
    // The dedicated-IP routes over the dedicated exit, after the account and tunnel routes.
    void startDedicatedIP();

    Options options_;
    test::TestCertificates certificates_;
    std::filesystem::path installedBundle_;
    std::filesystem::path hostBundle_;
    CoreRelease release_;
    std::unique_ptr<Internet> internet_;
    std::vector<Exit> exits_;
    std::vector<std::unique_ptr<FarSide>> farSides_;
    std::unique_ptr<FarSide> dedicatedFarSide_;
    std::unique_ptr<testing::TunnelHostProcess> host_;
    std::unique_ptr<test::FakeService> service_;
    std::unique_ptr<test::FakeAccountService> accounts_;
    std::unique_ptr<test::FakeReferralService> referrals_;
    std::unique_ptr<test::FakeSupportService> support_;
    std::unique_ptr<TunnelService> tunnels_;
    std::unique_ptr<test::FakeDedicatedIPService> dedicatedIP_;
};

} // namespace korvel::world
