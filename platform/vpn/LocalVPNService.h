#pragma once

#include "platform/vpn/VPNService.h"

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel::platform {

// The VPN service that runs its profiles' tunnels itself, through a hosting: in the application's process
// for tests and development, in the tunnel host behind the control socket when installed. Main thread; the
// store calls answer from the main loop, as the system's replies would.
class LocalVPNService : public VPNService {
    Q_OBJECT
public:
    static std::shared_ptr<LocalVPNService> create(std::shared_ptr<VPNPreferencesStore> store,
                                                   std::string application, std::shared_ptr<TunnelHosting> hosting);

    Task<std::vector<VPNProfile>> loadProfiles() override;
    Task<std::string> saveProfile(VPNProfile profile) override;
    Task<void> removeProfile(std::string identifier) override;

    VPNStatus statusOf(const std::string& identifier) const override;
    std::optional<Date> connectedDateOf(const std::string& identifier) const override;
    void startTunnel(const std::string& identifier, std::optional<ProviderOptions> options) override;
    void stopTunnel(const std::string& identifier, ProviderStopReason reason) override;
    void sendMessage(const std::string& identifier, Bytes message,
                     std::function<void(std::optional<Bytes>)> handler) override;

    // What a start of the profile would be refused with, whatever its tunnel's status (null when nothing):
    // the profile is unknown, removed, disabled in the store, or its provider cannot run here.
    std::exception_ptr startRefusal(const std::string& identifier) const;
    // The profiles this service knows, in identifier order.
    std::vector<std::string> knownIdentifiers() const;
    // Stops every tunnel that runs (the host shutting down).
    void stopAllTunnels(ProviderStopReason reason);
    // Some tunnel is starting, up or still stopping.
    bool hasActiveTunnels() const;

private:
    struct Tunnel {
        VPNStatus status = VPNStatus::disconnected;
        std::optional<Date> connectedDate;
        std::optional<Date> lastConnectedDate;
        std::shared_ptr<HostedTunnel> hosted;
        // Moves with every run, so a completion of an earlier run changes nothing.
        std::uint64_t run = 0;
    };

    LocalVPNService(std::shared_ptr<VPNPreferencesStore> store, std::string application,
                    std::shared_ptr<TunnelHosting> hosting);

    static Task<std::vector<VPNProfile>> load(std::shared_ptr<LocalVPNService> self);
    static Task<std::string> save(std::shared_ptr<LocalVPNService> self, VPNProfile profile);
    static Task<void> remove(std::shared_ptr<LocalVPNService> self, std::string identifier);

    std::shared_ptr<LocalVPNService> strongSelf();
    void know(const std::string& identifier);
    void setStatus(const std::string& identifier, Tunnel& tunnel, VPNStatus status);
    void postStatus(const std::string& identifier);
    // The stored profile a start would run, or the refusal.
    std::optional<VPNProfile> startable(const std::string& identifier, std::exception_ptr& refusal) const;
    Tunnel* find(const std::string& identifier);
    const Tunnel* find(const std::string& identifier) const;

    std::shared_ptr<VPNPreferencesStore> store_;
    std::shared_ptr<TunnelHosting> hosting_;
    // The profiles this service has saved or loaded, by identifier.
    std::map<std::string, Tunnel> tunnels_;
};

} // namespace korvel::platform
