#pragma once

#include "extension/core/TunnelCoreArtifactVerifier.h"
#include "extension/core/TunnelCoreError.h"
#include "extension/core/TunnelCoreProtocol.h"
#include "extension/core/TunnelFlexiblePortFailoverCoreProtocol.h"
#include "extension/provider/ProviderLockLevels.h"
#include "extension/provider/TunnelLifecycleCounters.h"
#include "extension/provider/TunnelNetworkPathRecovery.h"
#include "extension/renewal/PreparedTunnelRenewalEndpoint.h"
#include "extension/verification/TunnelProtocolConfiguration.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/OrderedMutex.h"
#include "platform/concurrency/Task.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/log/Logger.h"
#include "platform/network/PathMonitor.h"
#include "platform/tunnelhost/PacketTunnelProvider.h"
#include "platform/tunnelhost/TunnelProviderManager.h"
#include "platform/types/Date.h"
#include "shared/tunnel/TunnelConfiguration.h"
#include "shared/tunnel/TunnelLeaseJournalRecord.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// The tunnel host's packet tunnel provider: start from the profile and the start material, verify, hand the
// network settings to the system, run the core and its packet pump, renew the lease, recover after network
// changes, sleep and wake, answer the application's messages, stop. Made with create() (tasks and callbacks
// hold it weakly). Entry points and tasks run on the main thread; path updates arrive on the path monitor's
// thread and packet batches on the flow's reader thread. All tunnel state is guarded by the path-recovery lock.
class PacketTunnelProvider : public platform::PacketTunnelProvider,
                             public std::enable_shared_from_this<PacketTunnelProvider> {
public:
    // What the provider builds or reaches outside itself; tests replace each piece.
    struct Dependencies {
        // Builds the packet core of a configuration (default: the core factory with the bundle's verifier).
        std::function<std::shared_ptr<TunnelCoreProtocol>(const TunnelConfiguration&,
                                                          std::shared_ptr<platform::PacketTunnelFlow>,
                                                          const std::string& reviewSafeClientPublicKey)>
            makeCore;
        // A new path monitor for all interfaces (default: rtnetlink).
        std::function<std::shared_ptr<platform::PathMonitor>()> makePathMonitor;
        // The system's VPN profiles, for the expired-profile stop; none counts as unavailable.
        std::shared_ptr<platform::TunnelProviderManagerStore> managers;
        // The HTTP transport of each lease renewal (default: the live one). Only the transport: the client and
        // its endpoints always come from the renewal's own check of the stored endpoint manifest.
        PreparedTunnelRenewalEndpoint::TransportFactory makeRenewalTransport;
    };

    // The start option that carries the direct tunnel material.
    static constexpr const char* directMaterialOptionKey = "korvelDirectConnectionMaterial";
    static constexpr const char* networkPathQueueLabel = "com.korvel.vpn.provider-network-path";

    static std::shared_ptr<PacketTunnelProvider> create(std::shared_ptr<platform::TunnelProviderHost> host,
                                                        Dependencies dependencies = {});
    ~PacketTunnelProvider() override;

    void startTunnel(std::optional<platform::ProviderOptions> options, ErrorCompletion completion) override;
    void stopTunnel(platform::ProviderStopReason reason, std::function<void()> completion) override;
    void sleep(std::function<void()> completion) override;
    void wake() override;
    void handleAppMessage(Bytes message, MessageCompletion completion) override;

    // The stop reason's short code ("user_initiated", ...; "unknown" outside the table).
    static std::string stopReasonCode(platform::ProviderStopReason reason);
    // The error a rejected stored or received lease renewal ends a start or the tunnel with.
    static TunnelCoreError tunnelCoreErrorFromRenewalError(std::exception_ptr error);
    // Type and index, address families and sorted gateways of the path's interface in use.
    static std::string networkPathInterfaceKey(const platform::NetworkInterface& interface,
                                               const platform::NetworkPath& path);
    // The lease clock: never behind the uptime elapsed since the watchdog started, never behind the wall clock.
    Date watchdogNow() const;

    // Whether the core may be sent to an address a name resolved to: as for a literal endpoint, a public one.
    static bool isUsableResolvedEndpoint(const std::string& address);

    // Gives the tunnel up: resets the session and runs the fatal cancel, under the path-recovery lock.
    void failTunnel(std::exception_ptr error);

private:
    // A verified start, before the endpoint's lookup.
    struct StartPlan {
        TunnelConfiguration configuration;
        std::string clientPublicKey;
    };

    PacketTunnelProvider(std::shared_ptr<platform::TunnelProviderHost> host, Dependencies dependencies);

    std::optional<TunnelProtocolConfiguration> providerProtocol() const;

    // Start: inputs and verification. The configuration is read and verified once, against the record that is
    // the active lease once the material is stored.
    StartPlan prepareDirectConnectionMaterial(const std::optional<platform::ProviderOptions>& options);
    void verifyLeaseJournal(const TunnelLeaseJournalRecord& record, const TunnelConfiguration& configuration,
                            const std::string& clientPublicKeyBase64);
    StartPlan prepareTunnelStart(const std::optional<platform::ProviderOptions>& options);
    // The core for the endpoint's address, its preflight and the settings; from the main loop.
    void continueTunnelStart(StartPlan plan, const std::string& endpointAddress, ErrorCompletion completion,
                             std::uint64_t generation);
    void failStart(std::exception_ptr error, ErrorCompletion completion);
    Task<void> stopExpiredProfileAutostart(std::string providerBundleIdentifier, std::string tunnelConfig);

    // Start: core, pump and companions.
    void finishTunnelStart(std::exception_ptr error, ErrorCompletion completion, std::uint64_t generation,
                           std::shared_ptr<TunnelCoreProtocol> core, TunnelConfiguration configuration);
    void armPacketRead();
    static void handlePacketBatch(const std::weak_ptr<PacketTunnelProvider>& weak,
                                  const std::weak_ptr<platform::PacketTunnelFlow>& weakFlow,
                                  platform::ReadBatch& batch);
    void startNetworkPathMonitor(std::uint64_t generation);

    // Stop, sleep, wake.
    void cancelTunnelAfterFatalError(std::exception_ptr error);
    void restartWakeProbe();
    static Task<void> runWakeProbe(std::weak_ptr<PacketTunnelProvider> weak, CancellationToken token);

    // Lease watchdog and renewal. Stop waits for leaseWatchdogTask to finish before it completes.
    void startLeaseWatchdog(const TunnelConfiguration& configuration);
    static Task<void> runLeaseWatchdog(std::weak_ptr<PacketTunnelProvider> weak, TunnelConfiguration configuration,
                                       std::optional<std::string> sessionId, CancellationToken token);
    Task<void> renewLease(std::optional<std::string> sessionId, std::string configurationSessionId, Date now,
                          CancellationToken token);

    // Path recovery. The caller of the last three holds the path-recovery lock.
    void handleNetworkPathUpdate(const platform::NetworkPath& path, std::uint64_t generation);
    void markTransportOffline();
    void restartTransport(std::uint64_t generation, bool afterOutage);
    bool checkNetworkRecoveryProof(double deadline, const CancellationToken& token);
    static Task<void> runNetworkRecoveryProof(std::weak_ptr<PacketTunnelProvider> weak,
                                              TunnelConfiguration configuration, std::uint64_t generation,
                                              CancellationToken token);

    // Flexible-port failover monitor. Also called on the path monitor's thread (transport restart); the task
    // always continues from the main loop, outside the caller's locks.
    void startFlexiblePortFailoverMonitor(const TunnelConfiguration& configuration, bool afterWake);
    void stopFlexiblePortFailoverMonitor();
    static Task<void> runFlexiblePortFailoverMonitor(std::weak_ptr<PacketTunnelProvider> weak,
                                                     TunnelConfiguration configuration,
                                                     std::weak_ptr<TunnelFlexiblePortFailoverCoreProtocol> core,
                                                     TunnelFlexiblePortFailoverSnapshot initialSnapshot,
                                                     std::uint64_t generation, bool afterWake, CancellationToken token);
    bool switchFailoverMonitorToFallback(const std::shared_ptr<TunnelFlexiblePortFailoverCoreProtocol>& core,
                                         std::uint64_t generation, const CancellationToken& token);
    void failFlexiblePortFailoverMonitor(std::uint64_t generation, std::exception_ptr error,
                                         const CancellationToken& token);

    // Application messages.
    void dispatchAppMessage(const Bytes& message, const MessageCompletion& completion);
    std::optional<Bytes> makeDiagnosticsReply(bool includeMemory);

    Dependencies dependencies_;
    // With the default cores: their release's verification, started while the start stores its key and lease
    // record and taken by the preflight that follows.
    std::shared_ptr<TunnelCoreArtifactCheckAhead> artifactCheckAhead_;

public:
    // Tunnel state, in this order. Guarded by networkPathRecovery.lock unless noted.
    TunnelNetworkPathRecovery networkPathRecovery;
    const std::string networkPathQueue = networkPathQueueLabel;
    std::shared_ptr<platform::PathMonitor> networkPathMonitor;
    std::optional<TaskHandle> networkRecoveryProofTask;
    const platform::Logger networkRecoveryLog{"com.korvel.vpn", "network-recovery"};
    std::shared_ptr<TunnelCoreProtocol> core;
    bool packetPumpActive = false;
    std::optional<TunnelConfiguration> activeConfiguration;
    std::optional<TaskHandle> leaseWatchdogTask;
    Date watchdogWallClockOrigin;
    // A continuous-clock reading: the lease clock counts time spent suspended.
    Duration watchdogUptimeOrigin{};
    std::optional<TaskHandle> wakeProbeTask;
    // Guarded by flexiblePortFailoverMonitorLock.
    std::optional<TaskHandle> flexiblePortFailoverTask;
    OrderedMutex flexiblePortFailoverMonitorLock{providerlock::failoverMonitor, "failover-monitor"};
    std::uint64_t flexiblePortFailoverMonitorGeneration = 0;
    TunnelLifecycleCounters lifecycleCounters;
    std::optional<std::string> directSessionId;
    bool directWriterDrained = true;
};

} // namespace korvel
