/*
 * Checks how the controller publishes the blocking profiles that the host reports for other users,
 * and how it asks the host to stop them. The fixture wraps the usual service in one whose list and
 * answers a test can script, then builds the controller over it. setBlocking pushes a list towards
 * the controller, answerStop decides each stop, and stopsAsked records the order of requests. The
 * last test reads the same value through the dashboard's backend.
 */
#include "app/shell/AppRuntime.h"
#include "app/store/KorvelVPNStore.h"
#include "app/views/dashboard/StoreDashboardBackend.h"
#include "tests/app/vpn/VPNControllerTestSupport.h"
#include "tests/testsupport/ForeignBlockingVPNService.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

using namespace korvel;

namespace {

using platform::VPNConnectionError;

// The controller over a service that tells other users' blocking profiles, as the tunnel host's client does.
class ForeignBlockingTest : public VPNControllerFixture {
protected:
    ForeignBlockingTest()
    {
        // The old controller goes before the service is exchanged, and the new one is made last so
        // that it is built over the wrapper.
        retireController();
        foreign = test::ForeignBlockingVPNService::over(service);
        service = foreign;
        controller = makeController();
    }

    // Builds the answer of a host that refuses. The scripted answer is an exception pointer, and a
    // null one means the profile was stopped.
    static std::exception_ptr refusedWith(VPNConnectionError::Case kind)
    {
        return std::make_exception_ptr(VPNConnectionError(kind, "refused by the host"));
    }

    // The same object as service, kept under its own type so that tests can reach the scripting
    // members.
    std::shared_ptr<test::ForeignBlockingVPNService> foreign;
};

TEST_F(ForeignBlockingTest, TheHostsListIsPublishedAndAChangedListDropsTheLastRefusal)
{
    EXPECT_EQ(controller->foreignBlocking(), ForeignBlocking{});
    foreign->setBlocking({"a"});
    // No event loop runs between the two lines: the list is published while setBlocking is still
    // on the stack.
    EXPECT_EQ(controller->foreignBlocking->profiles, std::vector<std::string>{"a"});

    // Of the error kinds tried in this file, notPermitted is the one shown as a signed-in owner;
    // the others give a general failure or no refusal.
    foreign->answerStop = [](const std::string&) { return refusedWith(VPNConnectionError::Case::notPermitted); };
    runAdvancing(controller->stopForeignBlockingProfiles());
    EXPECT_EQ(controller->foreignBlocking->refusal, ForeignStopRefusal::ownerSignedIn);
    // The same list again (a table update) keeps what was said.
    foreign->setBlocking({"a"});
    EXPECT_EQ(controller->foreignBlocking->refusal, ForeignStopRefusal::ownerSignedIn);
    foreign->setBlocking({"a", "b"});
    EXPECT_EQ(controller->foreignBlocking->profiles, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(controller->foreignBlocking->refusal, std::nullopt);
}

// One round of stops over the host's list, by how the host answers each profile.
TEST_F(ForeignBlockingTest, AStopRoundAsksForEveryProfileAndPublishesWhatTheHostRefused)
{
    using Case = VPNConnectionError::Case;
    // One host behaviour and its result: asked is the order of requests, left the list shown
    // afterwards, refusal the reason shown with it.
    struct Row {
        const char* name;
        std::map<std::string, Case> refusals; // a profile not named here is stopped
        std::vector<std::string> asked;
        std::vector<std::string> left;
        std::optional<ForeignStopRefusal> refusal;
    };
    // With a unreachable the round ends at once: asked is just a, and both stay listed. With a
    // merely refused it goes on, b is stopped, and only a is left.
    const Row rows[] = {
        {"every owner away", {}, {"a", "b"}, {}, std::nullopt},
        {"one owner signed in", {{"a", Case::notPermitted}}, {"a", "b"}, {"a"}, ForeignStopRefusal::ownerSignedIn},
        // The rest would meet the same failure.
        {"the host unreachable", {{"a", Case::serviceUnavailable}}, {"a"}, {"a", "b"}, ForeignStopRefusal::failed},
        {"the host refused otherwise",
         {{"b", Case::killSwitchUnavailable}},
         {"a", "b"},
         {"b"},
         ForeignStopRefusal::failed},
        // Gone meanwhile: it blocks nothing any more.
        {"a profile the host no longer has", {{"a", Case::configurationInvalid}}, {"a", "b"}, {"a"}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The service is shared by the rows, so the record of requests is emptied and both
        // profiles are listed again.
        foreign->stopsAsked.clear();
        foreign->setBlocking({"a", "b"});
        std::vector<bool> stoppingSeen;
        foreign->answerStop = [&](const std::string& profile) -> std::exception_ptr {
            // Sampled inside the host's answer, the only moment at which the round is known to be
            // under way; afterwards the flag must be down again.
            stoppingSeen.push_back(controller->foreignBlocking->stopping);
            const auto refused = row.refusals.find(profile);
            return refused == row.refusals.end() ? nullptr : refusedWith(refused->second);
        };
        runAdvancing(controller->stopForeignBlockingProfiles());
        EXPECT_EQ(foreign->stopsAsked, row.asked);
        // One sample per request and each of them true, so the flag also holds between the first
        // and the last profile.
        EXPECT_EQ(stoppingSeen, std::vector<bool>(row.asked.size(), true));
        const ForeignBlocking& shown = controller->foreignBlocking();
        EXPECT_EQ(shown.profiles, row.left);
        EXPECT_FALSE(shown.stopping);
        // Nothing is refused once nothing blocks.
        EXPECT_EQ(shown.refusal, row.left.empty() ? std::nullopt : row.refusal);
    }
}

TEST_F(ForeignBlockingTest, ARoundWhileOneRunsOrWithNothingBlockingAsksNothing)
{
    runAdvancing(controller->stopForeignBlockingProfiles());
    EXPECT_TRUE(foreign->stopsAsked.empty());

    foreign->setBlocking({"a"});
    // Lets only the first answer press again. Without it a nested round that did ask the host
    // would answer by starting another one, without end.
    bool pressedAgain = false;
    foreign->answerStop = [&](const std::string&) -> std::exception_ptr {
        // A second press while the host is asked.
        if (!std::exchange(pressedAgain, true))
            runAdvancing(controller->stopForeignBlockingProfiles());
        return nullptr;
    };
    runAdvancing(controller->stopForeignBlockingProfiles());
    // A single entry shows that the nested call returned without asking, while the outer round
    // still finished.
    EXPECT_EQ(foreign->stopsAsked, std::vector<std::string>{"a"});
}

// The dashboard's backend over the real store and controller: it reads the controller's value and its stop
// reaches the service.
TEST_F(ForeignBlockingTest, TheDashboardSeesTheListAndItsStopReachesTheHost)
{
    // The store shares the fixture's API, defaults and credentials, so it works on the same data
    // as the controller.
    AppRuntime::Parts parts;
    parts.api = api;
    parts.defaults = defaults;
    parts.credentials = credentials;
    auto shellStore = AppRuntime::defaultStoreFactory()(parts);
    auto backend = std::make_shared<StoreDashboardBackend>(*shellStore->applicationStore(), *controller);
    int changes = 0;
    QObject::connect(backend.get(), &ConnectionDashboardBackend::changed, [&] { ++changes; });
    foreign->setBlocking({"a"});
    // The number of signals for one change is not promised, only that there is at least one.
    EXPECT_GT(changes, 0);
    EXPECT_EQ(backend->inputs().foreignBlocking.profiles, std::vector<std::string>{"a"});

    backend->stopForeignBlocking();
    // The backend's stop hands back no task to await, so the test turns the event loop until the
    // list is empty.
    EXPECT_TRUE(runEventLoopUntil([&] { return backend->inputs().foreignBlocking.profiles.empty(); }));
    EXPECT_EQ(foreign->stopsAsked, std::vector<std::string>{"a"});
    EXPECT_FALSE(backend->inputs().foreignBlocking.stopping);
}

} // namespace
