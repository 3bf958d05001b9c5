#pragma once

#include "app/views/continuity/AccountContinuityModel.h"

#include <QPointer>

namespace korvel {

class KorvelVPNStore;
class VPNController;

// The account continuity screen over the application store, the VPN controller (handed to the store's account
// operations) and a network path observer. An operation started after the store is gone reports failure.
class StoreAccountContinuityBackend : public AccountContinuityBackend {
    Q_OBJECT
public:
    StoreAccountContinuityBackend(KorvelVPNStore& store, VPNController& vpn, NetworkPathObserver& path);

    std::optional<AccountRecoveryKit> pendingRecoveryKit() const override;
    bool isAccountRestoreInFlight() const override;
    bool requiresAccountSwitchResolution() const override;
    std::optional<std::string> accountContinuityMessage() const override;
    KorvelNetworkPathStatus pathStatus() const override;
    std::optional<std::string> accountId() const override;

    Task<bool> restoreAccount(std::string supportCode, std::string recoveryKey) override;
    Task<bool> confirmRecoveryKitSaved() override;
    Task<bool> finishAccountSwitch() override;

private:
    QPointer<KorvelVPNStore> store_;
    QPointer<VPNController> vpn_;
    QPointer<NetworkPathObserver> path_;
};

} // namespace korvel
