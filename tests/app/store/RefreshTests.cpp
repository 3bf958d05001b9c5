/*
 * Runs a whole store against the fake account service and checks what its refreshes send, publish
 * and drop. The fixture completes a start-up and empties the request log, so the counts in a test
 * cover that test's own requests. Tests then queue an answer, which serves one request before the
 * usual answers return, or hold one and change the credentials while it is on its way. What is
 * taken in shows in the store's published values, and what was asked shows in the request log.
 */
#include "tests/app/store/StoreTestSupport.h"

#include "app/copy/AppCopy.h"
#include "tests/testsupport/KorvelVPNStoreTestAccess.h"

namespace korvel::test {
namespace {

class RefreshTest : public StoreTest {
protected:
    // The start-up has to finish before the account id is read, since there is none to dereference
    // until then. Its requests are cleared last, so that tests count from zero.
    RefreshTest()
    {
        runUntilDone(store->bootstrap());
        account = *store->accountId.get();
        service.clearRequests();
    }

    // Uses the id as it was after the start-up, without escaping. A test that changes the account
    // id has to spell out its path itself.
    std::string path(const std::string& tail) const { return "/v1/accounts/" + account + tail; }
    // Counts the matching requests since the last `clearRequests()`.
    std::size_t count(const std::string& method, const std::string& p) const
    {
        return service.requests(method, p).size();
    }

    // Taken from the English copy whatever language the store uses, so comparing it with `message`
    // needs a store that runs in English.
    std::string refreshIssue() const
    {
        return std::string(AppCopy::forLanguage(AppLanguage::english).entitlementRefreshIssue);
    }

    std::string account;
};

// The session alone is removed and the account id stays, so it is the missing session that has to
// stop the refresh before its first request.
TEST_F(RefreshTest, AccountStateWithoutASessionDoesNothing)
{
    testAccess(*store).sessionToken() = std::nullopt;
    // A line of another kind stands: the refresh leaves it.
    ASSERT_FALSE(store->requireDataUseDisclosure());
    // The refused disclosure has put its own line here. Comparing it before and after catches a
    // refresh that clears the line as well as one that replaces it.
    const auto kept = store->message.get();
    ASSERT_TRUE(kept);
    runUntilDone(store->refreshAccountState());
    EXPECT_EQ(service.requestCount(), 0u);
    EXPECT_EQ(store->message.get(), kept);
}

// The refresh goes from entitlement to service status to dedicated address, and the table shows
// where each kind of answer stops it. A failed or foreign entitlement ends it with a message. A
// failed status clears the published one without a message and lets the dedicated step run. A
// status of another account gives the message, keeps the published one and ends the refresh there.
TEST_F(RefreshTest, AccountStateOutcomes)
{
    // The values from the fixture's start-up serve as the reference in every case, which works
    // because the service answers each later start-up with equal ones.
    auto entitlement = store->entitlement.get();
    auto status = store->serviceStatus.get();
    // The flags state what one refresh leaves behind: whether the failure line stands, whether the
    // status was asked for, whether the published status is gone, and whether the dedicated
    // address was asked for.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool message;
        bool statusRequested;
        bool statusCleared;
        bool dedicatedRefreshed;
    };
    const Case cases[] = {
        {"success", [] {}, false, true, false, true},
        {"entitlement fails",
         [&] { service.enqueue("GET", path("/entitlement"), FakeAnswer::error(500, "internal", "x")); }, true, false,
         false, false},
        {"entitlement of another account",
         [&] {
             service.enqueue("GET", path("/entitlement"),
                             FakeAnswer::json(200, FakeAccountService::entitlementJson("kvl_OTHER").dump()));
         },
         true, false, false, false},
        {"status fails", [&] { service.enqueue("GET", path("/service-status"), FakeAnswer::error(503, "busy", "x")); },
         false, true, true, true},
        {"status of another account",
         [&] {
             service.enqueue("GET", path("/service-status"),
                             FakeAnswer::json(200, FakeAccountService::serviceStatusJson("kvl_OTHER").dump()));
         },
         true, true, false, false},
    };
    for (const auto& c : cases) {
        // Another start-up clears the line and loads the account's entitlement and status again.
        runUntilDone(store->bootstrap());
        // Guards against leftovers. The "status fails" case, for one, ends with no status, and the
        // next case needs it back to show that a foreign answer keeps it.
        ASSERT_FALSE(store->message.get()) << c.name;
        ASSERT_EQ(store->entitlement.get(), entitlement) << c.name;
        ASSERT_EQ(store->serviceStatus.get(), status) << c.name;
        service.clearRequests();
        // Has to follow the start-up above, which asks for the same paths and would otherwise use
        // up the queued answer.
        c.arrange();
        runUntilDone(store->refreshAccountState());
        EXPECT_EQ(store->message.get(), c.message ? std::optional(refreshIssue()) : std::nullopt) << c.name;
        EXPECT_EQ(store->entitlement.get(), entitlement) << c.name;
        EXPECT_EQ(count("GET", path("/service-status")), c.statusRequested ? 1u : 0u) << c.name;
        EXPECT_EQ(store->serviceStatus.get().has_value(), !c.statusCleared) << c.name;
        EXPECT_EQ(count("POST", "/v1/dedicated-ip/status"), c.dedicatedRefreshed ? 1u : 0u) << c.name;
    }
    // A later success leaves the earlier failure text.
    service.enqueue("GET", path("/entitlement"), FakeAnswer::error(500, "internal", "x"));
    runUntilDone(store->refreshAccountState());
    ASSERT_EQ(store->message.get(), refreshIssue());
    // The queued failure is spent, so this call gets the usual answers, yet the line stays. In the
    // loop above it was the start-up that cleared it.
    runUntilDone(store->refreshAccountState());
    EXPECT_EQ(store->message.get(), refreshIssue());
}

// Changes the credentials at two points of the same refresh, first with the entitlement on its way
// and then with the status. What was published before the change stays, what arrives after it is
// dropped, and no further step is asked for.
TEST_F(RefreshTest, AccountStateDropsWhatArrivesForOtherCredentials)
{
    // The service now answers another entitlement of the account, which a publication would show.
    const auto entitlement = store->entitlement.get();
    auto changed = FakeAccountService::entitlementJson(account);
    changed["deviceLimit"] = 3;
    // If the usual limit were already 3, both values would be equal and a wrongly published answer
    // would go unnoticed.
    ASSERT_NE(Entitlement::decode(changed), entitlement);
    service.enqueue("GET", path("/entitlement"), FakeAnswer::json(200, changed.dump()));
    service.hold("GET", path("/entitlement"));
    // The change happens while the answer is held, so the answer arrives for credentials no longer
    // in use. That is not a failure to report: no message appears, and the status is not
    // requested.
    whileHeld("GET", path("/entitlement"), store->refreshAccountState(), [&] { bumpCredentials(); });
    EXPECT_EQ(store->entitlement.get(), entitlement);
    EXPECT_FALSE(store->message.get());
    EXPECT_EQ(count("GET", path("/service-status")), 0u);

    service.clearRequests();
    auto status = store->serviceStatus.get();
    // This time the entitlement goes through, equal to the one already published because the
    // changed answer was used up above. The status answer is the one that arrives late.
    service.hold("GET", path("/service-status"));
    whileHeld("GET", path("/service-status"), store->refreshAccountState(), [&] { bumpCredentials(); });
    EXPECT_EQ(store->entitlement.get(), entitlement) << "published before the change";
    EXPECT_EQ(store->serviceStatus.get(), status);
    EXPECT_EQ(count("POST", "/v1/dedicated-ip/status"), 0u);
}

// A device id and session go out together and take precedence over the account token. An empty
// string counts as absent. In the third row the session is there but the device id is empty, so
// neither session header is sent, and the empty token adds no account header either.
TEST_F(RefreshTest, ServiceStatusCredentials)
{
    struct Case {
        std::optional<std::string> device;
        std::optional<std::string> session;
        std::optional<std::string> accessToken;
        bool sessionHeaders;
        bool accountHeader;
    };
    auto session = credentialsOf(*store).sessionToken;
    const Case cases[] = {
        {"dev-1", session, "kv_a", true, false},
        {"dev-1", std::string(), "kv_a", false, true},
        {std::string(), session, std::string(), false, false},
        {"dev-1", std::string(), std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        testAccess(*store).deviceId() = c.device;
        testAccess(*store).sessionToken() = c.session;
        testAccess(*store).accountAccessToken() = c.accessToken;
        service.clearRequests();
        runUntilDone(store->refreshServiceStatus());
        auto sent = service.requests("GET", path("/service-status"));
        // The request is sent in every row, even in those that have no credential to put in a
        // header.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].header("X-Korvel-Session-Token").has_value(), c.sessionHeaders);
        EXPECT_EQ(sent[0].header("X-Korvel-Device-Id").has_value(), c.sessionHeaders);
        EXPECT_EQ(sent[0].header("X-Korvel-Account-Token").has_value(), c.accountHeader);
    }

    // Without an account id there is no path to ask for, so nothing is sent.
    testAccess(*store).accountId() = std::nullopt;
    service.clearRequests();
    runUntilDone(store->refreshServiceStatus());
    EXPECT_EQ(service.requestCount(), 0u);
}

// The id has to stay a single path segment. In "../../v1/nodes?x" each slash becomes %2F and the
// question mark %3F, while the dots need no escaping, so the id can't climb to another path.
TEST_F(RefreshTest, AnAccountIDNeverChangesWhichPathIsAsked)
{
    commitCredentials(*store,
                      [](PersistedCredentialSnapshot& credentials) { credentials.accountId = "../../v1/nodes?x"; });
    runUntilDone(store->refreshServiceStatus());
    auto sent = service.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/v1/accounts/..%2F..%2Fv1%2Fnodes%3Fx/service-status");
    // An unescaped question mark would have ended the path and turned "x" into a query.
    EXPECT_FALSE(sent[0].query);
}

// Separates three answers that must not be published as a status. One for another account and a
// failure for replaced credentials both leave the held status alone. A failure for the current
// credentials clears it.
TEST_F(RefreshTest, ServiceStatusPublication)
{
    auto status = store->serviceStatus.get();
    ASSERT_TRUE(status);
    service.enqueue("GET", path("/service-status"),
                    FakeAnswer::json(200, FakeAccountService::serviceStatusJson("kvl_OTHER").dump()));
    runUntilDone(store->refreshServiceStatus());
    EXPECT_EQ(store->serviceStatus.get(), status);

    // The hold and the queued error apply to the same request: it waits, the credentials change,
    // and then the 500 arrives.
    service.hold("GET", path("/service-status"));
    service.enqueue("GET", path("/service-status"), FakeAnswer::error(500, "internal", "x"));
    whileHeld("GET", path("/service-status"), store->refreshServiceStatus(), [&] { bumpCredentials(); });
    EXPECT_EQ(store->serviceStatus.get(), status) << "a failure under other credentials is dropped too";

    // The same error with the credentials unchanged, which shows that it was the change that
    // protected the status above.
    service.enqueue("GET", path("/service-status"), FakeAnswer::error(500, "internal", "x"));
    runUntilDone(store->refreshServiceStatus());
    EXPECT_FALSE(store->serviceStatus.get());
}

// A list without a healthy region counts as confirmed empty, whether it has no nodes or just
// draining ones, and the refresh then returns false although the service answered.
TEST_F(RefreshTest, RegionCatalogueRefresh)
{
    using N = FakeAccountService;
    // `usable` is the refresh's return value. `regions` is 1 even for an empty answer, because the
    // fallback list takes its place.
    struct Case {
        const char* name;
        JsonValue nodes;
        RegionCatalogState state;
        bool usable;
        std::size_t regions;
    };
    const Case cases[] = {
        {"empty", JsonValue::array(), RegionCatalogState::confirmedEmpty, false, 1},
        {"all draining", JsonValue::array({N::node("n1", "london", "London", "GB", "draining", 10)}),
         RegionCatalogState::confirmedEmpty, false, 1},
        {"one healthy", JsonValue::array({N::node("n1", "london", "London", "GB", "healthy", 10)}),
         RegionCatalogState::available, true, 1},
    };
    for (const auto& c : cases) {
        accounts.setNodes(c.nodes);
        service.clearRequests();
        EXPECT_EQ(runUntilDone(store->catalogue().refresh()), c.usable) << c.name;
        EXPECT_EQ(store->regionCatalogState.get(), c.state) << c.name;
        EXPECT_EQ(store->regions.get().size(), c.regions) << c.name;
        // The size of 1 can't tell the fallback from a fetched region, so here the list itself is
        // compared.
        if (c.nodes.empty()) {
            EXPECT_EQ(store->regions.get(), RegionCatalogue::fallbackRegions()) << c.name;
        }
        EXPECT_FALSE(store->isRegionCatalogRefreshing.get()) << c.name;
        auto sent = service.requests("GET", path("/nodes"));
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].query, "platform=macos");
        EXPECT_EQ(sent[0].header("X-Korvel-Session-Token"), credentialsOf(*store).sessionToken);
    }
}

// The same 500 has two outcomes. Over a usable list the state returns to available with regions
// and selection kept. Over the default placeholder it becomes failed.
TEST_F(RefreshTest, RegionCatalogueFailuresKeepWhatIsPublished)
{
    auto regions = store->regions.get();
    auto selected = store->selectedRegion.get();
    service.enqueue("GET", path("/nodes"), FakeAnswer::error(500, "internal", "x"));
    EXPECT_FALSE(runUntilDone(store->catalogue().refresh()));
    EXPECT_EQ(store->regionCatalogState.get(), RegionCatalogState::available);
    EXPECT_EQ(store->regions.get(), regions);
    EXPECT_EQ(store->selectedRegion.get(), selected);

    // Puts the placeholder back, so that the next failure has no usable list to fall back on.
    store->catalogue().resetToDefault();
    service.enqueue("GET", path("/nodes"), FakeAnswer::error(500, "internal", "x"));
    EXPECT_FALSE(runUntilDone(store->catalogue().refresh()));
    EXPECT_EQ(store->regionCatalogState.get(), RegionCatalogState::failed);

    testAccess(*store).sessionToken() = std::nullopt;
    service.clearRequests();
    // Opened after the session is removed, so it notes just what the refresh publishes. An empty
    // log means that not even the loading state or the refreshing flag was touched.
    PublishedLog log(*store);
    EXPECT_FALSE(runUntilDone(store->catalogue().refresh()));
    EXPECT_EQ(service.requestCount(), 0u);
    EXPECT_TRUE(log.names().empty());
}

// Covers a second call during a refresh and an answer that outlives its credentials, both on one
// held request.
TEST_F(RefreshTest, RegionCatalogueIsSingleFlightAndDropsStaleResults)
{
    service.hold("GET", path("/nodes"));
    auto first = store->catalogue().refresh();
    // Waits until the request has reached the service, so that the second call meets a refresh
    // that is really under way.
    ASSERT_TRUE(runEventLoopUntil([&] { return count("GET", path("/nodes")) > 0; }));
    EXPECT_TRUE(store->isRegionCatalogRefreshing.get());
    EXPECT_EQ(store->regionCatalogState.get(), RegionCatalogState::loading);
    // Returns true without a request of its own, because the list from the start-up is still
    // usable.
    EXPECT_TRUE(runUntilDone(store->catalogue().refresh())) << "the second call reports the current catalogue";
    EXPECT_EQ(count("GET", path("/nodes")), 1u);
    // Sydney alone would make a list of one region. The two still held at the end show that
    // nothing was taken in.
    accounts.setNodes(JsonValue::array({FakeAccountService::node("n1", "sydney", "Sydney", "AU", "healthy", 5)}));
    // Has to come before the release: the refresh compares its credentials when the answer
    // arrives. Afterwards the refreshing flag is down, but the state is not put back.
    bumpCredentials();
    service.releaseHeld();
    EXPECT_FALSE(runUntilDone(first));
    EXPECT_FALSE(store->isRegionCatalogRefreshing.get());
    EXPECT_EQ(store->regionCatalogState.get(), RegionCatalogState::loading) << "left as it then stood";
    EXPECT_EQ(store->regions.get().size(), 2u);
}

// `shouldRefresh()` weighs the client's metadata as well as the regions, so it stays true after a
// start-up whose release request failed, until a catalogue refresh has fetched the release.
TEST_F(RefreshTest, ClientMetadataAfterACatalogue)
{
    // A failed release at start-up leaves the metadata for the catalogue refresh to fetch.
    service.enqueue("GET", "/v1/client/releases", FakeAnswer::error(500, "internal", "x"));
    runUntilDone(store->bootstrap());
    ASSERT_FALSE(store->clientRelease.get());
    EXPECT_TRUE(store->catalogue().shouldRefresh());

    // The experience alone does not count as the metadata.
    runUntilDone(store->refreshClientExperience());
    EXPECT_TRUE(store->clientExperience.get());
    EXPECT_TRUE(store->catalogue().shouldRefresh());

    // The catalogue's refresh fetches both (see AccountStatePartTests for its order).
    EXPECT_TRUE(runUntilDone(store->catalogue().refresh()));
    EXPECT_TRUE(store->clientRelease.get());
    EXPECT_FALSE(store->catalogue().shouldRefresh());
}

// The answer belongs to the language it was requested in. It is asked for in English, the setting
// changes to Japanese while it is held, and the English answer is then dropped.
TEST_F(RefreshTest, ExperienceOfAnotherLanguageIsDropped)
{
    // The service's English experience has changed since the start-up: a publication would show it.
    const auto experience = store->clientExperience.get();
    ASSERT_TRUE(experience);
    auto changed = FakeAccountService::experienceJson("en");
    changed["trialHours"] = 24;
    accounts.setExperience(changed);
    service.hold("GET", "/v1/client/experience");
    whileHeld("GET", "/v1/client/experience", store->refreshClientExperience(),
              [&] { standardDefaults->set("com.korvel.vpn.appLanguage.v1", std::string("ja")); });
    EXPECT_EQ(store->clientExperience.get(), experience);
    auto sent = service.requests("GET", "/v1/client/experience");
    // One request, for "en": the change of language does not by itself make this refresh ask
    // again.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, "locale=en&platform=macos");
}

} // namespace
} // namespace korvel::test
