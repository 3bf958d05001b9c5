#include "platform/tunnelhost/LocalVPNService.h"

#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/MainThread.h"
#include "platform/concurrency/MainThreadExecutor.h"
#include "platform/log/Milestones.h"
#include "platform/tunnelhost/KillSwitchPolicy.h"
#include "platform/tunnelhost/OnDemandEvaluation.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>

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

const char* reasonName(ProviderStopReason reason)
{
    switch (reason) {
    case ProviderStopReason::none:
        return "on-demand";
    case ProviderStopReason::userInitiated:
        return "the user";
    case ProviderStopReason::providerFailed:
        return "the provider failed";
    case ProviderStopReason::noNetworkAvailable:
        return "no network";
    case ProviderStopReason::unrecoverableNetworkChange:
        return "a network change";
    case ProviderStopReason::providerDisabled:
        return "the provider is disabled";
    case ProviderStopReason::authenticationCanceled:
        return "authentication cancelled";
    case ProviderStopReason::configurationFailed:
        return "the configuration failed";
    case ProviderStopReason::idleTimeout:
        return "idle";
    case ProviderStopReason::configurationDisabled:
        return "the profile was disabled";
    case ProviderStopReason::configurationRemoved:
        return "the profile was removed";
    case ProviderStopReason::superceded:
        return "superseded";
    case ProviderStopReason::userLogout:
        return "the user logged out";
    case ProviderStopReason::userSwitch:
        return "another user took over";
    case ProviderStopReason::connectionFailed:
        return "the connection failed";
    case ProviderStopReason::sleep:
        return "sleep";
    case ProviderStopReason::appUpdate:
        return "an update";
    case ProviderStopReason::internalError:
        return "an internal error";
    }
    return "an unknown reason";
}

std::string describe(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "an unknown error";
    }
}

// A provider's start failure as the applications get it: a connection error keeps its case; any other is the
// provider's own description.
std::exception_ptr asConnectionError(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const VPNConnectionError&) {
        return error;
    } catch (...) {
        return std::make_exception_ptr(VPNConnectionError(VPNConnectionError::Case::providerFailed, describe(error)));
    }
}

} // namespace

std::shared_ptr<LocalVPNService> LocalVPNService::create(std::shared_ptr<VPNPreferencesStore> store,
                                                         std::string application,
                                                         std::shared_ptr<TunnelHosting> hosting)
{
    return create(std::move(store), std::move(application), std::move(hosting), Options{});
}

std::shared_ptr<LocalVPNService> LocalVPNService::create(std::shared_ptr<VPNPreferencesStore> store,
                                                         std::string application,
                                                         std::shared_ptr<TunnelHosting> hosting, Options options)
{
    if (!store || !hosting || application.empty())
        throw std::invalid_argument("the VPN service needs a store, an application and a hosting");
    auto service = std::shared_ptr<LocalVPNService>(
        new LocalVPNService(std::move(store), std::move(application), std::move(hosting), std::move(options)));
    service->startUp();
    return service;
}

LocalVPNService::LocalVPNService(std::shared_ptr<VPNPreferencesStore> store, std::string application,
                                 std::shared_ptr<TunnelHosting> hosting, Options options)
    : VPNService(std::move(application)), store_(std::move(store)), hosting_(std::move(hosting)),
      options_(std::move(options))
{
}

LocalVPNService::~LocalVPNService()
{
    for (auto& [identifier, tunnel] : tunnels_)
        tunnel.pauseEnd.cancel();
}

void LocalVPNService::startUp()
{
    if (options_.networkObserver) {
        connect(options_.networkObserver.get(), &NetworkObserver::networkDidChange, this, [this] {
            // A new lease may be on another network: the DHCP exception follows it.
            updateKillSwitch();
            evaluateOnDemandForAll();
        });
    }
    if (!options_.networkObserver && !options_.killSwitch)
        return;
    std::vector<VPNProfile> profiles;
    try {
        profiles = store_->loadAll(application());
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

void LocalVPNService::updateKillSwitch()
{
    if (!options_.killSwitch || !profilesKnown_)
        return;
    std::vector<KillSwitchRules> wanted;
    for (const auto& [identifier, tunnel] : tunnels_) {
        if (auto rules = rulesOf(tunnel))
            wanted.push_back(std::move(*rules));
    }
    auto table = combinedKillSwitchRules(wanted);
    if (table && options_.attachedNetworks) {
        try {
            table->dhcpServerNetworks = options_.attachedNetworks();
        } catch (const std::exception& error) {
            // Fails closed: DHCP renewals wait for the broadcast.
            log_.error(std::string("The attached networks could not be read: ") + error.what());
        }
    }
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
        const bool wasUp = killSwitchTable_ && *killSwitchTable_;
        const bool up = table.has_value();
        killSwitchTable_ = std::move(table);
        killSwitchFailure_.clear();
        milestone("host: kill switch changed");
        if (up != wasUp)
            log_.notice(std::string(up ? "The kill switch table is up: " : "The kill switch table is lifted: ") +
                        killSwitchReason(up));
    } catch (const std::exception& error) {
        killSwitchTable_.reset();
        killSwitchFailure_ = error.what();
        if (killSwitchFailure_.empty())
            killSwitchFailure_ = "the table was refused";
        log_.error(std::string("The kill switch could not be changed: ") + error.what());
    }
}

std::string LocalVPNService::killSwitchReason(bool up) const
{
    // The profiles whose state wants the table, with why; no address of the traffic.
    std::string profiles;
    for (const auto& [identifier, tunnel] : tunnels_) {
        if (!rulesOf(tunnel))
            continue;
        if (!profiles.empty())
            profiles += ", ";
        const auto who = identifier + " of uid " + std::to_string(tunnel.owner);
        if (identifier == raisingFor_)
            profiles += "for the start of " + who;
        else if (tunnel.awaitsFirstStart && !isRunning(tunnel.status))
            profiles += "for the start of " + who + ", saved and not started yet";
        else
            profiles += who + (isRunning(tunnel.status) ? " runs" : " is down without a stop by its user");
    }
    if (up)
        return profiles.empty() ? std::string("a table left by an earlier run") : profiles;
    return "no profile wants it";
}

bool LocalVPNService::wantsKillSwitch(const VPNProfile& profile) const
{
    return options_.killSwitch &&
           killSwitchRules(&profile, KillSwitchTunnelState{VPNStatus::connecting, false, std::nullopt},
                           options_.tunnelInterface)
               .has_value();
}

std::optional<uid_t> LocalVPNService::checkOwner(const std::string& identifier, uid_t user, Act act) const
{
    if (user == 0 || identifier.empty())
        return std::nullopt;
    VPNProfileRecord record;
    try {
        record = store_->recordOf(application(), identifier);
    } catch (const VPNPreferencesError& error) {
        if (error.kind == VPNPreferencesError::Case::notFound)
            return std::nullopt;
        throw;
    }
    // A profile without an owner is root's: every stored profile was saved with one.
    const uid_t owner = record.owner.value_or(0);
    if (owner == user)
        return std::nullopt;
    if (act == Act::stop && owner != 0)
        return owner;
    // The control server logs the refusal with the request.
    switch (act) {
    case Act::change:
        throw VPNPreferencesError(VPNPreferencesError::Case::notPermitted, "only the user who saved it may change it");
    case Act::start:
        throw VPNConnectionError(VPNConnectionError::Case::notPermitted, "only the user who saved it may start it");
    case Act::stop:
        throw VPNConnectionError(VPNConnectionError::Case::notPermitted, "only the user who saved it may stop it");
    case Act::message:
        break;
    }
    throw VPNConnectionError(VPNConnectionError::Case::notPermitted, "only the user who saved it may use it");
}

Task<bool> LocalVPNService::ownerHasSession(std::shared_ptr<LocalVPNService> self, uid_t owner)
{
    if (!self->options_.hasSession)
        co_return true;
    std::string failure;
    try {
        co_return co_await self->options_.hasSession(owner);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // Unknown counts as present: nobody takes a tunnel on a guess.
    self->log_.error("The sessions of a user cannot be asked for: " + failure);
    co_return true;
}

std::optional<KillSwitchRules> LocalVPNService::rulesOf(const Tunnel& tunnel) const
{
    // Ended for another user while its owner is away: no table of its own, on-demand or not.
    if (tunnel.takenOver && tunnel.status == VPNStatus::disconnected)
        return std::nullopt;
    const KillSwitchTunnelState state{tunnel.status, tunnel.stoppedByApplication, tunnel.appliedSettings,
                                      tunnel.expectedResolvers};
    return killSwitchRules(tunnel.profile ? &*tunnel.profile : nullptr, state, options_.tunnelInterface);
}

bool LocalVPNService::holdsTable(const Tunnel& tunnel) const
{
    return isRunning(tunnel.status) ||
           (tunnel.status == VPNStatus::disconnected && options_.killSwitch && rulesOf(tunnel));
}

std::vector<std::string> LocalVPNService::foreignTableHoldersFor(uid_t user) const
{
    std::vector<std::string> holders;
    if (user == 0)
        return holders;
    for (const auto& [identifier, tunnel] : tunnels_) {
        if (tunnel.owner != 0 && tunnel.owner != user && options_.killSwitch && rulesOf(tunnel))
            holders.push_back(identifier);
    }
    return holders;
}

bool LocalVPNService::isVisibleTo(const std::string& identifier, uid_t user) const
{
    if (user == 0)
        return true;
    const auto* tunnel = find(identifier);
    return tunnel && tunnel->owner == user;
}

void LocalVPNService::takeOver(const std::string& identifier, uid_t user)
{
    auto* tunnel = find(identifier);
    if (!tunnel)
        return;
    log_.notice("The VPN tunnel " + identifier + " of uid " + std::to_string(tunnel->owner) +
                ", who has no session, is stopped for uid " + std::to_string(user));
    // Down without its table, as after a stop of the owner's, but what the owner stored stays.
    tunnel->takenOver = true;
    tunnel->stoppedByApplication = true;
    tunnel->pausedUntil.reset();
    recordTakeOver(identifier, true);
    armPauseEnd(identifier, *tunnel);
    // Those who hear only that it blocks learn that it no longer does.
    postStatus(identifier);
    if (tunnel->replacing)
        endSwitch(*tunnel);
    updateKillSwitch();
    if (isRunning(tunnel->status) && tunnel->hosted)
        stop(identifier, ProviderStopReason::userSwitch, TunnelStopKind::plain, std::nullopt);
}

bool LocalVPNService::takeOverFor(uid_t user, const std::string& except, const std::set<uid_t>& away)
{
    bool running = false;
    for (const auto& identifier : knownIdentifiers()) {
        auto* tunnel = find(identifier);
        if (identifier == except || !tunnel || tunnel->owner == user)
            continue;
        if (tunnel->owner != 0 && away.count(tunnel->owner) && holdsTable(*tunnel))
            takeOver(identifier, user);
        tunnel = find(identifier);
        running = running || (tunnel && tunnel->status != VPNStatus::disconnected && tunnel->takenOver);
    }
    return running;
}

void LocalVPNService::recordStop(const std::string& identifier, bool stopped, std::optional<Date> pausedUntil)
{
    if (!stopped)
        pausedUntil.reset();
    // The owner's stored stop is not another user's to change.
    if (const auto* tunnel = find(identifier); tunnel && tunnel->takenOver)
        return;
    try {
        auto record = store_->recordOf(application(), identifier);
        // A stop or start of the owner's (or root's) ends another user's takeover.
        if (record.stoppedByApplication == stopped && record.pausedUntil == pausedUntil && !record.takenOver)
            return;
        record.stoppedByApplication = stopped;
        record.pausedUntil = pausedUntil;
        record.takenOver = false;
        store_->setRecord(application(), identifier, record);
    } catch (const std::exception& error) {
        log_.error(std::string("The stop of a VPN tunnel could not be kept with its profile: ") + error.what());
    }
}

void LocalVPNService::recordTakeOver(const std::string& identifier, bool takenOver)
{
    try {
        auto record = store_->recordOf(application(), identifier);
        if (record.takenOver == takenOver)
            return;
        record.takenOver = takenOver;
        store_->setRecord(application(), identifier, record);
    } catch (const std::exception& error) {
        // Holds until the host restarts; the table is back then, as it was before the takeover.
        log_.error(std::string("The takeover of a VPN tunnel could not be kept with its profile: ") + error.what());
    }
}

void LocalVPNService::endSwitch(Tunnel& tunnel)
{
    tunnel.replacing = false;
    tunnel.expectedResolvers.clear();
    hosting_->releaseKeptInterface();
}

void LocalVPNService::evaluateOnDemandForAll()
{
    for (const auto& identifier : knownIdentifiers())
        evaluateOnDemand(identifier);
}

void LocalVPNService::evaluateOnDemand(const std::string& identifier)
{
    if (!options_.networkObserver || shuttingDown_)
        return;
    auto* tunnel = find(identifier);
    if (!tunnel || !tunnel->profile || !tunnel->profile->isEnabled || !tunnel->profile->isOnDemandEnabled ||
        tunnel->takenOver)
        return;
    switch (evaluateOnDemandRules(tunnel->profile->onDemandRules, options_.networkObserver->currentNetwork())) {
    case OnDemandDecision::waitForNetwork:
        return;
    case OnDemandDecision::connect:
        // A tunnel that is stopping is evaluated again once it is down.
        if (tunnel->status != VPNStatus::disconnected)
            return;
        try {
            startTunnel(identifier, std::nullopt);
        } catch (const std::exception& error) {
            log_.error(std::string("On-demand could not start a VPN tunnel: ") + error.what());
        }
        return;
    case OnDemandDecision::disconnect:
        stopTunnel(identifier, ProviderStopReason::none);
        return;
    }
}

std::shared_ptr<LocalVPNService> LocalVPNService::strongSelf()
{
    return std::static_pointer_cast<LocalVPNService>(shared_from_this());
}

LocalVPNService::Tunnel* LocalVPNService::find(const std::string& identifier)
{
    auto it = tunnels_.find(identifier);
    return it == tunnels_.end() ? nullptr : &it->second;
}

const LocalVPNService::Tunnel* LocalVPNService::find(const std::string& identifier) const
{
    auto it = tunnels_.find(identifier);
    return it == tunnels_.end() ? nullptr : &it->second;
}

std::vector<std::string> LocalVPNService::knownIdentifiers() const
{
    std::vector<std::string> identifiers;
    for (const auto& [identifier, tunnel] : tunnels_)
        identifiers.push_back(identifier);
    return identifiers;
}

void LocalVPNService::stopAllTunnels(ProviderStopReason reason)
{
    for (const auto& identifier : knownIdentifiers())
        stopTunnel(identifier, reason);
    hosting_->releaseKeptInterface();
}

void LocalVPNService::shutDown()
{
    // First, so no stop's completion, network change or pause's end brings a tunnel back while the host goes.
    shuttingDown_ = true;
    for (auto& [identifier, tunnel] : tunnels_)
        tunnel.pauseEnd.cancel();
    stopAllTunnels(ProviderStopReason::none);
}

void LocalVPNService::sleepAllTunnels(std::function<void()> completion)
{
    struct Waiting {
        std::size_t left = 1;
        std::function<void()> completion;
        void answered()
        {
            if (--left == 0 && completion)
                std::exchange(completion, nullptr)();
        }
    };
    auto waiting = std::make_shared<Waiting>();
    waiting->completion = std::move(completion);
    for (auto& [identifier, tunnel] : tunnels_) {
        if (!tunnel.hosted || !isRunning(tunnel.status))
            continue;
        ++waiting->left;
        tunnel.hosted->sleep([waiting] { waiting->answered(); });
    }
    // The service's own share, from the main loop, so the completion never runs inside this call.
    postToMainThread([waiting] { waiting->answered(); });
}

void LocalVPNService::wakeAllTunnels()
{
    for (auto& [identifier, tunnel] : tunnels_) {
        if (tunnel.hosted && isRunning(tunnel.status))
            tunnel.hosted->wake();
    }
}

bool LocalVPNService::hasActiveTunnels() const
{
    return std::any_of(tunnels_.begin(), tunnels_.end(), [](const auto& entry) {
        return isRunning(entry.second.status) || entry.second.status == VPNStatus::disconnecting;
    });
}

VPNStatus LocalVPNService::statusOf(const std::string& identifier) const
{
    const auto* tunnel = find(identifier);
    return tunnel ? tunnel->status : VPNStatus::invalid;
}

std::optional<Date> LocalVPNService::connectedDateOf(const std::string& identifier) const
{
    const auto* tunnel = find(identifier);
    return tunnel ? tunnel->connectedDate : std::nullopt;
}

std::exception_ptr LocalVPNService::startFailureOf(const std::string& identifier) const
{
    const auto* tunnel = find(identifier);
    return tunnel && !isRunning(tunnel->status) ? tunnel->startFailure : nullptr;
}

void LocalVPNService::know(const std::string& identifier, const std::optional<VPNProfile>& profile, bool saved)
{
    auto [it, added] = tunnels_.try_emplace(identifier);
    it->second.awaitsFirstStart |= added && saved;
    // Before any status: the kill switch must never see a known tunnel without its profile.
    if (profile)
        it->second.profile = profile;
    // A stop an earlier run of the host kept; unreadable leaves the tunnel as a drop would (blocking).
    if (added) {
        try {
            const auto record = store_->recordOf(application(), identifier);
            it->second.owner = record.owner.value_or(0);
            it->second.stoppedByApplication = record.stoppedByApplication;
            if (record.stoppedByApplication)
                it->second.pausedUntil = record.pausedUntil;
            // Another user's takeover lasts until the next start, as it would have without the restart.
            if (record.takenOver) {
                it->second.takenOver = true;
                it->second.stoppedByApplication = true;
                it->second.pausedUntil.reset();
            }
        } catch (const std::exception&) {
        }
    }
    if (added) {
        setStatus(identifier, it->second, VPNStatus::disconnected);
        armPauseEnd(identifier, it->second);
    }
}

void LocalVPNService::armPauseEnd(const std::string& identifier, Tunnel& tunnel, Duration grace)
{
    tunnel.pauseEnd.cancel();
    tunnel.pauseEnd = TaskHandle();
    if (!tunnel.stoppedByApplication || !tunnel.pausedUntil)
        return;
    const auto until = *tunnel.pausedUntil;
    const auto wait = std::chrono::duration_cast<Duration>(
                          std::chrono::duration<double>(until.timeIntervalSince(Clocks::shared().wallNow()))) +
                      grace;
    const bool graceOver = grace > Duration::zero();
    std::weak_ptr<LocalVPNService> weak = strongSelf();
    // On the wall clock: the person asked for a time of day, which a suspend does not move.
    tunnel.pauseEnd =
        TaskHandle::start([weak, identifier, until, wait, graceOver](CancellationToken token) -> Task<void> {
            co_await Clocks::shared().sleep(wait, ClockKind::wall, token);
            if (auto self = weak.lock())
                self->endPause(identifier, until, graceOver);
        });
}

void LocalVPNService::endPause(const std::string& identifier, Date until, bool graceOver)
{
    auto* tunnel = find(identifier);
    if (!tunnel || !tunnel->stoppedByApplication || tunnel->pausedUntil != until || shuttingDown_)
        return;
    // Two starts at once would race: the application's own carries the options of its new session.
    if (!graceOver && applicationPresent_ && applicationPresent_()) {
        armPauseEnd(identifier, *tunnel, applicationPauseGrace);
        return;
    }
    log_.notice("The pause of the VPN tunnel " + identifier + " has ended");
    // The stop goes first, so the table stands again even when the start is refused.
    tunnel->stoppedByApplication = false;
    tunnel->pausedUntil.reset();
    tunnel->pauseEnd = TaskHandle();
    recordStop(identifier, false);
    updateKillSwitch();
    try {
        startTunnel(identifier, std::nullopt);
    } catch (const std::exception& error) {
        log_.error("The VPN tunnel " + identifier + " did not start at the end of its pause: " + error.what());
    }
}

void LocalVPNService::setStatus(const std::string& identifier, Tunnel& tunnel, VPNStatus status)
{
    tunnel.status = status;
    if (!isUp(status))
        tunnel.connectedDate.reset();
    // The run's settings end with it.
    if (status == VPNStatus::disconnected)
        tunnel.appliedSettings.reset();
    if (!isRunning(status) && !tunnel.replacing)
        tunnel.expectedResolvers.clear();
    postStatus(identifier);
    updateKillSwitch();
}

void LocalVPNService::postStatus(const std::string& identifier)
{
    MainThreadExecutor::shared().post(
        weak_from_this(), [this, identifier] { emit profileStatusDidChange(QString::fromStdString(identifier)); });
}

Task<std::vector<VPNProfile>> LocalVPNService::loadProfiles()
{
    assertMainThread("LocalVPNService::loadProfiles");
    return load(strongSelf(), 0);
}

Task<std::vector<VPNProfile>> LocalVPNService::loadProfilesAs(uid_t user)
{
    assertMainThread("LocalVPNService::loadProfilesAs");
    return load(strongSelf(), user);
}

Task<void> LocalVPNService::startTunnelAs(std::string identifier, std::optional<ProviderOptions> options, uid_t user)
{
    assertMainThread("LocalVPNService::startTunnelAs");
    return startAs(strongSelf(), std::move(identifier), std::move(options), user);
}

Task<void> LocalVPNService::startAs(std::shared_ptr<LocalVPNService> self, std::string identifier,
                                    std::optional<ProviderOptions> options, uid_t user)
{
    self->checkOwner(identifier, user, Act::start);
    if (user != 0) {
        // The owners of other users' tunnels that hold the table, each asked once; the main loop goes on meanwhile.
        std::set<uid_t> owners;
        for (const auto& [each, tunnel] : self->tunnels_)
            if (each != identifier && tunnel.owner != 0 && tunnel.owner != user && self->holdsTable(tunnel))
                owners.insert(tunnel.owner);
        std::set<uid_t> away;
        for (const auto owner : owners)
            if (!co_await ownerHasSession(self, owner))
                away.insert(owner);
        if (self->takeOverFor(user, identifier, away))
            throw VPNConnectionError(VPNConnectionError::Case::stopping,
                                     "another user's tunnel is stopping; try again once it has stopped");
    }
    self->startTunnel(identifier, std::move(options));
}

void LocalVPNService::sendMessageAs(const std::string& identifier, Bytes message,
                                    std::function<void(std::optional<Bytes>)> handler, uid_t user)
{
    assertMainThread("LocalVPNService::sendMessageAs");
    checkOwner(identifier, user, Act::message);
    sendMessage(identifier, std::move(message), std::move(handler));
}

Task<std::string> LocalVPNService::saveProfile(VPNProfile profile)
{
    assertMainThread("LocalVPNService::saveProfile");
    return save(strongSelf(), std::move(profile), 0);
}

Task<std::string> LocalVPNService::saveProfileAs(VPNProfile profile, uid_t user)
{
    assertMainThread("LocalVPNService::saveProfileAs");
    return save(strongSelf(), std::move(profile), user);
}

Task<void> LocalVPNService::removeProfileAs(std::string identifier, uid_t user)
{
    assertMainThread("LocalVPNService::removeProfileAs");
    return remove(strongSelf(), std::move(identifier), user);
}

Task<void> LocalVPNService::stopTunnelAs(std::string identifier, ProviderStopReason reason, TunnelStopKind kind,
                                         uid_t user)
{
    assertMainThread("LocalVPNService::stopTunnelAs");
    return stopAs(strongSelf(), std::move(identifier), reason, kind, std::nullopt, user);
}

Task<void> LocalVPNService::pauseTunnelAs(std::string identifier, Date until, uid_t user)
{
    assertMainThread("LocalVPNService::pauseTunnelAs");
    return stopAs(strongSelf(), std::move(identifier), ProviderStopReason::userInitiated, TunnelStopKind::plain, until,
                  user);
}

Task<void> LocalVPNService::stopAs(std::shared_ptr<LocalVPNService> self, std::string identifier,
                                   ProviderStopReason reason, TunnelStopKind kind, std::optional<Date> pausedUntil,
                                   uid_t user)
{
    const auto owner = self->checkOwner(identifier, user, Act::stop);
    if (!owner) {
        if (pausedUntil)
            self->pauseTunnel(identifier, *pausedUntil);
        else
            self->stopTunnel(identifier, reason, kind);
        co_return;
    }
    if (co_await ownerHasSession(self, *owner))
        throw VPNConnectionError(VPNConnectionError::Case::notPermitted, "only the user who saved it may stop it");
    // Another user's pause of a tunnel it takes over is a stop: the owner's tunnel is not its to bring back. The
    // profile may have gone while logind answered.
    if (const auto* tunnel = self->find(identifier); tunnel && tunnel->owner == *owner)
        self->takeOver(identifier, user);
}

Task<void> LocalVPNService::removeProfile(std::string identifier)
{
    assertMainThread("LocalVPNService::removeProfile");
    return remove(strongSelf(), std::move(identifier), 0);
}

// Each store call waits one loop turn first, so callers interleave with other main-loop work as they would
// while the system answers.
Task<std::vector<VPNProfile>> LocalVPNService::load(std::shared_ptr<LocalVPNService> self, uid_t user)
{
    co_await MainThreadYield{};
    auto profiles = self->store_->loadAll(self->application());
    for (const auto& profile : profiles)
        self->know(profile.identifier, profile);
    // Another user's profile holds its signed configuration: a user sees its own alone.
    std::erase_if(profiles, [&](const VPNProfile& profile) { return !self->isVisibleTo(profile.identifier, user); });
    // The first full read when the one at start failed does what the start could not.
    const bool first = !self->profilesKnown_;
    self->profilesKnown_ = true;
    self->updateKillSwitch();
    if (first)
        self->evaluateOnDemandForAll();
    co_return profiles;
}

Task<std::string> LocalVPNService::save(std::shared_ptr<LocalVPNService> self, VPNProfile profile, uid_t user)
{
    co_await MainThreadYield{};
    // Checked and claimed on the main loop with the save, so no other call comes between.
    self->checkOwner(profile.identifier, user, Act::change);
    // A new profile is its saver's from its first write, and its owner's limits apply.
    auto identifier = self->store_->saveOwned(self->application(), profile, user);
    // What the store holds is what the system acts on.
    auto stored = profile;
    stored.identifier = identifier;
    try {
        for (auto& candidate : self->store_->loadAll(self->application())) {
            if (candidate.identifier == identifier)
                stored = std::move(candidate);
        }
    } catch (const std::exception& error) {
        self->log_.error(std::string("A saved VPN profile could not be read back: ") + error.what());
    }
    const bool enabled = stored.isEnabled;
    self->know(identifier, stored, true);
    if (!enabled) {
        // No run of a disabled profile follows a switch of it.
        if (auto* tunnel = self->find(identifier); tunnel && tunnel->replacing)
            self->endSwitch(*tunnel);
        self->stopTunnel(identifier, ProviderStopReason::configurationDisabled);
    }
    self->updateKillSwitch();
    self->evaluateOnDemand(identifier);
    co_return identifier;
}

Task<void> LocalVPNService::remove(std::shared_ptr<LocalVPNService> self, std::string identifier, uid_t user)
{
    co_await MainThreadYield{};
    self->checkOwner(identifier, user, Act::change);
    self->store_->remove(self->application(), identifier);
    auto it = self->tunnels_.find(identifier);
    if (it == self->tunnels_.end())
        co_return;
    if (it->second.hosted && isRunning(it->second.status))
        it->second.hosted->stop(ProviderStopReason::configurationRemoved, [] {});
    it->second.pauseEnd.cancel();
    const bool replacing = it->second.replacing;
    self->tunnels_.erase(it);
    if (replacing)
        self->hosting_->releaseKeptInterface();
    self->postStatus(identifier);
    self->updateKillSwitch();
}

std::optional<VPNProfile> LocalVPNService::startableAmong(const std::string& identifier,
                                                          const std::vector<VPNProfile>& stored,
                                                          std::exception_ptr& refusal) const
{
    try {
        if (!find(identifier))
            throw VPNConnectionError(VPNConnectionError::Case::configurationInvalid, "the profile is not saved");
        auto profile = std::find_if(stored.begin(), stored.end(),
                                    [&](const VPNProfile& candidate) { return candidate.identifier == identifier; });
        if (profile == stored.end())
            throw VPNConnectionError(VPNConnectionError::Case::configurationInvalid, "the profile was removed");
        if (!profile->isEnabled)
            throw VPNConnectionError(VPNConnectionError::Case::configurationDisabled, "enable the profile first");
        hosting_->check(*profile);
        return *profile;
    } catch (...) {
        refusal = std::current_exception();
        return std::nullopt;
    }
}

std::optional<VPNProfile> LocalVPNService::startable(const std::string& identifier, std::exception_ptr& refusal) const
{
    // The system starts what is saved, not what an object holds in memory.
    std::vector<VPNProfile> stored;
    try {
        stored = store_->loadAll(application());
    } catch (...) {
        refusal = std::current_exception();
        return std::nullopt;
    }
    return startableAmong(identifier, stored, refusal);
}

std::map<std::string, std::exception_ptr> LocalVPNService::startRefusals() const
{
    std::map<std::string, std::exception_ptr> refusals;
    std::vector<VPNProfile> stored;
    std::exception_ptr unreadable;
    try {
        stored = store_->loadAll(application());
    } catch (...) {
        unreadable = std::current_exception();
    }
    for (const auto& [identifier, tunnel] : tunnels_) {
        std::exception_ptr refusal = unreadable;
        if (!refusal) {
            // While the table cannot be put in place, the application is told before it asks.
            if (auto profile = startableAmong(identifier, stored, refusal);
                profile && !killSwitchTable_ && !killSwitchFailure_.empty() && wantsKillSwitch(*profile))
                refusal = std::make_exception_ptr(
                    VPNConnectionError(VPNConnectionError::Case::killSwitchUnavailable, killSwitchFailure_));
        }
        refusals.emplace(identifier, refusal);
    }
    return refusals;
}

void LocalVPNService::startTunnel(const std::string& identifier, std::optional<ProviderOptions> options)
{
    assertMainThread("LocalVPNService::startTunnel");
    auto* tunnel = find(identifier);
    if (!tunnel)
        throw VPNConnectionError(VPNConnectionError::Case::configurationInvalid, "the profile is not saved");
    if (isRunning(tunnel->status))
        return;
    if (tunnel->status == VPNStatus::disconnecting)
        throw VPNConnectionError(VPNConnectionError::Case::stopping, "try again once it has stopped");
    if (shuttingDown_)
        throw VPNConnectionError(VPNConnectionError::Case::stopping, "the tunnel host is stopping");
    std::exception_ptr refusal;
    auto profile = startable(identifier, refusal);
    if (!profile)
        std::rethrow_exception(refusal);
    tunnel->profile = *profile;
    // The start is the owner's again (or root's): what it stores counts.
    const bool wasTakenOver = std::exchange(tunnel->takenOver, false);
    // Kept before the table goes up: a host that dies in between blocks at its next start rather than forget
    // the start.
    recordStop(identifier, false);
    if (wantsKillSwitch(*profile)) {
        // The table must stand before the tunnel runs: a start without it would leave the machine open while
        // the window says protected.
        if (!profilesKnown_) {
            try {
                for (const auto& stored : store_->loadAll(application()))
                    know(stored.identifier, stored);
                profilesKnown_ = true;
            } catch (const std::exception&) {
            }
        }
        const bool wasStopped = std::exchange(tunnel->stoppedByApplication, false);
        // The table in its final form at once: the settings the run applies later change nothing.
        tunnel->appliedSettings.reset();
        tunnel->replacing = false;
        tunnel->expectedResolvers = hosting_->expectedDNSServers(*profile);
        raisingFor_ = identifier;
        updateKillSwitch();
        raisingFor_.clear();
        if (!killSwitchTable_ || !*killSwitchTable_) {
            const auto why =
                killSwitchFailure_.empty() ? std::string("the profiles cannot be read") : killSwitchFailure_;
            tunnel->stoppedByApplication = wasStopped;
            tunnel->expectedResolvers.clear();
            recordStop(identifier, wasStopped, tunnel->pausedUntil);
            tunnel->takenOver = wasTakenOver;
            if (wasTakenOver)
                recordTakeOver(identifier, true);
            updateKillSwitch();
            throw VPNConnectionError(VPNConnectionError::Case::killSwitchUnavailable, why);
        }
    }

    const auto run = tunnel->run + 1;
    std::weak_ptr<LocalVPNService> weak = strongSelf();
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
        self->stopTunnel(identifier, ProviderStopReason::providerFailed);
    };
    events.settingsApplied = [weak, identifier, run](const std::optional<PacketTunnelNetworkSettings>& settings) {
        auto self = weak.lock();
        auto* current = self ? self->find(identifier) : nullptr;
        if (!current || current->run != run || !isRunning(current->status))
            return;
        current->appliedSettings = settings;
        current->expectedResolvers.clear();
        self->updateKillSwitch();
        milestone("host: kill switch follows the settings");
    };
    std::shared_ptr<HostedTunnel> hosted;
    try {
        hosted = hosting_->launch(*profile, tunnel->owner, std::move(events));
    } catch (const std::exception& error) {
        log_.error("The VPN tunnel " + identifier + " could not be launched: " + error.what());
        throw;
    }

    tunnel->run = run;
    tunnel->hosted = hosted;
    tunnel->startFailure = nullptr;
    tunnel->awaitsFirstStart = false;
    tunnel->stoppedByApplication = false;
    tunnel->pausedUntil.reset();
    armPauseEnd(identifier, *tunnel);
    tunnel->appliedSettings.reset();
    log_.notice("The VPN tunnel " + identifier + " of uid " + std::to_string(tunnel->owner) +
                (options ? " starts" : " starts without options (on-demand or a pause's end)"));
    tunnel->replacing = false;
    setStatus(identifier, *tunnel, VPNStatus::connecting);
    hosted->start(std::move(options), [weak, identifier, run](std::exception_ptr error) {
        auto self = weak.lock();
        auto* current = self ? self->find(identifier) : nullptr;
        if (!current || current->run != run || current->status != VPNStatus::connecting)
            return;
        if (error) {
            self->log_.error("The VPN tunnel " + identifier + " could not start: " + describe(error));
            // Goes to the applications with the status, so a refused start is told, not only seen as a drop.
            current->startFailure = asConnectionError(error);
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
        // Marked before the status goes out, so it comes before anything the application does on it.
        milestone("host: status connected");
        self->log_.notice("The VPN tunnel " + identifier + " of uid " + std::to_string(current->owner) + " is up");
        self->setStatus(identifier, *current, VPNStatus::connected);
    });
}

void LocalVPNService::stopTunnel(const std::string& identifier, ProviderStopReason reason, TunnelStopKind kind)
{
    assertMainThread("LocalVPNService::stopTunnel");
    stop(identifier, reason, kind, std::nullopt);
}

void LocalVPNService::pauseTunnel(const std::string& identifier, Date until)
{
    assertMainThread("LocalVPNService::pauseTunnel");
    stop(identifier, ProviderStopReason::userInitiated, TunnelStopKind::plain, until);
}

void LocalVPNService::stop(const std::string& identifier, ProviderStopReason reason, TunnelStopKind kind,
                           std::optional<Date> pausedUntil)
{
    auto* tunnel = find(identifier);
    if (!tunnel)
        return;
    // A replacing stop leaves the tunnel as a drop would: the kill switch keeps blocking until the next run.
    if (reason == ProviderStopReason::userInitiated && kind == TunnelStopKind::plain) {
        // Also for a tunnel that is already down (dropped, or failed to start): the user chose to be without it.
        // A plain stop ends a pause for good; a pause replaces an earlier one's end.
        tunnel->takenOver = false;
        tunnel->stoppedByApplication = true;
        tunnel->awaitsFirstStart = false;
        tunnel->pausedUntil = pausedUntil;
        tunnel->replacing = false;
        tunnel->expectedResolvers.clear();
        recordStop(identifier, true, pausedUntil);
        updateKillSwitch();
        armPauseEnd(identifier, *tunnel);
        // No run follows: an interface a switch kept would hold the machine's routes into nothing.
        hosting_->releaseKeptInterface();
    }
    if (!isRunning(tunnel->status) || !tunnel->hosted)
        return;
    const auto run = tunnel->run;
    milestone("host: stop received");
    log_.notice("The VPN tunnel " + identifier + " of uid " + std::to_string(tunnel->owner) + " stops: " +
                (shuttingDown_ ? "the host's shutdown" : reasonName(reason)) + (pausedUntil ? " (a pause)" : ""));
    // Another run follows at once: the table stays as it is (DNS only through an interface that carries nothing
    // until the next start puts its own servers in), so a switch changes it at most once.
    tunnel->replacing = kind == TunnelStopKind::replacing;
    if (tunnel->replacing && tunnel->appliedSettings && tunnel->appliedSettings->dnsSettings)
        tunnel->expectedResolvers = tunnel->appliedSettings->dnsSettings->servers;
    setStatus(identifier, *tunnel, VPNStatus::disconnecting);
    auto stopped = [weak = std::weak_ptr<LocalVPNService>(strongSelf()), identifier, run] {
        auto self = weak.lock();
        auto* current = self ? self->find(identifier) : nullptr;
        if (!current || current->run != run || current->status != VPNStatus::disconnecting)
            return;
        current->hosted.reset();
        milestone("host: status disconnected");
        self->log_.notice("The VPN tunnel " + identifier + " of uid " + std::to_string(current->owner) + " is down");
        self->setStatus(identifier, *current, VPNStatus::disconnected);
        // After a drop or a stop by the application, on-demand decides whether it comes back.
        self->evaluateOnDemand(identifier);
    };
    // The next run takes the interface over as it stands: the device is not torn down and made anew.
    if (tunnel->replacing)
        tunnel->hosted->stopKeepingInterface(reason, std::move(stopped));
    else
        tunnel->hosted->stop(reason, std::move(stopped));
}

void LocalVPNService::sendMessage(const std::string& identifier, Bytes message,
                                  std::function<void(std::optional<Bytes>)> handler)
{
    assertMainThread("LocalVPNService::sendMessage");
    auto* tunnel = find(identifier);
    if (!tunnel)
        throw VPNConnectionError(VPNConnectionError::Case::configurationInvalid, "the profile is not saved");
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto answer = [answered, handler = std::move(handler)](std::optional<Bytes> reply) {
        if (answered->exchange(true) || !handler)
            return;
        handler(std::move(reply));
    };
    // A tunnel that runs or is still stopping answers through its own provider.
    if (tunnel->hosted) {
        tunnel->hosted->sendMessage(std::move(message), std::move(answer));
        return;
    }
    // A tunnel that is down: its provider is launched for this message alone, as the system does, so the
    // application can still have it drop what it keeps of an ended session. Nothing is started.
    std::vector<VPNProfile> stored = store_->loadAll(application());
    auto profile = std::find_if(stored.begin(), stored.end(),
                                [&](const VPNProfile& candidate) { return candidate.identifier == identifier; });
    if (profile == stored.end())
        throw VPNConnectionError(VPNConnectionError::Case::configurationInvalid, "the profile was removed");
    HostedTunnel::Events events;
    events.reasserting = [](bool) {};
    events.cancelled = [](std::exception_ptr) {};
    events.settingsApplied = [](const std::optional<PacketTunnelNetworkSettings>&) {};
    auto hosted = hosting_->launch(*profile, tunnel->owner, std::move(events));
    const auto key = ++nextMessageRun_;
    messageRuns_.emplace(key, hosted);
    hosted->sendMessage(std::move(message), [weak = std::weak_ptr<LocalVPNService>(strongSelf()), key,
                                             answer = std::move(answer)](std::optional<Bytes> reply) mutable {
        answer(std::move(reply));
        if (auto self = weak.lock())
            self->messageRuns_.erase(key);
    });
}

} // namespace korvel::platform
