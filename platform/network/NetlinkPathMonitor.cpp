#include "platform/network/NetlinkPathMonitor.h"

#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace korvel::platform {

struct NetlinkPathMonitor::State {
    std::filesystem::path sysfsRoot;
    std::mutex mutex;
    UpdateHandler handler;
    std::optional<NetworkPath> current;
    std::atomic<bool> cancelled{false};
    bool started = false;
    int wakeFd = -1;

    ~State()
    {
        if (wakeFd >= 0)
            ::close(wakeFd);
    }
};

namespace {

constexpr std::uint32_t kMainTable = RT_TABLE_MAIN;

bool isWireless(const std::filesystem::path& dir)
{
    std::error_code error;
    return std::filesystem::exists(dir / "wireless", error) || std::filesystem::exists(dir / "phy80211", error);
}

bool isCellular(const std::filesystem::path& dir)
{
    std::ifstream uevent(dir / "uevent");
    std::string line;
    while (std::getline(uevent, line)) {
        if (line == "DEVTYPE=wwan")
            return true;
    }
    return false;
}

bool isUsableAddress(const IPAddress& address)
{
    if (address.family == AF_INET)
        return address.bytes[0] != 127 && !(address.bytes[0] == 169 && address.bytes[1] == 254);
    // IPv6: not loopback, not link-local.
    const bool loopback =
        std::all_of(address.bytes.begin(), address.bytes.begin() + 15, [](auto b) { return b == 0; }) &&
        address.bytes[15] == 1;
    const bool linkLocal = address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80;
    return !loopback && !linkLocal;
}

void run(const std::shared_ptr<NetlinkPathMonitor::State>& state, std::string label)
{
    ::pthread_setname_np(::pthread_self(), label.substr(0, 15).c_str());
    std::unique_ptr<NetlinkSocket> events;
    std::unique_ptr<LinuxRouting> routing;
    try {
        events = std::make_unique<NetlinkSocket>(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                                                 RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
        routing = std::make_unique<LinuxRouting>();
    } catch (const NetlinkError&) {
        return;
    }
    bool dirty = true;
    while (!state->cancelled.load()) {
        if (dirty) {
            dirty = false;
            std::optional<NetworkPath> path;
            try {
                path = NetlinkPathMonitor::snapshot(*routing, state->sysfsRoot);
            } catch (const NetlinkError&) {
                // A dump interrupted by a change: the change's notification brings us back here.
                dirty = true;
            }
            if (path) {
                PathMonitor::UpdateHandler handler;
                {
                    std::lock_guard lock(state->mutex);
                    if (state->current != path) {
                        state->current = path;
                        handler = state->handler;
                    }
                }
                if (handler && !state->cancelled.load())
                    handler(*path);
            }
        }
        pollfd fds[2] = {{events->fd(), POLLIN, 0}, {state->wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, dirty ? 100 : -1);
        if (ready < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        if (fds[0].revents & POLLIN) {
            try {
                if (!events->receiveNotifications().empty())
                    dirty = true;
            } catch (const NetlinkError&) {
                // Overrun: some notifications were lost, so look again at everything.
                dirty = true;
            }
        }
    }
}

} // namespace

NetlinkPathMonitor::NetlinkPathMonitor(std::filesystem::path sysfsNetRoot) : state_(std::make_shared<State>())
{
    state_->sysfsRoot = std::move(sysfsNetRoot);
    state_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

NetlinkPathMonitor::~NetlinkPathMonitor()
{
    cancel();
}

void NetlinkPathMonitor::setPathUpdateHandler(UpdateHandler handler)
{
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

void NetlinkPathMonitor::start(const std::string& queueLabel)
{
    {
        std::lock_guard lock(state_->mutex);
        if (state_->started || state_->cancelled.load())
            return;
        state_->started = true;
    }
    // Detached: cancel() must not wait for a handler that may be waiting for the canceller's lock.
    std::thread([state = state_, queueLabel] { run(state, queueLabel); }).detach();
}

void NetlinkPathMonitor::cancel()
{
    if (state_->cancelled.exchange(true))
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(state_->wakeFd, &one, sizeof one);
}

std::optional<NetworkPath> NetlinkPathMonitor::currentPath() const
{
    std::lock_guard lock(state_->mutex);
    return state_->current;
}

NetworkInterfaceType NetlinkPathMonitor::interfaceType(const LinuxRouting::LinkEntry& link,
                                                       const std::filesystem::path& sysfsNetRoot)
{
    if (link.flags & IFF_LOOPBACK || link.hardwareType == ARPHRD_LOOPBACK)
        return NetworkInterfaceType::loopback;
    // The name comes from the kernel, but it still must not walk out of the sysfs directory.
    const bool nameIsSafe = isValidInterfaceName(link.name);
    const auto dir = sysfsNetRoot / link.name;
    if (nameIsSafe && isCellular(dir))
        return NetworkInterfaceType::cellular;
    if (link.hardwareType == ARPHRD_ETHER) {
        if (nameIsSafe && isWireless(dir))
            return NetworkInterfaceType::wifi;
        return NetworkInterfaceType::wiredEthernet;
    }
    return NetworkInterfaceType::other;
}

NetworkPath NetlinkPathMonitor::snapshot(LinuxRouting& routing, const std::filesystem::path& sysfsNetRoot)
{
    std::map<int, LinuxRouting::LinkEntry> links;
    for (auto& link : routing.links()) {
        const bool up = (link.flags & IFF_UP) && (link.flags & IFF_RUNNING);
        if (up)
            links.emplace(link.index, std::move(link));
    }

    struct DefaultRoute {
        std::uint32_t metric;
        int family;
        int index;
        std::optional<IPAddress> gateway;
    };
    std::vector<DefaultRoute> defaults;
    for (const int family : {AF_INET, AF_INET6}) {
        std::vector<LinuxRouting::RouteEntry> routes;
        try {
            routes = routing.routes(family, kMainTable);
        } catch (const NetlinkError& error) {
            if (error.code != EAFNOSUPPORT)
                throw;
        }
        for (const auto& route : routes) {
            if (route.prefixLength != 0 || route.kind != LinuxRouting::RouteKind::unicast || !route.outputInterface) {
                continue;
            }
            const auto link = links.find(*route.outputInterface);
            if (link == links.end() || (link->second.flags & IFF_LOOPBACK))
                continue;
            defaults.push_back({route.metric, family, *route.outputInterface, route.gateway});
        }
    }
    std::stable_sort(defaults.begin(), defaults.end(),
                     [](const DefaultRoute& a, const DefaultRoute& b) { return a.metric < b.metric; });

    std::map<int, bool> hasUsableAddress;
    for (const auto& [index, link] : links) {
        for (const auto& [address, prefix] : routing.addresses(index)) {
            if (isUsableAddress(address))
                hasUsableAddress[index] = true;
        }
    }

    NetworkPath path;
    std::vector<int> order;
    for (const auto& route : defaults) {
        if (std::find(order.begin(), order.end(), route.index) == order.end())
            order.push_back(route.index);
        const auto type = interfaceType(links.at(route.index), sysfsNetRoot);
        if (!path.usesInterfaceType(type))
            path.usedInterfaceTypes.push_back(type);
        if (route.family == AF_INET && hasUsableAddress[route.index])
            path.supportsIPv4 = true;
        if (route.family == AF_INET6 && hasUsableAddress[route.index])
            path.supportsIPv6 = true;
        if (route.gateway) {
            auto text = route.gateway->toString();
            if (route.family == AF_INET6 && route.gateway->bytes[0] == 0xfe &&
                (route.gateway->bytes[1] & 0xc0) == 0x80) {
                text += "%" + links.at(route.index).name;
            }
            if (std::find(path.gateways.begin(), path.gateways.end(), text) == path.gateways.end()) {
                path.gateways.push_back(text);
            }
        }
    }
    for (const auto& [index, link] : links) {
        if (std::find(order.begin(), order.end(), index) == order.end() && hasUsableAddress[index]) {
            order.push_back(index);
        }
    }
    for (const int index : order) {
        const auto& link = links.at(index);
        path.availableInterfaces.push_back({link.name, interfaceType(link, sysfsNetRoot), index});
    }
    path.status =
        (path.supportsIPv4 || path.supportsIPv6) ? NetworkPathStatus::satisfied : NetworkPathStatus::unsatisfied;
    return path;
}

} // namespace korvel::platform
