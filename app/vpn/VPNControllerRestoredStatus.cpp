/*
 * Works out which region an already running tunnel belongs to and whether it may be shown as
 * connected. Both answers rest on matching a tunnel identity against the active lease's binding.
 * The proof runs as one background task that waits for a readiness snapshot and hands it to
 * markTunnelConnected. A generation number ties each proof to its start, so an overtaken one
 * changes nothing.
 */
#include "app/vpn/InstalledTunnelConfigurationIdentity.h"
#include "app/vpn/VPNController.h"

#include <QPointer>

// Least forms of the status handling that the launch restore ends with; the full status handling replaces
// them.

namespace korvel {
namespace {

using platform::VPNStatus;

// How long the background proof waits for the tunnel host's readiness.
constexpr double dataPlaneReadinessTimeoutSeconds = 12;

} // namespace

void VPNController::restoredInstalledRegion(const std::shared_ptr<platform::VPNManager>& installed,
                                            const std::optional<TunnelRuntimeIdentity>& identity)
{
    // A null manager reads as invalid and leaves below, which is what makes the later dereference
    // of installed valid.
    const auto status = installed ? installed->connection()->status() : VPNStatus::invalid;
    if (status != VPNStatus::connecting && status != VPNStatus::connected && status != VPNStatus::reasserting) {
        activeRegion = std::nullopt;
        return;
    }
    const auto binding = activeTunnelRegionBinding();
    if (!binding) {
        activeRegion = std::nullopt;
        return;
    }
    const auto named = identity ? identity : installedRegionIdentity(*installed);
    // With no identity from either source the shown region stays; an identity that fails to match
    // the binding clears it instead.
    if (!named)
        return;
    const auto restored = RestoredInstalledTunnelRegion::from(*named, *binding);
    const auto code = restored ? fromRawValue<VPNRegionCode>(restored->code) : std::nullopt;
    if (!code) {
        activeRegion = std::nullopt;
        return;
    }
    if (activeRegion() && activeRegion()->id == *code)
        return;
    activeRegion = VPNRegion(*code, restored->city, restored->countryCode, NodeStatus::healthy);
}

bool VPNController::canReportConnected() const
{
    if (state() != ConnectionState::connected() || !manager ||
        manager->connection()->status() != VPNStatus::connected || disconnectWasRequested || !runtimeSnapshot())
        return false;
    const TunnelRuntimeSnapshot& snapshot = *runtimeSnapshot();
    if (!snapshot.isRunningWithAuthenticatedDataPlane())
        return false;
    // Without an identity there is nothing to compare with the lease, so the authenticated data
    // plane alone decides.
    if (!snapshot.identity)
        return true;
    const auto binding = activeTunnelRegionBinding();
    return binding && RestoredInstalledTunnelRegion::from(*snapshot.identity, *binding).has_value();
}

void VPNController::startDataPlaneAuthentication(std::shared_ptr<platform::TunnelProviderSession> connection)
{
    // A valid handle means a proof is under way, and a second start is ignored.
    if (dataPlaneAuthenticationIsSuspended || dataPlaneAuthenticationTask.isValid())
        return;
    const std::uint64_t generation = ++dataPlaneAuthenticationGeneration;
    dataPlaneAuthenticationTask = TaskHandle::start(
        [weak = QPointer<VPNController>(this), connection, generation](CancellationToken token) -> Task<void> {
            if (!weak)
                co_return;
            try {
                const TunnelRuntimeSnapshot snapshot =
                    co_await weak->awaitTunnelReadiness(connection, dataPlaneReadinessTimeoutSeconds, token);
                // The wait may outlast the controller, a cancel or a newer proof, so all three are
                // checked before the snapshot is used.
                if (weak && !token.isCancelled() && weak->dataPlaneAuthenticationGeneration == generation)
                    weak->markTunnelConnected(snapshot);
            } catch (...) {
                // The least form only proves; what a failed proof does belongs to the status handling.
            }
            // Done: a later restore may prove the tunnel again.
            if (weak && weak->dataPlaneAuthenticationGeneration == generation)
                weak->dataPlaneAuthenticationTask = TaskHandle();
        });
}

} // namespace korvel
