#include "tools/world/LocalWorld.h"

#include "tests/platform/tunnelhost/NetnsSupport.h"
#include "tests/testsupport/SignedTunnelConfigurations.h"

#include <csignal>
#include <fstream>
#include <stdexcept>

namespace korvel::world {

namespace {

// The exits share their inner address: each lives in a namespace of its own, reached only through its tunnel.
constexpr const char* innerAddress = "10.66.0.1/16";

} // namespace

std::vector<Exit> standardExits()
{
    // Interface names, endpoint addresses and ports all differ, so the four can run side by side.
    // Interface names must fit 15 bytes; "kvwgsingapore" takes 13.
    return {
        {"tokyo", "Tokyo", "JP", "tokyo-edge-e2e", "kvwgtokyo", "139.162.100.25", 51820, "tyo-wg-07.edge.korvelvpn.net",
         20},
        {"singapore", "Singapore", "SG", "singapore-edge-e2e", "kvwgsingapore", "139.162.100.26", 51821,
         "sin-wg-03.edge.korvelvpn.net", 40},
        {"london", "London", "GB", "london-edge-e2e", "kvwglondon", "139.162.100.27", 51822,
         "lon-wg-11.edge.korvelvpn.net", 90},
        {"frankfurt", "Frankfurt", "DE", "frankfurt-edge-e2e", "kvwgfrankfurt", "139.162.100.28", 51823,
         "fra-wg-02.edge.korvelvpn.net", 80},
    };
}

// Matches the region key exactly, so "tokyo" is found while the city spelling "Tokyo" throws.
Exit standardExit(const std::string& region)
{
    for (auto& exitNode : standardExits())
        if (exitNode.region == region)
            return exitNode;
    throw std::invalid_argument("no standard exit in " + region);
}

// Shares the region "tokyo" with the standard exit but has its own node id, interface, address and
// port, so both can run in one world.
Exit dedicatedTokyoExit()
{
    return {"tokyo",
            "Tokyo",
            "JP",
            "tokyo-dedicated-e2e",
            "kvwgdedicated",
            "139.162.100.40",
            51830,
            "tyo-dip-01.edge.korvelvpn.net",
            20};
}

LocalWorld::LocalWorld(Options options) : options_(std::move(options))
{
    // The probe host goes into the same certificate as the service's names, because makeFarSide
    // gives the inner HTTPS servers this certificate too.
    std::vector<std::string> names = options_.serviceHostNames;
    if (!options_.probeHost.empty())
        names.push_back(options_.probeHost);
    // Certificates passed in by the caller are used as they are, so the names gathered above count
    // only when a set is generated here. The generated set is stored back into the options, from
    // which start() builds the service, so service and probes present the same one.
    if (!options_.service.certificates) {
        test::TestCertificates::Options certificateOptions;
        certificateOptions.extraDNSNames = names;
        options_.service.certificates = test::TestCertificates::generate(certificateOptions);
    }
    certificates_ = *options_.service.certificates;
}

LocalWorld::~LocalWorld()
{
    // The host takes its routes, resolver file and kill switch down before the exits go.
    if (host_)
        host_->stop(SIGTERM);
    // The service stops before its routes' owners go: a request may still be in their hands.
    if (service_)
        service_->stop();
    // Users go before what they use: the dedicated-IP routes were built on the accounts and the
    // service, and the tunnel routes point at the far sides. Each far side holds a reference to
    // the internet, which therefore goes last.
    dedicatedIP_.reset();
    tunnels_.reset();
    support_.reset();
    referrals_.reset();
    accounts_.reset();
    service_.reset();
    farSides_.clear();
    dedicatedFarSide_.reset();
    internet_.reset();
}

// Copies to `into` plus the last component of `source`: /build/korvelVPN.app into /w/install gives
// /w/install/korvelVPN.app. The target should not hold an earlier copy, since a file that already
// exists makes the link fail and the fallback copy throw.
std::filesystem::path LocalWorld::installBundle(const std::filesystem::path& source, const std::filesystem::path& into,
                                                const JsonValue& extraInfo)
{
    const auto target = into / source.filename();
    std::vector<std::filesystem::path> infos;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source)) {
        const auto destination = target / std::filesystem::relative(entry.path(), source);
        if (entry.is_directory()) {
            std::filesystem::create_directories(destination);
            continue;
        }
        std::filesystem::create_directories(destination.parent_path());
        if (entry.path().filename() == "Info.json" && entry.path().parent_path().filename() == "Contents")
            infos.push_back(destination);
        std::error_code linked;
        // The error_code form keeps a refused link, for instance across file systems, from
        // throwing, so that the file is copied instead.
        std::filesystem::create_hard_link(entry.path(), destination, linked);
        if (linked)
            std::filesystem::copy_file(entry.path(), destination);
    }
    // The rewriting waits until the walk is over and touches only the copies, not the source tree.
    for (const auto& infoPath : infos) {
        JsonValue info = parseJson(korvel::testing::readTextFile(infoPath));
        info["KorvelTunnelConfigKeyId"] = fixtures::TestSigningKeys::keyId;
        info["KorvelTunnelConfigPublicKeyBase64"] = fixtures::TestSigningKeys::publicKeyBase64();
        info.update(extraInfo);
        // A new file: the link to the build's stays as it was.
        std::filesystem::remove(infoPath);
        std::ofstream(infoPath) << info.dump(2);
    }
    return target;
}

// Returns at the first failure and leaves whatever is already up to the destructor, which copes
// with a host or service that was not yet made.
std::string LocalWorld::start()
{
    korvel::testing::prepareStandInNetwork();
    const auto far = options_.folder / "far";
    std::filesystem::create_directories(far);
    std::filesystem::create_directories(options_.folder / "host");

    internet_ = std::make_unique<Internet>();
    if (auto failed = internet_->create(far); !failed.empty())
        return failed;
    for (const auto& exitNode : options_.exits)
        if (auto failed = startExit(exitNode); !failed.empty())
            return failed;
    // Kept apart from the exits, so neither exit() nor nodeList() shows it.
    if (options_.dedicatedExit) {
        dedicatedFarSide_ = makeFarSide(*options_.dedicatedExit);
        if (auto failed = dedicatedFarSide_->start(); !failed.empty())
            return "dedicated exit: " + failed;
    }
    if (options_.nameExits) {
        std::vector<std::string> records;
        // The standard exits are named even when they are not running, because the name server
        // gets its records once, here; addExit() can then bring one up later under a name that
        // already resolves.
        for (const auto& exitNode : standardExits())
            records.push_back("--host-record=" + exitNode.hostName + "," + exitNode.endpointAddress);
        for (const auto& exitNode : options_.exits)
            records.push_back("--host-record=" + exitNode.hostName + "," + exitNode.endpointAddress);
        if (options_.dedicatedExit)
            records.push_back("--host-record=" + options_.dedicatedExit->hostName + "," +
                              options_.dedicatedExit->endpointAddress);
        if (auto failed = internet_->startNameServer(records, far / "dnsmasq.log"); !failed.empty())
            return failed;
    }

    installedBundle_ = installBundle(options_.bundle, options_.folder / "install", options_.extraBundleInfo);
    // A bundle that is itself the system extension is the host's bundle. For an application
    // bundle, the extension found inside it takes its place.
    hostBundle_ = installedBundle_;
    const auto extensions = installedBundle_ / "Contents" / "Library" / "SystemExtensions";
    if (std::filesystem::is_directory(extensions))
        for (const auto& entry : std::filesystem::directory_iterator(extensions))
            if (entry.path().extension() == ".systemextension")
                hostBundle_ = entry.path();
    release_ = CoreRelease::fromBundle(hostBundle_);
    if (release_.id.empty())
        return "the build's bundle has no WireGuard core manifest";
    host_ = std::make_unique<testing::TunnelHostProcess>(
        options_.folder / "host", hostBundle_ / "Contents" / "MacOS" / "korvelvpn-tunnel", options_.controlSocket);
    host_->timingMarks = options_.hostTimingMarks;
    host_->start();
    // Every process of the world counts as up once it answers, so nothing races a socket that does not listen yet.
    if (!host_->waitUntilListening(std::chrono::seconds(10)))
        return "the tunnel host does not listen on " + host_->socketPath() + " (its log: " + host_->logFile().string() +
               ")";

    service_ = std::make_unique<test::FakeService>(options_.service);
    if (options_.accountRoutes) {
        accounts_ = std::make_unique<test::FakeAccountService>(*service_);
        accounts_->setNodes(nodeList());
        test::FakeReferralService::Options referralOptions;
        referralOptions.accountId.clear();
        referrals_ = std::make_unique<test::FakeReferralService>(*service_, referralOptions);
        support_ = std::make_unique<test::FakeSupportService>(*service_);
    }
    // After the account routes: a deletion, answered by them, also ends the account's leases.
    tunnels_ = std::make_unique<TunnelService>(*service_, release_);
    // The raw pointer stays valid for as long as requests arrive, because the destructor stops the
    // service before it frees the accounts.
    if (accounts_)
        tunnels_->accountDeletion = [accounts = accounts_.get()](const test::RecordedRequest& request) {
            return accounts->answerDeletion(request);
        };
    // Index i names the same exit in both vectors. The host name is passed only when the world
    // names its exits; otherwise it is empty.
    for (std::size_t i = 0; i < exits_.size(); ++i)
        tunnels_->addRegion({exits_[i].region, exits_[i].nodeId, farSides_[i].get(), exits_[i].city,
                             exits_[i].countryCode, options_.nameExits ? exits_[i].hostName : std::string()});
    if (options_.dedicatedExit && accounts_)
        startDedicatedIP();
    return {};
}

// Ties the two services together in both directions, so both the accounts and the tunnel routes
// must exist. The dedicated-IP service can end tunnel sessions by commitment, and the tunnel
// service asks it which requests may use the dedicated exit.
void LocalWorld::startDedicatedIP()
{
    const Exit& dedicated = *options_.dedicatedExit;
    test::FakeDedicatedIPService::Options dedicatedOptions;
    dedicatedOptions.places[dedicated.region] = {dedicated.city, dedicated.countryCode, dedicated.endpointAddress};
    dedicatedIP_ = std::make_unique<test::FakeDedicatedIPService>(*service_, *accounts_, dedicatedOptions);
    dedicatedIP_->endSessions = [tunnels = tunnels_.get()](const std::string& commitment) {
        return tunnels->endDedicatedSessions(commitment);
    };
    tunnels_->setDedicatedExit({dedicated.region, dedicated.nodeId, dedicatedFarSide_.get(), dedicated.city,
                                dedicated.countryCode, options_.nameExits ? dedicated.hostName : std::string()},
                               [addresses = dedicatedIP_.get()](const std::string& accountId,
                                                                const std::string& credential,
                                                                const std::string& licenseSecret) {
                                   return addresses->authorizedRegion(accountId, credential, licenseSecret);
                               });
}

// Needs the internet to exist, as the far side keeps a reference to it. All far sides share one
// folder and name their key file after the interface, so interface names must be unique within a
// world. Without a probe host the certificate stays empty and the inner side serves no HTTPS.
std::unique_ptr<FarSide> LocalWorld::makeFarSide(const Exit& exitNode) const
{
    FarSide::Options far{exitNode.interfaceName, exitNode.endpointAddress, exitNode.port, innerAddress};
    if (!options_.probeHost.empty()) {
        far.probeCertificatePem = certificates_.serverCertificatePem;
        far.probeKeyPem = certificates_.serverPrivateKeyPem;
    }
    return std::make_unique<FarSide>(options_.folder / "far", *internet_, far);
}

std::string LocalWorld::startExit(const Exit& exitNode)
{
    auto farSide = makeFarSide(exitNode);
    if (auto failed = farSide->start(); !failed.empty())
        return exitNode.region + ": " + failed;
    // Both vectors grow only after a successful start, so they stay equal in length; a far side
    // that failed is destroyed on return.
    exits_.push_back(exitNode);
    farSides_.push_back(std::move(farSide));
    return {};
}

// Call only after start() has succeeded, since it uses the internet and the tunnel routes. The
// account service is given the whole node list again, now with the new exit at its end.
std::string LocalWorld::addExit(const Exit& exitNode)
{
    if (auto failed = startExit(exitNode); !failed.empty())
        return failed;
    tunnels_->addRegion({exitNode.region, exitNode.nodeId, farSides_.back().get(), exitNode.city, exitNode.countryCode,
                         options_.nameExits ? exitNode.hostName : std::string()});
    if (accounts_)
        accounts_->setNodes(nodeList());
    return {};
}

// With two exits in one region, the one started first is returned. The world keeps ownership of
// the far side.
FarSide* LocalWorld::exit(const std::string& region) const
{
    for (std::size_t i = 0; i < exits_.size(); ++i)
        if (exits_[i].region == region)
            return farSides_[i].get();
    return nullptr;
}

// Nodes come in the order the exits were started, each reported as "healthy" with its configured
// latency rather than a measured one.
JsonValue LocalWorld::nodeList() const
{
    JsonValue nodes = JsonValue::array();
    for (const auto& exitNode : exits_)
        nodes.push_back(test::FakeAccountService::node(exitNode.nodeId, exitNode.region, exitNode.city,
                                                       exitNode.countryCode, "healthy", exitNode.latencyMs));
    return nodes;
}

} // namespace korvel::world
