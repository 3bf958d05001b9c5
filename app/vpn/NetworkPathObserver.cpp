/*
 * Turns the updates of a path monitor into four published values and a snapshot that goes to and
 * from JSON. An update reaches the handler set in start(), passes through map() there, and is
 * posted to the main thread, where apply() writes it. The path known at the start takes the
 * shorter way: start() maps and applies it directly. After construction only apply() writes the
 * published members, so main-thread readers need no lock.
 */
#include "app/vpn/NetworkPathObserver.h"

#include "platform/concurrency/MainThreadExecutor.h"
#include "platform/network/NetlinkPathMonitor.h"
#include "shared/models/SharedIdentifiers.h"

namespace korvel {

NetworkPathSnapshot NetworkPathSnapshot::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    // accessNetwork is read as plain text, so this step does not compare it with the cases of
    // KorvelAccessNetwork.
    return NetworkPathSnapshot{r.required<KorvelNetworkPathStatus>("status"), r.required<std::string>("accessNetwork"),
                               r.required<bool>("constrained"), r.required<bool>("expensive")};
}

JsonValue NetworkPathSnapshot::encode() const
{
    return JsonObjectWriter()
        .set("status", status)
        .set("accessNetwork", accessNetwork)
        .set("constrained", constrained)
        .set("expensive", expensive)
        .take();
}

NetworkPathObserver::NetworkPathObserver(std::shared_ptr<platform::PathMonitor> monitor, QObject* parent)
    : ObservableObject(parent), accessNetwork_(this, "accessNetwork", KorvelAccessNetwork::unknown),
      pathStatus_(this, "pathStatus", KorvelNetworkPathStatus::unknown), isConstrained_(this, "isConstrained", false),
      isExpensive_(this, "isExpensive", false), monitor_(std::move(monitor))
{
}

NetworkPathObserver& NetworkPathObserver::shared()
{
    assertMainThread("NetworkPathObserver::shared");
    // Deliberately never destroyed: the monitor's thread may still call back during process exit.
    static auto* observer = new NetworkPathObserver(std::make_shared<platform::NetlinkPathMonitor>());
    return *observer;
}

void NetworkPathObserver::start()
{
    assertMainThread("NetworkPathObserver::start");
    if (started_)
        return;
    // Set before the monitor is touched, so the handler is installed and the monitor started at
    // most once for each observer.
    started_ = true;

    // The handler is in place before the monitor starts, so an update sent right away is not
    // missed. map() is static and works on the update alone, so the monitor's thread reads no
    // published member.
    monitor_->setPathUpdateHandler([this, owner = liveness()](const platform::NetworkPath& path) {
        const PathValues values = map(path);
        MainThreadExecutor::shared().post(owner, [this, values] { apply(values); });
    });
    monitor_->start(SharedIdentifiers::networkPathQueueLabel);
    // Without a known path the members keep their unknown and false values until the first update.
    // An update posted meanwhile is applied after this one and replaces it.
    if (auto current = monitor_->currentPath())
        apply(map(*current));
}

NetworkPathSnapshot NetworkPathObserver::snapshot() const
{
    return NetworkPathSnapshot{pathStatus_, std::string(rawValue(accessNetwork_.get())), isConstrained_, isExpensive_};
}

NetworkPathObserver::PathValues NetworkPathObserver::map(const platform::NetworkPath& path)
{
    using platform::NetworkInterfaceType;
    using platform::NetworkPathStatus;

    PathValues values;
    // A status outside these three cases would leave the default, unknown.
    switch (path.status) {
    case NetworkPathStatus::satisfied:
        values.status = KorvelNetworkPathStatus::satisfied;
        break;
    case NetworkPathStatus::unsatisfied:
        values.status = KorvelNetworkPathStatus::unsatisfied;
        break;
    case NetworkPathStatus::requiresConnection:
        values.status = KorvelNetworkPathStatus::requiresConnection;
        break;
    }
    // There is no final else: a path using none of the three keeps unknown, even when its status
    // is satisfied.
    if (path.usesInterfaceType(NetworkInterfaceType::wifi))
        values.accessNetwork = KorvelAccessNetwork::wifi;
    else if (path.usesInterfaceType(NetworkInterfaceType::cellular))
        values.accessNetwork = KorvelAccessNetwork::cellular;
    else if (path.usesInterfaceType(NetworkInterfaceType::wiredEthernet))
        values.accessNetwork = KorvelAccessNetwork::wired;
    values.constrained = path.isConstrained;
    values.expensive = path.isExpensive;
    return values;
}

void NetworkPathObserver::apply(const PathValues& values)
{
    // A listener called straight from one of these assignments still finds the later members with
    // their previous values.
    pathStatus_ = values.status;
    accessNetwork_ = values.accessNetwork;
    isConstrained_ = values.constrained;
    isExpensive_ = values.expensive;
}

} // namespace korvel
