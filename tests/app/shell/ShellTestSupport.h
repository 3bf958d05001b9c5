/*
 * Stands in for the shell's two ports, the store and the controller, so that a test can steer a
 * start-up and read back what it did. Both fakes append to one log the test owns, which keeps the
 * order of calls across the two ports comparable. Answers come from public fields that the test
 * may change between calls; plain queries leave no entry. Where a gate is set, the operation
 * writes its entry first and then stays suspended until the test resolves the gate.
 */
#pragma once

#include "app/shell/ShellPorts.h"
#include "app/vpn/SessionSource.h"
#include "platform/concurrency/OneShot.h"

#include <QCoreApplication>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvel::test {

// A region of the catalog, accepting connections.
inline VPNRegion region(VPNRegionCode code, const char* city, const char* country)
{
    return VPNRegion(code, city, country, NodeStatus::healthy, 20, 4, 4);
}

// Runs queued main-loop work until nothing is left.
inline void drain()
{
    // Fifty passes let work that queues further work run too. A pass does not wait, so a timer not
    // yet due or an answer from another thread needs runEventLoopUntil instead.
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// A shared journal of the calls the fakes see, in order.
using CallLog = std::vector<std::string>;

// The application store as the shell sees it, with every answer set by the test. An operation can be held
// open with a gate the test resolves.
class FakeShellStore final : public ShellStore {
public:
    explicit FakeShellStore(CallLog& log) : log_(log)
    {
        inputs.selectedRegion = region(VPNRegionCode::tokyo, "Tokyo", "JP");
        inputs.regions = {inputs.selectedRegion, region(VPNRegionCode::london, "London", "GB")};
    }

    ObservableObject& changes() override { return changes_; }
    // The controller passed in is left alone, so no "vpn." entry comes from here.
    Task<bool> finishAccountSwitch(ShellVPN&) override
    {
        log_.push_back("store.finishAccountSwitch");
        co_return accountSwitchFinishes;
    }
    bool hasPendingAccountDeletion() const override { return pendingDeletion; }
    bool requiresAccountSwitchResolution() const override { return switchResolutionRequired; }
    Task<void> bootstrap() override
    {
        // The flag is read as the body starts, before the gate, so clearing it while the start-up
        // is held does not change the entry. The two texts differ as whole strings: a search for
        // "store.bootstrap" does not count a setup retry.
        log_.push_back(accountSetupRequested ? "store.bootstrap for the setup retry" : "store.bootstrap");
        if (bootstrapGate) {
            auto wait = bootstrapGate->wait();
            co_await wait;
        }
        // Runs once the gate has opened and before the caller continues, so a test can change the
        // answers that the rest of the start-up will read.
        if (afterBootstrap)
            afterBootstrap();
    }
    void setAccountSetupRequested(bool requested) override { accountSetupRequested = requested; }
    bool isConnectionActionBlocked() const override { return blocked; }
    bool isSelectedEgressUsable() const override { return egressUsable; }
    bool hasAcceptedDataUseDisclosure() const override { return disclosureAccepted; }
    bool requireDataUseDisclosure() override
    {
        log_.emplace_back("store.requireDataUseDisclosure");
        return disclosureAccepted;
    }
    // Returned by value: a region selected later does not alter a request already taken.
    ConnectRequest connectRequest() const override { return inputs; }
    std::optional<std::string> accountId() const override { return session.accountId; }
    void selectRegion(const VPNRegion& r) override
    {
        log_.push_back("store.selectRegion " + std::string(rawValue(r.id)) + " " + r.city);
        inputs.selectedRegion = r;
    }
    bool shouldRefreshRegionCatalog() const override { return catalogWanted; }
    // Leaves catalogWanted as it is, so the store goes on asking for the catalog until the test or
    // afterCatalogRefresh clears it.
    Task<bool> refreshRegionCatalog() override
    {
        log_.push_back("store.refreshRegionCatalog");
        if (afterCatalogRefresh)
            afterCatalogRefresh();
        co_return true;
    }
    Task<void> refreshClientExperience() override
    {
        log_.push_back("store.refreshClientExperience");
        co_return;
    }
    SettingsScreenValues settingsValues() const override { return settings; }

    // Setting these fields notifies nobody; a test whose observers must follow calls
    // changes().notifyDidChange afterwards.
    bool accountSwitchFinishes = true;
    bool pendingDeletion = false;
    bool switchResolutionRequired = false;
    bool blocked = false;
    // Set around the start-ups the person's "Retry account setup" runs.
    bool accountSetupRequested = false;
    bool egressUsable = true;
    bool disclosureAccepted = true;
    bool catalogWanted = false;
    ConnectRequest inputs;
    DeviceSession session{"acct", "device", "token"};
    SettingsScreenValues settings;
    std::optional<OneShot<void>> bootstrapGate;
    std::function<void()> afterBootstrap;
    std::function<void()> afterCatalogRefresh;

private:
    // Held by reference, so the log must outlive the fake.
    CallLog& log_;
    ObservableObject changes_;
};

// The controller as the start-up sees it.
class FakeShellVPN final : public ShellVPN {
public:
    explicit FakeShellVPN(CallLog& log) : log_(log) {}

    VPNController* controller() override { return nullptr; }
    Task<void> stopTunnelForAccountLifecycle() override
    {
        log_.push_back("vpn.stopTunnelForAccountLifecycle");
        co_return;
    }
    Task<void> restoreInstalledTunnel() override
    {
        log_.push_back("vpn.restoreInstalledTunnel");
        if (restoreGate) {
            auto wait = restoreGate->wait();
            co_await wait;
        }
        // Without an installed region, the state and the active region stay as the test set them.
        if (installedRegion) {
            active = installedRegion;
            current = ConnectionState::connected();
        }
    }
    Task<bool> connectAtLaunch(const ConnectRequest& request) override
    {
        log_.push_back("vpn.connectAtLaunch " + std::string(rawValue(request.selectedRegion.id)));
        co_return launchHandled;
    }
    // The flags only show in the entry and do not affect the answer: with both false the call is
    // still logged and still returns connects. The state does not move either.
    Task<bool> autoConnectIfPreferred(const ConnectRequest& request, bool dataUseAccepted,
                                      bool connectionAllowed) override
    {
        log_.push_back("vpn.autoConnectIfPreferred " + describe(request) + (dataUseAccepted ? " accepted" : "") +
                       (connectionAllowed ? " allowed" : ""));
        co_return connects;
    }
    Task<bool> connectIfIdle(const ConnectRequest& request) override
    {
        log_.push_back("vpn.connectIfIdle " + describe(request));
        co_return connects;
    }
    ConnectionState state() const override { return current; }
    std::optional<VPNRegion> activeRegion() const override { return active; }
    std::optional<AccountLifecycleTunnelOwner> accountLifecycleTunnelOwner() const override { return owner; }
    bool connectionCommandInFlight() const override { return inFlight; }

    ConnectionState current = ConnectionState::disconnected();
    std::optional<VPNRegion> active;
    std::optional<VPNRegion> installedRegion;
    std::optional<AccountLifecycleTunnelOwner> owner;
    bool inFlight = false;
    bool launchHandled = false;
    bool connects = true;
    std::optional<OneShot<void>> restoreGate;

private:
    // A request for London with no egress mode and two regions reads "london - 2 regions"; the
    // dash keeps the mode's place.
    static std::string describe(const ConnectRequest& request)
    {
        return std::string(rawValue(request.selectedRegion.id)) + " " +
               (request.egressMode ? std::string(rawValue(*request.egressMode)) : "-") + " " +
               std::to_string(request.regions.size()) + " regions";
    }

    CallLog& log_;
};

} // namespace korvel::test
