#pragma once

#include "app/vpn/ConnectedStep.h"
#include "app/vpn/ConnectionAttemptHistory.h"
#include "app/vpn/LeaseRevocation.h"
#include "app/vpn/PauseSchedule.h"
#include "app/vpn/TunnelAttempt.h"
#include "app/vpn/TunnelLeaseLedger.h"
#include "app/vpn/TunnelRun.h"
#include "app/vpn/TunnelStops.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentityStore.h"
#include "tests/app/vpn/RunStateFakes.h"
#include "tests/app/vpn/VPNControllerTestSupport.h"

#include <QObject>

namespace korvel {

// The controller's rooms built on their own, for the tests of one part: a run, a ledger whose revocations do
// nothing, its revocations and stops, the way to connected, an attempt and the pause, over fakes of the tunnel
// host's profiles and the published state. The fixture's controller only lends its preferences, keychain, service
// API and tunnel host.
class PartRoomsTest : public VPNControllerFixture {
protected:
    FakeConnectionBoard board;
    FakeTunnelProfiles profiles;
    QObject context;
    ReviewSafeWireGuardIdentityStore identities;
    ConnectionAttemptHistory history{*defaults, *pathObserver};
    TunnelLeaseLedger ledger{&context, identities, [](const TunnelLeaseJournalRecord&) {
                                 return DirectPendingRevocationQueue::Operation(
                                     [](CancellationToken) -> Task<void> { co_return; });
                             }};
    TunnelRun run{*defaults, board.connectionCommandInFlight, board.accountLifecycleTunnelOwner, ledger};
    LeaseRevocation revocation{run, ledger, profiles, api, identities, board.state};
    TunnelStops stops{run, ledger, profiles, board.publication()};
    ConnectedStep connected{run, ledger, history, revocation, api, *defaults, board.publication()};
    TunnelAttempt attempt{run, ledger, history, profiles, revocation, api, identities, board.publication(), connected};
    PauseSchedule pause{*defaults};
};

} // namespace korvel
