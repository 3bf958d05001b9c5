/*
 * Drives the model of the referral screen against a fake service and checks its state, the
 * requests it sends and the pending referral code in the defaults. A load fetches the wallet and
 * the partner summary and shows them together; a write needs an account, a loaded environment and
 * a model that is not busy, and it normally ends in another load. The calls return tasks, which
 * run() finishes. Tests about overlapping work start a task, wait until its request has reached
 * the service, change something and then let the answer through. The remaining tests cover paging,
 * request bodies, form resets and what a relaunch does with a code left pending.
 */
#include "app/referral/PendingReferral.h"
#include "app/referral/ReferralTexts.h"
#include "app/views/referral/ReferralCenterPresentation.h"
#include "tests/app/views/referral/ReferralTestSupport.h"
#include "tests/testsupport/CrashingKeychain.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace korvel {
namespace {

using test::FakeAnswer;
using test::FakeReferralService;

// Sets the language to English once the base fixture is ready, so that message texts in the state
// can be compared with those from english().
class ReferralCenterModelTest : public ReferralServiceTest {
protected:
    std::string english(std::string_view key) { return referralText(key, AppLanguage::english); }
    void SetUp() override
    {
        ReferralServiceTest::SetUp();
        useLanguage(AppLanguage::english);
    }
};

// The fake service hands out rewards in pages of two, so r1 to r5 make three pages. The cursor is
// the position of the next item: "2" after the first page.
FakeReferralService::Options fiveRewards()
{
    FakeReferralService::Options options;
    for (int i = 1; i <= 5; ++i) {
        const std::string number = std::to_string(i);
        options.rewards.push_back(FakeReferralService::reward("r" + number, "pending"));
    }
    return options;
}

// Keeps order and repeats, so comparing the result checks both.
std::vector<std::string> ids(const std::vector<ReferralReward>& rewards)
{
    std::vector<std::string> out;
    for (const auto& r : rewards)
        out.push_back(r.id);
    return out;
}

TEST_F(ReferralCenterModelTest, ReloadSendsTheAccountAndEnvironmentAndKeepsBothDocuments)
{
    useReferralService(fiveRewards());
    ReferralCenterModel model(services());
    run(model.reload({}));
    // A reference into the model, not a copy.
    const auto& s = model.state();
    EXPECT_FALSE(s.busy);
    EXPECT_EQ(s.environment, "production");
    ASSERT_TRUE(s.wallet);
    EXPECT_EQ(ids(s.wallet->rewards), (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(s.wallet->nextCursor, "2");
    ASSERT_TRUE(s.partner);
    // The summary has been loaded but names no partner, because this account has not applied. That
    // differs from a summary that was not loaded.
    EXPECT_FALSE(s.partner->partner);
    const auto wallets = service_.requests("GET", "/v1/referrals/me");
    ASSERT_EQ(wallets.size(), 1u);
    EXPECT_EQ(wallets[0].query, "accountId=acct-1&environment=production");
    EXPECT_EQ(wallets[0].header("X-Korvel-Device-Id"), "dev-1");
    EXPECT_EQ(wallets[0].header("X-Korvel-Session-Token"), "sess-1");
    // The header has to be absent, not merely empty; the device id and the session token identify
    // the caller.
    EXPECT_EQ(wallets[0].header("X-Korvel-Account-Token"), std::nullopt);
}

TEST_F(ReferralCenterModelTest, ReloadWithoutCredentialsClearsAndSendsNothing)
{
    useReferralService();
    ReferralCenterModel model(services());
    run(model.reload({}));
    // Makes sure there is a wallet to clear, otherwise the checks after the next reload would
    // prove nothing.
    ASSERT_TRUE(model.state().wallet);
    deviceId_ = std::nullopt; // a context that is not authenticated
    run(model.reload({}));
    EXPECT_FALSE(model.state().wallet);
    EXPECT_FALSE(model.state().partner);
    accountId_ = std::nullopt;
    run(model.reload({}));
    // The two requests are the wallet and the summary of the first load. The two reloads without
    // credentials add none and, as the message shows, do not count as errors.
    EXPECT_EQ(service_.requestCount(), 2u);
    EXPECT_EQ(model.state().message, std::nullopt);
}

TEST_F(ReferralCenterModelTest, LoadMoreMergesByIdAndReplacesTheCursor)
{
    auto options = fiveRewards();
    // The third page repeats r2 and carries a duplicate of its own.
    options.rewards = {FakeReferralService::reward("r1", "pending"), FakeReferralService::reward("r2", "pending"),
                       FakeReferralService::reward("r2", "active"),  FakeReferralService::reward("r3", "pending"),
                       FakeReferralService::reward("r4", "pending"), FakeReferralService::reward("r4", "pending")};
    useReferralService(options);
    ReferralCenterModel model(services());
    run(model.reload({}));
    run(model.loadMore("rewards", {}));
    // The second page holds r2 again, now active, and r3. The id r2 is already held, so only r3 is
    // appended.
    EXPECT_EQ(ids(model.state().wallet->rewards), (std::vector<std::string>{"r1", "r2", "r3"}));
    EXPECT_EQ(model.state().wallet->rewards[1].state, "pending") << "the held item stays";
    // The cursor counts the items the service has handed out, four so far, and not the three held
    // here. It therefore has to come from the answer and cannot be derived from the size of the
    // list.
    EXPECT_EQ(model.state().wallet->nextCursor, "4");
    run(model.loadMore("rewards", {}));
    // Both r4 of one page are appended: the known ids are those held before the merge.
    EXPECT_EQ(ids(model.state().wallet->rewards), (std::vector<std::string>{"r1", "r2", "r3", "r4", "r4"}));
    EXPECT_EQ(model.state().wallet->nextCursor, std::nullopt);
    // No cursor: nothing is asked.
    const auto asked = service_.requestCount();
    run(model.loadMore("rewards", {}));
    EXPECT_EQ(service_.requestCount(), asked);
    // Index 1 is the first loadMore: the same query as a reload, with the cursor of the first page
    // added.
    EXPECT_EQ(service_.requests("GET", "/v1/referrals/me")[1].query,
              "accountId=acct-1&environment=production&cursor=2");
    // A reload brings the first page back.
    run(model.reload({}));
    // A reload replaces the list instead of merging, so five held rewards become two again.
    EXPECT_EQ(ids(model.state().wallet->rewards), (std::vector<std::string>{"r1", "r2"}));
}

TEST_F(ReferralCenterModelTest, PartnerPagesOfEntriesAndPayouts)
{
    FakeReferralService::Options options;
    for (int i = 1; i <= 3; ++i) {
        options.entries.push_back(FakeReferralService::commission("e" + std::to_string(i), "100"));
        options.payouts.push_back(
            FakeReferralService::payout("o" + std::to_string(i), "5000", "2026-0" + std::to_string(i)));
    }
    useReferralService(options);
    ReferralCenterModel model(services());
    run(model.reload({}));
    // The account has to become a partner first, because the summary has entries and payouts only
    // after that. The application is followed by a load, which brings the first two of the three
    // items of each list.
    run(model.submit(ReferralCenterModel::applyPath, model.partnerApplicationRequest(), {}));
    ASSERT_TRUE(model.state().partner && model.state().partner->partner);
    EXPECT_EQ(model.state().partner->entries->size(), 2u);
    run(model.loadMore("entries", {}));
    EXPECT_EQ(model.state().partner->entries->size(), 3u);
    EXPECT_EQ(model.state().partner->nextCursor, std::nullopt);
    EXPECT_EQ(model.state().partner->payouts->size(), 2u) << "an entries page leaves the payouts";
    run(model.loadMore("payouts", {}));
    EXPECT_EQ(model.state().partner->payouts->size(), 3u);
    EXPECT_EQ(model.state().partner->nextPayoutCursor, std::nullopt);
    const auto summaries = service_.requests("GET", "/v1/partners/summary");
    // Entries and payouts are paged separately, and a payouts page sends its position as
    // payoutCursor, so one list can advance without moving the other.
    EXPECT_EQ(summaries.back().query, "accountId=acct-1&environment=production&payoutCursor=2");

    // A summary without entries gets none from a page, but its cursor is replaced.
    model.edit([](ReferralCenterState& s) {
        // The cursor "0" asks for the first page once more, which holds two entries and ends with
        // the cursor "2". That cursor is stored while the missing list stays missing.
        s.partner->entries.reset();
        s.partner->nextCursor = "0";
    });
    run(model.loadMore("entries", {}));
    EXPECT_FALSE(model.state().partner->entries);
    EXPECT_EQ(model.state().partner->nextCursor, "2");
}

TEST_F(ReferralCenterModelTest, AFailedPartnerSummaryDropsTheWalletAndKeepsWhatWasHeld)
{
    useReferralService(fiveRewards());
    ReferralCenterModel model(services());
    run(model.reload({}));
    // A copy, so the comparison below is with the wallet as it was before the failing reload.
    const auto held = model.state().wallet;
    // Queued for a single request: the reload after the failing one gets the normal answer again.
    service_.enqueue("GET", "/v1/partners/summary", FakeAnswer::error(503, "unavailable", "Later."));
    run(model.reload({}));
    // The wallet request of this reload succeeded, but its answer is not shown without a summary,
    // so the two documents never come from different loads.
    EXPECT_EQ(model.state().wallet, held);
    EXPECT_EQ(model.state().message, english("error"));
    EXPECT_FALSE(model.state().busy);
    // A later successful reload keeps the earlier error text.
    run(model.reload({}));
    EXPECT_EQ(model.state().message, english("error"));
}

// The wallet requests of this route: the first of each round waits for the gate and then fails, the others
// answer at once. The service's thread may still be inside a request when the test ends, so the gate's state is
// shared with it; going out of scope opens the gate.
struct GatedWallet {
    struct State {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        int requests = 0;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    GatedWallet() = default;
    // A copy would share the state, and its destructor would open the gate while the original is
    // still in use.
    GatedWallet(const GatedWallet&) = delete;
    GatedWallet& operator=(const GatedWallet&) = delete;
    ~GatedWallet() { release(); }

    void install(test::FakeService& service)
    {
        const std::string wallet = R"({"enabled":true,"environment":"production","code":"OWN42",
            "shareUrl":"https://korvelvpn.com/r/OWN42","inviterEligible":true,"canClaim":true,"slotsUsed":0,
            "successfulInvites":0,"rewards":[]})";
        service.on("GET", "/v1/referrals/me", [shared = state, wallet](const test::RecordedRequest&) {
            // The mutex guards the counter and the flag. Waiting on the condition variable
            // releases it, so later requests can get in and be answered while the first one is
            // still held.
            std::unique_lock lock(shared->mutex);
            // The counter is raised by each request, so only the first one since construction or
            // rearm() is held.
            if (shared->requests++ == 0) {
                // The predicate covers wake-ups without a cause, and a release() that came before
                // the request began to wait.
                shared->opened.wait(lock, [&] { return shared->open; });
                return FakeAnswer::error(409, "referral_link_expired", "late");
            }
            return FakeAnswer::json(200, wallet);
        });
    }
    // Can be called more than once, as the test does and the destructor does again. The flag stays
    // set, so a request arriving later is not held.
    void release()
    {
        std::lock_guard lock(state->mutex);
        state->open = true;
        state->opened.notify_all();
    }
    // Makes the next request the held one again. The earlier held request must have finished by
    // then: a waiter that has not yet woken would find the flag cleared and go on waiting.
    void rearm()
    {
        std::lock_guard lock(state->mutex);
        state->open = false;
        state->requests = 0;
    }
};

TEST_F(ReferralCenterModelTest, ASupersededReloadWritesNothing)
{
    useReferralService(fiveRewards());
    GatedWallet gate;
    // Installed after useReferralService(), so that it takes the place of the normal wallet
    // answer.
    gate.install(service_);
    ReferralCenterModel model(services());
    auto first = model.reload({});
    // Waits until the first reload's request is at the service. Without this the second reload
    // could arrive first and be the one that is held.
    ASSERT_TRUE(runEventLoopUntil([&] { return service_.requests("GET", "/v1/referrals/me").size() == 1; },
                                  std::chrono::seconds(10)));
    // Started while the first reload is still open. It takes over and finishes, so the wallet and
    // the cleared busy flag checked next are its own.
    run(model.reload({}));
    EXPECT_FALSE(model.state().busy);
    ASSERT_TRUE(model.state().wallet);
    gate.release();
    run(std::move(first));
    EXPECT_EQ(model.state().message, std::nullopt) << "the superseded run's late failure is not shown";
    EXPECT_TRUE(model.state().wallet);
    EXPECT_FALSE(model.state().busy);

    // A cancelled run writes nothing either, and leaves busy to the run that owns it.
    gate.rearm();
    CancellationToken token;
    auto cancelled = model.reload(token);
    // The third wallet request: one from each of the two reloads above and one from the run about
    // to be cancelled.
    ASSERT_TRUE(runEventLoopUntil([&] { return service_.requests("GET", "/v1/referrals/me").size() == 3; },
                                  std::chrono::seconds(10)));
    token.cancel();
    // The cancelled run ends while the gate is still closed, so cancelling does not have to wait
    // for the service to answer.
    run(std::move(cancelled));
    gate.release();
    EXPECT_EQ(model.state().message, std::nullopt);
}

TEST_F(ReferralCenterModelTest, AnswersForAnAccountNoLongerCurrentAreDropped)
{
    useReferralService(fiveRewards());
    ReferralCenterModel model(services());
    service_.hold("GET", "/v1/referrals/me");
    auto loading = model.reload({});
    ASSERT_TRUE(runEventLoopUntil([&] { return !service_.requests("GET", "/v1/referrals/me").empty(); },
                                  std::chrono::seconds(10)));
    // The account changes while the request is on its way, so the answer that follows belongs to
    // acct-1 and must not appear for acct-2.
    accountId_ = "acct-2";
    service_.releaseHeld();
    run(std::move(loading));
    EXPECT_FALSE(model.state().wallet);
    EXPECT_FALSE(model.state().busy);
    // Dropping the answer leaves the environment unset as well, so writes for the new account stay
    // refused until it has a load of its own. The busy flag is cleared nevertheless.
    EXPECT_EQ(model.state().environment, "");
    EXPECT_EQ(model.state().message, std::nullopt);
}

TEST_F(ReferralCenterModelTest, EnvironmentRule)
{
    // Counts how often it is asked and checks that the model gives it at most 1000 milliseconds to
    // answer.
    class Source : public ReferralEnvironmentSource {
    public:
        DistributionEnvironment answer = DistributionEnvironment::unknown;
        int asked = 0;
        Task<DistributionEnvironment> distributionEnvironment(std::chrono::milliseconds limit) override
        {
            EXPECT_EQ(limit, std::chrono::milliseconds(1000));
            ++asked;
            co_return answer;
        }
    };
    useReferralService();
    auto source = std::make_shared<Source>();
    environmentSource_ = source;
    {
        // Built with true, the model uses "production" without asking the source, even though the
        // source would answer unknown.
        ReferralCenterModel direct(services(true));
        run(direct.reload({}));
        EXPECT_EQ(direct.state().environment, "production");
        EXPECT_EQ(source->asked, 0);
    }
    // Built with false, the model depends on the source. An unknown answer ends the load with an
    // error before anything is sent, so no account data is requested for a guessed environment.
    ReferralCenterModel model(services(false));
    run(model.reload({}));
    EXPECT_EQ(model.state().message, english("error"));
    EXPECT_EQ(model.state().environment, "");
    EXPECT_FALSE(model.state().busy);
    // Both requests belong to the direct model's load; the failed load added none.
    EXPECT_EQ(service_.requestCount(), 1u * 2);
    // Test and development distributions both use "sandbox"; production keeps its own name. Each
    // reload asks the source again, so a changed answer takes effect at once.
    for (auto [answer, expected] : {std::pair{DistributionEnvironment::test, "sandbox"},
                                    std::pair{DistributionEnvironment::development, "sandbox"},
                                    std::pair{DistributionEnvironment::production, "production"}}) {
        source->answer = answer;
        run(model.reload({}));
        EXPECT_EQ(model.state().environment, expected);
    }
    EXPECT_EQ(model.state().message, english("error")) << "a successful reload keeps the text";
}

TEST_F(ReferralCenterModelTest, WritesAreRefusedWhileBusyWithoutAccountOrBeforeTheFirstLoad)
{
    useReferralService();
    ReferralCenterModel model(services());
    model.edit([](ReferralCenterState& s) { s.code = "FRIEND7"; });
    // The code is filled in and the account is there, so the missing environment is the one reason
    // to refuse.
    run(model.claimCode({})); // no environment yet
    accountId_ = std::nullopt;
    run(model.savePayoutDetails({}));
    accountId_ = "acct-1";
    run(model.reload({}));
    // Keeps the next reload unfinished. The model is busy as soon as reload() returns its task,
    // without the event loop having run, so a second action started right after it is already
    // refused.
    service_.hold("GET", "/v1/referrals/me");
    auto loading = model.reload({});
    ASSERT_TRUE(model.state().busy);
    run(model.claimCode({}));
    run(model.submitPartnerApplication({}));
    run(model.loadMore("entries", {}));
    service_.releaseHeld();
    run(std::move(loading));
    // Checked after the held load has finished, so a write that had merely been put off would show
    // up here too.
    EXPECT_TRUE(service_.requests("POST", ReferralCenterModel::claimPath).empty());
    EXPECT_TRUE(service_.requests("POST", ReferralCenterModel::applyPath).empty());
    EXPECT_TRUE(service_.requests("POST", ReferralCenterModel::payoutDetailsPath).empty());
    // A refused action leaves no message; the user sees no error for it.
    EXPECT_EQ(model.state().message, std::nullopt);
}

TEST_F(ReferralCenterModelTest, ClaimTrimsSendsAndClearsThePendingCodeOnceAttributed)
{
    useReferralService();
    // Captured before the model is built, because the constructor fills the code field from the
    // pending entry.
    ASSERT_TRUE(capturePendingReferral(*platform::URL::parse("https://korvelvpn.com/r/friend7"), *defaults,
                                       Clocks::shared().wallNow()));
    ReferralCenterModel model(services(false));
    EXPECT_EQ(model.state().code, "FRIEND7");
    environmentSource_ = nullptr;
    ReferralCenterModel direct(services(true));
    run(direct.reload({}));
    direct.edit([](ReferralCenterState& s) {
        // Spaces and the line break are trimmed for the request, but the case is kept: "friend7"
        // is sent, and the service records it as "FRIEND7".
        s.code = "  friend7\n";
        s.codeFocused = true;
    });
    run(direct.claimCode({}));
    const auto posted = referral_->posted(ReferralCenterModel::claimPath);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], (JsonValue{{"accountId", "acct-1"},
                                    {"environment", "production"},
                                    {"code", "friend7"},
                                    {"method", "code"},
                                    {"provider", "stripe"}}));
    EXPECT_EQ(direct.state().message, english("saved"));
    EXPECT_FALSE(direct.state().codeFocused);
    EXPECT_EQ(direct.state().code, "  friend7\n") << "the field keeps what was typed";
    EXPECT_EQ(direct.state().wallet->attribution->code, "FRIEND7");
    // The pending code is dropped once the wallet names it as the account's attribution.
    EXPECT_EQ(pendingReferralCode(*defaults, Clocks::shared().wallNow()), std::nullopt);
}

TEST_F(ReferralCenterModelTest, AFailedClaimShowsTheServiceTextReloadsAndKeepsThePendingCode)
{
    useReferralService();
    ASSERT_TRUE(capturePendingReferral(*platform::URL::parse("https://korvelvpn.com/r/unknown1"), *defaults,
                                       Clocks::shared().wallNow()));
    ReferralCenterModel model(services(false));
    environmentSource_ = nullptr;
    ReferralCenterModel direct(services(true));
    run(direct.reload({}));
    direct.edit([](ReferralCenterState& s) { s.code = "unknown1"; });
    // Counted after the first load, so the difference below belongs to the claim alone.
    const auto loads = service_.requests("GET", "/v1/referrals/me").size();
    run(direct.claimCode({}));
    EXPECT_EQ(direct.state().message, english("referral_code_unavailable"));
    EXPECT_EQ(service_.requests("GET", "/v1/referrals/me").size(), loads + 1) << "reloaded after the failure";
    // The code was attributed to nobody, so it stays for another try.
    EXPECT_EQ(pendingReferralCode(*defaults, Clocks::shared().wallNow()), "UNKNOWN1");
    // The same failure from the application path; a 2xx that is not an acknowledgement fails too.
    service_.enqueue("POST", ReferralCenterModel::payoutDetailsPath, FakeAnswer::json(200, "[]"));
    direct.edit([](ReferralCenterState& s) { s.country = "US"; });
    run(direct.savePayoutDetails({}));
    EXPECT_EQ(direct.state().message, english("error"));
}

// A run that ended between the claim and the removal of its code: the next load of the wallet finds the code
// recorded as the account's attribution and drops it; a code attributed to no one, or another code, stays.
TEST_F(ReferralCenterModelTest, ALoadedWalletAttributedToThePendingCodeDropsIt)
{
    const struct {
        const char* name;
        const char* link;
        bool claimedBefore; // the service recorded FRIEND7 for the account before this run
        std::optional<std::string> pendingAfter;
    } cases[] = {
        {"the pending code was claimed", "https://korvelvpn.com/r/friend7", true, std::nullopt},
        {"nothing was claimed", "https://korvelvpn.com/r/friend7", false, "FRIEND7"},
        {"another code was claimed", "https://korvelvpn.com/r/other99", true, "OTHER99"},
    };
    environmentSource_ = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useReferralService();
        // The defaults belong to the fixture and outlive a row, so a code left by the previous row
        // has to be removed first.
        defaults->removeObject(preferences::pendingReferral.key);
        // The claim is made while no code is pending, and the code is captured afterwards. This
        // gives the state of a run that ended after the service had recorded the claim but before
        // the entry was removed.
        if (c.claimedBefore) {
            ReferralCenterModel earlier(services(true));
            run(earlier.reload({}));
            earlier.edit([](ReferralCenterState& s) { s.code = "FRIEND7"; });
            run(earlier.claimCode({}));
            ASSERT_EQ(referral_->attribution(), "FRIEND7");
        }
        ASSERT_TRUE(capturePendingReferral(*platform::URL::parse(c.link), *defaults, Clocks::shared().wallNow()));
        ReferralCenterModel relaunched(services(true));
        // Nothing is claimed here, so a code that disappears was dropped by the load alone. In the
        // third row the attribution is FRIEND7 and the pending code OTHER99; they differ, so the
        // code stays.
        run(relaunched.appear({}));
        EXPECT_EQ(pendingReferralCode(*defaults, Clocks::shared().wallNow()), c.pendingAfter);
    }
}

// The claim killed at each of its writes (the preferences are the application's; the service records the claim
// or not), then a relaunch whose screen loads the wallet: every kill point ends with the code pending exactly
// while the service has not recorded it.
TEST_F(ReferralCenterModelTest, AClaimKilledAtAnyWriteEndsConsistentAfterARelaunch)
{
    environmentSource_ = nullptr;
    const Date now = Clocks::shared().wallNow();
    // Each round lets one more write through before the crash. The loop has no condition of its
    // own and ends with the first round in which the plan does not crash.
    for (int writes = 0;; ++writes) {
        SCOPED_TRACE(writes);
        useReferralService();
        auto plan = std::make_shared<credtest::CrashPlan>(writes);
        // Starts from a copy of the fixture's preferences and shares the plan with the test, which
        // asks it below whether the crash happened.
        auto crashing = std::make_shared<credtest::CrashingDefaults>(defaults->dictionaryRepresentation(), plan);
        {
            // The block ends the first model before the relaunch, so the two never run side by
            // side.
            auto run1 = services(true);
            run1.defaults = crashing;
            ReferralCenterModel model(run1);
            capturePendingReferral(*platform::URL::parse("https://korvelvpn.com/r/friend7"), *crashing, now);
            run(model.appear({}));
            // A killed run sends nothing more.
            if (!plan->crashed())
                run(model.claimCode({}));
        }
        auto relaunch = services(true);
        // The relaunched app gets just what had reached the store before the crash, in a store
        // that works normally again.
        relaunch.defaults = std::make_shared<platform::MemoryDefaults>(crashing->dictionaryRepresentation());
        // Has to be read before the second model loads, because that load may drop the code. If
        // the crash hit the capture itself, there is neither a pending code nor an attribution,
        // and none is expected afterwards.
        const bool captured = pendingReferralCode(*relaunch.defaults, now).has_value() || referral_->attribution();
        ReferralCenterModel model(relaunch);
        run(model.appear({}));
        const bool claimed = referral_->attribution() == std::optional<std::string>("FRIEND7");
        // A kill before the claim gives captured without claimed, so the code must still be
        // pending. A kill between the claim and the removal gives both, so the relaunch must have
        // dropped it.
        EXPECT_EQ(pendingReferralCode(*relaunch.defaults, now).has_value(), captured && !claimed);
        if (!plan->crashed())
            break;
        // Stops the test if each round keeps crashing, since the loop would otherwise never end.
        ASSERT_LT(writes, 20) << "the crash plan never ran out";
    }
}

TEST_F(ReferralCenterModelTest, ASuccessForAnAccountThatChangedShowsNothingAndDoesNotReload)
{
    useReferralService();
    ReferralCenterModel model(services());
    run(model.reload({}));
    service_.hold("POST", ReferralCenterModel::applyPath);
    auto applying = model.submitPartnerApplication({});
    ASSERT_TRUE(runEventLoopUntil([&] { return !service_.requests("POST", ReferralCenterModel::applyPath).empty(); },
                                  std::chrono::seconds(10)));
    accountId_ = "acct-2";
    // Counted while the application is still held, so a reload started by its success would raise
    // the number.
    const auto loads = service_.requests("GET", "/v1/referrals/me").size();
    service_.releaseHeld();
    run(std::move(applying));
    // Not even the success text is shown, because the application belongs to acct-1 and acct-2 is
    // now on screen.
    EXPECT_EQ(model.state().message, std::nullopt);
    EXPECT_FALSE(model.state().busy);
    EXPECT_EQ(service_.requests("GET", "/v1/referrals/me").size(), loads);
}

TEST_F(ReferralCenterModelTest, BodiesOfTheApplicationAndThePayoutDetails)
{
    useReferralService();
    ReferralCenterModel model(services());
    model.edit([](ReferralCenterState& s) {
        s.name = " Ann ";
        s.website = "https://ann.example";
        s.email.assign(1, 'a');
        s.description = "Twenty characters!!!";
        s.accepted = true;
        s.paymentMethod = "paypal";
        s.payee = "Ann Lee";
        s.country = "us";
        s.paymentDetails = "ann@pay.example";
    });
    // The builder passes the fields on as typed: " Ann " keeps its spaces, unlike a referral code
    // being claimed, and the one-letter email is not rejected here. The account id is empty
    // because this model has not loaded anything.
    EXPECT_EQ(model.partnerApplicationRequest().encode(), (JsonValue{{"accountId", ""},
                                                                     {"displayName", " Ann "},
                                                                     {"website", "https://ann.example"},
                                                                     {"description", "Twenty characters!!!"},
                                                                     {"email", "a"},
                                                                     {"termsAccepted", true}}));
    // The country is the one field that is changed: "us" becomes "US".
    EXPECT_EQ(model.payoutDetailsRequest().encode(), (JsonValue{{"accountId", ""},
                                                                {"method", "paypal"},
                                                                {"payee", "Ann Lee"},
                                                                {"country", "US"},
                                                                {"details", "ann@pay.example"}}));
    // Upper-cased first, then held to two letters A-Z: "ßß" becomes "SSSS" and is not sent.
    model.edit([](ReferralCenterState& s) { s.country = "\u00df\u00df"; });
    EXPECT_EQ(model.payoutDetailsRequest().country, "");
    // The payee, the method and the details are still filled in, so the unusable country alone
    // prevents saving.
    EXPECT_FALSE(referral::canSavePayoutDetails(model.state()));
}

TEST_F(ReferralCenterModelTest, AppearanceResetsFormsButNotModeOrMethod)
{
    useReferralService();
    ReferralCenterModel model(services());
    run(model.reload({}));
    model.edit([](ReferralCenterState& s) {
        s.selected = "partner";
        s.paymentMethod = "paypal";
        s.payee = "Ann";
        s.country = "US";
        s.paymentDetails = "details";
        s.name = "Ann";
        s.accepted = true;
        s.message = "old";
        s.code = "typed";
    });
    // Holds the load that appear() starts, so the state can be looked at after the reset and
    // before new data arrives.
    service_.hold("GET", "/v1/referrals/me");
    auto appearing = model.appear({});
    // Read without running the event loop: the reset and the busy flag are in place when appear()
    // returns its task. The reference also shows the wallet that arrives later.
    const auto& s = model.state();
    EXPECT_FALSE(s.wallet);
    EXPECT_EQ(s.message, std::nullopt);
    // The chosen tab and the payment method are kept between visits, while typed texts, the
    // accepted terms and an old message are cleared.
    EXPECT_EQ(s.selected, "partner");
    EXPECT_EQ(s.paymentMethod, "paypal");
    EXPECT_TRUE(s.payee.empty() && s.country.empty() && s.paymentDetails.empty() && s.name.empty());
    EXPECT_FALSE(s.accepted);
    EXPECT_EQ(s.code, "");
    EXPECT_TRUE(s.busy);
    service_.releaseHeld();
    run(std::move(appearing));
    EXPECT_TRUE(s.wallet);
}

} // namespace
} // namespace korvel
