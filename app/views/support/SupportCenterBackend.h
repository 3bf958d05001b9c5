#pragma once

#include "app/vpn/TunnelRuntimeSnapshot.h"
#include "platform/concurrency/Task.h"
#include "shared/models/AccountServiceStatus.h"
#include "shared/models/CustomerExperience.h"
#include "shared/models/Entitlement.h"

#include <QObject>

#include <optional>
#include <string>

class QWidget;

namespace korvel {

// Declared only: the header that defines it trips up the meta-object compiler's preprocessor.
struct ConnectionState;

// The store's published values the support centre and its views read, as they stand now.
struct SupportCenterInputs {
    std::optional<CustomerExperience> clientExperience;
    std::optional<AccountServiceStatus> serviceStatus;
    std::optional<Entitlement> entitlement;
    bool hasAcceptedDataUseDisclosure = false;
    // The store holds a device session (KorvelVPNStore::hasDeviceSession).
    bool hasDeviceSession = false;
    std::optional<std::string> diagnosticsMessage;
    bool operator==(const SupportCenterInputs&) const = default;
};

// What the support centre reads from and asks of the application's store and VPN controller, and the views of
// other screens it places in its pages. changed() tells of any change of what it reads. Main thread. The views
// hold it shared, so a send they started still reaches the store after they have gone.
class SupportCenterBackend : public QObject {
    Q_OBJECT
public:
    virtual SupportCenterInputs inputs() const = 0;
    virtual ConnectionState connectionState() const = 0;
    virtual std::optional<TunnelRuntimeSnapshot> runtimeSnapshot() const = 0;

    virtual void acceptDataUseDisclosure() = 0;
    // True when accepted; otherwise the store says why in its own message.
    virtual bool requireDataUseDisclosure() = 0;
    virtual Task<void> refreshServiceStatus() = 0;
    virtual Task<void> refreshRuntimeSnapshot() = 0;
    // The outcome arrives as the store's diagnostics message.
    virtual Task<void> uploadDiagnosticsReport(std::string connectionState,
                                               std::optional<TunnelRuntimeSnapshot> runtimeSnapshot) = 0;

    // The ticket screen and the account continuity screen the pages place; none when the application has none.
    virtual QWidget* makeTicketView(QWidget* parent);
    virtual QWidget* makeAccountContinuityView(QWidget* parent);

signals:
    void changed();
};

// The text form of a connection state as a diagnostics report carries it: the case name, and for paused and
// error the value in parentheses (the end as "yyyy-MM-dd HH:mm:ss +0000" in UTC; the message quoted, with
// backslash escapes for quotes, backslashes and control characters).
std::string connectionStateReportText(const ConnectionState& state);

} // namespace korvel
