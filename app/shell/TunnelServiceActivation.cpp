#include "app/shell/TunnelServiceActivation.h"

#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/log/Logger.h"

#include <QProcess>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#ifndef KORVEL_ACTIVATE_SCRIPT_PATH
#define KORVEL_ACTIVATE_SCRIPT_PATH "/usr/libexec/korvelvpn/korvelvpn-activate"
#endif

namespace korvel {
namespace {

const platform::Logger& installerLog()
{
    static const platform::Logger log("com.korvel.vpn", "tunnel-service");
    return log;
}

using ErrorCase = TunnelServiceActivationError::Case;

[[noreturn]] void failActivation(ErrorCase kind, const std::string& why)
{
    installerLog().error("korvelVPN tunnel host activation failed: " + why);
    throw TunnelServiceActivationError(kind);
}

// pkexec's own statuses: the prompt was dismissed, or no authorisation could be had (no agent, not allowed).
constexpr int pkexecDismissed = 126;
constexpr int pkexecNotAuthorized = 127;
// What pkexec and the script say on standard error is logged, up to this much.
constexpr qint64 keptErrorOutput = 4096;

Task<int> runThroughPkexec()
{
    auto process = std::make_shared<QProcess>();
    OneShot<int> finished;
    QObject::connect(process.get(), &QProcess::finished,
                     [finished, process = process.get()](int code, QProcess::ExitStatus status) {
                         const QByteArray said = process->readAllStandardError().left(keptErrorOutput).trimmed();
                         if (!said.isEmpty())
                             installerLog().notice("activation said: " + said.toStdString());
                         finished.resolve(status == QProcess::NormalExit ? code : -1);
                     });
    QObject::connect(process.get(), &QProcess::errorOccurred, [finished](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            finished.resolve(-1);
    });
    // pkexec asks the desktop's polkit agent and runs the script as root with a clean environment. Its own
    // text agent would take the terminal the application was started from (and stop a background job there), so
    // it is never used: without a desktop agent pkexec answers 127 at once.
    process->setProgram(QString::fromUtf8(TunnelServiceActivation::pkexecPath));
    process->setArguments({QStringLiteral("--disable-internal-agent"),
                           QString::fromStdString(TunnelServiceActivation::activationScriptPath())});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start();
    auto wait = finished.wait();
    const int status = co_await wait;
    co_return status;
}

} // namespace

std::vector<std::filesystem::path> TunnelServiceActivation::systemUnitFolders()
{
    return {"/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system", "/usr/lib/systemd/system",
            "/lib/systemd/system"};
}

std::string TunnelServiceActivation::activationScriptPath()
{
    return KORVEL_ACTIVATE_SCRIPT_PATH;
}

bool TunnelServiceActivation::socketAnswers(const std::string& path)
{
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // A full backlog still means a listener is there.
    const bool answers = result == 0 || errno == EAGAIN;
    ::close(fd);
    return answers;
}

bool TunnelServiceActivation::hostAnswersUser(const std::string& path, uid_t user,
                                              const platform::AllowedUsers::Source& allowed)
{
    if (!socketAnswers(path))
        return false;
    if (user == 0)
        return true;
    try {
        return platform::AllowedUsers::read(allowed).contains(user);
    } catch (const platform::AllowedUsers::Error& error) {
        // The host does not trust that file either and serves root alone.
        installerLog().error(error.what());
        return false;
    }
}

TunnelServiceActivation::Environment TunnelServiceActivation::systemEnvironment()
{
    Environment environment;
    environment.probe = [] { return hostAnswersUser(controlSocketPath, ::getuid(), platform::AllowedUsers::Source{}); };
    // systemd's own test for being the service manager.
    environment.systemdRunning = [] {
        std::error_code error;
        return std::filesystem::is_directory("/run/systemd/system", error);
    };
    environment.unitInstalled = [] {
        for (const auto& folder : systemUnitFolders()) {
            std::error_code error;
            if (std::filesystem::exists(folder / unitName, error))
                return true;
        }
        return false;
    };
    environment.runActivation = runThroughPkexec;
    return environment;
}

std::string TunnelServiceActivation::productName()
{
    return std::string(AppCopy::current().productName);
}

void TunnelServiceActivation::activateAtLaunch(std::function<Task<void>()> ensureActivated, AlertPresenter showAlert)
{
    TaskHandle::start([ensureActivated = std::move(ensureActivated),
                       showAlert = std::move(showAlert)](CancellationToken) -> Task<void> {
        std::string failure;
        try {
            auto activating = ensureActivated();
            co_await activating;
            co_return;
        } catch (const KorvelError& error) {
            failure = error.errorDescription();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // The text is chosen when the alert shows, in the language then in force.
        if (showAlert)
            showAlert(productName(), failure);
    });
}

TunnelServiceActivation& TunnelServiceActivation::shared()
{
    static auto* installer = new TunnelServiceActivation(systemEnvironment());
    return *installer;
}

TunnelServiceActivation::TunnelServiceActivation(Environment environment) : state_(std::make_shared<State>())
{
    state_->environment = std::move(environment);
}

bool TunnelServiceActivation::isActivated() const
{
    return state_->activated;
}

Task<void> TunnelServiceActivation::ensureActivated()
{
    auto state = state_;
    if (state->activated)
        co_return;
    // An activation that ends at once has cleared inFlight again before this caller waits.
    OneShot<void> outcome;
    if (state->inFlight) {
        outcome = *state->inFlight;
    } else {
        state->inFlight = outcome;
        TaskHandle::start([state, outcome](CancellationToken) { return activate(state, outcome); });
    }
    // Awaiters of one outcome resume in the order they came.
    auto wait = outcome.wait();
    co_await wait;
}

Task<void> TunnelServiceActivation::activate(std::shared_ptr<State> state, OneShot<void> outcome)
{
    std::exception_ptr error;
    try {
        auto attempting = attempt(state);
        co_await attempting;
        state->activated = true;
    } catch (...) {
        error = std::current_exception();
    }
    state->inFlight.reset();
    if (error) {
        outcome.fail(error);
    } else {
        outcome.resolve();
    }
}

Task<void> TunnelServiceActivation::attempt(std::shared_ptr<State> state)
{
    const auto& environment = state->environment;
    if (environment.probe())
        co_return;
    if (!environment.systemdRunning())
        failActivation(ErrorCase::notInstalled, "systemd is not the service manager");
    if (!environment.unitInstalled())
        failActivation(ErrorCase::notInstalled, std::string(unitName) + " is not installed");

    auto running = environment.runActivation();
    const int status = co_await running;
    if (status == pkexecDismissed)
        failActivation(ErrorCase::promptDismissed, "the administrator prompt was dismissed");
    if (status == pkexecNotAuthorized)
        failActivation(ErrorCase::notAuthorized, "no authorisation (no polkit agent, or this user may not approve)");
    if (status != 0)
        failActivation(ErrorCase::didNotStart, "the activation ended with status " + std::to_string(status));

    // The service was enabled and started; it answers once it has set itself up.
    auto& clocks = Clocks::shared();
    const auto deadline = clocks.uptime() + environment.answerLimit;
    for (;;) {
        if (environment.probe())
            co_return;
        if (clocks.uptime() >= deadline)
            failActivation(ErrorCase::didNotStart, "the tunnel host did not answer in time");
        auto pause = clocks.sleep(environment.pollInterval, ClockKind::uptime, CancellationToken());
        co_await pause;
    }
}

} // namespace korvel
