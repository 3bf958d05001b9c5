#pragma once

#include "app/shell/ConnectionCommands.h"
#include "app/views/settings/SettingsBackend.h"
#include "app/vpn/ConnectionState.h"
#include "platform/concurrency/Task.h"
#include "shared/credentials/AccountLifecycleTunnelOwner.h"
#include "shared/models/VPNRegion.h"

#include "platform/observable/ObservableObject.h"

#include <optional>
#include <string>

namespace korvel {

class KorvelVPNStore;
class ShellVPN;
class VPNController;

// What the window, the tray and the start-up need of the application store. The runtime adapts the store to
// it; tests record calls. Main thread.
class ShellStore {
public:
    virtual ~ShellStore() = default;

    // Emits a change whenever the store publishes one.
    virtual ObservableObject& changes() = 0;
    // The application store itself, for the screens that read it directly; none behind a test double.
    virtual KorvelVPNStore* applicationStore() { return nullptr; }

    // Finishes an account switch left by an earlier run; true when none remains unfinished.
    virtual Task<bool> finishAccountSwitch(ShellVPN& vpn) = 0;
    virtual bool hasPendingAccountDeletion() const = 0;
    virtual bool requiresAccountSwitchResolution() const = 0;
    // The store's start-up; never throws, publishes its outcome.
    virtual Task<void> bootstrap() = 0;
    // While true, start-ups run for the person's "Retry account setup" and may make a new account.
    virtual void setAccountSetupRequested(bool) {}

    virtual bool isConnectionActionBlocked() const = 0;
    // The selected exit may be used now (the shared one always).
    virtual bool isSelectedEgressUsable() const = 0;
    virtual bool hasAcceptedDataUseDisclosure() const = 0;
    // True when accepted; otherwise publishes the privacy notice and gives false.
    virtual bool requireDataUseDisclosure() = 0;
    // The connect a person asks for: the selected region, the catalog and the exit.
    virtual ConnectRequest connectRequest() const = 0;
    virtual std::optional<std::string> accountId() const = 0;
    virtual void selectRegion(const VPNRegion& region) = 0;

    virtual bool shouldRefreshRegionCatalog() const = 0;
    virtual Task<bool> refreshRegionCatalog() = 0;
    virtual Task<void> refreshClientExperience() = 0;

    // The settings screen's values that the store holds; the screen's backend adds the account, the pending
    // deletion and the controller's.
    virtual SettingsScreenValues settingsValues() const = 0;
};

// What the start-up needs of the VPN controller, so its order can be watched. The runtime adapts the real
// controller. Main thread.
class ShellVPN {
public:
    virtual ~ShellVPN() = default;

    virtual VPNController* controller() = 0;

    virtual Task<void> stopTunnelForAccountLifecycle() = 0;
    virtual Task<void> restoreInstalledTunnel() = 0;
    virtual Task<bool> connectAtLaunch(const ConnectRequest& request) = 0;
    // The controller's launch auto-connect rule (VPNController::autoConnectIfPreferred): the store adds whether
    // the data use is accepted and connecting is allowed; the controller decides the rest.
    virtual Task<bool> autoConnectIfPreferred(const ConnectRequest& request, bool dataUseAccepted,
                                              bool connectionAllowed) = 0;
    // The controller's one connect entry (VPNController::connectIfIdle); reports its outcome through the state.
    virtual Task<bool> connectIfIdle(const ConnectRequest& request) = 0;

    virtual ConnectionState state() const = 0;
    virtual std::optional<VPNRegion> activeRegion() const = 0;
    virtual std::optional<AccountLifecycleTunnelOwner> accountLifecycleTunnelOwner() const = 0;
    virtual bool connectionCommandInFlight() const = 0;
};

// The real controller behind ShellVPN.
class VPNControllerShellAdapter final : public ShellVPN {
public:
    explicit VPNControllerShellAdapter(VPNController& vpn) : vpn_(vpn) {}

    VPNController* controller() override { return &vpn_; }
    Task<void> stopTunnelForAccountLifecycle() override;
    Task<void> restoreInstalledTunnel() override;
    Task<bool> connectAtLaunch(const ConnectRequest& request) override;
    Task<bool> autoConnectIfPreferred(const ConnectRequest& request, bool dataUseAccepted,
                                      bool connectionAllowed) override;
    Task<bool> connectIfIdle(const ConnectRequest& request) override;
    ConnectionState state() const override;
    std::optional<VPNRegion> activeRegion() const override;
    std::optional<AccountLifecycleTunnelOwner> accountLifecycleTunnelOwner() const override;
    bool connectionCommandInFlight() const override;

private:
    VPNController& vpn_;
};

} // namespace korvel
