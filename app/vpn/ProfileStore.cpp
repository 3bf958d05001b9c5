/*
 * Finds, creates and saves the VPN profile the controller drives, sets its on-demand rules, and
 * waits for its tunnel to stop or connect. The profile in use is cached in run_, which
 * loadManager() and loadOrCreateManager() fill before they call adopted_. On-demand changes are
 * made on the profile object, saved and then reloaded, so the checks that follow look at the
 * reloaded profile and not at the values just set. Both waits poll the status, with
 * pauseUntilStatusChange() between two looks.
 */
#include "app/vpn/ProfileStore.h"

#include "app/vpn/ProtectionPreferencePersistenceTransaction.h"
#include "app/vpn/TunnelProviderMessageFailure.h"
#include "app/vpn/TunnelProviderMessageReplyGate.h"
#include "app/vpn/TunnelRun.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/MainThread.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/json/Json.h"
#include "platform/vpn/OnDemandRule.h"
#include "shared/credentials/KorvelCredentialStore.h"

#include <chrono>

namespace korvel {
namespace {

using platform::VPNStatus;

// The poll intervals are the planned pause between two looks at the status; a status change can
// cut it short.
constexpr Duration stopPollInterval = std::chrono::milliseconds(100);
constexpr Duration connectPollInterval = std::chrono::milliseconds(150);
// The system may still report the old down status for a moment after a start request.
constexpr Duration connectGrace = std::chrono::milliseconds(1500);

// An absent rule list counts as empty.
std::size_t onDemandRuleCount(const platform::VPNManager& target)
{
    return target.onDemandRules ? target.onDemandRules->size() : 0;
}

Duration statusWaitTime(double value)
{
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(value));
}

// Missing protocol settings or a missing provider text count as no match.
bool profileHoldsTunnelConfig(const platform::VPNManager& target, const std::string& tunnelConfig)
{
    if (!target.protocolConfiguration)
        return false;
    const std::string* stored = target.protocolConfiguration->providerText(tunnelConfigProviderKey);
    return stored && *stored == tunnelConfig;
}

} // namespace

// Sleeps for the given pause, or less if a status arrives and TunnelStatusWait allows an early
// end. Returning does not tell which of the two happened, so the caller has to read the status
// again.
Task<void> pauseUntilStatusChange(std::shared_ptr<platform::TunnelProviderSession> connection, Duration pause,
                                  ClockKind kind, CancellationToken token)
{
    if (!connection || !TunnelStatusWait::endsOnStatusChange()) {
        co_await Clocks::shared().sleep(pause, kind, token);
        co_return;
    }
    // The caller looked at the status on this thread just before, and statuses arrive on it too, so none
    // comes in between unseen.
    const CancellationToken early = token.child();
    // The session is sender and context at once, so the link also goes when the session is
    // destroyed. The lambda cancels only the child token, which leaves the caller's token as it
    // was.
    const QMetaObject::Connection watch =
        QObject::connect(connection.get(), &platform::TunnelProviderSession::statusDidChange, connection.get(),
                         [early] { early.cancel(); });
    // Held back until the watch is disconnected. Throwing straight from the handlers would leave
    // the link in place, and the polling callers would add another with every such exit.
    std::exception_ptr failure;
    try {
        co_await Clocks::shared().sleep(pause, kind, early);
    } catch (const CancellationError&) {
        // A status came: the pause is over. The caller's own cancellation still counts.
        if (token.isCancelled())
            failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    QObject::disconnect(watch);
    if (failure)
        std::rethrow_exception(failure);
}

ProfileStore::ProfileStore(std::shared_ptr<platform::VPNService> vpn, platform::UserDefaults& defaults,
                           std::shared_ptr<const KorvelCredentialStore> credentials, TunnelRun& run,
                           std::function<Task<void>()> activateTunnelHost,
                           std::function<void(const std::shared_ptr<platform::VPNManager>&)> adopted)
    : vpn_(std::move(vpn)), defaults_(defaults), credentials_(std::move(credentials)), run_(run),
      activateTunnelHost_(std::move(activateTunnelHost)), adopted_(std::move(adopted))
{
}

// co_return of a member would move it out (the task's return_value moves what it is given): return copies.
Task<std::shared_ptr<platform::VPNManager>> ProfileStore::loadManager()
{
    co_await MainThreadYield{};
    if (run_.manager())
        co_return std::shared_ptr<platform::VPNManager>(run_.manager());
    auto managers = co_await loadAllManagers();
    // Another call may have filled the cache while this one waited.
    if (run_.manager())
        co_return std::shared_ptr<platform::VPNManager>(run_.manager());
    // Only a profile of the tunnel host is the controller's: another provider's profile is not ours to drive.
    for (auto& candidate : managers) {
        const auto& protocol = candidate->protocolConfiguration;
        // A profile without protocol settings is passed over too, and the first match ends the
        // search.
        if (!protocol || protocol->providerBundleIdentifier != tunnelBundleIdentifier_)
            continue;
        // The cache is filled before the callback, so code run by adopted_ already finds the
        // profile in run_.
        run_.adopted(candidate);
        adopted_(run_.manager());
        co_return candidate;
    }
    // Null means that no profile matched, which loadOrCreateManager() takes as its cue to make
    // one.
    co_return std::shared_ptr<platform::VPNManager>();
}

Task<std::shared_ptr<platform::VPNManager>> ProfileStore::loadOrCreateManager(bool keepNew)
{
    if (activateTunnelHost_) {
        // The local copy keeps the callable alive until its task ends. A coroutine lambda reads
        // its captures from the callable object, so it must not go away during the wait.
        auto activate = activateTunnelHost_;
        co_await activate();
    }
    auto found = co_await loadManager();
    if (found)
        co_return found;
    // Looked at again because the cache may have been filled during the waits above; without this
    // test a new manager would replace the one already adopted.
    if (run_.manager())
        co_return std::shared_ptr<platform::VPNManager>(run_.manager());
    // The caller gets a manager that is neither cached nor announced through adopted_, so the next
    // loadManager() searches the stored profiles again.
    if (!keepNew)
        co_return vpn_->makeManager();
    run_.adopted(vpn_->makeManager());
    adopted_(run_.manager());
    co_return std::shared_ptr<platform::VPNManager>(run_.manager());
}

Task<std::vector<std::shared_ptr<platform::VPNManager>>> ProfileStore::loadAllManagers()
{
    // The copy in the coroutine frame keeps the service alive until the call finishes, even if the
    // store is destroyed meanwhile. save(), reload() and removeFromPreferences() do the same.
    auto vpn = vpn_;
    co_return co_await vpn->loadAllFromPreferences();
}

Task<void> ProfileStore::save(std::shared_ptr<platform::VPNManager> target)
{
    auto vpn = vpn_;
    co_await vpn->saveToPreferences(std::move(target));
}

Task<void> ProfileStore::reload(std::shared_ptr<platform::VPNManager> target)
{
    auto vpn = vpn_;
    co_await vpn->loadFromPreferences(std::move(target));
}

Task<void> ProfileStore::removeFromPreferences(std::shared_ptr<platform::VPNManager> target)
{
    auto vpn = vpn_;
    co_await vpn->removeFromPreferences(std::move(target));
}

VPNConnectionPreferences ProfileStore::loadConnectionPreferences() const
{
    return storedConnectionPreferences(defaults_, *credentials_);
}

std::vector<platform::OnDemandRule> ProfileStore::makeOnDemandRules(bool trustedWiFi,
                                                                    const std::vector<std::string>& trustedWiFiNames)
{
    std::vector<platform::OnDemandRule> rules;
    // The disconnect rule goes in ahead of the general connect rule. Names "home" and "office"
    // give one disconnect rule holding both names, then connect. With trustedWiFi off or no names,
    // connect stands alone.
    if (trustedWiFi && !trustedWiFiNames.empty())
        rules.push_back(
            {platform::OnDemandRuleAction::disconnect, platform::OnDemandInterfaceType::wiFi, trustedWiFiNames});
    rules.push_back(platform::OnDemandRule::connect());
    return rules;
}

// Changes only the profile object; nothing is stored until the caller saves it.
void ProfileStore::configureOnDemand(platform::VPNManager& target, const VPNConnectionPreferences& preferences) const
{
    const auto rules = makeOnDemandRules(preferences.trustedWiFi, preferences.trustedWiFiNames);
    const bool suppressed = run_.suppressionFlagRaised();
    // Suppression wins over both preferences, and autoConnect wins over killSwitch. With
    // killSwitch alone the rules are set only while the on-demand intent is active; otherwise the
    // profile gets the flag off and an empty list.
    if (!suppressed && preferences.autoConnect) {
        target.isOnDemandEnabled = true;
        target.onDemandRules = rules;
    } else if (!suppressed && preferences.killSwitch) {
        const bool intent = run_.isOnDemandIntentActive();
        target.isOnDemandEnabled = intent;
        target.onDemandRules = intent ? rules : std::vector<platform::OnDemandRule>{};
    } else {
        target.isOnDemandEnabled = false;
        target.onDemandRules = std::vector<platform::OnDemandRule>{};
    }
}

// Sets the on-demand rules on a tunnel that is already connected. The tunnel is checked before the
// write and again at the end, since each co_await gives it time to drop, reconnect or be replaced.
Task<void> ProfileStore::applyOnDemandRules(std::shared_ptr<platform::VPNManager> target, std::string tunnelConfig,
                                            VPNConnectionPreferences preferences)
{
    auto connection = target->connection();
    const auto reference = connection->connectedDate();
    co_await reload(target);
    // The connect date tells a lasting connection from a new one: a tunnel that dropped and came
    // back during a wait is connected again, but its date differs from the reference.
    const auto stillThisTunnel = [&] {
        return run_.manager() == target && connection->status() == VPNStatus::connected &&
               connection->connectedDate() == reference && profileHoldsTunnelConfig(*target, tunnelConfig);
    };
    if (!stillThisTunnel())
        throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);

    // Raised before configureOnDemand(), which reads the intent in its killSwitch branch.
    run_.raiseOnDemandIntent(OnDemandIntent::bringUp);
    configureOnDemand(*target, preferences);
    // Noted before the save because the reload works on the same object. Afterwards the flag and
    // the number of rules are compared, not the content of the rules.
    const bool enabled = target->isOnDemandEnabled;
    const std::size_t rules = onDemandRuleCount(*target);
    co_await save(target);
    co_await reload(target);
    if (target->isOnDemandEnabled != enabled || onDemandRuleCount(*target) != rules)
        throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
    // A throw at this point comes after the rules were saved, so the caller must not take it to
    // mean that the profile is unchanged.
    if (!stillThisTunnel())
        throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
}

Task<void> ProfileStore::disableOnDemand(std::shared_ptr<platform::VPNManager> target)
{
    co_await MainThreadYield{};
    auto saving = saveWithoutOnDemand(std::move(target));
    co_await saving;
}

Task<void> ProfileStore::reloadAndDisableOnDemand(std::shared_ptr<platform::VPNManager> target)
{
    // Reloading first lets the save start from the stored profile, whereas disableOnDemand() saves
    // the object as it stands in memory.
    co_await reload(target);
    auto saving = saveWithoutOnDemand(std::move(target));
    co_await saving;
}

Task<void> ProfileStore::saveWithoutOnDemand(std::shared_ptr<platform::VPNManager> target)
{
    target->isOnDemandEnabled = false;
    target->onDemandRules = std::vector<platform::OnDemandRule>{};
    co_await save(target);
    // The test below needs this reload; without it, it would only see the values assigned above.
    co_await reload(target);
    // An absent rule list counts as empty.
    if (target->isOnDemandEnabled || (target->onDemandRules && !target->onDemandRules->empty()))
        throw VPNControllerError(VPNControllerError::Case::onDemandSuppressionFailed);
}

Task<void> ProfileStore::waitForTunnelToStop(std::shared_ptr<platform::TunnelProviderSession> connection,
                                             double timeout, CancellationToken token)
{
    auto& clocks = Clocks::shared();
    const auto start = clocks.continuousNow();
    for (;;) {
        // The time limit is tested before the status, so a timeout of 0 throws even when the
        // tunnel is already down.
        if (clocks.continuousNow() - start >= statusWaitTime(timeout))
            throw VPNControllerError(VPNControllerError::Case::connectionTimedOut);
        const auto status = connection->status();
        if (status == VPNStatus::invalid || status == VPNStatus::disconnected)
            co_return;
        // The pause is not shortened to the time left. With a timeout of 0.25 seconds and no
        // status change, the looks come at about 0, 100 and 200 ms, and the timeout is thrown at
        // about 300 ms.
        co_await pauseUntilStatusChange(connection, stopPollInterval, ClockKind::continuous, token);
    }
}

Task<void> ProfileStore::waitForTunnelToConnect(std::shared_ptr<platform::TunnelProviderSession> connection,
                                                double timeout, CancellationToken token)
{
    auto& clocks = Clocks::shared();
    const auto start = clocks.continuousNow();
    // Remembers that the start was under way, so that a later down status is read as a failure and
    // not as the old status.
    bool sawConnecting = false;
    for (;;) {
        const auto elapsed = clocks.continuousNow() - start;
        if (elapsed >= statusWaitTime(timeout))
            throw VPNControllerError(VPNControllerError::Case::connectionTimedOut);
        switch (connection->status()) {
        case VPNStatus::connected:
            co_return;
        case VPNStatus::connecting:
        case VPNStatus::reasserting:
            sawConnecting = true;
            break;
        case VPNStatus::invalid:
        case VPNStatus::disconnected:
            // A start the host refused says why.
            if (auto refused = connection->startFailure())
                std::rethrow_exception(refused);
            // A disconnected status at 300 ms with no connecting seen is waited out; from 1500 ms
            // on it throws. Once connecting or reasserting was seen, the next down status throws
            // at once.
            if (sawConnecting || elapsed >= connectGrace)
                throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
            break;
        // A disconnecting status ends up here and ends the wait without any grace period.
        default:
            throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
        }
        co_await pauseUntilStatusChange(connection, connectPollInterval, ClockKind::continuous, token);
    }
}

Task<Bytes> ProfileStore::exchangeProviderMessage(std::shared_ptr<platform::TunnelProviderSession> connection,
                                                  Bytes request, double timeout)
{
    try {
        co_return co_await sendTunnelProviderMessage(std::move(connection), std::move(request), timeout);
    } catch (const TunnelProviderMessageFailure&) {
        // The caller's failure is that the tunnel host could not be asked; the send error stays as it is.
    }
    // Reached only after a TunnelProviderMessageFailure; other exceptions from the exchange, such
    // as a cancellation, pass through unchanged.
    throw VPNControllerError(VPNControllerError::Case::runtimeDiagnosticsUnavailable);
}

Task<TunnelRuntimeSnapshot>
ProfileStore::fetchRuntimeSnapshot(std::shared_ptr<platform::TunnelProviderSession> connection, bool includeMemory,
                                   double timeout)
{
    TunnelProviderDiagnosticsRequest request;
    // When memory is not asked for, the field is left at its default and not set to false.
    if (includeMemory)
        request.includeMemory = true;
    const Bytes reply =
        co_await exchangeProviderMessage(std::move(connection), writeJsonBytes(request.encode()), timeout);
    // Whatever parsing or decoding the reply throws goes to the caller as it is, not as
    // runtimeDiagnosticsUnavailable.
    co_return TunnelRuntimeSnapshot::decode(parseJson(reply));
}

} // namespace korvel
