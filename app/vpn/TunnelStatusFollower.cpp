#include "app/vpn/TunnelStatusFollower.h"

#include "app/copy/AppCopy.h"
#include "app/vpn/CustomerFacingErrorMessage.h"
#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/MainThread.h"
#include "platform/log/Logger.h"

namespace korvel {
namespace {

using platform::VPNStatus;

constexpr double dataPlaneReadinessTimeoutSeconds = 12;
constexpr double snapshotRefreshTimeoutSeconds = 1.25;
// A tunnel that falls away this soon after its start, unasked, failed as an attempt.
constexpr double earlyDropWindowSeconds = 20;

std::string messageFor(VPNControllerError::Case error)
{
    return customerFacingErrorMessage(VPNControllerError(error), AppCopy::current());
}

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

TunnelStatusFollower::TunnelStatusFollower(VPNController& controller) : controller_(controller) {}

// The observation's slot points at this part, which goes before the controller's other members.
TunnelStatusFollower::~TunnelStatusFollower()
{
    if (statusObserver_)
        QObject::disconnect(*statusObserver_);
}

template <class T> Published<T>& TunnelStatusFollower::publish(ReadOnlyPublished<T, VPNController>& member)
{
    return VPNController::writable(member);
}

void TunnelStatusFollower::observeStatus(const std::shared_ptr<platform::VPNManager>& observed)
{
    if (statusObserver_ || !observed)
        return;
    VPNController& c = controller_;
    const auto generation = ++statusObservationGeneration_;
    const std::weak_ptr<platform::TunnelProviderSession> observedConnection = observed->connection();
    statusObserver_ = QObject::connect(observed->connection().get(), &platform::TunnelProviderSession::statusDidChange,
                                       &c, [this, &c, generation, observedConnection] {
                                           const auto connection = observedConnection.lock();
                                           if (!connection)
                                               return;
                                           // At once, so a readiness wait learns that the tunnel left connected in
                                           // between its looks.
                                           if (statusObservationGeneration_ == generation &&
                                               connection->status() != platform::VPNStatus::connected)
                                               c.run_.notePathLeftConnected();
                                           emit c.observedStatusChanged(generation);
                                           // After the notification has returned, with the status as it is then.
                                           QMetaObject::invokeMethod(
                                               &c,
                                               [this, generation, connection] {
                                                   if (statusObservationGeneration_ == generation)
                                                       handleStatusChange(connection->status());
                                               },
                                               Qt::QueuedConnection);
                                       });
}

void TunnelStatusFollower::stopObservingStatus()
{
    ++statusObservationGeneration_;
    if (statusObserver_) {
        QObject::disconnect(*statusObserver_);
        statusObserver_.reset();
    }
}

void TunnelStatusFollower::cancelDataPlaneAuthentication()
{
    ++controller_.dataPlaneAuthenticationGeneration_;
    if (dataPlaneAuthenticationTask_.isValid())
        dataPlaneAuthenticationTask_.cancel();
    dataPlaneAuthenticationTask_ = TaskHandle();
}

bool TunnelStatusFollower::canReportConnected() const
{
    const VPNController& c = controller_;
    if (c.state() != ConnectionState::connected())
        return false;
    if (!c.run_.manager() || c.run_.manager()->connection()->status() != VPNStatus::connected)
        return false;
    if (c.run_.disconnectWasRequested() || !c.runtimeSnapshot())
        return false;
    const TunnelRuntimeSnapshot& snapshot = *c.runtimeSnapshot();
    if (!snapshot.identity)
        return false;
    return c.snapshotBelongsToActiveLease(snapshot) && snapshot.isRunningWithAuthenticatedDataPlane();
}

void TunnelStatusFollower::startDataPlaneAuthentication(std::shared_ptr<platform::TunnelProviderSession> connection)
{
    if (dataPlaneAuthenticationIsSuspended_ || dataPlaneAuthenticationTask_.isValid())
        return;
    const std::uint64_t generation = ++controller_.dataPlaneAuthenticationGeneration_;
    dataPlaneAuthenticationTask_ = TaskHandle::start(
        [weak = QPointer<VPNController>(&controller_), connection, generation](CancellationToken token) -> Task<void> {
            // Like a task the main loop schedules: the starting code finishes its step first.
            co_await MainThreadYield{};
            if (!weak)
                co_return;
            co_await weak->status_.performDataPlaneAuthentication(connection, generation, token);
        });
}

Task<void>
TunnelStatusFollower::performDataPlaneAuthentication(std::shared_ptr<platform::TunnelProviderSession> connection,
                                                     std::uint64_t generation, CancellationToken token)
{
    VPNController& c = controller_;
    const QPointer<VPNController> alive(&c);
    const auto isCurrent = [&] {
        return alive && !token.isCancelled() && c.dataPlaneAuthenticationGeneration_ == generation;
    };
    std::exception_ptr failure;
    try {
        const TunnelRuntimeSnapshot snapshot =
            co_await c.tunnelAttempt_.awaitReadiness(connection, dataPlaneReadinessTimeoutSeconds, token);
        if (isCurrent())
            c.markTunnelConnected(snapshot);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    if (failure && isCurrent() && !c.run_.disconnectWasRequested()) {
        c.reportPendingTunnelSignal("failed", "probe_failed");
        c.attemptHistory_.recordConnectionFailure(failure);
        try {
            co_await c.cleanUpFailedTunnel(nullptr, std::nullopt);
        } catch (...) {
            // The customer learns why the tunnel failed, not why its clean-up did.
        }
        if (!alive)
            co_return;
        c.leases_.reconcileFailedLease();
        publish(c.activeRegion) = std::nullopt;
        publish(c.state) = ConnectionState::error(customerFacingErrorText(failure));
    }
    if (c.dataPlaneAuthenticationGeneration_ == generation)
        dataPlaneAuthenticationTask_ = TaskHandle();
}

void TunnelStatusFollower::handleStatusChange(platform::VPNStatus status)
{
    VPNController& c = controller_;
    if (status == VPNStatus::connected) {
        if (canReportConnected()) {
            TaskHandle::start([weak = QPointer<VPNController>(&c)](CancellationToken) -> Task<void> {
                co_await MainThreadYield{};
                if (weak)
                    co_await weak->refreshRuntimeSnapshot();
            });
            return;
        }
        publish(c.state) = ConnectionState::connecting();
        // A region switch or connect attempt proves its own tunnel.
        if (c.automaticRecoveryInProgress_)
            return;
        if (!c.run_.manager() || !c.run_.manager()->connection()) {
            publish(c.state) =
                ConnectionState::error(messageFor(VPNControllerError::Case::runtimeDiagnosticsUnavailable));
            return;
        }
        startDataPlaneAuthentication(c.run_.manager()->connection());
        return;
    }

    // Only a running proof is ended: the generation is also the fence of the flows that restart or clean up a
    // tunnel themselves, and the statuses their own stop and start cause must not look like a newer command.
    const auto endProof = [&] {
        if (dataPlaneAuthenticationTask_.isValid())
            cancelDataPlaneAuthentication();
    };
    endProof();
    const auto plainMapping = [&] {
        publish(c.state) = c.connectionState(status);
        endProof();
        publish(c.runtimeSnapshot) = std::nullopt;
        publish(c.activeRegion) = std::nullopt;
    };
    switch (status) {
    case VPNStatus::disconnected: {
        if (c.automaticRecoveryInProgress_)
            return;
        const bool early =
            !c.run_.disconnectWasRequested() && c.run_.connectionStartedAt() &&
            Clocks::shared().wallNow().timeIntervalSince(*c.run_.connectionStartedAt()) < earlyDropWindowSeconds;
        if (!early) {
            plainMapping();
            return;
        }
        endProof();
        c.run_.setConnectionStartedAt(std::nullopt);
        publish(c.runtimeSnapshot) = std::nullopt;
        publish(c.activeRegion) = std::nullopt;
        std::optional<ActiveTunnelLease> lease = c.leases_.takeActiveLease();
        c.leases_.revokeFailedLease(std::move(lease), false);
        c.reportPendingTunnelSignal("failed", "network_reasserted");
        publish(c.state) = ConnectionState::error(messageFor(VPNControllerError::Case::connectionInterrupted));
        return;
    }
    case VPNStatus::invalid:
        plainMapping();
        return;
    case VPNStatus::connecting:
    case VPNStatus::reasserting:
        publish(c.state) = ConnectionState::connecting();
        publish(c.runtimeSnapshot) = std::nullopt;
        return;
    case VPNStatus::disconnecting:
        publish(c.state) = ConnectionState::disconnecting();
        return;
    case VPNStatus::connected:
        break;
    }
    publish(c.state) = ConnectionState::disconnected();
}

Task<void> TunnelStatusFollower::refreshRuntimeSnapshot()
{
    VPNController& c = controller_;
    const std::shared_ptr<platform::VPNManager> asked = c.run_.manager();
    const auto connection = asked ? asked->connection() : nullptr;
    if (!connection || connection->status() != VPNStatus::connected) {
        publish(c.runtimeSnapshot) = std::nullopt;
        co_return;
    }
    const QPointer<VPNController> alive(&c);
    const std::uint64_t generation = c.dataPlaneAuthenticationGeneration_;
    std::optional<TunnelRuntimeSnapshot> fetched;
    try {
        fetched = co_await c.fetchRuntimeSnapshot(connection, false, snapshotRefreshTimeoutSeconds);
    } catch (...) {
        // Best effort: an unanswered refresh only drops what may be stale.
    }
    if (!alive)
        co_return;
    if (!fetched) {
        if (c.dataPlaneAuthenticationGeneration_ == generation)
            publish(c.runtimeSnapshot) = std::nullopt;
        co_return;
    }
    // The controller may have moved on while the tunnel host answered.
    if (c.dataPlaneAuthenticationGeneration_ != generation || !c.run_.manager() ||
        c.run_.manager()->connection() != connection || connection->status() != VPNStatus::connected ||
        c.run_.disconnectWasRequested() || !c.snapshotBelongsToActiveLease(*fetched))
        co_return;
    publish(c.runtimeSnapshot) = *fetched;
    if (fetched->authenticatedDataPlane && c.run_.manager())
        c.restoredInstalledRegion(c.run_.manager(), fetched->identity);
}

Task<void> TunnelStatusFollower::recheckProfile(QPointer<VPNController> self, std::string identifier)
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
    if (!self || !stored || !self->run_.manager() || self->run_.manager()->identifier != identifier ||
        keepsKillSwitch(*stored))
        co_return;
    // A command's own saves write this controller's profile whole.
    if (self->run_.isHeld())
        co_return;
    recheckLog().notice("Another connection took the kill switch off the VPN profile; it is put back");
    stored->isEnabled = true;
    if (!stored->protocolConfiguration)
        stored->protocolConfiguration = self->run_.manager()->protocolConfiguration;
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
        publish(self->state) = ConnectionState::error(customerFacingErrorText(failure));
}

void TunnelStatusFollower::recheckChangedProfile(const std::string& identifier)
{
    const VPNController& c = controller_;
    if (!c.run_.manager() || c.run_.manager()->identifier != identifier)
        return;
    QPointer<VPNController> self(&controller_);
    // One re-check at a time; a later change is read by the next.
    const auto previous = profileRecheckTask_;
    profileRecheckTask_ = TaskHandle::start([self, identifier, previous](CancellationToken) -> Task<void> {
        co_await previous.finished();
        if (self)
            co_await recheckProfile(self, identifier);
    });
}

} // namespace korvel
