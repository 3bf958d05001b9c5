/*
 * Builds the remote end of a tunnel on one Linux machine out of network namespaces and child
 * processes. Internet is the outer namespace, with the gateway address, the endpoint addresses and
 * a name server; a FarSide adds a wireguard-go server whose encrypted UDP side stays there while
 * its interface moves into an inner namespace of its own. HTTP, optional HTTPS and UDP echo
 * servers listen in that inner namespace, so an answer from them shows that traffic came through
 * the tunnel. Internet::create has to succeed before FarSide::start. Most steps return an empty
 * string on success and otherwise the reason.
 */
#include "tools/world/FarSide.h"

#include "platform/crypto/Crypto.h"
#include "platform/json/Json.h"
#include "platform/text/Text.h"
#include "tests/platform/tunnelhost/NetnsSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

// Handed to posix_spawnp, so children inherit this process's environment, PATH included.
extern char** environ;

namespace korvel::world {

using korvel::testing::runProgram;

namespace {

using Clock = std::chrono::steady_clock;

// Gives the link's text, such as net:[4026531840], which is equal for two processes exactly when
// they share a network namespace. readlink adds no terminator, so the length comes from its
// result. Empty if the process is gone or the link cannot be read.
std::string namespaceOf(const std::string& process)
{
    char buffer[128];
    const auto n = ::readlink(("/proc/" + process + "/ns/net").c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string hostOf(const std::string& addressWithPrefix)
{
    return addressWithPrefix.substr(0, addressWithPrefix.find('/'));
}

// Takes dotted decimal only: no name is looked up, and text that inet_pton refuses leaves the
// address at 0.0.0.0.
sockaddr_in ipv4(const std::string& host, std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    return address;
}

// The Internet checksum over big-endian 16-bit words, with an odd last byte taken as the high half
// of a word. Bytes 08 00 00 00 00 01 add up to 0x0801, and the complement is 0xf7fe.
std::uint16_t checksum(const std::uint8_t* data, std::size_t size)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sum += (std::uint32_t(data[i]) << 8) | data[i + 1];
    if (size % 2)
        sum += std::uint32_t(data[size - 1]) << 8;
    // Folding can carry again, hence the loop: 0x1ffff becomes 0x10000 and then 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// Stops at zero because poll() takes a negative timeout as no limit at all; zero makes it look
// once and return.
int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// wireguard-go makes its control socket a moment before it serves it; a `wg` run in between gets no answer and
// falls back to a kernel interface this machine may lack. True once the socket answers a get request.
bool controlSocketAnswers(const std::string& path)
{
    sockaddr_un address{};
    // The path has to fit together with its terminating zero, which the memcpy below copies too.
    if (path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool answered = false;
    static constexpr char request[] = "get=1\n\n";
    // The size less one leaves out the literal's terminating zero. MSG_NOSIGNAL turns a peer that
    // has already closed into an error here instead of a SIGPIPE that would end the process.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request - 1)) {
        std::string reply;
        char buffer[512];
        pollfd wait{fd, POLLIN, 0};
        // The reply ends with an empty line and can arrive in pieces, so it is gathered until that
        // line shows up. Each piece may take a second; silence or a closed connection ends the
        // loop, and what came so far is judged.
        while (reply.find("\n\n") == std::string::npos && ::poll(&wait, 1, 1000) > 0) {
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
        answered = reply.find("errno=0\n") != std::string::npos;
    }
    ::close(fd);
    return answered;
}

} // namespace

// Returns the child's process id, which the caller has to reap, or -1 if the program could not be
// started. The argument pointers refer to the strings in argv, which must not be empty because its
// first entry names the program.
pid_t spawnLogged(const std::vector<std::string>& argv, const std::filesystem::path& log)
{
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in this order: stdout is opened on the log and stderr is then made a copy of
    // it. The other way round, stderr would go to the parent's old stdout.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Kills the child and waits for it, so no zombie stays behind. The pid becomes -1, which makes a
// second call do nothing. The guard matters: kill() takes 0 as the caller's process group and -1
// as every process it may signal.
void reap(pid_t& pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

// Gives the calling thread and the children it starts later an empty /run of their own, so control
// sockets made there stay out of the machine's. Call it before other threads or wireguard-go are
// started, as those already running keep the old view.
std::string privateRunDirectory()
{
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("unshare of the mount namespace: ") + std::strerror(errno);
    // The mounts are made private first; with shared propagation the tmpfs would also appear over
    // the /run of the rest of the machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
        return std::string("mount: ") + std::strerror(errno);
    ::mkdir("/run/wireguard", 0700);
    return {};
}

// The holder keeps the namespace alive; with it gone, the kernel can drop the namespace once
// nothing else uses it.
NetworkNamespace::~NetworkNamespace()
{
    reap(holder_);
}

std::string NetworkNamespace::create(const std::filesystem::path& log)
{
    // unshare replaces itself with sleep without forking, so this process id is the one inside the
    // new namespace. The sleep lasts 100000 seconds, nearly 28 hours.
    holder_ = spawnLogged({"unshare", "--net", "--", "sleep", "100000"}, log);
    if (holder_ < 0)
        return "cannot start the namespace holder";
    // The holder has its namespace once its namespace link differs from ours.
    const std::string own = namespaceOf("self");
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        const auto theirs = namespaceOf(std::to_string(holder_));
        if (!theirs.empty() && theirs != own)
            break;
        // The WNOHANG call notices a holder that has already ended, for instance because unshare
        // was refused, without waiting out the ten seconds.
        if (Clock::now() > deadline || ::waitpid(holder_, nullptr, WNOHANG) == holder_)
            return "the namespace holder did not get its namespace";
        ::usleep(2000);
    }
    std::string output;
    // A new namespace starts with its loopback down, and Internet::addAddress puts its addresses
    // on that interface.
    if (run({"ip", "link", "set", "lo", "up"}, &output) != 0)
        return "loopback: " + output;
    return {};
}

// Changes the network namespace and nothing else: the program still sees this process's files,
// among them the control sockets under /run.
int NetworkNamespace::run(const std::vector<std::string>& argv, std::string* output) const
{
    std::vector<std::string> command{"nsenter", "-t", std::to_string(holder_), "-n", "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    return runProgram(command, output);
}

pid_t NetworkNamespace::spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) const
{
    // nsenter enters a network namespace without forking, so the process id is the program's.
    std::vector<std::string> command{"nsenter", "-t", std::to_string(holder_), "-n", "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    return spawnLogged(command, log);
}

// setns moves the calling thread alone, and nothing here moves it back, so use a thread made for
// the purpose. Sockets belong to the namespace they were opened in; those opened before the call
// stay in the old one.
bool NetworkNamespace::enter() const
{
    const int fd = ::open(("/proc/" + std::to_string(holder_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
}

std::string Internet::create(const std::filesystem::path& folder)
{
    if (auto failed = space_.create(folder / "internet-holder.log"); !failed.empty())
        return failed;
    std::string output;
    // The link has to exist already, with its kvpeer0 end in the namespace of this process. Its
    // address is set after the move because changing namespace clears an interface's addresses and
    // takes it down.
    if (runProgram({"ip", "link", "set", "kvpeer0", "netns", std::to_string(space_.holder())}, &output) != 0)
        return "moving the gateway's end of the link: " + output;
    if (space_.run({"ip", "address", "add", "192.0.2.1/24", "dev", "kvpeer0"}, &output) != 0 ||
        space_.run({"ip", "link", "set", "kvpeer0", "up"}, &output) != 0)
        return "the gateway's address: " + output;
    return {};
}

// A /32 on the loopback makes the namespace accept packets for that address whichever interface
// they come in by. Adding an address a second time fails, so two far sides cannot share an
// endpoint address.
bool Internet::addAddress(const std::string& address) const
{
    return space_.run({"ip", "address", "add", address + "/32", "dev", "lo"}) == 0;
}

std::string Internet::startNameServer(const std::vector<std::string>& records, const std::filesystem::path& log)
{
    if (!addAddress("192.0.2.53"))
        return "the name server's address";
    return nameServer_.start("192.0.2.53", records, log,
                             {"nsenter", "-t", std::to_string(space_.holder()), "-n", "--"});
}

FarSide::FarSide(std::filesystem::path folder, const Internet& internet, Options options)
    : folder_(std::move(folder)), internet_(internet), options_(std::move(options))
{
}

FarSide::~FarSide()
{
    stop();
}

std::string FarSide::innerHost() const
{
    return hostOf(options_.innerAddress);
}

// A failure returns at once and leaves what already runs to stop(), which copes with a far side
// that came up only in part.
std::string FarSide::start()
{
    const std::string& name = options_.name;
    if (auto failed = inner_.create(folder_ / (name + "-holder.log")); !failed.empty())
        return failed;

    const crypto::X25519PrivateKey key;
    publicKey_ = text::base64Encode(key.publicKey().rawRepresentation());
    const auto keyFile = folder_ / (name + ".key");
    // The temporary stream is closed at the end of this statement, so the key is on file before wg
    // reads it.
    std::ofstream(keyFile) << text::base64Encode(key.rawRepresentation()) << "\n";
    ::chmod(keyFile.c_str(), 0600);

    std::string output;
    if (!internet_.addAddress(options_.endpointAddress))
        return "the endpoint address";
    // With -f wireguard-go stays in the foreground; otherwise it would put itself in the
    // background and wireguard_ would name a process that has ended. It starts in the Internet's
    // namespace, so its UDP socket is opened there.
    wireguard_ = internet_.space().spawn({"wireguard-go", "-f", name}, folder_ / (name + "-wireguard-go.log"));
    if (wireguard_ < 0)
        return "cannot start wireguard-go";
    const std::string socketPath = "/run/wireguard/" + name + ".sock";
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    struct stat st;
    while (::stat(socketPath.c_str(), &st) != 0 || !controlSocketAnswers(socketPath)) {
        if (Clock::now() > deadline || ::waitpid(wireguard_, nullptr, WNOHANG) == wireguard_)
            return "wireguard-go did not come up";
        ::usleep(2000);
    }
    // wg needs no nsenter: it reaches wireguard-go through the socket's path, which does not
    // depend on the network namespace. That is also why later wg calls still work after the
    // interface has moved.
    if (runProgram(
            {"wg", "set", name, "private-key", keyFile.string(), "listen-port", std::to_string(options_.listenPort)},
            &output) != 0)
        return "wg set: " + output;
    // The interface leaves for the inner namespace; wireguard-go keeps its descriptor and its UDP socket.
    if (internet_.space().run({"ip", "link", "set", name, "netns", std::to_string(inner_.holder())}, &output) != 0)
        return "moving the interface: " + output;
    // Only now, since an address given before the move would have been lost with it.
    if (runInside({"ip", "address", "add", options_.innerAddress, "dev", name}, &output) != 0 ||
        runInside({"ip", "link", "set", name, "up"}, &output) != 0)
        return "inner address: " + output;

    // The HTTP server and the echo listen inside.
    http_ = std::make_unique<httplib::Server>();
    if (!serveProbeInside(*http_, 80, httpThread_))
        return "the HTTP server could not listen inside";

    if (!options_.probeCertificatePem.empty() && !options_.probeKeyPem.empty())
        if (auto failed = startProbeOverTLS(); !failed.empty())
            return failed;

    // Made before the thread starts, because runEcho polls it from its first round.
    echoStop_ = ::eventfd(0, EFD_CLOEXEC);
    std::promise<int> echoSocket;
    auto echoFuture = echoSocket.get_future();
    echoThread_ = std::thread([this, &echoSocket] {
        int fd = -1;
        // A thread of its own, as enter() would otherwise take the caller of start() into the
        // inner namespace.
        if (inner_.enter()) {
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const auto address = ipv4(innerHost(), 7);
            if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                fd = -1;
            }
        }
        // Set on success and on failure, so the get() below always returns, and before runEcho,
        // which does not come back until stop().
        echoSocket.set_value(fd);
        if (fd >= 0)
            runEcho(fd);
    });
    if (echoFuture.get() < 0)
        return "the UDP echo could not listen inside";
    return {};
}

std::string FarSide::startProbeOverTLS()
{
    const auto certificate = folder_ / (options_.name + "-probe.crt");
    const auto key = folder_ / (options_.name + "-probe.key");
    std::ofstream(certificate) << options_.probeCertificatePem;
    std::ofstream(key) << options_.probeKeyPem;
    ::chmod(key.c_str(), 0600);
    // The server reads both files by path, so they are written first. A certificate or key it
    // cannot use shows up in is_valid() and not as an exception.
    https_ = std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str());
    if (!https_->is_valid())
        return "the probe's certificate was refused";
    return serveProbeInside(*https_, 443, httpsThread_) ? std::string() : "the HTTPS probe could not listen inside";
}

// Registers the handler, then binds and serves on a new thread inside the inner namespace. The
// promise carries the outcome of the bind back, so the caller learns of a failure while the thread
// goes on to serve. After a failure the thread has ended but still has to be joined, which stop()
// does.
bool FarSide::serveProbeInside(httplib::Server& server, int port, std::thread& thread)
{
    server.Get("/generate_204", [this](const httplib::Request&, httplib::Response& response) {
        // HTTP and HTTPS add to the same count.
        ++probeRequests_;
        response.status = 204;
    });
    std::promise<bool> bound;
    auto boundFuture = bound.get_future();
    thread = std::thread([this, &server, &bound, port] {
        if (!inner_.enter() || !server.bind_to_port(innerHost().c_str(), port)) {
            bound.set_value(false);
            return;
        }
        bound.set_value(true);
        server.listen_after_bind();
    });
    return boundFuture.get();
}

// Takes over the socket and closes it at the end. Waits without a limit for a datagram or for
// stop(), and sends each datagram back to where it came from.
void FarSide::runEcho(int fd)
{
    char buffer[2048];
    pollfd fds[2] = {{fd, POLLIN, 0}, {echoStop_, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0)
            continue;
        // Looked at before the datagram, so a steady stream of packets cannot hold up stop().
        if (fds[1].revents)
            break;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const auto n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        {
            // Noted before the reply goes out, so a client that has its echo can already find its
            // own source address in lastEchoSource().
            std::lock_guard lock(sourceMutex_);
            lastEchoSource_ = text;
        }
        ++echoed_;
        ::sendto(fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
    ::close(fd);
}

// Each part is cleared once it is stopped, so the destructor can run this again after an explicit
// call. The inner namespace is not touched here; it ends with inner_.
void FarSide::stop()
{
    if (http_) {
        http_->stop();
        if (httpThread_.joinable())
            httpThread_.join();
        http_.reset();
    }
    if (https_) {
        https_->stop();
        if (httpsThread_.joinable())
            httpsThread_.join();
        https_.reset();
    }
    if (echoThread_.joinable()) {
        const std::uint64_t one = 1;
        // A counter above zero makes the eventfd readable, which wakes the poll in runEcho. It is
        // closed only after the join, while no thread polls it any more.
        [[maybe_unused]] auto written = ::write(echoStop_, &one, sizeof one);
        echoThread_.join();
    }
    if (echoStop_ >= 0) {
        ::close(echoStop_);
        echoStop_ = -1;
    }
    reap(wireguard_);
}

// Blocks the endpoint with an nftables table named after this far side, so others stay reachable.
// Packets are dropped on arrival without an error message, so a client sees silence and not a
// refusal. Unblocking deletes the whole table and returns false if there is none.
bool FarSide::setReachable(bool reachable)
{
    const std::string table = "unreachable_" + options_.name;
    if (reachable)
        return internet_.space().run({"nft", "delete", "table", "ip", table}) == 0;
    // The order is fixed: a chain needs its table and a rule its chain.
    return internet_.space().run({"nft", "add", "table", "ip", table}) == 0 &&
           internet_.space().run(
               {"nft", "add", "chain", "ip", table, "in", "{ type filter hook prerouting priority -300; }"}) == 0 &&
           internet_.space().run(
               {"nft", "add", "rule", "ip", table, "in", "ip", "daddr", options_.endpointAddress, "drop"}) == 0;
}

void FarSide::replaceServer(ServerStandIn standIn)
{
    reap(wireguard_);
    standIn_ = std::move(standIn);
}

bool FarSide::allowClient(const std::string& publicKeyBase64, const std::string& allowedIp)
{
    if (standIn_)
        return standIn_->allow(publicKeyBase64, allowedIp);
    // Adds the peer if it is new; for a known one the list of allowed addresses is replaced, not
    // extended.
    return runProgram({"wg", "set", options_.name, "peer", publicKeyBase64, "allowed-ips", allowedIp}) == 0;
}

bool FarSide::removeClient(const std::string& publicKeyBase64)
{
    if (standIn_)
        return standIn_->remove(publicKeyBase64);
    return runProgram({"wg", "set", options_.name, "peer", publicKeyBase64, "remove"}) == 0;
}

// An empty list can mean no clients or a wg call that failed.
std::vector<std::string> FarSide::clients() const
{
    std::string output;
    std::vector<std::string> keys;
    if (runProgram({"wg", "show", options_.name, "peers"}, &output) != 0)
        return keys;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            keys.push_back(line);
    return keys;
}

// Both directions have to grow: from 100 received and 200 sent, 180 and 200 is not enough, 180 and
// 260 is. After the limit the latest reading is returned all the same, so the caller has to
// compare it.
FarSide::Transfer FarSide::transferPast(const Transfer& before, std::chrono::milliseconds limit) const
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const Transfer now = transfer();
        if ((now.received > before.received && now.sent > before.sent) || Clock::now() > deadline)
            return now;
        ::usleep(2000);
    }
}

// Adds up the peers, one line each with key, bytes received and bytes sent: 100 and 200 plus 50
// and 25 give 150 and 225. A removed peer takes its counters along, so the total can fall.
FarSide::Transfer FarSide::transfer() const
{
    std::string output;
    Transfer total;
    if (runProgram({"wg", "show", options_.name, "transfer"}, &output) != 0)
        return total;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string key;
        std::uint64_t received = 0, sent = 0;
        if (fields >> key >> received >> sent) {
            total.received += received;
            total.sent += sent;
        }
    }
    return total;
}

std::string FarSide::lastEchoSource() const
{
    // The echo thread writes this string; the copy that is returned is made while the lock is
    // held.
    std::lock_guard lock(sourceMutex_);
    return lastEchoSource_;
}

std::uint64_t FarSide::innerReceivedPackets() const
{
    std::string output;
    if (runInside({"ip", "-j", "-s", "link", "show", "dev", options_.name}, &output) != 0)
        return 0;
    try {
        const auto json = parseJson(output);
        // ip -j prints an array, here with the one interface asked for. Output of another shape
        // throws and ends as 0, the same as no packets.
        return json.at(0).at("stats64").at("rx").at("packets").get<std::uint64_t>();
    } catch (...) {
        return 0;
    }
}

int FarSide::runInside(const std::vector<std::string>& argv, std::string* output) const
{
    return inner_.run(argv, output);
}

// Sends one ICMP echo request from the caller's current network namespace and waits for the
// matching reply. The raw socket needs root or CAP_NET_RAW; without it the result is false, as for
// no answer.
bool pingOnce(const std::string& address, std::uint16_t sequence, int limitMs)
{
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        return false;
    // The low 16 bits of the process id: 70000 gives 4464.
    const std::uint16_t id = static_cast<std::uint16_t>(::getpid());
    std::uint8_t request[64] = {};
    request[0] = 8;
    request[4] = static_cast<std::uint8_t>(id >> 8), request[5] = static_cast<std::uint8_t>(id);
    request[6] = static_cast<std::uint8_t>(sequence >> 8), request[7] = static_cast<std::uint8_t>(sequence);
    for (std::size_t i = 8; i < sizeof request; ++i)
        request[i] = static_cast<std::uint8_t>(i);
    // Computed while bytes 2 and 3 are still zero, as the checksum covers its own field.
    const std::uint16_t sum = checksum(request, sizeof request);
    request[2] = static_cast<std::uint8_t>(sum >> 8), request[3] = static_cast<std::uint8_t>(sum);
    const auto to = ipv4(address, 0);
    bool answered = false;
    if (::sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(sizeof request)) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        std::uint8_t reply[2048];
        while (!answered) {
            pollfd wait{fd, POLLIN, 0};
            // The deadline is shared by all rounds, so unrelated ICMP packets cannot stretch the
            // wait.
            if (::poll(&wait, 1, remainingMs(deadline)) <= 0)
                break;
            const auto n = ::recv(fd, reply, sizeof reply, 0);
            // 28 is the shortest useful packet: 20 bytes of IP header, which a raw socket delivers
            // too, and 8 of ICMP.
            if (n < 28)
                continue;
            // The low four bits count 32-bit words: 0x45 gives 5, so 20 bytes. IP options make the
            // header longer, hence the second length check. Bytes 12 to 15 hold the source
            // address.
            const std::size_t header = static_cast<std::size_t>(reply[0] & 0x0f) * 4;
            if (static_cast<std::size_t>(n) < header + 8 || std::memcmp(&reply[12], &to.sin_addr, 4) != 0)
                continue;
            const std::uint8_t* icmp = reply + header;
            // Type 0 is an echo reply. The socket gets ICMP meant for other programs too, so the
            // identifier and the sequence number have to match as well.
            answered = icmp[0] == 0 && ((icmp[4] << 8) | icmp[5]) == id && ((icmp[6] << 8) | icmp[7]) == sequence;
        }
    }
    ::close(fd);
    return answered;
}

bool udpEchoOnce(const std::string& address, std::uint16_t port, const std::string& payload, int limitMs)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const auto to = ipv4(address, port);
    bool echoed = false;
    // connect on a UDP socket sends nothing; it fixes the peer, so datagrams from other addresses
    // are not delivered here.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, payload.data(), payload.size(), 0) == static_cast<ssize_t>(payload.size())) {
        pollfd wait{fd, POLLIN, 0};
        char reply[2048];
        if (::poll(&wait, 1, limitMs) > 0) {
            const auto n = ::recv(fd, reply, sizeof reply, 0);
            // Only the first datagram is judged. A refused port makes recv return -1, which does
            // not match the payload's size. A payload over 2048 bytes cannot match, as the reply
            // is cut to the buffer.
            echoed =
                n == static_cast<ssize_t>(payload.size()) && std::memcmp(reply, payload.data(), payload.size()) == 0;
        }
    }
    ::close(fd);
    return echoed;
}

} // namespace korvel::world
