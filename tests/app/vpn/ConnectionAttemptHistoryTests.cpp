/*
 * Checks the order in which a connect tries regions, what is remembered of failures and successes,
 * the network profile sent with a request, and how an error becomes a reason code and a decision
 * to retry. The fixture joins one history to in-memory defaults, a path observer over a fake
 * monitor and regional settings a test can change. Its clock is moved by hand, so a failure can be
 * given an exact age. The routing and classification tests call free functions on tables and need
 * no fixture.
 */
#include "app/vpn/ConnectionAttemptHistory.h"
#include "app/vpn/ConnectionFailureReason.h"
#include "app/vpn/NetworkPathObserver.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/http/HTTP.h"
#include "platform/testing/FakePathMonitor.h"
#include "platform/testing/MemoryDefaults.h"
#include "shared/models/KorvelAPIError.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using C = VPNRegionCode;

// The names stay empty because the ordering does not depend on them. The constructor's own count
// of available nodes leaves the region usable, whereas an explicit zero or absent count rules it
// out.
VPNRegion region(C code, NodeStatus status = NodeStatus::healthy, std::optional<std::int64_t> latency = 100)
{
    return VPNRegion(code, "", "", status, latency);
}

// Works on its own copy of the region, so a table entry can be built in place from region(...).
VPNRegion withAvailableNodes(VPNRegion r, std::optional<std::int64_t> available)
{
    r.availableNodeCount = available;
    return r;
}

// Reduces a list to its codes so that a case compares order alone. Whether the right record was
// kept for a code needs a check of its own.
std::vector<C> ids(const std::vector<VPNRegion>& regions)
{
    std::vector<C> out;
    for (const auto& r : regions)
        out.push_back(r.id);
    return out;
}

class ConnectionAttemptHistoryTest : public ManualClocksTest {
protected:
    // The observer has to be started before sendPath is used, as that helper asserts that the
    // monitor accepted the path.
    ConnectionAttemptHistoryTest() { observer.start(); }

    // Records the failures so that each lies the given number of seconds before the time the call returns.
    void recordRegionFailuresAgo(std::vector<std::pair<C, int>> failures)
    {
        // The oldest failure has to be recorded first because the clock only moves forward. The
        // sort is stable, so failures of equal age are recorded in the order given.
        std::stable_sort(failures.begin(), failures.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        // After each failure the clock moves by the difference to the next age, and after the last
        // by its whole age. Ages 180, 179 and 10 give steps of 1, 169 and 10 seconds, 180 in all,
        // so each failure ends up exactly as old as asked.
        for (std::size_t i = 0; i < failures.size(); ++i) {
            history.recordRegionFailure(failures[i].first);
            const int next = i + 1 < failures.size() ? failures[i + 1].second : 0;
            clocks().advance(std::chrono::seconds(failures[i].second - next));
        }
    }

    // The event loop is drained because the path reaches the observer through it; a profile read
    // too early would still describe the previous path.
    void sendPath(platform::NetworkPath path)
    {
        ASSERT_TRUE(monitor->send(path));
        drainEventLoop();
    }

    // The order of these members matters. Each is built from those above it, the observer from the
    // monitor and the history from the defaults and the observer, and they are destroyed in
    // reverse.
    platform::MemoryDefaults defaults;
    std::shared_ptr<platform::FakePathMonitor> monitor = std::make_shared<platform::FakePathMonitor>();
    NetworkPathObserver observer{monitor};
    RegionalSettings regional{std::nullopt, "UTC"};
    // The settings are read through a function, so a test can assign regional after the history
    // has been built and the next profile follows it.
    ConnectionAttemptHistory history{defaults, observer, [this] { return regional; }};
};

TEST_F(ConnectionAttemptHistoryTest, CandidateOrdering)
{
    struct Case {
        const char* name;
        VPNRegion requested;
        std::vector<VPNRegion> available;
        std::vector<std::pair<C, int>> failedSecondsAgo;
        std::optional<std::string> lastSuccessful;
        std::vector<C> expected;
    };
    // Offline, the requested region is no candidate and cannot take the lead, so cases that use it
    // show the ordering of the other regions alone.
    const auto offlineTokyo = region(C::tokyo, NodeStatus::offline);
    // Among the other regions the lower cost goes first: the latency capped at 900, or 350 if
    // absent, plus 1000 if degraded and 780 after a recent failure, less 280 for the last region
    // that connected. London at 780 beats Seattle at 10 + 780 = 790; London at 400 - 280 = 120
    // beats Seattle at 200; a degraded region at 0 + 1000 loses to a healthy one at 900. The
    // figures sit close to the limits, so a small change in a weight turns an expected order
    // round.
    const std::vector<Case> cases{
        {"the requested region leads over lower latencies",
         region(C::tokyo, NodeStatus::healthy, 900),
         {region(C::singapore, NodeStatus::healthy, 5), region(C::london, NodeStatus::healthy, 10)},
         {},
         std::nullopt,
         {C::tokyo, C::singapore, C::london}},
        {"requested failed 100 s ago falls behind a healthy region of similar latency",
         region(C::tokyo, NodeStatus::healthy, 100),
         {region(C::singapore, NodeStatus::healthy, 120)},
         {{C::tokyo, 100}},
         std::nullopt,
         {C::singapore, C::tokyo}},
        {"requested failed 150 s ago still leads",
         region(C::tokyo, NodeStatus::healthy, 100),
         {region(C::singapore, NodeStatus::healthy, 1)},
         {{C::tokyo, 150}},
         std::nullopt,
         {C::tokyo, C::singapore}},
        {"requested offline is no candidate", offlineTokyo, {region(C::london)}, {}, std::nullopt, {C::london}},
        {"requested without available nodes is no candidate",
         withAvailableNodes(region(C::tokyo), 0),
         {region(C::london)},
         {},
         std::nullopt,
         {C::london}},
        {"requested with an absent available count is no candidate",
         withAvailableNodes(region(C::tokyo), std::nullopt),
         {region(C::london)},
         {},
         std::nullopt,
         {C::london}},
        {"draining and offline regions are dropped",
         offlineTokyo,
         {region(C::london, NodeStatus::draining), region(C::seattle), region(C::sydney, NodeStatus::offline)},
         {},
         std::nullopt,
         {C::seattle}},
        {"requested listed again occurs once",
         region(C::tokyo, NodeStatus::healthy, 700),
         {region(C::singapore, NodeStatus::healthy, 50), region(C::tokyo, NodeStatus::healthy, 1)},
         {},
         std::nullopt,
         {C::tokyo, C::singapore}},
        {"latency caps at 900 and absent latency counts 350",
         offlineTokyo,
         {region(C::london, NodeStatus::healthy, 2000), region(C::seattle, NodeStatus::healthy, 899),
          region(C::sydney, NodeStatus::healthy, std::nullopt), region(C::frankfurt, NodeStatus::healthy, 351)},
         {},
         std::nullopt,
         {C::sydney, C::frankfurt, C::seattle, C::london}},
        {"capped latency ties keep their order",
         offlineTokyo,
         {region(C::london, NodeStatus::healthy, 2000), region(C::seattle, NodeStatus::healthy, 900)},
         {},
         std::nullopt,
         {C::london, C::seattle}},
        {"degraded costs 1000",
         offlineTokyo,
         {region(C::london, NodeStatus::degraded, 0), region(C::seattle, NodeStatus::healthy, 900)},
         {},
         std::nullopt,
         {C::seattle, C::london}},
        {"the last region that connected gains 280",
         offlineTokyo,
         {region(C::seattle, NodeStatus::healthy, 200), region(C::london, NodeStatus::healthy, 400)},
         {},
         std::string("london"),
         {C::london, C::seattle}},
        {"a stored text that is no region code gives no bonus",
         offlineTokyo,
         {region(C::seattle, NodeStatus::healthy, 200), region(C::london, NodeStatus::healthy, 400)},
         {},
         std::string("London"),
         {C::seattle, C::london}},
        {"another region that failed 60 s ago costs 780",
         offlineTokyo,
         {region(C::seattle, NodeStatus::healthy, 10), region(C::london, NodeStatus::healthy, 780)},
         {{C::seattle, 60}},
         std::nullopt,
         {C::london, C::seattle}},
        {"a failure 120 s ago no longer counts",
         offlineTokyo,
         {region(C::seattle, NodeStatus::healthy, 10), region(C::london, NodeStatus::healthy, 20)},
         {{C::seattle, 120}},
         std::nullopt,
         {C::seattle, C::london}},
        {"nothing usable gives an empty list",
         offlineTokyo,
         {region(C::london, NodeStatus::offline)},
         {},
         std::nullopt,
         {}},
    };
    for (const auto& c : cases) {
        // One history and one set of defaults serve all cases, so both are emptied first; a
        // failure or a stored region left behind would shift the costs of the next case. The clock
        // is not set back, which does no harm as ages count from the present.
        history.clearFailures();
        defaults.removeObject(preferences::lastSuccessfulRegion.key);
        if (c.lastSuccessful)
            defaults.set(preferences::lastSuccessfulRegion.key, *c.lastSuccessful);
        recordRegionFailuresAgo(c.failedSecondsAgo);

        const auto candidates = history.connectionCandidates(c.requested, c.available);
        EXPECT_EQ(ids(candidates), c.expected) << c.name;
    }
}

TEST_F(ConnectionAttemptHistoryTest, TheRequestedRegionKeepsItsOwnRecord)
{
    // The two Tokyo records differ in status and latency, so comparing the whole region shows
    // which one survived. The caller's record wins even though the listed one is healthier and
    // faster.
    const auto requested = region(C::tokyo, NodeStatus::degraded, 700);
    const auto candidates = history.connectionCandidates(requested, {region(C::tokyo, NodeStatus::healthy, 1)});
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates.front(), requested);
}

TEST_F(ConnectionAttemptHistoryTest, RegionFailuresAreForgottenAfter180SecondsAndOnSuccess)
{
    // The ages lie on both sides of the limit: at 180 seconds a failure is forgotten, at 179 it is
    // still there.
    recordRegionFailuresAgo({{C::tokyo, 180}, {C::london, 179}, {C::seattle, 10}});
    // The result is dropped on purpose. The call is made for its side effect, since old failures
    // are cleared out while the candidates are worked out.
    history.connectionCandidates(region(C::sydney), {});
    EXPECT_EQ(history.recentRegionFailures().count(C::tokyo), 0u);
    EXPECT_EQ(history.recentRegionFailures().count(C::london), 1u);

    // A later failure of the same region replaces the earlier time.
    history.recordRegionFailure(C::london);
    // London's first failure is now 179 + 179 = 358 seconds old and would be gone. It is still
    // listed because the second one, 179 seconds old, took its place.
    clocks().advance(179s);
    history.connectionCandidates(region(C::sydney), {});
    EXPECT_EQ(history.recentRegionFailures().count(C::london), 1u);

    // A success both removes the region's failure and stores its code as the last region that
    // connected.
    history.recordSuccessfulRegion(C::london);
    EXPECT_EQ(history.recentRegionFailures().count(C::london), 0u);
    EXPECT_EQ(defaults.string(preferences::lastSuccessfulRegion.key), "london");
    history.recordSuccessfulRegion(C::losAngeles);
    // The later success overwrites the earlier one. What is stored is the code's text with its
    // hyphen, which a reader of the key has to match exactly.
    EXPECT_EQ(defaults.string(preferences::lastSuccessfulRegion.key), "los-angeles");
}

TEST_F(ConnectionAttemptHistoryTest, KeepsTheLastFiveFailureReasonsOldestFirst)
{
    // This is the first of six failures and the one pushed out: its reason, network_reasserted, is
    // missing from the five expected below.
    history.recordConnectionFailure(VPNControllerError(VPNControllerError::Case::connectionInterrupted));
    history.recordConnectionFailure(VPNControllerError(VPNControllerError::Case::connectionTimedOut));
    history.recordConnectionFailure(KorvelAPIError::requestFailed(503, "busy", "busy", std::nullopt));
    history.recordConnectionFailure(platform::URLError(platform::URLError::dnsLookupFailed));
    // Passed as an exception pointer, where the calls above pass the error itself. A plain runtime
    // error has no code, so its reason is taken from the words of its text.
    history.recordConnectionFailure(std::make_exception_ptr(std::runtime_error("TLS alert")));
    history.recordConnectionFailure(VPNControllerError(VPNControllerError::Case::runtimeDiagnosticsUnavailable));
    EXPECT_EQ(history.recentConnectionFailures(),
              (std::vector<std::string>{"timeout", "capacity", "dns", "tls", "probe_failed"}));
}

TEST_F(ConnectionAttemptHistoryTest, NetworkProfileDescribesTheCurrentPathAndRecentFailures)
{
    // Region and time zone disagree on purpose. The profile must say apac, which shows that the
    // region wins and that its lower case does not matter.
    regional = RegionalSettings{"jp", "Europe/Berlin"};
    history.recordConnectionFailure(VPNControllerError(VPNControllerError::Case::connectionTimedOut));

    // Before the first path: unknown network; the boost alone asks for the restricted mode.
    EXPECT_EQ(history.currentNetworkProfile(true, 0),
              (TunnelNetworkProfileRequest{"restricted", 0, {"timeout"}, "apac", "unknown"}));
    // The recorded time-out alone does not bring in the restricted mode; with the boost off and no
    // path seen yet it stays standard.
    EXPECT_EQ(history.currentNetworkProfile(false, 2).mode, "standard");

    platform::NetworkPath constrainedWifi;
    constrainedWifi.status = platform::NetworkPathStatus::satisfied;
    constrainedWifi.usedInterfaceTypes = {platform::NetworkInterfaceType::wifi};
    // A constrained path asks for the restricted mode by itself, so the profile below is
    // restricted although the boost is passed as false.
    constrainedWifi.isConstrained = true;
    sendPath(constrainedWifi);
    EXPECT_EQ(history.currentNetworkProfile(false, 3),
              (TunnelNetworkProfileRequest{"restricted", 3, {"timeout"}, "apac", "wifi"}));

    platform::NetworkPath wired;
    wired.status = platform::NetworkPathStatus::satisfied;
    wired.usedInterfaceTypes = {platform::NetworkInterfaceType::wiredEthernet};
    sendPath(wired);
    // Clears the time-out recorded at the start, so the list of reasons in the next profile must
    // be empty. The switch to the standard mode comes from the unconstrained path.
    history.clearConnectionFailures();
    regional = RegionalSettings{std::nullopt, "Pacific/Auckland"};
    EXPECT_EQ(history.currentNetworkProfile(false, 1),
              (TunnelNetworkProfileRequest{"standard", 1, {}, "oceania", "wired"}));
    // On the same unconstrained path the boost is still enough to get the restricted mode.
    EXPECT_EQ(history.currentNetworkProfile(true, 1).mode, "restricted");
}

TEST(RoutingCohort, LocaleRegionFirstThenTimeZone)
{
    struct Case {
        std::optional<std::string> region;
        std::string timeZone;
        std::string expected;
    };
    // A region that is known decides alone, whatever the time zone says: US with Asia/Tokyo gives
    // north_america. Without one the zone decides, compared without regard to case, so
    // EUROPE/PARIS gives europe. Zones that name none of the areas, and an empty one, end at
    // global.
    const std::vector<Case> cases{
        {"JP", "Europe/London", "apac"},
        {"in", "UTC", "apac"},
        {"US", "Asia/Tokyo", "north_america"},
        {"MX", "UTC", "north_america"},
        {"AT", "UTC", "europe"},
        {"NZ", "UTC", "oceania"},
        {"BR", "America/Sao_Paulo", "north_america"},
        {"CN", "Asia/Shanghai", "apac"},
        {std::nullopt, "Pacific/Auckland", "oceania"},
        {std::nullopt, "Australia/Sydney", "oceania"},
        {std::nullopt, "EUROPE/PARIS", "europe"},
        {std::nullopt, "UTC", "global"},
        {std::nullopt, "", "global"},
        {"ZZ", "Etc/GMT+3", "global"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(routingCohort(RegionalSettings{c.region, c.timeZone}), c.expected)
            << c.region.value_or("(none)") << " " << c.timeZone;
    }
}

TEST(FailureClassification, ReasonCodeAndRetryByErrorKind)
{
    using E = VPNControllerError::Case;
    using platform::URLError;
    // Reason and retry are separate answers and need not go together: a 404 with no_available_node
    // has the reason capacity but is not retried, while a 503 has the same reason and is.
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::string reason;
        bool retry;
    };
    // These helpers wrap each error in an exception pointer, the one form that can hold the
    // library's errors, standard exceptions and even the plain int in the last case.
    const auto controller = [](E c) { return std::make_exception_ptr(VPNControllerError(c)); };
    const auto refused = [](std::int64_t status, std::string code, std::string message) {
        return std::make_exception_ptr(KorvelAPIError::requestFailed(status, std::move(code), std::move(message), 1.0));
    };
    const auto url = [](int code) { return std::make_exception_ptr(URLError(code)); };
    // Typed errors are judged by code, and their text is not searched for keywords: a 429 that
    // mentions DNS stays connect_retry, and so does a system error with the text "dns tls". Only a
    // plain exception is judged by its words, where dns is looked for before a time-out. An error
    // of unknown kind, such as the int 42, is retried, whereas a cancellation is not, as the
    // connect was meant to end.
    const std::vector<Case> cases{
        {"interrupted", controller(E::connectionInterrupted), "network_reasserted", true},
        {"timed out", controller(E::connectionTimedOut), "timeout", true},
        {"no diagnostics", controller(E::runtimeDiagnosticsUnavailable), "probe_failed", true},
        {"data plane", controller(E::dataPlaneAuthenticationFailed), "probe_failed", true},
        {"network unavailable", controller(E::networkUnavailable), "connect_retry", false},
        {"no reachable region", controller(E::noReachableRegion), "connect_retry", false},
        {"stale configuration", controller(E::installedConfigurationStale), "connect_retry", false},
        {"503", refused(503, "unavailable", "busy"), "capacity", true},
        {"404 without a node", refused(404, "no_available_node", "none"), "capacity", false},
        {"message names no node", refused(409, "conflict", "no_available_node"), "capacity", false},
        {"code compared exactly", refused(409, "No_Available_Node", "x"), "connect_retry", false},
        {"the service's message is not read for keywords", refused(429, "rate_limited", "DNS timeout"), "connect_retry",
         true},
        {"408", refused(408, "", ""), "connect_retry", true},
        {"425", refused(425, "", ""), "connect_retry", true},
        {"499", refused(499, "", ""), "connect_retry", false},
        {"500", refused(500, "", ""), "connect_retry", true},
        {"all endpoints down", std::make_exception_ptr(KorvelAPIError::allEndpointsUnavailable()), "connect_retry",
         true},
        {"invalid URL", std::make_exception_ptr(KorvelAPIError::invalidURL()), "connect_retry", false},
        {"invalid response", std::make_exception_ptr(KorvelAPIError::invalidResponse()), "connect_retry", false},
        {"request timed out", url(URLError::timedOut), "timeout", true},
        {"request cancelled", url(URLError::cancelled), "connect_retry", false},
        {"name lookup", url(URLError::dnsLookupFailed), "dns", true},
        {"unknown host", url(URLError::cannotFindHost), "dns", true},
        {"secure connection", url(URLError::secureConnectionFailed), "tls", true},
        {"client certificate", url(URLError::clientCertificateRequired), "tls", true},
        {"untrusted server", url(URLError::serverCertificateUntrusted), "tls", true},
        {"connection lost", url(URLError::networkConnectionLost), "connect_retry", true},
        {"task cancelled", std::make_exception_ptr(CancellationError()), "connect_retry", false},
        {"system time-out by code",
         std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::timed_out))), "timeout", true},
        {"a system error's text is not read",
         std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::connection_refused), "dns tls")),
         "connect_retry", true},
        {"plain text with a handshake", std::make_exception_ptr(std::runtime_error("Handshake failed")), "tls", true},
        {"plain text with a deadline", std::make_exception_ptr(std::runtime_error("Deadline exceeded")), "timeout",
         true},
        {"dns wins over a time-out", std::make_exception_ptr(std::runtime_error("name resolution timed out")), "dns",
         true},
        {"not an exception at all", std::make_exception_ptr(42), "connect_retry", true},
    };
    // Both functions see the same pointer, so neither may change or use up the error it inspects.
    for (const auto& c : cases) {
        EXPECT_EQ(normalizedFailureReason(c.error), c.reason) << c.name;
        EXPECT_EQ(isNetworkFailure(c.error), c.retry) << c.name;
    }
}

} // namespace
} // namespace korvel
