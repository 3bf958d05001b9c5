/*
 * Builds a connect request from what the store holds at the call.
 */
#include "app/store/StoreConnectRequest.h"

#include "app/store/KorvelVPNStore.h"

namespace korvel {

ConnectRequest connectRequestOf(const KorvelVPNStore& store)
{
    return {store.selectedRegion(), store.regions(), store.selectedEgressMode()};
}

} // namespace korvel
