/*
 * Exercises the exchange of messages with the tunnel host, then the code that interprets what
 * comes back. The fixture tests run on a test clock, so a time limit passes when a test advances
 * that clock and not because a machine is slow. They cover the gate that picks one outcome for a
 * waiting coroutine, the limit derived from a number of seconds, late and empty replies, and the
 * request bytes. The plain tests below them feed documents and snapshots straight to the decoder,
 * the bucket functions and the version text.
 */
#include "app/vpn/TunnelProviderMessageFailure.h"
#include "app/vpn/TunnelProviderMessageReplyGate.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/bundle/Bundle.h"
#include "tests/app/vpn/TunnelRoomsTestSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace korvel;
using namespace korvel::platform;
using namespace std::chrono_literals;

namespace {

// The profile store's messages to the tunnel host, built from its rooms.
class ProviderMessageTest : public WithTunnelRooms<VPNControllerFixture> {};

TEST_F(ProviderMessageTest, RacingOutcomesFromOtherThreadsResumeTheCallerOnceWithTheWinner)
{
    // One round proves little about a race, so it is repeated. Even rounds add the time-out to the
    // four threads, while odd rounds leave the race to the threads alone.
    for (int round = 0; round < 200; ++round) {
        const TunnelProviderMessageReplyGate gate;
        std::string seen;
        int resumed = 0;
        // Each way of resuming writes its own word into seen. The words match the party names
        // further down, which lets the end of the round compare what the caller saw with who won.
        auto waiting = startCoroutine([&]() -> Task<void> {
            try {
                const Bytes reply = co_await gate.outcome(100ms);
                // An empty reply is a value and comes back normally, whereas a reply that is
                // absent arrives as an exception. The two must stay distinguishable to the caller.
                seen = reply.empty() ? "empty reply" : "reply";
            } catch (const TunnelProviderMessageFailure& failure) {
                seen = failure.kind() == TunnelProviderMessageFailure::Case::timedOut ? "timed out" : "no data";
            } catch (const std::runtime_error&) {
                seen = "refused";
            }
            // Placed after the handlers so that it counts every outcome, whether returned or
            // thrown.
            ++resumed;
        });
        std::atomic<bool> go{false};
        std::mutex winnerMutex;
        std::vector<std::string> winners;
        const auto party = [&](std::string name, std::function<bool()> act) {
            // The name and action are copied because they are parameters of a call that has
            // returned by the time the thread runs. The flag, mutex and list are used by
            // reference, which is sound as long as the threads are joined within the round.
            return std::thread([&, name, act] {
                // Threads start one after another, so each one spins here until all exist. Without
                // this the first would usually have delivered before the last was created.
                while (!go.load())
                    std::this_thread::yield();
                // The gate's return value tells a party whether its outcome was the one taken, so
                // losers leave no trace in the list.
                if (act()) {
                    std::lock_guard lock(winnerMutex);
                    winners.push_back(name);
                }
            });
        };
        std::vector<std::thread> parties;
        parties.push_back(party("reply", [&] { return gate.resume(std::optional<Bytes>(Bytes{'o', 'k'})); }));
        parties.push_back(party("empty reply", [&] { return gate.resume(std::optional<Bytes>(Bytes{})); }));
        parties.push_back(party("no data", [&] { return gate.resume(std::optional<Bytes>()); }));
        parties.push_back(
            party("refused", [&] { return gate.resume(std::make_exception_ptr(std::runtime_error("not running"))); }));
        go = true;
        // The time-out fires on the main thread while the others deliver.
        if (round % 2 == 0)
            clocks().advance(100ms);
        // After the joins no party can still deliver, and the list of winners can be read without
        // the mutex.
        for (auto& p : parties)
            p.join();
        // In odd rounds the limit passes only now, after a party has already won, and the time-out
        // must not resume the caller a second time.
        clocks().advance(100ms);
        runUntilDone(waiting);
        ASSERT_EQ(resumed, 1) << "round " << round;
        // With no winning party the time-out must have come first, which can happen only in even
        // rounds, where the clock moved during the race.
        if (winners.empty()) {
            ASSERT_EQ(seen, "timed out") << "round " << round;
        } else {
            ASSERT_EQ(winners.size(), 1u) << "round " << round;
            ASSERT_EQ(seen, winners.front()) << "round " << round;
        }
    }
}

// A send the platform refuses fails with the platform's own error, so its caller can tell why; only a missing
// session becomes the controller's "not reachable".
TEST_F(ProviderMessageTest, ARefusedSendKeepsThePlatformsError)
{
    const auto unsaved = service->makeManager();
    try {
        runUntilDone(profiles.exchangeProviderMessage(unsaved->connection(), Bytes{1}, 1.0));
        // Reached only when nothing was thrown. EXPECT_THROW would check the type of the error but
        // not its kind, hence the explicit try and catch.
        ADD_FAILURE() << "a profile that was never saved has no tunnel host to ask";
    } catch (const VPNConnectionError& error) {
        EXPECT_EQ(error.kind, VPNConnectionError::Case::configurationInvalid);
    }
    try {
        runUntilDone(profiles.exchangeProviderMessage(nullptr, Bytes{1}, 1.0));
        ADD_FAILURE() << "no session";
    } catch (const VPNControllerError& error) {
        EXPECT_EQ(error.kind(), VPNControllerError::Case::runtimeDiagnosticsUnavailable);
    }
}

TEST_F(ProviderMessageTest, TheTimeLimitIsAtLeastATenthOfASecond)
{
    // Anything below a tenth of a second is raised to 100ms, including zero and negative values,
    // while 1.25 keeps its fraction and becomes 1250ms. NaN needs its own row because every
    // ordered comparison with it is false, so a carelessly written minimum would let it through.
    const struct {
        double timeout;
        Duration limit;
    } cases[] = {
        {0.0, 100ms}, {-5.0, 100ms}, {std::nan(""), 100ms}, {0.05, 100ms}, {1.25, 1250ms}, {3.0, 3s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout);
        EXPECT_EQ(providerMessageTimeLimit(c.timeout), c.limit);
    }
    // Infinity does not fit into an integral count of ticks, so it has to be cut before the
    // conversion. Only a lower bound of one hour is checked, leaving the exact ceiling open.
    EXPECT_GT(providerMessageTimeLimit(std::numeric_limits<double>::infinity()), 3600s)
        << "an endless limit is cut, not wrapped";
}

TEST_F(ProviderMessageTest, AReplyAfterTheLimitIsDroppedAndAnEmptyReplyIsAReply)
{
    // Completions are kept here instead of being called, so the test decides when, and after how
    // much clock time, the host answers.
    std::vector<PacketTunnelProvider::MessageCompletion> held;
    providerMessage = [&](const Bytes&, PacketTunnelProvider::MessageCompletion done) {
        held.push_back(std::move(done));
    };
    auto installed = runningTunnel();

    // NaN gives the shortest limit, 100ms, which is exactly what the clock is advanced by below.
    auto late = profiles.exchangeProviderMessage(installed->connection(), Bytes{1}, std::nan(""));
    // The host must have received the request before the clock moves. Otherwise the test would
    // measure a request that never arrived and not a reply that came too late.
    ASSERT_TRUE(runEventLoopUntil([&] { return held.size() == 1; }));
    clocks().advance(100ms);
    held.front()(Bytes{'l', 'a', 't', 'e'});
    try {
        runUntilDone(late);
        ADD_FAILURE() << "a late reply was taken";
    } catch (const VPNControllerError& error) {
        // The caller sees a time-out as the same kind of error as a missing session.
        EXPECT_EQ(error.kind(), VPNControllerError::Case::runtimeDiagnosticsUnavailable);
    }

    auto empty = profiles.exchangeProviderMessage(installed->connection(), Bytes{1}, 3.0);
    // The completion of the first message is still in the list, so the second request brings the
    // size to 2 and back() is the new one.
    ASSERT_TRUE(runEventLoopUntil([&] { return held.size() == 2; }));
    held.back()(Bytes{});
    EXPECT_EQ(runUntilDone(empty), Bytes{});
    clocks().advance(3s); // the time-out of the answered message finds nothing to do
    // Lets whatever the expired timer queued run while the test's own objects are still alive.
    drainEventLoop();
}

TEST_F(ProviderMessageTest, TheDiagnosticsRequestNamesMemoryOnlyWhenAskedFor)
{
    TunnelRuntimeSnapshot answer;
    answer.status = "running";
    answer.authenticatedDataPlane = true;
    answer.fields = {{"connection", "connected"}};
    // Four different values, so a counter decoded into the wrong member breaks the comparison with
    // the answer.
    answer.byteCounters = {1, 2, 3, 4};
    providerMessage = [&](const Bytes&, PacketTunnelProvider::MessageCompletion done) {
        done(writeJsonBytes(answer.encode()));
    };
    auto installed = runningTunnel();
    EXPECT_EQ(runUntilDone(profiles.fetchRuntimeSnapshot(installed->connection(), false, 1.25)), answer);
    EXPECT_EQ(runUntilDone(profiles.fetchRuntimeSnapshot(installed->connection(), true, 1.25)), answer);
    ASSERT_EQ(provider()->messages.size(), 2u);
    // The first request is compared byte for byte, so a false flag must leave includeMemory out
    // altogether and not send it as false. The second is compared as parsed JSON, where the order
    // of the two keys does not matter.
    EXPECT_EQ(provider()->messages[0], writeJsonBytes(JsonValue{{"command", "diagnostics"}}));
    EXPECT_EQ(parseJson(provider()->messages[1]), (JsonValue{{"command", "diagnostics"}, {"includeMemory", true}}));

    // An empty object is valid JSON but lacks the required members, so the exchange itself
    // succeeds and the failure comes from decoding.
    providerMessage = [](const Bytes&, PacketTunnelProvider::MessageCompletion done) { done(Bytes{'{', '}'}); };
    providers.clear();
    installed->connection()->stopVPNTunnel();
    // The stop completes while the event loop runs, so the old tunnel must be seen as disconnected
    // before another one is started.
    ASSERT_TRUE(runEventLoopUntil([&] { return installed->connection()->status() == VPNStatus::disconnected; }));
    installed = runningTunnel();
    EXPECT_THROW(runUntilDone(profiles.fetchRuntimeSnapshot(installed->connection(), false, 1.25)), DecodingError)
        << "a reply that is no snapshot keeps the decoder's error";
}

TEST(RuntimeSnapshotFormat, RequiredMembersAndCountersDecideWhetherAReplyDecodes)
{
    const JsonValue identity{{"sessionId", "s"},   {"nodeId", "n"},     {"tunnelProtocol", "wireguard"},
                             {"configVersion", 7}, {"region", "tokyo"}, {"city", "Tokyo"},
                             {"countryCode", "JP"}};
    // Builds a complete document afresh for each call and applies one change to it. The shared
    // identity is copied in, so a case that erases a part of it does not affect the next.
    const auto reply = [&](const std::function<void(JsonValue&)>& change) {
        JsonValue json{
            {"status", "running"},
            {"authenticatedDataPlane", true},
            {"fields", JsonValue{{"connection", "connected"}}},
            {"byteCounters", JsonValue{{"packetsIn", 1}, {"packetsOut", 2}, {"bytesIn", 3}, {"bytesOut", 4}}},
            {"identity", identity}};
        change(json);
        return json;
    };
    // An absent or null identity is accepted, but one that is present and incomplete rejects the
    // whole reply. Counters cover the full unsigned 64-bit range: -1 and 1.5 are refused and
    // UINT64_MAX is accepted, so they must not pass through a signed or floating-point type. Where
    // decodes is false, hasIdentity is not looked at.
    const struct {
        const char* name;
        std::function<void(JsonValue&)> change;
        bool decodes;
        bool hasIdentity;
    } cases[] = {
        {"complete", [](JsonValue&) {}, true, true},
        {"without identity", [](JsonValue& j) { j.erase("identity"); }, true, false},
        {"null identity", [](JsonValue& j) { j["identity"] = nullptr; }, true, false},
        {"incomplete identity", [](JsonValue& j) { j["identity"].erase("city"); }, false, false},
        {"without fields", [](JsonValue& j) { j.erase("fields"); }, false, false},
        {"a field that is no text", [](JsonValue& j) { j["fields"]["reconnectAttempt"] = 3; }, false, false},
        {"empty fields", [](JsonValue& j) { j["fields"] = JsonValue::object(); }, true, true},
        {"without counters", [](JsonValue& j) { j.erase("byteCounters"); }, false, false},
        {"a missing counter", [](JsonValue& j) { j["byteCounters"].erase("bytesOut"); }, false, false},
        {"a negative counter", [](JsonValue& j) { j["byteCounters"]["packetsIn"] = -1; }, false, false},
        {"a fractional counter", [](JsonValue& j) { j["byteCounters"]["bytesIn"] = 1.5; }, false, false},
        {"the largest counter", [](JsonValue& j) { j["byteCounters"]["bytesIn"] = UINT64_MAX; }, true, true},
        {"without status", [](JsonValue& j) { j.erase("status"); }, false, false},
        {"a text data-plane flag", [](JsonValue& j) { j["authenticatedDataPlane"] = "true"; }, false, false},
        {"unknown keys everywhere",
         [](JsonValue& j) {
             // Unknown keys are ignored at the top level, among the counters and in the identity,
             // so a host that sends more than this reader knows can still be read.
             j["extra"] = 1;
             j["byteCounters"]["dropped"] = 9;
             j["identity"]["extra"] = "x";
         },
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.decodes) {
            EXPECT_THROW(TunnelRuntimeSnapshot::decode(reply(c.change)), DecodingError);
            continue;
        }
        const auto snapshot = TunnelRuntimeSnapshot::decode(reply(c.change));
        EXPECT_EQ(snapshot.identity.has_value(), c.hasIdentity);
        EXPECT_EQ(TunnelRuntimeSnapshot::decode(snapshot.encode()), snapshot) << "what is read writes back alike";
    }
    const auto a = TunnelRuntimeSnapshot::decode(
        parseJson(std::string(R"({"status":"idle","authenticatedDataPlane":false,"fields":{"a":"1","b":"2"},)"
                              R"("byteCounters":{"packetsIn":0,"packetsOut":0,"bytesIn":0,"bytesOut":0}})")));
    const auto b = TunnelRuntimeSnapshot::decode(
        parseJson(std::string(R"({"fields":{"b":"2","a":"1"},"authenticatedDataPlane":false,"status":"idle",)"
                              R"("byteCounters":{"bytesOut":0,"bytesIn":0,"packetsOut":0,"packetsIn":0}})")));
    EXPECT_EQ(a, b) << "the order of the fields does not matter";
}

TEST(RuntimeSnapshotBuckets, OnlyListedWordsPassAndEverythingElseHasItsReplacement)
{
    const auto snapshot = [](std::string status, bool authenticated, std::map<std::string, std::string> fields) {
        TunnelRuntimeSnapshot made;
        made.status = std::move(status);
        made.authenticatedDataPlane = authenticated;
        made.fields = std::move(fields);
        return made;
    };
    // Status and field are weighed together. A field of "failed" overrides a running, proven
    // tunnel, yet a field of "connected" does not override the status "reconnecting". Running
    // without a proven data plane is only "connecting", and an unlisted status such as "verifying"
    // gives "unknown".
    const struct {
        TunnelRuntimeSnapshot input;
        std::string connection;
    } connections[] = {
        {snapshot("running", true, {}), "connected"},
        {snapshot("running", false, {}), "connecting"},
        {snapshot("reconnecting", true, {{"connection", "connected"}}), "connecting"},
        {snapshot("running", true, {{"connection", "failed"}}), "needs_help"},
        {snapshot("running", true, {{"connection", " Connected\n"}}), "connected"},
        {snapshot("stopped", true, {}), "disconnected"},
        {snapshot("verifying", true, {}), "unknown"},
    };
    for (const auto& c : connections) {
        SCOPED_TRACE(c.input.status);
        EXPECT_EQ(receiptConnectionBucket(c.input), c.connection);
    }

    const auto empty = snapshot("idle", false, {});
    EXPECT_EQ(receiptLocationBucket(empty), "global");
    EXPECT_EQ(receiptAccessBucket(empty), "unknown");
    EXPECT_EQ(receiptReconnectAttemptBucket(empty), 0);

    // The same word goes into both fields, so each row also shows that neither list accepts the
    // other's words. Matching is exact: "Europe" and "available " with its trailing space fall
    // back to the replacements.
    const struct {
        std::string value;
        std::string location;
        std::string access;
    } words[] = {
        {"europe", "europe", "unknown"},
        {"Europe", "global", "unknown"},
        {"oceania", "oceania", "unknown"},
        {"available", "global", "available"},
        {"available ", "global", "unknown"},
        {"needs_billing_attention", "global", "needs_billing_attention"},
        {"not_available", "global", "not_available"},
        {"", "global", "unknown"},
    };
    for (const auto& w : words) {
        SCOPED_TRACE(w.value);
        const auto s = snapshot("running", true, {{"locationBucket", w.value}, {"access", w.value}});
        EXPECT_EQ(receiptLocationBucket(s), w.location);
        EXPECT_EQ(receiptAccessBucket(s), w.access);
    }

    // The whole text must be one signed 64-bit integer, with a leading plus allowed, and the
    // result is held between 0 and 8. So "12" becomes 8 and "-2" becomes 0, while "3 " and "1.5"
    // do not parse and give 0. 9223372036854775807 is the largest value that parses and is capped
    // to 8; one more overflows and gives 0, not 8.
    const struct {
        std::string value;
        int bucket;
    } attempts[] = {
        {"3", 3},
        {"12", 8},
        {"-2", 0},
        {"+5", 5},
        {"0", 0},
        {"8", 8},
        {"1.5", 0},
        {"abc", 0},
        {"", 0},
        {" 3", 0},
        {"3 ", 0},
        {"+-3", 0},
        {"1234567890123456789012345", 0},
        {"9223372036854775807", 8},
        {"9223372036854775808", 0},
        {"-9223372036854775808", 0},
        {"-", 0},
        {"+", 0},
    };
    for (const auto& a : attempts) {
        SCOPED_TRACE(a.value);
        EXPECT_EQ(receiptReconnectAttemptBucket(snapshot("running", true, {{"reconnectAttempt", a.value}})), a.bucket);
    }
}

TEST(ApplicationVersionText, VersionAndBuildWithUnknownForWhatIsMissingOrNoText)
{
    // A value of the wrong JSON type counts as missing: the numbers 2.4 and 318 are not turned
    // into text.
    const struct {
        JsonValue info;
        std::string text;
    } cases[] = {
        {JsonValue{{"CFBundleShortVersionString", "2.4.1"}, {"CFBundleVersion", "318"}}, "2.4.1(318)"},
        {JsonValue{{"CFBundleShortVersionString", "2.4.1"}}, "2.4.1(unknown)"},
        {JsonValue::object(), "unknown(unknown)"},
        {JsonValue{{"CFBundleShortVersionString", 2.4}, {"CFBundleVersion", 318}}, "unknown(unknown)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QTemporaryDir directory;
        const std::filesystem::path root = directory.path().toStdString() + "/korvelVPN.app";
        std::filesystem::create_directories(root / "Contents");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the bundle is created from it.
        std::ofstream(root / "Contents/Info.json") << writeJson(c.info);
        Bundle::setMain(std::make_shared<Bundle>(root));
        EXPECT_EQ(appVersionString(), c.text);
        // The main bundle is process-wide state. It is reset before the temporary directory
        // disappears, so no later test sees this case's bundle.
        Bundle::setMain(nullptr);
    }
}

} // namespace
