#include "app/vpn/VPNController.h"

#include "app/store/DedicatedIPCredentialLifecycle.h"
#include "app/vpn/NetworkPathObserver.h"
#include "app/vpn/TunnelProviderMessageFailure.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/ReplyGate.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/api/APIClient.h"
#include "shared/credentials/DedicatedIPCredentialStore.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace korvel {
namespace {

const VPNController::Platform& checked(const VPNController::Platform& platform)
{
    if (!platform.vpn || !platform.defaults || !platform.credentials || !platform.api || !platform.networkPathObserver)
        throw std::invalid_argument("the VPN controller needs the VPN service, the preferences, the credentials, the "
                                    "service API and the network path");
    return platform;
}

std::shared_ptr<DedicatedIPCredentialLifecycle> lifecycleFor(const VPNController::Platform& platform)
{
    if (platform.dedicatedIPCredentialLifecycle)
        return platform.dedicatedIPCredentialLifecycle;
    return std::make_shared<DedicatedIPCredentialLifecycle>(platform.api, DedicatedIPCredentialStore::keychain());
}

} // namespace

VPNController::VPNController(Platform platform)
    : attemptHistory(*checked(platform).defaults, *platform.networkPathObserver),
      api(platform.api),
      networkPathObserver(platform.networkPathObserver),
      dedicatedIPCredentialLifecycle(lifecycleFor(platform)),
      platform_(std::move(platform))
{
    networkPathObserver->start();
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

Task<Bytes> VPNController::exchangeProviderMessage(std::shared_ptr<platform::TunnelProviderSession> connection,
                                                   Bytes request, double timeout)
{
    if (!connection)
        throw TunnelProviderMessageFailure(TunnelProviderMessageFailure::Case::sessionUnavailable);
    const auto limit = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::max(timeout, 0.1)));
    ReplyGate<std::optional<Bytes>> gate;
    try {
        connection->sendProviderMessage(std::move(request), [gate](std::optional<Bytes> reply) {
            gate.deliver(std::move(reply));
        });
    } catch (...) {
        gate.deliverError(std::current_exception());
    }
    std::optional<Bytes> reply;
    try {
        reply = co_await gate.wait(limit);
    } catch (const ReplyTimeoutError&) {
        throw TunnelProviderMessageFailure(TunnelProviderMessageFailure::Case::timedOut);
    }
    if (!reply)
        throw TunnelProviderMessageFailure(TunnelProviderMessageFailure::Case::emptyResponse);
    co_return std::move(*reply);
}

void VPNController::cancelDataPlaneAuthentication()
{
    ++dataPlaneAuthenticationGeneration;
    if (dataPlaneAuthenticationTask.isValid())
        dataPlaneAuthenticationTask.cancel();
    dataPlaneAuthenticationTask = TaskHandle();
}

ConnectionState VPNController::connectionState(platform::VPNStatus status) const
{
    using platform::VPNStatus;
    switch (status) {
    case VPNStatus::disconnecting:
        return ConnectionState::disconnecting();
    case VPNStatus::invalid:
    case VPNStatus::disconnected:
        if (pausedUntil && *pausedUntil > Clocks::shared().wallNow())
            return ConnectionState::paused(*pausedUntil);
        return ConnectionState::disconnected();
    case VPNStatus::connecting:
    case VPNStatus::connected:
    case VPNStatus::reasserting:
        return ConnectionState::connecting();
    }
    return ConnectionState::disconnected();
}

void VPNController::clearPause()
{
    ++pauseScheduleGeneration;
    if (pauseTask.isValid())
        pauseTask.cancel();
    pauseTask = TaskHandle();
    pausedUntil.reset();
    platform_.defaults->removeObject(pausedUntilKey);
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
