/*
 * Runs TunnelServiceActivation against an imitation machine and virtual time, so waits of many
 * seconds pass without real waiting. FakeMachine supplies the callbacks of an
 * Installer::Environment, InstallerTest::call starts ensureActivated as a coroutine and records
 * its end in an Outcome, and runUntilDone moves the clock until that Outcome is done. The
 * callbacks read the machine's fields when they are called, so a test changes the machine between
 * two calls just by assigning to a field. The machine has to stay in place for as long as its
 * installer uses it. The last test leaves the imitation aside and uses a real Unix socket and a
 * real list file.
 */
#include "app/copy/AppLanguage.h"
#include "app/shell/TunnelServiceActivation.h"
#include "platform/testing/MemoryDefaults.h"
#include "tests/support/ManualClocksSupport.h"
#include "tests/support/TemporaryDirectory.h"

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
    // True makes every probe succeed, whatever the activation state, so ensureActivated ends
    // without a run.
    bool socketAnswersAtStart = false;
    // With this or unit false, a machine whose socket does not answer yet fails before any
    // activation run.
    bool systemd = true;
    bool unit = true;
    // Only 0 counts as success and starts the delay below; any other value leaves the socket
    // silent.
    int activationStatus = 0;
    bool holdActivation = false;
    // Counted from the end of the successful run. An empty value means the host never answers.
    std::optional<Duration> answersAfterActivation = 3s;

    int probes = 0;
    int activationRuns = 0;
    // Empty until a run ends with status 0, and the probe stays false while it is empty. A later
    // successful run overwrites it.
    std::optional<Duration> activatedAt;
    // One entry for each held run, in the order they started. The stored copy and the one the
    // coroutine waits on share their state, so resolving the entry wakes the run.
    std::vector<OneShot<int>> heldRuns;

    // The callbacks capture this and the clocks by reference. Copying the machine afterwards gives
    // a second one that the installer does not see, so take the environment from the object whose
    // counters will be read.
    Installer::Environment environment(ManualClocks& clocks)
    {
        Installer::Environment environment;
        environment.probe = [this, &clocks] {
            probes += 1;
            if (socketAnswersAtStart)
                return true;
            // Both optionals are tested before they are dereferenced. With a run that ended at
            // uptime 10 s and the default 3 s, a probe at 12.9 s is false and one at 13 s is true.
            return activatedAt && answersAfterActivation && clocks.uptime() >= *activatedAt + *answersAfterActivation;
        };
        environment.systemdRunning = [this] { return systemd; };
        environment.unitInstalled = [this] { return unit; };
        // A coroutine lambda reaches its captures through the closure, not through its own frame,
        // so the closure held by the environment must outlive a suspended run.
        environment.runActivation = [this, &clocks]() -> Task<int> {
            activationRuns += 1;
            // Read when the run starts, so changing activationStatus during a held run has no
            // effect; the value given to resolve replaces it.
            int status = activationStatus;
            if (holdActivation) {
                OneShot<int> run;
                heldRuns.push_back(run);
                auto wait = run.wait();
                status = co_await wait;
            }
            // This comes after the hold, so the host's delay starts when the prompt is answered
            // and not when it appears.
            if (status == 0)
                activatedAt = clocks.uptime();
            co_return status;
        };
        return environment;
    }
};

// Shared by the coroutine that fills it in and the test that reads it.
struct Outcome {
    // Set after success and after an ActivationError alike. Another kind of exception skips it,
    // and the test then sees an unfinished call.
    bool done = false;
    // Empty means success only once done is true; before that it says nothing.
    std::optional<ErrorCase> error;
    Duration finishedAt{};
};

class InstallerTest : public ManualClocksTest {
protected:
    // Member initializers run before this body, so defaults already points to a new store. The
    // destructor installs another one, so a language chosen in one test does not reach the next.
    InstallerTest() { platform::UserDefaults::setStandard(defaults); }
    ~InstallerTest() override { platform::UserDefaults::setStandard(std::make_shared<platform::MemoryDefaults>()); }

    // Starts ensureActivated; the outcome fills in when it finishes.
    std::shared_ptr<Outcome> call(Installer& installer, std::vector<int>* order = nullptr, int id = 0)
    {
        auto outcome = std::make_shared<Outcome>();
        // The installer and order are used by reference and by pointer, so both must live until
        // the coroutine has finished.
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
        // Lets everything that needs no time finish first, so such a call ends with the clock
        // unmoved.
        drainEventLoop();
        const auto end = clocks().uptime() + limit;
        // Reaching the limit reports nothing by itself, so callers check done afterwards. The
        // default 60 s is at most 600 steps.
        while (!outcome.done && clocks().uptime() < end)
            clocks().advance(100ms);
    }

    void useLanguage(AppLanguage language) { defaults->set(appLanguage::storageKey, std::string(rawValue(language))); }

    std::shared_ptr<platform::MemoryDefaults> defaults = std::make_shared<platform::MemoryDefaults>();
    std::vector<Task<void>> tasks;
};

TEST_F(InstallerTest, EachMachineStateEndsActivatedOrFailed)
{
    struct Case {
        const char* name;
        FakeMachine machine;
        bool activated;
        int activationRuns;
    };
    // Starts from the default machine, which activates successfully, so each row states only what
    // differs from it.
    const auto machine = [](auto change) {
        FakeMachine m;
        change(m);
        return m;
    };
    const std::vector<Case> cases = {
        {"the socket answers already", machine([](FakeMachine& m) { m.socketAnswersAtStart = true; }), true, 0},
        {"no systemd", machine([](FakeMachine& m) { m.systemd = false; }), false, 0},
        {"the unit is not installed", machine([](FakeMachine& m) { m.unit = false; }), false, 0},
        {"the polkit prompt was dismissed", machine([](FakeMachine& m) { m.activationStatus = 126; }), false, 1},
        {"not authorised or no script", machine([](FakeMachine& m) { m.activationStatus = 127; }), false, 1},
        {"pkexec could not run", machine([](FakeMachine& m) { m.activationStatus = -1; }), false, 1},
        {"the script failed", machine([](FakeMachine& m) { m.activationStatus = 1; }), false, 1},
        {"approved and the host answers", FakeMachine{}, true, 1},
        {"approved and the host answers late but in time",
         machine([](FakeMachine& m) { m.answersAfterActivation = 19s; }), true, 1},
        {"approved but the host never answers", machine([](FakeMachine& m) { m.answersAfterActivation.reset(); }),
         false, 1},
    };
    // The copy is needed: the table is const, while a run changes the machine's counters.
    for (auto c : cases) {
        Installer installer(c.machine.environment(clocks()));
        const auto outcome = call(installer);
        runUntilDone(*outcome);
        ASSERT_TRUE(outcome->done) << c.name;
        EXPECT_EQ(!outcome->error, c.activated) << c.name;
        if (outcome->error) {
            // No row may end in restartRequired.
            EXPECT_EQ(*outcome->error, ErrorCase::failed) << c.name;
        }
        EXPECT_EQ(installer.isActivated(), c.activated) << c.name;
        EXPECT_EQ(c.machine.activationRuns, c.activationRuns) << c.name;
    }
}

// The clock is never advanced here, so a sleep anywhere on these paths would leave the call
// unfinished.
TEST_F(InstallerTest, FailuresWithoutAnActivationRunComeAtOnce)
{
    // The unit is absent in both rounds, so with systemd false the first missing condition is
    // enough, and with systemd true the unit alone causes the failure.
    for (const bool systemd : {false, true}) {
        FakeMachine machine;
        machine.systemd = systemd;
        machine.unit = false;
        Installer installer(machine.environment(clocks()));
        const auto outcome = call(installer);
        drainEventLoop();
        EXPECT_TRUE(outcome->done) << "systemd " << systemd;
        EXPECT_EQ(clocks().pendingSleepers(), 0u);
    }
}

TEST_F(InstallerTest, TheWaitForTheHostIsBounded)
{
    FakeMachine machine;
    machine.answersAfterActivation.reset();
    Installer installer(machine.environment(clocks()));
    const auto started = clocks().uptime();
    const auto outcome = call(installer);
    // The limit is far above the expected 20 s, so a wait that is too long still ends and shows up
    // in the checks below.
    runUntilDone(*outcome, 120s);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->error, ErrorCase::failed);
    // About 20 s of asking, not an instant give-up and not an endless one.
    EXPECT_GE(outcome->finishedAt - started, 20s);
    EXPECT_LE(outcome->finishedAt - started, 21s);
    // Ten probes in about 20 s means the socket is asked every 2 s or so on average, not just once
    // at the end.
    EXPECT_GE(machine.probes, 10);
}

TEST_F(InstallerTest, ActivatedIsRememberedAndAFailureIsTriedAgain)
{
    FakeMachine machine;
    machine.activationStatus = 126;
    Installer installer(machine.environment(clocks()));
    auto first = call(installer);
    runUntilDone(*first);
    EXPECT_EQ(first->error, ErrorCase::failed);

    // The same installer sees the new status because the callback reads the field at its next run.
    machine.activationStatus = 0;
    auto second = call(installer);
    runUntilDone(*second);
    EXPECT_FALSE(second->error);
    EXPECT_EQ(machine.activationRuns, 2);

    // The host may go away later; this process still counts it as activated and asks nothing.
    machine.answersAfterActivation.reset();
    const auto probes = machine.probes;
    auto third = call(installer);
    // Checked without draining the event loop, so this call must finish without suspending at all.
    EXPECT_TRUE(third->done) << "an activated installer returns at once";
    EXPECT_FALSE(third->error);
    EXPECT_EQ(machine.probes, probes);
    EXPECT_EQ(machine.activationRuns, 2);
}

TEST_F(InstallerTest, ConcurrentCallersShareOneActivationAndResumeInArrivalOrder)
{
    for (const int status : {0, 126}) {
        FakeMachine machine;
        machine.holdActivation = true;
        Installer installer(machine.environment(clocks()));
        std::vector<int> order;
        std::vector<std::shared_ptr<Outcome>> outcomes;
        for (int id = 1; id <= 3; ++id)
            outcomes.push_back(call(installer, &order, id));
        drainEventLoop();
        ASSERT_EQ(machine.heldRuns.size(), 1u) << "one prompt for every caller";
        for (const auto& outcome : outcomes)
            EXPECT_FALSE(outcome->done);

        // With 0 the callers go on to wait 3 s for the host; with 126 they all fail without
        // further waiting.
        machine.heldRuns[0].resolve(status);
        drainEventLoop();
        // A caller that comes while the host is awaited joins the same activation.
        if (status == 0)
            outcomes.push_back(call(installer, &order, 4));
        runUntilDone(*outcomes[0]);
        // runUntilDone watches only the first caller, so the others get their chance to resume
        // before the order is read.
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
    const std::vector<std::tuple<AppLanguage, std::string, std::string>> texts = {
        {AppLanguage::simplifiedChinese,
         "VPN 扩展未能启用。请将科维VPN放入“应用程序”，并在系统设置中允许其网络扩展，然后重试。",
         "请重新启动 Mac，以完成 VPN 扩展更新。"},
        {AppLanguage::english,
         "The VPN extension could not be enabled. Move korvelVPN to Applications, allow its network extension in "
         "System Settings, then try again.",
         "Restart your Mac to finish updating the VPN extension."},
        {AppLanguage::japanese,
         "VPN 拡張機能を有効にできませんでした。korvelVPN "
         "をアプリケーションフォルダに移動し、システム設定でネットワーク拡張"
         "機能を許可してから再試行してください。",
         "VPN 拡張機能の更新を完了するには Mac を再起動してください。"},
    };
    // Raised in one language, shown in another: the text is the one current at display time.
    useLanguage(AppLanguage::english);
    // Both errors are built once, under English, and then read under each language, so a text
    // fixed at construction would fail for the other two.
    const Installer::ActivationError failed(ErrorCase::failed);
    const Installer::ActivationError restart(ErrorCase::restartRequired);
    for (const auto& [language, failedText, restartText] : texts) {
        useLanguage(language);
        EXPECT_EQ(failed.errorDescription(), failedText) << rawValue(language);
        EXPECT_EQ(restart.errorDescription(), restartText) << rawValue(language);
    }
    // A text given explicitly wins over the language, which is Japanese here after the loop's last
    // row.
    EXPECT_EQ(Installer::ActivationError(ErrorCase::failed, "fixed").errorDescription(), "fixed");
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
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // bind creates the socket file, yet connections are refused until listen is called, so the
    // mere presence of the file must not count as an answer.
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_FALSE(Installer::socketAnswers(path)) << "bound but not listening";
    ASSERT_EQ(::listen(listener, 4), 0);
    EXPECT_TRUE(Installer::socketAnswers(path));

    // A listening host serves root and the users its list names, nobody when it cannot trust the list.
    platform::AllowedUsers::Source allowed;
    allowed.path = dir.path() / "allowed-users";
    // The list written below belongs to the user running the test, so that user has to be the
    // expected owner.
    allowed.owner = ::geteuid();
    EXPECT_TRUE(Installer::hostAnswersUser(path, 0, allowed)) << "root without a list";
    EXPECT_FALSE(Installer::hostAnswersUser(path, 1234, allowed)) << "no list";
    // The temporary stream is destroyed at the end of this statement, which writes out and closes
    // the file before it is read.
    std::ofstream(allowed.path) << "1234\n";
    // Set explicitly because the mode of a new file depends on the umask.
    ASSERT_EQ(::chmod(allowed.path.c_str(), 0644), 0);
    EXPECT_TRUE(Installer::hostAnswersUser(path, 1234, allowed));
    EXPECT_FALSE(Installer::hostAnswersUser(path, 1235, allowed)) << "another user";
    // The content still names 1234; only the write permission for group and others turns the
    // answer to false.
    ASSERT_EQ(::chmod(allowed.path.c_str(), 0666), 0);
    EXPECT_FALSE(Installer::hostAnswersUser(path, 1234, allowed)) << "a list anyone could have written";

    ::close(listener);
    // Closing the listener does not remove the socket file, so this again tells a live host from a
    // leftover path.
    EXPECT_FALSE(Installer::socketAnswers(path)) << "the listener is gone";
    EXPECT_FALSE(Installer::hostAnswersUser(path, 0, allowed)) << "root, but nobody listens";
    EXPECT_FALSE(Installer::socketAnswers(std::string(200, 'x'))) << "a path too long for a socket address";
}

} // namespace
} // namespace korvel
