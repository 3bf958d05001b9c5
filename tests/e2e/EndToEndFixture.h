#pragma once

#include "app/vpn/NetworkPathObserver.h"
#include "app/vpn/VPNController.h"
#include "platform/bundle/Bundle.h"
#include "platform/vpn/RemoteVPNService.h"
#include "shared/api/LiveAPIClient.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "tests/e2e/JourneySupport.h"
#include "tests/platform/tunnelhost/NetnsSupport.h"
#include "tests/testsupport/FakeService.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tests/testsupport/TemporaryDirectory.h"
#include "tests/testsupport/TunnelHostProcess.h"
#include "tools/world/LocalWorld.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace korvel::e2e {

using namespace korvel::world;

// The whole road with real processes and real packets, inside the test's own user and network namespace:
//
//   VPNController (this process) -- RemoteVPNService --> korvelvpn-tunnel (a copy of the build's bundle whose
//   Info.json trusts the test's signing key) -- WireGuard core, TUN, nftables -- kvphys0 --> the stand-in
//   internet (Internet), where wireguard-go (FarSide) answers and hands the packets to its inner namespace
//
// and the live API client against the loopback FakeService, which issues signed configurations for the far
// side of the requested region: the local world (tools/world) with the Tokyo exit. The application keeps its
// keychain and preferences in files of the test.
//
// Every test body starts with KORVEL_IN_NETWORK_NAMESPACE() and then buildWorld().
class EndToEndTest : public ::testing::Test {
protected:
    ~EndToEndTest() override;

    // Everything up to a controller with a disconnected tunnel; fails the test when a piece does not start.
    void buildWorld();
    // A second region with a far side of its own (for switches).
    void addSecondRegion();
    // A controller as a launch of the application builds it on the fixture's keychain, preferences and service
    // connection, recording what it publishes; retireController() lets the running one go as a quit would.
    void launchController();
    void retireController();

    VPNRegion region(VPNRegionCode code = VPNRegionCode::tokyo) const;
    std::vector<VPNRegion> regions() const;
    Task<bool> connect(VPNRegionCode code = VPNRegionCode::tokyo);
    // Connects and waits for the published connected state; fails the test otherwise.
    void connectAndWait();
    // The user's disconnect, waited for until disconnected is published and the command has ended.
    void disconnectAndWait();

    // What the namespace shows of routes, rules, links, addresses, the resolver file and the nftables rules.
    std::string machineState() const;
    std::string nftRuleset() const;
    // `ip route get` of an address: the way an ordinary packet to it would take.
    static std::string routeTo(const std::string& address);
    // The kinds published since the last call, in order.
    std::vector<ConnectionState::Kind> takeStates();
    std::string hostLog() const;
    // Whether the host's log has a tunnel up and this process has not asked to stop it. With the server unreachable
    // such a tunnel only waits out the application's readiness time, which virtual time may skip.
    bool hostHasATunnelUpNotStopped() const;

    // Runs the event loop until done() holds or the real-time limit passes. Under manual clocks virtual time
    // moves along with real time meanwhile, so the controller's polls and time-outs keep working.
    template <class Predicate> bool waitFor(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        return waitInRealTime(manualClocks.get(), done, limit);
    }
    // The task's value, driven as waitFor drives the loop; throws when it does not end within the limit.
    template <class T> T run(Task<T>&& task, std::chrono::milliseconds limit = std::chrono::seconds(90))
    {
        Task<T> owned = std::move(task);
        auto outcome = std::make_shared<testdetail::Outcome<T>>();
        auto collector = testdetail::collect(owned, outcome);
        if (!waitFor([&] { return outcome->done; }, limit))
            throw std::runtime_error("the task did not finish");
        if (outcome->error)
            std::rethrow_exception(outcome->error);
        return std::move(*outcome->value);
    }
    // Installs manual clocks whose wall time starts at the real time; call before buildWorld().
    void useManualClocks();
    // The host's own copy of the session's journal, as it answers the application's journal message.
    std::optional<TunnelLeaseJournalRecord> hostJournal(const TunnelLeaseJournalRecord& record);
    // Every profile the service holds, as the application lists them.
    std::vector<std::shared_ptr<platform::VPNManager>> installedProfiles();

    static constexpr const char* accountId = "acct_0123456789";
    static constexpr const char* deviceId = "dev_0123";
    static constexpr const char* sessionToken = "ks_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
    static constexpr const char* clientAddress = "10.66.12.34";
    static constexpr const char* innerHost = "10.66.0.1";

    // Set before buildWorld(): how the service is made, and keys both bundles' Info.json carry besides the
    // fixture's own (both deliverables carry the same trust).
    test::FakeService::Options serviceOptions;
    JsonValue extraBundleInfo = JsonValue::object();
    // Set before buildWorld(): the tunnel host writes the moments of its starts to its log.
    bool hostTimingMarks = false;

    std::unique_ptr<ScopedManualClocks> manualClocks;
    std::unique_ptr<testing::TemporaryDirectory> folder;
    std::unique_ptr<LocalWorld> world;
    // Parts of the world.
    std::filesystem::path hostBundle;
    Internet* internet = nullptr;
    FarSide* tokyo = nullptr;
    FarSide* singapore = nullptr;
    testing::TunnelHostProcess* host = nullptr;
    test::FakeService* api = nullptr;
    TunnelService* tunnelService = nullptr;
    std::shared_ptr<platform::Bundle> appBundle;
    std::shared_ptr<LiveAPIClient> client;
    std::shared_ptr<platform::RemoteVPNService> vpn;
    std::shared_ptr<platform::UserDefaults> defaults;
    std::shared_ptr<KorvelCredentialStore> credentials;
    std::shared_ptr<NetworkPathObserver> pathObserver;
    std::unique_ptr<VPNController> controller;

    // Every published state, with the probe requests the far side had answered when it was published.
    struct Published {
        ConnectionState state;
        int probeRequests = 0;
    };
    std::vector<Published> published;
    std::size_t takenStates = 0;
};

} // namespace korvel::e2e
