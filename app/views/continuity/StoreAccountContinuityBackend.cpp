#include "app/views/continuity/StoreAccountContinuityBackend.h"

#include "app/store/KorvelVPNStore.h"
#include "app/store/StoreSwitchTunnel.h"
#include "app/vpn/VPNController.h"

namespace korvel {

StoreAccountContinuityBackend::StoreAccountContinuityBackend(KorvelVPNStore& store, VPNController& vpn,
                                                             NetworkPathObserver& path)
    : store_(&store), vpn_(&vpn), path_(&path)
{
    connect(&store, &ObservableObject::didChange, this, &AccountContinuityBackend::changed);
    connect(&path, &ObservableObject::didChange, this, &AccountContinuityBackend::changed);
}

std::optional<AccountRecoveryKit> StoreAccountContinuityBackend::pendingRecoveryKit() const
{
    return store_ ? store_->pendingRecoveryKit() : std::nullopt;
}

bool StoreAccountContinuityBackend::isAccountRestoreInFlight() const
{
    return store_ && store_->isAccountRestoreInFlight.get();
}

bool StoreAccountContinuityBackend::requiresAccountSwitchResolution() const
{
    return store_ && store_->requiresAccountSwitchResolution();
}

std::optional<std::string> StoreAccountContinuityBackend::accountContinuityMessage() const
{
    return store_ ? store_->accountContinuityMessage.get() : std::nullopt;
}

std::optional<std::string> StoreAccountContinuityBackend::accountId() const
{
    return store_ ? store_->accountId.get() : std::nullopt;
}

KorvelNetworkPathStatus StoreAccountContinuityBackend::pathStatus() const
{
    return path_ ? path_->pathStatus() : KorvelNetworkPathStatus::unknown;
}

Task<bool> StoreAccountContinuityBackend::restoreAccount(std::string supportCode, std::string recoveryKey)
{
    QPointer<KorvelVPNStore> store = store_;
    QPointer<VPNController> vpn = vpn_;
    if (!store || !vpn)
        co_return false;
    co_return co_await store->accountSwitch().restoreAccount(std::move(supportCode), std::move(recoveryKey),
                                                             switchTunnelOf(*vpn));
}

Task<bool> StoreAccountContinuityBackend::confirmRecoveryKitSaved()
{
    QPointer<KorvelVPNStore> store = store_;
    if (!store)
        co_return false;
    co_return co_await store->confirmRecoveryKitSaved();
}

Task<bool> StoreAccountContinuityBackend::finishAccountSwitch()
{
    QPointer<KorvelVPNStore> store = store_;
    QPointer<VPNController> vpn = vpn_;
    if (!store || !vpn)
        co_return false;
    co_return co_await store->accountSwitch().finishAccountSwitch(switchTunnelOf(*vpn));
}

} // namespace korvel
