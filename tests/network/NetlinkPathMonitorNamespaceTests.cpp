#include "platform/network/LinuxRouting.h"
#include "platform/network/NetlinkPathMonitor.h"
#include "tests/network/NetnsSupport.h"

#include <condition_variable>
#include <mutex>

using namespace korvel;
using namespace korvel::platform;
using korvel::testing::ipOutput;

namespace {

// Collects the paths the monitor delivers and waits for one that fits.
class PathRecorder {
public:
    void record(const NetworkPath& path)
    {
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
        changed_.notify_all();
    }

    std::optional<NetworkPath> waitFor(const std::function<bool(const NetworkPath&)>& matches)
    {
        std::unique_lock lock(mutex_);
        std::optional<NetworkPath> found;
        changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const auto& path : paths_) {
                if (matches(path))
                    found = path;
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
};

} // namespace

TEST(NetlinkPathMonitorNamespaceTest, FollowsLinksAddressesAndDefaultRoutes)
{
    KORVEL_IN_NETWORK_NAMESPACE();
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

    ipOutput({"link", "add", "kvwired0", "type", "veth", "peer", "name", "kvpeer0"});
    ipOutput({"link", "set", "kvpeer0", "up"});
    ipOutput({"link", "set", "kvwired0", "up"});
    ipOutput({"addr", "add", "192.0.2.2/24", "dev", "kvwired0"});
    ipOutput({"route", "add", "default", "via", "192.0.2.1", "dev", "kvwired0"});
    path = recorder.waitFor([](const NetworkPath& p) { return p.status == NetworkPathStatus::satisfied; });
    ASSERT_TRUE(path);
    ASSERT_EQ(path->availableInterfaces.size(), 1u);
    EXPECT_EQ(path->availableInterfaces[0].name, "kvwired0");
    EXPECT_EQ(path->availableInterfaces[0].type, NetworkInterfaceType::wiredEthernet);
    EXPECT_TRUE(path->usesInterfaceType(NetworkInterfaceType::wiredEthernet));
    EXPECT_TRUE(path->supportsIPv4);
    EXPECT_FALSE(path->supportsIPv6);
    EXPECT_EQ(path->gateways, std::vector<std::string>{"192.0.2.1"});

    ipOutput({"route", "replace", "default", "via", "192.0.2.254", "dev", "kvwired0"});
    path = recorder.waitFor([](const NetworkPath& p) { return p.gateways == std::vector<std::string>{"192.0.2.254"}; });
    ASSERT_TRUE(path);

    ipOutput({"link", "set", "kvwired0", "down"});
    path = recorder.waitFor([](const NetworkPath& p) { return p.status == NetworkPathStatus::unsatisfied; });
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->gateways.empty());

    // After cancel nothing more arrives.
    monitor.cancel();
    const auto delivered = recorder.count();
    ipOutput({"link", "set", "kvwired0", "up"});
    ipOutput({"route", "add", "default", "via", "192.0.2.1", "dev", "kvwired0"});
    ipOutput({"link", "del", "kvwired0"});
    EXPECT_EQ(recorder.count(), delivered);
}
