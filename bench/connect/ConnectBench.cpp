// What a person waits for (scripts/bench connect): from the click on the window's connect button to its status
// line showing "Protected", and from the click on another region while protected to "Protected" again.
//
// The application's real window on the offscreen platform, in the local world (tools/world) with the Tokyo and
// Singapore exits, the tunnel host as installed and the real WireGuard core, as the window journeys run it. Both
// the application and the host mark the edges of their phases on CLOCK_MONOTONIC (platform/log/Milestones.h):
// the application in this process, the host on its standard error, which its log keeps. Each round, one after
// the other:
//   connect   click -> "Protected"
//   switch    click on the other region -> "Protected" again
// both with the controller's waits as they are and with them looking at the host's status only every 150 ms
// (connect) or 100 ms (stop), as they did before, alternating, and
//   floor     the hand-made tunnel to the exit the round connected to: wireguard-go started, `wg set`, the
//             tunnel address and route with ip, one echo answered through it
// Printed: the median of each phase and of the whole, the phase that dominates, the floor, and the product's
// time against the floor plus its service round trips (the configuration fetch, the only request on the way),
// the kill-switch table's changes and the round trips to the tunnel host the application waited for.
//
// KORVEL_CONNECT_BENCH_RUNS (default 5) rounds. bench/connect/alternate runs two builds' benchmarks in turns.
#include "app/shell/AppTab.h"
#include "app/views/dashboard/ConnectionDashboardView.h"
#include "app/vpn/ProfileStore.h"
#include "app/vpn/VPNController.h"
#include "bench/support/BenchSupport.h"
#include "bench/support/NamespaceReport.h"
#include "platform/log/Milestones.h"
#include "tests/e2e/WindowJourney.h"
#include "tools/world/FarSide.h"

#include <QAbstractButton>
#include <QMouseEvent>
#include <QScrollArea>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using korvel::bench::environmentNumber;
using korvel::bench::median;
using korvel::platform::Milestones;
using korvel::testing::readTextFile;
using korvel::testing::runProgram;
using Kind = ConnectionState::Kind;

constexpr const char* clickMark = "bench: click";
constexpr const char* protectedMark = "window: shows protected";
// The hand-made client's tunnel address: not the product's, whose lease may still be on its way out.
constexpr const char* floorAddress = "10.66.12.200";
constexpr const char* floorDevice = "kvfloor0";

// A phase ends at its mark; it starts where the phase before it ended (the click for the first).
struct Phase {
    const char* name;
    const char* endMark;
};
const std::vector<Phase> connectPhases = {
    {"configuration fetch (and the attempt's journal before it)", "app: configuration fetched"},
    {"profile save", "app: profile saved"},
    {"host start: the kill switch on (nft)", "host: kill switch changed"},
    {"host start: device", "host: device opened"},
    {"verification: configuration, endpoint, core artifact", "host: core verified"},
    {"routes, DNS (kill switch follows)", "host: network settings applied"},
    {"core load and start", "host: core started"},
    {"host reports connected", "host: status connected"},
    {"the controller sees it (status poll)", "app: host seen connected"},
    {"handshake and probe", "app: probe answered"},
    {"readiness snapshot", "app: runtime ready"},
    {"journal and on-demand rules", "app: connected published"},
    {"window shows it", protectedMark},
};
std::vector<Phase> switchPhases()
{
    std::vector<Phase> phases = connectPhases;
    // The kill switch stays on through a switch.
    phases.erase(std::remove_if(phases.begin(), phases.end(),
                                [](const Phase& p) { return std::string(p.endMark) == "host: kill switch changed"; }),
                 phases.end());
    // The old tunnel goes once the new configuration is in hand.
    phases.insert(phases.begin() + 1, {{"on-demand off (profile saved)", "app: on-demand off"},
                                       {"the host stops the old tunnel", "host: status disconnected"},
                                       {"the controller sees it down (status poll)", "app: old tunnel down"}});
    return phases;
}

// The marks of one connect or switch, in ms from its click; the first of each name after the click.
using Timeline = std::map<std::string, double>;

struct Collected {
    std::vector<Timeline> rounds;
    std::vector<double> totals;
    // The host's changes of the kill-switch table (each one nft run) between the click and "Protected".
    std::vector<double> tableChanges;
    // The round trips to the host the application waited for (profile calls and provider messages) in between.
    std::vector<double> roundTrips;
};

double nan()
{
    return std::numeric_limits<double>::quiet_NaN();
}

double medianOf(std::vector<double> values)
{
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }), values.end());
    return values.empty() ? nan() : median(values);
}

// Each phase's length in one round; NaN where a mark is missing or came before the one it follows.
std::vector<double> phaseLengths(const Timeline& marks, const std::vector<Phase>& phases)
{
    std::vector<double> lengths;
    double start = 0;
    for (const auto& phase : phases) {
        const auto found = marks.find(phase.endMark);
        if (found == marks.end()) {
            lengths.push_back(nan());
            continue;
        }
        lengths.push_back(found->second >= start ? found->second - start : nan());
        start = std::max(start, found->second);
    }
    return lengths;
}

class ConnectBench : public WindowJourneyTest {
protected:
    ~ConnectBench() override
    {
        stopFloor();
        Milestones::setSink(nullptr);
    }

    // Marks of this process, kept as they come.
    void collectMarks()
    {
        Milestones::setSink([this](std::string_view name, std::int64_t at) {
            std::lock_guard lock(marksLock);
            appMarks.push_back({std::string(name), at});
            if (echoMarks) {
                const std::string line = "mark " + std::string(name) + "\n";
                (void)!::write(STDERR_FILENO, line.data(), line.size());
            }
            if (name == protectedMark)
                lastProtected = at;
        });
    }

    // Every mark after the click, this process's and the host's, in ms from the click.
    Timeline timelineSince(std::int64_t click)
    {
        std::vector<Milestones::Mark> all;
        {
            std::lock_guard lock(marksLock);
            all = appMarks;
        }
        const auto host = Milestones::parseLines(readTextFile(world->host().logFile()));
        all.insert(all.end(), host.begin(), host.end());
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.nanoseconds < b.nanoseconds; });
        Timeline timeline;
        for (const auto& mark : all)
            if (mark.nanoseconds >= click)
                timeline.emplace(mark.name, static_cast<double>(mark.nanoseconds - click) / 1e6);
        return timeline;
    }

    // The application's round trips to the host since the last click, up to its "Protected".
    double roundTripsUntilProtected()
    {
        std::lock_guard lock(marksLock);
        double count = 0;
        for (const auto& mark : appMarks)
            count += mark.nanoseconds <= lastProtected && mark.name.starts_with("app: host round trip");
        return count;
    }

    // How many of the host's marks of that name came after the click.
    double hostMarksSince(std::int64_t click, const std::string& name)
    {
        double count = 0;
        for (const auto& mark : Milestones::parseLines(readTextFile(world->host().logFile())))
            count += mark.nanoseconds >= click && mark.name == name;
        return count;
    }

    // Presses and releases the mouse on the control as a person would, marking the moment; the mark's time.
    std::int64_t clickMarked(const std::string& identifier)
    {
        QAbstractButton* button = nullptr;
        EXPECT_TRUE(waitFor(
            [&] {
                button = find<QAbstractButton>(identifier);
                return button && button->isEnabled();
            },
            60s))
            << identifier << " never showed up enabled";
        if (!button)
            return 0;
        for (QWidget* widget = button->parentWidget(); widget; widget = widget->parentWidget())
            if (auto* area = qobject_cast<QScrollArea*>(widget))
                area->ensureWidgetVisible(button);
        drainEventLoop();
        const QPointF local = QPointF(button->rect().center());
        const QPointF global = button->mapToGlobal(local);
        {
            // Only this click's marks are wanted from here on.
            std::lock_guard lock(marksLock);
            appMarks.clear();
        }
        const std::int64_t at = Milestones::now();
        Milestones::mark(clickMark);
        QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(button, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(button, &release);
        return at;
    }

    // Waits for the window's "Protected" after the click and for the command to end; the click's time line.
    std::optional<Timeline> untilProtected(std::int64_t click)
    {
        // A cheap look each turn of the loop: the wait runs on the thread it measures.
        const bool shown = waitFor(
            [&] {
                std::lock_guard lock(marksLock);
                return lastProtected >= click && settledIn(Kind::connected);
            },
            90s);
        if (!shown) {
            ADD_FAILURE() << "no \"Protected\" after the click: " << heroStatus();
            return std::nullopt;
        }
        return timelineSince(click);
    }

    // The hand-made tunnel to an exit: the time from starting wireguard-go to the first echo through it.
    std::optional<double> floorTo(world::FarSide& exit)
    {
        std::string privateKey, publicKey;
        runProgram({"wg", "genkey"}, &privateKey);
        privateKey.erase(privateKey.find_last_not_of('\n') + 1);
        const auto keyFile = folder->path() / ("floor-" + std::to_string(++floorCount) + ".key");
        std::ofstream(keyFile) << privateKey << "\n";
        runProgram({"sh", "-c", "wg pubkey < " + keyFile.string()}, &publicKey);
        publicKey.erase(publicKey.find_last_not_of('\n') + 1);
        if (!exit.allowClient(publicKey, std::string(floorAddress) + "/32")) {
            ADD_FAILURE() << "the exit refused the hand-made client";
            return std::nullopt;
        }
        floorExit = &exit;
        floorKey = publicKey;
        const std::string endpoint = exit.options().endpointAddress + ":" + std::to_string(exit.options().listenPort);
        const std::string inner = exit.innerHost();

        const auto start = std::chrono::steady_clock::now();
        floorPid = world::spawnLogged({"wireguard-go", "-f", floorDevice}, folder->path() / "wireguard-go.log");
        const bool up =
            floorPid > 0 &&
            waitFor([] { return std::filesystem::exists(std::string("/run/wireguard/") + floorDevice + ".sock"); },
                    10s);
        const bool configured =
            up &&
            runProgram({"wg", "set", floorDevice, "private-key", keyFile.string(), "peer", exit.publicKeyBase64(),
                        "endpoint", endpoint, "allowed-ips", inner + "/32"}) == 0 &&
            runProgram({"ip", "address", "add", std::string(floorAddress) + "/32", "dev", floorDevice}) == 0 &&
            runProgram({"ip", "link", "set", floorDevice, "mtu", "1380", "up"}) == 0 &&
            runProgram({"ip", "route", "add", inner + "/32", "dev", floorDevice}) == 0;
        bool answered = false;
        for (int attempt = 0; configured && !answered && attempt < 20; ++attempt)
            answered = world::pingOnce(inner, static_cast<std::uint16_t>(attempt + 1), 1000);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        stopFloor();
        if (!answered) {
            ADD_FAILURE() << "no echo through the hand-made tunnel: "
                          << readTextFile(folder->path() / "wireguard-go.log");
            return std::nullopt;
        }
        return ms;
    }

    void stopFloor()
    {
        if (floorPid > 0) {
            ::kill(floorPid, SIGTERM);
            int status = 0;
            while (::waitpid(floorPid, &status, 0) < 0 && errno == EINTR) {
            }
            floorPid = -1;
        }
        if (floorExit && !floorKey.empty())
            floorExit->removeClient(floorKey);
        floorExit = nullptr;
        floorKey.clear();
    }

    // The region of the running tunnel.
    std::string connectedRegion() const
    {
        const auto region = runtime->vpn().activeRegion();
        return region ? std::string(rawValue(region->id)) : std::string();
    }

    // KORVEL_CONNECT_BENCH_ECHO=1: each of this process's marks on standard error as it comes, so a trace of the
    // system calls (strace -tt) shows them between the calls.
    const bool echoMarks = std::getenv("KORVEL_CONNECT_BENCH_ECHO") != nullptr;
    std::mutex marksLock;
    std::vector<Milestones::Mark> appMarks;
    std::int64_t lastProtected = 0;
    pid_t floorPid = -1;
    world::FarSide* floorExit = nullptr;
    std::string floorKey;
    int floorCount = 0;
};

void printPhases(FILE* out, const char* title, const Collected& collected, const std::vector<Phase>& phases)
{
    const double total = medianOf(collected.totals);
    std::fprintf(out, "\n%s: click to \"Protected\", median of %zu: %.0f ms\n", title, collected.totals.size(), total);
    std::fprintf(out, "  %-58s %9s %7s\n", "phase (ends at)", "median ms", "share");
    std::vector<std::vector<double>> lengths(phases.size());
    for (const auto& round : collected.rounds) {
        const auto each = phaseLengths(round, phases);
        for (std::size_t i = 0; i < phases.size(); ++i)
            lengths[i].push_back(each[i]);
    }
    double longest = -1;
    std::size_t dominant = 0;
    for (std::size_t i = 0; i < phases.size(); ++i) {
        const double m = medianOf(lengths[i]);
        std::fprintf(out, "  %-58s %9.1f %6.0f%%   (%s) rounds:", phases[i].name, m, total > 0 ? 100 * m / total : 0.0,
                     phases[i].endMark);
        for (double each : lengths[i])
            std::fprintf(out, " %.0f", each);
        std::fprintf(out, "\n");
        if (!std::isnan(m) && m > longest) {
            longest = m;
            dominant = i;
        }
    }
    std::fprintf(out, "  dominant phase: %s, %.0f ms\n", phases[dominant].name, longest);
    // Every mark, for a closer look (the handshake and the kill switch run beside the phases above).
    std::map<std::string, std::vector<double>> byName;
    for (const auto& round : collected.rounds)
        for (const auto& [name, ms] : round)
            byName[name].push_back(ms);
    std::vector<std::pair<double, std::string>> ordered;
    for (const auto& [name, values] : byName)
        ordered.emplace_back(medianOf(values), name);
    std::sort(ordered.begin(), ordered.end());
    std::fprintf(out, "  every mark, median ms after the click:");
    for (const auto& [ms, name] : ordered)
        std::fprintf(out, "\n    %8.1f  %s", ms, name.c_str());
    std::fprintf(out, "\n  each round (ms):");
    for (double t : collected.totals)
        std::fprintf(out, " %.0f", t);
    std::fprintf(out, "\n");
}

// The median time from one mark to another over the rounds.
double timeBetween(const Collected& collected, const char* from, const char* to)
{
    std::vector<double> gaps;
    for (const auto& round : collected.rounds) {
        const auto begin = round.find(from);
        const auto end = round.find(to);
        gaps.push_back(begin != round.end() && end != round.end() ? end->second - begin->second : nan());
    }
    return medianOf(gaps);
}

double fetchTime(const Collected& collected)
{
    return timeBetween(collected, "app: configuration requested", "app: configuration fetched");
}

// The service's own time on the configuration request, from the whole request in hand to its answer: what is
// left of the fetch is the product's (its connection, TLS session, threads and decoding).
double serviceAnswerTime(const Collected& collected)
{
    return timeBetween(collected, "service: received POST /v1/tunnel/config",
                       "service: answered POST /v1/tunnel/config");
}

TEST_F(ConnectBench, ClickToProtectedAndARegionSwitchAgainstAHandMadeTunnel)
{
    testing::TemporaryDirectory reportFolder("korvel-connect-report");
    const auto role = korvel::bench::enterNamespaceWithReport("KORVEL_CONNECT_BENCH_REPORT", reportFolder.path());
    if (role == testing::NamespaceRole::unavailable)
        GTEST_SKIP() << "the kernel refuses a user and network namespace here";
    if (role == testing::NamespaceRole::parentPassed)
        return;
    hostTimingMarks = true;
    ASSERT_NO_FATAL_FAILURE(launch("en"));
    collectMarks();
    // The first connect shows the data-use disclosure; it is not timed.
    ASSERT_TRUE(waitFor([&] { return primaryActionTitle() == "Connect"; }, 60s)) << primaryActionTitle();
    ASSERT_NO_FATAL_FAILURE(connectFromDashboard());
    ASSERT_TRUE(waitFor([&] { return settledIn(Kind::connected); }, 30s));
    ASSERT_NO_FATAL_FAILURE(click("connection-primary-action"));
    ASSERT_TRUE(waitFor([&] { return settledIn(Kind::disconnected); }, 60s)) << heroStatus();

    const int runs = environmentNumber("KORVEL_CONNECT_BENCH_RUNS", 5);
    // The product as it is, and with a status from the host waiting for the controller's next look (as before
    // the wait looked when the status came), alternating within each round.
    Collected connects, switches, plainConnects, plainSwitches;
    std::vector<double> floors;
    // A switch leaves its region selected, so each connect goes where the last switch went.
    std::string from = "tokyo";
    const auto connectAndSwitch = [&](Collected& connected, Collected& switched) {
        const std::string to = from == "tokyo" ? "singapore" : "tokyo";
        const auto connectClick = clickMarked("connection-primary-action");
        auto timeline = untilProtected(connectClick);
        ASSERT_TRUE(timeline);
        ASSERT_EQ(connectedRegion(), from);
        connected.totals.push_back(timeline->at(protectedMark));
        connected.rounds.push_back(*timeline);
        connected.tableChanges.push_back(hostMarksSince(connectClick, "host: kill switch changed"));
        connected.roundTrips.push_back(roundTripsUntilProtected());

        // The other region from the locations screen; the dashboard is where "Protected" shows.
        clickTab(AppTab::locations);
        const auto switchClick = clickMarked(std::string("location-region-") + to);
        clickTab(AppTab::connect);
        timeline = untilProtected(switchClick);
        ASSERT_TRUE(timeline);
        ASSERT_EQ(connectedRegion(), to);
        switched.totals.push_back(timeline->at(protectedMark));
        switched.rounds.push_back(*timeline);
        switched.tableChanges.push_back(hostMarksSince(switchClick, "host: kill switch changed"));
        switched.roundTrips.push_back(roundTripsUntilProtected());

        clickMarked("connection-primary-action");
        ASSERT_TRUE(waitFor([&] { return settledIn(Kind::disconnected); }, 60s)) << heroStatus();
        from = to;
    };
    struct Restore {
        ~Restore() { TunnelStatusWait::setEndsOnStatusChange(true); }
    } restore;
    const auto widgetsBefore = QApplication::allWidgets().size();
    const auto keychainItems = [&] {
        std::size_t items = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder->path()))
            items += entry.path().string().find("keychain") != std::string::npos && entry.is_regular_file();
        return items;
    };
    const auto keychainBefore = keychainItems();
    for (int round = 0; round < runs; ++round) {
        for (const bool early : {round % 2 == 0, round % 2 != 0}) {
            TunnelStatusWait::setEndsOnStatusChange(early);
            ASSERT_NO_FATAL_FAILURE(
                connectAndSwitch(early ? connects : plainConnects, early ? switches : plainSwitches));
        }
        TunnelStatusWait::setEndsOnStatusChange(true);
        const auto floor = floorTo(*world->exit(from));
        ASSERT_TRUE(floor);
        floors.push_back(*floor);
    }

    // Set on entering the namespace.
    FILE* out = std::fopen(std::getenv("KORVEL_CONNECT_BENCH_REPORT"), "w");
    ASSERT_NE(out, nullptr);
    std::fprintf(out, "\nConnect benchmark: %d rounds, each a connect, a region switch and the hand-made floor\n",
                 runs);
    printPhases(out, "Connect", connects, connectPhases);
    printPhases(out, "Region switch", switches, switchPhases());
    const double floor = medianOf(floors), connectFetch = fetchTime(connects), switchFetch = fetchTime(switches);
    std::fprintf(out,
                 "\nFloor: wireguard-go + wg set + address and route + one echo: median %.0f ms\n"
                 "Service round trips the product makes on the way (the configuration fetch): %.0f ms (connect), "
                 "%.0f ms (switch)\n"
                 "Connect: %.0f ms = %.2f x (floor + service round trips) (aim <= 1.2)\n"
                 "Region switch: %.0f ms = %.2f x (floor + service round trips) (aim <= 1.3)\n"
                 "Kill-switch table changes (nft runs): median %.0f per connect, %.0f per region switch\n"
                 "Round trips to the host the application waited for: median %.0f per connect, %.0f per region "
                 "switch\n",
                 floor, connectFetch, switchFetch, medianOf(connects.totals),
                 medianOf(connects.totals) / (floor + connectFetch), medianOf(switches.totals),
                 medianOf(switches.totals) / (floor + switchFetch), medianOf(connects.tableChanges),
                 medianOf(switches.tableChanges), medianOf(connects.roundTrips), medianOf(switches.roundTrips));
    const double connectService = serviceAnswerTime(connects), switchService = serviceAnswerTime(switches);
    std::fprintf(out,
                 "The service's own answer to the configuration request: %.1f ms (connect), %.1f ms (switch); the "
                 "product's part of the fetch: %.1f ms, %.1f ms\n"
                 "Against the floor plus the service's own answer: connect %.2f x, switch %.2f x\n",
                 connectService, switchService, connectFetch - connectService, switchFetch - switchService,
                 medianOf(connects.totals) / (floor + connectService),
                 medianOf(switches.totals) / (floor + switchService));
    const auto ratio = [](const Collected& a, const Collected& b) { return medianOf(a.totals) / medianOf(b.totals); };
    std::fprintf(out,
                 "\nThe controller's waits looking at the host's status when it comes, against a look every 150 ms "
                 "(connect) and 100 ms (stop) only, alternating, %d rounds each:\n"
                 "  connect: %.0f ms against %.0f ms (%.2f x)\n"
                 "  region switch: %.0f ms against %.0f ms (%.2f x)\n",
                 runs, medianOf(connects.totals), medianOf(plainConnects.totals), ratio(connects, plainConnects),
                 medianOf(switches.totals), medianOf(plainSwitches.totals), ratio(switches, plainSwitches));
    printPhases(out, "Connect, looking every 150 ms only", plainConnects, connectPhases);
    printPhases(out, "Region switch, looking every 100 and 150 ms only", plainSwitches, switchPhases());
    // What grows over the rounds, beside times that grow with them.
    std::fprintf(out,
                 "\nWidgets: %lld before the rounds, %lld after; keychain files (application and host): %zu, %zu\n",
                 static_cast<long long>(widgetsBefore), static_cast<long long>(QApplication::allWidgets().size()),
                 keychainBefore, keychainItems());
    std::fclose(out);
}

} // namespace
} // namespace korvel::e2e
