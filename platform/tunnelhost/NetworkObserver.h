#pragma once

#include <QObject>

#include <optional>
#include <string>

namespace korvel::platform {

// The network the machine uses right now, as on-demand rules look at it.
struct CurrentNetwork {
    // none: no network, or none known yet.
    enum class Type { none, ethernet, wiFi, cellular };

    Type type = Type::none;
    // The SSID's bytes as the access point sends them (not always UTF-8); only on Wi-Fi, and only when known.
    std::optional<std::string> ssid;

    static CurrentNetwork wiFi(std::string ssid) { return {Type::wiFi, std::move(ssid)}; }
    static CurrentNetwork ofType(Type type) { return {type, std::nullopt}; }

    bool operator==(const CurrentNetwork&) const = default;
};

// Stable names for logs and test output ("none", "ethernet", "wiFi", "cellular"); never the SSID.
const char* currentNetworkTypeName(CurrentNetwork::Type type);

// Watches the machine's current network. Main thread: networkDidChange is emitted there, once for every change
// of currentNetwork() and never for an unchanged value.
class NetworkObserver : public QObject {
    Q_OBJECT
public:
    virtual CurrentNetwork currentNetwork() const = 0;

signals:
    void networkDidChange();
};

} // namespace korvel::platform
