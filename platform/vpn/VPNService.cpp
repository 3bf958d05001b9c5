#include "platform/vpn/VPNService.h"

#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/MainThread.h"
#include "platform/concurrency/MainThreadExecutor.h"
#include "platform/vpn/KillSwitchPolicy.h"
#include "platform/vpn/OnDemandEvaluation.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace korvel::platform {
namespace {

bool isUp(VPNStatus status)
{
    return status == VPNStatus::connected || status == VPNStatus::reasserting;
}

bool isRunning(VPNStatus status)
{
    return status == VPNStatus::connecting || isUp(status);
}

[[noreturn]] void serviceGone()
{
    throw VPNConnectionError(VPNConnectionError::Case::serviceUnavailable, "the VPN service has gone");
}

} // namespace

std::string VPNConnectionError::errorDescription() const
{
    switch (kind) {
    case Case::configurationInvalid:
        return "The VPN configuration is invalid: " + detail;
    case Case::configurationDisabled:
        return "The VPN configuration is not enabled: " + detail;
    case Case::stopping:
        return "The VPN tunnel is still stopping: " + detail;
    case Case::notRunning:
        return "The VPN tunnel is not running: " + detail;
    case Case::serviceUnavailable:
        return "The VPN service is unavailable: " + detail;
    }
    return detail;
}

TunnelProviderSession::TunnelProviderSession(std::weak_ptr<VPNService> service, std::string identifier)
    : service_(std::move(service)), identifier_(std::move(identifier))
{
}

VPNStatus TunnelProviderSession::status() const
{
    auto service = service_.lock();
    auto* tunnel = service ? service->find(identifier_) : nullptr;
    return tunnel ? tunnel->status : VPNStatus::invalid;
}

std::optional<Date> TunnelProviderSession::connectedDate() const
{
    auto service = service_.lock();
    auto* tunnel = service ? service->find(identifier_) : nullptr;
    return tunnel ? tunnel->connectedDate : std::nullopt;
}

void TunnelProviderSession::startVPNTunnel(std::optional<ProviderOptions> options)
{
    assertMainThread("TunnelProviderSession::startVPNTunnel");
    auto service = service_.lock();
    if (!service)
        serviceGone();
    service->start(identifier_, std::move(options));
}

void TunnelProviderSession::stopVPNTunnel()
{
    assertMainThread("TunnelProviderSession::stopVPNTunnel");
    if (auto service = service_.lock())
        service->stop(identifier_, ProviderStopReason::userInitiated);
}

void TunnelProviderSession::sendProviderMessage(Bytes message, std::function<void(std::optional<Bytes>)> handler)
{
    assertMainThread("TunnelProviderSession::sendProviderMessage");
    auto service = service_.lock();
    if (!service)
        serviceGone();
    service->send(identifier_, std::move(message), std::move(handler));
}

std::shared_ptr<VPNService> VPNService::create(std::shared_ptr<VPNPreferencesStore> store, std::string application,
                                               std::shared_ptr<TunnelHosting> hosting)
{
    return create(std::move(store), std::move(application), std::move(hosting), Options{});
}

std::shared_ptr<VPNService> VPNService::create(std::shared_ptr<VPNPreferencesStore> store, std::string application,
                                               std::shared_ptr<TunnelHosting> hosting, Options options)
{
    if (!store || !hosting || application.empty())
        throw std::invalid_argument("the VPN service needs a store, an application and a hosting");
    auto service = std::shared_ptr<VPNService>(
        new VPNService(std::move(store), std::move(application), std::move(hosting), std::move(options)));
    service->startUp();
    return service;
}

VPNService::VPNService(std::shared_ptr<VPNPreferencesStore> store, std::string application,
                       std::shared_ptr<TunnelHosting> hosting, Options options)
    : store_(std::move(store)), application_(std::move(application)), hosting_(std::move(hosting)),
      options_(std::move(options))
{
}

void VPNService::startUp()
{
    if (options_.networkObserver) {
        connect(options_.networkObserver.get(), &NetworkObserver::networkDidChange, this,
                [this] { evaluateOnDemandForAll(); });
    }
    if (!options_.networkObserver && !options_.killSwitch)
        return;
    std::vector<VPNProfile> profiles;
    try {
        profiles = store_->loadAll(application_);
    } catch (const std::exception& error) {
        // Nothing can tell whether a table left by an earlier run should go: it stays until the profiles are read.
        log_.error(std::string("The VPN profiles could not be read at start: ") + error.what());
        return;
    }
    for (const auto& profile : profiles)
        know(profile.identifier, profile);
    profilesKnown_ = true;
    updateKillSwitch();
    evaluateOnDemandForAll();
}

void VPNService::updateKillSwitch()
{
    if (!options_.killSwitch || !profilesKnown_)
        return;
    std::vector<KillSwitchRules> wanted;
    for (const auto& [identifier, tunnel] : tunnels_) {
        const KillSwitchTunnelState state{tunnel.status, tunnel.stoppedByApplication, tunnel.appliedSettings};
        if (auto rules = killSwitchRules(tunnel.profile ? &*tunnel.profile : nullptr, state, options_.tunnelInterface))
            wanted.push_back(std::move(*rules));
    }
    auto table = combinedKillSwitchRules(wanted);
    if (reconciled_ && killSwitchTable_ && *killSwitchTable_ == table)
        return;
    // A refused change leaves the table that stands (a failed removal keeps blocking); the next event tries again.
    try {
        if (!reconciled_) {
            options_.killSwitch->reconcile(table);
            reconciled_ = true;
        } else if (table) {
            options_.killSwitch->apply(*table);
        } else {
            options_.killSwitch->remove();
        }
        killSwitchTable_ = std::move(table);
    } catch (const std::exception& error) {
        killSwitchTable_.reset();
        log_.error(std::string("The kill switch could not be changed: ") + error.what());
    }
}

void VPNService::evaluateOnDemandForAll()
{
    std::vector<std::string> identifiers;
    for (const auto& entry : tunnels_)
        identifiers.push_back(entry.first);
    for (const auto& identifier : identifiers)
        evaluateOnDemand(identifier);
}

void VPNService::evaluateOnDemand(const std::string& identifier)
{
    if (!options_.networkObserver)
        return;
    auto* tunnel = find(identifier);
    if (!tunnel || !tunnel->profile || !tunnel->profile->isEnabled || !tunnel->profile->isOnDemandEnabled)
        return;
    switch (evaluateOnDemandRules(tunnel->profile->onDemandRules, options_.networkObserver->currentNetwork())) {
    case OnDemandDecision::waitForNetwork:
        return;
    case OnDemandDecision::connect:
        // A tunnel that is stopping is evaluated again once it is down.
        if (tunnel->status != VPNStatus::disconnected)
            return;
        try {
            start(identifier, std::nullopt);
        } catch (const std::exception& error) {
            log_.error(std::string("On-demand could not start a VPN tunnel: ") + error.what());
        }
        return;
    case OnDemandDecision::disconnect:
        stop(identifier, ProviderStopReason::none);
        return;
    }
}

std::shared_ptr<VPNManager> VPNService::makeManager()
{
    return managerFor(VPNProfile{});
}

std::shared_ptr<VPNManager> VPNService::managerFor(const VPNProfile& profile)
{
    auto session = std::make_shared<TunnelProviderSession>(weak_from_this(), profile.identifier);
    QObject::connect(this, &VPNService::profileStatusDidChange, session.get(),
                     [raw = session.get()](const QString& identifier) {
                         if (!raw->identifier_.empty() && identifier.toStdString() == raw->identifier_)
                             emit raw->statusDidChange();
                     });
    auto manager = std::make_shared<VPNManager>(std::move(session));
    static_cast<VPNProfile&>(*manager) = profile;
    return manager;
}

VPNService::Tunnel* VPNService::find(const std::string& identifier)
{
    auto it = tunnels_.find(identifier);
    return it == tunnels_.end() ? nullptr : &it->second;
}

void VPNService::know(const std::string& identifier, const std::optional<VPNProfile>& profile)
{
    auto [it, added] = tunnels_.try_emplace(identifier);
    // Before any status: the kill switch must never see a known tunnel without its profile.
    if (profile)
        it->second.profile = profile;
    if (added)
        setStatus(identifier, it->second, VPNStatus::disconnected);
}

void VPNService::setStatus(const std::string& identifier, Tunnel& tunnel, VPNStatus status)
{
    tunnel.status = status;
    if (!isUp(status))
        tunnel.connectedDate.reset();
    // The run's settings end with it.
    if (status == VPNStatus::disconnected)
        tunnel.appliedSettings.reset();
    postStatus(identifier);
    updateKillSwitch();
}

void VPNService::postStatus(const std::string& identifier)
{
    MainThreadExecutor::shared().post(
        weak_from_this(), [this, identifier] { emit profileStatusDidChange(QString::fromStdString(identifier)); });
}

Task<std::vector<std::shared_ptr<VPNManager>>> VPNService::loadAllFromPreferences()
{
    assertMainThread("VPNService::loadAllFromPreferences");
    return loadAll(shared_from_this());
}

Task<void> VPNService::saveToPreferences(std::shared_ptr<VPNManager> manager)
{
    assertMainThread("VPNService::saveToPreferences");
    return save(shared_from_this(), std::move(manager));
}

Task<void> VPNService::loadFromPreferences(std::shared_ptr<VPNManager> manager)
{
    assertMainThread("VPNService::loadFromPreferences");
    return reload(shared_from_this(), std::move(manager));
}

Task<void> VPNService::removeFromPreferences(std::shared_ptr<VPNManager> manager)
{
    assertMainThread("VPNService::removeFromPreferences");
    return remove(shared_from_this(), std::move(manager));
}

// Each store call waits one loop turn first, so callers interleave with other main-loop work as they would
// while the system answers.
Task<std::vector<std::shared_ptr<VPNManager>>> VPNService::loadAll(std::shared_ptr<VPNService> self)
{
    co_await MainThreadYield{};
    std::vector<std::shared_ptr<VPNManager>> managers;
    for (const auto& profile : self->store_->loadAll(self->application_)) {
        self->know(profile.identifier, profile);
        managers.push_back(self->managerFor(profile));
    }
    // The first full read when the one at start failed does what the start could not.
    const bool first = !self->profilesKnown_;
    self->profilesKnown_ = true;
    self->updateKillSwitch();
    if (first)
        self->evaluateOnDemandForAll();
    co_return managers;
}

Task<void> VPNService::save(std::shared_ptr<VPNService> self, std::shared_ptr<VPNManager> manager)
{
    if (!manager)
        throw std::invalid_argument("no manager to save");
    // The copy is taken now: changes made while the save waits are not part of it.
    const VPNProfile profile = *manager;
    co_await MainThreadYield{};
    const auto identifier = self->store_->save(self->application_, profile);
    manager->identifier = identifier;
    manager->connection()->identifier_ = identifier;
    // What the store holds is what the system acts on.
    auto stored = profile;
    stored.identifier = identifier;
    try {
        for (auto& candidate : self->store_->loadAll(self->application_)) {
            if (candidate.identifier == identifier)
                stored = std::move(candidate);
        }
    } catch (const std::exception& error) {
        self->log_.error(std::string("A saved VPN profile could not be read back: ") + error.what());
    }
    const bool enabled = stored.isEnabled;
    self->know(identifier, stored);
    if (!enabled)
        self->stop(identifier, ProviderStopReason::configurationDisabled);
    self->updateKillSwitch();
    self->evaluateOnDemand(identifier);
}

Task<void> VPNService::reload(std::shared_ptr<VPNService> self, std::shared_ptr<VPNManager> manager)
{
    if (!manager)
        throw std::invalid_argument("no manager to reload");
    co_await MainThreadYield{};
    const auto identifier = manager->identifier;
    for (auto& profile : self->store_->loadAll(self->application_)) {
        if (profile.identifier != identifier)
            continue;
        self->know(identifier, profile);
        static_cast<VPNProfile&>(*manager) = std::move(profile);
        self->updateKillSwitch();
        co_return;
    }
    throw VPNPreferencesError(VPNPreferencesError::Case::notFound, identifier.empty() ? "never saved" : identifier);
}

Task<void> VPNService::remove(std::shared_ptr<VPNService> self, std::shared_ptr<VPNManager> manager)
{
    if (!manager)
        throw std::invalid_argument("no manager to remove");
    co_await MainThreadYield{};
    const auto identifier = manager->identifier;
    self->store_->remove(self->application_, identifier);
    auto it = self->tunnels_.find(identifier);
    if (it == self->tunnels_.end())
        co_return;
    if (it->second.hosted && isRunning(it->second.status))
        it->second.hosted->stop(ProviderStopReason::configurationRemoved, [] {});
    self->tunnels_.erase(it);
    self->postStatus(identifier);
    self->updateKillSwitch();
}

void VPNService::start(const std::string& identifier, std::optional<ProviderOptions> options)
{
    auto* tunnel = find(identifier);
    if (!tunnel)
        throw VPNConnectionError(VPNConnectionError::Case::configurationInvalid, "the profile is not saved");
    if (isRunning(tunnel->status))
        return;
    if (tunnel->status == VPNStatus::disconnecting)
        throw VPNConnectionError(VPNConnectionError::Case::stopping, "try again once it has stopped");
    // The system starts what is saved, not what an object holds in memory.
    const auto profiles = store_->loadAll(application_);
    auto profile = std::find_if(profiles.begin(), profiles.end(),
                                [&](const VPNProfile& candidate) { return candidate.identifier == identifier; });
    if (profile == profiles.end())
        throw VPNConnectionError(VPNConnectionError::Case::configurationInvalid, "the profile was removed");
    tunnel->profile = *profile;
    if (!profile->isEnabled)
        throw VPNConnectionError(VPNConnectionError::Case::configurationDisabled, "enable the profile first");

    const auto run = tunnel->run + 1;
    std::weak_ptr<VPNService> weak = weak_from_this();
    HostedTunnel::Events events;
    events.reasserting = [weak, identifier, run](bool reasserting) {
        auto self = weak.lock();
        auto* current = self ? self->find(identifier) : nullptr;
        if (!current || current->run != run || !isUp(current->status))
            return;
        self->setStatus(identifier, *current, reasserting ? VPNStatus::reasserting : VPNStatus::connected);
    };
    events.cancelled = [weak, identifier, run](std::exception_ptr) {
        auto self = weak.lock();
        auto* current = self ? self->find(identifier) : nullptr;
        if (!current || current->run != run)
            return;
        self->stop(identifier, ProviderStopReason::providerFailed);
    };
    events.settingsApplied = [weak, identifier, run](const std::optional<PacketTunnelNetworkSettings>& settings) {
        auto self = weak.lock();
        auto* current = self ? self->find(identifier) : nullptr;
        if (!current || current->run != run || !isRunning(current->status))
            return;
        current->appliedSettings = settings;
        self->updateKillSwitch();
    };
    auto hosted = hosting_->launch(*profile, std::move(events));

    tunnel->run = run;
    tunnel->hosted = hosted;
    tunnel->stoppedByApplication = false;
    tunnel->appliedSettings.reset();
    setStatus(identifier, *tunnel, VPNStatus::connecting);
    hosted->start(std::move(options), [weak, identifier, run](std::exception_ptr error) {
        auto self = weak.lock();
        auto* current = self ? self->find(identifier) : nullptr;
        if (!current || current->run != run || current->status != VPNStatus::connecting)
            return;
        if (error) {
            // Not retried by on-demand until its next event, so a provider that cannot start does not spin.
            current->hosted.reset();
            self->setStatus(identifier, *current, VPNStatus::disconnected);
            return;
        }
        // A fresh connect always gets a later date than the last one, so a restart is never mistaken for
        // the same connection, whatever the clock does.
        auto now = Clocks::shared().wallNow();
        if (current->lastConnectedDate && now <= *current->lastConnectedDate)
            now = current->lastConnectedDate->addingSeconds(0.001);
        current->lastConnectedDate = now;
        current->connectedDate = now;
        self->setStatus(identifier, *current, VPNStatus::connected);
    });
}

void VPNService::stop(const std::string& identifier, ProviderStopReason reason)
{
    auto* tunnel = find(identifier);
    if (!tunnel)
        return;
    if (reason == ProviderStopReason::userInitiated) {
        // Also for a tunnel that is already down (dropped, or failed to start): the user chose to be without it.
        tunnel->stoppedByApplication = true;
        updateKillSwitch();
    }
    if (!isRunning(tunnel->status) || !tunnel->hosted)
        return;
    const auto run = tunnel->run;
    setStatus(identifier, *tunnel, VPNStatus::disconnecting);
    tunnel->hosted->stop(reason, [weak = weak_from_this(), identifier, run] {
        auto self = weak.lock();
        auto* current = self ? self->find(identifier) : nullptr;
        if (!current || current->run != run || current->status != VPNStatus::disconnecting)
            return;
        current->hosted.reset();
        self->setStatus(identifier, *current, VPNStatus::disconnected);
        // After a drop or a stop by the application, on-demand decides whether it comes back.
        self->evaluateOnDemand(identifier);
    });
}

void VPNService::send(const std::string& identifier, Bytes message, std::function<void(std::optional<Bytes>)> handler)
{
    auto* tunnel = find(identifier);
    if (!tunnel || !isRunning(tunnel->status) || !tunnel->hosted)
        throw VPNConnectionError(VPNConnectionError::Case::notRunning, "start the tunnel first");
    auto answered = std::make_shared<std::atomic<bool>>(false);
    tunnel->hosted->sendMessage(std::move(message),
                                [answered, handler = std::move(handler)](std::optional<Bytes> reply) {
                                    if (answered->exchange(true) || !handler)
                                        return;
                                    handler(std::move(reply));
                                });
}

} // namespace korvel::platform
