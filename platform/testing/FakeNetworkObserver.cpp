/*
 * Emits the change signal only for a network that differs, after storing it, so slots already read
 * the new value.
 */
#include "platform/testing/FakeNetworkObserver.h"

namespace korvel::platform {

void FakeNetworkObserver::setNetwork(CurrentNetwork network)
{
    if (network == network_)
        return;
    network_ = std::move(network);
    emit networkDidChange();
}

} // namespace korvel::platform
