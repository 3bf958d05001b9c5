#pragma once

#include "platform/network/LinuxRouting.h"
#include "platform/network/PathMonitor.h"

#include <filesystem>
#include <memory>

namespace korvel::platform {

// The path monitor over rtnetlink: link, address and route notifications trigger a fresh snapshot, and a
// snapshot that differs from the last one is delivered. Wi-Fi and cellular links are told apart through sysfs.
class NetlinkPathMonitor : public PathMonitor {
public:
    explicit NetlinkPathMonitor(std::filesystem::path sysfsNetRoot = "/sys/class/net");
    ~NetlinkPathMonitor() override;

    void setPathUpdateHandler(UpdateHandler handler) override;
    void start(const std::string& queueLabel) override;
    void cancel() override;
    std::optional<NetworkPath> currentPath() const override;

    // One snapshot of the machine's path, from links, addresses and the main table's default routes.
    static NetworkPath snapshot(LinuxRouting& routing, const std::filesystem::path& sysfsNetRoot);
    static NetworkInterfaceType interfaceType(const LinuxRouting::LinkEntry& link,
                                              const std::filesystem::path& sysfsNetRoot);

    struct State; // shared with the delivery thread

private:
    std::shared_ptr<State> state_;
};

} // namespace korvel::platform
