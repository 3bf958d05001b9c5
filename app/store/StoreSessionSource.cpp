#include "app/store/StoreSessionSource.h"

#include "app/store/KorvelVPNStore.h"

namespace korvel {

StoreSessionSource::StoreSessionSource(KorvelVPNStore& store) : store_(&store) {}

DeviceSession StoreSessionSource::currentSession() const
{
    if (!store_)
        return {};
    const auto credentials = store_->currentCredentialSnapshot();
    return {credentials.accountId, credentials.deviceId, credentials.sessionToken};
}

} // namespace korvel
