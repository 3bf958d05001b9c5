#pragma once

#include "app/copy/AppCopy.h"
#include "app/store/StoreSwitchTunnel.h"
#include "app/vpn/NetworkPathObserver.h"
#include "app/vpn/VPNController.h"
#include "platform/testing/FakePathMonitor.h"
#include "platform/testing/MemoryVPNPreferencesStore.h"
#include "platform/tunnelhost/InProcessTunnelHosting.h"
#include "platform/tunnelhost/LocalVPNService.h"
#include "platform/tunnelhost/PacketTunnelProvider.h"
#include "shared/models/SharedIdentifiers.h"
#include "tests/app/store/StoreTestSupport.h"
#include "tests/testsupport/VirtualTimeSupport.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace korvel::test {

// A tunnel host's provider that starts and stops at once.
class QuietTunnelProvider : public platform::PacketTunnelProvider {
public:
    using PacketTunnelProvider::PacketTunnelProvider;
    void startTunnel(std::optional<platform::ProviderOptions>, ErrorCompletion completion) override
    {
        setTunnelNetworkSettings(platform::PacketTunnelNetworkSettings{}, [](std::exception_ptr) {});
        completion(nullptr);
    }
    void stopTunnel(platform::ProviderStopReason, std::function<void()> completion) override { completion(); }
};

// One computer of the account tests: its own preferences, its own credential items (a keychain service of its own,
// so two Macs can share the test's keychain) and its own VPN controller over an in-process VPN service.
struct TestMac {
    std::shared_ptr<platform::MemoryDefaults> defaults = std::make_shared<platform::MemoryDefaults>();
    std::shared_ptr<const KorvelCredentialStore> credentials;
    std::shared_ptr<platform::MemoryVPNPreferencesStore> profiles =
        std::make_shared<platform::MemoryVPNPreferencesStore>();
    std::shared_ptr<platform::VPNService> vpnService;
    std::shared_ptr<NetworkPathObserver> pathObserver =
        std::make_shared<NetworkPathObserver>(std::make_shared<platform::FakePathMonitor>());
    std::unique_ptr<VPNController> vpn;
    std::unique_ptr<KorvelVPNStore> store;

    TestMac(std::shared_ptr<APIClient> api, const std::string& keychainService)
        : credentials(std::make_shared<KorvelCredentialStore>(
              keychainService, platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly))
    {
        platform::InProcessTunnelHosting::Options hosting;
        hosting.providerBundleIdentifier = SharedIdentifiers::tunnelExtensionBundleIdentifier;
        hosting.makeProvider = [](std::shared_ptr<platform::TunnelProviderHost> host) {
            return std::make_shared<QuietTunnelProvider>(std::move(host));
        };
        vpnService = platform::LocalVPNService::create(profiles, SharedIdentifiers::applicationBundleIdentifier,
                                                       std::make_shared<platform::InProcessTunnelHosting>(hosting));
        relaunch(std::move(api));
    }

    // A new process over the same keychain, preferences and profiles.
    void relaunch(std::shared_ptr<APIClient> api)
    {
        store.reset();
        vpn.reset();
        vpn = std::make_unique<VPNController>(
            VPNController::Platform{vpnService, defaults, credentials, api, pathObserver});
        store = std::make_unique<KorvelVPNStore>(api, defaults, credentials);
    }

    std::optional<PersistedCredentialBundle> storedBundle() const
    {
        auto text = credentials->string(PersistedCredentialBundle::storageKey);
        if (!text)
            return std::nullopt;
        return decodeCredentialBundle(*text);
    }
};

// StoreTest with virtual time and Macs of their own.
class AccountLifecycleTest : public StoreTest {
protected:
    AccountLifecycleTest() { platform::KeychainStores::setSystem(systemKeychain); }
    ~AccountLifecycleTest() override
    {
        // A retry series still sleeping ends here, before the Macs and the virtual clocks go.
        std::vector<TaskHandle> retries;
        for (auto* mac : {&firstMac, &secondMac}) {
            if (*mac && (*mac)->store && (*mac)->store->accountSwitch().retryTask().isValid()) {
                retries.push_back((*mac)->store->accountSwitch().retryTask());
                retries.back().cancel();
            }
        }
        runEventLoopUntil([&] {
            return std::all_of(retries.begin(), retries.end(),
                               [](const TaskHandle& task) { return task.isFinished(); });
        });
        secondMac.reset();
        firstMac.reset();
    }

    TestMac& makeMac(std::unique_ptr<TestMac>& slot, const std::string& keychainService)
    {
        slot = std::make_unique<TestMac>(api, keychainService);
        return *slot;
    }
    // Two Macs: the first keeps the usual credential service, the second one of its own.
    TestMac& first() { return firstMac ? *firstMac : makeMac(firstMac, KorvelCredentialStore::defaultService); }
    TestMac& second() { return secondMac ? *secondMac : makeMac(secondMac, "com.korvel.vpn.credentials.second-mac"); }

    // An anonymous account with this computer registered, as the start-up leaves it.
    void establishAccount(TestMac& mac) { runUntilDone(mac.store->bootstrap()); }

    // Stores a switch journal still registering this computer on another account, as a run cut short leaves it
    // in the keychain; the next launch reads it.
    void leaveUnfinishedSwitch(TestMac& mac)
    {
        auto pending = *mac.storedBundle();
        PersistedAccountSwitchJournal journal;
        journal.targetAccountId = "elsewhere-account";
        journal.targetAccountAccessToken = "token-of-elsewhere";
        journal.pendingDeviceSessionToken = APIClient::createRequestedDeviceSessionToken();
        journal.deviceFingerprint = pending.snapshot.deviceFingerprint;
        journal.platform = "macos";
        journal.deviceName = "Mac";
        pending.accountSwitchJournal = journal;
        pending.generation += 1;
        ASSERT_TRUE(isValidCredentialBundle(pending));
        mac.credentials->writeString(*canonicalCredentialBundleJSON(pending), PersistedCredentialBundle::storageKey);
    }

    // A profile of the tunnel host's, installed and enabled, as the account's earlier connects leave it.
    std::shared_ptr<platform::VPNManager> installProfile(TestMac& mac)
    {
        auto profile = mac.vpnService->makeManager();
        profile->protocolConfiguration = platform::TunnelProviderProtocol(
            SharedIdentifiers::tunnelExtensionBundleIdentifier, JsonValue{{"tunnelConfig", "c"}});
        profile->isEnabled = true;
        runUntilDone(mac.vpnService->saveToPreferences(profile));
        return profile;
    }

    // The profile store refuses to remove a profile until its faults are cleared.
    static void refuseProfileRemoval(TestMac& mac)
    {
        platform::MemoryVPNPreferencesStore::Faults faults;
        faults.remove = std::make_exception_ptr(std::runtime_error("the profile store is busy"));
        mac.profiles->setFaults(faults);
    }

    // Runs the event loop, moving virtual time on by events, until the condition holds.
    bool advanceUntil(const std::function<bool()>& condition) { return korvel::advanceUntil(clocks(), condition); }

    // Runs the task to its end, moving virtual time on whenever it waits (polls of a stopping tunnel).
    template <class T> T runAdvancing(Task<T> task) { return korvel::runAdvancing(clocks(), std::move(task)); }

    static std::string text(std::string_view AppCopy::*field) { return std::string(AppCopy::current().*field); }

    std::shared_ptr<platform::MemoryKeychain> systemKeychain = std::make_shared<platform::MemoryKeychain>();
    ScopedManualClocks manualClocks;
    ManualClocks& clocks() { return manualClocks.clocks(); }
    std::unique_ptr<TestMac> firstMac;
    std::unique_ptr<TestMac> secondMac;
};

} // namespace korvel::test
