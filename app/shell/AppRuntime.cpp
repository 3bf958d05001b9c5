/*
 * Builds the application's long-lived services in dependency order and keeps them for the process.
 * The system parts are gathered first, then the constructor makes the language store, the
 * application store, the VPN controller and the shell's adapter over that controller. Later
 * services refer to earlier ones, so the order of construction matters.
 */
#include "app/shell/AppRuntime.h"

#include "app/copy/AppLanguage.h"
#include "app/copy/AppLanguageStore.h"
#include "app/shell/TunnelServiceActivation.h"
#include "app/store/StoreSessionSource.h"
#include "app/vpn/NetworkPathObserver.h"
#include "app/vpn/VPNController.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/vpn/RemoteVPNService.h"
#include "shared/api/APIClient.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/models/SharedIdentifiers.h"

namespace korvel {
namespace {

// A process-lifetime object handed out where shared ownership is expected.
template <class T> std::shared_ptr<T> unowned(T& object)
{
    // Aliasing an empty owner gives a pointer without a control block: copies count nothing and
    // the last one deletes nothing. The object must therefore outlive every copy.
    return std::shared_ptr<T>(std::shared_ptr<void>(), &object);
}

} // namespace

AppRuntime::Parts AppRuntime::systemParts()
{
    Parts parts;
    parts.defaults = unowned(platform::UserDefaults::standard());
    parts.preferredLanguages = appLanguage::preferredSystemLanguages();
    parts.api = APIClient::live();
    parts.credentials = unowned<const KorvelCredentialStore>(KorvelCredentialStore::keychain());
    parts.networkPathObserver = unowned(NetworkPathObserver::shared());
    parts.vpnService = platform::RemoteVPNService::create(SharedIdentifiers::applicationBundleIdentifier, {});
    // Only stored here; the activation runs when the function is called.
    parts.activateTunnelHost = [] { return TunnelServiceActivation::shared().ensureActivated(); };
    parts.tunnelServiceUnitFolders = TunnelServiceActivation::systemUnitFolders();
    parts.makeStore = defaultStoreFactory();
    return parts;
}

AppRuntime& AppRuntime::shared()
{
    // Never destroyed: the services live until the process ends.
    static auto* runtime = new AppRuntime(systemParts());
    return *runtime;
}

AppRuntime::AppRuntime(Parts parts) : parts_(std::move(parts))
{
    // From here on parts_ must be used, because the constructor's argument has been moved from.
    language_ = std::make_unique<AppLanguageStore>(*parts_.defaults, parts_.preferredLanguages);
    // The store has to exist before the controller, whose session source is made from it. A store
    // without an application store behind it leaves the sessions unset.
    store_ = parts_.makeStore(parts_);
    VPNController::Platform platform{parts_.vpnService, parts_.defaults, parts_.credentials, parts_.api,
                                     parts_.networkPathObserver};
    platform.activateTunnelHost = parts_.activateTunnelHost;
    platform.dataPlaneProbe = parts_.dataPlaneProbe;
    // The controller reads the session from the store, so no screen carries it.
    if (KorvelVPNStore* application = store_->applicationStore())
        platform.sessions = std::make_shared<StoreSessionSource>(*application);
    // The controller starts the path observer.
    vpn_ = std::make_unique<VPNController>(std::move(platform));
    // The adapter refers to the controller. Members are destroyed in reverse order of declaration,
    // so the adapter goes first, then the controller, then the store.
    shellVPN_ = std::make_unique<VPNControllerShellAdapter>(*vpn_);
}

// Defined here because the header only forward-declares some of the owned types, and their
// unique_ptr deleters need the complete ones.
AppRuntime::~AppRuntime() = default;

} // namespace korvel
