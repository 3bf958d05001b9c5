#pragma once

#include "app/vpn/NetworkPathObserver.h"
#include "app/vpn/VPNController.h"
#include "platform/testing/FakePathMonitor.h"
#include "platform/testing/MemoryDefaults.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/testing/MemoryVPNPreferencesStore.h"
#include "platform/testing/RecordingKillSwitchSink.h"
#include "platform/tunnelhost/InProcessTunnelHosting.h"
#include "platform/tunnelhost/PacketTunnelProvider.h"
#include "shared/credentials/DetachedCall.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "tests/testsupport/FakeService.h"
#include "tests/testsupport/FakeSessionSource.h"
#include "tests/testsupport/FakeTunnelAPIClient.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tests/testsupport/VirtualTimeSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace korvel {

// The signal an attempt started with, waiting to be reported, while the run's start time stays as it is.
inline void arrangePendingSignal(TunnelRun& run, PendingTunnelSignal signal)
{
    const auto startedAt = run.connectionStartedAt();
    run.started(startedAt.value_or(signal.startedAt), std::move(signal));
    if (!startedAt)
        run.startWindowClosed();
}

// A tunnel host's provider driven by the test: it records start options, stops and messages, and answers
// through the hooks of its fixture.
class ScriptedTunnelProvider : public platform::PacketTunnelProvider {
public:
    using PacketTunnelProvider::PacketTunnelProvider;

    // The start's result; none completes it without error. Absent leaves the start pending (see pendingStart).
    std::function<std::optional<std::exception_ptr>(const std::optional<platform::ProviderOptions>&)> onStart;
    // Answers a message; without one every message gets no reply.
    std::function<void(const Bytes&, MessageCompletion)> onMessage;

    std::vector<std::optional<platform::ProviderOptions>> startOptions;
    std::vector<platform::ProviderStopReason> stopReasons;
    std::vector<Bytes> messages;
    ErrorCompletion pendingStart;
    // Set, a stop is kept waiting in pendingStop until the test completes it.
    bool holdStops = false;
    std::function<void()> pendingStop;

    void startTunnel(std::optional<platform::ProviderOptions> options, ErrorCompletion completion) override;
    void stopTunnel(platform::ProviderStopReason reason, std::function<void()> completion) override;
    void handleAppMessage(Bytes message, MessageCompletion completion) override;
};

// A controller over an in-process VPN service, a scripted service API, memory keychains and preferences,
// a fake network path and manual clocks. Every provider the service launches gets the fixture's hooks.
class VPNControllerFixture : public ::testing::Test {
protected:
    VPNControllerFixture();
    ~VPNControllerFixture() override;

    // Saves a profile of the given provider bundle (the tunnel host's by default) and returns it.
    std::shared_ptr<platform::VPNManager>
    installProfile(const std::string& bundle = SharedIdentifiers::tunnelExtensionBundleIdentifier,
                   JsonValue providerConfiguration = JsonValue{{"tunnelConfig", "c"}});
    // Runs the task to its end on virtual time: while a probe waits for the loopback service or a keychain call
    // runs on its own thread the clocks stand still, otherwise they jump to the next sleeper's deadline.
    template <class T> T runAdvancing(Task<T>& task, Duration limit = std::chrono::seconds(600))
    {
        auto outcome = std::make_shared<testdetail::Outcome<T>>();
        auto collector = testdetail::collect(task, outcome);
        if (!advanceUntil(
                clocks(), [&] { return outcome->done; }, limit))
            throw std::runtime_error("the task did not finish in virtual time");
        if (outcome->error)
            std::rethrow_exception(outcome->error);
        if constexpr (!std::is_void_v<T>)
            return std::move(*outcome->value);
    }
    template <class T> T runAdvancing(Task<T>&& task, Duration limit = std::chrono::seconds(600))
    {
        Task<T> owned = std::move(task);
        return runAdvancing(owned, limit);
    }

    // An installed profile of the tunnel host with its tunnel started and connected.
    std::shared_ptr<platform::VPNManager> runningTunnel();
    // The controller's profile held by the system at `status` while no command runs, shown as the status follower
    // maps it: connecting (a start by on-demand the tunnel host keeps pending) or disconnecting (a stop from the
    // system's settings it keeps pending). releaseHeldTunnel() lets the start fail or the stop end and takes every
    // tunnel down, which the follower shows as disconnected.
    void systemHoldsTunnelAt(platform::VPNStatus status);
    void releaseHeldTunnel();

    // The saved profiles, as the system lists them.
    std::vector<std::shared_ptr<platform::VPNManager>> savedProfiles();
    // Stops every tunnel and removes every profile, and forgets the controller's profile (if one lives), so a
    // case starts from a machine without a VPN.
    void stopTunnelHosts();

    // Starts the shared keychain over, empty.
    void resetKeychain();
    // How many items of the service the shared keychain holds.
    std::size_t keychainItemCount(const std::string& itemService) const;

    // Tunnel hosts that launch scripted providers with the fixture's hooks as they are at each launch.
    platform::InProcessTunnelHosting::Options scriptedHosting();

    // A controller over the fixture's current service, preferences, keychain and API, whose connectivity probe
    // is answered by the loopback service's routes in process (never make one otherwise: the default probe
    // host is outside).
    std::unique_ptr<VPNController> makeController() const;

    // Ends the controller's background tasks (the repair, the pause timer, the data-plane proof), lets them
    // finish, then destroys it, as a quit would; a new controller may then be made over the same stores.
    void retireController();
    // A new controller over the same stores, as after a restart: nothing it held in memory is left.
    void relaunchController();

    // Another command holding the command lock (taken as every command takes it) or giving it back; a new
    // controller starts without it.
    void anotherCommandHoldsTheLock(bool held);

    // A protection repair left pending, as an unreadable repair record leaves it: the repair command fails and
    // the retry it schedules is ended here, so only the record and the pending flag stay. Nothing may own the
    // tunnel for an account change.
    void arrangeProtectionRepairPending();
    // Whether a background protection repair comes due within `wait` (its first retry is five seconds after the
    // failure that scheduled it): its attempt takes the preference lock and reads the repair record. Lets that
    // attempt give the lock back.
    bool protectionRepairRetriesWithin(Duration wait = std::chrono::seconds(5));
    // The same for the given work: the controller's, or one built alone from the rooms.
    bool repairRetriesWithin(const ProtectionPreferenceWork& work, Duration wait);
    // Ends a waiting background repair as an account change's drain ends it (cancelled, waited for, forgotten).
    void endBackgroundProtectionRepair();

    // The tunnel claimed as an account change claims it first: the switch's quiesce, or the deletion's stop of
    // every owned profile; each drains the background work. Either claim, or none (both given back, as the
    // store gives them back when its change is over).
    void claimForSwitch();
    void claimForDeletion();
    void giveBackClaims();
    void claimAs(std::optional<AccountLifecycleTunnelOwner> owner);

    // A pause in force until `end` (ahead), as a launch finds it stored: the stored end taken up by the launch
    // restore's own step; no timer runs. The pause's clear() ends it as an account change does.
    void arrangePauseInForce(Date end);
    // The end of the pause in force, as the controller maps a down status with it: none once over or ended.
    std::optional<Date> pauseInForce();
    // A pause's end is stored for the next launch.
    bool pauseStored() const;

    // The user's last connect, refused by the service for an inactive plan: the error shown with the plan hint.
    // What the refusal asked of the service is forgotten, and the service answers as it did before.
    void arrangeRefusedForAnInactivePlan();

    // A launch that found a dedicated lease from before credential commitments and could not retire it, as the
    // service did not acknowledge its revocation: the retirement stays pending and the restore shows its error.
    void leaveLegacyRetirementPending();

    // The latest provider the service launched, or null.
    std::shared_ptr<ScriptedTunnelProvider> provider() const;

    ScopedManualClocks manualClocks;
    ManualClocks& clocks() const { return manualClocks.clocks(); }

    std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
    std::shared_ptr<platform::MemoryKeychain> systemKeychain = std::make_shared<platform::MemoryKeychain>();
    std::shared_ptr<platform::MemoryDefaults> defaults = std::make_shared<platform::MemoryDefaults>();
    std::shared_ptr<KorvelCredentialStore> credentials;
    std::shared_ptr<platform::MemoryVPNPreferencesStore> store =
        std::make_shared<platform::MemoryVPNPreferencesStore>();
    // The kill switch of the fixture's service.
    std::shared_ptr<platform::RecordingKillSwitchSink> killSwitchSink =
        std::make_shared<platform::RecordingKillSwitchSink>();
    std::shared_ptr<platform::VPNService> service;
    std::shared_ptr<FakeTunnelAPIClient> api = std::make_shared<FakeTunnelAPIClient>();
    std::shared_ptr<platform::FakePathMonitor> pathMonitor = std::make_shared<platform::FakePathMonitor>();
    std::shared_ptr<NetworkPathObserver> pathObserver;
    // The session the controllers made here read for a region switch.
    std::shared_ptr<FakeSessionSource> sessions = std::make_shared<FakeSessionSource>();
    std::unique_ptr<VPNController> controller;

    // The connectivity probe's loopback service (GET /generate_204 answers 204 with no body) and the probe of
    // the controller pointed at it; probes count while they wait for it.
    std::unique_ptr<test::FakeService> probeService = std::make_unique<test::FakeService>();
    std::shared_ptr<int> probesInFlight = std::make_shared<int>(0);
    DataPlaneProbe loopbackProbe(const std::string& path = "/generate_204") const;
    // The same routes answered without the network and without real time: the controllers' probe.
    DataPlaneProbe inProcessProbe(const std::string& path = "/generate_204") const;

    // Hooks handed to every provider launched from now on.
    std::function<std::optional<std::exception_ptr>(const std::optional<platform::ProviderOptions>&)> providerStart =
        [](const std::optional<platform::ProviderOptions>&) { return std::optional<std::exception_ptr>(nullptr); };
    std::function<void(const Bytes&, platform::PacketTunnelProvider::MessageCompletion)> providerMessage;
    std::vector<std::shared_ptr<ScriptedTunnelProvider>> providers;

private:
    TunnelRun::CommandLock anotherCommandsLock_;
};

} // namespace korvel
