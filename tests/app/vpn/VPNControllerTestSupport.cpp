/*
 * Builds the environment the controller tests run in and the shortcuts that bring a controller
 * into a given situation. The constructor puts memory keychains and preferences in place, makes a
 * VPN service whose hosts launch scripted providers, and makes the controller over them last. The
 * helpers go through the controller's commands or its inner parts, let the event loop or the
 * manual clocks run until the situation is reached, and put back the API and start hooks they
 * replaced. The destructor retires the controller before the members it works with are destroyed.
 */
#include "tests/app/vpn/VPNControllerTestSupport.h"
#include "tests/app/vpn/RetireTestController.h"

#include "app/vpn/ProtectionPreferenceRepairJournal.h"
#include "platform/concurrency/MainThread.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/keychain/Keychain.h"
#include "platform/tunnelhost/LocalVPNService.h"
#include "shared/models/KorvelAPIError.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentityStore.h"
#include "shared/tunnel/TunnelLeaseJournalStore.h"
#include "tests/testsupport/LeaseJournalFixtures.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace korvel {

using namespace platform;

namespace {

// Counts the probes waiting for an answer, so virtual time does not run ahead of real loopback traffic.
class CountingTransport final : public HTTPTransport {
public:
    CountingTransport(std::unique_ptr<HTTPTransport> inner, std::shared_ptr<int> inFlight)
        : inner_(std::move(inner)), inFlight_(std::move(inFlight))
    {
    }

    Task<HTTPResponse> send(HTTPRequest request, CancellationToken token) override
    {
        // A guard in the coroutine's frame: the count goes from 0 to 1 for one waiting probe and
        // back to 0 when the send returns, throws or is destroyed while suspended.
        struct Waiting {
            std::shared_ptr<int> count;
            explicit Waiting(std::shared_ptr<int> c) : count(std::move(c)) { ++*count; }
            ~Waiting() { --*count; }
        };
        const Waiting waiting(inFlight_);
        HTTPResponse response = co_await inner_->send(std::move(request), std::move(token));
        co_return response;
    }

private:
    std::unique_ptr<HTTPTransport> inner_;
    std::shared_ptr<int> inFlight_;
};

// Hands the probe's request to the loopback service's routes in this thread, without a socket, and answers on
// a later turn of the loop: the probe then takes no real time, so virtual time never waits for it.
class InProcessServiceTransport final : public HTTPTransport {
public:
    explicit InProcessServiceTransport(test::FakeService& service) : service_(service) {}

    Task<HTTPResponse> send(HTTPRequest request, CancellationToken token) override
    {
        // The yield comes before the cancellation check, so a cancel made during that turn still
        // ends the probe with an error instead of an answer.
        co_await MainThreadYield{};
        if (token.isCancelled())
            throw URLError(URLError::cancelled);
        test::RecordedRequest recorded;
        recorded.method = request.method;
        recorded.path = request.url.percentEncodedPath();
        recorded.query = request.url.percentEncodedQuery();
        recorded.headers = request.headers;
        recorded.body = std::string(request.body.begin(), request.body.end());
        const test::FakeAnswer answer = service_.answerWithoutNetwork(recorded);
        HTTPResponse response;
        response.statusCode = answer.status;
        response.url = request.url;
        if (!answer.contentType.empty())
            response.mimeType = answer.contentType;
        response.headers = answer.headers;
        response.body = Bytes(answer.body.begin(), answer.body.end());
        response.expectedContentLength = static_cast<std::int64_t>(response.body.size());
        co_return response;
    }

private:
    // Not owned: the fixture's service has to outlive the transports made for it.
    test::FakeService& service_;
};

} // namespace

DataPlaneProbe VPNControllerFixture::inProcessProbe(const std::string& path) const
{
    DataPlaneProbe probe;
    probe.url = probeService->url(path);
    // Captures a plain pointer to the fixture's service, so a controller holding this probe must
    // be gone before probeService is.
    probe.makeTransport = [service = probeService.get()] {
        return std::make_unique<InProcessServiceTransport>(*service);
    };
    return probe;
}

DataPlaneProbe VPNControllerFixture::loopbackProbe(const std::string& path) const
{
    DataPlaneProbe probe;
    probe.url = probeService->url(path);
    // Options and counter are captured by value; the counter is shared, so a transport that
    // outlives the fixture still has a count to lower.
    probe.makeTransport = [options = probeService->transportOptions(), inFlight = probesInFlight] {
        return std::make_unique<CountingTransport>(std::make_unique<QtHTTPTransport>(options), inFlight);
    };
    return probe;
}

void ScriptedTunnelProvider::startTunnel(std::optional<ProviderOptions> options, ErrorCompletion completion)
{
    startOptions.push_back(options);
    // Two layers: an empty optional means the start has no result yet, a null exception_ptr inside
    // it means success, and a set one is the error. Without a hook the start stays pending.
    std::optional<std::exception_ptr> outcome;
    if (onStart)
        outcome = onStart(options);
    if (!outcome) {
        pendingStart = std::move(completion);
        return;
    }
    // Settings are applied only for a start that succeeds, and before its completion reports it.
    if (!*outcome) {
        PacketTunnelNetworkSettings settings;
        setTunnelNetworkSettings(settings, [](std::exception_ptr) {});
    }
    completion(*outcome);
}

void ScriptedTunnelProvider::stopTunnel(ProviderStopReason reason, std::function<void()> completion)
{
    stopReasons.push_back(reason);
    if (holdStops) {
        pendingStop = std::move(completion);
        return;
    }
    completion();
}

void ScriptedTunnelProvider::handleAppMessage(Bytes message, MessageCompletion completion)
{
    messages.push_back(message);
    // The hook takes over the completion and has to call or keep it; the record above has its own
    // copy of the message.
    if (onMessage)
        onMessage(message, std::move(completion));
    else
        completion(std::nullopt);
}

VPNControllerFixture::VPNControllerFixture()
{
    // The shared stores are replaced first, so what is built below finds the memory ones.
    KeychainStores::setDataProtection(keychain);
    KeychainStores::setSystem(systemKeychain);
    UserDefaults::setStandard(defaults);
    credentials = std::make_shared<KorvelCredentialStore>(KorvelCredentialStore::defaultService,
                                                          KorvelCredentialStore::keychain().accessibility());
    LocalVPNService::Options serviceOptions;
    serviceOptions.killSwitch = killSwitchSink;
    service = LocalVPNService::create(store, SharedIdentifiers::applicationBundleIdentifier,
                                      std::make_shared<InProcessTunnelHosting>(scriptedHosting()), serviceOptions);
    pathObserver = std::make_shared<NetworkPathObserver>(pathMonitor);
    test::FakeAnswer noContent;
    noContent.status = 204;
    noContent.contentType.clear();
    probeService->on("GET", "/generate_204", noContent);
    controller = makeController();
}

InProcessTunnelHosting::Options VPNControllerFixture::scriptedHosting()
{
    InProcessTunnelHosting::Options hosting;
    hosting.providerBundleIdentifier = SharedIdentifiers::tunnelExtensionBundleIdentifier;
    hosting.makeProvider = [this](std::shared_ptr<TunnelProviderHost> host) {
        auto made = std::make_shared<ScriptedTunnelProvider>(std::move(host));
        // Copied at launch: changing the fixture's hooks later affects the next provider, not this
        // one. The list keeps the provider alive, so a test can read its records after the host
        // has let go of it.
        made->onStart = providerStart;
        made->onMessage = providerMessage;
        providers.push_back(made);
        return made;
    };
    return hosting;
}

std::unique_ptr<VPNController> VPNControllerFixture::makeController() const
{
    VPNController::Platform platform{service, defaults, credentials, api, pathObserver};
    platform.sessions = sessions;
    platform.dataPlaneProbe = inProcessProbe();
    return std::make_unique<VPNController>(std::move(platform));
}

void VPNControllerFixture::retireController()
{
    retireTestController(controller);
}

void VPNControllerFixture::relaunchController()
{
    retireController();
    controller = makeController();
}

// Members are destroyed in reverse order of declaration, so probeService would go before the
// controller whose probe points to it. Retiring the controller here comes earlier than both, and
// the pending main-thread work then runs while the other members still exist.
VPNControllerFixture::~VPNControllerFixture()
{
    retireController();
    MainThreadExecutor::shared().runPending();
}

std::shared_ptr<VPNManager> VPNControllerFixture::installProfile(const std::string& bundle,
                                                                 JsonValue providerConfiguration)
{
    auto made = service->makeManager();
    made->protocolConfiguration = TunnelProviderProtocol(bundle, std::move(providerConfiguration));
    made->isEnabled = true;
    runUntilDone(service->saveToPreferences(made));
    return made;
}

std::shared_ptr<VPNManager> VPNControllerFixture::runningTunnel()
{
    auto installed = installProfile();
    installed->connection()->startVPNTunnel();
    // Holds only if providerStart reports success; a hook that keeps the start pending makes it
    // fail. ASSERT needs a void function, so the profile is returned either way.
    EXPECT_TRUE(runEventLoopUntil([&] { return installed->connection()->status() == VPNStatus::connected; }));
    return installed;
}

void VPNControllerFixture::systemHoldsTunnelAt(VPNStatus status)
{
    ASSERT_TRUE(status == VPNStatus::connecting || status == VPNStatus::disconnecting);
    std::shared_ptr<VPNManager> installed;
    // The hook is swapped for this launch alone. The provider has its own copy by the time the old
    // one is put back.
    const auto start = providerStart;
    // Started without options, as the system starts it: held, or up at once.
    const bool holdStart = status == VPNStatus::connecting;
    providerStart = [holdStart](const std::optional<ProviderOptions>&) {
        return holdStart ? std::optional<std::exception_ptr>() : std::optional<std::exception_ptr>(nullptr);
    };
    // The launch finds the profile down and follows it from then on.
    installProfile();
    runAdvancing(controller->restoreInstalledTunnel());
    installed = testAccess(*controller).run().manager();
    ASSERT_NE(installed, nullptr) << "the launch took the profile up";
    installed->connection()->startVPNTunnel();
    if (!holdStart) {
        EXPECT_TRUE(runEventLoopUntil([&] { return installed->connection()->status() == VPNStatus::connected; }));
        // Set before the stop: otherwise the provider would complete it at once and the tunnel
        // would go past disconnecting.
        provider()->holdStops = true;
        installed->connection()->stopVPNTunnel();
    }
    const auto shown =
        status == VPNStatus::connecting ? ConnectionState::connecting() : ConnectionState::disconnecting();
    EXPECT_TRUE(runEventLoopUntil([&] { return controller->state() == shown; }));
    providerStart = start;
}

void VPNControllerFixture::releaseHeldTunnel()
{
    for (const auto& held : providers) {
        held->holdStops = false;
        // exchange empties the slot before the completion runs, so a second release finds nothing
        // to call. Holding is switched off above, as stopTunnelHosts waits for each tunnel to go
        // down.
        if (auto stop = std::exchange(held->pendingStop, nullptr))
            stop();
        if (auto start = std::exchange(held->pendingStart, nullptr))
            start(std::make_exception_ptr(std::runtime_error("the start was given up")));
    }
    stopTunnelHosts();
}

std::vector<std::shared_ptr<VPNManager>> VPNControllerFixture::savedProfiles()
{
    return runUntilDone(service->loadAllFromPreferences());
}

void VPNControllerFixture::stopTunnelHosts()
{
    for (auto& profile : savedProfiles()) {
        auto connection = profile->connection();
        connection->stopVPNTunnel();
        EXPECT_TRUE(runEventLoopUntil([&] {
            return connection->status() == VPNStatus::disconnected || connection->status() == VPNStatus::invalid;
        }));
        runUntilDone(service->removeFromPreferences(profile));
    }
    if (!controller)
        return;
    // Observation ends before the run forgets its profile, so the follower no longer watches a
    // profile that the run has given up.
    testAccess(*controller).status().stopObservingStatus();
    testAccess(*controller).run().adopted(nullptr);
}

void VPNControllerFixture::resetKeychain()
{
    keychain = std::make_shared<MemoryKeychain>();
    KeychainStores::setDataProtection(keychain);
}

std::size_t VPNControllerFixture::keychainItemCount(const std::string& itemService) const
{
    std::size_t count = 0;
    for (const auto& item : keychain->items())
        count += item.attributes.service == itemService ? 1 : 0;
    return count;
}

void VPNControllerFixture::anotherCommandHoldsTheLock(bool held)
{
    // Gives the lock back first, so asking twice to hold it does not compete with the fixture's
    // own lock. With held false nothing more happens.
    anotherCommandsLock_.release();
    if (held)
        anotherCommandsLock_ = testAccess(*controller).run().takeCommandLock();
}

void VPNControllerFixture::arrangeProtectionRepairPending()
{
    ASSERT_TRUE(credentials->set("{unreadable", ProtectionPreferenceRepairJournal::storageKey));
    ASSERT_FALSE(runUntilDone(controller->repairProtectionPreferencesIfNeeded()));
    ASSERT_TRUE(controller->protectionPreferenceRepairPending());
    // The failed repair has scheduled a retry; left waiting, it could run when a test moves the
    // clock.
    endBackgroundProtectionRepair();
}

bool VPNControllerFixture::protectionRepairRetriesWithin(Duration wait)
{
    return repairRetriesWithin(testAccess(*controller).protection(), wait);
}

bool VPNControllerFixture::repairRetriesWithin(const ProtectionPreferenceWork& work, Duration wait)
{
    // Forgets earlier calls, so a call on the record's account found below belongs to this wait.
    keychain->clearCalls();
    clocks().advance(wait);
    drainEventLoop();
    const auto& lock = work.lock();
    bool recordRead = false;
    for (const auto& call : keychain->calls())
        recordRead = recordRead || call.query.account == ProtectionPreferenceRepairJournal::storageKey;
    // Either sign is enough: an attempt still at work holds the lock, and one already finished has
    // left its call on the record's account. The result is taken before the wait below, which ends
    // with the lock free.
    const bool retried = lock.isHeld() || recordRead;
    EXPECT_TRUE(runEventLoopUntil([&] { return !lock.isHeld(); })) << "the attempt gives the lock back";
    return retried;
}

void VPNControllerFixture::endBackgroundProtectionRepair()
{
    runUntilDone(testAccess(*controller).protection().drain());
}

void VPNControllerFixture::claimForSwitch()
{
    ASSERT_TRUE(runAdvancing(controller->accountTunnelCleanup().quiesceTunnelActivity()));
}

void VPNControllerFixture::claimForDeletion()
{
    ASSERT_TRUE(runAdvancing(controller->accountTunnelCleanup().stopTunnelForAccountLifecycle()));
}

void VPNControllerFixture::giveBackClaims()
{
    controller->accountTunnelCleanup().endAccountSwitchTunnelOwnership();
    controller->accountTunnelCleanup().endAccountDeletionTunnelOwnership();
}

// Claims do not add up: the old one is given back first, and an empty owner matches neither branch
// and leaves none.
void VPNControllerFixture::claimAs(std::optional<AccountLifecycleTunnelOwner> owner)
{
    giveBackClaims();
    if (owner == AccountLifecycleTunnelOwner::accountSwitch)
        claimForSwitch();
    else if (owner == AccountLifecycleTunnelOwner::accountDeletion)
        claimForDeletion();
}

void VPNControllerFixture::arrangePauseInForce(Date end)
{
    defaults->set(preferences::pausedUntil.key, end.timeIntervalSince1970());
    ASSERT_EQ(testAccess(*controller).pause().resumeStored(), end);
}

std::optional<Date> VPNControllerFixture::pauseInForce()
{
    // Asked with a down status, as a pause shows through it: with an end 60 seconds ahead the
    // state is paused and that end is returned; once the clock reaches the end the state is
    // disconnected and the result is empty.
    const auto shown = testAccess(*controller).pause().connectionState(platform::VPNStatus::disconnected);
    if (shown.kind != ConnectionState::Kind::paused)
        return std::nullopt;
    return shown.pausedUntil;
}

bool VPNControllerFixture::pauseStored() const
{
    // Looks at the stored key alone, so an end that has passed still counts until it is cleared.
    return defaults->object(preferences::pausedUntil.key).has_value();
}

void VPNControllerFixture::arrangeRefusedForAnInactivePlan()
{
    const auto answer = api->onFetchConfiguration;
    const DeviceSession kept = sessions->session;
    if (!sessions->session.isComplete())
        sessions->session = {"acct_0123456789", "dev_0123", "ks_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG"};
    // Not a coroutine, as it has no co_return: it throws on the call itself, before a Task exists.
    api->onFetchConfiguration = [](const TunnelConfigurationFetchInput&) -> Task<TunnelConfiguration> {
        throw KorvelAPIError::requestFailed(402, "EntitlementInactiveError", "", std::nullopt);
    };
    const VPNRegion tokyo(VPNRegionCode::tokyo, "Tokyo", "JP", NodeStatus::healthy);
    EXPECT_FALSE(runAdvancing(controller->connectIfIdle({tokyo, {tokyo}, DedicatedIPEgressMode::shared})));
    // Answer and session are put back before the ASSERTs, which leave the function when they fail.
    api->onFetchConfiguration = answer;
    sessions->session = kept;
    api->configurationFetches.clear();
    api->attemptCancellations.clear();
    ASSERT_TRUE(controller->shouldShowPlanForLastError());
    ASSERT_EQ(controller->state().kind, ConnectionState::Kind::error);
}

void VPNControllerFixture::leaveLegacyRetirementPending()
{
    auto legacy = fixtures::activeLeaseRecord(fixtures::tunnelConfiguration(fixtures::TunnelFixtureLane::wireGuard),
                                              ReviewSafeWireGuardIdentityStore::shared().rotate().publicKeyBase64);
    legacy.phase = TunnelLeaseJournalPhase::pendingRevoke;
    legacy.egressMode = "dedicated";
    TunnelLeaseJournalStore().save(legacy, TunnelLeaseJournalSlot::pendingRevoke(*legacy.tunnelSessionId));
    const auto revoke = api->onRevoke;
    // A default response stands for a revocation the service did not acknowledge, so the restore
    // below leaves the lease's retirement pending.
    api->onRevoke = [](const TunnelRevocationInput&) -> Task<TunnelRevocationResponse> {
        co_return TunnelRevocationResponse{};
    };
    runAdvancing(controller->restoreInstalledTunnel());
    api->onRevoke = revoke;
    ASSERT_FALSE(controller->mayTakeTunnel());
}

std::shared_ptr<ScriptedTunnelProvider> VPNControllerFixture::provider() const
{
    // Null until a provider is launched, and again after a test clears the list.
    return providers.empty() ? nullptr : providers.back();
}

} // namespace korvel
