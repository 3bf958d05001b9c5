#pragma once

#include "app/views/dashboard/ConnectionDashboardActions.h"

#include <QPointer>

namespace korvel {

class AppLanguageStore;
class KorvelVPNStore;
class VPNController;

// The dashboard's view of the application store, the VPN controller and the language store. The three objects
// outlive every view and task of the dashboard (the runtime makes them once); a change of any of them is passed
// on as changed().
class StoreDashboardBackend final : public ConnectionDashboardBackend {
    Q_OBJECT
public:
    StoreDashboardBackend(KorvelVPNStore& store, VPNController& vpn, AppLanguageStore* languageStore = nullptr);

    ConnectionDashboardInputs inputs() const override;
    void acceptDataUseDisclosure() override;
    Task<void> refreshAccountState() override;
    Task<bool> connectIfIdle() override;
    void disconnect() override;
    void stopForeignBlocking() override;

private:
    QPointer<KorvelVPNStore> store_;
    QPointer<VPNController> vpn_;
};

} // namespace korvel
