// Round trips through a WireGuard tunnel: 1280-byte ICMP echoes to the far kernel of a wireguard-go peer,
// sent once through our core and once through a wireguard-go client, in the same run.
//
// A forked child (single-threaded, so it may enter a new user namespace) builds the lab and runs batches on
// request: namespace A holds the sender side (our core, or wireguard-go with its own interface), namespace B
// the two wireguard-go peers, joined by a veth pair. Every address lives in these namespaces.
#include "core/KorvelTunnelCoreABI.h"
#include "core/wireguard/Crypto.h"
#include "tests/core/PeerNamespace.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace korvel::wg;
using test::fillIcmpEcho;
using test::ipv4IcmpEcho;
using test::WireGuardGoPeer;
using Clock = std::chrono::steady_clock;

// The size counts the IPv4 header, so clientBatch takes 20 bytes off where the kernel adds the
// header itself. Both paths then carry packets of equal size.
constexpr std::size_t packetSize = 1280;
constexpr int batchSize = 64;
constexpr std::uint16_t echoId = 0x4b57;
// Limits the silence between two replies, not the whole batch: each reply that arrives starts a
// new 50 ms.
constexpr auto quietLimit = std::chrono::milliseconds(50);

constexpr const char* linkA = "192.168.77.1";
constexpr const char* linkB = "192.168.77.2";
constexpr const char* coreAddress = "10.66.12.34";
constexpr const char* corePeerAddress = "10.66.0.1";
constexpr const char* clientAddress = "10.77.12.34";
constexpr const char* clientPeerAddress = "10.77.0.1";
// Each path has its own port, interface name and address range (10.66 for the core, 10.77 for the
// client), and the peer, the configuration and the echoes must all agree on them.
constexpr std::uint16_t corePeerPort = 51820;
constexpr std::uint16_t clientPeerPort = 51821;
constexpr std::uint16_t clientPort = 51822;

enum class Path : char { core = 'c', wireguardGo = 'g' };

// Works for both paths because the core's output and a raw IPv4 socket both deliver the packet
// with its IP header. The shortest match is 28 bytes: 20 of IPv4 header and 8 of ICMP header.
bool isOurEchoReply(const std::uint8_t* packet, std::size_t size)
{
    if (size < 28 || (packet[0] >> 4) != 4)
        return false;
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, and
    // options can raise that to 60.
    const std::size_t header = std::size_t(packet[0] & 0x0f) * 4;
    // The size is checked again before the ICMP fields are read, since a header with options moves
    // them further in. Protocol 1 is ICMP, type 0 an echo reply, and the identifier is compared in
    // network order: 0x4b, then 0x57.
    return size >= header + 8 && packet[9] == 1 && packet[header] == 0 && packet[header + 4] == (echoId >> 8) &&
           packet[header + 5] == (echoId & 0xff);
}

// Crosses the socket between child and parent as raw bytes, so it must stay trivially copyable,
// without pointers or strings. ok = 0 means the batch could not be sent; ok = 1 with replies = 0
// means it was sent and nothing came back.
struct BatchResult {
    std::int64_t nanoseconds = 0;
    std::int32_t replies = 0;
    std::int32_t ok = 0;
};

// Sends the echoes of one batch through `send` and waits for the replies `received` counts, until all are
// back or none came for a while. The time runs from the first send to the last reply.
template <typename Send, typename Wait> BatchResult runBatch(std::uint16_t& sequence, Send send, Wait waitReplies)
{
    BatchResult result;
    const auto started = Clock::now();
    // The caller's sequence number runs on from batch to batch and wraps to 0 after 65535, that is
    // after 1024 full batches. A failed send ends the batch at once, with ok still 0.
    for (int i = 0; i < batchSize; ++i)
        if (!send(sequence++))
            return result;
    // Starting from `started` makes a batch without replies last 0 ns. The silent wait that ends a
    // lossy batch is left out too: if the last reply came at 3 ms and 50 ms of silence followed, 3
    // ms are reported.
    Clock::time_point last = started;
    result.replies = waitReplies(batchSize, last);
    result.nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(last - started).count();
    result.ok = 1;
    return result;
}

// The child's side: the lab and the two senders.
class Lab {
public:
    // Returns an empty string on success, otherwise the reason. The order of the namespace
    // switches matters: commands, sockets and threads belong to the network namespace the process
    // is in when they are started, and the build must end in A, where the sender runs.
    std::string build(Path path)
    {
        bool refused = false;
        std::string error = test::enterFreshNamespaces(refused);
        if (refused)
            return "skip: the kernel refused a new user and network namespace (" + error + ")";
        if (!error.empty())
            return error;
        if (sodium_init() < 0)
            return "libsodium";
        // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
        // directory_ is set only after success, so the destructor removes nothing that was not
        // created here.
        char pattern[] = "/tmp/korvel-wgbench-XXXXXX";
        if (!mkdtemp(pattern))
            return "mkdtemp";
        directory_ = pattern;

        // This descriptor is the way back: unshare moves the process into B at once, and setns
        // needs it to return to A.
        const int namespaceA = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (namespaceA < 0 || unshare(CLONE_NEWNET) != 0)
            return "second network namespace";
        namespaceB_ = open("/proc/self/ns/net", O_RDONLY);
        if (test::runCommand({"ip", "link", "set", "lo", "up"}) != 0)
            return "loopback in namespace B";
        if (setns(namespaceA, CLONE_NEWNET) != 0)
            return "setns A";
        // The `ip` command is another process, so the path names our pid; /proc/self would mean
        // `ip` itself. With pid 4242 and descriptor 7 it reads /proc/4242/fd/7, which is why
        // namespaceB_ must stay open here.
        const std::string namespaceBPath = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(namespaceB_);
        if (test::runCommand({"ip", "link", "add", "vetha", "type", "veth", "peer", "name", "vethb", "netns",
                              namespaceBPath}) != 0 ||
            test::runCommand({"ip", "address", "add", std::string(linkA) + "/24", "dev", "vetha"}) != 0 ||
            test::runCommand({"ip", "link", "set", "vetha", "up"}) != 0)
            return "veth in namespace A";

        const Key peerPrivate = generatePrivateKey();
        const Key senderPrivate = generatePrivateKey();
        // vethb was created directly in B, so it can only be configured from there, and the peer
        // has to start there as well.
        if (setns(namespaceB_, CLONE_NEWNET) != 0)
            return "setns B";
        if (test::runCommand({"ip", "address", "add", std::string(linkB) + "/24", "dev", "vethb"}) != 0 ||
            test::runCommand({"ip", "link", "set", "vethb", "up"}) != 0)
            return "veth in namespace B";
        const bool viaCore = path == Path::core;
        peer_ = std::make_unique<WireGuardGoPeer>(directory_ + "/peer", viaCore ? "wgpeer0" : "wgpeer1",
                                                  viaCore ? corePeerPort : clientPeerPort);
        std::filesystem::create_directories(directory_ + "/peer");
        error = peer_->start(peerPrivate, publicKeyOf(senderPrivate),
                             std::string(viaCore ? coreAddress : clientAddress) + "/32",
                             std::string(viaCore ? corePeerAddress : clientPeerAddress) + "/16");
        if (!error.empty())
            return "peer: " + error;
        // Back to A before the sender starts, so that the core's threads and sockets, or the
        // client's interface, are created on the near side of the veth pair.
        if (setns(namespaceA, CLONE_NEWNET) != 0)
            return "setns A";
        close(namespaceA);
        return viaCore ? startCore(peerPrivate, senderPrivate) : startClient(peerPrivate, senderPrivate);
    }

    ~Lab()
    {
        // The core goes first, because its callbacks use this object's mutex and counters through
        // the context pointer. The folder goes last, after the processes working in it. After a
        // build that failed early, the members still unset are skipped.
        if (stop_ && handle_)
            stop_(handle_);
        if (raw_ >= 0)
            close(raw_);
        client_.reset();
        peer_.reset();
        if (!directory_.empty())
            std::filesystem::remove_all(directory_);
    }

    // handle_ is set only by a started core, so it also tells which path this lab was built for.
    BatchResult batch() { return handle_ ? coreBatch() : clientBatch(); }

private:
    std::string startCore(const Key& peerPrivate, const Key& corePrivate)
    {
        // RTLD_NOW resolves the library's functions at load, so no lazy binding falls into a timed
        // batch; RTLD_LOCAL keeps its symbols out of the global scope. The library stays loaded
        // until the process ends.
        void* library = dlopen(KORVEL_WG_RELEASE_CORE, RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return "core library missing";
        auto start = reinterpret_cast<KorvelTunnelCoreStartFunction>(dlsym(library, "KorvelTunnelCoreStart"));
        write_ = reinterpret_cast<KorvelTunnelCoreWritePacketFunction>(dlsym(library, "KorvelTunnelCoreWritePacket"));
        stop_ = reinterpret_cast<KorvelTunnelCoreStopFunction>(dlsym(library, "KorvelTunnelCoreStop"));
        const std::string configuration =
            R"({"runtimeLane":{"selectedLane":"review_safe_standard"},"reviewSafeBaseline":{"endpoint":{"host":")" +
            std::string(linkB) + R"(","port":)" + std::to_string(corePeerPort) +
            R"(},"interface":{"mtu":1420},"peer":{"publicKey":")" + test::base64(publicKeyOf(peerPrivate)) +
            R"(","allowedIps":["10.66.0.0/16"],"persistentKeepaliveSeconds":0}},)" +
            R"("localWireGuardIdentity":{"privateKey":")" + test::base64(corePrivate) + R"(","publicKey":")" +
            test::base64(publicKeyOf(corePrivate)) + R"("}})";
        // `this` is the callbacks' context, so the Lab must stay at its address until stop_ has
        // run.
        if (start(configuration.c_str(), this, onOutput, onEvent, &handle_) != 0)
            return "core did not start";
        std::unique_lock lock(mutex_);
        // The predicate is tested before the first wait, so a handshake that completed before the
        // lock was taken is not missed. Waiting here also keeps the handshake out of the first
        // batch's time.
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return handshakes_ > 0; }))
            return "no handshake between the core and wireguard-go";
        return {};
    }

    std::string startClient(const Key& peerPrivate, const Key& clientPrivate)
    {
        client_ = std::make_unique<WireGuardGoPeer>(directory_ + "/client", "wgclient0", clientPort);
        std::filesystem::create_directories(directory_ + "/client");
        const std::string error =
            client_->start(clientPrivate, publicKeyOf(peerPrivate), "10.77.0.0/16", std::string(clientAddress) + "/16",
                           std::string(linkB) + ":" + std::to_string(clientPeerPort));
        if (!error.empty())
            return "client: " + error;
        // On this socket the kernel adds the IPv4 header when sending but leaves it in place when
        // receiving.
        raw_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (raw_ < 0)
            return "raw ICMP socket";
        // The first echo also makes the handshake.
        for (int attempt = 0; attempt < 20; ++attempt)
            if (clientBatch().replies > 0)
                return {};
        // A batch without an answer waits about 50 ms, so twenty of them give the peers roughly a
        // second.
        return "no echo through two wireguard-go instances";
    }

    // Runs while coreBatch sends or waits, so what they share is touched only under mutex_. The
    // time is taken here, so the waiting thread's wake-up is not counted in the round trip.
    static void onOutput(void* context, const std::uint8_t* packet, std::int32_t length, std::int32_t)
    {
        auto* self = static_cast<Lab*>(context);
        if (!isOurEchoReply(packet, static_cast<std::size_t>(length)))
            return;
        std::lock_guard lock(self->mutex_);
        ++self->replies_;
        self->lastReply_ = Clock::now();
        self->changed_.notify_one();
    }

    static void onEvent(void* context, const char* json)
    {
        auto* self = static_cast<Lab*>(context);
        if (std::strstr(json, "handshake-complete")) {
            std::lock_guard lock(self->mutex_);
            ++self->handshakes_;
            self->changed_.notify_one();
        }
    }

    BatchResult coreBatch()
    {
        {
            // Reset before the first send, because replies may arrive while later echoes of the
            // same batch are still going out.
            std::lock_guard lock(mutex_);
            replies_ = 0;
        }
        return runBatch(
            sequence_,
            [&](std::uint16_t sequence) {
                const auto packet = ipv4IcmpEcho(coreAddress, corePeerAddress, echoId, sequence, packetSize);
                return write_(handle_, packet.data(), static_cast<std::int32_t>(packet.size()),
                              KORVEL_TUNNEL_CORE_FAMILY_IPV4) == 0;
            },
            [&](int expected, Clock::time_point& last) {
                std::unique_lock lock(mutex_);
                // Each pass notes the count and waits for it to change. If it rises from 10 to 11
                // the loop goes on; if it is still 11 after the next 50 ms, replies_ equals seen
                // and the loop ends. Starting at -1 lets the first pass run with no replies yet.
                for (int seen = -1; replies_ < expected && replies_ != seen;) {
                    seen = replies_;
                    changed_.wait_for(lock, quietLimit, [&] { return replies_ != seen; });
                }
                // lastReply_ keeps its value from the batch before, so it counts only if this
                // batch had a reply.
                if (replies_ > 0)
                    last = lastReply_;
                return replies_;
            });
    }

    BatchResult clientBatch()
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        inet_pton(AF_INET, clientPeerAddress, &to.sin_addr);
        // 1280 - 20 = 1260 bytes of ICMP. Both buffers are allocated before runBatch starts its
        // clock.
        std::vector<std::uint8_t> icmp(packetSize - 20);
        std::vector<std::uint8_t> buffer(4096);
        return runBatch(
            sequence_,
            [&](std::uint16_t sequence) {
                fillIcmpEcho(icmp.data(), icmp.size(), echoId, sequence);
                return sendto(raw_, icmp.data(), icmp.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                       static_cast<ssize_t>(icmp.size());
            },
            [&](int expected, Clock::time_point& last) {
                int replies = 0;
                pollfd pfd{raw_, POLLIN, 0};
                // Replies that arrive during the sends queue in the socket and are read here, so
                // `last` is the time of reading. Other ICMP packets are read and dropped; silence
                // or a poll error ends the wait.
                while (replies < expected && poll(&pfd, 1, static_cast<int>(quietLimit.count())) > 0) {
                    const ssize_t n = recv(raw_, buffer.data(), buffer.size(), 0);
                    if (n > 0 && isOurEchoReply(buffer.data(), static_cast<std::size_t>(n))) {
                        ++replies;
                        last = Clock::now();
                    }
                }
                return replies;
            });
    }

    std::string directory_;
    int namespaceB_ = -1;
    std::unique_ptr<WireGuardGoPeer> peer_;
    std::unique_ptr<WireGuardGoPeer> client_;
    int raw_ = -1;
    std::uint16_t sequence_ = 0;

    void* handle_ = nullptr;
    KorvelTunnelCoreWritePacketFunction write_ = nullptr;
    KorvelTunnelCoreStopFunction stop_ = nullptr;
    // Guards replies_, handshakes_ and lastReply_, which the core's callbacks write.
    std::mutex mutex_;
    std::condition_variable changed_;
    int replies_ = 0;
    int handshakes_ = 0;
    Clock::time_point lastReply_;
};

// The parent's handle on the forked lab: one request byte per batch, one BatchResult back.
class LabProcess {
public:
    // Returns once the lab is built or has failed; status() is then empty or holds the reason.
    explicit LabProcess(Path path)
    {
        int pair[2];
        // SOCK_SEQPACKET keeps message boundaries, so one recv takes exactly one status, request
        // or result, and it returns 0 once the other side is closed.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
            status_ = "socketpair";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // Without this close the child would hold the parent's end open itself and never see
            // the end of the channel.
            close(pair[0]);
            // _exit skips the exit handlers and the buffered output that the child copied from the
            // parent.
            _exit(serve(path, pair[1]));
        }
        close(pair[1]);
        channel_ = pair[0];
        if (pid_ < 0) {
            status_ = "fork";
            return;
        }
        char text[512] = {};
        const ssize_t n = recv(channel_, text, sizeof text - 1, 0);
        status_ = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "the lab process ended";
        if (status_ == "ready")
            status_.clear();
    }

    ~LabProcess()
    {
        // Closing the channel is the stop signal: serve's recv returns 0 and its loop ends. It
        // must come before waitpid, or both processes would wait for each other.
        if (channel_ >= 0)
            close(channel_);
        if (pid_ > 0)
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
    }

    const std::string& status() const { return status_; }

    BatchResult batch()
    {
        BatchResult result;
        const char request = 'b';
        // MSG_NOSIGNAL turns a dead child into an error return instead of a SIGPIPE that would end
        // the benchmark. A short or failed recv also clears ok.
        if (send(channel_, &request, 1, MSG_NOSIGNAL) != 1 ||
            recv(channel_, &result, sizeof result, 0) != sizeof result)
            result.ok = 0;
        return result;
    }

private:
    static int serve(Path path, int channel)
    {
        int code = 0;
        {
            // Lives inside serve so that its destructor stops the sender and the peer before the
            // caller's _exit, which runs no destructors.
            Lab lab;
            const std::string status = lab.build(path);
            const std::string reply = status.empty() ? "ready" : status;
            send(channel, reply.data(), reply.size(), MSG_NOSIGNAL);
            char request;
            // After a failed build the loop is never entered: the reason has been sent and the
            // child ends with code 1.
            while (status.empty() && recv(channel, &request, 1, 0) == 1) {
                const BatchResult result = lab.batch();
                send(channel, &result, sizeof result, MSG_NOSIGNAL);
            }
            code = status.empty() ? 0 : 1;
        }
        return code;
    }

    pid_t pid_ = -1;
    int channel_ = -1;
    std::string status_;
};

void BM_TunnelRoundTrip(benchmark::State& state, Path path)
{
    // The library may call this function several times while it settles the iteration count; each
    // call builds a fresh lab, outside the measured time.
    LabProcess lab(path);
    if (!lab.status().empty()) {
        state.SkipWithError(lab.status().c_str());
        return;
    }
    std::int64_t replies = 0;
    std::int64_t sent = 0;
    for (auto _ : state) {
        const BatchResult result = lab.batch();
        if (!result.ok) {
            state.SkipWithError("a batch could not be sent");
            break;
        }
        // The child's own measurement in seconds, so 2,500,000 ns becomes 0.0025. The request over
        // the socket and the final silence stay out of it.
        state.SetIterationTime(static_cast<double>(result.nanoseconds) / 1e9);
        replies += result.replies;
        sent += batchSize;
    }
    // Only echoes that came back count as work: a full batch adds 64 items and 64 * 1280 = 81920
    // bytes, and missing ones show up under "lost".
    state.SetItemsProcessed(replies);
    state.SetBytesProcessed(replies * static_cast<std::int64_t>(packetSize));
    state.counters["lost"] = static_cast<double>(sent - replies);
}
BENCHMARK_CAPTURE(BM_TunnelRoundTrip, korvelCore, Path::core)->UseManualTime();
BENCHMARK_CAPTURE(BM_TunnelRoundTrip, wireguardGoClient, Path::wireguardGo)->UseManualTime();

} // namespace
