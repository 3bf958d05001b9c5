#include "app/vpn/VPNController.h"

#include "app/vpn/DedicatedIPCredentialLifecycle.h"
#include "app/vpn/NetworkPathObserver.h"
#include "platform/concurrency/Clocks.h"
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
    : run_(*checked(platform).defaults, writable(connectionCommandInFlight), writable(accountLifecycleTunnelOwner),
           leases_),
      attemptHistory_(*platform.defaults, *platform.networkPathObserver), api_(platform.api),
      networkPathObserver_(platform.networkPathObserver), dedicatedIPCredentialLifecycle_(lifecycleFor(platform)),
      leases_(this, reviewSafeIdentityStore_,
              [this](const TunnelLeaseJournalRecord& record) { return revocation_.operation(record); }),
      platform_(std::move(platform)), protectionSettings_(platform_.credentials)
{
    networkPathObserver_->start();
    QObject::connect(platform_.vpn.get(), &platform::VPNService::profileDidChange, this,
                     [this](const QString& identifier) { status_.recheckChangedProfile(identifier.toStdString()); });
    QObject::connect(platform_.vpn.get(), &platform::VPNService::foreignBlockingDidChange, this,
                     [this] { followForeignBlocking(); });
    followForeignBlocking();
}

VPNController::~VPNController() = default;

AccountTunnelCleanup::Uses VPNController::accountTunnelCleanupUses()
{
    return {run_,
            leases_,
            attemptHistory_,
            *this,
            status_,
            tunnelAttempt_,
            revocation_,
            api_,
            reviewSafeIdentityStore_,
            *platform_.defaults,
            publication(),
            writable(accountLifecycleTunnelOwner),
            *this};
}

void VPNController::announceStatusChange(std::uint64_t generation)
{
    emit observedStatusChanged(generation);
}

Task<void> VPNController::restoreInstalledTunnel()
{
    return launchRestore_.run();
}

Task<void> VPNController::refreshRuntimeSnapshot()
{
    return status_.refreshRuntimeSnapshot();
}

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

Task<void> VPNController::removeFromPreferences(std::shared_ptr<platform::VPNManager> target)
{
    auto vpn = platform_.vpn;
    co_await vpn->removeFromPreferences(std::move(target));
}

void VPNController::cancelStopTask()
{
    if (tunnelStopTask_.isValid())
        tunnelStopTask_.cancel();
    tunnelStopTask_ = TaskHandle();
}

Task<void> VPNController::drainProtectionWork()
{
    if (protectionPreferenceRepairTask_.isValid()) {
        const TaskHandle running = protectionPreferenceRepairTask_;
        running.cancel();
        protectionPreferenceRepairTask_ = TaskHandle();
        co_await running.finished();
    }
    co_await protectionPreferenceOperationCoordinator_.acquire();
    protectionPreferenceOperationCoordinator_.release();
}

bool VPNController::protectionRepairIsPending() const
{
    return protectionPreferenceRepairPending();
}

void VPNController::setDataPlaneAuthenticationSuspended(bool suspended)
{
    status_.setDataPlaneAuthenticationSuspended(suspended);
}

ConnectionState VPNController::connectionState(platform::VPNStatus status) const
{
    using platform::VPNStatus;
    switch (status) {
    case VPNStatus::disconnecting:
        return ConnectionState::disconnecting();
    case VPNStatus::invalid:
    case VPNStatus::disconnected:
        if (pausedUntil_ && *pausedUntil_ > Clocks::shared().wallNow())
            return ConnectionState::paused(*pausedUntil_);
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
    ++pauseScheduleGeneration_;
    if (pauseTask_.isValid())
        pauseTask_.cancel();
    pauseTask_ = TaskHandle();
    pausedUntil_.reset();
    platform_.defaults->removeObject(preferences::pausedUntil.key);
}

} // namespace korvel
