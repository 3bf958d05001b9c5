// What a user gets through the tunnel, beside what the link gives without one (scripts/bench tunnel).
//
// The end-to-end world (the test's own user, network and mount namespaces): the far side is the project's own
// WireGuard core, korvel_bare_core_tun in the stand-in internet, its device in the exit's inner namespace where
// iperf3 serves. It takes one client at a time: it is started for each client's key, and since the core only
// ever talks to one endpoint it is given a stand-in one, which the internet's NAT maps to the client as it
// comes in. In each round, one after the other, the figures of
//   plain link    no tunnel: the veth to the stand-in internet, TCP with the tunnel's segment size
//   product       the installed tunnel host, connected by the application's controller as the product does it
//   bare core     the WireGuard core library driven from a TUN device by korvel_bare_core_tun, no product layer
//   wireguard-go  Debian's wireguard-go with its own interface
// each client with the tunnel address 10.66.12.34 and the MTU the product gives its device: iperf3 TCP up and
// down with one and four streams, ping round trips of 1280-byte packets with no other load, CPU seconds per GB
// of the client's and the far side's tunnel process (user and system time from /proc around each transfer), the
// processors the client's process kept busy in each transfer (that time over the transfer's wall time),
// datagrams dropped at full UDP receive buffers and at full TUN queues on both sides, what the write queue
// of each bare core refused, and TCP retransmits; round trips again during the four-stream download; and over
// a fixed transfer each way (KORVEL_TUNNEL_BENCH_TRACE_MB, default 64, one stream), with strace -c -f on the
// client's process, its system calls and futex calls per data packet (the bytes over the segment size; strace
// slows the process, so that transfer's speed is not a figure).
// Each figure is the median over the rounds (sums for drops and retransmits); ratios compare figures of this
// one run.
//
// KORVEL_TUNNEL_BENCH_RUNS (default 5) rounds of KORVEL_TUNNEL_BENCH_SECONDS (default 4) per transfer;
// KORVEL_TUNNEL_BENCH_IDLE_SECONDS (default 120, two of the lease watchdog's minute-long waits) the window over
// which the idle host's wake-ups are counted;
// KORVEL_TUNNEL_BENCH_PERF=<folder> records a perf profile of each client's process under the one-stream upload and
// download and the four-stream upload
// (perf runs inside the bench's user namespace, so the kernel must allow it: perf_event_paranoid of 1 or less;
// else record the process from outside with perf record -p);
// KORVEL_TUNNEL_BENCH_BASELINE=<folder> another build's korvel_bare_core_tun and KorvelWireGuardCore, run as a
// second bare-core client in each round, and KORVEL_TUNNEL_BENCH_FAR_SIDE (offloaded, plain, alternate,
// alternate-baseline) what the far side is, for a before and after in one run;
// KORVEL_TUNNEL_BENCH_MEMORY=<file> keeps the host's status and mappings right after its traffic.
//
// Each round also times the connect: from the controller's connect to "connected" for the product, split at
// what can be seen from outside it (the last service request before the tunnel's device, the device, the
// first probe at the exit), and beside it the hand-made floor: the bare core's and wireguard-go's process
// started, device addressed and routed with ip, one echo answered.
#include "bench/support/BenchSupport.h"
#include "bench/support/NamespaceReport.h"
#include "tests/e2e/EndToEndFixture.h"

#include <QTimer>

#include <net/if.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using korvel::bench::environmentNumber;
using korvel::bench::median;
using korvel::testing::readTextFile;
using korvel::testing::runProgram;

constexpr const char* farEndpoint = "139.162.100.25:51820";
constexpr const char* farEndpointHost = "139.162.100.25";
constexpr const char* tunnelRoute = "10.66.0.0/16";
// The plain link's far end: the stand-in internet's side of the veth, with an iperf3 of its own.
constexpr const char* plainHost = "192.0.2.1";
constexpr const char* plainPort = "5202";
// The endpoint the far side's core is given; the internet's NAT stands it in for the client of the moment.
constexpr const char* standInHost = "192.0.2.77";
constexpr const char* serverDevice = "kvsrv0";

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

// User and system time of a process in seconds; 0 once it is gone.
double cpuSeconds(pid_t pid)
{
    if (pid <= 0)
        return 0;
    const std::string stat = readTextFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 0; i <= 12 && fields >> field; ++i)
        if (i == 11 || i == 12)
            ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A counter of a /proc/net/snmp line ("Udp:", "RcvbufErrors") from its text.
long snmpCounter(const std::string& text, const std::string& section, const std::string& name)
{
    std::istringstream lines(text);
    std::string names, values;
    while (std::getline(lines, names)) {
        if (names.rfind(section, 0) != 0 || !std::getline(lines, values))
            continue;
        std::istringstream n(names), v(values);
        std::string key, value;
        while (n >> key && v >> value)
            if (key == name)
                return std::stol(value);
    }
    return 0;
}

// Packets a TUN device dropped because its reader's queue was full (its transmit drops), from `ip -s -o link`.
long tunQueueDrops(const std::string& ipOutputText)
{
    static const std::regex tx(R"(TX:[^\\]*\\\s+\d+\s+\d+\s+\d+\s+(\d+))");
    std::smatch match;
    return std::regex_search(ipOutputText, match, tx) ? std::stol(match[1].str()) : 0;
}

// One client's figures: throughput in Mbit/s and round trips in ms (medians over the rounds), CPU seconds per
// GB carried, and drops and retransmits summed over the rounds.
struct Samples {
    std::vector<double> up1, down1, up4, down4, p50, p99, loadedP99, peakMB;
    std::vector<double> upSyscalls, upFutex, downSyscalls, downFutex; // per data packet
    // Processors the client's process kept busy during each transfer: its CPU time over the transfer's wall time.
    std::vector<double> upProcessors1, downProcessors1, upProcessors4, downProcessors4;
    double clientCpu = 0, serverCpu = 0, gigabytes = 0;
    long clientUdpDrops = 0, serverUdpDrops = 0, clientTunDrops = 0, serverTunDrops = 0, retransmits = 0;
    long serverQueueDrops = 0, clientQueueDrops = 0;
    int failures = 0;
};
struct Figures {
    double up1 = 0, down1 = 0, up4 = 0, down4 = 0, up4Over1 = 0, down4Over1 = 0, p50 = 0, p99 = 0, loadedP99 = 0;
    double clientCpuPerGB = 0, serverCpuPerGB = 0;
    double upSyscalls = 0, upFutex = 0, downSyscalls = 0, downFutex = 0;
    double upProcessors1 = 0, downProcessors1 = 0, upProcessors4 = 0, downProcessors4 = 0;
    double clientUdpDrops = 0, serverUdpDrops = 0, clientTunDrops = 0, serverTunDrops = 0, retransmits = 0;
    double serverQueueDrops = 0, clientQueueDrops = 0, failures = 0;
};

// One connect, in milliseconds from its start.
struct ConnectTimes {
    std::vector<double> lastServiceRequest, device, firstProbe, connected;
    std::vector<double> bareFloor, goFloor;
};

// Counts interfaces: a new one is the tunnel's device.
int interfaceCount()
{
    struct if_nameindex* names = if_nameindex();
    int n = 0;
    for (auto* p = names; p && p->if_index != 0; ++p)
        ++n;
    if (names)
        if_freenameindex(names);
    return n;
}

Figures figuresOf(const Samples& s)
{
    const auto perGB = [&](double cpu) { return s.gigabytes > 0 ? cpu / s.gigabytes : 0.0; };
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    Figures f;
    f.up1 = median(s.up1);
    f.down1 = median(s.down1);
    f.up4 = median(s.up4);
    f.down4 = median(s.down4);
    f.up4Over1 = ratio(f.up4, f.up1);
    f.down4Over1 = ratio(f.down4, f.down1);
    f.p50 = median(s.p50);
    f.p99 = median(s.p99);
    f.loadedP99 = median(s.loadedP99);
    f.clientCpuPerGB = perGB(s.clientCpu);
    f.serverCpuPerGB = perGB(s.serverCpu);
    f.upSyscalls = median(s.upSyscalls);
    f.upFutex = median(s.upFutex);
    f.downSyscalls = median(s.downSyscalls);
    f.downFutex = median(s.downFutex);
    f.upProcessors1 = median(s.upProcessors1);
    f.downProcessors1 = median(s.downProcessors1);
    f.upProcessors4 = median(s.upProcessors4);
    f.downProcessors4 = median(s.downProcessors4);
    f.clientUdpDrops = static_cast<double>(s.clientUdpDrops);
    f.serverUdpDrops = static_cast<double>(s.serverUdpDrops);
    f.clientTunDrops = static_cast<double>(s.clientTunDrops);
    f.serverTunDrops = static_cast<double>(s.serverTunDrops);
    f.retransmits = static_cast<double>(s.retransmits);
    f.serverQueueDrops = static_cast<double>(s.serverQueueDrops);
    f.clientQueueDrops = static_cast<double>(s.clientQueueDrops);
    f.failures = static_cast<double>(s.failures);
    return f;
}

class TunnelBench : public EndToEndTest {
protected:
    ~TunnelBench() override
    {
        stopClientProcess();
        stopServer();
        for (const auto& file : {iperfPidFile, plainIperfPidFile}) {
            if (file.empty())
                continue;
            std::ifstream pidText(file);
            pid_t pid = 0;
            if (pidText >> pid && pid > 0)
                ::kill(pid, SIGTERM);
        }
    }

    // Runs a program to its end while the event loop keeps turning (the controller stays responsive); the exit
    // status, or -1 when it did not end within the limit.
    int runTurning(const std::vector<std::string>& argv, std::string* output, std::chrono::milliseconds limit)
    {
        const auto log = folder->path() / ("run-" + std::to_string(++programs) + ".log");
        pid_t pid = spawnLogged(argv, log);
        if (pid < 0)
            return -1;
        int status = 0;
        const bool ended = waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
        if (!ended)
            reap(pid);
        if (output)
            *output = readTextFile(log);
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const NetworkNamespace& internetSpace() const { return tokyo->internet().space(); }

    std::string startIperfServers()
    {
        iperfPidFile = (folder->path() / "iperf3.pid").string();
        plainIperfPidFile = (folder->path() / "iperf3-plain.pid").string();
        std::string output;
        if (tokyo->runInside({"iperf3", "-s", "-D", "-B", innerHost, "--pidfile", iperfPidFile}, &output) != 0)
            return "iperf3 server: " + output;
        if (internetSpace().run(
                {"iperf3", "-s", "-D", "-B", plainHost, "-p", plainPort, "--pidfile", plainIperfPidFile}, &output) != 0)
            return "plain iperf3 server: " + output;
        // Ready once they accept a connection.
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string plain;
            if (tokyo->runInside({"ss", "-Htln", "sport", "= :5201"}, &output) == 0 && !output.empty() &&
                internetSpace().run({"ss", "-Htln", "sport", std::string("= :") + plainPort}, &plain) == 0 &&
                !plain.empty())
                return {};
            ::usleep(20000);
        }
        return "the iperf3 servers did not listen";
    }

    // The far side: the bare core with the exit's key for one client, its device moved into the inner
    // namespace with the inner address. Its socket is connected to the stand-in endpoint; the NAT of the
    // internet maps what arrives for the exit's endpoint to it, from the stand-in, and so the way back.
    std::string startServer(const std::string& clientPublicKey)
    {
        std::lock_guard lock(serverLock);
        stopServerLocked();
        // A new stand-in port each time, so no mapping left from the last client can stand in the way.
        const int standInPort = 51821 + (++servers);
        std::string privateKey = readTextFile(tokyo->privateKeyFile());
        privateKey.erase(privateKey.find_last_not_of("\n") + 1);
        JsonValue configuration{
            {"runtimeLane", {{"selectedLane", "review_safe_standard"}}},
            {"reviewSafeBaseline",
             {{"endpoint", {{"host", standInHost}, {"port", standInPort}}},
              {"interface", {{"mtu", serverMtu}}},
              {"peer",
               {{"publicKey", clientPublicKey},
                {"allowedIps", JsonValue::array({std::string(clientAddress) + "/32"})},
                {"persistentKeepaliveSeconds", 0}}}}},
            {"localWireGuardIdentity", {{"privateKey", privateKey}, {"publicKey", tokyo->publicKeyBase64()}}}};
        const auto configurationFile = folder->path() / ("server-" + std::to_string(servers) + ".json");
        std::ofstream(configurationFile) << configuration.dump();
        std::string output;
        // The core's own packets to the stand-in go only as answers: a first one of its own would take the
        // mapping's place before the client's first datagram comes in.
        internetSpace().run({"nft", "delete", "table", "ip", "kvbench"});
        const std::string table = "table ip kvbench {\n"
                                  "  chain out { type filter hook output priority 0; ip daddr " +
                                  std::string(standInHost) + " ct direction original drop; }\n}\n";
        const auto tableFile = folder->path() / "kvbench-filter.nft";
        std::ofstream(tableFile) << table;
        if (internetSpace().run({"nft", "-f", tableFile.string()}, &output) != 0)
            return "nft: " + output;
        std::vector<std::string> argv{farSideBinary, farSideCore, configurationFile.string(), serverDevice};
        if (!farSideOffloads)
            argv.emplace_back("--no-offloads");
        serverLog = folder->path() / ("server-" + std::to_string(servers) + ".log");
        serverPid = internetSpace().spawn(argv, serverLog);
        std::string port;
        static const std::regex local(R"(:([0-9]+)\s+192\.0\.2\.77:)");
        const bool up = waitFor(
            [&] {
                std::smatch match;
                if (internetSpace().run(
                        {"ss", "-Hun", "dst", std::string(standInHost) + ":" + std::to_string(standInPort)}, &output) !=
                        0 ||
                    !std::regex_search(output, match, local))
                    return false;
                port = match[1].str();
                return internetSpace().run({"ip", "link", "show", serverDevice}) == 0;
            },
            10s);
        if (!up)
            return "the far side's core did not come up";
        const std::string nat = "table ip kvbench {\n"
                                "  chain pre { type nat hook prerouting priority -100; ip daddr " +
                                std::string(farEndpointHost) + " udp dport 51820 dnat to " + plainHost + ":" + port +
                                "; }\n"
                                "  chain in { type nat hook input priority 100; ip daddr " +
                                plainHost + " udp dport " + port + " snat to " + standInHost + ":" +
                                std::to_string(standInPort) + "; }\n}\n";
        const auto natFile = folder->path() / "kvbench-nat.nft";
        std::ofstream(natFile) << nat;
        if (internetSpace().run({"nft", "-f", natFile.string()}, &output) != 0)
            return "nft: " + output;
        if (internetSpace().run({"ip", "link", "set", serverDevice, "netns", std::to_string(tokyo->inner().holder())},
                                &output) != 0 ||
            tokyo->runInside({"ip", "address", "add", "10.66.0.1/16", "dev", serverDevice}, &output) != 0 ||
            tokyo->runInside({"ip", "link", "set", serverDevice, "mtu", std::to_string(serverMtu), "up"}, &output) != 0)
            return "the far side's device: " + output;
        return {};
    }

    void stopServerLocked()
    {
        if (serverPid > 0) {
            ::kill(serverPid, SIGTERM);
            int status = 0;
            while (::waitpid(serverPid, &status, 0) < 0 && errno == EINTR) {
            }
            serverPid = -1;
            // What it refused because its write queue was full, from the line it writes as it ends.
            static const std::regex drops("write queue drops ([0-9]+)");
            const std::string log = readTextFile(serverLog);
            std::smatch match;
            if (std::regex_search(log, match, drops))
                farQueueDrops += std::stol(match[1].str());
        }
    }
    void stopServer()
    {
        std::lock_guard lock(serverLock);
        stopServerLocked();
    }
    // Ends the far side and adds what its write queue refused since the last call to the client's samples.
    void endFarSide(Samples& samples)
    {
        std::lock_guard lock(serverLock);
        stopServerLocked();
        samples.serverQueueDrops += farQueueDrops - countedQueueDrops;
        countedQueueDrops = farQueueDrops;
    }
    pid_t currentServer()
    {
        std::lock_guard lock(serverLock);
        return serverPid;
    }

    // Megabits per second the receiving side counted, or nullopt when iperf3 failed; adds the bytes, the CPU
    // time of both tunnel processes and the retransmits to the samples.
    // `loaded`: pings of the client's round trip run beside the transfer, their p99 into the samples.
    std::optional<double> throughput(bool plain, int streams, bool download, Samples& samples,
                                     const std::string& perfName = {}, bool loaded = false)
    {
        const int seconds = environmentNumber("KORVEL_TUNNEL_BENCH_SECONDS", 4);
        std::vector<std::string> argv{
            "iperf3", "-c", plain ? plainHost : innerHost, "-t", std::to_string(seconds), "-O",
            "1",      "-P", std::to_string(streams),       "-J"};
        if (plain) {
            // The tunnel's inner segment size: its MTU less the IPv4 and TCP headers.
            argv.insert(argv.end(), {"-p", plainPort, "-M", std::to_string(serverMtu - 40)});
        }
        if (download)
            argv.push_back("-R");
        std::optional<pid_t> recorder;
        if (!perfName.empty())
            recorder = startProfile(perfName);
        const pid_t server = plain ? -1 : currentServer();
        const double clientBefore = cpuSeconds(profiledPid), serverBefore = cpuSeconds(server);
        const auto startedAt = std::chrono::steady_clock::now();
        const auto pingLog = folder->path() / "ping-loaded.log";
        // From the second on (iperf3 leaves the first out too), ending with the transfer.
        const pid_t pinger = loaded ? spawnLogged({"sh", "-c",
                                                   "sleep 1; exec ping -n -c " + std::to_string(50 * (seconds - 1)) +
                                                       " -i 0.02 -s 1252 -W 2 " + (plain ? plainHost : innerHost)},
                                                  pingLog)
                                    : -1;
        std::string output;
        const int status = runTurning(argv, &output, std::chrono::seconds(seconds + 30));
        const double clientAfter = cpuSeconds(profiledPid), serverAfter = cpuSeconds(server);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
        if (recorder)
            stopProfile(*recorder);
        if (pinger > 0) {
            int pingStatus = 0;
            while (::waitpid(pinger, &pingStatus, 0) < 0 && errno == EINTR) {
            }
            if (const auto times = roundTripsIn(readTextFile(pingLog)); !times.empty())
                samples.loadedP99.push_back(percentile(times, 0.99));
        }
        if (status != 0) {
            std::cerr << "iperf3 failed: " << output << "\n";
            samples.failures += 1;
            return std::nullopt;
        }
        // -J writes only the JSON document to stdout; the log also holds stderr, which is empty on success.
        const auto begin = output.find('{');
        const JsonValue report = parseJson(std::string_view(output).substr(begin == std::string::npos ? 0 : begin));
        const auto& end = report["end"];
        samples.gigabytes += end["sum_received"]["bytes"].get<double>() / 1e9;
        samples.clientCpu += clientAfter - clientBefore;
        samples.serverCpu += serverAfter - serverBefore;
        if (profiledPid > 0 && wall > 0) {
            auto& processors = streams == 1 ? (download ? samples.downProcessors1 : samples.upProcessors1)
                                            : (download ? samples.downProcessors4 : samples.upProcessors4);
            processors.push_back((clientAfter - clientBefore) / wall);
        }
        if (end["sum_sent"].contains("retransmits"))
            samples.retransmits += end["sum_sent"]["retransmits"].get<long>();
        return end["sum_received"]["bits_per_second"].get<double>() / 1e6;
    }

    // Round trips of 1280-byte IPv4 packets (1252 bytes of ICMP payload), one every 20 ms.
    std::vector<double> roundTrips(const std::string& target, int count)
    {
        std::string output;
        runTurning({"ping", "-n", "-c", std::to_string(count), "-i", "0.02", "-s", "1252", "-W", "2", target}, &output,
                   std::chrono::seconds(count / 10 + 30));
        return roundTripsIn(output);
    }
    static std::vector<double> roundTripsIn(const std::string& output)
    {
        std::vector<double> times;
        static const std::regex time("time=([0-9.]+) ms");
        for (std::sregex_iterator it(output.begin(), output.end(), time), end; it != end; ++it)
            times.push_back(std::stod((*it)[1].str()));
        return times;
    }

    // System calls and futex calls of the client's process (all its threads, strace -c -f) per data packet of a
    // fixed one-stream transfer; false when strace or iperf3 failed.
    bool traceSystemCalls(bool download, Samples& samples)
    {
        if (profiledPid <= 0)
            return false;
        const int megabytes = environmentNumber("KORVEL_TUNNEL_BENCH_TRACE_MB", 64);
        const auto counts = folder->path() / "strace-counts.txt";
        std::filesystem::remove(counts);
        const pid_t tracer =
            spawnLogged({"strace", "-c", "-f", "-q", "-o", counts.string(), "-p", std::to_string(profiledPid)},
                        folder->path() / "strace.log");
        if (tracer < 0)
            return false;
        // strace attaches to every thread before the transfer starts.
        waitFor([] { return false; }, 500ms);
        std::vector<std::string> argv{"iperf3", "-c", innerHost, "-n", std::to_string(megabytes) + "M", "-J"};
        if (download)
            argv.push_back("-R");
        std::string output;
        const int status = runTurning(argv, &output, 120s);
        ::kill(tracer, SIGINT);
        int traced = 0;
        while (::waitpid(tracer, &traced, 0) < 0 && errno == EINTR) {
        }
        if (status != 0)
            return false;
        const auto begin = output.find('{');
        const JsonValue report = parseJson(std::string_view(output).substr(begin == std::string::npos ? 0 : begin));
        const double bytes = report["end"]["sum_received"]["bytes"].get<double>();
        // A row of strace's table: % time, seconds, usecs/call, calls, [errors,] name.
        static const std::regex row(R"(^\s*[0-9.]+\s+[0-9.]+\s+[0-9]+\s+([0-9]+)\s+(?:[0-9]+\s+)?(\w+)\s*$)");
        double calls = 0, futex = 0;
        std::istringstream lines(readTextFile(counts));
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            if (!std::regex_match(line, match, row))
                continue;
            if (match[2].str() == "total")
                calls = std::stod(match[1].str());
            else if (match[2].str() == "futex")
                futex = std::stod(match[1].str());
        }
        const double packets = bytes / (serverMtu - 40);
        if (calls <= 0 || packets <= 0)
            return false;
        (download ? samples.downSyscalls : samples.upSyscalls).push_back(calls / packets);
        (download ? samples.downFutex : samples.upFutex).push_back(futex / packets);
        return true;
    }

    // Records the client's process (perf record -g) while iperf3 runs; empty when perf is not wanted.
    std::optional<pid_t> startProfile(const std::string& name)
    {
        const char* into = std::getenv("KORVEL_TUNNEL_BENCH_PERF");
        if (!into || profiledPid <= 0)
            return std::nullopt;
        std::filesystem::create_directories(into);
        const auto data = std::filesystem::path(into) / (name + ".data");
        return spawnLogged(
            {"perf", "record", "-g", "-F", "999", "-o", data.string(), "-p", std::to_string(profiledPid)},
            folder->path() / "perf.log");
    }

    static void stopProfile(pid_t recorder)
    {
        ::kill(recorder, SIGINT);
        int status = 0;
        while (::waitpid(recorder, &status, 0) < 0 && errno == EINTR) {
        }
    }

    struct DropCounters {
        long clientUdp = 0, serverUdp = 0, clientTun = 0, serverTun = 0;
    };
    DropCounters dropCounters(const std::string& clientDevice)
    {
        DropCounters counters;
        std::string output;
        counters.clientUdp = snmpCounter(readTextFile("/proc/net/snmp"), "Udp:", "RcvbufErrors");
        if (internetSpace().run({"cat", "/proc/net/snmp"}, &output) == 0)
            counters.serverUdp = snmpCounter(output, "Udp:", "RcvbufErrors");
        if (!clientDevice.empty() && runProgram({"ip", "-s", "-o", "link", "show", "dev", clientDevice}, &output) == 0)
            counters.clientTun = tunQueueDrops(output);
        if (!clientDevice.empty() &&
            tokyo->runInside({"ip", "-s", "-o", "link", "show", "dev", serverDevice}, &output) == 0)
            counters.serverTun = tunQueueDrops(output);
        return counters;
    }

    // One round of every figure for the client now carrying the traffic (none: the plain link); `name` labels
    // its profiles, taken in the first round.
    void measureRound(const std::string& name, const std::string& clientDevice, bool firstRound, Samples& samples)
    {
        const bool plain = clientDevice.empty();
        const bool profile = firstRound && !plain;
        const DropCounters before = dropCounters(clientDevice);
        if (auto v = throughput(plain, 1, false, samples, profile ? name + "-up" : std::string()))
            samples.up1.push_back(*v);
        if (auto v = throughput(plain, 1, true, samples, profile ? name + "-down" : std::string()))
            samples.down1.push_back(*v);
        if (auto v = throughput(plain, 4, false, samples, profile ? name + "-up4" : std::string()))
            samples.up4.push_back(*v);
        if (auto v = throughput(plain, 4, true, samples, {}, true))
            samples.down4.push_back(*v);
        const DropCounters after = dropCounters(clientDevice);
        samples.clientUdpDrops += after.clientUdp - before.clientUdp;
        samples.serverUdpDrops += after.serverUdp - before.serverUdp;
        samples.clientTunDrops += after.clientTun - before.clientTun;
        samples.serverTunDrops += after.serverTun - before.serverTun;
        const auto times = roundTrips(plain ? plainHost : innerHost, 100);
        if (!times.empty()) {
            samples.p50.push_back(percentile(times, 0.5));
            samples.p99.push_back(percentile(times, 0.99));
        }
        if (!plain && (!traceSystemCalls(false, samples) || !traceSystemCalls(true, samples)))
            std::cerr << name << ": no system call counts (strace)\n";
        std::cerr << name << " round: up " << (samples.up1.empty() ? 0 : samples.up1.back()) << " down "
                  << (samples.down1.empty() ? 0 : samples.down1.back()) << " Mbit/s\n";
    }

    // The interface the tunnel address is routed through, and its MTU.
    static std::string tunnelDevice()
    {
        static const std::regex device("dev ([^ ]+)");
        const auto route = routeTo(innerHost);
        std::smatch match;
        return std::regex_search(route, match, device) ? match[1].str() : std::string();
    }

    // From ip: /sys shows the namespace the bench started in, not this one.
    static int mtuOf(const std::string& device)
    {
        std::string output;
        static const std::regex mtu(" mtu ([0-9]+)");
        std::smatch match;
        if (runProgram({"ip", "-o", "link", "show", "dev", device}, &output) != 0 ||
            !std::regex_search(output, match, mtu))
            return 0;
        return std::stoi(match[1].str());
    }

    // A fresh WireGuard key pair from wg, base64 both.
    std::pair<std::string, std::string> keyPair()
    {
        std::string privateKey, publicKey;
        runProgram({"wg", "genkey"}, &privateKey);
        privateKey.erase(privateKey.find_last_not_of("\n") + 1);
        const auto file = folder->path() / ("key-" + std::to_string(++programs));
        std::ofstream(file) << privateKey << "\n";
        runProgram({"sh", "-c", "wg pubkey < " + file.string()}, &publicKey);
        publicKey.erase(publicKey.find_last_not_of("\n") + 1);
        return {privateKey, publicKey};
    }

    // Address, MTU, link and the route of the far side's network for a client's own device.
    static bool configureDevice(const std::string& device, int mtu)
    {
        return runProgram({"ip", "address", "add", std::string(clientAddress) + "/32", "dev", device}) == 0 &&
               runProgram({"ip", "link", "set", device, "mtu", std::to_string(mtu), "up"}) == 0 &&
               runProgram({"ip", "route", "add", tunnelRoute, "dev", device}) == 0;
    }

    // Waits until the first echo through the new client comes back (it also makes the handshake).
    bool tunnelAnswers()
    {
        for (int attempt = 0; attempt < 20; ++attempt)
            if (pingOnce(innerHost, static_cast<std::uint16_t>(attempt + 1), 1000))
                return true;
        return false;
    }

    bool waitForFile(const std::string& path)
    {
        return waitFor([&] { return std::filesystem::exists(path); }, 10s);
    }

    std::string startWireGuardGoClient(int mtu)
    {
        const auto [privateKey, publicKey] = keyPair();
        const auto keyFile = folder->path() / "wireguard-go-client.key";
        std::ofstream(keyFile) << privateKey << "\n";
        if (!tokyo->allowClient(publicKey, std::string(clientAddress) + "/32"))
            return "far side refused the wireguard-go client";
        clientKey = publicKey;
        clientPid = spawnLogged({"wireguard-go", "-f", "kvwgclient0"}, folder->path() / "wireguard-go-client.log");
        if (clientPid < 0 || !waitForFile("/run/wireguard/kvwgclient0.sock"))
            return "wireguard-go client did not come up";
        if (runProgram({"wg", "set", "kvwgclient0", "private-key", keyFile.string(), "peer", tokyo->publicKeyBase64(),
                        "endpoint", farEndpoint, "allowed-ips", tunnelRoute}) != 0 ||
            !configureDevice("kvwgclient0", mtu))
            return "wireguard-go client configuration";
        return tunnelAnswers() ? std::string() : "no echo through the wireguard-go client";
    }

    // `binary` and `core`: korvel_bare_core_tun and the core library it drives.
    std::string startBareCore(int mtu, const std::string& binary = KORVEL_BARE_CORE_TUN,
                              const std::string& core = KORVEL_WG_RELEASE_CORE)
    {
        const auto [privateKey, publicKey] = keyPair();
        const std::string endpointHost = std::string(farEndpoint).substr(0, std::string(farEndpoint).find(':'));
        JsonValue configuration{{"runtimeLane", {{"selectedLane", "review_safe_standard"}}},
                                {"reviewSafeBaseline",
                                 {{"endpoint", {{"host", endpointHost}, {"port", 51820}}},
                                  {"interface", {{"mtu", mtu}}},
                                  {"peer",
                                   {{"publicKey", tokyo->publicKeyBase64()},
                                    {"allowedIps", JsonValue::array({tunnelRoute})},
                                    {"persistentKeepaliveSeconds", 0}}}}},
                                {"localWireGuardIdentity", {{"privateKey", privateKey}, {"publicKey", publicKey}}}};
        const auto configurationFile = folder->path() / "bare-core.json";
        std::ofstream(configurationFile) << configuration.dump();
        if (!tokyo->allowClient(publicKey, std::string(clientAddress) + "/32"))
            return "far side refused the bare core";
        clientKey = publicKey;
        clientPid =
            spawnLogged({binary, core, configurationFile.string(), "kvbare0"}, folder->path() / "bare-core.log");
        if (clientPid < 0 || !waitFor([] { return mtuOf("kvbare0") > 0; }, 10s))
            return "the bare core did not open its device: " + readTextFile(folder->path() / "bare-core.log");
        if (!configureDevice("kvbare0", mtu))
            return "bare core device configuration";
        return tunnelAnswers() ? std::string() : "no echo through the bare core";
    }

    // Ends the client; answers what a bare core's write queue refused (from the line it writes as it ends).
    long stopClientProcess()
    {
        long queueDrops = 0;
        if (clientPid > 0) {
            ::kill(clientPid, SIGTERM);
            int status = 0;
            while (::waitpid(clientPid, &status, 0) < 0 && errno == EINTR) {
            }
            clientPid = -1;
            static const std::regex drops("write queue drops ([0-9]+)");
            const std::string log = readTextFile(folder->path() / "bare-core.log");
            std::smatch match;
            if (std::regex_search(log, match, drops))
                queueDrops = std::stol(match[1].str());
        }
        if (!clientKey.empty() && tokyo) {
            tokyo->removeClient(clientKey);
            clientKey.clear();
        }
        return queueDrops;
    }

    std::string iperfPidFile, plainIperfPidFile;
    pid_t clientPid = -1;
    pid_t profiledPid = -1;
    std::string clientKey;
    int programs = 0;
    std::mutex serverLock;
    pid_t serverPid = -1;
    int servers = 0;
    int serverMtu = 1380;
    // Whether the far side opens its device with the offloads (else one packet per read and write).
    bool farSideOffloads = true;
    std::string farSideBinary = KORVEL_BARE_CORE_TUN, farSideCore = KORVEL_WG_RELEASE_CORE;
    std::filesystem::path serverLog;
    long farQueueDrops = 0; // summed over the far sides stopped so far
    long countedQueueDrops = 0;
};

// The report goes to the file the outer process named: the copy inside the namespace has its output captured.
FILE* reportFile()
{
    static FILE* file = [] {
        const char* path = std::getenv("KORVEL_TUNNEL_BENCH_REPORT");
        FILE* opened = path ? std::fopen(path, "w") : nullptr;
        return opened ? opened : stdout;
    }();
    return file;
}

void printReport(const Figures& plain, const Figures& product, const Figures& bare, const Figures& go, int mtu,
                 int rounds, const char* farSide)
{
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::fprintf(reportFile(),
                 "\nTunnel benchmark: median of %d alternating rounds of %d s transfers; MTU %d; ping 100 x 1280 "
                 "bytes per round; far side: the bare core, %s\n",
                 rounds, environmentNumber("KORVEL_TUNNEL_BENCH_SECONDS", 4), mtu, farSide);
    std::fprintf(reportFile(), "%-30s %10s %10s %10s %12s %13s %13s %10s  %s\n", "", "plain link", "product",
                 "bare core", "wireguard-go", "product/plain", "product/wg-go", "bare/plain", "aim");
    struct Row {
        const char* name;
        double Figures::*field;
        const char* aim;
        bool ratios;
    };
    const Row rows[] = {
        {"TCP up, 1 stream (Mbit/s)", &Figures::up1, ">= 0.6 plain", true},
        {"TCP down, 1 stream", &Figures::down1, ">= 0.6 plain", true},
        {"TCP up, 4 streams", &Figures::up4, "", true},
        {"TCP down, 4 streams", &Figures::down4, "", true},
        {"up, 4 streams / 1 stream", &Figures::up4Over1, ">= 1.6", false},
        {"down, 4 streams / 1 stream", &Figures::down4Over1, ">= 1.6", false},
        {"processors, client, up 1", &Figures::upProcessors1, "", false},
        {"processors, client, down 1", &Figures::downProcessors1, "", false},
        {"processors, client, up 4", &Figures::upProcessors4, "", false},
        {"processors, client, down 4", &Figures::downProcessors4, "", false},
        {"ping p50 (ms)", &Figures::p50, "", true},
        {"ping p99 (ms)", &Figures::p99, "", true},
        {"ping p99, 4-stream download", &Figures::loadedP99, "<= bare core", true},
        {"CPU s/GB, client process", &Figures::clientCpuPerGB, "product <= 2.0", false},
        {"CPU s/GB, far side's core", &Figures::serverCpuPerGB, "", false},
        {"syscalls/packet, client, up", &Figures::upSyscalls, "", false},
        {"syscalls/packet, client, down", &Figures::downSyscalls, "", false},
        {"futex/packet, client, up", &Figures::upFutex, "", false},
        {"futex/packet, client, down", &Figures::downFutex, "", false},
        {"UDP buffer drops, client", &Figures::clientUdpDrops, "0", false},
        {"UDP buffer drops, far side", &Figures::serverUdpDrops, "", false},
        {"TUN queue drops, client", &Figures::clientTunDrops, "", false},
        {"TUN queue drops, far side", &Figures::serverTunDrops, "", false},
        {"write queue drops, client", &Figures::clientQueueDrops, "0 (bare cores only)", false},
        {"write queue drops, far side", &Figures::serverQueueDrops, "", false},
        {"TCP retransmits (sum)", &Figures::retransmits, "", false},
        {"failed transfers", &Figures::failures, "0", false},
    };
    for (const auto& row : rows) {
        std::fprintf(reportFile(), "%-30s %10.2f %10.2f %10.2f %12.2f", row.name, plain.*row.field, product.*row.field,
                     bare.*row.field, go.*row.field);
        if (row.ratios)
            std::fprintf(reportFile(), " %13.2f %13.2f %10.2f", ratio(product.*row.field, plain.*row.field),
                         ratio(product.*row.field, go.*row.field), ratio(bare.*row.field, plain.*row.field));
        else
            std::fprintf(reportFile(), " %13s %13.2f %10s", "", ratio(product.*row.field, go.*row.field), "");
        std::fprintf(reportFile(), "  %s\n", row.aim);
    }
}

TEST_F(TunnelBench, ProductAgainstThePlainLinkTheBareCoreAndWireGuardGo)
{
    testing::TemporaryDirectory reportFolder("korvel-tunnel-report");
    const auto role = korvel::bench::enterNamespaceWithReport("KORVEL_TUNNEL_BENCH_REPORT", reportFolder.path());
    if (role == testing::NamespaceRole::unavailable)
        GTEST_SKIP() << "the kernel refuses a user and network namespace here";
    if (role == testing::NamespaceRole::parentPassed)
        return;
    ASSERT_NO_FATAL_FAILURE(buildWorld());
    const auto server = startIperfServers();
    ASSERT_TRUE(server.empty()) << server;

    // From here on the far side is the bare core, started for whichever client the service lets in.
    std::string serverFailure;
    tokyo->replaceServer({[this, &serverFailure](const std::string& key, const std::string&) {
                              serverFailure = startServer(key);
                              if (!serverFailure.empty())
                                  std::cerr << "far side: " << serverFailure << "\n";
                              return serverFailure.empty();
                          },
                          [this](const std::string&) {
                              stopServer();
                              return true;
                          }});

    const int runs = environmentNumber("KORVEL_TUNNEL_BENCH_RUNS", 5);
    // KORVEL_TUNNEL_BENCH_FAR_SIDE: "offloaded" (the default), "plain", "alternate" (offloaded in even
    // rounds, plain in odd ones, each with figures of its own) or "alternate-baseline" (this tree's in even
    // rounds, the baseline's, offloaded, in odd ones).
    const char* farSideChoice = std::getenv("KORVEL_TUNNEL_BENCH_FAR_SIDE");
    const std::string farSide = farSideChoice ? farSideChoice : "offloaded";
    ASSERT_TRUE(farSide == "offloaded" || farSide == "plain" || farSide == "alternate" ||
                farSide == "alternate-baseline")
        << farSide;
    const char* farSideNames[2] = {"its device offloaded", farSide == "alternate-baseline"
                                                               ? "the baseline's, its device offloaded"
                                                               : "its device plain (one packet per read and write)"};
    // Indexed by the far side's kind: 0 offloaded, 1 plain.
    Samples plainKinds[2], productKinds[2], bareKinds[2], goKinds[2];
    // KORVEL_TUNNEL_BENCH_BASELINE=<folder>: another korvel_bare_core_tun and KorvelWireGuardCore (say, of the
    // tree before a change), run as a client in each round right after the bare core, for a before and after.
    const char* baselineFolder = std::getenv("KORVEL_TUNNEL_BENCH_BASELINE");
    const std::string baseline = baselineFolder ? baselineFolder : "";
    ASSERT_TRUE(farSide != "alternate-baseline" || !baseline.empty()) << "alternate-baseline needs the baseline";
    Samples baselineBare[2];
    int roundsOf[2] = {0, 0};
    int mtu = 0;
    double hostPeakMB = 0, hostAnonMB = 0, hostFileMB = 0, hostWakeups = 0;
    std::vector<std::pair<std::string, long>> hostMappings;
    const int idleSeconds = environmentNumber("KORVEL_TUNNEL_BENCH_IDLE_SECONDS", 120);
    ConnectTimes connects;
    for (int round = 0; round < runs; ++round) {
        const bool alternating = farSide == "alternate" || farSide == "alternate-baseline";
        const int kind = alternating ? round % 2 : farSide == "plain" ? 1 : 0;
        farSideOffloads = kind == 0 || farSide == "alternate-baseline";
        const bool baselineFarSide = kind == 1 && farSide == "alternate-baseline";
        farSideBinary = baselineFarSide ? baseline + "/korvel_bare_core_tun" : KORVEL_BARE_CORE_TUN;
        farSideCore = baselineFarSide ? baseline + "/KorvelWireGuardCore" : KORVEL_WG_RELEASE_CORE;
        roundsOf[kind] += 1;
        const bool first = round == 0, last = round + 1 == runs;
        Samples &plain = plainKinds[kind], &product = productKinds[kind], &bare = bareKinds[kind], &go = goKinds[kind];
        {
            // Sampled on the event loop every millisecond while the controller connects.
            const auto start = std::chrono::steady_clock::now();
            const auto since = [&] {
                return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            };
            const int interfaces = interfaceCount();
            const int probes = tokyo->probeRequests();
            std::size_t requests = api->requestCount();
            double lastRequest = 0, device = -1, probe = -1;
            QTimer sampler;
            sampler.setTimerType(Qt::PreciseTimer);
            QObject::connect(&sampler, &QTimer::timeout, [&] {
                if (device < 0 && api->requestCount() != requests) {
                    requests = api->requestCount();
                    lastRequest = since();
                }
                if (device < 0 && interfaceCount() > interfaces)
                    device = since();
                if (probe < 0 && tokyo->probeRequests() > probes)
                    probe = since();
            });
            sampler.start(1);
            ASSERT_NO_FATAL_FAILURE(connectAndWait()) << serverFailure;
            const double connected = since();
            sampler.stop();
            connects.lastServiceRequest.push_back(lastRequest);
            connects.device.push_back(device);
            connects.firstProbe.push_back(probe);
            connects.connected.push_back(connected);
        }
        const auto device = tunnelDevice();
        mtu = mtuOf(device);
        ASSERT_GT(mtu, 0) << "no tunnel device: " << routeTo(innerHost);
        // The far side's device and the plain link's segments follow the product's MTU from here on.
        serverMtu = mtu;
        profiledPid = host->pid();
        measureRound("product", device, first, product);
        if (last) {
            hostPeakMB = static_cast<double>(bench::residentKilobytes(std::to_string(host->pid()), "VmHWM:")) / 1024;
            // What the resident set is made of: the process's own memory, and the pages of its binary and the
            // shared libraries (Qt, ICU, the C++ library), which every Qt process on the machine maps alike.
            hostAnonMB = static_cast<double>(bench::residentKilobytes(std::to_string(host->pid()), "RssAnon:")) / 1024;
            hostFileMB = static_cast<double>(bench::residentKilobytes(std::to_string(host->pid()), "RssFile:")) / 1024;
            hostMappings = bench::residentByMapping(std::to_string(host->pid()));
            // Where the host's memory is, for a look: its mappings and status right after the traffic.
            if (const char* memory = std::getenv("KORVEL_TUNNEL_BENCH_MEMORY")) {
                const std::string proc = "/proc/" + std::to_string(host->pid());
                std::ofstream(memory) << readTextFile(proc + "/status") << readTextFile(proc + "/smaps");
            }
            // Connected and idle: every wake-up of the host's threads over the window.
            waitFor([] { return false; }, 1s);
            bench::ContextSwitchWindow hostSwitches(host->pid());
            for (int step = 0; step < idleSeconds * 10; ++step) {
                waitFor([] { return false; }, 100ms);
                hostSwitches.sample();
            }
            hostWakeups = static_cast<double>(hostSwitches.total()) / idleSeconds;
        }
        ASSERT_NO_FATAL_FAILURE(disconnectAndWait());
        endFarSide(product);

        profiledPid = -1;
        measureRound("plain link", "", first, plain);

        // The baseline, when there is one, goes first in every other round, so neither build always follows the
        // other.
        const auto baselineRound = [&] {
            const auto started =
                startBareCore(mtu, baseline + "/korvel_bare_core_tun", baseline + "/KorvelWireGuardCore");
            ASSERT_TRUE(started.empty()) << "baseline: " << started;
            profiledPid = clientPid;
            measureRound("bare core (baseline)", "kvbare0", first, baselineBare[kind]);
            baselineBare[kind].peakMB.push_back(
                static_cast<double>(bench::residentKilobytes(std::to_string(clientPid), "VmHWM:")) / 1024);
            baselineBare[kind].clientQueueDrops += stopClientProcess();
            endFarSide(baselineBare[kind]);
        };
        if (!baseline.empty() && round % 2 == 1) {
            ASSERT_NO_FATAL_FAILURE(baselineRound());
        }
        auto floorStart = std::chrono::steady_clock::now();
        auto started = startBareCore(mtu);
        connects.bareFloor.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - floorStart).count());
        ASSERT_TRUE(started.empty()) << started;
        profiledPid = clientPid;
        measureRound("bare core", "kvbare0", first, bare);
        bare.peakMB.push_back(static_cast<double>(bench::residentKilobytes(std::to_string(clientPid), "VmHWM:")) /
                              1024);
        bare.clientQueueDrops += stopClientProcess();
        endFarSide(bare);
        if (!baseline.empty() && round % 2 == 0) {
            ASSERT_NO_FATAL_FAILURE(baselineRound());
        }

        floorStart = std::chrono::steady_clock::now();
        started = startWireGuardGoClient(mtu);
        connects.goFloor.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - floorStart).count());
        ASSERT_TRUE(started.empty()) << started;
        profiledPid = clientPid;
        measureRound("wireguard-go", "kvwgclient0", first, go);
        stopClientProcess();
        endFarSide(go);
    }

    for (int kind = 0; kind < 2; ++kind)
        if (roundsOf[kind] > 0)
            printReport(figuresOf(plainKinds[kind]), figuresOf(productKinds[kind]), figuresOf(bareKinds[kind]),
                        figuresOf(goKinds[kind]), mtu, roundsOf[kind], farSideNames[kind]);
    for (int kind = 0; kind < 2 && !baseline.empty(); ++kind) {
        if (roundsOf[kind] == 0)
            continue;
        const Figures now = figuresOf(bareKinds[kind]), before = figuresOf(baselineBare[kind]);
        const double peakNow = median(bareKinds[kind].peakMB), peakBefore = median(baselineBare[kind].peakMB);
        std::fprintf(reportFile(),
                     "\nBare core client against the baseline (%s), far side %s, rounds alternating:\n"
                     "%-26s %10s %10s %8s\n",
                     baseline.c_str(), farSideNames[kind], "", "this tree", "baseline", "ratio");
        const auto row = [&](const char* name, double a, double b) {
            std::fprintf(reportFile(), "%-26s %10.2f %10.2f %8.2f\n", name, a, b, b > 0 ? a / b : 0.0);
        };
        row("TCP up, 1 stream", now.up1, before.up1);
        row("TCP down, 1 stream", now.down1, before.down1);
        row("TCP up, 4 streams", now.up4, before.up4);
        row("TCP down, 4 streams", now.down4, before.down4);
        row("up, 4 streams / 1", now.up4Over1, before.up4Over1);
        row("down, 4 streams / 1", now.down4Over1, before.down4Over1);
        row("processors, up 1", now.upProcessors1, before.upProcessors1);
        row("processors, down 1", now.downProcessors1, before.downProcessors1);
        row("processors, up 4", now.upProcessors4, before.upProcessors4);
        row("processors, down 4", now.downProcessors4, before.downProcessors4);
        row("ping p99 (ms)", now.p99, before.p99);
        row("ping p99, 4-stream down", now.loadedP99, before.loadedP99);
        row("CPU s/GB, client", now.clientCpuPerGB, before.clientCpuPerGB);
        row("syscalls/packet, up", now.upSyscalls, before.upSyscalls);
        row("syscalls/packet, down", now.downSyscalls, before.downSyscalls);
        row("futex/packet, up", now.upFutex, before.upFutex);
        row("futex/packet, down", now.downFutex, before.downFutex);
        row("write queue drops, client", now.clientQueueDrops, before.clientQueueDrops);
        row("UDP buffer drops, client", now.clientUdpDrops, before.clientUdpDrops);
        row("peak resident MB", peakNow, peakBefore);
        row("TCP retransmits (sum)", now.retransmits, before.retransmits);
    }
    std::fprintf(reportFile(),
                 "tunnel host: peak resident memory under traffic %.1f MB (aim <= 20 MB); after it %.1f MB its own "
                 "(heap, stacks) and %.1f MB mapped from its binary and shared libraries\n"
                 "tunnel host: wake-ups/s connected and idle over %d s: %.2f (aim: keepalive and schedules only)\n",
                 hostPeakMB, hostAnonMB, hostFileMB, idleSeconds, hostWakeups);
    // By mapping: the binary, each library of 0.2 MB or more, the heap and the anonymous mappings (thread stacks,
    // the other threads' malloc arenas); the rest summed.
    std::fprintf(reportFile(), "tunnel host: resident after it by mapping (MB):");
    long rest = 0;
    for (const auto& [name, kilobytes] : hostMappings) {
        if (kilobytes < 205) {
            rest += kilobytes;
            continue;
        }
        std::fprintf(reportFile(), " %s %.1f,", name.c_str(), static_cast<double>(kilobytes) / 1024);
    }
    std::fprintf(reportFile(), " the rest %.1f\n", static_cast<double>(rest) / 1024);

    const double total = median(connects.connected), bareFloor = median(connects.bareFloor);
    const double service = median(connects.lastServiceRequest);
    std::fprintf(reportFile(),
                 "\nConnect to \"connected\": median of %d alternating rounds (ms)\n"
                 "  product: %.0f in all; last service request seen at %.0f, tunnel device at %.0f, first probe at "
                 "the exit at %.0f\n"
                 "  floor, bare core + ip + one echo: %.0f; wireguard-go + ip + one echo: %.0f\n"
                 "  product / bare-core floor: %.2f; product / (floor + the product's time to its last service "
                 "request): %.2f (aim <= 1.2)\n",
                 runs, total, service, median(connects.device), median(connects.firstProbe), bareFloor,
                 median(connects.goFloor), bareFloor > 0 ? total / bareFloor : 0.0,
                 bareFloor + service > 0 ? total / (bareFloor + service) : 0.0);
    std::fprintf(reportFile(), "  each round (connected, device, probe | bare floor, wg-go floor):");
    for (std::size_t i = 0; i < connects.connected.size(); ++i)
        std::fprintf(reportFile(), " [%.0f %.0f %.0f | %.0f %.0f]", connects.connected[i], connects.device[i],
                     connects.firstProbe[i], connects.bareFloor[i], connects.goFloor[i]);
    std::fprintf(reportFile(), "\n");
    std::fflush(reportFile());
}

} // namespace
} // namespace korvel::e2e
