#pragma once

#include "app/vpn/ConnectedStep.h"
#include "app/vpn/ConnectionAttemptHistory.h"
#include "app/vpn/LaunchRestore.h"
#include "app/vpn/LeaseRevocation.h"
#include "app/vpn/NetworkPathObserver.h"
#include "app/vpn/PauseSchedule.h"
#include "app/vpn/ProfileStore.h"
#include "app/vpn/ProtectionPreferenceWork.h"
#include "app/vpn/TunnelAttempt.h"
#include "app/vpn/TunnelLeaseLedger.h"
#include "app/vpn/TunnelRun.h"
#include "app/vpn/TunnelStatusFollower.h"
#include "app/vpn/TunnelStops.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/credentials/PreferenceList.h"
#include "tests/app/vpn/RunStateFakes.h"
#include "tests/app/vpn/TunnelRuntimeTestSupport.h"

#include <QObject>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace korvel {

// The controller's rooms built on their own over a tunnel host: a real profile store, run, ledger, attempt, stops,
// way to connected, status follower, protection work and launch restore, with the published state on a board of
// their own.
struct TunnelRooms {
    TunnelRooms(std::shared_ptr<platform::VPNService> service, platform::UserDefaults& defaults,
                std::shared_ptr<KorvelCredentialStore> credentials, std::shared_ptr<APIClient> api,
                NetworkPathObserver& pathObserver)
        : history(defaults, pathObserver),
          ledger(&queueOwner, identities(),
                 [this](const TunnelLeaseJournalRecord& r) { return revocation.operation(r); }),
          run(defaults, board.connectionCommandInFlight, board.accountLifecycleTunnelOwner, ledger), pause(defaults),
          profiles(std::move(service), defaults, credentials, run, nullptr,
                   [this](const std::shared_ptr<platform::VPNManager>& manager) { follower->observeStatus(manager); }),
          stops(run, ledger, profiles, board.publication()),
          revocation(run, ledger, profiles, api, identities(), board.state),
          connected(run, ledger, history, revocation, api, defaults, board.publication()),
          attempt(run, ledger, history, profiles, revocation, api, identities(), board.publication(), connected),
          follower(std::in_place, run, ledger, history, attempt, profiles, stops, connected, pause,
                   board.publication()),
          protection(run, profiles, credentials, board.protectionPreferenceRepairPending),
          restore(run, ledger, revocation, *follower, attempt, profiles, stops, connected, pause, board.publication(),
                  protection)
    {
    }
    ~TunnelRooms()
    {
        // As a quit ends it: the background work is cancelled and waited for before the rooms go.
        std::vector<TaskHandle> tasks{protection.repairTask(), pause.timer()};
        if (follower)
            tasks.push_back(follower->dataPlaneAuthenticationTask());
        for (const auto& task : tasks)
            if (task.isValid())
                task.cancel();
        const auto ended = [&] {
            return std::all_of(tasks.begin(), tasks.end(),
                               [](const TaskHandle& task) { return !task.isValid() || task.isFinished(); });
        };
        // No turn of the loop when nothing runs: what is queued goes with its owner, as with a quitting controller.
        if (!ended())
            runEventLoopUntil(ended);
    }
    TunnelRooms(const TunnelRooms&) = delete;
    TunnelRooms& operator=(const TunnelRooms&) = delete;

    static const ReviewSafeWireGuardIdentityStore& identities() { return ReviewSafeWireGuardIdentityStore::shared(); }

    // The state, region and snapshot shown, in the order the rooms publish them.
    void showConnection(ConnectionState state, std::optional<VPNRegion> region,
                        std::optional<TunnelRuntimeSnapshot> snapshot)
    {
        board.activeRegion = std::move(region);
        board.runtimeSnapshot = std::move(snapshot);
        board.state = std::move(state);
    }

    FakeConnectionBoard board;
    QObject queueOwner;
    ConnectionAttemptHistory history;
    TunnelLeaseLedger ledger;
    TunnelRun run;
    PauseSchedule pause;
    ProfileStore profiles;
    TunnelStops stops;
    LeaseRevocation revocation;
    ConnectedStep connected;
    TunnelAttempt attempt;
    // Told each status change of the observed profile, with its observation.
    std::optional<TunnelStatusFollower> follower;
    ProtectionPreferenceWork protection;
    LaunchRestore restore;
};

// A fixture with the rooms over its tunnel host and lease journal, probing in process as the fixture's controllers
// do. The fixture's controller is retired at once, so only the rooms act on the host's profiles.
template <class Fixture> class WithTunnelRooms : public Fixture {
protected:
    WithTunnelRooms()
    {
        this->retireController();
        attempt.dataPlaneProbe() = this->inProcessProbe();
    }

    // An installed profile of the tunnel host with its tunnel up, the rooms' profile.
    std::shared_ptr<platform::VPNManager> runningTunnel()
    {
        auto installed = this->VPNControllerFixture::runningTunnel();
        run.adopted(installed);
        return installed;
    }
    // Every tunnel down and every profile gone, and the rooms' profile forgotten.
    void stopTunnelHosts()
    {
        this->VPNControllerFixture::stopTunnelHosts();
        follower->stopObservingStatus();
        run.adopted(nullptr);
    }
    // Another command holding the rooms' command lock, or giving it back.
    void anotherCommandHoldsTheLock(bool held)
    {
        anotherCommandsLock_.release();
        if (held)
            anotherCommandsLock_ = run.takeCommandLock();
    }

    TunnelRooms rooms{this->service, *this->defaults, this->credentials, this->api, *this->pathObserver};
    FakeConnectionBoard& board = rooms.board;
    ConnectionAttemptHistory& history = rooms.history;
    TunnelLeaseLedger& ledger = rooms.ledger;
    TunnelRun& run = rooms.run;
    PauseSchedule& pause = rooms.pause;
    ProfileStore& profiles = rooms.profiles;
    TunnelStops& stops = rooms.stops;
    LeaseRevocation& revocation = rooms.revocation;
    ConnectedStep& connected = rooms.connected;
    TunnelAttempt& attempt = rooms.attempt;
    std::optional<TunnelStatusFollower>& follower = rooms.follower;
    LaunchRestore& restore = rooms.restore;

private:
    TunnelRun::CommandLock anotherCommandsLock_;
};

// The rooms under a tunnel host that answers the diagnostics message, running the active lease.
class TunnelRoomsTest : public WithTunnelRooms<TunnelRuntimeTest> {
protected:
    // The rooms' profile up and running the active lease of session n.
    std::shared_ptr<platform::VPNManager> provenTunnel(int n = 1)
    {
        record = regionalLease(n);
        journal().save(record, TunnelLeaseJournalSlot::active());
        ledger.activate(record);
        return runningTunnel();
    }
    // A probe that answers 204 at once without the network, for waits that go round many times.
    void instantProbe()
    {
        const auto url = probeService->url("/generate_204");
        attempt.dataPlaneProbe().url = url;
        attempt.dataPlaneProbe().makeTransport = [url] {
            return std::make_unique<ReconnectingTransport>(nullptr, url, false);
        };
    }
    // A pause in force until `end`, as a launch takes up its stored end; no timer runs.
    void pauseUntil(Date end)
    {
        defaults->set(preferences::pausedUntil.key, end.timeIntervalSince1970());
        ASSERT_EQ(pause.resumeStored(), end);
    }
};

} // namespace korvel
