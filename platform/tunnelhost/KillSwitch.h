#pragma once

#include "platform/errors/KorvelError.h"
#include "platform/tunnelhost/SocketMark.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel::platform {

// A kill-switch rule set that was refused, or an nft run that failed (with what nft wrote).
class KillSwitchError : public KorvelError {
public:
    KillSwitchError(std::string failedOperation, std::string failureDetail)
        : operation(std::move(failedOperation)), detail(std::move(failureDetail))
    {
    }
    std::string errorDescription() const override;

    std::string operation;
    std::string detail;
};

// What may leave the machine while the kill switch stands, besides loopback, the host's marked sockets, DHCP
// and IPv6 neighbour discovery. A profile asks for it with includeAllNetworks or enforceRoutes;
// excludeLocalNetworks gives allowLocalNetworks.
struct KillSwitchRules {
    std::string tunnelInterface = "korvel0";
    // The tunnel's resolvers: the only DNS destinations (TCP and UDP port 53), and only through the tunnel.
    std::vector<std::string> resolvers;
    // The IPv4 networks the machine is attached to outside the tunnel ("192.168.1.0/24"): where a DHCP client
    // may send besides the limited broadcast (a renewal goes to the server that leased, which is on one).
    std::vector<std::string> dhcpServerNetworks;
    bool allowLocalNetworks = false;
    std::uint32_t hostMark = kTunnelHostSocketMark;

    bool operator==(const KillSwitchRules&) const = default;
};

// The tunnel host's kill switch: one nftables table (inet korvelvpn) whose output and forward chains drop
// whatever the rules do not let through; locally generated sends that it drops fail with EPERM.
//
// The table is kernel state: it outlives this object and the process (a crashed host leaves the machine
// blocked, not open), so only remove() takes it away. Every change is one nft transaction, so a replaced
// table never has a moment of absence. Every value in the script is checked and written by us first.
//
// The scripts go to nftables' library in this process over one netlink socket kept for the object's life
// (opened at the first change, in the caller's network namespace; copies share it): a program that closes its
// socket after deleting a table waits for the kernel's grace period, tens of milliseconds of every start.
class KillSwitch {
public:
    static constexpr const char* tableName = "korvelvpn";

    struct Options {
        // Another nft program to run instead, by path with an argument list and the script on stdin.
        std::string nftPath;
    };

    KillSwitch();
    explicit KillSwitch(Options options);

    // The nft script that creates the table if missing, deletes it and builds it anew from the rules. Throws
    // KillSwitchError for an interface name the kernel would refuse, an address that is not a plain IPv4 or
    // IPv6 literal, a DHCP network that is not IPv4 "address/prefix", or a zero mark (which would match every
    // unmarked packet).
    static std::string script(const KillSwitchRules& rules);
    // The IPv4 networks of the machine's addresses, as dhcpServerNetworks wants them: every interface but
    // loopback and the tunnel's, each network once, sorted. Throws NetlinkError.
    static std::vector<std::string> attachedIPv4Networks(const std::string& tunnelInterface);

    // Puts the table in place or replaces it. Throws KillSwitchError.
    void apply(const KillSwitchRules& rules);
    // Deletes the table; a missing table is fine. Throws KillSwitchError.
    void remove();
    bool isInstalled();
    // At host start: a table an earlier run left stands until this decides. With wanted rules the table is
    // put in place (replacing the old one), without them a stale table is removed. Returns whether a table
    // was standing.
    bool reconcile(const std::optional<KillSwitchRules>& wanted);

private:
    // Runs one nft script (one transaction); what nft printed.
    std::string runNft(const std::string& script, const std::string& operation) const;
    std::string runProgram(const std::string& script, const std::string& operation) const;

    class Library;
    Options options_;
    std::shared_ptr<Library> library_;
};

} // namespace korvel::platform
