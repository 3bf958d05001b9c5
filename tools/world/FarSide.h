#pragma once

#include "tests/platform/tunnelhost/NetnsSupport.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
class SSLServer;
} // namespace httplib

namespace korvel::world {

// Gives the calling thread's mount namespace a private /run, so wireguard-go's control sockets stay inside the
// test. Children started from this thread afterwards see it too. Returns an empty text or what failed.
std::string privateRunDirectory();

// Starts a program with stdout and stderr appended to the log; its process id or -1.
pid_t spawnLogged(const std::vector<std::string>& argv, const std::filesystem::path& log);
// Kills the process (SIGKILL) and waits for it; pid becomes -1.
void reap(pid_t& pid);

// A network namespace beside the test's, held by a sleeping child while the object lives.
class NetworkNamespace {
public:
    NetworkNamespace() = default;
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // An empty text on success, else what failed. Loopback comes up.
    std::string create(const std::filesystem::path& log);
    pid_t holder() const { return holder_; }
    // Runs a program inside; its exit status, with its output.
    int run(const std::vector<std::string>& argv, std::string* output = nullptr) const;
    // Starts a program inside with its output in the log; its process id or -1.
    pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) const;
    // Moves the calling thread inside.
    bool enter() const;

private:
    pid_t holder_ = -1;
};

// The stand-in internet: the far end of the physical link (kvpeer0, 192.0.2.1/24, the default gateway) moved
// into a namespace of its own, where the WireGuard servers' UDP sockets live on addresses of their own.
class Internet {
public:
    // An empty text on success. The test's namespace must have its stand-in network already.
    std::string create(const std::filesystem::path& folder);
    const NetworkNamespace& space() const { return space_; }
    bool addAddress(const std::string& address) const;
    // The machine's name server out there (192.0.2.53, the address the tunnel host's resolver file names),
    // answering from the records given (TestNameServer's forms). An empty text once it answers.
    std::string startNameServer(const std::vector<std::string>& records, const std::filesystem::path& log);
    const testing::TestNameServer& nameServer() const { return nameServer_; }

private:
    NetworkNamespace space_;
    testing::TestNameServer nameServer_;
};

// The far side of one tunnel: a WireGuard server (Debian's wireguard-go, driven with wg) whose UDP socket lives
// in the stand-in internet on `endpointAddress`, and whose interface is moved into a network namespace of its
// own with `innerAddress`. Packets for the inner address therefore reach it only through the tunnel. The inner
// side runs a plain HTTP server (GET /generate_204 answers 204), optionally the same over HTTPS, and a UDP echo
// on port 7.
class FarSide {
public:
    struct Options {
        std::string name; // interface name, at most 15 bytes
        // Added to the stand-in internet. The tunnel host takes only public addresses; this one exists nowhere but
        // in the test's namespaces, which have no way out.
        std::string endpointAddress;
        std::uint16_t listenPort = 51820;
        std::string innerAddress; // with its prefix, e.g. 10.66.0.1/16
        // When both are given, the inner side also answers GET /generate_204 over HTTPS on port 443 with this
        // certificate (the connectivity probe of an application that resolves the probe's host to it).
        std::string probeCertificatePem;
        std::string probeKeyPem;
    };

    FarSide(std::filesystem::path folder, const Internet& internet, Options options);
    ~FarSide();
    FarSide(const FarSide&) = delete;
    FarSide& operator=(const FarSide&) = delete;

    // Starts everything; an empty text on success, else what failed.
    std::string start();
    void stop();

    const Options& options() const { return options_; }
    std::string innerHost() const;
    std::string publicKeyBase64() const { return publicKey_; }

    // Lets a client in with its public key and tunnel address (a /32), or takes one out.
    bool allowClient(const std::string& publicKeyBase64, const std::string& allowedIp);
    bool removeClient(const std::string& publicKeyBase64);

    // Hands the server's part to another WireGuard implementation (a benchmark's): wireguard-go ends and its
    // interface goes, and from then on clients are let in and taken out through these (on whichever thread
    // the service asks). The inner namespace, its servers and the endpoint address stay.
    struct ServerStandIn {
        std::function<bool(const std::string& publicKeyBase64, const std::string& allowedIp)> allow;
        std::function<bool(const std::string& publicKeyBase64)> remove;
    };
    void replaceServer(ServerStandIn standIn);
    // The server's private key (base64 and a newline), the inner namespace and the stand-in internet.
    std::filesystem::path privateKeyFile() const { return folder_ / (options_.name + ".key"); }
    const NetworkNamespace& inner() const { return inner_; }
    const Internet& internet() const { return internet_; }
    // Clients the server knows, by public key.
    std::vector<std::string> clients() const;
    // Bytes received from and sent to all clients, as wg counts them.
    struct Transfer {
        std::uint64_t received = 0;
        std::uint64_t sent = 0;
    };
    Transfer transfer() const;
    // The counters once both have grown past `before`, or as they stand when the limit passes: wireguard-go
    // counts a packet's bytes after sending it, so its answer can arrive before the count.
    Transfer transferPast(const Transfer& before, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    // Whether the stand-in internet delivers datagrams to the endpoint (it drops them silently when not).
    bool setReachable(bool reachable);

    // Requests the HTTP server answered.
    int probeRequests() const { return probeRequests_.load(); }
    // Datagrams the UDP echo got, with the source address of the last one.
    int echoedDatagrams() const { return echoed_.load(); }
    std::string lastEchoSource() const;
    // ICMP echo requests and UDP datagrams the inner interface received.
    std::uint64_t innerReceivedPackets() const;

    // Runs a program inside the inner namespace; its exit status, with its output.
    int runInside(const std::vector<std::string>& argv, std::string* output = nullptr) const;

private:
    void runEcho(int fd);
    std::string startProbeOverTLS();
    // Answers GET /generate_204 on the inner address from a thread of its own; whether it listens.
    bool serveProbeInside(httplib::Server& server, int port, std::thread& thread);

    std::filesystem::path folder_;
    const Internet& internet_;
    Options options_;
    NetworkNamespace inner_;
    pid_t wireguard_ = -1;
    std::optional<ServerStandIn> standIn_;
    std::string publicKey_;
    std::unique_ptr<httplib::Server> http_;
    std::thread httpThread_;
    std::unique_ptr<httplib::SSLServer> https_;
    std::thread httpsThread_;
    std::thread echoThread_;
    int echoStop_ = -1;
    std::atomic<int> probeRequests_{0};
    std::atomic<int> echoed_{0};
    mutable std::mutex sourceMutex_;
    std::string lastEchoSource_;
};

// Sends one ICMP echo request to the IPv4 address and waits up to the limit for its reply.
bool pingOnce(const std::string& address, std::uint16_t sequence, int limitMs = 5000);
// Sends one UDP datagram to address:port and waits up to the limit for the same bytes back.
bool udpEchoOnce(const std::string& address, std::uint16_t port, const std::string& payload, int limitMs = 5000);

} // namespace korvel::world
