/*
 * Builds the surroundings for tunnel tests on Linux: a private set of namespaces, a wireguard-go
 * process as the remote peer, a UDP relay between the two ends, and hand-made IPv4 packets.
 * enterFreshNamespaces comes first, because the peer's control socket lives in the /run/wireguard
 * it creates and the relay's addresses need the loopback interface it brings up. External programs
 * go through spawn, either waited for at once by runCommand or kept running by WireGuardGoPeer
 * until stop. Relay forwards on its own thread, where it counts some packets from the core and can
 * alter or repeat one going back. Functions that return a string report success as an empty one.
 */
#include "tests/core/PeerNamespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace korvel::wg::test {

namespace {

bool writeFile(const char* path, const std::string& content)
{
    std::ofstream out(path);
    out << content;
    // The stream buffers the text, so a refusal by the kernel only shows at the flush. A file that
    // could not be opened also ends up as false here.
    return static_cast<bool>(out.flush());
}

// The child gets `handOver` (when given) as its descriptor 3.
pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath,
            const std::vector<std::string>& extraEnvironment = {}, int handOver = -1)
{
    // The arrays only borrow the strings' memory, which the parameters keep alive until
    // posix_spawnp returns. `argv` must name at least the program.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> environment;
    for (char** e = environ; *e; ++e)
        environment.push_back(*e);
    for (const auto& e : extraEnvironment)
        environment.push_back(const_cast<char*>(e.c_str()));
    environment.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in this order in the child: standard output is opened on the log first, so
    // that standard error can then become a copy of it.
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (handOver >= 0)
        posix_spawn_file_actions_adddup2(&actions, handOver, 3);
    pid_t pid = -1;
    // The error comes back as the return value and not through errno; the program is looked up in
    // PATH.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// A listening Unix socket at `path` (an earlier run's file replaced), above descriptor 3 so that a dup2 onto 3
// always makes a copy without close-on-exec.
int listeningUnixSocket(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero too, so one that exactly fills sun_path is
    // refused and not cut short.
    if (path.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int made = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (made < 0)
        return -1;
    // Takes the lowest free descriptor from 4 upwards, so the result is never 3 even if `made`
    // was.
    const int fd = fcntl(made, F_DUPFD_CLOEXEC, 4);
    close(made);
    // bind fails on a path that exists, even when no process listens there any more.
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

} // namespace

// `refusedByKernel` separates a system that does not permit or has run out of namespaces from
// other failures, so a caller can treat the two differently. The change applies to the calling
// process and is not undone here.
std::string enterFreshNamespaces(bool& refusedByKernel)
{
    refusedByKernel = false;
    // Read before unshare: inside the new user namespace the ids appear as the overflow id until
    // the maps are written, and the maps need the outer values.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    // The kernel refuses a new user namespace to a process with more than one thread, so this has
    // to run before any thread is started.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) {
        refusedByKernel = errno == EPERM || errno == ENOSPC || errno == EUSERS;
        return std::string("unshare: ") + std::strerror(errno);
    }
    // An unprivileged process may write gid_map only after setgroups is denied, hence the order.
    // Each map covers a single id: for uid 1000 the line is "0 1000 1", which makes that user root
    // inside.
    if (!writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return "cannot write the id maps";
    // Mount events stop passing between this namespace and the one it was copied from before /run
    // is covered. The tmpfs then gives an empty, writable /run that hides the system's own.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        refusedByKernel = errno == EPERM;
        return std::string("mount in the new namespace: ") + std::strerror(errno);
    }
    mkdir("/run/wireguard", 0700);
    // A new network namespace has only a loopback interface, and it starts out down.
    if (runCommand({"ip", "link", "set", "lo", "up"}) != 0)
        return "ip link set lo up failed";
    return {};
}

// Waits for the program to end, with its output discarded. The result is its exit status, or -1 if
// it could not be started or was ended by a signal.
int runCommand(const std::vector<std::string>& argv)
{
    const pid_t pid = spawn(argv, "/dev/null");
    if (pid < 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string base64(const Key& key)
{
    // A 32-byte key becomes 44 characters and a terminator. The variant is the standard alphabet
    // with padding, which `wg` reads.
    char out[64];
    sodium_bin2base64(out, sizeof out, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
    return out;
}

namespace {

// One's complement sum over big-endian 16-bit words; an odd last byte counts as the high half of a
// word. Carries are added back until none is left: 0xffff + 0x0002 = 0x10001 folds to 0x0002, and
// the result is its complement, 0xfffd.
std::uint16_t internetChecksum(const std::uint8_t* data, std::size_t size)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sum += (std::uint32_t(data[i]) << 8) | data[i + 1];
    if (size % 2)
        sum += std::uint32_t(data[size - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

} // namespace

// Writes an echo request (type 8, code 0) of `size` bytes, which must be at least the 8 of the
// header. Each payload byte is its own offset modulo 256, so the content can be predicted from the
// size alone.
void fillIcmpEcho(std::uint8_t* icmp, std::size_t size, std::uint16_t id, std::uint16_t sequence)
{
    for (std::size_t i = 8; i < size; ++i)
        icmp[i] = static_cast<std::uint8_t>(i);
    icmp[0] = 8;
    // The checksum field has to be zero while the sum is taken, and the sum covers the payload, so
    // it is filled in last.
    icmp[1] = icmp[2] = icmp[3] = 0;
    icmp[4] = static_cast<std::uint8_t>(id >> 8), icmp[5] = static_cast<std::uint8_t>(id);
    icmp[6] = static_cast<std::uint8_t>(sequence >> 8), icmp[7] = static_cast<std::uint8_t>(sequence);
    const std::uint16_t c = internetChecksum(icmp, size);
    icmp[2] = static_cast<std::uint8_t>(c >> 8), icmp[3] = static_cast<std::uint8_t>(c);
}

// `size` is the whole packet, at least 28 bytes: 20 of IPv4 header and 8 of ICMP header. A size of
// 84 leaves 64 bytes for the ICMP message.
std::vector<std::uint8_t> ipv4IcmpEcho(const char* source, const char* destination, std::uint16_t id,
                                       std::uint16_t sequence, std::size_t size)
{
    std::vector<std::uint8_t> p(size, 0);
    // Version 4 and a header of five 32-bit words, thus 20 bytes without options.
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(size >> 8), p[3] = static_cast<std::uint8_t>(size);
    p[8] = 64;
    p[9] = 1;
    inet_pton(AF_INET, source, &p[12]);
    inet_pton(AF_INET, destination, &p[16]);
    // The header checksum covers the addresses and lengths, so it comes after them and while its
    // own field is still zero.
    const std::uint16_t h = internetChecksum(p.data(), 20);
    p[10] = static_cast<std::uint8_t>(h >> 8), p[11] = static_cast<std::uint8_t>(h);
    fillIcmpEcho(&p[20], size - 20, id, sequence);
    return p;
}

std::vector<std::uint8_t> ipv4Udp(const char* source, const char* destination, std::uint16_t sourcePort,
                                  std::uint16_t destinationPort, const std::vector<std::uint8_t>& payload)
{
    // 20 bytes of IPv4 header and 8 of UDP header. A payload of 100 bytes gives a total of 128 and
    // a UDP length of 108. The UDP checksum stays 0, which over IPv4 means that none was computed.
    const std::size_t size = 28 + payload.size();
    std::vector<std::uint8_t> p(size, 0);
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(size >> 8), p[3] = static_cast<std::uint8_t>(size);
    p[8] = 64;
    p[9] = 17;
    inet_pton(AF_INET, source, &p[12]);
    inet_pton(AF_INET, destination, &p[16]);
    const std::uint16_t h = internetChecksum(p.data(), 20);
    p[10] = static_cast<std::uint8_t>(h >> 8), p[11] = static_cast<std::uint8_t>(h);
    p[20] = static_cast<std::uint8_t>(sourcePort >> 8), p[21] = static_cast<std::uint8_t>(sourcePort);
    p[22] = static_cast<std::uint8_t>(destinationPort >> 8), p[23] = static_cast<std::uint8_t>(destinationPort);
    p[24] = static_cast<std::uint8_t>((size - 20) >> 8), p[25] = static_cast<std::uint8_t>(size - 20);
    std::copy(payload.begin(), payload.end(), p.begin() + 28);
    return p;
}

WireGuardGoPeer::WireGuardGoPeer(std::string directory, std::string interface, std::uint16_t listenPort)
    : directory_(std::move(directory)), interface_(std::move(interface)), listenPort_(listenPort)
{
}

WireGuardGoPeer::~WireGuardGoPeer()
{
    stop();
}

// Starts the process, then configures it through `wg` and `ip`. When a step after the launch
// fails, the process is still running and pid_ still names it, so stop() or the destructor ends
// it.
std::string WireGuardGoPeer::start(const Key& privateKey, const Key& corePublicKey, const std::string& coreAllowedIp,
                                   const std::string& interfaceAddress, const std::string& endpoint)
{
    // wireguard-go binds its control socket before it listens on it, so the socket's file alone does not say
    // that `wg` can connect. It gets a socket that listens already instead: `wg` is answered once wireguard-go
    // accepts, and fails once wireguard-go has exited (this process keeps no copy).
    const std::string socketPath = "/run/wireguard/" + interface_ + ".sock";
    const int control = listeningUnixSocket(socketPath);
    if (control < 0)
        return "cannot make wireguard-go's control socket";
    // With -f wireguard-go stays in the foreground, so pid_ is the process that stop() has to
    // signal. The number in WG_UAPI_FD must match the descriptor that spawn hands over.
    pid_ = spawn({"wireguard-go", "-f", interface_}, directory_ + "/wireguard-go.log", {"WG_UAPI_FD=3"}, control);
    close(control);
    if (pid_ < 0)
        return "cannot start wireguard-go";
    const std::string keyFile = directory_ + "/peer.key";
    {
        // The inner scope closes the stream, so the key is written out in full before `wg` reads
        // the file.
        std::ofstream out(keyFile);
        out << base64(privateKey) << "\n";
    }
    chmod(keyFile.c_str(), 0600);
    // Bounded: a wireguard-go that hangs before it accepts would keep `wg` waiting.
    std::vector<std::string> set = {"timeout",
                                    "10",
                                    "wg",
                                    "set",
                                    interface_,
                                    "private-key",
                                    keyFile,
                                    "listen-port",
                                    std::to_string(listenPort_),
                                    "peer",
                                    base64(corePublicKey),
                                    "allowed-ips",
                                    coreAllowedIp};
    // Without an endpoint the peer cannot open the conversation itself; WireGuard learns the
    // address from the first authenticated packet it receives.
    if (!endpoint.empty()) {
        set.push_back("endpoint");
        set.push_back(endpoint);
    }
    if (runCommand(set) != 0)
        return "wg set failed";
    if (runCommand({"ip", "address", "add", interfaceAddress, "dev", interface_}) != 0 ||
        runCommand({"ip", "link", "set", interface_, "up"}) != 0)
        return "ip configuration of the peer failed";
    return {};
}

// Blocks until the process has exited and been reaped. Setting pid_ to -1 makes a second call,
// such as the destructor's after an explicit stop, do nothing.
void WireGuardGoPeer::stop()
{
    if (pid_ < 0)
        return;
    kill(pid_, SIGTERM);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

// The core sends to `listenPort`, and whatever arrives there goes on to `peerPort`, both on
// loopback. Connecting peer_ fixes its destination and limits what it receives to that one
// address.
Relay::Relay(std::uint16_t listenPort, std::uint16_t peerPort)
{
    core_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    peer_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    stop_ = eventfd(0, EFD_CLOEXEC);
    const sockaddr_in listen = loopback(listenPort);
    const sockaddr_in peer = loopback(peerPort);
    if (bind(core_, reinterpret_cast<const sockaddr*>(&listen), sizeof listen) != 0 ||
        connect(peer_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0)
        std::abort();
    // Started last, since run() uses all three descriptors from its first step.
    thread_ = std::thread([this] { run(); });
}

Relay::~Relay()
{
    // Any nonzero value makes the eventfd readable and wakes the poll. The thread is joined before
    // the descriptors are closed, so it never polls or sends on a closed one.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(stop_, &one, sizeof one);
    thread_.join();
    close(core_);
    close(peer_);
    close(stop_);
}

void Relay::run()
{
    // Larger than the biggest UDP payload, so no datagram is truncated.
    std::vector<std::uint8_t> buffer(65536);
    sockaddr_storage coreAddress{};
    // A length of 0 means the core has not sent anything yet. Afterwards the address is that of
    // its latest packet, so answers follow the core if its port changes.
    socklen_t coreLength = 0;
    pollfd fds[3] = {{core_, POLLIN, 0}, {peer_, POLLIN, 0}, {stop_, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 3, -1) < 0)
            continue;
        // Looked at before the sockets, so that pending traffic cannot delay the shutdown.
        if (fds[2].revents)
            return;
        if (fds[0].revents) {
            coreLength = sizeof coreAddress;
            const ssize_t n = recvfrom(core_, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&coreAddress), &coreLength);
            if (n > 0) {
                // Type 4 is transport data; 32 bytes are its 16-byte header and 16-byte tag around
                // an empty text, which is a keepalive. Type 1 is a handshake initiation.
                if (buffer[0] == 4 && n == 32)
                    ++keepalivesFromCore;
                if (buffer[0] == 1)
                    ++initiationsFromCore;
                send(peer_, buffer.data(), static_cast<std::size_t>(n), 0);
            }
        }
        if (fds[1].revents) {
            const ssize_t n = recv(peer_, buffer.data(), buffer.size(), 0);
            // A connected UDP socket also reports here that the peer's port was closed when a
            // packet was sent to it. That is no reason to stop, as the peer may start listening
            // later.
            if (n <= 0 || coreLength == 0)
                continue;
            const auto size = static_cast<std::size_t>(n);
            const auto to = reinterpret_cast<const sockaddr*>(&coreAddress);
            const bool data = buffer[0] == 4 && size > 32;
            // The request is taken only by a packet that carries data, so a handshake message or
            // keepalive does not use it up, and the exchange clears it in the same step. The last
            // byte belongs to the tag, so the changed packet fails authentication.
            if (data && tamperNext.exchange(0))
                buffer[size - 1] ^= 0x80;
            sendto(core_, buffer.data(), size, 0, to, coreLength);
            // The second copy has the same counter as the first, which makes it a replay to the
            // receiver. If both requests are pending, one packet serves them and both copies are
            // the altered one.
            if (data && duplicateNext.exchange(0))
                sendto(core_, buffer.data(), size, 0, to, coreLength);
        }
    }
}

} // namespace korvel::wg::test

#if defined(__SANITIZE_ADDRESS__)
// The leak checker stops the process with a tracer that cannot attach once the process has moved into its
// own user namespace; AddressSanitizer's other checks stay on.
extern "C" const char* __lsan_default_options()
{
    return "detect_leaks=0";
}
#endif
