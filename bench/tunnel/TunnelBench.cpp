// What a user gets through the tunnel, beside what they would get otherwise (scripts/bench tunnel).
//
// The end-to-end world (the test's own user, network and mount namespaces): a wireguard-go server out in the
// stand-in internet behind the kvphys0 veth, its interface in an inner namespace where iperf3 serves. Three
// clients reach it in turn from the machine's namespace, each with the tunnel address 10.66.12.34 and the MTU the
// product gives its device:
//   product       the installed tunnel host, connected by the application's controller as the product does it
//   wireguard-go  Debian's wireguard-go with its own interface
//   bare core     the WireGuard core library driven from a TUN device by korvel_bare_core_tun, no product layer
// For each: iperf3 TCP up and down with one and four streams, and ping round trips of 1280-byte packets with no
// other load. Each figure is the median of several runs; the ratios compare figures of this one run.
//
// KORVEL_TUNNEL_BENCH_RUNS (default 5) and KORVEL_TUNNEL_BENCH_SECONDS (default 4) set the size of a run,
// KORVEL_TUNNEL_BENCH_IDLE_SECONDS (default 120, two of the lease watchdog's minute-long waits) the window over
// which the idle host's wake-ups are counted;
// KORVEL_TUNNEL_BENCH_PERF=<folder> records a perf profile of each client's process under upload and download;
// KORVEL_TUNNEL_BENCH_MEMORY=<file> keeps the host's status and mappings right after its traffic.
#include "bench/support/BenchSupport.h"
#include "tests/e2e/EndToEndFixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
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
constexpr const char* tunnelRoute = "10.66.0.0/16";

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

// One client's figures: throughput in Mbit/s and round trips in ms, each the median over the runs.
struct Figures {
    double up1 = 0, down1 = 0, up4 = 0, down4 = 0;
    double p50 = 0, p99 = 0;
};

class TunnelBench : public EndToEndTest {
protected:
    ~TunnelBench() override
    {
        stopClientProcess();
        if (!iperfPidFile.empty()) {
            std::ifstream pidText(iperfPidFile);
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

    std::string startIperfServer()
    {
        iperfPidFile = (folder->path() / "iperf3.pid").string();
        std::string output;
        if (tokyo->runInside({"iperf3", "-s", "-D", "-B", innerHost, "--pidfile", iperfPidFile}, &output) != 0)
            return "iperf3 server: " + output;
        // Ready once it accepts a connection.
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (tokyo->runInside({"ss", "-Htln", "sport", "= :5201"}, &output) == 0 && !output.empty())
                return {};
            ::usleep(20000);
        }
        return "the iperf3 server did not listen";
    }

    // Megabits per second the receiving side counted, or nullopt when iperf3 failed.
    std::optional<double> throughput(int streams, bool download, const std::string& perfName = {})
    {
        const int seconds = environmentNumber("KORVEL_TUNNEL_BENCH_SECONDS", 4);
        std::vector<std::string> argv{
            "iperf3", "-c", innerHost, "-t", std::to_string(seconds), "-O", "1", "-P", std::to_string(streams), "-J"};
        if (download)
            argv.push_back("-R");
        std::optional<pid_t> recorder;
        if (!perfName.empty())
            recorder = startProfile(perfName);
        std::string output;
        const int status = runTurning(argv, &output, std::chrono::seconds(seconds + 30));
        if (recorder)
            stopProfile(*recorder);
        if (status != 0) {
            std::cerr << "iperf3 failed: " << output << "\n";
            return std::nullopt;
        }
        // -J writes only the JSON document to stdout; the log also holds stderr, which is empty on success.
        const auto begin = output.find('{');
        const JsonValue report = parseJson(std::string_view(output).substr(begin == std::string::npos ? 0 : begin));
        return report["end"]["sum_received"]["bits_per_second"].get<double>() / 1e6;
    }

    // Round trips of 1280-byte IPv4 packets (1252 bytes of ICMP payload), one every 20 ms.
    std::vector<double> roundTrips(int count)
    {
        std::string output;
        runTurning({"ping", "-n", "-c", std::to_string(count), "-i", "0.02", "-s", "1252", "-W", "2", innerHost},
                   &output, std::chrono::seconds(count / 10 + 30));
        std::vector<double> times;
        static const std::regex time("time=([0-9.]+) ms");
        for (std::sregex_iterator it(output.begin(), output.end(), time), end; it != end; ++it)
            times.push_back(std::stod((*it)[1].str()));
        return times;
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

    // Every figure for the client now carrying the tunnel; `name` labels its profiles.
    Figures measure(const std::string& name)
    {
        const int runs = environmentNumber("KORVEL_TUNNEL_BENCH_RUNS", 5);
        std::vector<double> up1, down1, up4, down4, p50, p99;
        for (int run = 0; run < runs; ++run) {
            const bool profile = run == 0;
            if (auto v = throughput(1, false, profile ? name + "-up" : std::string()))
                up1.push_back(*v);
            if (auto v = throughput(1, true, profile ? name + "-down" : std::string()))
                down1.push_back(*v);
            if (auto v = throughput(4, false))
                up4.push_back(*v);
            if (auto v = throughput(4, true))
                down4.push_back(*v);
            const auto times = roundTrips(100);
            if (!times.empty()) {
                p50.push_back(percentile(times, 0.5));
                p99.push_back(percentile(times, 0.99));
            }
        }
        const Figures figures{median(up1), median(down1), median(up4), median(down4), median(p50), median(p99)};
        std::cerr << name << ": up " << figures.up1 << "/" << figures.up4 << " down " << figures.down1 << "/"
                  << figures.down4 << " Mbit/s, rtt p50 " << figures.p50 << " p99 " << figures.p99 << " ms\n";
        return figures;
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
        clientPid = spawnLogged({"wireguard-go", "-f", "kvwgclient0"}, folder->path() / "wireguard-go-client.log");
        if (clientPid < 0 || !waitForFile("/run/wireguard/kvwgclient0.sock"))
            return "wireguard-go client did not come up";
        if (runProgram({"wg", "set", "kvwgclient0", "private-key", keyFile.string(), "peer", tokyo->publicKeyBase64(),
                        "endpoint", farEndpoint, "allowed-ips", tunnelRoute}) != 0 ||
            !configureDevice("kvwgclient0", mtu))
            return "wireguard-go client configuration";
        if (!tokyo->allowClient(publicKey, std::string(clientAddress) + "/32"))
            return "far side refused the wireguard-go client";
        clientKey = publicKey;
        return tunnelAnswers() ? std::string() : "no echo through the wireguard-go client";
    }

    std::string startBareCore(int mtu)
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
        clientPid = spawnLogged({KORVEL_BARE_CORE_TUN, KORVEL_WG_RELEASE_CORE, configurationFile.string(), "kvbare0"},
                                folder->path() / "bare-core.log");
        if (clientPid < 0 || !waitFor([] { return mtuOf("kvbare0") > 0; }, 10s))
            return "the bare core did not open its device: " + readTextFile(folder->path() / "bare-core.log");
        if (!configureDevice("kvbare0", mtu))
            return "bare core device configuration";
        return tunnelAnswers() ? std::string() : "no echo through the bare core";
    }

    void stopClientProcess()
    {
        if (clientPid > 0) {
            ::kill(clientPid, SIGTERM);
            int status = 0;
            while (::waitpid(clientPid, &status, 0) < 0 && errno == EINTR) {
            }
            clientPid = -1;
        }
        if (!clientKey.empty() && tokyo) {
            tokyo->removeClient(clientKey);
            clientKey.clear();
        }
    }

    std::string iperfPidFile;
    pid_t clientPid = -1;
    pid_t profiledPid = -1;
    std::string clientKey;
    int programs = 0;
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

void printReport(const Figures& product, const Figures& go, const Figures& bare, int mtu)
{
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::fprintf(reportFile(), "\nTunnel benchmark: median of %d runs of %d s; MTU %d; ping 100 x 1280 bytes per run\n",
                 environmentNumber("KORVEL_TUNNEL_BENCH_RUNS", 5), environmentNumber("KORVEL_TUNNEL_BENCH_SECONDS", 4),
                 mtu);
    std::fprintf(reportFile(), "%-26s %10s %13s %10s %14s %14s  %s\n", "", "product", "wireguard-go", "bare core",
                 "product/wg-go", "product/bare", "aim");
    struct Row {
        const char* name;
        double Figures::*field;
        const char* aim;
    };
    const Row rows[] = {{"TCP up, 1 stream (Mbit/s)", &Figures::up1, ">= 1.0 wg-go, >= 0.9 bare"},
                        {"TCP down, 1 stream", &Figures::down1, ">= 1.0 wg-go, >= 0.9 bare"},
                        {"TCP up, 4 streams", &Figures::up4, ">= 1.0 wg-go, >= 0.9 bare"},
                        {"TCP down, 4 streams", &Figures::down4, ">= 1.0 wg-go, >= 0.9 bare"},
                        {"ping p50 (ms)", &Figures::p50, ""},
                        {"ping p99 (ms)", &Figures::p99, "<= 1.1 wg-go"}};
    for (const auto& row : rows)
        std::fprintf(reportFile(), "%-26s %10.2f %13.2f %10.2f %14.2f %14.2f  %s\n", row.name, product.*row.field,
                     go.*row.field, bare.*row.field, ratio(product.*row.field, go.*row.field),
                     ratio(product.*row.field, bare.*row.field), row.aim);
}

TEST_F(TunnelBench, ProductAgainstWireGuardGoAndTheBareCore)
{
    testing::TemporaryDirectory reportFolder("korvel-tunnel-report");
    const char* named = std::getenv("KORVEL_TUNNEL_BENCH_REPORT");
    const std::string report = named ? std::string(named) : (reportFolder.path() / "report.txt").string();
    ::setenv("KORVEL_TUNNEL_BENCH_REPORT", report.c_str(), 1);
    const auto role = testing::enterNetworkNamespace();
    if (role == testing::NamespaceRole::unavailable)
        GTEST_SKIP() << "the kernel refuses a user and network namespace here";
    if (role == testing::NamespaceRole::parentPassed) {
        std::cout << readTextFile(report) << std::flush;
        return;
    }
    ASSERT_NO_FATAL_FAILURE(buildWorld());
    const auto server = startIperfServer();
    ASSERT_TRUE(server.empty()) << server;

    ASSERT_NO_FATAL_FAILURE(connectAndWait());
    const auto device = tunnelDevice();
    const int mtu = mtuOf(device);
    ASSERT_GT(mtu, 0) << "no tunnel device: " << routeTo(innerHost);
    profiledPid = host->pid();
    const Figures product = measure("product");
    const double hostPeakMB =
        static_cast<double>(bench::residentKilobytes(std::to_string(host->pid()), "VmHWM:")) / 1024;
    // What the resident set is made of: the process's own memory, and the pages of its binary and the shared
    // libraries (Qt, ICU, the C++ library), which every Qt process on the machine maps alike.
    const double hostAnonMB =
        static_cast<double>(bench::residentKilobytes(std::to_string(host->pid()), "RssAnon:")) / 1024;
    const double hostFileMB =
        static_cast<double>(bench::residentKilobytes(std::to_string(host->pid()), "RssFile:")) / 1024;
    const auto hostMappings = bench::residentByMapping(std::to_string(host->pid()));
    // Where the host's memory is, for a look: its mappings and status right after the traffic.
    if (const char* memory = std::getenv("KORVEL_TUNNEL_BENCH_MEMORY")) {
        const std::string proc = "/proc/" + std::to_string(host->pid());
        std::ofstream(memory) << readTextFile(proc + "/status") << readTextFile(proc + "/smaps");
    }
    // Connected and idle: every wake-up of the host's threads over the window.
    const int idleSeconds = environmentNumber("KORVEL_TUNNEL_BENCH_IDLE_SECONDS", 120);
    waitFor([] { return false; }, 1s);
    bench::ContextSwitchWindow hostSwitches(host->pid());
    for (int step = 0; step < idleSeconds * 10; ++step) {
        waitFor([] { return false; }, 100ms);
        hostSwitches.sample();
    }
    const double hostWakeups = static_cast<double>(hostSwitches.total()) / idleSeconds;
    ASSERT_NO_FATAL_FAILURE(disconnectAndWait());

    auto started = startWireGuardGoClient(mtu);
    ASSERT_TRUE(started.empty()) << started;
    profiledPid = clientPid;
    const Figures go = measure("wireguard-go");
    stopClientProcess();

    started = startBareCore(mtu);
    ASSERT_TRUE(started.empty()) << started;
    profiledPid = clientPid;
    const Figures bare = measure("bare-core");
    stopClientProcess();

    printReport(product, go, bare, mtu);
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
    std::fflush(reportFile());
}

} // namespace
} // namespace korvel::e2e
