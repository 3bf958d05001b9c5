#include "platform/vpn/VPNService.h"

#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/MainThread.h"
#include "platform/concurrency/MainThreadExecutor.h"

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
    if (!store || !hosting || application.empty())
        throw std::invalid_argument("the VPN service needs a store, an application and a hosting");
    return std::shared_ptr<VPNService>(new VPNService(std::move(store), std::move(application), std::move(hosting)));
}

VPNService::VPNService(std::shared_ptr<VPNPreferencesStore> store, std::string application,
                       std::shared_ptr<TunnelHosting> hosting)
    : store_(std::move(store)), application_(std::move(application)), hosting_(std::move(hosting))
{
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

void VPNService::know(const std::string& identifier)
{
    auto [it, added] = tunnels_.try_emplace(identifier);
    if (added)
        setStatus(identifier, it->second, VPNStatus::disconnected);
}

void VPNService::setStatus(const std::string& identifier, Tunnel& tunnel, VPNStatus status)
{
    tunnel.status = status;
    if (!isUp(status))
        tunnel.connectedDate.reset();
    postStatus(identifier);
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
        self->know(profile.identifier);
        managers.push_back(self->managerFor(profile));
    }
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
    self->know(identifier);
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
        static_cast<VPNProfile&>(*manager) = std::move(profile);
        self->know(identifier);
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
    auto hosted = hosting_->launch(*profile, std::move(events));

    tunnel->run = run;
    tunnel->hosted = hosted;
    setStatus(identifier, *tunnel, VPNStatus::connecting);
    hosted->start(std::move(options), [weak, identifier, run](std::exception_ptr error) {
        auto self = weak.lock();
        auto* current = self ? self->find(identifier) : nullptr;
        if (!current || current->run != run || current->status != VPNStatus::connecting)
            return;
        if (error) {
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
    if (!tunnel || !isRunning(tunnel->status) || !tunnel->hosted)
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
