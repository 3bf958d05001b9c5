#pragma once

#include "app/views/support/SupportCenterBackend.h"

#include <QPointer>

#include <functional>

namespace korvel {

class KorvelVPNStore;
class VPNController;

// The support centre over the application store and VPN controller, both of which outlive every screen. The
// ticket and account continuity screens come from factories the window supplies; an empty factory places none.
// An operation started after the store or the controller is gone does nothing.
class StoreSupportCenterBackend : public SupportCenterBackend {
    Q_OBJECT
public:
    using ViewFactory = std::function<QWidget*(QWidget* parent)>;

    StoreSupportCenterBackend(KorvelVPNStore& store, VPNController& vpn, ViewFactory ticketView = {},
                              ViewFactory accountContinuityView = {});

    SupportCenterInputs inputs() const override;
    ConnectionState connectionState() const override;
    std::optional<TunnelRuntimeSnapshot> runtimeSnapshot() const override;
    void acceptDataUseDisclosure() override;
    bool requireDataUseDisclosure() override;
    Task<void> refreshServiceStatus() override;
    Task<void> refreshRuntimeSnapshot() override;
    Task<void> uploadDiagnosticsReport(std::string connectionState,
                                       std::optional<TunnelRuntimeSnapshot> runtimeSnapshot) override;
    QWidget* makeTicketView(QWidget* parent) override;
    QWidget* makeAccountContinuityView(QWidget* parent) override;

private:
    QPointer<KorvelVPNStore> store_;
    QPointer<VPNController> vpn_;
    ViewFactory ticketView_;
    ViewFactory accountContinuityView_;
};

} // namespace korvel
