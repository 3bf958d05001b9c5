/*
 * Puts the application's KorvelVPNStore behind the ShellStore interface. Most calls go straight to
 * the store or to one of its parts, such as the catalogue or the account switch, and
 * settingsValues() gathers several of its answers into one plain value. Asynchronous calls are
 * coroutines that await the store's own task. AppRuntime::defaultStoreFactory() builds the store
 * and its adapter together, and the adapter then owns the store.
 */
#include "app/shell/AppRuntime.h"
#include "app/store/KorvelVPNStore.h"
#include "app/store/StoreConnectRequest.h"
#include "app/store/StoreSwitchTunnel.h"
#include "app/vpn/VPNController.h"

namespace korvel {
namespace {

// The application store as the window, the tray and the start-up use it.
class KorvelVPNStoreShellAdapter final : public ShellStore {
public:
    // Takes over the store. The pointer must not be null, because the forwarding methods
    // dereference it without a check.
    explicit KorvelVPNStoreShellAdapter(std::unique_ptr<KorvelVPNStore> store) : store_(std::move(store)) {}

    // Observers subscribe to the store itself, so the reference is good only while this adapter
    // lives.
    ObservableObject& changes() override { return *store_; }

    Task<bool> finishAccountSwitch(ShellVPN& vpn) override
    {
        VPNController* controller = vpn.controller();
        // Without the application's controller nothing can reset the tunnel: an unfinished switch stays so.
        if (!controller)
            co_return !store_->requiresAccountSwitchResolution();
        // The task sits in a named local, so it lives in the coroutine frame until the await is
        // done. The frame keeps only a reference to vpn, so the caller must keep that object
        // alive.
        auto finishing = store_->accountSwitch().finishAccountSwitch(switchTunnelOf(*controller));
        co_return co_await finishing;
    }
    bool hasPendingAccountDeletion() const override { return store_->hasPendingAccountDeletion(); }
    bool requiresAccountSwitchResolution() const override { return store_->requiresAccountSwitchResolution(); }
    Task<void> bootstrap() override
    {
        auto running = store_->bootstrap();
        co_await running;
    }
    void setAccountSetupRequested(bool requested) override { store_->setAccountSetupRequested(requested); }
    bool isConnectionActionBlocked() const override { return store_->isConnectionActionBlocked(); }
    bool hasAcceptedDataUseDisclosure() const override { return store_->hasAcceptedDataUseDisclosure(); }
    bool requireDataUseDisclosure() override { return store_->requireDataUseDisclosure(); }
    bool isSelectedEgressUsable() const override { return store_->exits().isSelectedEgressUsable(); }
    ConnectRequest connectRequest() const override { return connectRequestOf(*store_); }
    std::optional<std::string> accountId() const override { return store_->accountId(); }
    void selectRegion(const VPNRegion& region) override { store_->catalogue().select(region); }
    bool shouldRefreshRegionCatalog() const override { return store_->catalogue().shouldRefresh(); }
    Task<bool> refreshRegionCatalog() override
    {
        auto refreshing = store_->catalogue().refresh();
        const bool refreshed = co_await refreshing;
        co_return refreshed;
    }
    Task<void> refreshClientExperience() override
    {
        auto refreshing = store_->refreshClientExperience();
        co_await refreshing;
    }
    // A snapshot that does not follow later changes. Without a client experience the claim flags
    // and the privacy link keep the defaults of SettingsScreenValues; with one that lacks claim
    // evidence, only the link is set.
    SettingsScreenValues settingsValues() const override
    {
        SettingsScreenValues out;
        out.release = store_->clientRelease();
        if (const auto& experience = store_->clientExperience()) {
            if (const auto& evidence = experience->claimEvidence) {
                // Each claim follows its own evidence: with noLogPosture.releaseBlocked true,
                // showNoLogClaims becomes false and the other two are unaffected.
                out.showNoLogClaims = !evidence->noLogPosture.releaseBlocked;
                out.showLeakProtectionClaims = !evidence->leakProtection.releaseBlocked;
                out.showRestrictedNetworkClaims = !evidence->restrictedNetwork.releaseBlocked;
            }
            out.privacyPolicyURL = experience->links.privacy;
        }
        out.accountDeletionState = store_->accountDeletionState();
        out.refundAction = store_->accountDeletionRefundAction();
        const auto& entitlement = store_->entitlement.get();
        // No entitlement at all counts as not bought through the App Store.
        out.purchasedThroughAppStore = entitlement && entitlement->source == EntitlementSource::appStore;
        const auto access = store_->accountAccessContext();
        // Both parts are needed: without an access context the account counts as not
        // authenticated.
        out.accountAuthenticated = access && access->isAuthenticated();
        // Only the fact that a kit is pending goes out, not the kit.
        out.recoveryKitPending = store_->pendingRecoveryKit().has_value();
        return out;
    }

    // Lends the store without giving up ownership; callers must not delete it or keep it beyond
    // the adapter.
    KorvelVPNStore* applicationStore() override { return store_.get(); }

private:
    std::unique_ptr<KorvelVPNStore> store_;
};

} // namespace

// The returned function captures nothing, so it can be stored and called at any time. Each call
// makes a new, separate store from the parts it is given.
std::function<std::unique_ptr<ShellStore>(const AppRuntime::Parts&)> AppRuntime::defaultStoreFactory()
{
    return [](const Parts& parts) -> std::unique_ptr<ShellStore> {
        return std::make_unique<KorvelVPNStoreShellAdapter>(
            std::make_unique<KorvelVPNStore>(parts.api, parts.defaults, parts.credentials));
    };
}

} // namespace korvel
