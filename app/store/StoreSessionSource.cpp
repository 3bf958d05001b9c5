/*
 * Takes the account, device and token from one credentials snapshot, so a session never mixes
 * values read at different times.
 */
#include "app/store/StoreSessionSource.h"

#include "app/store/KorvelVPNStore.h"

namespace korvel {

StoreSessionSource::StoreSessionSource(KorvelVPNStore& store) : store_(&store) {}

DeviceSession StoreSessionSource::currentSession() const
{
    if (!store_)
        return {};
    const auto credentials = store_->credentials_.snapshot();
    return {credentials.accountId, credentials.deviceId, credentials.sessionToken};
}

} // namespace korvel
