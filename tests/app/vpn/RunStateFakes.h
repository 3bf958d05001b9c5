/*
 * Stands in for the published state and the tunnel host's profiles, so that the run state and its
 * parts can be built without a controller. A test arranges the board's fields and the installed
 * profile, passes the board's publication and the profiles to the parts, then reads back what they
 * published and which changes they asked for. Loads, waits and saves end without real work, while
 * messages depend on the reply the test supplies. The board and the profiles must outlive the
 * parts built over them.
 */
#pragma once

#include "app/vpn/ConnectionPublication.h"
#include "app/vpn/TunnelAttempt.h"
#include "app/vpn/TunnelProfiles.h"
#include "app/vpn/TunnelStatusFollower.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/observable/ObservableObject.h"
#include "shared/credentials/AccountLifecycleTunnelOwner.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// The published state a controller holds, for a part built without one.
class FakeConnectionBoard : public ObservableObject {
public:
    // The text is the property name that didChange carries, which observers compare, so it must
    // match the field's name.
    Published<ConnectionState> state{this, "state", ConnectionState::disconnected()};
    Published<std::optional<TunnelRuntimeSnapshot>> runtimeSnapshot{this, "runtimeSnapshot"};
    Published<std::optional<VPNRegion>> activeRegion{this, "activeRegion"};
    Published<DedicatedIPEgressMode> activeEgressMode{this, "activeEgressMode", DedicatedIPEgressMode::shared};
    Published<bool> shouldShowPlanForLastError{this, "shouldShowPlanForLastError", false};
    Published<bool> connectionCommandInFlight{this, "connectionCommandInFlight", false};
    Published<std::optional<AccountLifecycleTunnelOwner>> accountLifecycleTunnelOwner{this,
                                                                                      "accountLifecycleTunnelOwner"};
    Published<bool> protectionPreferenceRepairPending{this, "protectionPreferenceRepairPending", false};

    // Parts write through this to the board's own fields, so a status handled by a part can be
    // read back from the board. The fields are passed by position.
    ConnectionPublication publication()
    {
        return {state, runtimeSnapshot, activeRegion, activeEgressMode, shouldShowPlanForLastError};
    }
};

// The tunnel host's profiles for a part built without a controller: the installed profile is the one the test
// sets, saves and reloads leave the profile as it is, and the calls that change something are noted. A message
// is answered by `answer`; without one the host gives no reply.
class FakeTunnelProfiles final : public TunnelProfiles {
public:
    // A member given to co_return is moved from (the task's promise forwards it), so a copy is returned.
    template <class T> static T copy(const T& value) { return value; }

    // Null stands for no installed profile: the single loads then give null and loadAllManagers
    // gives an empty list.
    std::shared_ptr<platform::VPNManager> installed;
    std::function<Bytes(const Bytes&)> answer;
    std::vector<Bytes> messages;
    // Both ways of switching on-demand off add here, one entry a call, so the size tells how often
    // but not by which way.
    std::vector<std::shared_ptr<platform::VPNManager>> onDemandSwitchedOff;
    std::vector<std::shared_ptr<platform::VPNManager>> removed;

    Task<std::shared_ptr<platform::VPNManager>> loadManager() override { co_return copy(installed); }
    // Creates nothing, even when no profile is installed.
    Task<std::shared_ptr<platform::VPNManager>> loadOrCreateManager(bool) override { co_return copy(installed); }
    Task<std::vector<std::shared_ptr<platform::VPNManager>>> loadAllManagers() override
    {
        std::vector<std::shared_ptr<platform::VPNManager>> all;
        if (installed)
            all.push_back(installed);
        co_return all;
    }
    Task<void> save(std::shared_ptr<platform::VPNManager>) override { co_return; }
    Task<void> reload(std::shared_ptr<platform::VPNManager>) override { co_return; }
    Task<void> removeFromPreferences(std::shared_ptr<platform::VPNManager> manager) override
    {
        removed.push_back(std::move(manager));
        co_return;
    }
    VPNConnectionPreferences loadConnectionPreferences() const override { return {}; }
    void configureOnDemand(platform::VPNManager&, const VPNConnectionPreferences&) const override {}
    Task<void> applyOnDemandRules(std::shared_ptr<platform::VPNManager>, std::string, VPNConnectionPreferences) override
    {
        co_return;
    }
    Task<void> disableOnDemand(std::shared_ptr<platform::VPNManager> manager) override
    {
        onDemandSwitchedOff.push_back(std::move(manager));
        co_return;
    }
    Task<void> reloadAndDisableOnDemand(std::shared_ptr<platform::VPNManager> manager) override
    {
        onDemandSwitchedOff.push_back(std::move(manager));
        co_return;
    }
    // Ends at once whatever the session's status, the time limit or the token, so a stop is not
    // held up here.
    Task<void> waitForTunnelToStop(std::shared_ptr<platform::TunnelProviderSession>, double, CancellationToken) override
    {
        co_return;
    }
    Task<void> waitForTunnelToConnect(std::shared_ptr<platform::TunnelProviderSession>, double,
                                      CancellationToken) override
    {
        co_return;
    }
    Task<Bytes> exchangeProviderMessage(std::shared_ptr<platform::TunnelProviderSession>, Bytes request,
                                        double) override
    {
        // Noted before the reply is looked for, so a request that gets none still counts as sent.
        messages.push_back(request);
        if (!answer)
            throw VPNControllerError(VPNControllerError::Case::runtimeDiagnosticsUnavailable);
        co_return answer(request);
    }
    Task<TunnelRuntimeSnapshot> fetchRuntimeSnapshot(std::shared_ptr<platform::TunnelProviderSession>, bool,
                                                     double) override
    {
        // The co_return after the throw is never reached, but it makes this a coroutine, so the
        // error comes out of the task and not out of the call.
        throw VPNControllerError(VPNControllerError::Case::runtimeDiagnosticsUnavailable);
        co_return TunnelRuntimeSnapshot{};
    }
};

} // namespace korvel
