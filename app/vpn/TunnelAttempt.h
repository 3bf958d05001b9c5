#pragma once

#include "app/vpn/ConnectionPublication.h"
#include "app/vpn/DataPlaneProbe.h"
#include "app/vpn/PendingTunnelSignal.h"
#include "app/vpn/PreparedTunnelAttempt.h"
#include "app/vpn/TunnelConnectionContext.h"
#include "app/vpn/TunnelRuntimeSnapshot.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/LivenessGuard.h"
#include "platform/concurrency/Task.h"
#include "platform/vpn/VPNService.h"
#include "shared/api/TunnelConfigurationRequest.h"
#include "shared/models/TunnelRecoveryAttemptPolicy.h"
#include "shared/models/TunnelWireRecords.h"
#include "shared/models/VPNConnectionPreferences.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentity.h"
#include "shared/tunnel/TunnelIssuanceCancellationBinding.h"
#include "shared/tunnel/TunnelLeaseJournalRecord.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace korvel {

class APIClient;
class ConnectedStep;
class ConnectionAttemptHistory;
class LeaseRevocation;
class ReviewSafeWireGuardIdentityStore;
class TunnelLeaseLedger;
class TunnelProfiles;
class TunnelRun;

// One tunnel attempt of the controller, from the journal record to a proven tunnel: prepare (the record
// first, then the service's configuration), install and start, verify, readiness and its connectivity probe.
// The controller keeps the attempt loop and the connected publication. Main thread.
// - Prepare: the attempt is written to the journal's issuance slot, with a fresh key, before the configuration
//   is asked for; the journal id is the attempt id. An unfinished attempt of the same account, device session
//   and exit is replayed as first issued; any other is cancelled at the service and its key and record removed
//   first. "no_available_node" is asked again three times after growing waits.
// - Start: the lease becomes the active record while the profile is written with on-demand off and the
//   suppression flag raised (a lease the start refuses is stored before anything is installed), and the host gets the
//   lease record and private key as a start option. The start counts only when connected, ready and confirmed by the
//   host's copy of the journal; only then are the on-demand rules applied and read back. A failure after the profile
//   save switches on-demand off again while the profile is still this attempt's.
// - Readiness: within an uptime deadline, the probe and the snapshot count only while the attempt stays current
//   and the tunnel stays connected on the same path and connected date. The probe is one uncached GET of
//   https://<probe host>/generate_204 that follows no redirect; only a 204 without a body from that URL counts.
class TunnelAttempt {
public:
    // What it works on: the run, the ledger, the recent failures, the tunnel host's profiles, the revocations
    // (for the host's copy of the record), the service API, the identities, the published state it shows while
    // waiting and the step that publishes a proven tunnel as connected. They must outlive every call; a suspended
    // readiness wait notices when this part is gone. `probe` is the readiness checks' connectivity probe.
    TunnelAttempt(TunnelRun& run, TunnelLeaseLedger& leases, ConnectionAttemptHistory& history,
                  TunnelProfiles& profiles, LeaseRevocation& revocation, std::shared_ptr<APIClient> api,
                  const ReviewSafeWireGuardIdentityStore& identities, ConnectionPublication publication,
                  ConnectedStep& connected, DataPlaneProbe probe = DataPlaneProbe::standard());
    TunnelAttempt(const TunnelAttempt&) = delete;
    TunnelAttempt& operator=(const TunnelAttempt&) = delete;

    // Before each attempt: the previous lease's tunnel is stopped if it still runs (on-demand switched off
    // first, so the system does not start it again) and that lease is handed to revocation.
    Task<void> retirePreviousLease();

    // Preparing: the journal record comes first, then the service's configuration.
    struct IssuanceStart {
        ReviewSafeWireGuardIdentity identity;
        TunnelLeaseJournalRecord record;
    };
    // Records the attempt (or takes up an unfinished one: replayed, or cancelled at the service first) and
    // asks the service for a configuration. The returned journal is prepared in memory; the keychain's
    // issuance slot still holds it as issuing.
    Task<PreparedTunnelAttempt> prepare(TunnelConnectionContext context, std::int64_t reconnectAttempt,
                                        std::optional<VPNConnectionPreferences> preferences);
    // A fresh WireGuard identity and an issuing record in the issuance slot (the identity is deleted again
    // when the record cannot be saved).
    IssuanceStart beginIssuance(const TunnelConnectionContext& context,
                                const TunnelNetworkProfileRequest& networkProfile,
                                const std::optional<std::string>& previousNodeId);
    // Cancellation at the service, then the identity and the record go, and the slot is checked empty.
    Task<void> discardPreparedIssuance(TunnelIssuanceCancellationBinding binding);
    // Whether the service acknowledged the cancellation; never throws.
    static Task<bool> requestCancellation(TunnelIssuanceCancellationBinding binding, std::shared_ptr<APIClient> client);

    // A region switch gave the attempt up: its issuance is cancelled unless it became the active lease.
    // Never fails; what it cannot settle the next preparation does.
    Task<void> settlePreparedJournal(PreparedTunnelAttempt attempt);
    // Repeats a 503 "no_available_node" refusal up to three times after growing waits.
    Task<TunnelConfiguration> fetchConfiguration(TunnelConfigurationFetchInput input, CancellationToken token = {});

    // Installing and starting a prepared attempt: the lease becomes active while the profile is written with
    // on-demand off, the tunnel host is started with the direct material, the start is verified and only then
    // are the on-demand rules applied and the tunnel marked connected. A failure after the profile save
    // switches on-demand off again while the profile is still this attempt's.
    Task<void> installAndStart(PreparedTunnelAttempt attempt, TunnelConnectionContext context,
                               CancellationToken token = {});
    void startTunnel(const PendingTunnelSignal& signal, const TunnelLeaseJournalRecord& record,
                     const PreparedTunnelAttempt& attempt, const std::shared_ptr<platform::VPNManager>& target);
    // Connected within 15 s, ready within 12 s, the tunnel host's journal read back, and the active slot still
    // this lease: then the confirmed record becomes the active lease.
    Task<TunnelRuntimeSnapshot> verifyStarted(std::shared_ptr<platform::VPNManager> target,
                                              TunnelLeaseJournalRecord started, CancellationToken token = {});
    Task<void> suppressOnDemandAfterFailedStart(std::shared_ptr<platform::VPNManager> target, std::string tunnelConfig);

    // Readiness.
    // Waits until the attempt's tunnel is connected, the probe answers and the tunnel host runs the active lease
    // with an authenticated data plane, all on one path and connected date. Keeps publishing connecting and no
    // snapshot meanwhile. connectionInterrupted once the attempt is no longer current or the tunnel goes down,
    // dataPlaneAuthenticationFailed at the deadline (uptime clock), the cancellation error as it is.
    Task<TunnelRuntimeSnapshot> awaitReadiness(std::shared_ptr<platform::TunnelProviderSession> connection,
                                               double timeout, CancellationToken token = {});
    // The same, and with the ready snapshot the tunnel host's copy of the active record when its answer
    // carried one (asked for in the same message).
    struct Readiness {
        TunnelRuntimeSnapshot snapshot;
        // The journal request the snapshot's message carried, and the host's answer to it.
        std::optional<DirectTunnelJournalRequest> journalAsked;
        std::optional<JsonValue> directJournal;
    };
    Task<Readiness> awaitReadinessAndJournal(std::shared_ptr<platform::TunnelProviderSession> connection,
                                             double timeout, CancellationToken token = {});
    // The snapshot names the active lease's tunnel, runs and has an authenticated data plane.
    bool isRuntimeReady(const TunnelRuntimeSnapshot& snapshot) const;
    // One connectivity probe through the tunnel; false for every failure.
    Task<bool> probeDataPlane(double timeout, CancellationToken token = {});
    // The connectivity probe of the readiness checks; tests point it at a loopback service.
    DataPlaneProbe& dataPlaneProbe() { return dataPlaneProbe_; }

private:
    TunnelRun& run_;
    TunnelLeaseLedger& leases_;
    ConnectionAttemptHistory& history_;
    TunnelProfiles& profiles_;
    LeaseRevocation& revocation_;
    const std::shared_ptr<APIClient> api_;
    const ReviewSafeWireGuardIdentityStore& identities_;
    ConnectionPublication publication_;
    ConnectedStep& connected_;
    DataPlaneProbe dataPlaneProbe_;
    LivenessGuard liveness_;
};

} // namespace korvel
