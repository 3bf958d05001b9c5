#pragma once

#include "platform/tunnelhost/NetworkObserver.h"

namespace korvel::platform {

// Test double: reports the network the test sets, signalling at once (main thread) when it changes.
class FakeNetworkObserver : public NetworkObserver {
public:
    explicit FakeNetworkObserver(CurrentNetwork network = CurrentNetwork::ofType(CurrentNetwork::Type::ethernet))
        : network_(std::move(network))
    {
    }

    CurrentNetwork currentNetwork() const override { return network_; }
    void setNetwork(CurrentNetwork network);

private:
    CurrentNetwork network_;
};

} // namespace korvel::platform
