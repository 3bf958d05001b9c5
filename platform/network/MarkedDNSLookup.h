#pragma once

#include "platform/network/LinuxRouting.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::platform {

// A host name that could not be looked up: no server answered, or none knew an address for it.
class HostLookupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Looks a host name up with DNS queries of our own, sent from sockets that carry a mark, so that they take the
// machine's ordinary routes and pass the kill switch while the tunnel's own resolver and routes are not up yet
// (or are up and carry nothing). The C library's resolver cannot do that: its sockets are out of our reach.
struct MarkedDNSLookup {
    // Asked in order, at most the first three, as the C library does.
    std::vector<IPAddress> servers;
    std::uint32_t mark = 0;
    // How long each query waits for its answer, and how many rounds over the servers are made.
    std::chrono::milliseconds timeout{1000};
    int rounds = 2;
    // The whole lookup, both families and every server, ends by then: a network that drops queries costs no more.
    std::chrono::milliseconds budget{3000};
    std::uint16_t port = 53;

    // The servers of a resolver file ("nameserver" lines); none when it cannot be read.
    static std::vector<IPAddress> serversOf(const std::filesystem::path& resolvConf);

    // The name's first IPv4 address (A) that `usable` takes, else its first such IPv6 address (AAAA); with no
    // rule, the first of them. An answer too long for a datagram is asked again over TCP; when that fails, the
    // records that came whole are used. A name no server knows, a lookup no server answers in the budget, or a
    // name whose addresses are all refused throws HostLookupError; so does a name that is not a plain host name.
    IPAddress resolve(const std::string& name, const std::function<bool(const IPAddress&)>& usable = {}) const;
};

} // namespace korvel::platform
