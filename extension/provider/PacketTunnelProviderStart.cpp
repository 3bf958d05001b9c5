#include "extension/provider/PacketTunnelProvider.h"

#include "extension/policy/TunnelRuntimePolicyValidator.h"
#include "extension/provider/TunnelNetworkSettings.h"
#include "extension/provider/TunnelSessionOwner.h"
#include "extension/verification/TunnelConfigurationVerifier.h"
#include "extension/verification/TunnelProfileReader.h"
#include "platform/bundle/Bundle.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/MainThread.h"
#include "platform/log/Milestones.h"
#include "shared/tunnel/DirectTunnelJournalReply.h"
#include "shared/tunnel/DirectTunnelMaterial.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentityStore.h"
#include "shared/tunnel/TunnelLeaseJournalError.h"
#include "shared/tunnel/TunnelLeaseJournalStore.h"
#include "shared/tunnel/TunnelLeaseRenewalAuthority.h"

#include <future>
#include <mutex>
#include <system_error>

namespace korvel {
namespace {

// The material bytes when the start option is usable: present, non-empty options holding the key as data.
const Bytes* directMaterial(const std::optional<platform::ProviderOptions>& options)
{
    if (!options || options->empty())
        return nullptr;
    const auto found = options->find(PacketTunnelProvider::directMaterialOptionKey);
    if (found == options->end())
        return nullptr;
    return std::get_if<Bytes>(&found->second);
}

bool isUsablePhase(TunnelLeaseJournalPhase phase)
{
    return phase == TunnelLeaseJournalPhase::prepared || phase == TunnelLeaseJournalPhase::active;
}

void requireBinding(bool holds)
{
    if (!holds)
        throw TunnelLeaseJournalError(TunnelLeaseJournalError::Case::recordConflict);
}

} // namespace

void PacketTunnelProvider::startTunnel(std::optional<platform::ProviderOptions> options, ErrorCompletion completion)
{
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(networkPathRecovery.lock);
        generation = networkPathRecovery.beginSession();
    }
    if (artifactCheckAhead_)
        artifactCheckAhead_->drop();
    std::optional<StartPlan> plan;
    try {
        plan.emplace(prepareTunnelStart(options));
    } catch (...) {
        failStart(std::current_exception(), std::move(completion));
        return;
    }
    platform::milestone("host: configuration verified");
    // The WireGuard core connects to the endpoint's address as found now, before the tunnel's resolver and
    // routes are in place (a lookup after them would go into a tunnel that carries nothing yet); it keeps that
    // address for every restart of this tunnel. The configuration itself stays as signed.
    const std::string host = plan->configuration.reviewSafeBaseline.endpoint.host;
    if (plan->configuration.runtimeLane.selectedLane != "review_safe_standard" ||
        TunnelRuntimePolicyValidator::isPublicIPv4Address(host)) {
        continueTunnelStart(std::move(*plan), host, std::move(completion), generation);
        return;
    }
    // The lookup takes seconds on a network that drops queries; the start goes on from the main loop once the
    // host has an answer, and a stop in between wins.
    std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
    auto shared = std::make_shared<StartPlan>(std::move(*plan));
    resolveTunnelEndpoint(
        host, isUsableResolvedEndpoint,
        [weak, shared, completion = std::move(completion), generation](std::string address, std::exception_ptr error) {
            postToMainThread([weak, shared, completion, generation, address = std::move(address), error] {
                const auto self = weak.lock();
                if (!self) {
                    completion(std::make_exception_ptr(CancellationError()));
                    return;
                }
                if (error) {
                    // As the core reports an endpoint it cannot find.
                    self->failStart(std::make_exception_ptr(TunnelCoreError::nativeBridgeStartFailed(4)), completion);
                    return;
                }
                {
                    std::lock_guard lock(self->networkPathRecovery.lock);
                    if (!self->networkPathRecovery.isCurrent(generation)) {
                        completion(std::make_exception_ptr(CancellationError()));
                        return;
                    }
                }
                self->continueTunnelStart(std::move(*shared), address, completion, generation);
            });
        });
}

bool PacketTunnelProvider::isUsableResolvedEndpoint(const std::string& address)
{
    // The rule a literal endpoint passes: a name must not lead the handshakes to this machine or its networks.
    return TunnelRuntimePolicyValidator::isPublicIPv4Address(address) ||
           TunnelRuntimePolicyValidator::isPublicIPv6Address(address);
}

void PacketTunnelProvider::continueTunnelStart(StartPlan plan, const std::string& endpointAddress,
                                               ErrorCompletion completion, std::uint64_t generation)
{
    platform::milestone("host: endpoint known");
    std::shared_ptr<TunnelCoreProtocol> plannedCore;
    std::optional<platform::PacketTunnelNetworkSettings> settings;
    TunnelConfiguration configuration = std::move(plan.configuration);
    try {
        TunnelConfiguration coreConfiguration = configuration;
        coreConfiguration.reviewSafeBaseline.endpoint.host = endpointAddress;
        plannedCore = dependencies_.makeCore(coreConfiguration, packetFlow(), plan.clientPublicKey);
        plannedCore->preflight();
        platform::milestone("host: core verified");
        settings = makeTunnelNetworkSettings(configuration);
    } catch (...) {
        if (artifactCheckAhead_)
            artifactCheckAhead_->drop();
        failStart(std::current_exception(), std::move(completion));
        return;
    }
    // A preflight that did not ask (a lane without the check) leaves nothing for a later one.
    if (artifactCheckAhead_)
        artifactCheckAhead_->drop();
    // The core's library is checked and bound on another thread while the routes and the resolver go in; the
    // core starts only once that is done, and a failure there is its start's to report.
    std::shared_future<void> prepared;
    try {
        prepared = std::async(std::launch::async, [core = plannedCore] { core->prepareStart(); }).share();
    } catch (const std::system_error&) {
        // No thread to spare: the start binds the library itself.
    }
    auto self = shared_from_this();
    setTunnelNetworkSettings(*settings,
                             [self, completion = std::move(completion), generation, core = std::move(plannedCore),
                              configuration = std::move(configuration), prepared](std::exception_ptr error) {
                                 if (prepared.valid())
                                     prepared.wait();
                                 self->finishTunnelStart(error, completion, generation, core, configuration);
                             });
}

PacketTunnelProvider::StartPlan
PacketTunnelProvider::prepareDirectConnectionMaterial(const std::optional<platform::ProviderOptions>& options)
{
    const auto protocol = providerProtocol();
    const TunnelProtocolConfiguration* profile = protocol ? &*protocol : nullptr;
    TunnelConfiguration configuration = loadTunnelConfiguration(profile);
    const std::string clientPublicKey = reviewSafeClientPublicKey(profile);
    verifyLocalIdentityBinding(configuration, clientPublicKey);
    {
        std::lock_guard lock(networkPathRecovery.lock);
        directSessionId = configuration.sessionId;
    }
    const auto stored =
        TunnelLeaseJournalStore::forTunnelSession(configuration.sessionId).load(TunnelLeaseJournalSlot::active());

    if (const Bytes* materialData = directMaterial(options)) {
        const auto material = DirectTunnelMaterial::decode(parseJson(*materialData));
        const auto record = DirectTunnelJournalReply::verifiedJournal(material.journal, stored);
        verifyLeaseJournal(record, configuration, clientPublicKey);
        // The core's release is verified (it only reads) while the key and the record go to the disk; the
        // preflight takes what it found, and nothing is installed before that.
        if (artifactCheckAhead_ && configuration.runtimeLane.selectedLane == "review_safe_standard")
            artifactCheckAhead_->start(configuration, configuration.laneArtifacts.reviewSafeStandard);
        // The owner first, then the key: a record in the journal always has its owner and its private key in the
        // keychain. A record stored as it is already is not written again (each write waits for the disk twice).
        TunnelSessionOwner::claim(configuration.sessionId, profileOwner());
        ReviewSafeWireGuardIdentityStore::shared().storeDirect(material.privateKeyData, clientPublicKey);
        if (!stored || *stored != record)
            TunnelLeaseJournalStore::forTunnelSession(configuration.sessionId)
                .save(record, TunnelLeaseJournalSlot::active());
        return StartPlan{std::move(configuration), clientPublicKey};
    }
    if (!stored)
        throw TunnelLeaseJournalError(TunnelLeaseJournalError::Case::invalidRecord);
    verifyLeaseJournal(*stored, configuration, clientPublicKey);
    // A record stored before owners were kept becomes the owner's of the profile whose verified start runs it.
    TunnelSessionOwner::claim(configuration.sessionId, profileOwner());
    // Only proves that the private key for this public key is present.
    ReviewSafeWireGuardIdentityStore::shared().load(clientPublicKey);
    return StartPlan{std::move(configuration), clientPublicKey};
}

void PacketTunnelProvider::verifyLeaseJournal(const TunnelLeaseJournalRecord& record,
                                              const TunnelConfiguration& configuration,
                                              const std::string& clientPublicKeyBase64)
{
    requireBinding(record.isCompleteRevocationBinding());
    requireBinding(record.egressMode != "dedicated" || record.dedicatedIPCredentialCommitment.has_value());
    requireBinding(isUsablePhase(record.phase));
    requireBinding(record.tunnelSessionId == configuration.sessionId);
    requireBinding(record.clientPublicKeyBase64 == clientPublicKeyBase64);
    requireBinding(record.nodeId == configuration.nodeId);
    requireBinding(record.tunnelProtocol == configuration.protocol);
    requireBinding(record.configVersion == configuration.coreProfile.configVersion);
    requireBinding(record.clientIdentitySha256 == configuration.dataPlanePolicy.primary.clientIdentitySha256);

    const auto& bundle = platform::Bundle::main();
    std::optional<Date> renewedExpiry;
    if (!record.latestRenewal) {
        requireBinding(record.expiresAt == configuration.expiresAt);
    } else {
        try {
            renewedExpiry = TunnelLeaseRenewalAuthority::verify(record, bundle, Clocks::shared().wallNow(),
                                                                allowsMockTunnelCore(bundle));
        } catch (...) {
            throw tunnelCoreErrorFromRenewalError(std::current_exception());
        }
    }
    verifyTunnelConfiguration(configuration, bundle, Clocks::shared().wallNow(), renewedExpiry);
}

PacketTunnelProvider::StartPlan
PacketTunnelProvider::prepareTunnelStart(const std::optional<platform::ProviderOptions>& options)
{
    // The record verified with the configuration is the active one from here on (the save reads it back), so
    // the configuration is not read and verified a second time.
    StartPlan plan = prepareDirectConnectionMaterial(options);
    const auto protocol = providerProtocol();
    const TunnelProtocolConfiguration* profile = protocol ? &*protocol : nullptr;
    const auto preferences = connectionPreferences(profile);
    if (preferences.restrictedNetworkBoost) {
        const auto& strategy = plan.configuration.connectionStrategy;
        if (strategy.restrictedNetworkMode != "automatic" || strategy.networkClass != "restricted" ||
            !strategy.failureDetection.fastFailover) {
            throw TunnelCoreError::runtimePolicyRejected("restricted network protection unavailable");
        }
    }
    return plan;
}

void PacketTunnelProvider::failStart(std::exception_ptr error, ErrorCompletion completion)
{
    bool expired = false;
    try {
        std::rethrow_exception(error);
    } catch (const TunnelCoreError& coreError) {
        expired = coreError.kind() == TunnelCoreError::Case::configExpired;
    } catch (...) {
    }
    const auto protocol = protocolConfiguration();
    const std::string* tunnelConfig = nullptr;
    if (protocol) {
        const TunnelProtocolConfiguration profile{TunnelProtocolConfiguration::Kind::tunnelProvider,
                                                  protocol->providerConfiguration};
        tunnelConfig = TunnelProtocolConfiguration::providerText(&profile, "tunnelConfig");
        if (expired && protocol->providerBundleIdentifier && tunnelConfig) {
            // The expired-profile stop runs first; the failed start is reported once it has finished.
            auto self = shared_from_this();
            TaskHandle::start([self, bundleIdentifier = *protocol->providerBundleIdentifier, text = *tunnelConfig,
                               completion = std::move(completion), error](CancellationToken) -> Task<void> {
                auto stopping = self->stopExpiredProfileAutostart(bundleIdentifier, text);
                co_await stopping;
                completion(error);
            });
            return;
        }
    }
    completion(error);
}

void PacketTunnelProvider::finishTunnelStart(std::exception_ptr error, ErrorCompletion completion,
                                             std::uint64_t generation, std::shared_ptr<TunnelCoreProtocol> startedCore,
                                             TunnelConfiguration configuration)
{
    if (error) {
        completion(error);
        return;
    }
    std::unique_lock lock(networkPathRecovery.lock);
    if (!networkPathRecovery.isCurrent(generation)) {
        // A stop, a failure or a newer start came in between: this core never starts.
        lock.unlock();
        completion(std::make_exception_ptr(CancellationError()));
        return;
    }
    platform::milestone("host: network settings applied");
    try {
        startedCore->start();
    } catch (...) {
        completion(std::current_exception());
        return;
    }
    platform::milestone("host: core started");
    core = std::move(startedCore);
    activeConfiguration = configuration;
    directWriterDrained = false;
    startFlexiblePortFailoverMonitor(configuration, false);
    if (!packetPumpActive) {
        packetPumpActive = true;
        armPacketRead();
    }
    startLeaseWatchdog(configuration);
    startNetworkPathMonitor(generation);
    platform::milestone("host: tunnel started");
    completion(nullptr);
}

void PacketTunnelProvider::armPacketRead()
{
    const auto flow = packetFlow();
    std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
    // The flow keeps its read handler: a handler holding the flow itself would keep both alive for ever.
    std::weak_ptr<platform::PacketTunnelFlow> weakFlow = flow;
    flow->readBatches([weak, weakFlow](platform::ReadBatch& batch) { handlePacketBatch(weak, weakFlow, batch); });
}

void PacketTunnelProvider::handlePacketBatch(const std::weak_ptr<PacketTunnelProvider>& weak,
                                             const std::weak_ptr<platform::PacketTunnelFlow>& weakFlow,
                                             platform::ReadBatch& batch)
{
    {
        auto self = weak.lock();
        if (!self)
            return;
        std::lock_guard lock(self->networkPathRecovery.lock);
        if (!self->packetPumpActive)
            return;
        const auto& recovery = self->networkPathRecovery;
        if (recovery.active && !recovery.wasUnavailable && self->core)
            self->core->writeBatch(batch);
    }
    const auto flow = weakFlow.lock();
    if (!flow || flow->readPacketsAgain())
        return;
    flow->readBatches([weak, weakFlow](platform::ReadBatch& next) { handlePacketBatch(weak, weakFlow, next); });
}

} // namespace korvel
