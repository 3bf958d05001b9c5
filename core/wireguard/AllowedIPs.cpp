/*
 * Parses address prefixes and tests whether a packet's source lies in one of them. Prefixes are
 * kept in the order added and tried one by one until the first match, so an empty list allows
 * nothing.
 */
#include "core/wireguard/AllowedIPs.h"

#include <arpa/inet.h>

#include <charconv>
#include <string>

namespace korvel::wg {

bool AllowedIPs::add(std::string_view cidr)
{
    const auto slash = cidr.find('/');
    if (slash == std::string_view::npos)
        return false;
    const std::string address(cidr.substr(0, slash));
    const std::string_view lengthText = cidr.substr(slash + 1);
    Prefix p;
    if (inet_pton(AF_INET, address.c_str(), p.address.data()) == 1)
        p.v6 = false;
    else if (inet_pton(AF_INET6, address.c_str(), p.address.data()) == 1)
        p.v6 = true;
    else
        return false;
    const int maxLength = p.v6 ? 128 : 32;
    const auto* end = lengthText.data() + lengthText.size();
    auto [ptr, ec] = std::from_chars(lengthText.data(), end, p.length);
    // The whole length text must be a number in range: "/24x", "/" and "/33" on IPv4 all fail.
    if (lengthText.empty() || ec != std::errc() || ptr != end || p.length < 0 || p.length > maxLength)
        return false;
    // Host bits are kept as written, since matches masks both sides.
    prefixes_.push_back(p);
    return true;
}

bool AllowedIPs::matches(const Prefix& prefix, const std::uint8_t* address, bool v6)
{
    if (prefix.v6 != v6)
        return false;
    const int whole = prefix.length / 8;
    for (int i = 0; i < whole; ++i)
        if (prefix.address[i] != address[i])
            return false;
    const int rest = prefix.length % 8;
    if (rest == 0)
        return true;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (prefix.address[whole] & mask) == (address[whole] & mask);
}

bool AllowedIPs::allowsSourceOf(std::span<const std::uint8_t> packet) const
{
    const bool v6 = (packet[0] >> 4) == 6;
    const std::uint8_t* source = packet.data() + (v6 ? 8 : 12);
    for (const Prefix& p : prefixes_)
        if (matches(p, source, v6))
            return true;
    return false;
}

} // namespace korvel::wg
