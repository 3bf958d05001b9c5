/*
 * Checks how paths from a network monitor become the observer's published values, and how a
 * snapshot of them is coded as JSON. A path sent through the fake monitor reaches the observer's
 * handler on the sender's thread, and its values are applied later, when the main loop runs. The
 * exception is a path the monitor already knows at the first start, which is applied inside that
 * call. Each applied update emits four change notices, so the tests count notices to count
 * updates, and they look both before and after draining the loop to tell handing over from
 * publishing.
 */
#include "app/vpn/NetworkPathObserver.h"
#include "platform/concurrency/MainThreadExecutor.h"
#include "platform/testing/FakePathMonitor.h"
#include "platform/testing/ManualClocks.h"

#include <gtest/gtest.h>

#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using platform::NetworkInterfaceType;
using platform::NetworkPath;
using platform::NetworkPathStatus;

NetworkPath pathUsing(NetworkPathStatus status, std::vector<NetworkInterfaceType> types, bool constrained = false,
                      bool expensive = false)
{
    NetworkPath path;
    path.status = status;
    path.usedInterfaceTypes = std::move(types);
    path.isConstrained = constrained;
    path.isExpensive = expensive;
    return path;
}

// A monitor that already knows a path when it is started, as the system's monitor does.
class PrimedPathMonitor : public platform::FakePathMonitor {
public:
    // Stands in for a path only until one has been sent; after that the delivered path wins, so
    // changing this field no longer has an effect on currentPath.
    std::optional<NetworkPath> primed;
    std::optional<NetworkPath> currentPath() const override
    {
        auto delivered = FakePathMonitor::currentPath();
        return delivered ? delivered : primed;
    }
};

// Records the property names of didChange notices.
struct ChangeLog {
    // The connection captures this and names no receiver that could end it, so a log must stay
    // where it was built and no notice may arrive after it is gone. Declaring it after the
    // observer, as the tests do, destroys it at a point where the observer emits nothing.
    explicit ChangeLog(NetworkPathObserver& observer)
    {
        QObject::connect(&observer, &ObservableObject::didChange,
                         [this](const QString& property) { properties.push_back(property.toStdString()); });
    }
    std::vector<std::string> properties;
};

// The notices of one update, in the order they are emitted. An update sends all four even when no
// value differs, so the expected totals are multiples of four.
const std::vector<std::string> allFourInOrder{"pathStatus", "accessNetwork", "isConstrained", "isExpensive"};

TEST(NetworkPathObserverMapping, StatusAndFirstAccessNetworkInPreferenceOrder)
{
    struct Case {
        const char* name;
        NetworkPath path;
        NetworkPathObserver::PathValues expected;
    };
    using S = KorvelNetworkPathStatus;
    using A = KorvelAccessNetwork;
    // The first two cases list wired first and still expect the other interface, so a mapping that
    // just took the first entry of the list would fail. Loopback and other count as no access
    // network, yet the status stays satisfied: the two values are derived independently.
    const std::vector<Case> cases{
        {"wifi and wired gives wifi",
         pathUsing(NetworkPathStatus::satisfied, {NetworkInterfaceType::wiredEthernet, NetworkInterfaceType::wifi}),
         {S::satisfied, A::wifi, false, false}},
        {"cellular beats wired",
         pathUsing(NetworkPathStatus::satisfied, {NetworkInterfaceType::wiredEthernet, NetworkInterfaceType::cellular}),
         {S::satisfied, A::cellular, false, false}},
        {"wired alone",
         pathUsing(NetworkPathStatus::satisfied, {NetworkInterfaceType::wiredEthernet}),
         {S::satisfied, A::wired, false, false}},
        {"loopback only is unknown",
         pathUsing(NetworkPathStatus::satisfied, {NetworkInterfaceType::loopback}),
         {S::satisfied, A::unknown, false, false}},
        {"other only is unknown",
         pathUsing(NetworkPathStatus::satisfied, {NetworkInterfaceType::other}),
         {S::satisfied, A::unknown, false, false}},
        {"no interface", pathUsing(NetworkPathStatus::unsatisfied, {}), {S::unsatisfied, A::unknown, false, false}},
        {"requires connection keeps its flags",
         pathUsing(NetworkPathStatus::requiresConnection, {NetworkInterfaceType::cellular}, true, true),
         {S::requiresConnection, A::cellular, true, true}},
        {"constrained wifi",
         pathUsing(NetworkPathStatus::satisfied, {NetworkInterfaceType::wifi}, true, false),
         {S::satisfied, A::wifi, true, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NetworkPathObserver::map(c.path), c.expected) << c.name;
    }
}

TEST(NetworkPathSnapshotCoding, RawValuesAreExactAndAllKeysRequired)
{
    const NetworkPathSnapshot constrainedWifi{KorvelNetworkPathStatus::satisfied, "wifi", true, false};
    EXPECT_EQ(constrainedWifi.encode(),
              parseJson(R"({"status":"satisfied","accessNetwork":"wifi","constrained":true,"expensive":false})"));
    // The access network is a plain string in the snapshot while the status is an enum, so the
    // round trip covers both kinds of field.
    EXPECT_EQ(NetworkPathSnapshot::decode(constrainedWifi.encode()), constrainedWifi);

    const auto requiresConnection = NetworkPathSnapshot::decode(
        parseJson(R"({"status":"requires_connection","accessNetwork":"wired","constrained":false,"expensive":true})"));
    EXPECT_EQ(requiresConnection,
              (NetworkPathSnapshot{KorvelNetworkPathStatus::requiresConnection, "wired", false, true}));

    // The first two spell the status wrongly, once as the enumerator's name instead of
    // requires_connection and once with a capital. The other three each leave out one key:
    // accessNetwork, expensive, then constrained.
    for (const char* rejected : {
             R"({"status":"requiresConnection","accessNetwork":"wifi","constrained":false,"expensive":false})",
             R"({"status":"Satisfied","accessNetwork":"wifi","constrained":false,"expensive":false})",
             R"({"status":"satisfied","constrained":false,"expensive":false})",
             R"({"status":"satisfied","accessNetwork":"wifi","expensive":false})",
             R"({"status":"satisfied","accessNetwork":"wifi","constrained":false})",
         }) {
        EXPECT_THROW(NetworkPathSnapshot::decode(parseJson(rejected)), DecodingError) << rejected;
    }

    // Raw values match by exact case. An unknown one gives an empty optional here, whereas
    // decoding a snapshot with an unknown status throws.
    EXPECT_EQ(fromRawValue<KorvelAccessNetwork>("Wifi"), std::nullopt);
    EXPECT_EQ(fromRawValue<KorvelNetworkPathStatus>("requires_connection"),
              KorvelNetworkPathStatus::requiresConnection);
}

TEST(NetworkPathObserver, ReportsUnknownUntilTheFirstPathAndStartsOnTheNetworkPathQueue)
{
    auto monitor = std::make_shared<platform::FakePathMonitor>();
    NetworkPathObserver observer(monitor);
    EXPECT_FALSE(monitor->isStarted());
    EXPECT_EQ(observer.snapshot(), (NetworkPathSnapshot{KorvelNetworkPathStatus::unknown, "unknown", false, false}));

    observer.start();
    EXPECT_TRUE(monitor->isStarted());
    EXPECT_EQ(monitor->queueLabel(), "com.korvel.vpn.network-path");
    // Gives anything that start might have queued the chance to be applied, so the unknown values
    // below are not merely values that have yet to change.
    drainEventLoop();
    EXPECT_EQ(observer.pathStatus(), KorvelNetworkPathStatus::unknown);
    EXPECT_EQ(observer.accessNetwork(), KorvelAccessNetwork::unknown);
    EXPECT_FALSE(observer.isConstrained());
    EXPECT_FALSE(observer.isExpensive());
}

TEST(NetworkPathObserver, StartPublishesTheKnownPathAtOnceAndOnlyTheFirstTime)
{
    auto monitor = std::make_shared<PrimedPathMonitor>();
    monitor->primed = pathUsing(NetworkPathStatus::satisfied, {NetworkInterfaceType::wifi}, true, true);
    NetworkPathObserver observer(monitor);
    // Attached before start, because the notices for a known path are emitted inside that call.
    ChangeLog log(observer);

    observer.start();
    // Applied on the caller's thread, before the loop runs.
    EXPECT_EQ(observer.snapshot(), (NetworkPathSnapshot{KorvelNetworkPathStatus::satisfied, "wifi", true, true}));
    EXPECT_EQ(log.properties, allFourInOrder);

    // A different path is offered to the second start. Had it been read again, the status would
    // turn unsatisfied and the log would grow beyond its four entries.
    monitor->primed = pathUsing(NetworkPathStatus::unsatisfied, {});
    observer.start();
    drainEventLoop();
    EXPECT_EQ(log.properties, allFourInOrder);
    EXPECT_EQ(observer.pathStatus(), KorvelNetworkPathStatus::satisfied);

    // Still exactly one handler: one update, four notices.
    ASSERT_TRUE(monitor->send(pathUsing(NetworkPathStatus::satisfied, {NetworkInterfaceType::wiredEthernet})));
    drainEventLoop();
    // Four notices from the first start and four from this path; a second handler would have made
    // it twelve.
    EXPECT_EQ(log.properties.size(), 8u);
    EXPECT_EQ(observer.accessNetwork(), KorvelAccessNetwork::wired);
}

TEST(NetworkPathObserver, UpdatesApplyOnTheMainLoopInOrderAndNotifyEvenWhenUnchanged)
{
    auto monitor = std::make_shared<platform::FakePathMonitor>();
    NetworkPathObserver observer(monitor);
    observer.start();
    ChangeLog log(observer);

    const auto cellular = pathUsing(NetworkPathStatus::satisfied, {NetworkInterfaceType::cellular}, false, true);
    ASSERT_TRUE(monitor->send(cellular));
    // The handler only hands the values over; nothing is published inside it.
    EXPECT_TRUE(log.properties.empty());
    EXPECT_EQ(observer.pathStatus(), KorvelNetworkPathStatus::unknown);

    ASSERT_TRUE(monitor->send(pathUsing(NetworkPathStatus::unsatisfied, {})));
    ASSERT_TRUE(monitor->send(cellular));
    drainEventLoop();
    EXPECT_EQ(observer.snapshot(), (NetworkPathSnapshot{KorvelNetworkPathStatus::satisfied, "cellular", false, true}));
    // Three paths at four notices each. Updates queued together are not merged, although the first
    // and the last are equal; merging them would leave fewer than twelve. The snapshot above shows
    // the last one sent, so order is kept as well.
    EXPECT_EQ(log.properties.size(), 12u);

    ASSERT_TRUE(monitor->send(cellular));
    drainEventLoop();
    ASSERT_EQ(log.properties.size(), 16u);
    // Skips the twelve earlier notices and compares the four that the repeated path caused.
    EXPECT_EQ(std::vector<std::string>(log.properties.begin() + 12, log.properties.end()), allFourInOrder);
}

TEST(NetworkPathObserver, UpdatesFromTheMonitorThreadArePublishedOnTheMainThread)
{
    auto monitor = std::make_shared<platform::FakePathMonitor>();
    NetworkPathObserver observer(monitor);
    observer.start();
    std::vector<bool> onMainThread;
    // With no receiver object given, Qt runs the lambda directly on the thread that emits, so the
    // recorded flag tells where the notice was really published.
    QObject::connect(&observer, &ObservableObject::didChange,
                     [&] { onMainThread.push_back(MainThreadExecutor::shared().isMainThread()); });

    std::thread delivery([&] {
        monitor->send(pathUsing(NetworkPathStatus::unsatisfied, {}));
        monitor->send(pathUsing(NetworkPathStatus::satisfied, {NetworkInterfaceType::wiredEthernet}));
    });
    // After the join both sends have returned while the main loop has not yet run, so an entry in
    // the list at this point would mean a notice emitted on the delivery thread.
    delivery.join();
    EXPECT_TRUE(onMainThread.empty());
    drainEventLoop();

    EXPECT_EQ(observer.snapshot(), (NetworkPathSnapshot{KorvelNetworkPathStatus::satisfied, "wired", false, false}));
    // Two updates at four notices each, all of them on the main thread.
    EXPECT_EQ(onMainThread, std::vector<bool>(8, true));
}

TEST(NetworkPathObserver, UpdatesForAnObserverThatIsGoneAreDropped)
{
    auto monitor = std::make_shared<platform::FakePathMonitor>();
    auto observer = std::make_unique<NetworkPathObserver>(monitor);
    observer->start();

    ASSERT_TRUE(monitor->send(pathUsing(NetworkPathStatus::satisfied, {NetworkInterfaceType::wifi})));
    // Destroyed between the send and the drain, so the update is already queued when its target
    // disappears.
    observer.reset();
    drainEventLoop();

    // The monitor keeps running and keeps calling the handler; nothing reaches the freed observer.
    EXPECT_TRUE(monitor->send(pathUsing(NetworkPathStatus::unsatisfied, {})));
    // Destroying the observer does not cancel the monitor, which the test still shares; a handler
    // therefore has to cope with being called after its observer's end.
    EXPECT_FALSE(monitor->isCancelled());
    // Runs whatever the late send may have queued; no check follows, as the test passes by getting
    // through this without touching the freed observer.
    drainEventLoop();
}

} // namespace
} // namespace korvel
