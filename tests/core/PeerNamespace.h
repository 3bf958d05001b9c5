#pragma once

#include "core/wireguard/Crypto.h"

#include <sys/types.h>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace korvel::wg::test {

// Moves the calling (still single-threaded) process into a new user, network and mount namespace, brings up
// loopback and gives wireguard-go a private /run. Returns an empty text, or why the kernel refused.
std::string enterFreshNamespaces(bool& refusedByKernel);

int runCommand(const std::vector<std::string>& argv);

std::string base64(const Key& key);

// An ICMP echo request of `size` bytes, without an IP header.
void fillIcmpEcho(std::uint8_t* icmp, std::size_t size, std::uint16_t id, std::uint16_t sequence);
// The same in an IPv4 packet of `size` bytes from `source` to `destination` (dotted text).
std::vector<std::uint8_t> ipv4IcmpEcho(const char* source, const char* destination, std::uint16_t id,
                                       std::uint16_t sequence, std::size_t size);

// An IPv4 UDP datagram (no UDP checksum) from `source` to `destination` (dotted text) carrying `payload`.
std::vector<std::uint8_t> ipv4Udp(const char* source, const char* destination, std::uint16_t sourcePort,
                                  std::uint16_t destinationPort, const std::vector<std::uint8_t>& payload);

// A wireguard-go peer with one interface inside the namespace.
class WireGuardGoPeer {
public:
    WireGuardGoPeer(std::string directory, std::string interface, std::uint16_t listenPort);
    ~WireGuardGoPeer();
    // Starts the process, configures key, port, our public key and allowed IPs (and the endpoint, when it is
    // the side that initiates), address and link. Runs in the calling thread's network namespace.
    std::string start(const Key& privateKey, const Key& corePublicKey, const std::string& coreAllowedIp,
                      const std::string& interfaceAddress, const std::string& endpoint = {});
    void stop();

private:
    std::string directory_;
    std::string interface_;
    std::uint16_t listenPort_;
    pid_t pid_ = -1;
};

// UDP relay between the core and the peer on loopback; it can replay or tamper with the next data datagram
// from the peer and counts the core's keepalives.
class Relay {
public:
    Relay(std::uint16_t listenPort, std::uint16_t peerPort);
    ~Relay();
    std::atomic<int> duplicateNext{0};
    std::atomic<int> tamperNext{0};
    std::atomic<int> keepalivesFromCore{0};
    std::atomic<int> initiationsFromCore{0};

private:
    void run();
    int core_ = -1;
    int peer_ = -1;
    int stop_ = -1;
    std::thread thread_;
};

} // namespace korvel::wg::test
