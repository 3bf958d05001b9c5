/*
 * Checks how a diagnostics report is reduced to coarse buckets and how the outcome of sending it
 * reaches the user. The payload tests call the report builder directly with made-up snapshots and
 * need no store. The upload tests run a bootstrapped store against a fake support service,
 * comparing the shown message with the app's English copy. An outcome is tied to the session that
 * started the upload, so changing the credentials midway matters as much as the service's answer.
 */
#include "tests/app/store/StoreTestSupport.h"

#include "app/copy/AppCopy.h"
#include "app/store/DiagnosticsExportService.h"
#include "tests/testsupport/FakeSupportService.h"
#include "tests/testsupport/KorvelVPNStoreTestAccess.h"

#include <stdexcept>

namespace korvel::test {
namespace {

using Payload = std::map<std::string, std::string>;

// Borrows a complete region from the fallback catalogue and replaces just the country code, which
// the location bucket is derived from.
VPNRegion regionIn(std::string countryCode)
{
    VPNRegion region = RegionCatalogue::fallbackRegions().front();
    region.countryCode = std::move(countryCode);
    return region;
}

Entitlement entitlementIn(EntitlementStatus status)
{
    Entitlement e;
    e.accountId = "acct-1";
    e.status = status;
    return e;
}

// The defaults describe a working tunnel with no traffic, so a case names only what it changes.
TunnelRuntimeSnapshot runtime(Payload fields, TunnelRuntimeByteCounters counters = {}, std::string status = "running",
                              bool authenticated = true)
{
    TunnelRuntimeSnapshot snapshot;
    snapshot.status = std::move(status);
    snapshot.authenticatedDataPlane = authenticated;
    snapshot.fields = std::move(fields);
    snapshot.byteCounters = counters;
    return snapshot;
}

// The values are filled in by position, so their order must follow the members of
// DiagnosticsSnapshot.
DiagnosticsSnapshot snapshot(std::string countryCode, std::optional<Entitlement> entitlement, std::string connection,
                             std::optional<TunnelRuntimeSnapshot> runtimeSnapshot = std::nullopt)
{
    return DiagnosticsSnapshot{"acct-1",
                               "device-1",
                               regionIn(std::move(countryCode)),
                               std::move(entitlement),
                               std::move(connection),
                               "1.2.0",
                               std::move(runtimeSnapshot)};
}

// Without a tunnel snapshot, the buckets come from the region, the entitlement and the connection
// text.
TEST(DiagnosticsPayloadTest, BucketsWithoutARuntimeSnapshot)
{
    struct Case {
        const char* name;
        DiagnosticsSnapshot input;
        Payload expected;
    };
    // Builds the whole expected map. Payloads are compared for equality, so an extra key in the
    // report fails the case too.
    const auto expect = [](std::string connection, std::string location, std::string access) {
        return Payload{{"connection", std::move(connection)},
                       {"locationBucket", std::move(location)},
                       {"access", std::move(access)},
                       {"appSurface", "customer_requested_report"}};
    };
    // Case and surrounding whitespace don't matter: "  Connected \n" becomes connected. Text in
    // brackets is not passed on, so "paused(300)" becomes disconnected and "error(timeout)"
    // becomes needs_help. A country outside the known groups, or an empty code, gives global.
    const Case cases[] = {
        {"lower-case code", snapshot("jp", std::nullopt, "connected"), expect("connected", "apac", "unknown")},
        {"mixed case, spaces", snapshot("Jp", entitlementIn(EntitlementStatus::active), "  Connected \n"),
         expect("connected", "apac", "available")},
        {"AU is apac here", snapshot("AU", entitlementIn(EntitlementStatus::trialing), "connecting"),
         expect("connecting", "apac", "available")},
        {"americas", snapshot("CA", entitlementIn(EntitlementStatus::pastDue), "paused(300)"),
         expect("disconnected", "americas", "needs_billing_attention")},
        {"europe", snapshot("nl", entitlementIn(EntitlementStatus::expired), "error(timeout)"),
         expect("needs_help", "europe", "not_available")},
        {"other country", snapshot("BR", entitlementIn(EntitlementStatus::revoked), "disconnected"),
         expect("disconnected", "global", "not_available")},
        {"empty code and state", snapshot("", std::nullopt, ""), expect("unknown", "global", "unknown")},
    };
    for (const auto& c : cases) {
        const DiagnosticUploadRequest request = DiagnosticsExportService::reportPayload(c.input);
        EXPECT_EQ(request.payload, c.expected) << c.name;
        EXPECT_EQ(request.accountId, "acct-1") << c.name;
        EXPECT_EQ(request.platform, "macos") << c.name;
        EXPECT_EQ(request.appVersion, "1.2.0") << c.name;
        EXPECT_EQ(request.summary, "customer_requested_connection_report") << c.name;
    }
}

// With a tunnel snapshot present its fields take over, and what they lack falls back to neutral
// values, not to the region or entitlement.
TEST(DiagnosticsPayloadTest, ARuntimeSnapshotAloneDecides)
{
    struct Case {
        const char* name;
        TunnelRuntimeSnapshot runtime;
        Payload expected;
    };
    // The attempt count is held between 0 and 8: 12 becomes 8, -3 becomes 0 and 3 stays. A
    // location that isn't recognised, such as mars, becomes global. One non-zero counter is enough
    // for traffic to count as observed. The reported connection follows the tunnel's status and
    // authentication, so a field claiming connected still yields connecting when the data plane is
    // not authenticated.
    const Case cases[] = {
        {"no fields, no traffic",
         runtime({}),
         {{"connection", "connected"},
          {"locationBucket", "global"},
          {"access", "unknown"},
          {"reconnectAttempt", "0"},
          {"trafficObserved", "no"}}},
        {"one packet out",
         runtime({{"locationBucket", "oceania"}, {"access", "available"}, {"reconnectAttempt", "12"}},
                 TunnelRuntimeByteCounters{0, 1, 0, 0}),
         {{"connection", "connected"},
          {"locationBucket", "oceania"},
          {"access", "available"},
          {"reconnectAttempt", "8"},
          {"trafficObserved", "yes"}}},
        {"running without an authenticated data plane",
         runtime({{"connection", "connected"}, {"locationBucket", "mars"}, {"reconnectAttempt", "-3"}},
                 TunnelRuntimeByteCounters{0, 0, 7, 0}, "running", false),
         {{"connection", "connecting"},
          {"locationBucket", "global"},
          {"access", "unknown"},
          {"reconnectAttempt", "0"},
          {"trafficObserved", "yes"}}},
        {"stopped",
         runtime({{"reconnectAttempt", "3"}}, {}, "stopped"),
         {{"connection", "disconnected"},
          {"locationBucket", "global"},
          {"access", "unknown"},
          {"reconnectAttempt", "3"},
          {"trafficObserved", "no"}}},
    };
    for (const auto& c : cases) {
        // The region, entitlement and state text would say otherwise; the snapshot wins.
        auto input = snapshot("DE", entitlementIn(EntitlementStatus::active), "disconnected", c.runtime);
        Payload expected = c.expected;
        // Common to all cases, so it is added here and left out of the table.
        expected["appSurface"] = "customer_requested_report";
        EXPECT_EQ(DiagnosticsExportService::reportPayload(input).payload, expected) << c.name;
    }

    // A missing account ID stays missing in the request; no placeholder takes its place.
    auto anonymous = snapshot("DE", std::nullopt, "connected");
    anonymous.accountId = std::nullopt;
    EXPECT_FALSE(DiagnosticsExportService::reportPayload(anonymous).accountId);
}

class DiagnosticsUploadTest : public StoreTest {
protected:
    // Bootstrap provides the account and device session that an upload needs. Its requests are
    // cleared so that only uploads are counted.
    DiagnosticsUploadTest()
    {
        bootstrap();
        service.clearRequests();
    }

    void upload(std::optional<TunnelRuntimeSnapshot> runtimeSnapshot = std::nullopt)
    {
        runUntilDone(store->diagnostics().upload("connected", std::move(runtimeSnapshot)));
    }

    std::size_t uploads() const { return service.requests("POST", FakeSupportService::diagnosticsPath).size(); }

    // Takes a pointer to a copy field, so the expected text comes from the app's own table and a
    // change of wording doesn't break the tests.
    static std::string english(std::string_view AppCopy::*field)
    {
        return std::string(AppCopy::forLanguage(AppLanguage::english).*field);
    }

    // As a member it is constructed before the constructor's body runs, so it is attached to the
    // service before bootstrap.
    FakeSupportService support{service};
};

// The device ID and session token travel in the headers, while the body names only the account.
TEST_F(DiagnosticsUploadTest, SendsTheBucketsWithTheDeviceSession)
{
    upload(runtime({{"locationBucket", "apac"}}, TunnelRuntimeByteCounters{1, 1, 1, 1}));
    EXPECT_EQ(store->diagnosticsMessage.get(), english(&AppCopy::diagnosticsSent));
    const auto request = service.requests("POST", FakeSupportService::diagnosticsPath).at(0);
    EXPECT_EQ(request.header("X-Korvel-Device-Id"), store->deviceId.get());
    EXPECT_EQ(request.header("X-Korvel-Session-Token"), credentialsOf(*store).sessionToken);
    const JsonValue body = support.diagnosticsUploads().at(0);
    EXPECT_EQ(body["accountId"], *store->accountId.get());
    EXPECT_EQ(body["appVersion"], "1.2.0");
    // The six are connection, locationBucket, access, reconnectAttempt, trafficObserved and
    // appSurface; the two the snapshot didn't supply are still sent.
    EXPECT_EQ(body["payload"].size(), 6u);
    EXPECT_EQ(body["payload"]["trafficObserved"], "yes");
    EXPECT_FALSE(body.contains("deviceId"));
}

// Separates the messages: diagnosticsFailed when nothing could be sent, diagnosticsIssue when the
// service's answer was no good, and diagnosticsSent on success.
TEST_F(DiagnosticsUploadTest, Outcomes)
{
    // Saved now, because the steps below overwrite both in the store and the loop has to restore
    // them.
    const auto device = store->deviceId.get();
    const auto session = credentialsOf(*store).sessionToken;
    testAccess(*store).sessionToken() = std::nullopt;
    upload();
    EXPECT_EQ(store->diagnosticsMessage.get(), english(&AppCopy::diagnosticsFailed));
    EXPECT_EQ(uploads(), 0u);

    // Empty but present values pass the local check, so the request goes out and the refusal comes
    // from the service.
    testAccess(*store).sessionToken() = std::string();
    testAccess(*store).deviceId() = std::string();
    upload();
    EXPECT_EQ(uploads(), 1u) << "an empty text counts as set";
    EXPECT_EQ(store->diagnosticsMessage.get(), english(&AppCopy::diagnosticsIssue)) << "the service refuses it";

    // The second answer has status 200 but an empty object as its body, so a success status alone
    // is not enough.
    for (const auto& answer : {FakeAnswer::error(500, "internal", "Broken."), FakeAnswer::json(200, "{}")}) {
        // The device's session back, as its registration again leaves it.
        commitCredentials(*store, [&](PersistedCredentialSnapshot& credentials) {
            credentials.deviceId = device;
            credentials.sessionToken = session;
        });
        // A successful upload first changes the message to sent, so the issue checked below must
        // come from the queued answer. That answer is queued afterwards, or this upload would use
        // it up.
        upload();
        ASSERT_EQ(store->diagnosticsMessage.get(), english(&AppCopy::diagnosticsSent));
        service.enqueue("POST", FakeSupportService::diagnosticsPath, answer);
        upload();
        EXPECT_EQ(store->diagnosticsMessage.get(), english(&AppCopy::diagnosticsIssue)) << answer.status;
    }
}

// The upload succeeds, but for a session that has gone: its "sent" would be a claim about the new session.
TEST_F(DiagnosticsUploadTest, AnOutcomeForAnotherSessionIsDropped)
{
    // Leaves a message other than sent, so a wrongly published success would be visible at the
    // end.
    service.enqueue("POST", FakeSupportService::diagnosticsPath, FakeAnswer::error(500, "internal", "Broken."));
    upload();
    ASSERT_EQ(store->diagnosticsMessage.get(), english(&AppCopy::diagnosticsIssue));
    // The failed upload was recorded too. Without clearing it, the wait below would end before the
    // held request had arrived.
    service.clearRequests();
    service.hold("POST", FakeSupportService::diagnosticsPath);
    auto running = store->diagnostics().upload("connected", std::nullopt);
    ASSERT_TRUE(runEventLoopUntil([&] { return uploads() > 0; }));
    EXPECT_EQ(store->diagnosticsMessage.get(), english(&AppCopy::diagnosticsIssue)) << "the earlier outcome stays";
    // Only the session token changes while the request is held; the account and device stay as
    // they were, and that is already enough to drop the outcome.
    commitCredentials(*store, [](PersistedCredentialSnapshot& credentials) {
        credentials.sessionToken = std::string("another-session");
    });
    service.releaseHeld();
    runUntilDone(running);
    EXPECT_EQ(uploads(), 1u);
    EXPECT_EQ(store->diagnosticsMessage.get(), english(&AppCopy::diagnosticsIssue));
}

TEST_F(DiagnosticsUploadTest, AMalformedVersionIsSentAsUnknown)
{
    auto bundlePath = folder_.path() / "beta.app";
    std::filesystem::create_directories(bundlePath / "Contents");
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before the bundle is created from the folder.
    std::ofstream(bundlePath / "Contents" / "Info.json")
        << R"({"CFBundleIdentifier":"com.korvel.vpn.macos","CFBundleShortVersionString":"1.4-beta"})";
    // Must come before the upload for the report to carry this bundle's version. The suffix in
    // 1.4-beta makes it malformed, and the report is still sent, with unknown in its place.
    platform::Bundle::setMain(std::make_shared<platform::Bundle>(bundlePath));
    upload();
    EXPECT_EQ(support.diagnosticsUploads().at(0)["appVersion"], "unknown");
}

} // namespace
} // namespace korvel::test
