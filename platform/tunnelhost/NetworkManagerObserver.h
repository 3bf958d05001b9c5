#pragma once

#include "platform/tunnelhost/NetworkObserver.h"

#include <memory>
#include <optional>
#include <string>

namespace korvel::platform {

// The current network as NetworkManager reports it over D-Bus: the primary connection's type and, on Wi-Fi,
// the SSID of the access point its device uses. Reads again on every NetworkManager state or property change
// and whenever NetworkManager joins or leaves the bus. Main thread; every read is asynchronous.
//
// Until the first read answers the network is none. Where NetworkManager does not run (or cannot tell) the
// network is ethernet without an SSID: such a machine is most likely wired, rules for any network and for
// ethernet still apply, and a Wi-Fi or SSID rule, which nothing could check, never matches.
class NetworkManagerObserver : public NetworkObserver {
    Q_OBJECT
public:
    // busAddress: a bus to use instead of the system bus (tests).
    explicit NetworkManagerObserver(std::optional<std::string> busAddress = std::nullopt);
    ~NetworkManagerObserver() override;

    CurrentNetwork currentNetwork() const override { return network_; }

private slots:
    void networkManagerSignalled();

private:
    struct Private;

    void refresh();
    void readPrimaryConnection(const QString& primary);
    void readAccessPoint(const QString& device);
    void finish(CurrentNetwork network);

    std::unique_ptr<Private> d_;
    CurrentNetwork network_;
    // One read at a time; changes during a read ask for one more.
    bool reading_ = false;
    bool readAgain_ = false;
};

} // namespace korvel::platform
