#include "app/vpn/CustomerFacingErrorMessage.h"
#include "app/vpn/VPNController.h"
#include "platform/log/Logger.h"

#include <QPointer>

namespace korvel {
namespace {

const platform::Logger& recheckLog()
{
    static const platform::Logger log{"com.korvel.vpn", "VPNController"};
    return log;
}

// What this application sets on every profile it saves; a profile without it leaves the machine open when the
// tunnel drops.
bool keepsKillSwitch(const platform::VPNProfile& profile)
{
    return profile.isEnabled && profile.protocolConfiguration && profile.protocolConfiguration->includeAllNetworks &&
           profile.protocolConfiguration->enforceRoutes;
}

} // namespace

Task<void> VPNController::recheckProfile(QPointer<VPNController> self, std::string identifier)
{
    std::shared_ptr<platform::VPNManager> stored;
    try {
        auto all = co_await self->loadAllManagers();
        for (auto& loaded : all) {
            if (loaded->identifier == identifier)
                stored = loaded;
        }
    } catch (const std::exception& error) {
        recheckLog().error(std::string("The changed VPN profile could not be read: ") + error.what());
        co_return;
    }
    // Gone: the host stopped its tunnel, and the status shows it.
    if (!self || !stored || !self->manager || self->manager->identifier != identifier || keepsKillSwitch(*stored))
        co_return;
    // A command's own saves write this controller's profile whole.
    if (self->connectionCommandInFlight() || self->accountLifecycleTunnelOwner())
        co_return;
    recheckLog().notice("Another connection took the kill switch off the VPN profile; it is put back");
    stored->isEnabled = true;
    if (!stored->protocolConfiguration)
        stored->protocolConfiguration = self->manager->protocolConfiguration;
    if (stored->protocolConfiguration) {
        stored->protocolConfiguration->includeAllNetworks = true;
        stored->protocolConfiguration->enforceRoutes = true;
    }
    std::exception_ptr failure;
    try {
        co_await self->save(stored);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !self)
        co_return;
    recheckLog().error("The kill switch could not be put back on the VPN profile: " + customerFacingErrorText(failure));
    if (self->state().kind == ConnectionState::Kind::connected)
        self->state = ConnectionState::error(customerFacingErrorText(failure));
}

void VPNController::recheckChangedProfile(const std::string& identifier)
{
    if (!manager || manager->identifier != identifier)
        return;
    QPointer<VPNController> self(this);
    // One re-check at a time; a later change is read by the next.
    const auto previous = profileRecheckTask;
    profileRecheckTask = TaskHandle::start([self, identifier, previous](CancellationToken) -> Task<void> {
        co_await previous.finished();
        if (self)
            co_await recheckProfile(self, identifier);
    });
}

} // namespace korvel
