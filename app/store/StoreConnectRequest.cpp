#include "app/store/StoreConnectRequest.h"

#include "app/store/KorvelVPNStore.h"

namespace korvel {

ConnectRequest connectRequestOf(const KorvelVPNStore& store)
{
    const auto credentials = store.currentCredentialSnapshot();
    return {store.selectedRegion(), store.regions(),          credentials.accountId,
            credentials.deviceId,   credentials.sessionToken, store.selectedEgressMode()};
}

} // namespace korvel
