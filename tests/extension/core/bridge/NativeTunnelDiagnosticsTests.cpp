/*
 * Checks how raw core errors, load errors and event texts are reduced to a small fixed vocabulary,
 * and how memory figures are taken from core events and from process status text. The sanitizers
 * map input they do not recognise to a general word, so free text such as a path does not reach
 * the diagnostics. The memory functions work in two steps: a snapshot filters the core's own
 * figures, and processMemoryFields combines those with the figures of the process.
 */
#include "extension/core/NativeTunnelDiagnosticSanitizer.h"
#include "extension/core/NativeTunnelMemoryDiagnostics.h"

#include <gtest/gtest.h>

using namespace korvel;
namespace S = korvel::NativeTunnelDiagnosticSanitizer;
namespace M = korvel::NativeTunnelMemoryDiagnostics;

TEST(NativeTunnelDiagnosticSanitizer, RuntimeErrorsCondenseToTheVocabulary)
{
    // The first four texts pass unchanged. Texts that carry a number lose it, so both -9 and 4
    // become "native-write-failed". Matching is case-sensitive, and anything else, the empty text
    // included, becomes "bridge-error".
    const std::pair<const char*, const char*> cases[] = {
        {"packet-protocol-missing", "packet-protocol-missing"},
        {"ipv6-input-blocked", "ipv6-input-blocked"},
        {"native-start-already-running", "native-start-already-running"},
        {"packet-flow-write-failed", "packet-flow-write-failed"},
        {"packet-protocol-17-rejected", "unsupported-packet-protocol"},
        {"native-output-protocol-99-rejected", "unsupported-native-output-protocol"},
        {"native-write--9", "native-write-failed"},
        {"native-write-4", "native-write-failed"},
        {"native-reentrant-callback", "bridge-error"},
        {"Packet-Protocol-Missing", "bridge-error"},
        {"", "bridge-error"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(S::sanitizeRuntimeError(in), out) << in;
}

TEST(NativeTunnelDiagnosticSanitizer, LoadErrorsAreTestedInRuleOrder)
{
    // The digest row shows why order counts: it contains "mismatch", a word that also appears in
    // an integrity row, yet it must come out as a manifest problem, so the manifest rule has to be
    // tested first. No error and an empty error both mean "ok".
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {std::nullopt, "ok"},
        {"", "ok"},
        {"core-manifest-release-digest-mismatch-korvel-wireguard-baseline", "core-manifest-missing"},
        {"core-manifest-missing-macos", "core-manifest-missing"},
        {"Binary SHA256 differs", "binary-integrity-check-failed"},
        {"core-binary-integrity-failed-macos-code directory hash MISMATCH", "binary-integrity-check-failed"},
        {"core-binary-missing-macos", "binary-missing"},
        {"incompatible ABI", "abi-unavailable"},
        {"/proc/self/fd/7: invalid ELF header", "native-load-failed"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(S::sanitizeLoadError(in), out) << in.value_or("(none)");
}

TEST(NativeTunnelDiagnosticSanitizer, EventsCondenseByTheirTrimmedLowercasedName)
{
    // In the raw string, \n is a JSON escape, so the parser turns it into a real line break that
    // is then trimmed. A missing name, a name that is not a string and text that is not JSON all
    // end as "native-event".
    const std::pair<const char*, const char*> cases[] = {
        {R"({"event":" RUNNING\n"})", "native-running"},
        {R"({"event":"ready"})", "native-running"},
        {R"({"event":"Failed"})", "native-error"},
        {R"({"event":"close"})", "native-stopped"},
        {R"({"event":"authenticated-canary-success"})", "native-event"},
        {R"({"state":"running"})", "native-event"},
        {R"({"event":7})", "native-event"},
        {"not json", "native-event"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(S::sanitizeEvent(in), out) << in;
}

TEST(NativeTunnelMemoryDiagnostics, SnapshotKeepsOnlyKnownKeysOfWellFormedEvents)
{
    EXPECT_EQ(M::allowedCoreMemoryKeys().size(), 33u);
    auto snapshot = M::memorySnapshot(R"({"event":"memory-snapshot","memory":{"goManagedBytes":5,"other":1}})");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(*snapshot, (M::Fields{{"goManagedBytes", "5"}}));
    // An event with no known key still yields a snapshot, an empty one; that differs from the
    // absent result a malformed event gives.
    EXPECT_EQ(M::memorySnapshot(R"({"event":"memory-snapshot","memory":{"other":1}})"), M::Fields{});

    // One bad value rejects the whole snapshot, even beside a good one: 1.5 also discards
    // goGoroutines 2. The event name must match in exact case here, unlike in sanitizeEvent.
    for (const char* malformed : {
             R"({"event":"memory-snapshot","memory":{"goManagedBytes":-1}})",
             R"({"event":"memory-snapshot","memory":{"goManagedBytes":1.5,"goGoroutines":2}})",
             R"({"event":"Memory-Snapshot","memory":{}})",
             R"({"event":"memory-snapshot"})",
             R"({"memory":{}})",
             R"({"event":"started"})", // the other events of the core
             R"({"event":"handshake","memory":{"goGoroutines":2}})",
         }) {
        EXPECT_FALSE(M::memorySnapshot(malformed)) << malformed;
    }
}

TEST(NativeTunnelMemoryDiagnostics, ProcessFiguresMapFromProcSelf)
{
    const std::string status = "Name:\tkorvelvpn-tunnel\nVmHWM:\t  2000 kB\nVmRSS:\t  1500 kB\nRssAnon:\t 700 kB\n"
                               "VmSwap:\t  10 kB\n";
    const std::string rollup = "Rss:  1500 kB\nPrivate_Dirty:   800 kB\nSwap:  10 kB\n";
    auto fields = M::processMemoryFields({{"goManagedBytes", "1024000"}}, 0, status, rollup);
    EXPECT_EQ(fields["processMemoryStatus"], "0");
    EXPECT_EQ(fields["processResidentBytes"], std::to_string(1500 * 1024));
    EXPECT_EQ(fields["processResidentPeakBytes"], std::to_string(2000 * 1024));
    EXPECT_EQ(fields["processCompressedBytes"], std::to_string(10 * 1024));
    // The footprint is 800 kB of private dirty memory plus 10 kB of swap, 810 kB or 829440 bytes.
    // Less the 1024000 managed bytes, the difference below is -194560.
    EXPECT_EQ(fields["processPhysicalFootprintBytes"], std::to_string(810 * 1024));
    EXPECT_EQ(fields["processFootprintMinusGoManagedBytes"], std::to_string(810 * 1024 - 1024000));
    EXPECT_FALSE(fields["processID"].empty());
    EXPECT_FALSE(fields["processSampleUptimeMilliseconds"].empty());

    // Without smaps_rollup the footprint is the anonymous resident memory plus swap.
    fields = M::processMemoryFields({}, 0, status, std::nullopt);
    // Here 700 kB of RssAnon and 10 kB of VmSwap make 710 kB, or 727040 bytes.
    EXPECT_EQ(fields["processPhysicalFootprintBytes"], std::to_string(710 * 1024));
    // Absence is checked with contains() because the bracket operator would insert the missing key
    // with an empty value.
    EXPECT_FALSE(fields.contains("processFootprintMinusGoManagedBytes"));

    // A managed figure larger than the footprint gives a negative difference; one that is not decimal, none.
    fields = M::processMemoryFields({{"goManagedBytes", "+9999999999"}}, 0, status, rollup);
    EXPECT_EQ(fields["processFootprintMinusGoManagedBytes"], std::to_string(810 * 1024 - 9999999999LL));
    fields = M::processMemoryFields({{"goManagedBytes", "12kB"}}, 0, status, rollup);
    EXPECT_FALSE(fields.contains("processFootprintMinusGoManagedBytes"));
}

TEST(NativeTunnelMemoryDiagnostics, FailedReadStillReportsStatusProcessAndUptime)
{
    // A nonzero status is passed through as given. With no status text there is no footprint, so
    // the difference is left out although a managed figure was supplied.
    auto fields = M::processMemoryFields({{"goManagedBytes", "1"}}, 13, "", std::nullopt);
    EXPECT_EQ(fields["processMemoryStatus"], "13");
    EXPECT_TRUE(fields.contains("processID"));
    EXPECT_TRUE(fields.contains("processSampleUptimeMilliseconds"));
    EXPECT_FALSE(fields.contains("processResidentBytes"));
    EXPECT_FALSE(fields.contains("processFootprintMinusGoManagedBytes"));

    // The live reading of this process.
    fields = M::processMemoryFields({});
    // Real figures vary from run to run, so the test settles for a successful status and a
    // resident size that is not zero.
    EXPECT_EQ(fields["processMemoryStatus"], "0");
    EXPECT_NE(fields["processResidentBytes"], "0");
}
