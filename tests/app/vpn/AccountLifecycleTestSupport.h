#pragma once

#include "app/vpn/VPNControllerError.h"
#include "platform/testing/MemoryVPNPreferencesStore.h"
#include "platform/tunnelhost/LocalVPNService.h"
#include "tests/app/vpn/LeaseJournalControllerTestSupport.h"

#include <map>
#include <set>
#include <string>
#include <variant>

namespace korvel {

// The name a test gives a profile: its "tunnelConfig" entry.
inline std::string profileName(const std::optional<platform::TunnelProviderProtocol>& protocol)
{
    if (!protocol || !protocol->providerConfiguration)
        return {};
    const std::string* text = protocol->providerText("tunnelConfig");
    return text ? *text : std::string();
}

inline std::string profileName(const platform::VPNProfile& profile)
{
    return profileName(profile.protocolConfiguration);
}

// The fixture's memory store with faults aimed at one profile: saves refused, removals that leave it in
// place, and the next loads refused.
class TargetedPreferencesStore final : public platform::VPNPreferencesStore {
public:
    explicit TargetedPreferencesStore(std::shared_ptr<platform::MemoryVPNPreferencesStore> inner)
        : inner_(std::move(inner))
    {
    }

    std::vector<platform::VPNProfile> loadAll(const std::string& application) override
    {
        if (failLoads > 0) {
            --failLoads;
            throw platform::VPNPreferencesError(platform::VPNPreferencesError::Case::unreadable, "test");
        }
        return inner_->loadAll(application);
    }
    std::string save(const std::string& application, const platform::VPNProfile& profile) override
    {
        if (refuseSaves.contains(profileName(profile)))
            throw platform::VPNPreferencesError(platform::VPNPreferencesError::Case::writeFailed, "test");
        return inner_->save(application, profile);
    }
    void remove(const std::string& application, const std::string& identifier) override
    {
        for (const auto& profile : inner_->stored(application)) {
            if (profile.identifier == identifier && keepOnRemove.contains(profileName(profile)))
                return;
        }
        inner_->remove(application, identifier);
    }

    int failLoads = 0;
    std::set<std::string> refuseSaves;
    std::set<std::string> keepOnRemove;

private:
    std::shared_ptr<platform::MemoryVPNPreferencesStore> inner_;
};

// The profiles whose tunnel stops are held back, and the stops waiting.
struct StopHold {
    std::set<std::string> names;
    std::vector<std::function<void()>> pending;
};

// A provider that keeps the stop of a held profile pending, so the stop wait runs out.
class HoldingTunnelProvider : public ScriptedTunnelProvider {
public:
    HoldingTunnelProvider(std::shared_ptr<platform::TunnelProviderHost> host, StopHold* hold)
        : ScriptedTunnelProvider(std::move(host)), hold_(hold)
    {
    }

    void stopTunnel(platform::ProviderStopReason reason, std::function<void()> completion) override
    {
        if (hold_->names.contains(profileName(protocolConfiguration()))) {
            stopReasons.push_back(reason);
            hold_->pending.push_back(std::move(completion));
        } else {
            ScriptedTunnelProvider::stopTunnel(reason, std::move(completion));
        }
    }

private:
    StopHold* hold_;
};

// Profiles of the tunnel host and of another provider, running tunnels, faults per profile, and a lease
// journal with identities; the controller works through the targeted store.
class AccountLifecycleTest : public LeaseJournalControllerTest {
protected:
    static constexpr const char* foreignBundle = "com.example.other.tunnel";

    AccountLifecycleTest()
    {
        platform::InProcessTunnelHosting::Options hosting;
        hosting.providerBundleIdentifier = SharedIdentifiers::tunnelExtensionBundleIdentifier;
        hosting.makeProvider = [this](std::shared_ptr<platform::TunnelProviderHost> host) {
            auto made = std::make_shared<HoldingTunnelProvider>(std::move(host), &stopHold);
            made->onStart = providerStart;
            made->onMessage = providerMessage;
            providers.push_back(made);
            return made;
        };
        retireController();
        service = platform::LocalVPNService::create(targeted, SharedIdentifiers::applicationBundleIdentifier,
                                                    std::make_shared<platform::InProcessTunnelHosting>(hosting));
        controller = makeController();
        api->onRevoke = [this](const TunnelRevocationInput& input) -> Task<TunnelRevocationResponse> {
            revocationTimes.push_back(clocks().continuousNow());
            co_return TunnelRevocationResponse{true, input.revocationId, true};
        };
    }

    // An owned profile named `name`, its tunnel up and on-demand on.
    std::shared_ptr<platform::VPNManager> ownedTunnel(const std::string& name)
    {
        auto installed =
            installProfile(SharedIdentifiers::tunnelExtensionBundleIdentifier, JsonValue{{"tunnelConfig", name}});
        installed->isOnDemandEnabled = true;
        installed->onDemandRules = std::vector<platform::OnDemandRule>{platform::OnDemandRule::connect()};
        runUntilDone(service->saveToPreferences(installed));
        installed->connection()->startVPNTunnel();
        EXPECT_TRUE(
            runEventLoopUntil([&] { return installed->connection()->status() == platform::VPNStatus::connected; }));
        return installed;
    }

    // Another provider's profile with on-demand on; it cannot run here.
    std::shared_ptr<platform::VPNManager> foreignProfile(const std::string& name)
    {
        auto installed = installProfile(foreignBundle, JsonValue{{"tunnelConfig", name}});
        installed->isOnDemandEnabled = true;
        installed->onDemandRules = std::vector<platform::OnDemandRule>{platform::OnDemandRule::connect()};
        runUntilDone(service->saveToPreferences(installed));
        return installed;
    }

    // The stored profiles by name.
    std::map<std::string, platform::VPNProfile> storedProfiles() const
    {
        std::map<std::string, platform::VPNProfile> result;
        for (const auto& profile : store->stored(SharedIdentifiers::applicationBundleIdentifier))
            result.emplace(profileName(profile), profile);
        return result;
    }

    static bool isDown(const std::shared_ptr<platform::VPNManager>& profile)
    {
        const auto status = profile->connection()->status();
        return status == platform::VPNStatus::disconnected || status == platform::VPNStatus::invalid;
    }

    // An issuance in flight, with its identity, in the issuance slot.
    TunnelLeaseJournalRecord issuance(int n)
    {
        auto record = lease(n, TunnelLeaseJournalPhase::issuing);
        record.tunnelSessionId.reset();
        journal().save(record, TunnelLeaseJournalSlot::issuance());
        return record;
    }

    std::size_t identityCount() const { return keychainItemCount(ReviewSafeWireGuardIdentityStore::defaultService); }

    // Runs the task to its end. Virtual time jumps from sleeper to sleeper; while work on another thread is out
    // (the credential store's calls run detached) it stands still and that work gets real time.
    template <class T> T runVirtual(Task<T> task) { return runAdvancing(std::move(task), std::chrono::hours(1)); }

    // Runs the task; its error, or none.
    std::exception_ptr failureOf(Task<void> task)
    {
        try {
            runVirtual(std::move(task));
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    }

    // The controller error an outcome carries, if any.
    static std::optional<VPNControllerError::Case> controllerError(const std::exception_ptr& error)
    {
        try {
            std::rethrow_exception(error);
        } catch (const VPNControllerError& e) {
            return e.kind();
        } catch (...) {
            return std::nullopt;
        }
    }

    std::shared_ptr<TargetedPreferencesStore> targeted = std::make_shared<TargetedPreferencesStore>(store);
    // Lets the held stops finish and holds no more.
    void releaseStops()
    {
        stopHold.names.clear();
        auto pending = std::move(stopHold.pending);
        stopHold.pending.clear();
        for (auto& completion : pending)
            completion();
        drainEventLoop();
    }

    StopHold stopHold;
    std::set<std::string>& heldStops = stopHold.names;
    std::vector<Duration> revocationTimes;
};

} // namespace korvel
