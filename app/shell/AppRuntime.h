#pragma once

#include "app/shell/ShellPorts.h"
#include "app/vpn/DataPlaneProbe.h"
#include "platform/concurrency/Task.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

class APIClient;
class AppLanguageStore;
class KorvelCredentialStore;
class NetworkPathObserver;
class VPNController;
namespace platform {
class UserDefaults;
class VPNService;
} // namespace platform

// The one owner of the application-wide services: the interface language, the application store and the VPN
// controller, over one API client, one credential store and the network path. Built once on the main thread
// before the first window; lives until the process ends.
class AppRuntime {
public:
    // What the services are built over. The system's pieces come from systemParts(); tests give their own.
    struct Parts {
        std::shared_ptr<platform::UserDefaults> defaults;
        std::vector<std::string> preferredLanguages;
        std::shared_ptr<APIClient> api;
        std::shared_ptr<const KorvelCredentialStore> credentials;
        std::shared_ptr<NetworkPathObserver> networkPathObserver;
        std::shared_ptr<platform::VPNService> vpnService;
        // Makes sure the tunnel host runs before a profile is used; none where the service hosts tunnels itself.
        std::function<Task<void>()> activateTunnelHost;
        // The folders systemd finds the tunnel host's unit in. A unit there at the start that goes while the
        // application runs (the package removed) is told in the window. None: not looked at.
        std::vector<std::filesystem::path> tunnelServiceUnitFolders;
        // Builds the application store over these parts.
        std::function<std::unique_ptr<ShellStore>(const Parts&)> makeStore;
        // The controller's connectivity probe; the standard one when none.
        std::optional<DataPlaneProbe> dataPlaneProbe;
    };

    // The standard defaults, the live API client, the keychain credential store, the shared path observer, the
    // tunnel host's control socket and the installer's activation.
    static Parts systemParts();
    // The application store behind the window and the tray (StoreShellAdapter.cpp).
    static std::function<std::unique_ptr<ShellStore>(const Parts&)> defaultStoreFactory();

    // The runtime of the process, built from systemParts() on first use.
    static AppRuntime& shared();

    explicit AppRuntime(Parts parts);
    ~AppRuntime();
    AppRuntime(const AppRuntime&) = delete;
    AppRuntime& operator=(const AppRuntime&) = delete;

    AppLanguageStore& language() const { return *language_; }
    ShellStore& store() const { return *store_; }
    VPNController& vpn() const { return *vpn_; }
    ShellVPN& shellVPN() const { return *shellVPN_; }
    const Parts& parts() const { return parts_; }

private:
    Parts parts_;
    std::unique_ptr<AppLanguageStore> language_;
    std::unique_ptr<ShellStore> store_;
    std::unique_ptr<VPNController> vpn_;
    std::unique_ptr<ShellVPN> shellVPN_;
};

} // namespace korvel
