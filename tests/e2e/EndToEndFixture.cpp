/*
 * Runs a VPN end to end on one machine: a world supplies the service, the exits and the tunnel
 * host, and a VPNController is wired to them over HTTP, the host's socket and netlink.
 * buildWorld() has to succeed before a test connects, because it fills in the pointers the helpers
 * use. connectAndWait() and disconnectAndWait() then drive the controller, while each change of
 * its state is added to published together with the exits' probe count. The readers of the log,
 * routes and nftables let a test hold those states against what the machine itself shows.
 */
#include "tests/e2e/EndToEndFixture.h"
#include "tests/app/vpn/RetireTestController.h"
#include "tests/testsupport/FakeSessionSource.h"

#include "platform/defaults/FileDefaults.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/keychain/FileKeychain.h"
#include "platform/keychain/Keychain.h"
#include "platform/network/NetlinkPathMonitor.h"
#include "platform/testing/ManualClocks.h"
#include "shared/models/SharedIdentifiers.h"
#include "shared/tunnel/DirectTunnelJournalReply.h"
#include "shared/tunnel/DirectTunnelJournalRequest.h"
#include "tests/e2e/ExitProbe.h"
#include "tests/testsupport/SignedTunnelConfigurations.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <ctime>
#include <fstream>
#include <sstream>

namespace korvel::e2e {

using namespace std::chrono_literals;
using korvel::testing::runProgram;

namespace {

// The built tunnel host's bundle (…/<id>.systemextension), from its executable in Contents/MacOS.
std::filesystem::path builtHostBundle()
{
    // From …/<id>.systemextension/Contents/MacOS/<executable>, the first parent is MacOS, the
    // second Contents and the third the bundle.
    return std::filesystem::path(KORVEL_TUNNEL_HOST_BINARY).parent_path().parent_path().parent_path();
}

// The application's bundle: it names the same key, for the service's signed receipts.
std::shared_ptr<platform::Bundle> makeAppBundle(const std::filesystem::path& into, const JsonValue& extraInfo)
{
    const auto root = into / "korvelVPN.app";
    std::filesystem::create_directories(root / "Contents");
    JsonValue info{{"CFBundleIdentifier", SharedIdentifiers::applicationBundleIdentifier},
                   {"CFBundleShortVersionString", "1.0.0"},
                   {"KorvelTunnelConfigKeyId", fixtures::TestSigningKeys::keyId},
                   {"KorvelTunnelConfigPublicKeyBase64", fixtures::TestSigningKeys::publicKeyBase64()}};
    // Merged last, so an entry a test passes in replaces the default of the same name.
    info.update(extraInfo);
    // The stream is a temporary, closed at the end of this statement, so the file is fully written
    // before the Bundle below is made from the folder.
    std::ofstream(root / "Contents" / "Info.json") << info.dump(2);
    return std::make_shared<platform::Bundle>(root);
}

} // namespace

EndToEndTest::~EndToEndTest()
{
    // Teardown runs from user to used: the controller first, then the client and the VPN service
    // it was given, then the host, and the world last.
    retireController();
    // Work the controller queued (aborts of its requests among it) runs while the transports still exist.
    drainEventLoop();
    client.reset();
    vpn.reset();
    drainEventLoop();
    if (host)
        host->stop(SIGTERM);
    // Read after the stop, so the host's closing lines are included, and before the world goes,
    // because the log is found through the host it owns.
    const auto log = hostLog();
    if (HasFailure()) {
        std::cerr << "published states:\n";
        for (const auto& p : published)
            std::cerr << "  " << static_cast<int>(p.state.kind) << " " << p.state.message << "\n";
        if (api)
            for (const auto& request : api->requests())
                std::cerr << "service request: " << request.method << " " << request.path << " "
                          << (request.path.find("signals") != std::string::npos ? request.body : std::string()) << "\n";
        std::cerr << "tunnel host log:\n" << log << std::endl;
    }
    // host, api, tokyo, singapore, internet and tunnelService are plain pointers into the world
    // and dangle from here on.
    world.reset();
}

// A failed ASSERT only returns from this method, so a test has to call it inside
// ASSERT_NO_FATAL_FAILURE or it would go on with null pointers.
void EndToEndTest::buildWorld()
{
    // The helpers used here return an error text, and an empty one means success.
    const auto run = privateRunDirectory();
    ASSERT_TRUE(run.empty()) << run;
    folder = std::make_unique<testing::TemporaryDirectory>("korvel-e2e");
    LocalWorld::Options worldOptions;
    worldOptions.folder = folder->path() / "world";
    std::filesystem::create_directories(worldOptions.folder);
    worldOptions.bundle = builtHostBundle();
    worldOptions.exits = {standardExit("tokyo")};
    worldOptions.service = serviceOptions;
    worldOptions.extraBundleInfo = extraBundleInfo;
    worldOptions.hostTimingMarks = hostTimingMarks;
    world = std::make_unique<LocalWorld>(std::move(worldOptions));
    const auto started = world->start();
    ASSERT_TRUE(started.empty()) << started;
    // The service dates its receipts by the world's time, which a test's jump of virtual time moves too (set before
    // the application's first request).
    world->tunnels().clock = [] { return worldNow(); };
    // Borrowed only once the world has started. After an earlier failure host and api stay null,
    // which the destructor and hostLog() check for.
    hostBundle = world->hostBundle();
    internet = &world->internet();
    tokyo = world->exit("tokyo");
    host = &world->host();
    api = &world->service();
    tunnelService = &world->tunnels();

    std::filesystem::create_directories(folder->path() / "app" / "keychain");
    // The keychain and the standard defaults are set for the whole process; here both are kept in
    // files under this test's own folder.
    platform::KeychainStores::setDataProtection(
        std::make_shared<platform::FileKeychain>(folder->path() / "app" / "keychain"));
    defaults = std::make_shared<platform::FileDefaults>(folder->path() / "app" / "defaults.json");
    platform::UserDefaults::setStandard(defaults);
    credentials = std::make_shared<KorvelCredentialStore>(KorvelCredentialStore::defaultService,
                                                          KorvelCredentialStore::keychain().accessibility());
    // The same extra entries went into the host's bundle options above, so both sides of the
    // tunnel get them.
    appBundle = makeAppBundle(folder->path() / "app", extraBundleInfo);
    client = std::make_shared<LiveAPIClient>(api->baseURL(),
                                             std::make_shared<platform::QtHTTPTransport>(api->transportOptions()),
                                             LiveAPIClient::Environment{nullptr, appBundle});

    platform::RemoteVPNService::Options options;
    options.socketPath = host->socketPath();
    options.reconnectDelayMs = 50;
    vpn = platform::RemoteVPNService::create(SharedIdentifiers::applicationBundleIdentifier, options);
    // The service connects to the host's socket in the background, so the controller is launched
    // only once that link is up.
    ASSERT_TRUE(waitFor([&] { return vpn->isConnected(); }, 20s)) << "the tunnel host never answered\n" << hostLog();

    pathObserver = std::make_shared<NetworkPathObserver>(std::make_shared<platform::NetlinkPathMonitor>());
    launchController();
}

void EndToEndTest::launchController()
{
    VPNController::Platform platform{vpn, defaults, credentials, client, pathObserver};
    platform.sessions = std::make_shared<FakeSessionSource>(DeviceSession{accountId, deviceId, sessionToken});
    platform.dataPlaneProbe = probeInsideTheTunnel(innerHost);
    controller = std::make_unique<VPNController>(std::move(platform));
    // The probe count is taken at the moment of the change, so a test can show that a probe
    // reached an exit before connected was published. singapore is looked up at each change, so a
    // region added later counts too. With the controller as context, the connection ends when it
    // is destroyed.
    QObject::connect(controller.get(), &ObservableObject::didChange, controller.get(), [this](const QString& name) {
        if (name == QStringLiteral("state"))
            published.push_back(
                {controller->state(), tokyo->probeRequests() + (singapore ? singapore->probeRequests() : 0)});
    });
}

void EndToEndTest::retireController()
{
    retireTestController(controller);
}

void EndToEndTest::useManualClocks()
{
    manualClocks = std::make_unique<ScopedManualClocks>();
    setToRealTime(manualClocks->clocks());
}

void EndToEndTest::addSecondRegion()
{
    const auto started = world->addExit(standardExit("singapore"));
    ASSERT_TRUE(started.empty()) << started;
    // Set only after the exit has started; from then on regions() offers Singapore and its probes
    // are counted.
    singapore = world->exit("singapore");
}

VPNRegion EndToEndTest::region(VPNRegionCode code) const
{
    // Any code other than tokyo yields the Singapore region.
    return code == VPNRegionCode::tokyo ? VPNRegion(code, "Tokyo", "JP", NodeStatus::healthy, 20)
                                        : VPNRegion(code, "Singapore", "SG", NodeStatus::healthy, 40);
}

std::vector<VPNRegion> EndToEndTest::regions() const
{
    std::vector<VPNRegion> all{region(VPNRegionCode::tokyo)};
    if (singapore)
        all.push_back(region(VPNRegionCode::singapore));
    return all;
}

Task<bool> EndToEndTest::connect(VPNRegionCode code)
{
    return controller->connectIfIdle({region(code), regions(), DedicatedIPEgressMode::shared});
}

void EndToEndTest::connectAndWait()
{
    // Declared outside because ASSERT_NO_THROW runs its statement in a block of its own and
    // discards the value.
    bool connected = false;
    ASSERT_NO_THROW(connected = run(connect()));
    ASSERT_TRUE(connected) << "state: " << controller->state().message << "\n" << hostLog();
    ASSERT_EQ(controller->state().kind, ConnectionState::Kind::connected);
}

void EndToEndTest::disconnectAndWait()
{
    controller->disconnect();
    // Both conditions are needed: the state can read disconnected while a command is still in
    // flight, and a connect started then would not find the controller idle.
    ASSERT_TRUE(waitFor([&] {
        return controller->state().kind == ConnectionState::Kind::disconnected &&
               !controller->connectionCommandInFlight();
    })) << "state: "
        << controller->state().message;
}

std::string EndToEndTest::nftRuleset() const
{
    std::string output;
    runProgram({"nft", "list", "ruleset"}, &output);
    return output;
}

std::string EndToEndTest::routeTo(const std::string& address)
{
    return routeOf(address);
}

std::string EndToEndTest::machineState() const
{
    // One text for everything a tunnel may change, so a test compares the whole of it before and
    // after.
    return korvel::testing::tunnelHostVisibleState(host->resolvConf()) + nftRuleset();
}

std::vector<ConnectionState::Kind> EndToEndTest::takeStates()
{
    std::vector<ConnectionState::Kind> kinds;
    // takenStates remembers how far earlier calls read. If three states were published and taken,
    // and two more follow, the next call returns just those two; published itself keeps all five
    // for searching.
    for (; takenStates < published.size(); ++takenStates)
        kinds.push_back(published[takenStates].state.kind);
    return kinds;
}

std::string EndToEndTest::hostLog() const
{
    return host ? korvel::testing::readTextFile(host->logFile()) : std::string();
}

bool EndToEndTest::hostHasATunnelUpNotStopped() const
{
    // The host's last line about a tunnel: "The VPN tunnel <id> of uid <n> is up", or a start, stop or down.
    const std::string log = hostLog();
    const std::string opening = "The VPN tunnel ";
    // Searching from the end finds the latest tunnel line, so an older "is up" followed by a stop
    // does not count.
    const auto at = log.rfind(opening);
    if (at == std::string::npos)
        return false;
    const auto end = log.find('\n', at);
    const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const std::string up = " is up";
    // The length check comes first because the subtraction is unsigned and would wrap on a line
    // shorter than the ending.
    if (line.size() < up.size() || line.compare(line.size() - up.size(), up.size(), up) != 0)
        return false;
    // The id runs from the end of the opening to the next space: in "The VPN tunnel a1 of uid 0 is
    // up" the opening is 15 characters, idEnd is 17, and the two characters between are "a1".
    const auto idEnd = line.find(' ', opening.size());
    // A stop this process asked for shows in its mirror at once, before the host hears of it.
    return vpn && vpn->statusOf(line.substr(opening.size(), idEnd - opening.size())) == platform::VPNStatus::connected;
}

std::vector<std::shared_ptr<platform::VPNManager>> EndToEndTest::installedProfiles()
{
    return run(vpn->loadAllFromPreferences());
}

std::optional<TunnelLeaseJournalRecord> EndToEndTest::hostJournal(const TunnelLeaseJournalRecord& record)
{
    std::shared_ptr<platform::VPNManager> own;
    // The profile is recognised by its provider's bundle identifier; if several match, the last
    // one is used.
    for (const auto& profile : installedProfiles()) {
        const auto& protocol = profile->protocolConfiguration;
        if (protocol && protocol->providerBundleIdentifier == SharedIdentifiers::tunnelExtensionBundleIdentifier)
            own = profile;
    }
    // Without a profile or a session id there is nothing to ask about, so the result is empty and
    // no message is sent.
    if (!own || !record.tunnelSessionId)
        return std::nullopt;
    const DirectTunnelJournalRequest request{DirectTunnelJournalRequest::journalCommand, *record.tunnelSessionId,
                                             record.journalId};
    // Shared with the handler, which may still answer after a wait that gave up.
    auto reply = std::make_shared<std::optional<std::optional<Bytes>>>();
    own->connection()->sendProviderMessage(writeJsonBytes(request.encode()),
                                           [reply](std::optional<Bytes> answer) { *reply = std::move(answer); });
    // The outer optional tells whether the handler has run, the inner one whether it brought data.
    // Silence for 3 seconds and an answer without data both throw, so neither can be mistaken for
    // a host that holds no journal.
    if (!waitFor([&] { return reply->has_value(); }, 3s) || !**reply)
        throw std::runtime_error("the tunnel host did not answer its journal message");
    return DirectTunnelJournalReply::decode(parseJson(***reply)).journal;
}

} // namespace korvel::e2e
