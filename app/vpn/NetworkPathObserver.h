#pragma once

#include "platform/json/Json.h"
#include "platform/network/PathMonitor.h"
#include "platform/observable/ObservableObject.h"
#include "shared/models/RawValueEnum.h"

#include <memory>
#include <string>

namespace korvel {

enum class KorvelAccessNetwork { unknown, wifi, cellular, wired };
template <> struct RawValues<KorvelAccessNetwork> {
    static constexpr std::string_view typeName = "KorvelAccessNetwork";
    static constexpr std::pair<KorvelAccessNetwork, std::string_view> cases[] = {
        {KorvelAccessNetwork::unknown, "unknown"},
        {KorvelAccessNetwork::wifi, "wifi"},
        {KorvelAccessNetwork::cellular, "cellular"},
        {KorvelAccessNetwork::wired, "wired"},
    };
};

enum class KorvelNetworkPathStatus { unknown, satisfied, unsatisfied, requiresConnection };
template <> struct RawValues<KorvelNetworkPathStatus> {
    static constexpr std::string_view typeName = "KorvelNetworkPathStatus";
    static constexpr std::pair<KorvelNetworkPathStatus, std::string_view> cases[] = {
        {KorvelNetworkPathStatus::unknown, "unknown"},
        {KorvelNetworkPathStatus::satisfied, "satisfied"},
        {KorvelNetworkPathStatus::unsatisfied, "unsatisfied"},
        {KorvelNetworkPathStatus::requiresConnection, "requires_connection"},
    };
};

// The network path as the connect path and the tunnel request see it. accessNetwork is the raw text of a
// KorvelAccessNetwork. JSON keys are the member names; all four are required.
struct NetworkPathSnapshot {
    KorvelNetworkPathStatus status = KorvelNetworkPathStatus::unknown;
    std::string accessNetwork = "unknown";
    bool constrained = false;
    bool expensive = false;

    static NetworkPathSnapshot decode(const JsonValue& json);
    JsonValue encode() const;
    bool operator==(const NetworkPathSnapshot&) const = default;
};

// Publishes the machine's network path on the main thread. The monitor calls back on its own thread; each
// update is mapped there and applied on the main loop as one job, so its four values change together, and
// dropped once the observer is gone.
class NetworkPathObserver : public ObservableObject {
    Q_OBJECT
public:
    // The values one path update publishes.
    struct PathValues {
        KorvelNetworkPathStatus status = KorvelNetworkPathStatus::unknown;
        KorvelAccessNetwork accessNetwork = KorvelAccessNetwork::unknown;
        bool constrained = false;
        bool expensive = false;
        bool operator==(const PathValues&) const = default;
    };

    // Does not start the monitor.
    explicit NetworkPathObserver(std::shared_ptr<platform::PathMonitor> monitor, QObject* parent = nullptr);

    // The one observer of the application, created on first use (main thread) over a monitor of every
    // interface; it lives until the process ends and its monitor is never cancelled.
    static NetworkPathObserver& shared();

    // Main thread. Starts the monitor once and publishes the path it already knows at once; later calls do
    // nothing.
    void start();
    bool isStarted() const { return started_; }

    KorvelAccessNetwork accessNetwork() const { return accessNetwork_; }
    KorvelNetworkPathStatus pathStatus() const { return pathStatus_; }
    bool isConstrained() const { return isConstrained_; }
    bool isExpensive() const { return isExpensive_; }
    NetworkPathSnapshot snapshot() const;

    // Wi-Fi before cellular before wired Ethernet when a path uses several; any other interface is unknown.
    static PathValues map(const platform::NetworkPath& path);

private:
    // Every assignment notifies, also of an equal value.
    void apply(const PathValues& values);

    Published<KorvelAccessNetwork> accessNetwork_;
    Published<KorvelNetworkPathStatus> pathStatus_;
    Published<bool> isConstrained_;
    Published<bool> isExpensive_;
    std::shared_ptr<platform::PathMonitor> monitor_;
    bool started_ = false;
};

} // namespace korvel
