/*
 * Runs the activation of the tunnel service against a fake machine on a manual clock, then checks
 * the real socket and allowed-users probes against a Unix socket in a temporary directory.
 * FakeMachine supplies the installer's environment as callbacks that read its fields at call time,
 * so a test can change the machine between calls. The fixture's call starts ensureActivated and
 * records its end in a shared Outcome, and runUntilDone moves the clock until that end is there.
 * Standard defaults are replaced for the fixture's lifetime, because the error texts read the
 * language from them.
 */
#include "app/copy/AppLanguage.h"
#include "app/shell/TunnelServiceActivation.h"
#include "platform/testing/MemoryDefaults.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tests/testsupport/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace korvel {
namespace {

using Installer = TunnelServiceActivation;
using ErrorCase = Installer::ActivationError::Case;
using namespace std::chrono_literals;

// The machine as the installer sees it. The socket starts answering a set time after a successful activation
// run; an activation run finishes at once with its status, or when the test says so.
struct FakeMachine {
    // With the defaults below, activation succeeds at once and the socket answers 3 s later. A
    // test changes just the fields its case is about.
    bool socketAnswersAtStart = false;
    bool systemd = true;
    bool unit = true;
    int activationStatus = 0;
    bool holdActivation = false;
    // Counted from the end of a successful run. Empty means that the socket stays silent even
    // after a run with status 0.
    std::optional<Duration> answersAfterActivation = 3s;

    int probes = 0;
    int activationRuns = 0;
    std::optional<Duration> activatedAt;
    // Runs waiting for the test to resolve them with a status. The entries share their state with
    // the copy the coroutine waits on.
    std::vector<OneShot<int>> heldRuns;

    // The callbacks keep pointers to this machine and the clocks, so both must stay in place and
    // outlive the installer. Copying the machine afterwards would leave the callbacks on the old
    // one.
    Installer::Environment environment(ManualClocks& clocks)
    {
        Installer::Environment environment;
        environment.probe = [this, &clocks] {
            probes += 1;
            if (socketAnswersAtStart)
                return true;
            // Both optionals are tested before they are read. With a run that ended at 5 s and a
            // delay of 3 s, the probe is false at 7.9 s and true from 8 s on.
            return activatedAt && answersAfterActivation && clocks.uptime() >= *activatedAt + *answersAfterActivation;
        };
        environment.systemdRunning = [this] { return systemd; };
        environment.unitInstalled = [this] { return unit; };
        // A coroutine lambda: its captures live in the lambda object and not in the coroutine's
        // frame, so the stored callback must outlive a run that is still held.
        environment.runActivation = [this, &clocks]() -> Task<int> {
            activationRuns += 1;
            int status = activationStatus;
            if (holdActivation) {
                OneShot<int> run;
                heldRuns.push_back(run);
                auto wait = run.wait();
                // The status given by the test replaces activationStatus for this run.
                status = co_await wait;
            }
            // Set when the run ends and not when it starts, so time spent at a held prompt does
            // not count towards the host's delay. A failed run leaves it alone.
            if (status == 0)
                activatedAt = clocks.uptime();
            co_return status;
        };
        return environment;
    }
};

// An empty error means activated only once done is true; before that it just means that nothing
// has happened yet.
struct Outcome {
    bool done = false;
    std::optional<ErrorCase> error;
    Duration finishedAt{};
};

class InstallerTest : public ManualClocksTest {
protected:
    InstallerTest() { platform::UserDefaults::setStandard(defaults); }
    // Puts fresh defaults in place, so a language stored by one test is not seen by the next.
    ~InstallerTest() override { platform::UserDefaults::setStandard(std::make_shared<platform::MemoryDefaults>()); }

    // Starts ensureActivated; the outcome fills in when it finishes.
    std::shared_ptr<Outcome> call(Installer& installer, std::vector<int>* order = nullptr, int id = 0)
    {
        // Shared between the coroutine and the test, so the result stays valid whichever of them
        // lets go first.
        auto outcome = std::make_shared<Outcome>();
        // The coroutine starts within this call, so an activation that needs no waiting has filled
        // in the outcome by the time call returns.
        tasks.push_back(startCoroutine([&installer, outcome, order, id, this]() -> Task<void> {
            try {
                auto activation = installer.ensureActivated();
                co_await activation;
            } catch (const Installer::ActivationError& error) {
                outcome->error = error.kind();
            }
            outcome->done = true;
            outcome->finishedAt = clocks().uptime();
            if (order)
                order->push_back(id);
        }));
        return outcome;
    }

    // Moves virtual time in small steps until the outcome is there or the limit has passed.
    void runUntilDone(const Outcome& outcome, Duration limit = 60s)
    {
        // Lets work already queued run before any time passes, so a result that needs no waiting
        // keeps its start time.
        drainEventLoop();
        const auto end = clocks().uptime() + limit;
        // The limit ends the loop without failing the test, so callers check done themselves. At
        // 100 ms a step, the default 60 s allows about 600 steps.
        while (!outcome.done && clocks().uptime() < end)
            clocks().advance(100ms);
    }

    void useLanguage(AppLanguage language)
    {
        defaults->set(preferences::appLanguage.key, std::string(rawValue(language)));
    }

    std::shared_ptr<platform::MemoryDefaults> defaults = std::make_shared<platform::MemoryDefaults>();
    std::vector<Task<void>> tasks;
};

TEST_F(InstallerTest, EachMachineStateEndsActivatedOrFailed)
{
    struct Case {
        const char* name;
        FakeMachine machine;
        std::optional<ErrorCase> error;
        int activationRuns;
    };
    // Builds a default machine with one change and returns it by value. It is not connected to an
    // installer yet, so copying it into the table is harmless.
    const auto machine = [](auto change) {
        FakeMachine m;
        change(m);
        return m;
    };
    // An empty error stands for success. The 19 s case lies just inside the wait of about 20 s,
    // and the first three cases expect no run, as they are decided before a prompt.
    const std::vector<Case> cases = {
        {"the socket answers already", machine([](FakeMachine& m) { m.socketAnswersAtStart = true; }), {}, 0},
        {"no systemd", machine([](FakeMachine& m) { m.systemd = false; }), ErrorCase::notInstalled, 0},
        {"the unit is not installed", machine([](FakeMachine& m) { m.unit = false; }), ErrorCase::notInstalled, 0},
        {"the polkit prompt was dismissed", machine([](FakeMachine& m) { m.activationStatus = 126; }),
         ErrorCase::promptDismissed, 1},
        {"not authorised or no agent", machine([](FakeMachine& m) { m.activationStatus = 127; }),
         ErrorCase::notAuthorized, 1},
        {"pkexec could not run", machine([](FakeMachine& m) { m.activationStatus = -1; }), ErrorCase::didNotStart, 1},
        {"the script failed", machine([](FakeMachine& m) { m.activationStatus = 1; }), ErrorCase::didNotStart, 1},
        {"approved and the host answers", FakeMachine{}, {}, 1},
        {"approved and the host answers late but in time",
         machine([](FakeMachine& m) { m.answersAfterActivation = 19s; }),
         {},
         1},
        {"approved but the host never answers", machine([](FakeMachine& m) { m.answersAfterActivation.reset(); }),
         ErrorCase::didNotStart, 1},
    };
    // Copied on purpose: the callbacks write counters into the machine, and the table is const.
    // The copy is declared before the installer and so outlives it.
    for (auto c : cases) {
        const bool activated = !c.error;
        Installer installer(c.machine.environment(clocks()));
        const auto outcome = call(installer);
        runUntilDone(*outcome);
        ASSERT_TRUE(outcome->done) << c.name;
        EXPECT_EQ(outcome->error, c.error) << c.name;
        EXPECT_EQ(installer.isActivated(), activated) << c.name;
        EXPECT_EQ(c.machine.activationRuns, c.activationRuns) << c.name;
    }
}

TEST_F(InstallerTest, FailuresWithoutAnActivationRunComeAtOnce)
{
    for (const bool systemd : {false, true}) {
        FakeMachine machine;
        machine.systemd = systemd;
        machine.unit = false;
        Installer installer(machine.environment(clocks()));
        const auto outcome = call(installer);
        // Only queued work runs and the clock stands still, so done shows that no delay was
        // involved, and no pending sleeper shows that no timer was left behind.
        drainEventLoop();
        EXPECT_TRUE(outcome->done) << "systemd " << systemd;
        EXPECT_EQ(clocks().pendingSleepers(), 0u);
    }
}

TEST_F(InstallerTest, TheWaitForTheHostIsBounded)
{
    FakeMachine machine;
    // The run still succeeds, so the installer goes on to wait for a host that never answers.
    machine.answersAfterActivation.reset();
    Installer installer(machine.environment(clocks()));
    const auto started = clocks().uptime();
    const auto outcome = call(installer);
    // A limit far above the expected 20 s lets an overlong wait finish and show up in finishedAt,
    // instead of being cut off here.
    runUntilDone(*outcome, 120s);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->error, ErrorCase::didNotStart);
    // About 20 s of asking, not an instant give-up and not an endless one.
    EXPECT_GE(outcome->finishedAt - started, 20s);
    // The extra second leaves room for the 100 ms steps and the pause between two probes.
    EXPECT_LE(outcome->finishedAt - started, 21s);
    EXPECT_GE(machine.probes, 10);
}

TEST_F(InstallerTest, ActivatedIsRememberedAndAFailureIsTriedAgain)
{
    FakeMachine machine;
    machine.activationStatus = 126;
    Installer installer(machine.environment(clocks()));
    auto first = call(installer);
    runUntilDone(*first);
    EXPECT_EQ(first->error, ErrorCase::promptDismissed);

    // Seen by the existing installer, as its callbacks read the field when they run. The second
    // call makes a run of its own, bringing the count to 2.
    machine.activationStatus = 0;
    auto second = call(installer);
    runUntilDone(*second);
    EXPECT_FALSE(second->error);
    EXPECT_EQ(machine.activationRuns, 2);

    // The host may go away later; this process still counts it as activated and asks nothing.
    machine.answersAfterActivation.reset();
    const auto probes = machine.probes;
    auto third = call(installer);
    // Checked without draining the loop or moving the clock, so the answer must come from the
    // installer's own memory.
    EXPECT_TRUE(third->done) << "an activated installer returns at once";
    EXPECT_FALSE(third->error);
    EXPECT_EQ(machine.probes, probes);
    EXPECT_EQ(machine.activationRuns, 2);
}

TEST_F(InstallerTest, ConcurrentCallersShareOneActivationAndResumeInArrivalOrder)
{
    // Success and failure both have to reach all the waiting callers, so the sharing is tried with
    // each.
    for (const int status : {0, 126}) {
        FakeMachine machine;
        machine.holdActivation = true;
        Installer installer(machine.environment(clocks()));
        std::vector<int> order;
        std::vector<std::shared_ptr<Outcome>> outcomes;
        for (int id = 1; id <= 3; ++id)
            outcomes.push_back(call(installer, &order, id));
        drainEventLoop();
        // An assertion that stops the test, since the first held run is used below.
        ASSERT_EQ(machine.heldRuns.size(), 1u) << "one prompt for every caller";
        for (const auto& outcome : outcomes)
            EXPECT_FALSE(outcome->done);

        machine.heldRuns[0].resolve(status);
        // With status 0 the run is now over but the socket needs 3 s more, so a fourth caller
        // still finds the activation under way. With 126 it has already failed, and another call
        // would start a second run.
        drainEventLoop();
        // A caller that comes while the host is awaited joins the same activation.
        if (status == 0)
            outcomes.push_back(call(installer, &order, 4));
        runUntilDone(*outcomes[0]);
        // The loop above stops as soon as the first caller is done; this lets the others, woken by
        // the same result, finish too.
        drainEventLoop();
        EXPECT_EQ(machine.activationRuns, 1);
        EXPECT_EQ(order, status == 0 ? (std::vector<int>{1, 2, 3, 4}) : (std::vector<int>{1, 2, 3}));
        for (const auto& outcome : outcomes) {
            ASSERT_TRUE(outcome->done);
            EXPECT_EQ(outcome->error.has_value(), status != 0);
        }
    }
}

TEST_F(InstallerTest, ErrorTextsFollowTheLanguageWhenTheyAreAsked)
{
    // The words a person reads for each case: what to do on this machine, in each language.
    struct Texts {
        // The strings are fragments looked for within the whole text, so the wording around them
        // may change without breaking the test.
        AppLanguage language;
        const char* notInstalled;
        const char* dismissed;
        const char* notAuthorized;
        const char* didNotStart;
    };
    const Texts texts[] = {
        {AppLanguage::simplifiedChinese, "请安装 korvelvpn 软件包", "请重试并在提示中批准", "身份验证代理",
         "systemctl status korvelvpn-tunnel"},
        {AppLanguage::english, "Install the korvelvpn package", "approve the prompt", "authentication agent",
         "systemctl status korvelvpn-tunnel"},
        {AppLanguage::japanese, "korvelvpn パッケージをインストール", "確認を承認", "認証エージェント",
         "systemctl status korvelvpn-tunnel"},
    };
    // Raised in one language, shown in another: the text is the one current at display time.
    useLanguage(AppLanguage::english);
    // Built once while English is current and then asked in all three languages, which would fail
    // if the text were fixed at construction.
    const Installer::ActivationError errors[] = {
        Installer::ActivationError(ErrorCase::notInstalled), Installer::ActivationError(ErrorCase::promptDismissed),
        Installer::ActivationError(ErrorCase::notAuthorized), Installer::ActivationError(ErrorCase::didNotStart)};
    for (const auto& t : texts) {
        useLanguage(t.language);
        // Must keep the order of errors above, as the two arrays are paired by index.
        const char* expected[] = {t.notInstalled, t.dismissed, t.notAuthorized, t.didNotStart};
        for (std::size_t i = 0; i < std::size(errors); ++i) {
            const auto text = errors[i].errorDescription();
            EXPECT_NE(text.find(expected[i]), std::string::npos) << rawValue(t.language) << ": " << text;
            // Words that belong to another platform's instructions must not turn up in a text for
            // this one.
            for (const char* foreign : {"Mac", "System Settings", "Applications", "extension"})
                EXPECT_EQ(text.find(foreign), std::string::npos) << rawValue(t.language) << ": " << text;
        }
    }
    // Japanese is still current from the last turn of the loop, yet a text given at construction
    // comes back unchanged.
    EXPECT_EQ(Installer::ActivationError(ErrorCase::didNotStart, "fixed").errorDescription(), "fixed");
}

TEST_F(InstallerTest, TheDefaultProbeAsksTheSocketAndTheListOfAllowedUsers)
{
    testing::TemporaryDirectory dir;
    const auto path = (dir.path() / "control.sock").string();
    EXPECT_FALSE(Installer::socketAnswers(path)) << "no socket";

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field into a zeroed address, so the path stays
    // null-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Binding already creates the socket file, so this shows that a file at the path is not
    // enough.
    EXPECT_FALSE(Installer::socketAnswers(path)) << "bound but not listening";
    ASSERT_EQ(::listen(listener, 4), 0);
    // The test never accepts or replies: the kernel completes connections to a listening socket
    // from its backlog, so reaching the listener counts as an answer.
    EXPECT_TRUE(Installer::socketAnswers(path));

    // A listening host serves root and the users its list names, nobody when it cannot trust the list.
    platform::AllowedUsers::Source allowed;
    allowed.path = dir.path() / "allowed-users";
    // The list is written by the user running the test, so that user is named as its expected
    // owner.
    allowed.owner = ::geteuid();
    EXPECT_TRUE(Installer::hostAnswersUser(path, 0, allowed)) << "root without a list";
    EXPECT_FALSE(Installer::hostAnswersUser(path, 1234, allowed)) << "no list";
    // The temporary stream is flushed and closed at the end of this statement, so the entry is in
    // the file before it is read.
    std::ofstream(allowed.path) << "1234\n";
    // Set explicitly because the mode of a new file depends on the umask, and the checks below
    // depend on the mode.
    ASSERT_EQ(::chmod(allowed.path.c_str(), 0644), 0);
    EXPECT_TRUE(Installer::hostAnswersUser(path, 1234, allowed));
    EXPECT_FALSE(Installer::hostAnswersUser(path, 1235, allowed)) << "another user";
    // Content and owner stay the same, so the refusal that follows comes from the write permission
    // for others alone.
    ASSERT_EQ(::chmod(allowed.path.c_str(), 0666), 0);
    EXPECT_FALSE(Installer::hostAnswersUser(path, 1234, allowed)) << "a list anyone could have written";

    ::close(listener);
    // Closing does not remove the socket file, so the path still exists and the connection is what
    // fails.
    EXPECT_FALSE(Installer::socketAnswers(path)) << "the listener is gone";
    // Root needs no entry in the list but still needs a listener.
    EXPECT_FALSE(Installer::hostAnswersUser(path, 0, allowed)) << "root, but nobody listens";
    // 200 characters exceed the 108 bytes Linux gives a socket path; the result is a plain false
    // and not an attempt on a shortened path.
    EXPECT_FALSE(Installer::socketAnswers(std::string(200, 'x'))) << "a path too long for a socket address";
}

} // namespace
} // namespace korvel
