#pragma once

#include "app/shell/AppRuntime.h"
#include "app/shell/KorvelVPNApplication.h"
#include "app/vpn/ConnectionState.h"
#include "platform/defaults/FileDefaults.h"
#include "tests/e2e/JourneySupport.h"
#include "tests/platform/tunnelhost/NetnsSupport.h"
#include "tests/testsupport/TemporaryDirectory.h"
#include "tools/world/LocalWorld.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvel {
class DataUseDisclosureSheetView;
class LiveAPIClient;
} // namespace korvel

namespace korvel::e2e {

// A journey as a person makes it: the application's real window (runtime, store, controller, screens) on the
// offscreen platform, in the local world with the Tokyo and Singapore exits named by host name, a copy of the
// build's application bundle trusting the world's key, the tunnel host as installed, and keychain and preferences
// in files of the test. Controls are found by their accessibility identifiers and clicked.
//
// Every test body starts with KORVEL_IN_NETWORK_NAMESPACE() and then launch().
class WindowJourneyTest : public ::testing::Test {
protected:
    ~WindowJourneyTest() override;

    // The world, then the application's launch in the language given; fails the test when a piece does not start.
    void launch(const std::string& language = "en");
    // The application quits as a person's Quit would; the world stays.
    void quit();
    // The application's process ends and it is started again: a new runtime, store and window over the same
    // keychain and preferences files, in the same world and language.
    void relaunch();
    // The application ends here and starts on another computer of the same world and language: its own keychain and
    // preferences, in the test's folder of that name (new ones on its first start). "app" is the first computer.
    void startOnMac(const std::string& name);

    // Installs manual clocks whose wall time starts at the real time; call before launch().
    void useManualClocks();
    // Runs the event loop until done() holds or the real-time limit passes (virtual time moving along).
    template <class Predicate> bool waitFor(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        return waitInRealTime(manualClocks.get(), done, limit);
    }

    // The visible widget of the window (or of an open sheet) with this accessibility identifier, or null.
    template <class T = QWidget> T* find(const std::string& identifier) const
    {
        for (auto* top : QApplication::topLevelWidgets()) {
            if (!top->isVisible())
                continue;
            if (top->objectName() == QString::fromStdString(identifier))
                if (auto* match = qobject_cast<T*>(top))
                    return match;
            for (auto* child : top->findChildren<T*>(QString::fromStdString(identifier)))
                if (child->isVisibleTo(top))
                    return child;
        }
        return nullptr;
    }
    // Waits for the control and clicks it; fails the test when it does not show up enabled.
    void click(const std::string& identifier);
    void clickTab(AppTab tab);
    // Waits for the text field, focuses it and types the text into it key by key.
    void type(const std::string& identifier, const std::string& text);
    // The data-use disclosure sheet once it shows, or null when it does not.
    DataUseDisclosureSheetView* waitForDisclosure();
    // The data-use disclosure sheet if it shows now.
    DataUseDisclosureSheetView* shownDisclosure() const;
    // A first connect: the dashboard's button, the disclosure accepted, then the connected state.
    void connectFromDashboard();
    // The primary action's title as the dashboard shows it.
    std::string primaryActionTitle() const;
    // The status line of the dashboard's hero.
    std::string heroStatus() const;

    ConnectionState::Kind connectionKind() const;
    // The controller is in that state with no connection command running.
    bool settledIn(ConnectionState::Kind kind) const;
    // What the namespace shows of routes, rules, links, addresses, the host's resolver file and nftables.
    std::string machineState() const;

    std::unique_ptr<ScopedManualClocks> manualClocks;
    std::unique_ptr<testing::TemporaryDirectory> folder;
    std::unique_ptr<world::LocalWorld> world;
    // Set before launch(): the service answers on 127.0.0.1:443 under its built-in name, which this test's mount
    // namespace resolves there, with the world's authority as the only trusted one (as korvel-world arranges); and
    // keys both copied Info.json files carry besides the configuration key.
    bool serviceByName = false;
    JsonValue extraBundleInfo = JsonValue::object();
    // Set before launch(): the world has Tokyo's dedicated exit (LocalWorld::Options::dedicatedExit).
    bool withDedicatedExit = false;
    // Set before launch(): the tunnel host writes the moments of its starts to its log (a benchmark's time line).
    bool hostTimingMarks = false;

    // The keychain and preferences folder of the computer the application runs on.
    std::filesystem::path home;
    std::shared_ptr<platform::FileDefaults> defaults;
    std::shared_ptr<LiveAPIClient> client;
    std::unique_ptr<AppRuntime> runtime;
    std::unique_ptr<KorvelVPNApplication> app;
    std::string language;

    // Every state the controller published, with the probe requests the exits (the dedicated one among them) had
    // answered by then.
    struct Published {
        ConnectionState::Kind kind;
        int probeRequests = 0;
    };
    std::vector<Published> published;
    int probeRequests() const;

    static constexpr const char* innerHost = "10.66.0.1";

private:
    // The application's half of launch() over the keychain and preferences files: its runtime and window.
    void startApplication();
    // A computer's first preferences: the language and the standard network.
    void prepareHome();
};

} // namespace korvel::e2e
