/*
 * Changes links, addresses and default routes with the ip program inside a network namespace and
 * checks the paths NetlinkPathMonitor reports for them. The monitor's handler appends to a
 * PathRecorder, and the test blocks in waitFor until a path fits. The later steps call mark, make
 * the change and then wait, so older paths are not searched. The handler is set before start, so
 * that the first report is recorded too.
 */
#include "platform/network/LinuxRouting.h"
#include "platform/network/NetlinkPathMonitor.h"
#include "tests/platform/tunnelhost/NetnsSupport.h"

#include <condition_variable>
#include <mutex>

using namespace korvel;
using namespace korvel::platform;
using korvel::testing::ipOutput;

namespace {

// Collects the paths the monitor delivers and waits for one that fits, among those delivered since the last
// mark: a path delivered before a change cannot stand for what the change brings.
class PathRecorder {
public:
    void record(const NetworkPath& path)
    {
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
        changed_.notify_all();
    }

    void mark()
    {
        std::lock_guard lock(mutex_);
        mark_ = paths_.size();
    }

    // Blocks until a path recorded since the mark fits, and gives nullopt after 30 seconds without
    // one. Paths that arrived before the call count too, so nothing is lost between a change and
    // the wait for it. The predicate runs with the mutex held and must not call back into the
    // recorder.
    std::optional<NetworkPath> waitFor(const std::function<bool(const NetworkPath&)>& matches)
    {
        std::unique_lock lock(mutex_);
        std::optional<NetworkPath> found;
        changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            for (auto i = mark_; i < paths_.size(); ++i) {
                // The scan does not stop at the first fit, so the newest one wins: with the mark
                // at 2 and fits at 2 and 4, paths_[4] is returned.
                if (matches(paths_[i]))
                    found = paths_[i];
            }
            return found.has_value();
        });
        return found;
    }

    std::size_t count()
    {
        std::lock_guard lock(mutex_);
        return paths_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<NetworkPath> paths_;
    std::size_t mark_ = 0;
};

} // namespace

TEST(NetlinkPathMonitorNamespaceTest, FollowsLinksAddressesAndDefaultRoutes)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    // Loopback has index 1 and is down in a new namespace.
    LinuxRouting().setLinkUp(1, std::nullopt);

    PathRecorder recorder;
    NetlinkPathMonitor monitor;
    monitor.setPathUpdateHandler([&](const NetworkPath& path) { recorder.record(path); });
    monitor.start("kv-path-test");

    // Only loopback: no usable path.
    auto path = recorder.waitFor([](const NetworkPath&) { return true; });
    ASSERT_TRUE(path);
    EXPECT_EQ(path->status, NetworkPathStatus::unsatisfied);
    EXPECT_TRUE(path->availableInterfaces.empty());

    recorder.mark();
    ipOutput({"link", "add", "kvwired0", "type", "veth", "peer", "name", "kvpeer0"});
    ipOutput({"link", "set", "kvpeer0", "up"});
    ipOutput({"link", "set", "kvwired0", "up"});
    ipOutput({"addr", "add", "192.0.2.2/24", "dev", "kvwired0"});
    ipOutput({"route", "add", "default", "via", "192.0.2.1", "dev", "kvwired0"});
    path = recorder.waitFor([](const NetworkPath& p) { return p.status == NetworkPathStatus::satisfied; });
    ASSERT_TRUE(path);
    // kvpeer0 is up as well, but has no IPv4 address or default route and must not be listed.
    ASSERT_EQ(path->availableInterfaces.size(), 1u);
    EXPECT_EQ(path->availableInterfaces[0].name, "kvwired0");
    EXPECT_EQ(path->availableInterfaces[0].type, NetworkInterfaceType::wiredEthernet);
    EXPECT_TRUE(path->usesInterfaceType(NetworkInterfaceType::wiredEthernet));
    EXPECT_TRUE(path->supportsIPv4);
    EXPECT_FALSE(path->supportsIPv6);
    EXPECT_EQ(path->gateways, std::vector<std::string>{"192.0.2.1"});

    recorder.mark();
    ipOutput({"route", "replace", "default", "via", "192.0.2.254", "dev", "kvwired0"});
    // A satisfied status alone could come with the old gateway, so the gateway itself is matched.
    path = recorder.waitFor([](const NetworkPath& p) { return p.gateways == std::vector<std::string>{"192.0.2.254"}; });
    ASSERT_TRUE(path);

    recorder.mark();
    // The kernel drops the IPv4 routes of a link that goes down, the default route included.
    ipOutput({"link", "set", "kvwired0", "down"});
    path = recorder.waitFor([](const NetworkPath& p) { return p.status == NetworkPathStatus::unsatisfied; });
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->gateways.empty());

    // After cancel nothing more arrives, while a second monitor shows that the changes were there to be seen.
    monitor.cancel();
    const auto delivered = recorder.count();
    PathRecorder witnessed;
    NetlinkPathMonitor witness;
    witness.setPathUpdateHandler([&](const NetworkPath& seen) { witnessed.record(seen); });
    witness.start("kv-path-witness");
    ASSERT_TRUE(witnessed.waitFor([](const NetworkPath&) { return true; }));
    witnessed.mark();
    ipOutput({"link", "set", "kvwired0", "up"});
    // The default route went away with the link and has to be added again.
    ipOutput({"route", "add", "default", "via", "192.0.2.1", "dev", "kvwired0"});
    ASSERT_TRUE(witnessed.waitFor([](const NetworkPath& p) { return p.status == NetworkPathStatus::satisfied; }));
    witnessed.mark();
    ipOutput({"link", "del", "kvwired0"});
    ASSERT_TRUE(witnessed.waitFor([](const NetworkPath& p) { return p.status == NetworkPathStatus::unsatisfied; }));
    witness.cancel();
    EXPECT_EQ(recorder.count(), delivered);
}
