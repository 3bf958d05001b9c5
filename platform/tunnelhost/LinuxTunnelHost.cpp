#include "platform/tunnelhost/LinuxTunnelHost.h"

#include "platform/concurrency/BoundedQueue.h"
#include "platform/concurrency/MainThread.h"
#include "platform/network/LinuxRouting.h"
#include "platform/network/MarkedDNSLookup.h"
#include "platform/tunnelhost/ResolvConfDNS.h"
#include "platform/tunnelhost/ResolvedDNS.h"
#include "platform/tunnelhost/TunDevice.h"
#include "platform/tunnelhost/TunPacketFlow.h"

#include <sys/socket.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace korvel::platform {
namespace {

// The process's one worker for endpoint lookups: a start/stop loop queues at most a few, never a thread each.
// Made once and never torn down, so a lookup in flight at exit touches nothing destroyed.
class EndpointLookupWorker {
public:
    static EndpointLookupWorker& shared()
    {
        static auto* worker = new EndpointLookupWorker;
        return *worker;
    }

    // False when the queue is full: the lookup is not taken.
    bool add(std::function<void()> lookup) { return queue_.tryPush(std::move(lookup)); }

private:
    EndpointLookupWorker()
        : queue_(LinuxTunnelHost::maximumWaitingLookups), thread_([this] {
              while (auto lookup = queue_.pop())
                  (*lookup)();
          })
    {
        thread_.detach();
    }

    BoundedQueue<std::function<void()>> queue_;
    std::thread thread_;
};

constexpr std::int64_t kMinimumMTU = 1280;
constexpr std::int64_t kMaximumMTU = 65535;

bool familyUnsupported(const NetlinkError& error)
{
    return error.code == EAFNOSUPPORT || error.code == EPROTONOSUPPORT;
}

LinuxRouting::RouteEntry tunnelRoute(const IPAddress& destination, int prefixLength, std::uint32_t table, int index,
                                     bool excluded)
{
    LinuxRouting::RouteEntry entry;
    entry.family = destination.family;
    entry.table = table;
    entry.prefixLength = prefixLength;
    entry.destination = destination;
    // An excluded route throws the lookup back to the next rule, so that traffic takes the ordinary routes.
    if (excluded) {
        entry.kind = LinuxRouting::RouteKind::throwRoute;
    } else {
        entry.outputInterface = index;
    }
    return entry;
}

LinuxRouting::RouteEntry ipv4Route(const IPv4Route& route, std::uint32_t table, int index, bool excluded)
{
    const auto destination = IPAddress::parse(route.destinationAddress);
    const auto prefix = prefixLengthOfIPv4Mask(route.destinationSubnetMask);
    if (!destination || destination->family != AF_INET || !prefix) {
        throw std::invalid_argument("invalid IPv4 route");
    }
    return tunnelRoute(*destination, *prefix, table, index, excluded);
}

LinuxRouting::RouteEntry ipv6Route(const IPv6Route& route, std::uint32_t table, int index, bool excluded)
{
    const auto destination = IPAddress::parse(route.destinationAddress);
    if (!destination || destination->family != AF_INET6 || route.destinationNetworkPrefixLength < 0 ||
        route.destinationNetworkPrefixLength > 128) {
        throw std::invalid_argument("invalid IPv6 route");
    }
    return tunnelRoute(*destination, route.destinationNetworkPrefixLength, table, index, excluded);
}

LinuxRouting::RuleEntry bypassRule(int family, const LinuxTunnelHost::Options& options)
{
    LinuxRouting::RuleEntry rule;
    rule.family = family;
    rule.priority = options.rulePriority;
    rule.table = options.routeTable;
    rule.fwmark = options.socketMark;
    rule.fwmask = 0xffffffff;
    rule.inverted = true;
    return rule;
}

void removeRulesAndRoutes(LinuxRouting& routing, const LinuxTunnelHost::Options& options)
{
    for (const int family : {AF_INET, AF_INET6}) {
        try {
            for (const auto& rule : routing.rules(family)) {
                if (rule.priority == options.rulePriority && rule.table == options.routeTable) {
                    routing.deleteRule(rule);
                }
            }
            for (const auto& route : routing.routes(family, options.routeTable)) {
                try {
                    routing.deleteRoute(route);
                } catch (const NetlinkError& error) {
                    // A route of a link that went away in between is gone already.
                    if (error.code != ESRCH && error.code != ENODEV)
                        throw;
                }
            }
        } catch (const NetlinkError& error) {
            if (!familyUnsupported(error))
                throw;
        }
    }
}

// IPv6 is on for the interface: the kernel has it and neither the machine's default nor the interface has it
// switched off (the interface inherits the default when it is made).
bool interfaceCarriesIPv6(const std::string& interfaceName)
{
    std::ifstream setting("/proc/sys/net/ipv6/conf/" + interfaceName + "/disable_ipv6");
    std::string value;
    return static_cast<bool>(setting >> value) && value == "0";
}

std::unique_ptr<TunnelDNS> makeDNS(const LinuxTunnelHost::Options& options)
{
    switch (options.dnsMode) {
    case LinuxTunnelHost::DNSMode::resolved:
        return std::make_unique<ResolvedDNS>(options.busAddress);
    case LinuxTunnelHost::DNSMode::resolvConf:
        return std::make_unique<ResolvConfDNS>(options.resolvConfPath);
    case LinuxTunnelHost::DNSMode::automatic:
        if (ResolvedDNS::isInUse(options.resolvConfPath, options.busAddress)) {
            return std::make_unique<ResolvedDNS>(options.busAddress);
        }
        return std::make_unique<ResolvConfDNS>(options.resolvConfPath);
    }
    return std::make_unique<ResolvConfDNS>(options.resolvConfPath);
}

} // namespace

LinuxTunnelHost::LinuxTunnelHost(Options options, std::optional<TunnelProviderProtocol> protocol)
    : options_(std::move(options)), protocol_(std::move(protocol))
{
    if (!isValidInterfaceName(options_.interfaceName)) {
        throw std::invalid_argument("invalid interface name");
    }
    // Table 0 and the kernel's reserved tables (253-255) are not ours to fill; mark 0 marks nothing.
    if (options_.routeTable == 0 || (options_.routeTable >= 253 && options_.routeTable <= 255) ||
        options_.socketMark == 0 || options_.rulePriority == 0 || options_.rulePriority >= 32766) {
        throw std::invalid_argument("invalid routing options");
    }
}

LinuxTunnelHost::~LinuxTunnelHost()
{
    try {
        close();
    } catch (...) {
        // Nothing to report to at destruction; open() of the next run removes what is left.
    }
}

void LinuxTunnelHost::removeLeftovers(const Options& options)
{
    ResolvConfDNS(options.resolvConfPath).recoverLeftovers();
    LinuxRouting routing;
    removeRulesAndRoutes(routing, options);
    if (const auto link = routing.link(options.interfaceName); link && link->kind == "tun") {
        routing.deleteLink(link->index);
    }
}

void LinuxTunnelHost::open()
{
    std::lock_guard lock(mutex_);
    if (device_)
        return;
    removeLeftovers(options_);
    routing_ = std::make_unique<LinuxRouting>();
    // By the machine's processors, not the host's affinity as the core's crypto workers are: held to four
    // processors, two queues carried less than four did.
    device_ = std::make_shared<TunDevice>(options_.interfaceName, TunDevice::Offloads::wanted,
                                          TunDevice::queuesFor(std::thread::hardware_concurrency()));
    flow_ = std::make_shared<TunPacketFlow>(device_);
}

void LinuxTunnelHost::close()
{
    std::shared_ptr<TunPacketFlow> flow;
    std::shared_ptr<TunDevice> device;
    std::exception_ptr error;
    {
        std::lock_guard lock(mutex_);
        if (!device_)
            return;
        try {
            removeApplied();
        } catch (...) {
            error = std::current_exception();
        }
        flow.swap(flow_);
        device.swap(device_);
        routing_.reset();
    }
    // The reader thread may be inside a read handler that takes the caller's locks: join outside ours. The
    // interface goes away now, also while others still hold the flow. A kept interface has no flow.
    if (flow)
        flow->close();
    else
        device->close();
    if (error)
        std::rethrow_exception(error);
}

std::unique_ptr<LinuxTunnelHost> LinuxTunnelHost::keepInterface()
{
    std::shared_ptr<TunPacketFlow> flow;
    {
        std::lock_guard lock(mutex_);
        if (!device_ || !flow_)
            return nullptr;
        // The machine's own name servers come back: the next start looks its endpoint up with them (DNS through
        // the tunnel's servers would go nowhere until it runs). A failure leaves everything for close().
        if (dnsApplied_) {
            dns_->revert();
            dnsApplied_ = false;
        }
        flow = flow_;
    }
    // Outside the lock, as in close(): a reader may be in a handler that takes it.
    if (!flow->detach())
        return nullptr;
    auto kept = std::make_unique<LinuxTunnelHost>(options_);
    std::lock_guard lock(mutex_);
    flow_.reset();
    kept->device_ = std::exchange(device_, nullptr);
    kept->routing_ = std::move(routing_);
    kept->dns_ = std::move(dns_);
    kept->appliedAddresses_ = std::exchange(appliedAddresses_, {});
    kept->dnsApplied_ = std::exchange(dnsApplied_, false);
    kept->settingsApplied_ = std::exchange(settingsApplied_, false);
    return kept;
}

void LinuxTunnelHost::adopt(std::unique_ptr<LinuxTunnelHost> kept)
{
    const auto stillThere = [&] {
        if (!kept || !kept->device_ || kept->options_.interfaceName != options_.interfaceName ||
            kept->options_.routeTable != options_.routeTable || kept->options_.rulePriority != options_.rulePriority)
            return false;
        try {
            const auto link = kept->routing_->link(options_.interfaceName);
            return link && link->index == kept->device_->index();
        } catch (const std::exception&) {
            return false;
        }
    };
    if (!stillThere()) {
        // Its destructor takes back what it holds before the interface is made anew.
        kept.reset();
        open();
        return;
    }
    std::lock_guard lock(mutex_);
    if (device_)
        return;
    device_ = std::exchange(kept->device_, nullptr);
    routing_ = std::move(kept->routing_);
    dns_ = std::move(kept->dns_);
    appliedAddresses_ = std::exchange(kept->appliedAddresses_, {});
    dnsApplied_ = std::exchange(kept->dnsApplied_, false);
    settingsApplied_ = std::exchange(kept->settingsApplied_, false);
    flow_ = std::make_shared<TunPacketFlow>(device_);
}

int LinuxTunnelHost::interfaceIndex() const
{
    std::lock_guard lock(mutex_);
    return device_ ? device_->index() : 0;
}

bool LinuxTunnelHost::isReasserting() const
{
    std::lock_guard lock(mutex_);
    return reasserting_;
}

void LinuxTunnelHost::setCancelHandler(std::function<void(std::exception_ptr)> handler)
{
    std::lock_guard lock(mutex_);
    cancelHandler_ = std::move(handler);
}

void LinuxTunnelHost::setProtocolConfiguration(std::optional<TunnelProviderProtocol> protocol)
{
    std::lock_guard lock(mutex_);
    protocol_ = std::move(protocol);
}

std::optional<TunnelProviderProtocol> LinuxTunnelHost::protocolConfiguration() const
{
    std::lock_guard lock(mutex_);
    return protocol_;
}

std::shared_ptr<PacketTunnelFlow> LinuxTunnelHost::packetFlow() const
{
    std::lock_guard lock(mutex_);
    return flow_;
}

void LinuxTunnelHost::applyNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                           SettingsCompletion completion)
{
    std::exception_ptr error;
    {
        std::lock_guard lock(mutex_);
        try {
            if (!device_)
                throw std::logic_error("tunnel interface is not open");
            removeApplied();
            if (settings)
                apply(*settings);
        } catch (...) {
            error = std::current_exception();
            try {
                removeApplied();
            } catch (...) {
                // The first error is the one to report; open() of the next run cleans up.
            }
        }
    }
    postToMainThread([completion = std::move(completion), error] { completion(error); });
}

void LinuxTunnelHost::apply(const PacketTunnelNetworkSettings& settings)
{
    const int index = device_->index();
    const auto table = options_.routeTable;

    // Check everything before the first change.
    if (settings.mtu && (*settings.mtu < kMinimumMTU || *settings.mtu > kMaximumMTU)) {
        throw std::invalid_argument("MTU out of range");
    }
    std::vector<std::pair<IPAddress, int>> addresses;
    std::vector<LinuxRouting::RouteEntry> routes;
    bool routesIPv4 = false;
    bool routesIPv6 = false;
    if (const auto& v4 = settings.ipv4Settings) {
        if (v4->addresses.size() != v4->subnetMasks.size())
            throw std::invalid_argument("IPv4 address without mask");
        for (std::size_t i = 0; i < v4->addresses.size(); ++i) {
            const auto address = IPAddress::parse(v4->addresses[i]);
            const auto prefix = prefixLengthOfIPv4Mask(v4->subnetMasks[i]);
            if (!address || address->family != AF_INET || !prefix)
                throw std::invalid_argument("invalid IPv4 address");
            addresses.emplace_back(*address, *prefix);
        }
        for (const auto& route : v4->includedRoutes)
            routes.push_back(ipv4Route(route, table, index, false));
        for (const auto& route : v4->excludedRoutes)
            routes.push_back(ipv4Route(route, table, index, true));
        routesIPv4 = !v4->includedRoutes.empty();
    }
    if (const auto& v6 = settings.ipv6Settings) {
        if (v6->addresses.size() != v6->networkPrefixLengths.size()) {
            throw std::invalid_argument("IPv6 address without prefix length");
        }
        std::vector<std::pair<IPAddress, int>> v6Addresses;
        std::vector<LinuxRouting::RouteEntry> v6Routes;
        for (std::size_t i = 0; i < v6->addresses.size(); ++i) {
            const auto address = IPAddress::parse(v6->addresses[i]);
            const int prefix = v6->networkPrefixLengths[i];
            if (!address || address->family != AF_INET6 || prefix < 0 || prefix > 128) {
                throw std::invalid_argument("invalid IPv6 address");
            }
            v6Addresses.emplace_back(*address, prefix);
        }
        for (const auto& route : v6->includedRoutes)
            v6Routes.push_back(ipv6Route(route, table, index, false));
        for (const auto& route : v6->excludedRoutes)
            v6Routes.push_back(ipv6Route(route, table, index, true));
        // Where the machine has IPv6 switched off the interface takes no IPv6 address or route, and there is
        // no IPv6 to route: the tunnel comes up without it, and the kill switch still drops any IPv6.
        if (interfaceCarriesIPv6(options_.interfaceName)) {
            addresses.insert(addresses.end(), v6Addresses.begin(), v6Addresses.end());
            routes.insert(routes.end(), v6Routes.begin(), v6Routes.end());
            routesIPv6 = !v6->includedRoutes.empty();
        }
    }
    if (settings.dnsSettings) {
        ResolvConfDNS::render(*settings.dnsSettings);
    }

    settingsApplied_ = true;
    // From here on the host's own new sockets (the HTTP stack's too) carry the mark the rules below honour.
    markNewInternetSockets(options_.socketMark);
    routing_->setLinkUp(index, settings.mtu ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*settings.mtu))
                                            : std::nullopt);
    for (const auto& [address, prefix] : addresses) {
        appliedAddresses_.emplace_back(address.toString(), prefix);
        routing_->addAddress(index, address, prefix);
    }
    for (const auto& route : routes)
        routing_->addRoute(route);
    if (routesIPv4)
        routing_->addRule(bypassRule(AF_INET, options_));
    if (routesIPv6)
        routing_->addRule(bypassRule(AF_INET6, options_));
    if (settings.dnsSettings) {
        if (!dns_)
            dns_ = makeDNS(options_);
        dnsApplied_ = true;
        dns_->apply(*settings.dnsSettings, index);
    }
}

void LinuxTunnelHost::removeApplied()
{
    // Every step runs even when an earlier one fails; the first failure is reported.
    std::exception_ptr error;
    const auto attempt = [&error](const auto& step) {
        try {
            step();
        } catch (...) {
            if (!error)
                error = std::current_exception();
        }
    };
    if (dnsApplied_) {
        dnsApplied_ = false;
        attempt([this] { dns_->revert(); });
    }
    if (settingsApplied_) {
        settingsApplied_ = false;
        attempt([this] { removeRulesAndRoutes(*routing_, options_); });
        markNewInternetSockets(std::nullopt);
        const auto addresses = std::exchange(appliedAddresses_, {});
        for (const auto& [text, prefix] : addresses) {
            attempt([&, text = text, prefix = prefix] {
                try {
                    routing_->deleteAddress(device_->index(), *IPAddress::parse(text), prefix);
                } catch (const NetlinkError& failure) {
                    if (failure.code != EADDRNOTAVAIL && failure.code != ENODEV)
                        throw;
                }
            });
        }
    }
    if (error)
        std::rethrow_exception(error);
}

void LinuxTunnelHost::resolveTunnelEndpoint(const std::string& host, EndpointRule usable, EndpointCompletion completion)
{
    if (IPAddress::parse(host)) {
        completion(host, nullptr);
        return;
    }
    // Name servers that drop queries must not hold up the control socket, status or the kill switch; the
    // lookup owns copies of all it uses, so the host may go away before it ends.
    auto shared = std::make_shared<EndpointCompletion>(std::move(completion));
    const bool taken = EndpointLookupWorker::shared().add([options = options_, host, usable = std::move(usable),
                                                           shared] {
        std::string address;
        std::exception_ptr error;
        try {
            MarkedDNSLookup lookup;
            lookup.mark = options.socketMark;
            // resolved's own stub would forward our query unmarked; its upstream servers are asked directly.
            const bool viaResolved = options.dnsMode == DNSMode::resolved ||
                                     (options.dnsMode == DNSMode::automatic &&
                                      ResolvedDNS::isInUse(options.resolvConfPath, options.busAddress));
            lookup.servers =
                MarkedDNSLookup::serversOf(viaResolved ? options.resolvedUpstreamPath : options.resolvConfPath);
            address =
                lookup.resolve(host, [&usable](const IPAddress& found) { return !usable || usable(found.toString()); })
                    .toString();
        } catch (...) {
            error = std::current_exception();
        }
        (*shared)(std::move(address), error);
    });
    if (!taken)
        (*shared)({}, std::make_exception_ptr(HostLookupError("too many endpoint lookups wait; try again shortly")));
}

void LinuxTunnelHost::reassertingChanged(bool reasserting)
{
    std::lock_guard lock(mutex_);
    reasserting_ = reasserting;
}

void LinuxTunnelHost::cancelTunnel(std::exception_ptr error)
{
    std::function<void(std::exception_ptr)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = cancelHandler_;
    }
    if (handler)
        postToMainThread([handler, error] { handler(error); });
}

} // namespace korvel::platform
