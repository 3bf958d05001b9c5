#include "extension/provider/PacketTunnelProvider.h"

#include "extension/core/TunnelCoreFactory.h"
#include "platform/concurrency/Clocks.h"
#include "platform/network/NetlinkPathMonitor.h"
#include "shared/tunnel/TunnelLeaseRenewalAuthority.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>

namespace korvel {

std::shared_ptr<PacketTunnelProvider> PacketTunnelProvider::create(std::shared_ptr<platform::TunnelProviderHost> host,
                                                                   Dependencies dependencies)
{
    return std::shared_ptr<PacketTunnelProvider>(new PacketTunnelProvider(std::move(host), std::move(dependencies)));
}

PacketTunnelProvider::PacketTunnelProvider(std::shared_ptr<platform::TunnelProviderHost> host,
                                           Dependencies dependencies)
    : platform::PacketTunnelProvider(std::move(host)), dependencies_(std::move(dependencies))
{
    if (!dependencies_.makeCore) {
        // The bundle is the process-wide one, so the verifier the cores keep never outlives what it points at.
        artifactCheckAhead_ = std::make_shared<TunnelCoreArtifactCheckAhead>(
            TunnelCoreArtifactVerifier(TunnelCoreArtifactVerifier::defaultBundle()));
        dependencies_.makeCore = [ahead = artifactCheckAhead_](const TunnelConfiguration& configuration,
                                                               std::shared_ptr<platform::PacketTunnelFlow> flow,
                                                               const std::string& key) {
            return makeTunnelCore(configuration, std::move(flow), key,
                                  [ahead](const TunnelConfiguration& c, const TunnelCoreArtifact& artifact) {
                                      return ahead->verify(c, artifact);
                                  });
        };
    }
    if (!dependencies_.makePathMonitor) {
        dependencies_.makePathMonitor = [] { return std::make_shared<platform::NetlinkPathMonitor>(); };
    }
    const Clocks& clocks = Clocks::shared();
    watchdogWallClockOrigin = clocks.wallNow();
    watchdogUptimeOrigin = clocks.continuousNow();
}

PacketTunnelProvider::~PacketTunnelProvider() = default;

std::optional<TunnelProtocolConfiguration> PacketTunnelProvider::providerProtocol() const
{
    const auto protocol = protocolConfiguration();
    if (!protocol)
        return std::nullopt;
    return TunnelProtocolConfiguration{TunnelProtocolConfiguration::Kind::tunnelProvider,
                                       protocol->providerConfiguration};
}

std::string PacketTunnelProvider::stopReasonCode(platform::ProviderStopReason reason)
{
    static constexpr const char* codes[] = {
        "none",
        "user_initiated",
        "provider_failed",
        "no_network",
        "network_change",
        "provider_disabled",
        "authentication_canceled",
        "configuration_failed",
        "idle_timeout",
        "configuration_disabled",
        "configuration_removed",
        "superseded",
        "user_logout",
        "user_switch",
        "connection_failed",
        "sleep",
        "app_update",
        "internal_error",
    };
    const auto raw = static_cast<std::int64_t>(reason);
    if (raw < 0 || raw >= static_cast<std::int64_t>(std::size(codes)))
        return "unknown";
    return codes[raw];
}

TunnelCoreError PacketTunnelProvider::tunnelCoreErrorFromRenewalError(std::exception_ptr error)
{
    using Case = TunnelLeaseRenewalAuthorityError::Case;
    try {
        std::rethrow_exception(error);
    } catch (const TunnelLeaseRenewalAuthorityError& renewal) {
        switch (renewal.kind()) {
        case Case::invalidStoredRecord:
            return TunnelCoreError::runtimePolicyRejected("stored tunnel renewal invalid");
        case Case::invalidBinding:
            return TunnelCoreError::runtimePolicyRejected("tunnel renewal binding invalid");
        case Case::signatureUnsupported:
            return TunnelCoreError(TunnelCoreError::Case::configSignatureUnsupported);
        case Case::signatureInvalid:
            return TunnelCoreError(TunnelCoreError::Case::configSignatureInvalid);
        case Case::signingKeyMissing:
            return TunnelCoreError(TunnelCoreError::Case::configSigningKeyMissing);
        }
    } catch (...) {
    }
    return TunnelCoreError::runtimePolicyRejected("tunnel renewal authority verification failed");
}

} // namespace korvel
