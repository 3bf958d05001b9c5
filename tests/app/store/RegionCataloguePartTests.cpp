/*
 * Drives a `RegionCatalogue` on its own, over real credentials and a fake region service, without
 * a store. A test sets the service's answer, may hold it at a gate while it changes something, and
 * then reads the published regions, selection and state. `refresh()` takes the list in and runs
 * the follow-ups that `CatalogueAccount` notes, while `load()` just hands the list back and leaves
 * `apply()` to its caller. The egress choice can be changed after the catalogue is built and
 * decides which regions `select()` accepts.
 */
#include "app/store/RegionCatalogue.h"
#include "platform/concurrency/OneShot.h"
#include "shared/api/RegionCatalogAPI.h"
#include "tests/app/store/PartCredentials.h"
#include "tests/testsupport/FakeAccountService.h"
#include "tests/testsupport/KorvelVPNStoreTestAccess.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::test {
namespace {

// Builds a record from what these tests vary, mainly status and latency. The name is simply the
// code's raw value.
VPNRegion region(VPNRegionCode code, NodeStatus status, std::int64_t latency, std::int64_t available = 1)
{
    return VPNRegion(code, std::string(rawValue(code)), "XX", status, latency, 1, available);
}

// The latencies rise from 20 to 90 to 150, so Tokyo is the best region wherever it is listed, and
// a selection of London or Sydney has to come from an explicit choice.
const VPNRegion tokyo = region(VPNRegionCode::tokyo, NodeStatus::healthy, 20);
const VPNRegion london = region(VPNRegionCode::london, NodeStatus::healthy, 90);
const VPNRegion sydney = region(VPNRegionCode::sydney, NodeStatus::healthy, 150);

// The account as the catalogue sees it beyond its credentials: its values, ready and with the release and
// experience fetched until a test says otherwise, and what follows a published catalogue, noted in `told`.
class CatalogueAccount final {
public:
    CatalogueAccount(ObservableObject& board, const AccountCredentials& credentials)
        : values(board, credentials), credentials_(credentials)
    {
        setMetadataResolved(true);
    }

    AccountValues values;
    std::vector<std::string> told;
    // Empty unless a test sets it. It runs inside the follow-up, which lets a test look at the
    // catalogue while its refresh is still under way.
    std::function<void()> onRefreshed;

    // Sets the flag directly through the test access, so nothing is fetched.
    void setMetadataResolved(bool resolved)
    {
        KorvelVPNStoreTestAccess::clientBootstrapMetadataResolved(values) = resolved;
    }
    // A start-up runs: the account can use no catalogue now, and a failed one is not retried alone.
    void setLoading(bool loading) { KorvelVPNStoreTestAccess::writable(values.isLoading) = loading; }
    // The callbacks capture `this`, so the account has to stay in place and outlive the catalogue
    // that holds them. The first one is a coroutine that reads `this` from its closure, so the
    // closure must live until the task is done.
    RegionCatalogue::FollowUps followUps()
    {
        return {
            [this](AccountStateRefreshBinding refreshed) -> Task<void> {
                // Compares the binding it was handed with the credentials' current one. A
                // follow-up run for outdated credentials leaves a different note and fails the
                // expected list.
                told.push_back(refreshed == credentials_.refreshBinding() ? "refreshed"
                                                                          : "refreshed for other credentials");
                if (onRefreshed)
                    onRefreshed();
                co_return;
            },
            [this] { told.push_back("replaced"); },
        };
    }

private:
    const AccountCredentials& credentials_;
};

// The service's catalogue: answers `answer` (or fails while `failing`) once `gate` is resolved when one is set.
class FakeRegionCatalogAPI final : public RegionCatalogAPI {
public:
    // Empty lets a call answer at once. `gate.emplace()` before a call holds it until `resolve()`.
    std::optional<OneShot<bool>> gate;
    bool failing = false;
    std::vector<VPNRegion> answer{tokyo, london};
    std::vector<std::optional<AccountAccessContext>> contexts;
    std::vector<std::optional<std::string>> platforms;

    Task<std::vector<VPNRegion>> fetchRegions(std::optional<AccountAccessContext> context,
                                              std::optional<std::string> platform, CancellationToken) override
    {
        // Noted before the gate, so a test can count the requests and inspect their context while
        // the answer is still held.
        contexts.push_back(std::move(context));
        platforms.push_back(std::move(platform));
        if (gate) {
            // The call waits on its own copy, so a test may reset `gate` before this coroutine has
            // resumed. The copy shares its result with the member, on which `resolve()` is called.
            auto waiting = *gate;
            co_await waiting.wait();
        }
        // Read after the wait, as `answer` is, so a held call goes by the values these have when
        // it resumes, not when it was made.
        if (failing)
            throw std::runtime_error("unreachable");
        std::vector<VPNRegion> copy = answer; // a returned member would be moved out
        co_return copy;
    }
};

// The exits' egress choice and statuses as the catalogue's rule reads them: shared egress, no address.
struct PartEgress {
    // `rule` reads the three members above it live, which is why a test can change them after the
    // catalogue is built. It has to be declared after them, and a copied `PartEgress` would not
    // have a rule of its own to follow its own members.
    DedicatedIPEgressMode mode = DedicatedIPEgressMode::shared;
    std::optional<DedicatedIPStatus> dedicated;
    std::optional<PrivateIPStatus> privateIP;
    EgressRegionRule rule{mode, dedicated, privateIP};
};

// The catalogue built alone, over real credentials, the account's values, an egress choice and a fake service.
class RegionCataloguePartTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the catalogue comes last, after
    // the parts it is given. This board serves the account values and the catalogue; `creds` has
    // another one inside.
    ObservableObject board;
    PartCredentials creds;
    CatalogueAccount account{board, creds.credentials};
    PartEgress egress;
    std::shared_ptr<FakeRegionCatalogAPI> api = std::make_shared<FakeRegionCatalogAPI>();
    RegionCatalogue catalogue{board, creds.credentials, account.values, account.followUps(), egress.rule, api};
};

// Checks the refresh against an answer or a failure, with its credentials kept or replaced
// meanwhile. It is a plain TEST because each row builds its own `PartCredentials`, of which one
// may exist at a time; the fixture would already hold one.
TEST(RegionCataloguePartTableTest, ARefreshTakesInOnlyWhatArrivesForTheCredentialsItWasSentWith)
{
    struct Case {
        const char* name;
        bool failing;
        bool credentialsChange;
        bool heldUsable; // the list held before the refresh has a region that takes connections
        RegionCatalogState state;
        bool result;
    };
    // The state and the result say different things. A failure over a usable list ends as
    // available, since that list still serves, but the refresh returns false because it brought
    // nothing. With replaced credentials the state stays at loading, whether the service answered
    // or failed.
    const Case cases[] = {
        {"answered", false, false, false, RegionCatalogState::available, true},
        {"failed over the placeholder", true, false, false, RegionCatalogState::failed, false},
        {"failed over a usable list", true, false, true, RegionCatalogState::available, false},
        {"answered for credentials since replaced", false, true, false, RegionCatalogState::loading, false},
        {"failed for credentials since replaced", true, true, true, RegionCatalogState::loading, false},
    };
    for (const auto& c : cases) {
        ObservableObject board;
        PartCredentials creds;
        CatalogueAccount account(board, creds.credentials);
        PartEgress egress;
        auto api = std::make_shared<FakeRegionCatalogAPI>();
        RegionCatalogue catalogue(board, creds.credentials, account.values, account.followUps(), egress.rule, api);
        if (c.heldUsable)
            catalogue.apply({sydney});
        // Drops whatever the set-up was told, so that the notes compared below come from the
        // refresh alone.
        account.told.clear();
        const auto heldRegions = catalogue.regions.get();
        const auto heldSelection = catalogue.selectedRegion.get();
        api->failing = c.failing;
        api->gate.emplace();
        auto running = catalogue.refresh();
        // The event loop has not run since the call, so `refresh()` itself has already sent the
        // request and reached the gate. The refreshing flag and the loading state are therefore
        // visible at once.
        ASSERT_EQ(api->contexts.size(), 1u) << c.name;
        EXPECT_EQ(api->contexts[0], (AccountAccessContext{"account-1", std::string("device-1"),
                                                          std::string("session-1"), std::string("access-1")}))
            << c.name;
        EXPECT_EQ(api->platforms[0], std::string("macos")) << c.name;
        EXPECT_TRUE(catalogue.isRefreshing.get()) << c.name;
        EXPECT_EQ(catalogue.state.get(), RegionCatalogState::loading) << c.name;
        // Happens between the request and its answer, so the refresh started with a binding that
        // no longer matches.
        if (c.credentialsChange)
            creds.changeCredentials();
        api->gate->resolve(true);
        EXPECT_EQ(runUntilDone(running), c.result) << c.name;
        EXPECT_EQ(catalogue.state.get(), c.state) << c.name;
        EXPECT_FALSE(catalogue.isRefreshing.get()) << c.name;
        // True for the first row alone. There the regions become Tokyo and London, and Tokyo is
        // selected with 20 against 90. The other rows keep the list they held, Sydney or the
        // placeholder, along with its selection.
        const bool takenIn = !c.failing && !c.credentialsChange;
        EXPECT_EQ(catalogue.regions.get(), takenIn ? api->answer : heldRegions) << c.name;
        EXPECT_EQ(catalogue.selectedRegion.get(), takenIn ? tokyo : heldSelection) << c.name;
        // The order counts: the list is replaced before the follow-up for the refreshed account
        // runs. A refresh that takes nothing in tells neither.
        EXPECT_EQ(account.told,
                  (takenIn ? std::vector<std::string>{"replaced", "refreshed"} : std::vector<std::string>{}))
            << c.name;
    }
}

// Covers the two reasons for `refresh()` to send nothing: another one is running, or there is no
// device session. Either way it returns whether the held list is usable.
TEST_F(RegionCataloguePartTest, OneRefreshRunsAtATimeAndNoneWithoutADeviceSession)
{
    api->gate.emplace();
    auto first = catalogue.refresh();
    EXPECT_FALSE(runUntilDone(catalogue.refresh())) << "the second call reports the placeholder, unusable";
    EXPECT_EQ(api->contexts.size(), 1u);
    // The follow-up of a fetched catalogue runs while the refresh still counts as running.
    bool refreshingDuringFollowUp = false;
    account.onRefreshed = [&] { refreshingDuringFollowUp = catalogue.isRefreshing.get(); };
    api->gate->resolve(true);
    EXPECT_TRUE(runUntilDone(first));
    EXPECT_TRUE(refreshingDuringFollowUp);
    // The gate is still set but already resolved, so this call passes straight through.
    EXPECT_TRUE(runUntilDone(catalogue.refresh())) << "the next one runs again";
    EXPECT_EQ(api->contexts.size(), 2u);

    // The account and its access token remain, which shows that they are not enough for a refresh
    // without the device session.
    creds.commit(withoutDeviceSession(creds.credentials.snapshot()));
    account.told.clear();
    // Had this empty answer been fetched, the list would have become the fallback and the state
    // confirmed empty. The unchanged list shows that no fetch took place.
    api->answer = {};
    EXPECT_TRUE(runUntilDone(catalogue.refresh())) << "the held list still takes connections";
    EXPECT_EQ(api->contexts.size(), 2u);
    EXPECT_EQ(catalogue.regions.get(), (std::vector<VPNRegion>{tokyo, london}));
    EXPECT_EQ(catalogue.state.get(), RegionCatalogState::available);
    EXPECT_TRUE(account.told.empty());
}

// A start-up swaps the list for the placeholder but remembers the choice of region, and the next
// `apply()` restores it. The stages cover what may replace that memory: a newer choice, an
// explicit `forgetKeptChoice()`, or a region that no longer takes connections.
TEST_F(RegionCataloguePartTest, TheChoiceOfRegionSurvivesTheStartUpsPlaceholderButNotAnotherAccount)
{
    catalogue.apply({tokyo, london, sydney});
    catalogue.select(london);
    catalogue.resetToDefaultKeepingChoice();
    EXPECT_EQ(catalogue.regions.get(), RegionCatalogue::fallbackRegions());
    EXPECT_EQ(catalogue.selectedRegion.get(), RegionCatalogue::fallbackRegions().front());
    EXPECT_EQ(catalogue.state.get(), RegionCatalogState::unknown);
    // The selection is the placeholder's by now. Remembering that one instead would lose London.
    catalogue.resetToDefaultKeepingChoice(); // a second start-up after a rejected session
    catalogue.apply({tokyo, london, sydney});
    EXPECT_EQ(catalogue.selectedRegion.get(), london);

    catalogue.resetToDefaultKeepingChoice();
    catalogue.select(sydney); // chosen on the placeholder's screen since
    catalogue.apply({tokyo, london, sydney});
    EXPECT_EQ(catalogue.selectedRegion.get(), sydney) << "a choice made since wins";

    catalogue.resetToDefaultKeepingChoice();
    // Sydney was the remembered choice. With it forgotten, the lowest latency decides, and Tokyo
    // wins although it is last in the list below.
    catalogue.forgetKeptChoice();
    catalogue.apply({london, sydney, tokyo});
    EXPECT_EQ(catalogue.selectedRegion.get(), tokyo) << "another account gets the best region";

    // With a latency of 10 this record would beat Tokyo's 20 and it is the selected region too, so
    // it is its status alone that rules it out.
    const VPNRegion drainingLondon = region(VPNRegionCode::london, NodeStatus::draining, 10);
    catalogue.select(london);
    catalogue.apply({tokyo, drainingLondon});
    EXPECT_EQ(catalogue.selectedRegion.get(), tokyo) << "a region that takes no connection is not kept";
    catalogue.apply({});
    EXPECT_EQ(catalogue.regions.get(), RegionCatalogue::fallbackRegions());
    EXPECT_EQ(catalogue.state.get(), RegionCatalogState::confirmedEmpty);
}

// Checks both decisions against each catalogue state, with the client metadata resolved or not and
// the account loading or not.
TEST_F(RegionCataloguePartTest, TheRefreshAndRecoveryDecisionsWeighTheStateWithTheAccount)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool metadataResolved;
        bool recovery;
        bool refresh;
    };
    // Recovery is offered once the catalogue has settled on something incomplete: empty, failed,
    // or available without the metadata. A refresh is wanted in those states as well, and also
    // while unknown or while loading without the metadata. With the metadata resolved, loading and
    // available need neither.
    const Case cases[] = {
        {"unknown", [&] { catalogue.resetToDefault(); }, true, false, true},
        {"loading, metadata unresolved",
         [&] {
             // Holds the request, so the catalogue is still loading when the decisions are read.
             api->gate.emplace();
             (void)catalogue.load(std::nullopt);
         },
         false, false, true},
        {"loading, metadata resolved",
         [&] {
             api->gate.emplace();
             (void)catalogue.load(std::nullopt);
         },
         true, false, false},
        {"available, metadata unresolved", [&] { catalogue.apply({tokyo}); }, false, true, true},
        {"available, metadata resolved", [&] { catalogue.apply({tokyo}); }, true, false, false},
        {"confirmed empty", [&] { catalogue.apply({}); }, true, true, true},
        {"failed", [&] { catalogue.resetToDefault(), catalogue.noteRequestFailed(); }, true, true, true},
    };
    for (const auto& c : cases) {
        c.arrange();
        account.setMetadataResolved(c.metadataResolved);
        account.setLoading(false);
        EXPECT_EQ(catalogue.needsRecovery(), c.recovery) << c.name;
        EXPECT_EQ(catalogue.shouldRefresh(), c.refresh) << c.name;
        // The same state is asked again with a start-up running, which turns both decisions to
        // false in every row.
        account.setLoading(true);
        EXPECT_FALSE(catalogue.needsRecovery()) << c.name << ": the whole start-up is retried";
        EXPECT_FALSE(catalogue.shouldRefresh()) << c.name << ": the account cannot use a catalogue now";
        // Lets a held load finish and removes the gate, so that later rows and the refresh after
        // the loop are not held.
        if (api->gate)
            api->gate->resolve(true);
        api->gate.reset();
    }

    // While a refresh's follow-up fetches the release, the catalogue is available and the release unresolved:
    // no retry is offered for the refresh in flight.
    account.setLoading(false);
    account.setMetadataResolved(false);
    // Optional, so that a follow-up that did not run leaves it empty and fails the comparison with
    // false.
    std::optional<bool> recoveryDuringFollowUp;
    account.onRefreshed = [&] { recoveryDuringFollowUp = catalogue.needsRecovery(); };
    EXPECT_TRUE(runUntilDone(catalogue.refresh()));
    EXPECT_EQ(recoveryDuringFollowUp, false);
    EXPECT_TRUE(catalogue.needsRecovery()) << "once it is over, the release still is";
}

// With a private exit chosen, `select()` accepts just the region of its address, and a refused
// call leaves the selection as it was.
TEST_F(RegionCataloguePartTest, AnExitAddressPinsTheSelectionToItsListedRegion)
{
    catalogue.apply({tokyo, london});
    egress.mode = DedicatedIPEgressMode::privateIP;
    catalogue.select(london);
    EXPECT_EQ(catalogue.selectedRegion.get(), tokyo) << "a private choice without an address allows no region";
    // The address is in London, but its arrival does not move the selection, which stays on Tokyo
    // until `select(london)` below.
    egress.privateIP = PrivateIPStatus::decode(FakeAccountService::privateIPStatusJson(true, "london"));
    catalogue.select(tokyo);
    EXPECT_EQ(catalogue.selectedRegion.get(), tokyo) << "the catalogue's own choice stands";
    catalogue.select(sydney);
    EXPECT_EQ(catalogue.selectedRegion.get(), tokyo) << "the exit allows only its region";
    catalogue.select(london);
    EXPECT_EQ(catalogue.selectedRegion.get(), london);

    // The list has Tokyo and London, so there is no Sydney record to select.
    EXPECT_FALSE(catalogue.selectListedRegion(VPNRegionCode::sydney));
    EXPECT_EQ(catalogue.selectedRegion.get(), london) << "a region the catalogue lacks changes nothing";
    // Succeeds although the exit's address is in London: unlike `select()`, this call goes by
    // whether the region is listed.
    EXPECT_TRUE(catalogue.selectListedRegion(VPNRegionCode::tokyo));
    EXPECT_EQ(catalogue.selectedRegion.get(), tokyo) << "the listed record, not one made up";
}

// Only the chosen mode's address counts: a dedicated choice reads the dedicated status, never the private one.
TEST_F(RegionCataloguePartTest, ADedicatedChoiceAllowsOnlyItsOwnAddressesRegion)
{
    catalogue.apply({tokyo, london});
    egress.mode = DedicatedIPEgressMode::dedicated;
    // A private address in London is present from the start, so a rule that read the wrong status
    // would accept London on the next line.
    egress.privateIP = PrivateIPStatus::decode(FakeAccountService::privateIPStatusJson(true, "london"));
    catalogue.select(london);
    EXPECT_EQ(catalogue.selectedRegion.get(), tokyo) << "no dedicated address: no region";
    DedicatedIPStatus assigned;
    assigned.assignment = DedicatedIPAssignmentSummary{VPNRegionCode::london, "London", "GB"};
    egress.dedicated = assigned;
    catalogue.select(sydney);
    EXPECT_EQ(catalogue.selectedRegion.get(), tokyo);
    catalogue.select(london);
    EXPECT_EQ(catalogue.selectedRegion.get(), london);
    // Now the two addresses differ, with the private one in Tokyo and the dedicated one in London.
    // Refusing Tokyo shows which one is read.
    egress.privateIP = PrivateIPStatus::decode(FakeAccountService::privateIPStatusJson(true, "tokyo"));
    catalogue.select(tokyo);
    EXPECT_EQ(catalogue.selectedRegion.get(), london) << "the private address's region is not the dedicated one's";
}

// Unlike `refresh()`, `load()` passes a failure on as an exception and does not take in the list
// it returns. It does set the state, to loading at once and after a failure to what the held list
// allows.
TEST_F(RegionCataloguePartTest, TheStartUpsFetchShowsLoadingAndAFailureLeavesWhatTheHeldListAllows)
{
    api->gate.emplace();
    auto loading = catalogue.load(std::nullopt);
    EXPECT_EQ(catalogue.state.get(), RegionCatalogState::loading);
    api->gate->resolve(true);
    EXPECT_EQ(runUntilDone(loading), api->answer);
    // The caller's context is passed on as given. None was given here, although the credentials
    // hold a signed-in account.
    EXPECT_EQ(api->contexts, (std::vector<std::optional<AccountAccessContext>>{std::nullopt}));
    EXPECT_EQ(catalogue.regions.get(), RegionCatalogue::fallbackRegions()) << "the start-up applies it itself";

    api->failing = true;
    // The gate is removed so that the failing calls below run straight to their exception.
    api->gate.reset();
    EXPECT_THROW(runUntilDone(catalogue.load(std::nullopt)), std::runtime_error);
    EXPECT_EQ(catalogue.state.get(), RegionCatalogState::failed);
    // With a usable list held, the same failure ends as available where it was failed over the
    // placeholder.
    catalogue.apply({tokyo});
    EXPECT_THROW(runUntilDone(catalogue.load(std::nullopt)), std::runtime_error);
    EXPECT_EQ(catalogue.state.get(), RegionCatalogState::available);
}

} // namespace
} // namespace korvel::test
