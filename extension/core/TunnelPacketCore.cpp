#include "extension/core/TunnelPacketCore.h"

#include "extension/core/TunnelCoreError.h"

#include <set>

namespace korvel {

TunnelPacketCore::TunnelPacketCore(TunnelConfiguration configuration,
                                   std::shared_ptr<platform::PacketTunnelFlow> packetFlow,
                                   ArtifactVerifier artifactVerifier, std::shared_ptr<TunnelPacketBridge> bridge)
    : configuration_(std::move(configuration)), packetFlow_(std::move(packetFlow)),
      artifactVerifier_(std::move(artifactVerifier)), bridge_(std::move(bridge))
{
}

void TunnelPacketCore::fail(const TunnelCoreError& error)
{
    status_ = TunnelRuntimeStatus::failed;
    throw error;
}

void TunnelPacketCore::start()
{
    if (!verification_)
        preflight();
    status_ = TunnelRuntimeStatus::starting;
    bridge_->start(configuration_, packetFlow_);
    status_ = TunnelRuntimeStatus::running;
}

void TunnelPacketCore::writePackets(const std::vector<Bytes>& packets, const std::vector<std::int32_t>& protocols)
{
    if (status_ == TunnelRuntimeStatus::running)
        bridge_->writePackets(packets, protocols);
}

void TunnelPacketCore::writeBatch(platform::ReadBatch& batch)
{
    if (status_ == TunnelRuntimeStatus::running)
        bridge_->writeBatch(batch);
}

void TunnelPacketCore::stop()
{
    status_ = TunnelRuntimeStatus::stopping;
    bridge_->stop();
    status_ = TunnelRuntimeStatus::idle;
}

DiagnosticFields TunnelPacketCore::diagnosticFields()
{
    static const std::set<std::string, std::less<>> passedThrough = {
        "connection",
        "access",
        "reconnectAttempt",
        "mode",
        "runtime",
        "runtimeLoad",
        "authenticatedCanaryCapabilityBit0",
        "ipv6Policy",
        "ipv6PolicyDropObserved",
        "lastRuntimeError",
        "lastRuntimeEvent",
    };
    DiagnosticFields fields = {
        {"connection", status_ == TunnelRuntimeStatus::running ? "connected" : "connecting"},
        {"locationBucket", locationBucket(configuration_.connectionStrategy.routingCohort)},
        {"access", "available"},
        {"reconnectAttempt", reconnectAttemptField()},
        {"appSurface", "customer_requested_report"},
    };
    for (auto& [key, value] : bridge_->diagnosticFields()) {
        if (passedThrough.contains(key))
            fields[key] = std::move(value);
    }
    return fields;
}

std::string locationBucket(const std::string& routingCohort)
{
    if (routingCohort == "apac" || routingCohort == "oceania")
        return "apac";
    if (routingCohort == "north_america")
        return "americas";
    if (routingCohort == "europe")
        return "europe";
    return "global";
}

} // namespace korvel
