/*
 * Exercises the store's dedicated-IP commands against a fake account service and a fake credential
 * API, checking the published status, notice, egress mode and loading flag after each one. A
 * command first needs the process-wide commercial operation lease, then passes its own guards, and
 * only then reaches the credential API. A refresh reads the service's status and, for an active
 * address with no delivery in progress, also renews or claims the device's credential. Tests
 * usually put a status in place through a refresh before issuing a command, because claims are
 * judged by the status last published.
 */
#include "tests/app/store/StoreDedicatedIPSupport.h"
#include "tests/app/store/StoreTestSupport.h"

#include "shared/models/KorvelAPIError.h"
#include "tests/testsupport/KorvelVPNStoreTestAccess.h"

namespace korvel::test {
namespace {

using Call = FakeDedicatedIPCredentialAPI::Call;

// Holds the lifecycle whose fake credential API the tests script and inspect, and which the store
// under test is built on.
class DedicatedIPTest : public StoreTest {
protected:
    // Replaces the store with one using this lifecycle. Bootstrap sends requests of its own, so
    // they are cleared to let the tests count from zero.
    DedicatedIPTest()
    {
        store = makeStore(dedicatedIP.lifecycle);
        runUntilDone(store->bootstrap());
        service.clearRequests();
    }

    // Starts from the not-entitled status and changes only the state, so the other fields keep
    // that status's values, whatever state is asked for.
    JsonValue statusJson(const char* state) const
    {
        auto json = FakeAccountService::notEntitledDedicatedIPStatus();
        json["state"] = state;
        return json;
    }
    DedicatedIPStatus status(const char* state) const { return DedicatedIPStatus::decode(statusJson(state)); }
    // The service reports `status`, and a refresh takes it in.
    void serviceReports(const JsonValue& status)
    {
        // The status stays set on the fake, so later refreshes see it as well until it is
        // replaced. The requests of this refresh are cleared so that they don't count in the test.
        accounts.setDedicatedIPStatus(status);
        runUntilDone(store->exits().refreshDedicatedIPStatus());
        service.clearRequests();
    }
    std::size_t statusRequests() const { return service.requests("POST", "/v1/dedicated-ip/status").size(); }
    // Returns a copy, so tests can alter its status and node count without touching the store's
    // list. It throws when London is absent, which fails the test at the cause.
    VPNRegion london() const
    {
        for (const auto& r : store->regions.get()) {
            if (r.id == VPNRegionCode::london)
                return r;
        }
        throw std::runtime_error("no London");
    }

    StoreDedicatedIPLifecycle dedicatedIP;
};

// While another operation holds the lease, the refresh and the four commands return without
// publishing, sending or calling anything.
TEST_F(DedicatedIPTest, AnotherOperationsLeaseRefusesEveryCommand)
{
    auto& coordinator = CommercialOperationCoordinator::shared();
    // Leaves a notice behind on purpose: if a refused command cleared or replaced it, the log
    // below would show it.
    EXPECT_FALSE(runUntilDone(store->exits().claimDedicatedIP(VPNRegion{})));
    ASSERT_EQ(store->dedicatedIPNotice.get(), DedicatedIPOperationNotice::claimFailed);
    // The result is dereferenced at once, so no lease may be active here. A leftover from the
    // claim above would break this line.
    auto other = *coordinator.tryBegin(CommercialOperationKind::accountMaintenance, std::nullopt);
    // Created after the setup, so it records only what the refused commands publish.
    PublishedLog log(*store);
    runUntilDone(store->exits().refreshDedicatedIPStatus());
    EXPECT_FALSE(runUntilDone(store->exits().claimDedicatedIP(london())));
    EXPECT_FALSE(runUntilDone(store->exits().rotateDedicatedIPCredential()));
    EXPECT_FALSE(runUntilDone(store->exits().revokeDedicatedIPCredential()));
    EXPECT_FALSE(runUntilDone(store->exits().recoverDedicatedIPCredential()));
    EXPECT_TRUE(log.names().empty());
    EXPECT_EQ(service.requestCount(), 0u) << "no private-IP refresh either";
    EXPECT_TRUE(dedicatedIP.api->calls.empty());
    // The refused commands must not release a lease they don't own. The coordinator is shared, so
    // the test then ends its own lease to keep it from blocking later tests.
    EXPECT_EQ(coordinator.activeLease(), other);
    coordinator.finish(other);
}

// Losing the session must clear everything a refresh would otherwise update, without asking the
// service.
TEST_F(DedicatedIPTest, RefreshWithoutASessionResets)
{
    // A dedicated exit in London, and a second claim refused.
    auto active = statusJson("active");
    active["assignment"] = {{"region", "london"}, {"city", "London"}, {"countryCode", "GB"}};
    serviceReports(active);
    // Choosing the dedicated exit comes after accepting the disclosure, and the assertion below
    // makes sure the choice was taken before the reset is tested.
    store->exits().acceptDedicatedIPPrivacyDisclosure();
    store->exits().selectEgressMode(DedicatedIPEgressMode::dedicated);
    ASSERT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::dedicated);
    // London may be healthy, but the published state is already active, so the claim is refused
    // and leaves the notice that the reset must remove.
    EXPECT_FALSE(runUntilDone(store->exits().claimDedicatedIP(london())));
    ASSERT_EQ(store->dedicatedIPNotice.get(), DedicatedIPOperationNotice::claimFailed);
    testAccess(*store).sessionToken() = std::nullopt;
    runUntilDone(store->exits().refreshDedicatedIPStatus());
    EXPECT_FALSE(store->dedicatedIPStatus.get());
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::shared);
    EXPECT_FALSE(store->dedicatedIPNotice.get());
    EXPECT_FALSE(store->isDedicatedIPLoading.get());
    EXPECT_EQ(service.requestCount(), 0u);
}

// Covers two statuses that are published as fetched, with no credential call: one without
// entitlement and one still being delivered.
TEST_F(DedicatedIPTest, RefreshPublishesWhatTheServiceReports)
{
    PublishedLog log(*store);
    runUntilDone(store->exits().refreshDedicatedIPStatus());
    EXPECT_EQ(store->dedicatedIPStatus.get(), status("not_entitled"));
    EXPECT_FALSE(store->dedicatedIPNotice.get());
    EXPECT_TRUE(dedicatedIP.api->calls.empty());
    // The filtered log shows the order: loading on, notice, status, loading off, and only then the
    // private-IP loading flag going on and off.
    EXPECT_EQ(log.only({"isDedicatedIPLoading", "dedicatedIPNotice", "dedicatedIPStatus", "isPrivateIPLoading"}),
              (std::vector<std::string>{"isDedicatedIPLoading", "dedicatedIPNotice", "dedicatedIPStatus",
                                        "isDedicatedIPLoading", "isPrivateIPLoading", "isPrivateIPLoading"}))
        << "the private-IP refresh follows once the lease is given back";
    EXPECT_EQ(service.requests("POST", "/v1/private-ip/status").size(), 1u);
    EXPECT_FALSE(CommercialOperationCoordinator::shared().activeLease());

    // A delivery in progress is published as fetched, without reconciliation.
    auto delivering = statusJson("active");
    // The state is active and an assignment is present, which would otherwise lead to a credential
    // call. The delivery entry is what holds that back.
    delivering["delivery"] = {{"state", "needs_attention"},
                              {"stage", "routing"},
                              {"region", "london"},
                              {"paidUntil", "2099-01-01T00:00:00Z"}};
    delivering["assignment"] = {{"region", "london"}, {"city", "London"}, {"countryCode", "GB"}};
    accounts.setDedicatedIPStatus(delivering);
    runUntilDone(store->exits().refreshDedicatedIPStatus());
    EXPECT_EQ(store->dedicatedIPStatus.get(), DedicatedIPStatus::decode(delivering));
    EXPECT_TRUE(dedicatedIP.api->calls.empty());
}

// What a failed refresh leaves behind depends on the error and on the delivery published before
// it, so each case sets a known status first.
TEST_F(DedicatedIPTest, RefreshFailures)
{
    struct Case {
        const char* name;
        FakeAnswer answer;
        // Empty means the published status has no delivery entry.
        std::optional<const char*> publishedDelivery;
        bool keepsStatus;
        DedicatedIPOperationNotice notice;
    };
    // A server error keeps the old status only while a delivery is restoring or provisioning. With
    // needs_attention, or after a 409 without a delivery, the status is dropped. The 409 whose
    // code says recovery is pending gets its own notice, while the others report a failed refresh.
    const Case cases[] = {
        {"recovery pending", FakeAnswer::error(409, "dedicated_ip_credential_recovery_pending", "x"), std::nullopt,
         false, DedicatedIPOperationNotice::recoveryPending},
        {"other conflict", FakeAnswer::error(409, "conflict", "x"), std::nullopt, false,
         DedicatedIPOperationNotice::refreshFailed},
        {"server error while restoring", FakeAnswer::error(500, "internal", "x"), "restoring", true,
         DedicatedIPOperationNotice::refreshFailed},
        {"server error while provisioning", FakeAnswer::error(500, "internal", "x"), "provisioning", true,
         DedicatedIPOperationNotice::refreshFailed},
        {"server error with a delivery needing attention", FakeAnswer::error(500, "internal", "x"), "needs_attention",
         false, DedicatedIPOperationNotice::refreshFailed},
    };
    for (const auto& c : cases) {
        auto published = statusJson("unassigned");
        if (c.publishedDelivery) {
            published["delivery"] = {{"state", *c.publishedDelivery},
                                     {"stage", "s"},
                                     {"region", "tokyo"},
                                     {"paidUntil", "2099-01-01T00:00:00Z"}};
        }
        serviceReports(published);
        ASSERT_EQ(store->dedicatedIPStatus.get(), DedicatedIPStatus::decode(published)) << c.name;
        // Queued after the setup refresh, which would otherwise have used up the error itself.
        service.enqueue("POST", "/v1/dedicated-ip/status", c.answer);
        runUntilDone(store->exits().refreshDedicatedIPStatus());
        EXPECT_EQ(store->dedicatedIPStatus.get().has_value(), c.keepsStatus) << c.name;
        EXPECT_EQ(store->dedicatedIPNotice.get(), c.notice) << c.name;
        EXPECT_FALSE(store->isDedicatedIPLoading.get()) << c.name;
    }
}

// Each case breaks one condition for a claim and keeps the rest acceptable, so the refusal can be
// put down to that condition.
TEST_F(DedicatedIPTest, ClaimGuards)
{
    struct Case {
        const char* name;
        NodeStatus regionStatus;
        std::optional<std::int64_t> available;
        std::optional<const char*> state;
    };
    // Degraded is not itself a reason to refuse, as a later test claims in such a region; the
    // unknown node count is. An unknown count is therefore treated like zero.
    const Case cases[] = {
        {"draining", NodeStatus::draining, 1, "unassigned"},
        {"no node available", NodeStatus::healthy, 0, "unassigned"},
        {"count unknown", NodeStatus::degraded, std::nullopt, "unassigned"},
        {"no status", NodeStatus::healthy, 1, std::nullopt},
        {"already provisioning", NodeStatus::healthy, 1, "provisioning"},
        {"already active", NodeStatus::healthy, 1, "active"},
    };
    for (const auto& c : cases) {
        auto region = london();
        region.status = c.regionStatus;
        region.availableNodeCount = c.available;
        // Without a state the account is forgotten, which leaves the store with no status at all.
        // Either branch also removes the claimFailed notice of the previous round, and the
        // assertions below confirm that before the claim is tried.
        if (c.state)
            serviceReports(statusJson(*c.state));
        else
            store->exits().forgetAccount();
        ASSERT_EQ(store->dedicatedIPStatus.get(), c.state ? std::optional(status(*c.state)) : std::nullopt) << c.name;
        ASSERT_FALSE(store->dedicatedIPNotice.get()) << c.name;
        EXPECT_FALSE(runUntilDone(store->exits().claimDedicatedIP(region))) << c.name;
        EXPECT_EQ(store->dedicatedIPNotice.get(), DedicatedIPOperationNotice::claimFailed) << c.name;
        EXPECT_FALSE(store->isDedicatedIPLoading.get()) << c.name;
    }
    // Checked once after the loop: none of the refusals reached the credential API, and none kept
    // the lease.
    EXPECT_TRUE(dedicatedIP.api->calls.empty());
    EXPECT_FALSE(CommercialOperationCoordinator::shared().activeLease());
}

// Follows one address through its life in a single store: claim, selection, rotation, revocation.
// Each step relies on the state left by the one before.
TEST_F(DedicatedIPTest, ClaimRotateAndRevoke)
{
    // A rotation needs a stored credential. Without one it returns false but sets no notice,
    // unlike a refused claim.
    EXPECT_FALSE(runUntilDone(store->exits().rotateDedicatedIPCredential())) << "nothing stored to rotate";
    EXPECT_FALSE(store->dedicatedIPNotice.get());
    EXPECT_FALSE(store->isDedicatedIPLoading.get());

    dedicatedIP.api->assignmentRegion = VPNRegionCode::london;
    // The claim guards need a published unassigned status, so this comes before the claim.
    serviceReports(statusJson("unassigned"));
    PublishedLog log(*store);
    auto region = london();
    // A degraded region with one free node is still good enough to claim.
    region.status = NodeStatus::degraded;
    region.availableNodeCount = 1;
    EXPECT_TRUE(runUntilDone(store->exits().claimDedicatedIP(region)));
    ASSERT_TRUE(store->dedicatedIPStatus.get());
    EXPECT_EQ(store->dedicatedIPStatus.get()->state, DedicatedIPAssignmentState::active);
    EXPECT_EQ(store->dedicatedIPNotice.get(), DedicatedIPOperationNotice::assignmentRequested);
    auto order = log.only({"dedicatedIPStatus", "dedicatedIPNotice", "isDedicatedIPLoading"});
    // Only the last three entries are compared, since earlier ones may vary. The status and notice
    // are published before loading ends, so a view that reacts to the flag going off already sees
    // the result.
    EXPECT_EQ(std::vector<std::string>(order.end() - 3, order.end()),
              (std::vector<std::string>{"dedicatedIPStatus", "dedicatedIPNotice", "isDedicatedIPLoading"}));

    // The exit may now be chosen, once its privacy disclosure is accepted.
    store->exits().acceptDedicatedIPPrivacyDisclosure();
    store->exits().selectEgressMode(DedicatedIPEgressMode::dedicated);
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::dedicated);
    EXPECT_TRUE(store->exits().isSelectedEgressUsable());

    // Rotating while the exit is selected must not push the user back to the shared exit.
    EXPECT_TRUE(runUntilDone(store->exits().rotateDedicatedIPCredential()));
    EXPECT_FALSE(store->dedicatedIPNotice.get()) << "a successful rotation sets no notice of its own";
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::dedicated);
    // At least one redemption for the claim and one for the rotation.
    EXPECT_GE(dedicatedIP.api->count(Call::redeem), 2u);

    // Set before the revocation, whose success is tested with the fake reporting this convergence.
    dedicatedIP.api->convergence = "converged";
    // Revoking drops the status and, because the dedicated exit was selected, returns the mode to
    // shared.
    EXPECT_TRUE(runUntilDone(store->exits().revokeDedicatedIPCredential()));
    EXPECT_FALSE(store->dedicatedIPStatus.get());
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::shared);
    EXPECT_FALSE(store->isDedicatedIPLoading.get());
    EXPECT_FALSE(CommercialOperationCoordinator::shared().activeLease());
}

// A refresh renews the authorisation of an address this device already holds instead of claiming it again: a
// claim would replace the credential, and the service would end the tunnels that use it.
TEST_F(DedicatedIPTest, RefreshRenewsAnAddressThisDeviceHolds)
{
    using Purpose = DedicatedIPCredentialOperationPurpose;
    dedicatedIP.api->assignmentRegion = VPNRegionCode::london;
    serviceReports(statusJson("unassigned"));
    auto region = london();
    region.status = NodeStatus::healthy;
    region.availableNodeCount = 1;
    // The claim gives this device a usable credential pair, the starting point for a renewal.
    ASSERT_TRUE(runUntilDone(store->exits().claimDedicatedIP(region)));
    const std::string account = *store->accountId.get();
    const auto held = runUntilDone(dedicatedIP.lifecycle->usableCredentialPair(account));
    ASSERT_TRUE(held);

    auto active = statusJson("active");
    active["assignment"] = {{"region", "london"}, {"city", "London"}, {"countryCode", "GB"}};
    // Set on the fake directly and not through serviceReports, because that helper would run a
    // refresh before the issue count is taken.
    accounts.setDedicatedIPStatus(active);
    const auto issued = dedicatedIP.api->issues.size();
    runUntilDone(store->exits().refreshDedicatedIPStatus());
    // Exactly one new issue, so the refresh did not try a claim besides the renewal.
    ASSERT_EQ(dedicatedIP.api->issues.size(), issued + 1);
    EXPECT_EQ(dedicatedIP.api->issues.back().purpose, Purpose::authorize);
    EXPECT_EQ(runUntilDone(dedicatedIP.lifecycle->usableCredentialPair(account)), held) << "the credential stays";
    ASSERT_TRUE(store->dedicatedIPStatus.get());
    EXPECT_EQ(store->dedicatedIPStatus.get()->state, DedicatedIPAssignmentState::active);
    EXPECT_FALSE(store->dedicatedIPNotice.get());

    // A renewal the service refuses claims the address for this device as before.
    dedicatedIP.api->failNext(Call::issue, std::make_exception_ptr(KorvelAPIError::requestFailed(
                                               409, "dedicated_ip_credential_unknown", "", std::nullopt)));
    // The injected 409 hits the renewal, the first issue of this refresh. The refresh then goes on
    // to a claim, so the last recorded purpose is claim and the pair differs from the one held
    // before.
    runUntilDone(store->exits().refreshDedicatedIPStatus());
    EXPECT_EQ(dedicatedIP.api->issues.back().purpose, Purpose::claim);
    const auto replaced = runUntilDone(dedicatedIP.lifecycle->usableCredentialPair(account));
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced, held);
    // Falling back to a claim counts as a normal refresh: no notice is shown and the lease is
    // given back.
    EXPECT_FALSE(store->dedicatedIPNotice.get());
    EXPECT_FALSE(CommercialOperationCoordinator::shared().activeLease());
}

} // namespace
} // namespace korvel::test
