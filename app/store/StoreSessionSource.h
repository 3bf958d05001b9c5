#pragma once

#include "app/vpn/SessionSource.h"

#include <QPointer>

namespace korvel {

class KorvelVPNStore;

// The controller's session, read from the store's current credentials at each ask; none once the store is gone.
class StoreSessionSource final : public SessionSource {
public:
    explicit StoreSessionSource(KorvelVPNStore& store);

    DeviceSession currentSession() const override;

private:
    QPointer<KorvelVPNStore> store_;
};

} // namespace korvel
