#pragma once

#include "platform/testing/MemoryPacketFlow.h"
#include "platform/tunnelhost/TunnelProviderHost.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace korvel::platform {

// Test host: records every settings request, reasserting change and cancel, and lets the test decide when
// and how a settings request completes.
class RecordingTunnelHost : public TunnelProviderHost {
public:
    RecordingTunnelHost();

    std::optional<TunnelProviderProtocol> protocolConfiguration() const override;
    uid_t profileOwner() const override { return owner_.load(); }
    std::shared_ptr<PacketTunnelFlow> packetFlow() const override { return flow_; }
    void applyNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                              SettingsCompletion completion) override;
    void reassertingChanged(bool reasserting) override;
    void cancelTunnel(std::exception_ptr error) override;
    // Records each name asked, and answers within the call (or, with holdEndpointLookups, once the test calls
    // completeEndpointLookup) with the first of `endpointResolver`'s records that the rule takes; without a
    // resolver with the name itself. A resolver that throws fails the lookup.
    void resolveTunnelEndpoint(const std::string& host, EndpointRule usable, EndpointCompletion completion) override;

    std::function<std::vector<std::string>(const std::string&)> endpointResolver;
    bool holdEndpointLookups = false;
    struct EndpointLookup {
        std::string host;
        // Settings requests made before the lookup.
        std::size_t settingsBefore = 0;
    };
    std::vector<EndpointLookup> endpointLookups() const;
    // Answers the oldest held lookup; false when none is held.
    bool completeEndpointLookup();

    void setProtocolConfiguration(std::optional<TunnelProviderProtocol> protocol);
    void setProfileOwner(uid_t owner) { owner_.store(owner); }
    const std::shared_ptr<MemoryPacketFlow>& memoryFlow() const { return flow_; }

    // Every requested settings value, in order (none for a removal).
    std::vector<std::optional<PacketTunnelNetworkSettings>> appliedSettings() const;
    std::size_t pendingSettingsCount() const;
    // Completes the oldest pending request; false when none is pending.
    bool completeSettings(std::exception_ptr error = nullptr);
    std::vector<bool> reassertingChanges() const;
    std::vector<std::exception_ptr> cancelErrors() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<MemoryPacketFlow> flow_;
    std::optional<TunnelProviderProtocol> protocol_;
    std::atomic<uid_t> owner_{0};
    std::vector<std::optional<PacketTunnelNetworkSettings>> applied_;
    std::vector<SettingsCompletion> pending_;
    std::vector<bool> reasserting_;
    std::vector<std::exception_ptr> cancels_;
    std::vector<EndpointLookup> lookups_;
    std::vector<std::function<void()>> heldLookups_;
};

} // namespace korvel::platform
