#include "platform/tunnelhost/LocalVPNService.h"
#include "platform/tunnelhost/VPNControlServer.h"
#include "platform/vpn/RemoteVPNService.h"
#include "tests/app/vpn/VPNControllerTestSupport.h"
#include "tests/testsupport/TemporaryDirectory.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <gtest/gtest.h>

#include <functional>

using namespace korvel;
using namespace korvel::platform;

namespace {

// The controller talks to the tunnel host over its control socket, as installed; a second connection of the
// same user changes the controller's profile behind its back.
class ProfileRecheckTest : public VPNControllerFixture {
protected:
    ProfileRecheckTest()
    {
        VPNControlServer::Options options;
        options.socketPath = (directory.path() / "control.sock").string();
        options.serviceFor = [local = std::static_pointer_cast<LocalVPNService>(service)](const std::string&) {
            return local;
        };
        server = std::make_unique<VPNControlServer>(options);
        server->listen();
        RemoteVPNService::Options clientOptions;
        clientOptions.socketPath = options.socketPath;
        clientOptions.reconnectDelayMs = 50;
        auto elsewhere = RemoteVPNService::create(SharedIdentifiers::applicationBundleIdentifier, clientOptions);
        auto own = RemoteVPNService::create(SharedIdentifiers::applicationBundleIdentifier, clientOptions);
        EXPECT_TRUE(runEventLoopUntil([&] { return own->isConnected() && elsewhere->isConnected(); }));
        other = elsewhere;
        QObject::connect(own.get(), &VPNService::profileDidChange, [this] { ++heardByController; });
        QObject::connect(other.get(), &VPNService::profileDidChange, [this] { ++heardByOther; });

        // The controller's profile as a connect leaves it.
        retireController();
        local = service;
        service = own;
        controller = makeController();
        auto made = service->makeManager();
        TunnelProviderProtocol protocol(SharedIdentifiers::tunnelExtensionBundleIdentifier,
                                        JsonValue{{"tunnelConfig", "c"}});
        protocol.includeAllNetworks = true;
        protocol.enforceRoutes = true;
        made->protocolConfiguration = protocol;
        made->isEnabled = true;
        runUntilDone(service->saveToPreferences(made));
        // Taken up as a launch takes up the profile it finds.
        runAdvancing(controller->restoreInstalledTunnel());
        const auto& taken = testAccess(*controller).run().manager();
        EXPECT_TRUE(taken && taken->identifier == made->identifier);
    }

    ~ProfileRecheckTest() override
    {
        retireController();
        server.reset();
    }

    VPNProfile storedProfile() const { return store->stored(SharedIdentifiers::applicationBundleIdentifier).at(0); }

    // The other connection's save of the profile, changed.
    void changeElsewhere(const std::function<void(VPNManager&)>& change)
    {
        auto profiles = runUntilDone(other->loadAllFromPreferences());
        ASSERT_EQ(profiles.size(), 1u);
        change(*profiles[0]);
        const int before = heardByController;
        runUntilDone(other->saveToPreferences(profiles[0]));
        ASSERT_TRUE(runEventLoopUntil([&] { return heardByController > before; }));
    }

    // Lets the re-check end, then makes a round trip on the other connection (the removal of a profile nobody
    // saved): the host sends it the news of a save before it answers anything asked later, so by the answer every
    // change the re-check saved has been heard.
    void settle()
    {
        runEventLoopUntil([&] { return testAccess(*controller).status().profileRecheckTask().isFinished(); });
        try {
            runUntilDone(other->removeFromPreferences(other->makeManager()));
        } catch (const std::exception&) {
            // Refused or not: the answer came after the news.
        }
    }

    korvel::testing::TemporaryDirectory directory;
    std::unique_ptr<VPNControlServer> server;
    std::shared_ptr<VPNService> local;
    std::shared_ptr<VPNService> other;
    int heardByController = 0;
    int heardByOther = 0;
};

} // namespace

TEST_F(ProfileRecheckTest, AKillSwitchTakenAwayElsewhereIsPutBackAndOtherChangesStay)
{
    using Change = std::function<void(VPNManager&)>;
    const struct {
        const char* what;
        Change change;
        bool repaired;
        // The name stored afterwards: the repair keeps what the other connection changed besides.
        const char* description;
    } cases[] = {
        {"the kill switch off",
         [](VPNManager& m) {
             m.protocolConfiguration->includeAllNetworks = false;
             m.protocolConfiguration->enforceRoutes = false;
             m.localizedDescription = "theirs";
         },
         true, "theirs"},
        {"routes no longer enforced", [](VPNManager& m) { m.protocolConfiguration->enforceRoutes = false; }, true,
         "theirs"},
        {"the profile disabled", [](VPNManager& m) { m.isEnabled = false; }, true, "theirs"},
        {"only its name", [](VPNManager& m) { m.localizedDescription = "renamed"; }, false, "renamed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int heardBefore = heardByOther;
        changeElsewhere(c.change);
        if (c.repaired) {
            ASSERT_TRUE(runEventLoopUntil([&] { return heardByOther > heardBefore; })) << "no repair was saved";
        }
        settle();
        const auto stored = storedProfile();
        EXPECT_TRUE(stored.isEnabled);
        ASSERT_TRUE(stored.protocolConfiguration);
        EXPECT_TRUE(stored.protocolConfiguration->includeAllNetworks);
        EXPECT_TRUE(stored.protocolConfiguration->enforceRoutes);
        EXPECT_EQ(heardByOther, heardBefore + (c.repaired ? 1 : 0));
        EXPECT_EQ(stored.localizedDescription, c.description);
        EXPECT_EQ(controller->state().kind, ConnectionState::Kind::disconnected);
    }
}

// While a command runs, its own saves write the profile; a repair in between could undo them. The next change
// after it is checked again.
TEST_F(ProfileRecheckTest, NoRepairWhileACommandRuns)
{
    anotherCommandHoldsTheLock(true);
    changeElsewhere([](VPNManager& m) { m.protocolConfiguration->includeAllNetworks = false; });
    settle();
    EXPECT_FALSE(storedProfile().protocolConfiguration->includeAllNetworks);
    anotherCommandHoldsTheLock(false);
    changeElsewhere([](VPNManager& m) { m.localizedDescription = "renamed"; });
    EXPECT_TRUE(runEventLoopUntil([&] { return storedProfile().protocolConfiguration->includeAllNetworks; }));
}

// A repair the host refuses while the window shows protected replaces it with the refusal.
TEST_F(ProfileRecheckTest, ARefusedRepairWhileConnectedIsShown)
{
    testAccess(*controller).arrangeShownState(ConnectionState::connected());
    auto stored = storedProfile();
    stored.protocolConfiguration->includeAllNetworks = false;
    store->save(SharedIdentifiers::applicationBundleIdentifier, stored);
    MemoryVPNPreferencesStore::Faults faults;
    faults.save = std::make_exception_ptr(VPNPreferencesError(VPNPreferencesError::Case::notPermitted, "not yours"));
    store->setFaults(faults);
    emit service->profileDidChange(QString::fromStdString(stored.identifier));
    settle();
    EXPECT_EQ(controller->state().kind, ConnectionState::Kind::error);
    EXPECT_FALSE(controller->state().message.empty());
    store->setFaults({});
}
