#pragma once

#include "platform/tunnelhost/SocketMark.h"
#include "platform/tunnelhost/TunnelDNS.h"
#include "platform/tunnelhost/TunnelProviderHost.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace korvel::platform {

class LinuxRouting;
class TunDevice;
class TunPacketFlow;

// Runs a packet tunnel provider on Linux: a TUN interface, its addresses, MTU and routes through rtnetlink,
// DNS through systemd-resolved or the resolver file, and policy routing that keeps the host's own marked
// sockets out of the tunnel.
//
// Routing: the tunnel's routes live in a table of their own; one rule per address family (at a priority of
// our own) sends every packet without the host's mark to that table. Marked packets skip the rule and take the
// machine's ordinary routes. Everything added is recognised by interface name, table and rule priority, so a
// start can remove what a crashed run left.
class LinuxTunnelHost : public TunnelProviderHost {
public:
    enum class DNSMode { automatic, resolvConf, resolved };

    struct Options {
        std::string interfaceName = "korvel0";
        std::uint32_t routeTable = 0x6b76;
        std::uint32_t rulePriority = 0x6b76;
        std::uint32_t socketMark = kTunnelHostSocketMark;
        std::filesystem::path resolvConfPath = "/etc/resolv.conf";
        DNSMode dnsMode = DNSMode::automatic;
        // A D-Bus address to find systemd-resolved on instead of the system bus (tests).
        std::optional<std::string> busAddress;
        // Where systemd-resolved lists the name servers it forwards to; the endpoint's lookup asks those.
        std::filesystem::path resolvedUpstreamPath = "/run/systemd/resolve/resolv.conf";
    };

    explicit LinuxTunnelHost(Options options, std::optional<TunnelProviderProtocol> protocol = std::nullopt);
    ~LinuxTunnelHost() override;

    // Removes what a crashed run left behind, then creates the interface. Throws on failure.
    void open();
    // Takes back everything this host added and removes the interface. Safe to call twice.
    void close();
    // For a region switch: puts the machine's DNS back, ends this run's packet flow and hands the interface, with
    // the addresses, routes and rules applied to it, to a host that holds them for the next run (and takes them
    // back if dropped). This host is closed afterwards. Null when nothing is open or the flow cannot end here (a
    // read handler): then the caller closes. Throws when the DNS cannot be put back (the caller closes). Main thread.
    std::unique_ptr<LinuxTunnelHost> keepInterface();
    // Opens on the interface another host kept, as it stands: the settings stay until the provider applies its
    // own, which replace them. One that is gone meanwhile (or kept under other options) is taken back and the
    // interface made anew, as open() does; none: open(). Throws like open().
    void adopt(std::unique_ptr<LinuxTunnelHost> kept);
    // What open() removes: our rules, our table's routes, a stale TUN of our name, a rewritten resolver file.
    static void removeLeftovers(const Options& options);

    int interfaceIndex() const;
    const Options& options() const { return options_; }
    bool isReasserting() const;
    // Where cancelTunnel goes (the system side answers with a stop).
    void setCancelHandler(std::function<void(std::exception_ptr)> handler);
    void setProtocolConfiguration(std::optional<TunnelProviderProtocol> protocol);

    std::optional<TunnelProviderProtocol> protocolConfiguration() const override;
    std::shared_ptr<PacketTunnelFlow> packetFlow() const override;
    void applyNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                              SettingsCompletion completion) override;
    void reassertingChanged(bool reasserting) override;
    void cancelTunnel(std::exception_ptr error) override;
    // An address as it is, at once; a host name looked up with marked queries to the machine's own name servers
    // (the resolver file's, or those systemd-resolved forwards to), so neither the tunnel nor the kill switch is
    // in the way. Lookups run one at a time on the process's one lookup worker and its completions run there,
    // each within a few seconds; while maximumWaitingLookups wait, another fails at once (HostLookupError)
    // within the call.
    void resolveTunnelEndpoint(const std::string& host, EndpointRule usable, EndpointCompletion completion) override;
    static constexpr std::size_t maximumWaitingLookups = 4;

private:
    void apply(const PacketTunnelNetworkSettings& settings);
    void removeApplied();

    Options options_;
    mutable std::mutex mutex_;
    std::optional<TunnelProviderProtocol> protocol_;
    std::shared_ptr<TunDevice> device_;
    std::shared_ptr<TunPacketFlow> flow_;
    std::unique_ptr<LinuxRouting> routing_;
    std::unique_ptr<TunnelDNS> dns_;
    std::vector<std::pair<std::string, int>> appliedAddresses_;
    bool dnsApplied_ = false;
    bool settingsApplied_ = false;
    bool reasserting_ = false;
    std::function<void(std::exception_ptr)> cancelHandler_;
};

} // namespace korvel::platform
