/*
 * Reads and changes the kernel's links, addresses, routes and policy rules over rtnetlink, and
 * checks the textual addresses, names and masks that go with them. A change is a header plus
 * attributes sent through socket_.request with NLM_F_ACK; a listing sends an NLM_F_DUMP request
 * through socket_.dump and turns the replies into entries. For addresses, routes and rules, adding
 * and deleting share one message builder, so a deletion describes its object just as the addition
 * did. Unusable arguments and malformed replies throw NetlinkError.
 */
#include "platform/network/LinuxRouting.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>

namespace korvel::platform {

std::optional<IPAddress> IPAddress::parse(const std::string& text)
{
    if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string::npos)
        return std::nullopt;
    IPAddress address;
    if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
        address.family = AF_INET;
        return address;
    }
    if (::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
        address.family = AF_INET6;
        return address;
    }
    return std::nullopt;
}

std::size_t IPAddress::size() const
{
    // Every family but AF_INET counts as 16 bytes, so code handling outside data checks the family
    // before relying on this.
    return family == AF_INET ? 4 : 16;
}

std::string IPAddress::toString() const
{
    // INET6_ADDRSTRLEN has room for the longest text of either family and its NUL. A family
    // inet_ntop does not know gives an empty string.
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(family, bytes.data(), text, sizeof text))
        return {};
    return text;
}

bool isValidInterfaceName(const std::string& name)
{
    // IFNAMSIZ is 16 and includes the closing NUL, so a name has at most 15 characters. The kernel
    // refuses "." and ".." too, since interface names become directory names in sysfs.
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..")
        return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

std::optional<int> prefixLengthOfIPv4Mask(const std::string& mask)
{
    const auto address = IPAddress::parse(mask);
    if (!address || address->family != AF_INET)
        return std::nullopt;
    const std::uint32_t bits = (std::uint32_t(address->bytes[0]) << 24) | (std::uint32_t(address->bytes[1]) << 16) |
                               (std::uint32_t(address->bytes[2]) << 8) | std::uint32_t(address->bytes[3]);
    int length = 0;
    while (length < 32 && (bits & (0x80000000u >> length)))
        ++length;
    // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t expected = length == 0 ? 0 : 0xffffffffu << (32 - length);
    if (bits != expected)
        return std::nullopt;
    return length;
}

LinuxRouting::LinuxRouting() = default;

void LinuxRouting::setLinkUp(int index, std::optional<std::uint32_t> mtu)
{
    NetlinkMessage message(RTM_NEWLINK, NLM_F_ACK);
    ifinfomsg header{};
    header.ifi_family = AF_UNSPEC;
    header.ifi_index = index;
    header.ifi_flags = IFF_UP;
    // The change mask limits the request to IFF_UP; the link's other flags stay as they are.
    header.ifi_change = IFF_UP;
    message.setHeader(header);
    // Without a value the attribute is left out and the link keeps its current MTU.
    if (mtu)
        message.addU32(IFLA_MTU, *mtu);
    socket_.request(std::move(message), "set link");
}

void LinuxRouting::deleteLink(int index)
{
    NetlinkMessage message(RTM_DELLINK, NLM_F_ACK);
    ifinfomsg header{};
    header.ifi_family = AF_UNSPEC;
    header.ifi_index = index;
    message.setHeader(header);
    socket_.request(std::move(message), "delete link");
}

std::vector<LinuxRouting::LinkEntry> LinuxRouting::links()
{
    NetlinkMessage message(RTM_GETLINK, NLM_F_DUMP);
    ifinfomsg header{};
    header.ifi_family = AF_UNSPEC;
    message.setHeader(header);
    std::vector<LinkEntry> result;
    for (const auto& reply : socket_.dump(std::move(message), "list links")) {
        if (reply.type != RTM_NEWLINK)
            continue;
        const auto info = reply.header<ifinfomsg>();
        const auto attributes = NetlinkAttributes::afterHeader(reply, sizeof info);
        LinkEntry entry;
        entry.index = info.ifi_index;
        entry.flags = info.ifi_flags;
        entry.hardwareType = info.ifi_type;
        entry.name = attributes.string(IFLA_IFNAME).value_or("");
        entry.mtu = attributes.u32(IFLA_MTU).value_or(0);
        // The kind is nested inside IFLA_LINKINFO; a link without that attribute keeps the entry's
        // default.
        if (const auto linkInfo = attributes.nested(IFLA_LINKINFO)) {
            entry.kind = linkInfo->string(IFLA_INFO_KIND).value_or("");
        }
        // A link without a usable index or name fails the whole listing instead of being skipped,
        // so callers never work with a partial list.
        if (entry.index <= 0 || entry.name.empty())
            throw NetlinkError("list links", EBADMSG);
        result.push_back(std::move(entry));
    }
    return result;
}

// Lists all links and compares names, so each call costs a full dump, and a malformed reply for an
// unrelated link throws here as well.
std::optional<LinuxRouting::LinkEntry> LinuxRouting::link(const std::string& name)
{
    for (auto& entry : links()) {
        if (entry.name == name)
            return entry;
    }
    return std::nullopt;
}

namespace {

NetlinkMessage addressMessage(std::uint16_t type, std::uint16_t flags, int index, const IPAddress& address,
                              int prefixLength)
{
    const int maxLength = address.family == AF_INET ? 32 : 128;
    // Checked before the casts to unsigned char below, where a prefix length of 256 would turn
    // into 0.
    if ((address.family != AF_INET && address.family != AF_INET6) || prefixLength < 0 || prefixLength > maxLength) {
        throw NetlinkError("address", EINVAL);
    }
    NetlinkMessage message(type, flags);
    ifaddrmsg header{};
    header.ifa_family = static_cast<unsigned char>(address.family);
    header.ifa_prefixlen = static_cast<unsigned char>(prefixLength);
    header.ifa_index = static_cast<unsigned>(index);
    // No duplicate detection: nobody else is on a point-to-point tunnel, and a tentative address is unusable.
    header.ifa_flags = address.family == AF_INET6 ? IFA_F_NODAD : 0;
    header.ifa_scope = RT_SCOPE_UNIVERSE;
    message.setHeader(header);
    // On a point-to-point link IFA_ADDRESS names the peer and IFA_LOCAL the own address. Giving
    // both the same value means that no separate peer is set.
    message.addAttribute(IFA_LOCAL, address.bytes.data(), address.size());
    message.addAttribute(IFA_ADDRESS, address.bytes.data(), address.size());
    return message;
}

} // namespace

void LinuxRouting::addAddress(int index, const IPAddress& address, int prefixLength)
{
    // With NLM_F_REPLACE, adding an address that is already there updates it instead of failing
    // with EEXIST.
    socket_.request(addressMessage(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, index, address, prefixLength),
                    "add address");
}

void LinuxRouting::deleteAddress(int index, const IPAddress& address, int prefixLength)
{
    // The prefix length has to be the one used when adding, because the kernel compares it along
    // with the address.
    socket_.request(addressMessage(RTM_DELADDR, NLM_F_ACK, index, address, prefixLength), "delete address");
}

std::vector<std::pair<IPAddress, int>> LinuxRouting::addresses(int index)
{
    NetlinkMessage message(RTM_GETADDR, NLM_F_DUMP);
    ifaddrmsg header{};
    header.ifa_family = AF_UNSPEC;
    header.ifa_index = static_cast<unsigned>(index);
    message.setHeader(header);
    std::vector<std::pair<IPAddress, int>> result;
    for (const auto& reply : socket_.dump(std::move(message), "list addresses")) {
        if (reply.type != RTM_NEWADDR)
            continue;
        const auto info = reply.header<ifaddrmsg>();
        // The kernel may send the addresses of all interfaces whatever index the request names, so
        // they are filtered here.
        if (static_cast<int>(info.ifa_index) != index)
            continue;
        const auto attributes = NetlinkAttributes::afterHeader(reply, sizeof info);
        // IFA_LOCAL comes first because IFA_ADDRESS can be the peer on a point-to-point link. IPv6
        // addresses usually carry only IFA_ADDRESS.
        const Bytes* value = attributes.find(IFA_LOCAL);
        if (!value)
            value = attributes.find(IFA_ADDRESS);
        if (!value)
            continue;
        IPAddress address;
        address.family = info.ifa_family;
        // The size must match the family exactly, which also keeps the copy below within the
        // address bytes.
        if ((address.family != AF_INET && address.family != AF_INET6) || value->size() != address.size()) {
            throw NetlinkError("list addresses", EBADMSG);
        }
        std::copy(value->begin(), value->end(), address.bytes.begin());
        result.emplace_back(address, info.ifa_prefixlen);
    }
    return result;
}

namespace {

// Sends the table, destination, output interface and kind of a route. The gateway and metric,
// which routes() fills in, are not part of the message.
NetlinkMessage routeMessage(std::uint16_t type, std::uint16_t flags, const LinuxRouting::RouteEntry& route)
{
    const int maxLength = route.family == AF_INET ? 32 : 128;
    if ((route.family != AF_INET && route.family != AF_INET6) || route.prefixLength < 0 ||
        route.prefixLength > maxLength || (route.destination && route.destination->family != route.family)) {
        throw NetlinkError("route", EINVAL);
    }
    NetlinkMessage message(type, flags);
    rtmsg header{};
    header.rtm_family = static_cast<unsigned char>(route.family);
    header.rtm_dst_len = static_cast<unsigned char>(route.prefixLength);
    // The header field is a single byte: table 1000 would be cut to 232. Larger numbers are
    // therefore marked unspecified here, and RTA_TABLE below carries the full value.
    header.rtm_table =
        route.table < 256 ? static_cast<unsigned char>(route.table) : static_cast<unsigned char>(RT_TABLE_UNSPEC);
    header.rtm_protocol = RTPROT_STATIC;
    const bool unicast = route.kind == LinuxRouting::RouteKind::unicast;
    // An IPv4 route that goes straight out of an interface, with no gateway, has link scope.
    header.rtm_scope = unicast && route.family == AF_INET ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    // A throw route ends the lookup in its table, and the kernel goes on with the next policy
    // rule.
    header.rtm_type = unicast ? RTN_UNICAST : RTN_THROW;
    message.setHeader(header);
    message.addU32(RTA_TABLE, route.table);
    // A prefix length of 0 is the default route, which is expressed by leaving RTA_DST out, even
    // when a destination is given.
    if (route.destination && route.prefixLength > 0) {
        message.addAttribute(RTA_DST, route.destination->bytes.data(), route.destination->size());
    }
    if (route.outputInterface)
        message.addU32(RTA_OIF, static_cast<std::uint32_t>(*route.outputInterface));
    return message;
}

} // namespace

void LinuxRouting::addRoute(const RouteEntry& route)
{
    // NLM_F_CREATE with NLM_F_REPLACE makes a repeated call harmless: an existing route to the
    // same destination is replaced, a missing one is created.
    socket_.request(routeMessage(RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, route), "add route");
}

void LinuxRouting::deleteRoute(const RouteEntry& route)
{
    // For IPv4 the kernel also compares type, scope and protocol, so a route that something else
    // installed under another protocol is not matched.
    socket_.request(routeMessage(RTM_DELROUTE, NLM_F_ACK, route), "delete route");
}

std::vector<LinuxRouting::RouteEntry> LinuxRouting::routes(int family, std::optional<std::uint32_t> table)
{
    NetlinkMessage message(RTM_GETROUTE, NLM_F_DUMP);
    rtmsg header{};
    header.rtm_family = static_cast<unsigned char>(family);
    message.setHeader(header);
    std::vector<RouteEntry> result;
    for (const auto& reply : socket_.dump(std::move(message), "list routes")) {
        if (reply.type != RTM_NEWROUTE)
            continue;
        const auto info = reply.header<rtmsg>();
        if (info.rtm_family != family)
            continue;
        const auto attributes = NetlinkAttributes::afterHeader(reply, sizeof info);
        RouteEntry entry;
        entry.family = info.rtm_family;
        // Tables above 255 appear in full only in RTA_TABLE; the header byte serves when the
        // attribute is missing. The table filter must come after this line.
        entry.table = attributes.u32(RTA_TABLE).value_or(info.rtm_table);
        if (table && entry.table != *table)
            continue;
        entry.prefixLength = info.rtm_dst_len;
        // The default route has no RTA_DST; its destination stays empty and its prefix length is
        // 0.
        if (const auto* dst = attributes.find(RTA_DST)) {
            IPAddress address;
            address.family = family;
            if (dst->size() != address.size())
                throw NetlinkError("list routes", EBADMSG);
            std::copy(dst->begin(), dst->end(), address.bytes.begin());
            entry.destination = address;
        }
        if (const auto oif = attributes.u32(RTA_OIF))
            entry.outputInterface = static_cast<int>(*oif);
        if (const auto* gateway = attributes.find(RTA_GATEWAY)) {
            IPAddress address;
            address.family = family;
            if (gateway->size() != address.size())
                throw NetlinkError("list routes", EBADMSG);
            std::copy(gateway->begin(), gateway->end(), address.bytes.begin());
            entry.gateway = address;
        }
        entry.metric = attributes.u32(RTA_PRIORITY).value_or(0);
        // Everything but a throw route is reported as unicast, including types such as local or
        // broadcast when the listed table holds them.
        entry.kind = info.rtm_type == RTN_THROW ? RouteKind::throwRoute : RouteKind::unicast;
        result.push_back(entry);
    }
    return result;
}

namespace {

NetlinkMessage ruleMessage(std::uint16_t type, std::uint16_t flags, const LinuxRouting::RuleEntry& rule)
{
    if (rule.family != AF_INET && rule.family != AF_INET6)
        throw NetlinkError("rule", EINVAL);
    NetlinkMessage message(type, flags);
    fib_rule_hdr header{};
    header.family = static_cast<std::uint8_t>(rule.family);
    // One byte again, as in routeMessage; FRA_TABLE carries the full number.
    header.table =
        rule.table < 256 ? static_cast<std::uint8_t>(rule.table) : static_cast<unsigned char>(RT_TABLE_UNSPEC);
    header.action = FR_ACT_TO_TBL;
    // An inverted rule applies to the packets that do not fit its selector. With mark 1 and a full
    // mask, it sends all traffic not marked 1 to the table.
    header.flags = rule.inverted ? FIB_RULE_INVERT : 0;
    message.setHeader(header);
    message.addU32(FRA_PRIORITY, rule.priority);
    message.addU32(FRA_TABLE, rule.table);
    // With both values zero the rule does not look at marks at all. A zero mark with a nonzero
    // mask is still sent and selects packets whose masked bits are all zero.
    if (rule.fwmark || rule.fwmask) {
        message.addU32(FRA_FWMARK, rule.fwmark);
        message.addU32(FRA_FWMASK, rule.fwmask);
    }
    return message;
}

} // namespace

void LinuxRouting::addRule(const RuleEntry& rule)
{
    // NLM_F_EXCL makes the kernel answer EEXIST for an identical rule; without it the same rule
    // could be stored twice, and one deletion would leave a copy behind.
    socket_.request(ruleMessage(RTM_NEWRULE, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, rule), "add rule");
}

void LinuxRouting::deleteRule(const RuleEntry& rule)
{
    socket_.request(ruleMessage(RTM_DELRULE, NLM_F_ACK, rule), "delete rule");
}

std::vector<LinuxRouting::RuleEntry> LinuxRouting::rules(int family)
{
    NetlinkMessage message(RTM_GETRULE, NLM_F_DUMP);
    fib_rule_hdr header{};
    header.family = static_cast<std::uint8_t>(family);
    message.setHeader(header);
    std::vector<RuleEntry> result;
    for (const auto& reply : socket_.dump(std::move(message), "list rules")) {
        if (reply.type != RTM_NEWRULE)
            continue;
        const auto info = reply.header<fib_rule_hdr>();
        if (info.family != family)
            continue;
        const auto attributes = NetlinkAttributes::afterHeader(reply, sizeof info);
        RuleEntry entry;
        entry.family = info.family;
        // The kernel leaves FRA_PRIORITY out for a rule of priority 0, so a missing attribute
        // really means 0.
        entry.priority = attributes.u32(FRA_PRIORITY).value_or(0);
        // As with routes, the attribute is preferred because the header byte cannot hold tables
        // above 255.
        entry.table = attributes.u32(FRA_TABLE).value_or(info.table);
        entry.fwmark = attributes.u32(FRA_FWMARK).value_or(0);
        entry.fwmask = attributes.u32(FRA_FWMASK).value_or(0);
        entry.inverted = (info.flags & FIB_RULE_INVERT) != 0;
        result.push_back(entry);
    }
    return result;
}

} // namespace korvel::platform
