/*
 * Builds the manager and session calls an application uses on the identifier-level calls that a
 * subclass answers. The identifier ties them together: managerFor gives it to the session, a first
 * save fills it in on both manager and session, and the session passes it with each call to the
 * service. Sessions hold the service weakly and outlive it harmlessly, while a running profile
 * operation holds it strongly until it ends.
 */
#include "platform/vpn/VPNService.h"

#include "platform/concurrency/MainThread.h"
#include "platform/concurrency/MainThreadExecutor.h"

#include <coroutine>
#include <stdexcept>

namespace korvel::platform {
namespace {

// For calls whose loss the caller must learn of: starting and sending throw without a service,
// whereas stopping and pausing quietly do nothing.
[[noreturn]] void serviceGone()
{
    throw VPNConnectionError(VPNConnectionError::Case::serviceUnavailable, "the VPN service has gone");
}

} // namespace

TunnelProviderSession::TunnelProviderSession(std::weak_ptr<VPNService> service, std::string identifier)
    : service_(std::move(service)), identifier_(std::move(identifier))
{
}

VPNStatus TunnelProviderSession::status() const
{
    // The lock keeps the service alive for the length of the call. An unsaved session has an empty
    // identifier and never reaches the service.
    auto service = service_.lock();
    return service && !identifier_.empty() ? service->statusOf(identifier_) : VPNStatus::invalid;
}

std::optional<Date> TunnelProviderSession::connectedDate() const
{
    auto service = service_.lock();
    return service && !identifier_.empty() ? service->connectedDateOf(identifier_) : std::nullopt;
}

std::exception_ptr TunnelProviderSession::startFailure() const
{
    auto service = service_.lock();
    return service && !identifier_.empty() ? service->startFailureOf(identifier_) : nullptr;
}

std::exception_ptr VPNService::startFailureOf(const std::string&) const
{
    return nullptr;
}

void TunnelProviderSession::startVPNTunnel(std::optional<ProviderOptions> options)
{
    assertMainThread("TunnelProviderSession::startVPNTunnel");
    auto service = service_.lock();
    if (!service)
        serviceGone();
    // Unlike in status(), an empty identifier is passed on, so the service answers for a profile
    // that was never saved.
    service->startTunnel(identifier_, std::move(options));
}

void TunnelProviderSession::stopVPNTunnel(TunnelStopKind kind)
{
    assertMainThread("TunnelProviderSession::stopVPNTunnel");
    if (auto service = service_.lock())
        service->stopTunnel(identifier_, ProviderStopReason::userInitiated, kind);
}

void TunnelProviderSession::pauseVPNTunnel(Date until)
{
    assertMainThread("TunnelProviderSession::pauseVPNTunnel");
    if (auto service = service_.lock())
        service->pauseTunnel(identifier_, until);
}

void VPNService::pauseTunnel(const std::string& identifier, Date)
{
    // The time is dropped and nothing here starts the tunnel again; a service that can resume has
    // to override this.
    stopTunnel(identifier, ProviderStopReason::userInitiated, TunnelStopKind::plain);
}

Task<void> VPNService::stopForeignTunnel(std::string)
{
    // This await never suspends; it makes the function a coroutine, so the refusal travels through
    // the task instead of leaving the call directly.
    co_await std::suspend_never{};
    throw VPNConnectionError(VPNConnectionError::Case::serviceUnavailable, "no other user's profile runs here");
}

void TunnelProviderSession::sendProviderMessage(Bytes message, std::function<void(std::optional<Bytes>)> handler)
{
    assertMainThread("TunnelProviderSession::sendProviderMessage");
    auto service = service_.lock();
    if (!service)
        serviceGone();
    service->sendMessage(identifier_, std::move(message), std::move(handler));
}

std::shared_ptr<VPNManager> VPNService::makeManager()
{
    return managerFor(VPNProfile{});
}

std::shared_ptr<VPNManager> VPNService::managerFor(const VPNProfile& profile)
{
    // weak_from_this() is empty unless a shared_ptr owns the service, and a session made then
    // would act as if the service had gone.
    auto session = std::make_shared<TunnelProviderSession>(weak_from_this(), profile.identifier);
    // The session is the connection's context object, so Qt drops the connection when it is
    // destroyed and the raw pointer is not used afterwards. Capturing a shared_ptr instead would
    // keep the session alive through its own connection.
    QObject::connect(this, &VPNService::profileStatusDidChange, session.get(),
                     [raw = session.get()](const QString& identifier) {
                         // The identifier is read at each signal, not captured, so a session made
                         // before the first save starts forwarding once save fills it in.
                         if (!raw->identifier_.empty() && identifier.toStdString() == raw->identifier_)
                             emit raw->statusDidChange();
                     });
    auto manager = std::make_shared<VPNManager>(std::move(session));
    // Assigns only the profile part; the manager's connection stays as constructed.
    static_cast<VPNProfile&>(*manager) = profile;
    return manager;
}

Task<std::vector<std::shared_ptr<VPNManager>>> VPNService::loadAllFromPreferences()
{
    assertMainThread("VPNService::loadAllFromPreferences");
    // The coroutine takes the shared pointer by value, so the service survives its awaits even if
    // the application lets go of it.
    return loadAll(shared_from_this());
}

Task<void> VPNService::saveToPreferences(std::shared_ptr<VPNManager> manager)
{
    assertMainThread("VPNService::saveToPreferences");
    // Checked before the coroutine starts, because the copy below already reads the manager.
    if (!manager)
        throw std::invalid_argument("no manager to save");
    // The copy is taken now: changes made while the save waits are not part of it.
    VPNProfile profile = *manager;
    return save(shared_from_this(), std::move(manager), std::move(profile));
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

Task<std::vector<std::shared_ptr<VPNManager>>> VPNService::loadAll(std::shared_ptr<VPNService> self)
{
    std::vector<std::shared_ptr<VPNManager>> managers;
    for (const auto& profile : co_await self->loadProfiles())
        managers.push_back(self->managerFor(profile));
    co_return managers;
}

Task<void> VPNService::save(std::shared_ptr<VPNService> self, std::shared_ptr<VPNManager> manager, VPNProfile profile)
{
    const auto identifier = co_await self->saveProfile(std::move(profile));
    // Reached only when the store accepted the profile; a failed save leaves both identifiers as
    // they were. The manager's serves reload and remove, the session's serves status and tunnel
    // calls, so they have to change together.
    manager->identifier = identifier;
    manager->connection()->identifier_ = identifier;
}

Task<void> VPNService::reload(std::shared_ptr<VPNService> self, std::shared_ptr<VPNManager> manager)
{
    if (!manager)
        throw std::invalid_argument("no manager to reload");
    // Copied before the await, so an edit of the manager during the load cannot change which
    // profile is looked for.
    const auto identifier = manager->identifier;
    for (auto& profile : co_await self->loadProfiles()) {
        if (!identifier.empty() && profile.identifier == identifier) {
            // Replaces every profile field, unsaved edits included, and keeps the connection, so
            // observers of the session stay attached.
            static_cast<VPNProfile&>(*manager) = std::move(profile);
            co_return;
        }
    }
    throw VPNPreferencesError(VPNPreferencesError::Case::notFound, identifier.empty() ? "never saved" : identifier);
}

Task<void> VPNService::remove(std::shared_ptr<VPNService> self, std::shared_ptr<VPNManager> manager)
{
    if (!manager)
        throw std::invalid_argument("no manager to remove");
    // The manager's own fields and identifier are left in place.
    co_await self->removeProfile(manager->identifier);
}

} // namespace korvel::platform
