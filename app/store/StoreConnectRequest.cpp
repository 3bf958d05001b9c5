#include "app/store/StoreConnectRequest.h"

#include "app/store/KorvelVPNStore.h"

namespace korvel {

ConnectRequest connectRequestOf(const KorvelVPNStore& store)
{
    return {store.selectedRegion(), store.regions(),      store.accountId(),
            store.deviceId(),       store.sessionToken(), store.selectedEgressMode()};
}

} // namespace korvel
