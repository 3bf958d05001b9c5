#include "app/vpn/VPNController.h"

#include <stdexcept>

namespace korvel {

VPNController::VPNController(Platform platform) : platform_(std::move(platform))
{
    if (!platform_.vpn || !platform_.defaults || !platform_.credentials)
        throw std::invalid_argument("the VPN controller needs the VPN service, the preferences and the credentials");
}

VPNController::~VPNController() = default;

Task<std::vector<std::shared_ptr<platform::VPNManager>>> VPNController::loadAllManagers()
{
    auto vpn = platform_.vpn;
    co_return co_await vpn->loadAllFromPreferences();
}

Task<void> VPNController::save(std::shared_ptr<platform::VPNManager> target)
{
    auto vpn = platform_.vpn;
    co_await vpn->saveToPreferences(std::move(target));
}

Task<void> VPNController::reload(std::shared_ptr<platform::VPNManager> target)
{
    auto vpn = platform_.vpn;
    co_await vpn->loadFromPreferences(std::move(target));
}

void VPNController::observeStatus(const std::shared_ptr<platform::VPNManager>& observed)
{
    if (statusObserver_ || !observed)
        return;
    const auto generation = ++statusObservationGeneration;
    statusObserver_ = QObject::connect(observed->connection().get(), &platform::TunnelProviderSession::statusDidChange,
                                       this, [this, generation] { emit observedStatusChanged(generation); });
}

void VPNController::stopObservingStatus()
{
    ++statusObservationGeneration;
    if (statusObserver_) {
        QObject::disconnect(*statusObserver_);
        statusObserver_.reset();
    }
}

} // namespace korvel
