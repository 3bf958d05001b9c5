#pragma once

#include "app/vpn/TunnelServiceActivationError.h"
#include "platform/concurrency/OneShot.h"
#include "platform/concurrency/Task.h"
#include "platform/process/AllowedUsers.h"
#include "platform/types/Date.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// Activates the packet-tunnel host. On Linux the host is a systemd service: it counts as activated once its
// control socket answers this user; otherwise the installed activation script runs through pkexec (the user approves
// in the polkit prompt), which lets this user reach the host and enables and starts the service, and the
// installer waits a bounded time for the socket to answer. It fails at once where systemd is not the service
// manager or the unit is not installed, and on a dismissed prompt or any non-zero status. One activation runs
// at a time; every caller waits for its outcome and resumes in arrival order. Once activated, the installer
// stays activated for the life of the process. Main thread.
class TunnelServiceActivation {
public:
    using ActivationError = TunnelServiceActivationError;

    // What the installer reaches outside itself; tests replace each piece.
    struct Environment {
        // Does the tunnel host's control socket answer? Quick, never blocks for long.
        std::function<bool()> probe;
        // Is systemd the service manager here?
        std::function<bool()> systemdRunning;
        // Is the tunnel host's unit file installed?
        std::function<bool()> unitInstalled;
        // Runs the activation (pkexec with the activation script) without blocking the main thread; gives its
        // exit status, or a negative value when it could not run or ended by a signal.
        std::function<Task<int>()> runActivation;
        // How long a successful activation may take to make the socket answer, and how often to ask.
        Duration answerLimit = std::chrono::seconds(20);
        Duration pollInterval = std::chrono::milliseconds(500);
    };

    static constexpr const char* controlSocketPath = "/run/korvelvpn/control.sock";
    static constexpr const char* unitName = "korvelvpn-tunnel.service";
    static constexpr const char* pkexecPath = "/usr/bin/pkexec";

    // The machine's own: the control socket above, systemd's runtime folder, the unit folders, pkexec.
    static Environment systemEnvironment();
    // Where systemd looks for system units, most specific first.
    static std::vector<std::filesystem::path> systemUnitFolders();
    // The installed activation script.
    static std::string activationScriptPath();
    // Whether something listens on the Unix socket at path.
    static bool socketAnswers(const std::string& path);
    // Whether the host there would serve the user: it listens, and the user is root or on its list of allowed
    // users. A listening host that would refuse this user still needs the activation, which adds the user.
    static bool hostAnswersUser(const std::string& path, uid_t user, const platform::AllowedUsers::Source& allowed);

    // The one installer of the application, with the system environment.
    static TunnelServiceActivation& shared();

    explicit TunnelServiceActivation(Environment environment);
    TunnelServiceActivation(const TunnelServiceActivation&) = delete;
    TunnelServiceActivation& operator=(const TunnelServiceActivation&) = delete;

    // The launch's activation: a task that awaits ensureActivated and, when it fails, shows one alert titled with
    // the product name and carrying the error's text. No retry.
    using AlertPresenter = std::function<void(const std::string& title, const std::string& text)>;
    static void activateAtLaunch(std::function<Task<void>()> ensureActivated, AlertPresenter showAlert);
    // The product's name in the interface language.
    static std::string productName();

    // Returns once the tunnel host is activated; throws ActivationError when this activation failed (the next
    // call tries again). A caller's cancellation does not release it early.
    Task<void> ensureActivated();
    bool isActivated() const;

private:
    struct State {
        Environment environment;
        bool activated = false;
        std::optional<OneShot<void>> inFlight;
    };

    static Task<void> activate(std::shared_ptr<State> state, OneShot<void> outcome);
    static Task<void> attempt(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

} // namespace korvel
