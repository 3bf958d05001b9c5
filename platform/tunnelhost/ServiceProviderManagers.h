#pragma once

#include "platform/tunnelhost/TunnelProviderManager.h"
#include "platform/vpn/VPNService.h"

#include <memory>

namespace korvel::platform {

// The VPN preferences as the tunnel host's own providers see them: the profiles of the service that runs them.
// A save changes only a profile's on-demand flag and rules, through the service, so its on-demand and kill switch
// follow at once. The service is given once it exists (it is made after the hosting whose providers use this);
// until then, and after it is gone, every call fails.
class ServiceProviderManagers : public TunnelProviderManagerStore {
public:
    void setService(std::weak_ptr<VPNService> service) { service_ = std::move(service); }

    Task<std::vector<TunnelProviderManager>> loadAllFromPreferences() override;
    // Throws VPNPreferencesError(notFound) when the profile is no longer stored.
    Task<void> saveToPreferences(TunnelProviderManager manager) override;

private:
    std::shared_ptr<VPNService> service() const;

    std::weak_ptr<VPNService> service_;
};

} // namespace korvel::platform
