#pragma once

#include "app/shell/AppTab.h"
#include "app/shell/RootBootstrapCoordinator.h"
#include "app/shell/ShellPorts.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/url/URL.h"

#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace korvel {

class AppLanguageStore;
class RootShell;
class NetworkPathObserver;
class ScenePhase;
class VPNController;

namespace platform {
class Sheet;
}

// The main window's content: the shell around the selected tab's screen, and the window's answers to the world
// (start-up, scene phase, network return, language change, the connection's region, tab requests, referral
// links). Main thread.
class RootView : public QWidget {
    Q_OBJECT
public:
    struct Services {
        ShellStore& store;
        ShellVPN& vpn;
        VPNController& controller;
        AppLanguageStore& language;
        NetworkPathObserver& networkPath;
        ScenePhase& scenePhase;
        // Stores a referral link as the pending referral; true when it was one. The referral centre owns the
        // rule; without it no link is taken.
        std::function<bool(const platform::URL&)> capturePendingReferral;
        // The screen of the referral sheet; a short placeholder without it.
        std::function<QWidget*()> referralCentre;
    };

    RootView(Services services, AppTab initialTab, QWidget* parent = nullptr);
    ~RootView() override;

    AppTab selectedTab() const { return selectedTab_; }
    void selectTab(AppTab tab);
    RootShell& shell() const { return *shell_; }
    RootBootstrapCoordinator& coordinator() { return coordinator_; }
    Services& services() { return services_; }

    // The start-up through the coordinator, then the region catalog recovery.
    Task<void> runBootstrap(CancellationToken token = {});
    // Up to three catalog reloads after 1, 3 and 8 s while the store asks for one and the path is satisfied.
    Task<void> recoverRegionCatalogIfNeeded(CancellationToken token = {});
    void recordRecentConnectedRegion();
    void retryBootstrap();
    void retryRegionCatalog();
    // The launch's synchronisation with the installed tunnel again, unless local state is unprepared: when the
    // window becomes active, and once the tunnel service is set up (before, the service could not answer).
    void refreshInstalledTunnel();

    // Starts the launch task (once).
    void start();
    // The connect tab with the data-use disclosure's sheet, as the tab's power button opens it while consent is
    // missing (nothing when the connect screen is not there or would not ask).
    void presentDataUseDisclosure();

    // A link the desktop handed to the application.
    void openLink(const platform::URL& url);
    bool isReferralSheetShown() const;
    void closeReferralSheet();

    // The tab a request names: the raw value exactly; anything else names none.
    static std::optional<AppTab> requestedTab(const QVariant& object);

    // The page made for a tab and kept since (none before the tab was first shown).
    QWidget* page(AppTab tab) const;

private:
    void showTab();
    // Tells the kept pages of a new language; a page that cannot follow it is made anew when next shown.
    void followLanguage();
    void onScenePhase(bool active);
    void onPathStatus();

    Services services_;
    AppTab selectedTab_;
    RootBootstrapCoordinator coordinator_;
    RootShell* shell_ = nullptr;
    QPointer<platform::Sheet> referralSheet_;
    // Each tab's page lives while the window does, so a tab looked at again shows its search, notices and
    // scroll position as they were left.
    std::map<AppTab, QPointer<QWidget>> pages_;
    TaskScope scope_;
    bool started_ = false;
    int lastPathStatus_ = -1;
};

} // namespace korvel
