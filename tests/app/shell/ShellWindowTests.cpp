#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguageStore.h"
#include "app/shell/AppRuntime.h"
#include "app/shell/ConnectionCommands.h"
#include "app/shell/KorvelVPNApplication.h"
#include "app/shell/RootShell.h"
#include "app/shell/RootView.h"
#include "app/shell/ScenePhase.h"
#include "app/shell/TrayPanelView.h"
#include "app/shell/TunnelServiceActivation.h"
#include "app/store/KorvelVPNStore.h"
#include "app/style/PremiumButton.h"
#include "app/style/PremiumText.h"
#include "app/views/common/CountryFlagView.h"
#include "app/views/continuity/AccountContinuityPresentation.h"
#include "app/views/continuity/AccountContinuityView.h"
#include "app/views/dashboard/ConnectionDashboardView.h"
#include "app/views/dashboard/ConnectionHeroChrome.h"
#include "app/views/locations/LocationsView.h"
#include "app/views/locations/RecentAndFavoriteRegions.h"
#include "app/views/settings/SettingsContent.h"
#include "app/views/sheets/PremiumConfirmationSheetView.h"
#include "app/views/support/StoreSupportCenterBackend.h"
#include "app/views/support/SupportCenterResponsiveLayout.h"
#include "app/views/support/SupportCenterView.h"
#include "app/views/support/SupportTicketView.h"
#include "app/vpn/NetworkPathObserver.h"
#include "app/vpn/TunnelServiceActivationError.h"
#include "app/vpn/VPNController.h"
#include "platform/http/HTTP.h"
#include "platform/keychain/FileKeychain.h"
#include "platform/keychain/Keychain.h"
#include "platform/process/NotificationCenter.h"
#include "platform/testing/FakePathMonitor.h"
#include "platform/testing/MemoryVPNPreferencesStore.h"
#include "platform/tunnelhost/InProcessTunnelHosting.h"
#include "platform/tunnelhost/LocalVPNService.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/ReduceMotion.h"
#include "platform/ui/Sheet.h"
#include "platform/vpn/VPNConnectionError.h"
#include "shared/api/LiveAPIClient.h"
#include "shared/credentials/AccountCreationBinding.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/PersistedCredentialBundle.h"
#include "shared/models/SharedIdentifiers.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/app/vpn/RetireTestController.h"
#include "tests/testsupport/AppViewTestSupport.h"
#include "tests/testsupport/FakeAccountService.h"
#include "tests/testsupport/FakeService.h"
#include "tests/testsupport/FakeSupportService.h"
#include "tests/testsupport/KorvelVPNStoreTestAccess.h"
#include "tests/testsupport/LoopbackApplicationParts.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tests/testsupport/ScreenshotHarness.h"
#include "tests/testsupport/TemporaryDirectory.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QToolButton>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

namespace korvel {
namespace {

// The application as it runs, over the loopback service and the in-process VPN service, on the offscreen
// platform.
class ShellWindowTest : public AppViewTest {
protected:
    void SetUp() override
    {
        AppViewTest::SetUp();
        // A keychain of this test's own: the items a test's account and tunnels leave (the credential bundle, the
        // tunnel lease journal, the WireGuard identity) would otherwise meet the next test in the same process.
        platform::KeychainStores::setDataProtection(
            std::make_shared<platform::FileKeychain>(keychainFolder.path() / "keychain"));
        platform::KeychainStores::setLegacy(
            std::make_shared<platform::FileKeychain>(keychainFolder.path() / "legacy-keychain"));
        useLanguage(AppLanguage::english);
        // No connection at launch: these tests look at the window, not at tunnels.
        defaults->set(preferences::autoConnect.key, false);
    }

    void launch(AppTab initialTab = AppTab::connect, bool realStore = false)
    {
        AppRuntime::Parts parts = test::loopbackApplicationParts(defaults, service, pathMonitor, vpnProfiles);
        parts.makeStore = [this](const AppRuntime::Parts&) -> std::unique_ptr<ShellStore> {
            auto made = std::make_unique<test::FakeShellStore>(calls);
            store = made.get();
            return made;
        };
        if (realStore)
            parts.makeStore = AppRuntime::defaultStoreFactory();
        parts.activateTunnelHost = activateTunnelHost;
        parts.tunnelServiceUnitFolders = unitFolders;
        runtime = std::make_unique<AppRuntime>(std::move(parts));
        KorvelVPNApplication::Options options;
        options.initialTab = initialTab;
        options.useTray = false;
        options.terminate = [this] { ++terminations; };
        app = std::make_unique<KorvelVPNApplication>(*runtime, options);
        app->launch();
        test::drain();
        // The fake store's start-up has run once the launch is over.
        if (!realStore) {
            ASSERT_TRUE(runEventLoopUntil(
                [&] { return std::find(calls.begin(), calls.end(), "store.bootstrap") != calls.end(); }));
        }
    }

    void TearDown() override
    {
        app.reset();
        test::drain();
        if (runtime) {
            // End the controller's background work as a quit would.
            EXPECT_TRUE(endBackgroundTasks(runtime->vpn()));
            // Work the window started in the background refers to the services: it ends before they go.
            EXPECT_TRUE(runEventLoopUntil([] { return TaskHandle::unfinishedCount() == 0; }))
                << TaskHandle::unfinishedCount() << " background tasks still run";
        }
        runtime.reset();
        service.stop(); // before the routes' owners go
        // Back to the process's own stores, opened again on first use.
        platform::KeychainStores::setDataProtection(nullptr);
        platform::KeychainStores::setLegacy(nullptr);
        AppViewTest::TearDown();
    }

    // The settings content on screen; a tab left earlier may still be waiting for its deletion.
    SettingsContent* shownSettings()
    {
        for (auto* settings : app->rootView()->findChildren<SettingsContent*>())
            if (settings->isVisible())
                return settings;
        return nullptr;
    }

    // The settings tab's account page and the continuity screen on it.
    AccountContinuityView* openAccountPage()
    {
        auto* settings = shownSettings();
        if (!settings)
            return nullptr;
        settings->setSelectedDetail(SettingsDetailDestination::account);
        test::drain();
        return settings->currentPage()->findChild<AccountContinuityView*>();
    }

    // The window's visible button with this title, if any.
    PremiumButton* visibleButton(std::string_view title)
    {
        const QString text = QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
        for (auto* button : app->mainWindow()->findChildren<PremiumButton*>())
            if (button->text() == text && button->isVisible())
                return button;
        return nullptr;
    }

    // The application store's start-up over without an account, its setup left for the retry: where a launch
    // against a service that makes no account comes to rest.
    bool startUpDeferred()
    {
        const KorvelVPNStore* application = runtime->store().applicationStore();
        return application && !application->isLoading.get() && application->isAccountSetupDeferred.get() &&
               !application->accountId.get() && !CommercialOperationCoordinator::shared().activeLease();
    }

    RootShell& shell() { return app->rootView()->shell(); }
    QString contentName() { return shell().content()->objectName(); }

    testing::TemporaryDirectory keychainFolder{"korvel-shell-keychain"};
    test::FakeService service;
    std::unique_ptr<test::FakeAccountService> accountService;
    std::unique_ptr<test::FakeSupportService> support;
    std::shared_ptr<platform::FakePathMonitor> pathMonitor = std::make_shared<platform::FakePathMonitor>();
    test::CallLog calls;
    test::FakeShellStore* store = nullptr;
    std::unique_ptr<AppRuntime> runtime;
    std::unique_ptr<KorvelVPNApplication> app;
    int terminations = 0;
    // Set before launch(): the tunnel host's activation the controller awaits before it uses a profile.
    std::function<Task<void>()> activateTunnelHost;
    // Set before launch(): where the VPN service keeps its profiles (a fresh store otherwise).
    std::shared_ptr<platform::MemoryVPNPreferencesStore> vpnProfiles;
    // Set before launch(): where the tunnel host's unit is looked for.
    std::vector<std::filesystem::path> unitFolders;
};

TEST_F(ShellWindowTest, TheRealRuntimeShowsTheShellWithItsFourTabs)
{
    launch();
    ASSERT_TRUE(app->mainWindow()->isVisible());
    EXPECT_EQ(app->mainWindow()->windowTitle(), "korvelVPN");
    // The window's icon draws the mark at the size asked for.
    const QImage icon = app->mainWindow()->windowIcon().pixmap(QSize(48, 48)).toImage();
    ASSERT_EQ(icon.size(), QSize(48, 48));
    EXPECT_GT(qAlpha(icon.pixel(24, 24)), 0);
    // So does the menu bar's overflow button, drawn without the style's image files.
    const auto* overflow =
        app->mainWindow()->menuBar()->findChild<QToolButton*>(QStringLiteral("qt_menubar_ext_button"));
    ASSERT_NE(overflow, nullptr);
    const QImage chevron = overflow->icon().pixmap(QSize(16, 16)).toImage();
    EXPECT_GT(std::count_if(reinterpret_cast<const QRgb*>(chevron.constBits()),
                            reinterpret_cast<const QRgb*>(chevron.constBits()) + chevron.width() * chevron.height(),
                            [](QRgb pixel) { return qAlpha(pixel) > 0; }),
              0);
    // The start-up ran through the coordinator.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "store.bootstrap"), calls.end());

    std::vector<QString> titles;
    for (AppTab tab : allCases<AppTab>())
        titles.push_back(shell().button(tab)->accessibleName());
    EXPECT_EQ(titles, (std::vector<QString>{"Connect", "Locations", "Help", "Settings"}));
    EXPECT_EQ(contentName(), "tab-connect");
    // The window keeps the size it opened with on every tab.
    const QSize opened = app->mainWindow()->size();
    EXPECT_EQ(opened.width(), MainWindow::defaultContentSize.width());

    const std::pair<AppTab, const char*> tabs[] = {{AppTab::locations, "tab-locations"},
                                                   {AppTab::support, "tab-support"},
                                                   {AppTab::settings, "tab-settings"},
                                                   {AppTab::connect, "tab-connect"}};
    for (const auto& [tab, name] : tabs) {
        shell().button(tab)->click();
        test::drain();
        EXPECT_EQ(app->rootView()->selectedTab(), tab);
        EXPECT_EQ(contentName(), name);
        EXPECT_EQ(shell().focusedTabID(), std::string(rawValue(tab)));
        EXPECT_TRUE(platform::isPageTabSelected(shell().button(tab)));
        EXPECT_EQ(app->mainWindow()->width(), opened.width()) << name;
        EXPECT_EQ(app->mainWindow()->height(), opened.height()) << name;
    }
}

TEST_F(ShellWindowTest, WithoutATrayClosingTheWindowEndsTheApplication)
{
    launch();
    ASSERT_TRUE(app->mainWindow()->isVisible());
    EXPECT_EQ(terminations, 0);
    // Nothing would be left on screen to bring a hidden window back.
    app->mainWindow()->close();
    EXPECT_FALSE(app->mainWindow()->isVisible());
    EXPECT_EQ(terminations, 1);
}

TEST_F(ShellWindowTest, TheApplicationStoreStartsAgainstTheLoopbackService)
{
    // The loopback service answers nothing here: the start-up ends without an account, and the panel says the
    // connection is being prepared.
    launch(AppTab::connect, true);
    ASSERT_TRUE(runEventLoopUntil([&] { return startUpDeferred(); }));
    EXPECT_TRUE(app->mainWindow()->isVisible());
    EXPECT_EQ(contentName(), "tab-connect");
    app->panel()->refresh();
    EXPECT_EQ(app->panel()->view()->statusText(), "Getting your connection ready");
    EXPECT_FALSE(app->panel()->view()->primaryButton()->isEnabled());
}

// A tab looked at again shows its page as it was left: the locations search typed before another tab was
// opened is still there, in the same field, and a new language keeps it too.
TEST_F(ShellWindowTest, TheLocationsPageKeepsItsSearchAcrossTabSwitches)
{
    launch(AppTab::locations, true);
    auto* locations = qobject_cast<LocationsView*>(shell().content());
    ASSERT_NE(locations, nullptr);
    QPointer<QLineEdit> search = locations->searchField();
    search->setFocus();
    search->insert("Tok");
    test::drain();
    for (AppTab other : {AppTab::connect, AppTab::support, AppTab::settings}) {
        app->rootView()->selectTab(other);
        test::drain();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(locations->isVisible());
        app->rootView()->selectTab(AppTab::locations);
        test::drain();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_TRUE(search) << rawValue(other);
        EXPECT_EQ(shell().content(), locations);
        EXPECT_TRUE(locations->isVisible());
        EXPECT_EQ(search->text(), "Tok");
    }
    // A new language is followed in place: the same page, the search kept, the texts in the new language.
    const QString englishPrompt = search->placeholderText();
    runtime->language().setSelection(AppLanguage::japanese);
    test::drain();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(search);
    EXPECT_EQ(app->rootView()->page(AppTab::locations), locations);
    EXPECT_EQ(search->text(), "Tok");
    EXPECT_FALSE(search->placeholderText().isEmpty());
    EXPECT_NE(search->placeholderText(), englishPrompt);
}

// A focused control that its page hides does not hand the focus to a rail button, whose ring would look like
// a second selected tab.
TEST_F(ShellWindowTest, FocusLeftByAHiddenControlStaysInThePage)
{
    launch(AppTab::settings);
    app->mainWindow()->activateWindow();
    test::drain();
    auto* page = shell().content();
    auto* control = new QPushButton(QStringLiteral("Last"), page);
    control->show();
    control->setFocus(Qt::TabFocusReason);
    test::drain();
    ASSERT_EQ(app->mainWindow()->focusWidget(), control);
    control->hide();
    test::drain();
    QWidget* now = app->mainWindow()->focusWidget();
    for (AppTab tab : allCases<AppTab>())
        EXPECT_NE(now, shell().button(tab)) << rawValue(tab);
    EXPECT_FALSE(shell().focusedTabID());
}

// A language change does not make the connect page anew, so the region picker open on it stays open.
TEST_F(ShellWindowTest, ALanguageChangeKeepsTheOpenRegionPicker)
{
    launch(AppTab::connect, true);
    QPointer<ConnectionDashboardView> dashboard = qobject_cast<ConnectionDashboardView*>(shell().content());
    ASSERT_TRUE(dashboard);
    dashboard->presentRegionPicker();
    test::drain();
    QPointer<platform::Sheet> picker = dashboard->regionPickerSheet();
    ASSERT_TRUE(picker);
    runtime->language().setSelection(AppLanguage::simplifiedChinese);
    test::drain();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(dashboard);
    EXPECT_EQ(shell().content(), dashboard.data());
    ASSERT_TRUE(picker);
    EXPECT_TRUE(dashboard->showingRegionPicker());
    EXPECT_FALSE(picker->isDismissed());
    picker->dismiss();
    test::drain();
}

// While the store wants the region catalogue and the path is satisfied, the window fetches it again after 1, 3
// and 8 seconds, and no more; the path's return asks once more at once.
TEST_F(ShellWindowTest, TheCatalogueIsFetchedAgainAfterOneThreeAndEightSecondsAndWhenThePathReturns)
{
    ScopedManualClocks clocks;
    launch();
    platform::NetworkPath path;
    path.status = platform::NetworkPathStatus::satisfied;
    pathMonitor->send(path);
    // The path's return has its own task (the controller's repair first); it ends before the store asks.
    ASSERT_TRUE(runEventLoopUntil([] { return TaskHandle::unfinishedCount() == 0; }));
    const auto refreshes = [&] { return std::count(calls.begin(), calls.end(), "store.refreshRegionCatalog"); };
    const auto before = refreshes();
    store->catalogWanted = true;
    TaskHandle recovery = TaskHandle::start(
        [root = app->rootView()](CancellationToken token) { return root->recoverRegionCatalogIfNeeded(token); });
    const std::pair<int, long> steps[] = {{999, 0}, {1, 1}, {2999, 1}, {1, 2}, {7999, 2}, {1, 3}, {60000, 3}};
    for (const auto& [ms, expected] : steps) {
        clocks.clocks().advance(std::chrono::milliseconds(ms));
        test::drain();
        EXPECT_EQ(refreshes() - before, expected) << "after " << ms << " ms more";
    }
    EXPECT_TRUE(recovery.isFinished());

    // The path goes and comes back: one fetch at once.
    path.status = platform::NetworkPathStatus::unsatisfied;
    pathMonitor->send(path);
    test::drain();
    EXPECT_EQ(refreshes() - before, 3);
    path.status = platform::NetworkPathStatus::satisfied;
    pathMonitor->send(path);
    // The controller's preference repair goes first.
    ASSERT_TRUE(runEventLoopUntil([&] { return refreshes() - before == 4; }));
    // Once the catalogue is in, neither asks.
    store->catalogWanted = false;
    path.status = platform::NetworkPathStatus::unsatisfied;
    pathMonitor->send(path);
    path.status = platform::NetworkPathStatus::satisfied;
    pathMonitor->send(path);
    ASSERT_TRUE(runEventLoopUntil([] { return TaskHandle::unfinishedCount() == 0; }));
    EXPECT_EQ(refreshes() - before, 4);
}

// A region becomes recent, and the store's choice, only once the tunnel to it is connected: a region shown while a
// tunnel comes up, fails or goes down is not recorded, whichever of the state and the region arrives first.
TEST_F(ShellWindowTest, ARegionIsRecordedAsRecentOnlyWhileConnected)
{
    launch();
    VPNController& vpn = runtime->vpn();
    // The controller's start-up work publishes its own state when it ends: over before the cases set theirs.
    ASSERT_TRUE(runEventLoopUntil([] { return TaskHandle::unfinishedCount() == 0; }));
    const VPNRegion london = test::region(VPNRegionCode::london, "London", "GB");
    struct Case {
        const char* name;
        ConnectionState state;
        bool regionFirst;
        bool records;
    } cases[] = {
        {"connecting", ConnectionState::connecting(), true, false},
        {"failed", ConnectionState::error("Couldn't"), true, false},
        {"disconnecting", ConnectionState::disconnecting(), true, false},
        {"disconnected", ConnectionState::disconnected(), false, false},
        {"connected, region first", ConnectionState::connected(), true, true},
        {"connected, region after", ConnectionState::connected(), false, true},
    };
    for (const auto& c : cases) {
        testAccess(vpn).arrangeShownConnection(ConnectionState::disconnected(), std::nullopt, vpn.runtimeSnapshot());
        test::drain();
        defaults->removeObject(preferences::recentConnectedRegions.key);
        calls.clear();
        if (c.regionFirst) {
            // The region is published before the state.
            testAccess(vpn).arrangeShownConnection(c.state, london, vpn.runtimeSnapshot());
        } else {
            testAccess(vpn).arrangeShownState(c.state);
            test::drain();
            EXPECT_EQ(storedRecentConnectedRegions(*defaults), "") << c.name << ": no region yet";
            testAccess(vpn).arrangeShownConnection(c.state, london, vpn.runtimeSnapshot());
        }
        test::drain();
        EXPECT_EQ(storedRecentConnectedRegions(*defaults), c.records ? "london" : "") << c.name;
        const bool selected = std::find(calls.begin(), calls.end(), "store.selectRegion london London") != calls.end();
        EXPECT_EQ(selected, c.records) << c.name;
    }
}

// The window's ticket journey over the real store and the loopback service, in each language: a ticket written
// on the support tab is listed in the strip and opened; a reply whose answer is lost says the reply was not sent,
// keeps the typed text, and sending it again adds it once under the same key; a refresh keeps the list.
class TicketWindowJourneyTest : public ShellWindowTest, public ::testing::WithParamInterface<AppLanguage> {
protected:
    // Visible, enabled control of the ticket screen with this identifier, once it shows.
    template <class T = QWidget> T* control(SupportTicketView& view, const char* identifier)
    {
        T* found = nullptr;
        runEventLoopUntil([&] {
            found = view.findChild<T*>(QString::fromLatin1(identifier));
            return found && found->isVisible() && found->isEnabled();
        });
        return found && found->isVisible() && found->isEnabled() ? found : nullptr;
    }
    std::string feedback(SupportTicketView& view)
    {
        return view.threadFeedback()->isVisible() ? view.threadFeedback()->textLabel()->text().toStdString() : "";
    }
};

TEST_P(TicketWindowJourneyTest, CreateOpenReplyAfterAFailureAndRefresh)
{
    const AppLanguage language = GetParam();
    const AppCopy& copy = AppCopy::forLanguage(language);
    KorvelCredentialStore::keychain().deleteItem(PersistedCredentialBundle::storageKey);
    accountService = std::make_unique<test::FakeAccountService>(service);
    support = std::make_unique<test::FakeSupportService>(service);
    useLanguage(language);
    launch(AppTab::support, true);
    platform::NetworkPath path;
    path.status = platform::NetworkPathStatus::satisfied;
    pathMonitor->send(path);
    KorvelVPNStore* appStore = runtime->store().applicationStore();
    ASSERT_NE(appStore, nullptr);
    ASSERT_TRUE(
        runEventLoopUntil([&] { return appStore->accountId().has_value() && credentialsOf(*appStore).sessionToken; },
                          std::chrono::seconds(30)));
    const std::string account = *appStore->accountId();

    auto* centre = qobject_cast<SupportCenterView*>(shell().content());
    ASSERT_NE(centre, nullptr);
    centre->primaryPanels()->row(SupportDetailDestination::tickets)->click();
    test::drain();
    ASSERT_NE(centre->detailPage(), nullptr);
    auto* view = centre->detailPage()->findChild<SupportTicketView*>();
    ASSERT_NE(view, nullptr);

    // Create: the ticket reaches the service and its card shows in the strip.
    const std::string subject = std::string("Drops ") + std::string(rawValue(language));
    auto* subjectField = control<QLineEdit>(*view, "support-subject");
    ASSERT_NE(subjectField, nullptr);
    subjectField->setFocus();
    subjectField->insert(QString::fromStdString(subject));
    auto* messageField = control<QTextEdit>(*view, "support-message");
    ASSERT_NE(messageField, nullptr);
    messageField->setFocus();
    messageField->insertPlainText(QStringLiteral("The tunnel drops every hour."));
    auto* send = control<QAbstractButton>(*view, "support-send");
    ASSERT_NE(send, nullptr);
    send->click();
    ASSERT_TRUE(runEventLoopUntil([&] { return support->ticketCount() == 1; }));
    const std::string id = support->tickets(account).at(0)["id"].get<std::string>();
    const std::string cardName = "support-ticket-" + id;
    auto* card = control<QAbstractButton>(*view, cardName.c_str());
    ASSERT_NE(card, nullptr) << "the strip does not list the new ticket";
    EXPECT_EQ(card->accessibleName().toStdString(), subject);

    // Open it: the thread shows the first message.
    card->click();
    ASSERT_TRUE(runEventLoopUntil(
        [&] { return view->findChild<QWidget*>("support-message-" + QString::fromStdString(id) + "-m1") != nullptr; }));

    // Reply; the service takes it but its answer is lost.
    auto* reply = control<QTextEdit>(*view, "support-reply");
    ASSERT_NE(reply, nullptr);
    reply->setFocus();
    reply->insertPlainText(QStringLiteral("Still dropping."));
    support->loseNextAnswer("POST", test::FakeSupportService::messagesPath(id));
    auto* sendReply = control<QAbstractButton>(*view, "support-send-reply");
    ASSERT_NE(sendReply, nullptr);
    sendReply->click();
    ASSERT_TRUE(runEventLoopUntil([&] { return feedback(*view) == copy.supportReplyIssue; })) << feedback(*view);
    EXPECT_EQ(reply->toPlainText(), QStringLiteral("Still dropping.")) << "the failed reply's text was lost";
    EXPECT_NE(feedback(*view), copy.supportIssue);
    const std::string tag(rawValue(language));
    // The picture shows the reply and what is said about it.
    test::drain();
    for (auto* scroll : centre->detailPage()->findChildren<QScrollArea*>())
        if (scroll->isAncestorOf(view->threadFeedback()))
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    testing::renderScreenshot(*app->mainWindow(), "shell-ticket-reply-failed-" + tag, app->mainWindow()->size(),
                              [&] { return feedback(*view) == copy.supportReplyIssue; });

    // The retry: sent under the same key, kept once.
    sendReply = control<QAbstractButton>(*view, "support-send-reply");
    ASSERT_NE(sendReply, nullptr);
    sendReply->click();
    ASSERT_TRUE(runEventLoopUntil([&] { return feedback(*view) == copy.supportReplySent; })) << feedback(*view);
    EXPECT_TRUE(reply->toPlainText().isEmpty());
    const auto replies = service.requests("POST", test::FakeSupportService::messagesPath(id));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].header("Idempotency-Key"), replies[1].header("Idempotency-Key"));
    EXPECT_EQ(support->tickets(account).at(0)["messages"].size(), 2u) << "the retry added the reply twice";
    const auto replyShown = [&] {
        return view->findChild<QWidget*>("support-message-" + QString::fromStdString(id) + "-m2") != nullptr;
    };
    ASSERT_TRUE(runEventLoopUntil(replyShown));
    // The picture once the thread holds the reply and has laid it out, scrolled to its end: a picture taken while
    // the reply comes in would land wherever the thread happened to be.
    test::drain();
    for (auto* scroll : centre->detailPage()->findChildren<QScrollArea*>())
        if (scroll->isAncestorOf(view->threadFeedback()))
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    testing::renderScreenshot(*app->mainWindow(), "shell-ticket-reply-sent-" + tag, app->mainWindow()->size(),
                              [&] { return feedback(*view) == copy.supportReplySent && replyShown(); });

    // Refresh: the list is fetched again and still holds the one ticket.
    const std::size_t listsBefore = service.requests("GET", test::FakeSupportService::ticketsPath).size();
    auto* refresh = control<QAbstractButton>(*view, "support-refresh");
    ASSERT_NE(refresh, nullptr);
    refresh->click();
    ASSERT_TRUE(runEventLoopUntil(
        [&] { return service.requests("GET", test::FakeSupportService::ticketsPath).size() > listsBefore; }));
    test::drain();
    EXPECT_NE(control<QAbstractButton>(*view, cardName.c_str()), nullptr);
    EXPECT_EQ(support->ticketCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Languages, TicketWindowJourneyTest,
                         ::testing::Values(AppLanguage::simplifiedChinese, AppLanguage::english, AppLanguage::japanese),
                         [](const auto& param) {
                             std::string name(rawValue(param.param));
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The support centre's backend over the application's store and controller: what it reads and tells of, the
// disclosure gate, and what its operations leave in the store: a sent report, a report whose answer is lost as a
// failure, a refresh the card's leaving cancelled without dropping the status, and nothing at all once the store
// is gone.
TEST_F(ShellWindowTest, TheStoreSupportBackendAdaptsTheStoreAndTheController)
{
    KorvelCredentialStore::keychain().deleteItem(PersistedCredentialBundle::storageKey);
    accountService = std::make_unique<test::FakeAccountService>(service);
    support = std::make_unique<test::FakeSupportService>(service);
    launch(AppTab::connect, true);
    KorvelVPNStore* appStore = runtime->store().applicationStore();
    ASSERT_NE(appStore, nullptr);
    ASSERT_TRUE(
        runEventLoopUntil([&] { return appStore->accountId().has_value() && credentialsOf(*appStore).sessionToken; },
                          std::chrono::seconds(30)));
    VPNController& vpn = runtime->vpn();
    const AppCopy& copy = AppCopy::forLanguage(AppLanguage::english);
    std::vector<QWidget*> parents;
    StoreSupportCenterBackend backend(*appStore, vpn, [&](QWidget* parent) -> QWidget* {
        parents.push_back(parent);
        return new QLabel(QStringLiteral("tickets"), parent);
    });
    int changes = 0;
    QObject::connect(&backend, &SupportCenterBackend::changed, [&] { ++changes; });

    const SupportCenterInputs in = backend.inputs();
    EXPECT_TRUE(in.hasDeviceSession);
    EXPECT_EQ(in.entitlement, appStore->entitlement());
    EXPECT_EQ(in.clientExperience.has_value(), appStore->clientExperience().has_value());

    // The controller's changes are told and read: a disconnect shows disconnecting at once, then disconnected.
    changes = 0;
    vpn.disconnect();
    EXPECT_GT(changes, 0);
    EXPECT_EQ(backend.connectionState(), ConnectionState::disconnecting());
    ASSERT_TRUE(runEventLoopUntil([&] { return !vpn.connectionCommandInFlight(); }));
    EXPECT_EQ(backend.connectionState(), ConnectionState::disconnected());

    // The disclosure gate, through the store.
    ASSERT_FALSE(appStore->hasAcceptedDataUseDisclosure());
    EXPECT_FALSE(backend.requireDataUseDisclosure());
    changes = 0;
    backend.acceptDataUseDisclosure();
    EXPECT_GT(changes, 0);
    EXPECT_TRUE(backend.inputs().hasAcceptedDataUseDisclosure);
    EXPECT_TRUE(backend.requireDataUseDisclosure());

    // The service status; a refresh cancelled by the card's leaving still keeps it.
    ASSERT_TRUE(backend.inputs().serviceStatus);
    ASSERT_TRUE(backend.inputs().serviceStatus->support.canSendDiagnostics);
    auto refreshed = test::FakeAccountService::serviceStatusJson(*appStore->accountId());
    refreshed["support"]["canSendDiagnostics"] = false;
    service.enqueue("GET", "/v1/accounts/" + *appStore->accountId() + "/service-status",
                    test::FakeAnswer::json(200, refreshed.dump()));
    runUntilDone(backend.refreshServiceStatus());
    ASSERT_TRUE(backend.inputs().serviceStatus);
    EXPECT_EQ(backend.inputs().serviceStatus->accountId, *appStore->accountId());
    EXPECT_FALSE(backend.inputs().serviceStatus->support.canSendDiagnostics) << "the refresh's answer is shown";
    TaskHandle refresh = TaskHandle::start([&backend](CancellationToken) -> Task<void> {
        auto refreshing = backend.refreshServiceStatus();
        co_await refreshing;
    });
    refresh.cancel();
    ASSERT_TRUE(runEventLoopUntil([&] { return refresh.isFinished(); }));
    test::drain();
    EXPECT_TRUE(backend.inputs().serviceStatus) << "a cancelled refresh dropped the status";

    // A report sent, then one whose answer is lost: the store says which.
    runUntilDone(backend.uploadDiagnosticsReport("connected", std::nullopt));
    EXPECT_EQ(backend.inputs().diagnosticsMessage, std::string(copy.diagnosticsSent));
    ASSERT_EQ(support->diagnosticsUploads().size(), 1u);
    support->loseNextAnswer("POST", test::FakeSupportService::diagnosticsPath);
    runUntilDone(backend.uploadDiagnosticsReport("connected", std::nullopt));
    EXPECT_EQ(backend.inputs().diagnosticsMessage, std::string(copy.diagnosticsIssue));

    // The window's factories: the one given, with its parent; none for the one left out.
    QWidget page;
    QWidget* tickets = backend.makeTicketView(&page);
    ASSERT_NE(tickets, nullptr);
    EXPECT_EQ(tickets->parentWidget(), &page);
    EXPECT_EQ(parents, std::vector<QWidget*>{&page});
    EXPECT_EQ(backend.makeAccountContinuityView(&page), nullptr);

    // Over a store that has gone, nothing is read, sent or accepted. Its service is its own: the running
    // application's store keeps talking to the shared one.
    test::FakeService goneService;
    auto gone = std::make_unique<KorvelVPNStore>(
        std::make_shared<LiveAPIClient>(goneService.baseURL(),
                                        std::make_shared<platform::QtHTTPTransport>(goneService.transportOptions())),
        std::make_shared<platform::MemoryDefaults>(),
        std::make_shared<KorvelCredentialStore>(KorvelCredentialStore::defaultService,
                                                KorvelCredentialStore::keychain().accessibility()));
    // With the application's session, so that only its going keeps it from sending.
    testAccess(*gone).credentials().applySnapshot(credentialsOf(*appStore));
    StoreSupportCenterBackend orphan(*gone, vpn);
    ASSERT_TRUE(orphan.inputs().hasDeviceSession);
    gone.reset();
    EXPECT_FALSE(orphan.inputs().hasDeviceSession);
    EXPECT_FALSE(orphan.requireDataUseDisclosure());
    orphan.acceptDataUseDisclosure();
    runUntilDone(orphan.uploadDiagnosticsReport("connected", std::nullopt));
    runUntilDone(orphan.refreshServiceStatus());
    test::drain();
    EXPECT_EQ(goneService.requestCount(), 0u);
    EXPECT_EQ(orphan.makeTicketView(&page), nullptr);
    EXPECT_EQ(orphan.connectionState(), vpn.state());
}

TEST_F(ShellWindowTest, TabRequestsFromTheCommandsSelectTheTab)
{
    launch();
    app->trayCommands().presentMainWindow(AppTab::support);
    EXPECT_EQ(app->rootView()->selectedTab(), AppTab::support);
    platform::NotificationCenter::defaultCenter().post(appTab::openTabNotification, QStringLiteral("Settings"));
    platform::NotificationCenter::defaultCenter().post(appTab::openTabNotification, QVariant(4));
    EXPECT_EQ(app->rootView()->selectedTab(), AppTab::support);
    app->handleArguments({QStringLiteral("--tab=settings")});
    EXPECT_EQ(app->rootView()->selectedTab(), AppTab::settings);
    // The window menu's Help opens the support tab.
    app->windowCommands().trigger(WindowCommand::help);
    EXPECT_EQ(app->rootView()->selectedTab(), AppTab::support);
}

TEST_F(ShellWindowTest, TheTrayPanelOffersItsCommands)
{
    launch();
    app->panel()->refresh();
    TrayPanelView* view = app->panel()->view();
    ASSERT_NE(view, nullptr);
    std::vector<QString> rows;
    for (auto* row : view->rows())
        rows.push_back(row->text());
    EXPECT_EQ(rows, (std::vector<QString>{"Help", "Settings", "Pause 5 min", "Pause 30 min", "Connection details",
                                          "Quit korvelVPN"}));
    EXPECT_EQ(view->statusText(), "Ready to connect");
    EXPECT_EQ(view->primaryButton()->text(), "Quick Connect");
    EXPECT_TRUE(view->primaryButton()->isEnabled());
    EXPECT_FALSE(view->rows()[2]->isActionEnabled());
    EXPECT_EQ(view->openWindowButton()->accessibleName(), "Open korvelVPN");

    // The panel counts as the active scene while it is open. A proof already running when the scene goes
    // inactive is left to finish (cancelling it moves the generation on): a connect started from the panel
    // still reaches "connected" after the panel closes.
    const auto proof = testAccess(runtime->vpn()).run().dataPlaneAuthenticationGeneration();
    app->mainWindow()->hide();
    EXPECT_FALSE(app->scenePhase().isActive());
    EXPECT_TRUE(testAccess(runtime->vpn()).status().dataPlaneAuthenticationIsSuspended());
    EXPECT_EQ(testAccess(runtime->vpn()).run().dataPlaneAuthenticationGeneration(), proof);
    app->panel()->show();
    EXPECT_TRUE(app->scenePhase().isActive());
    EXPECT_FALSE(testAccess(runtime->vpn()).status().dataPlaneAuthenticationIsSuspended());

    // Connection details opens the main window at the support tab.
    view->rows()[4]->click();
    test::drain();
    EXPECT_TRUE(app->mainWindow()->isVisible());
    EXPECT_EQ(app->rootView()->selectedTab(), AppTab::support);

    // A blocked store shows the preparing line.
    store->blocked = true;
    app->panel()->refresh();
    EXPECT_EQ(app->panel()->view()->statusText(), "Getting your connection ready");
    EXPECT_FALSE(app->panel()->view()->primaryButton()->isEnabled());
}

// The open panel follows a language change and the store's changes on the widgets it has: none is made anew, the
// focused row keeps the focus, the texts are the new language's.
TEST_F(ShellWindowTest, TheOpenTrayPanelUpdatesInPlace)
{
    launch();
    app->panel()->popUp(QPoint(0, 0));
    test::drain();
    TrayPanelView* view = app->panel()->view();
    ASSERT_NE(view, nullptr);
    const QList<QWidget*> widgets = app->panel()->findChildren<QWidget*>();
    QPointer<TrayActionButton> focused = view->rows()[1];
    focused->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(focused->hasFocus());
    const auto texts = [&] {
        const TrayPanelView* shown = app->panel()->view();
        std::vector<std::string> out{shown->statusText().toStdString(), shown->primaryButton()->text().toStdString(),
                                     shown->openWindowButton()->accessibleName().toStdString()};
        for (auto* row : shown->rows())
            out.push_back(row->text().toStdString() + (row->isActionEnabled() ? "" : " (off)"));
        return out;
    };
    const auto expected = [](const AppCopy& copy, std::string_view status, std::string_view primary) {
        return std::vector<std::string>{std::string(status),
                                        std::string(primary),
                                        std::string(copy.openMainWindow),
                                        std::string(copy.supportTab),
                                        std::string(copy.settingsTab),
                                        std::string(copy.pause5) + " (off)",
                                        std::string(copy.pause30) + " (off)",
                                        std::string(copy.diagnostics),
                                        std::string(copy.quitApp)};
    };
    const auto sameWidgets = [&](const char* step) {
        EXPECT_EQ(app->panel()->view(), view) << step;
        EXPECT_EQ(app->panel()->findChildren<QWidget*>(), widgets) << step;
        EXPECT_TRUE(focused && focused->hasFocus()) << step;
    };
    const AppCopy& english = AppCopy::forLanguage(AppLanguage::english);
    EXPECT_EQ(texts(), expected(english, english.ready, english.quickConnect));

    runtime->language().setSelection(AppLanguage::japanese);
    test::drain();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const AppCopy& japanese = AppCopy::forLanguage(AppLanguage::japanese);
    sameWidgets("after the language change");
    EXPECT_EQ(texts(), expected(japanese, japanese.ready, japanese.quickConnect));
    EXPECT_TRUE(testing::layoutFaults(*app->panel()).empty());

    store->blocked = true;
    store->changes().notifyDidChange("blocked");
    test::drain();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    sameWidgets("after the store's change");
    EXPECT_EQ(texts(), expected(japanese, japanese.connectionPreparingTitle, japanese.connectionPreparingAction));
    EXPECT_FALSE(app->panel()->view()->primaryButton()->isEnabled());
    app->panel()->hide();
}

// Clicks on the tray item as the tray hosts report them: an X tray reports a double click as such, a
// status-notifier host as two activations, which count as one double click within the desktop's interval.
TEST_F(ShellWindowTest, TrayItemClicksOpenThePanelOrTheWindow)
{
    using Reason = QSystemTrayIcon::ActivationReason;
    using std::chrono::milliseconds;
    const milliseconds interval(QApplication::doubleClickInterval());
    struct Case {
        const char* name;
        // Each click: the time since the one before, and what the host reports.
        std::vector<std::pair<milliseconds, Reason>> clicks;
        bool panel;
        bool window;
    };
    const Case cases[] = {
        {"one click", {{{}, Reason::Trigger}}, true, false},
        {"an X tray's double click", {{{}, Reason::Trigger}, {interval / 4, Reason::DoubleClick}}, false, true},
        {"two activations within the interval", {{{}, Reason::Trigger}, {interval, Reason::Trigger}}, false, true},
        {"two activations further apart",
         {{{}, Reason::Trigger}, {interval + milliseconds(1), Reason::Trigger}},
         false,
         false},
        {"a click after a double click",
         {{{}, Reason::Trigger}, {interval / 4, Reason::Trigger}, {interval / 4, Reason::Trigger}},
         true,
         true},
        {"the context menu's click", {{{}, Reason::Context}}, false, false},
    };
    ScopedManualClocks clocks;
    launch();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app->panel()->hide();
        app->mainWindow()->hide();
        // Long after the clicks of the case before.
        clocks.clocks().advance(interval * 10);
        for (const auto& [after, reason] : c.clicks) {
            clocks.clocks().advance(after);
            app->trayItemActivated(reason);
            test::drain();
        }
        EXPECT_EQ(app->panel()->isVisible(), c.panel);
        EXPECT_EQ(app->mainWindow()->isVisible(), c.window);
    }
    app->panel()->hide();
}

// The names an accessibility tree shows under the interface, depth first.
void accessibleNames(QAccessibleInterface* node, std::vector<std::string>& out)
{
    if (!node)
        return;
    if (const QString name = node->text(QAccessible::Name); !name.isEmpty())
        out.push_back(name.toStdString());
    for (int i = 0; i < node->childCount(); ++i)
        accessibleNames(node->child(i), out);
}

// A reader of the accessibility tree finds the open panel among the application's windows, its header (the
// product, the status and the exit) and its controls by name.
TEST_F(ShellWindowTest, TheOpenTrayPanelIsInTheAccessibilityTree)
{
    launch();
    app->panel()->popUp(QPoint(0, 0));
    test::drain();
    QAccessibleInterface* application = QAccessible::queryAccessibleInterface(qApp);
    ASSERT_NE(application, nullptr);
    QAccessibleInterface* panel = nullptr;
    for (int i = 0; i < application->childCount(); ++i)
        if (QAccessibleInterface* child = application->child(i); child && child->object() == app->panel())
            panel = child;
    ASSERT_NE(panel, nullptr) << "the open panel is not among the application's windows";
    std::vector<std::string> names;
    accessibleNames(panel, names);
    const TrayPresentation shown = app->trayCommands().presentation();
    const AppCopy& copy = AppCopy::current();
    for (const std::string& expected :
         {std::string(copy.productName), shown.statusText, shown.locationLine, std::string(copy.openMainWindow),
          shown.primaryActionTitle, std::string(copy.supportTab), std::string(copy.quitApp)})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    app->panel()->hide();
}

// A tray host that never announces the menu still shows what holds now: the menu follows every change.
TEST_F(ShellWindowTest, TheTrayMenuFollowsTheStoreWithoutBeingAskedToShow)
{
    launch();
    QMenu* menu = app->trayMenu();
    ASSERT_NE(menu, nullptr);
    const auto texts = [&] {
        std::vector<std::string> out;
        for (QAction* action : menu->actions())
            if (!action->isSeparator())
                out.push_back(action->text().toStdString() + (action->isEnabled() ? "" : " (off)"));
        return out;
    };
    ASSERT_GE(texts().size(), 3u);
    EXPECT_EQ(texts()[0], "Ready to connect (off)");
    EXPECT_EQ(texts()[2], "Quick Connect");
    store->blocked = true;
    store->changes().notifyDidChange("blocked");
    test::drain();
    EXPECT_EQ(texts()[0], "Getting your connection ready (off)");
    EXPECT_EQ(texts()[2], "Getting ready (off)");
}

// The size limits are the content's: the menu bar comes on top of them.
TEST_F(ShellWindowTest, TheWindowsLimitsLeaveTheContentItsSizeBelowTheMenuBar)
{
    launch();
    MainWindow* window = app->mainWindow();
    const int bar = window->menuBar()->isNativeMenuBar() ? 0 : window->menuBar()->sizeHint().height();
    EXPECT_GT(bar, 0);
    EXPECT_EQ(window->minimumHeight(), MainWindow::minimumContentHeight + bar);
    EXPECT_EQ(window->maximumHeight(), MainWindow::maximumContentSize.height() + bar);
    window->resize(window->width(), 1);
    test::drain();
    EXPECT_EQ(window->centralWidget()->height(), MainWindow::minimumContentHeight);
}

// The tray panel's flag is the shared flag view (artwork for every known country, the globe otherwise), not
// a badge that knew two flags.
TEST_F(ShellWindowTest, TheTrayPanelShowsTheExitsFlag)
{
    launch();
    auto presentation = app->trayCommands().presentation();
    for (const char* code : {"US", "AU", "ZZ", ""}) {
        presentation.countryCode = code;
        TrayPanelView view(AppCopy::current(), presentation, app->trayCommands().actions());
        ASSERT_NE(view.flag(), nullptr) << code;
        EXPECT_EQ(view.flag()->countryCode(), code);
    }
}

// The tray never connects past what the connect tab would refuse, nor swaps in another exit for one that is
// not ready: the person gets the connect tab, which says why.
TEST_F(ShellWindowTest, TheTrayConnectShowsTheConnectTabWhenItMayNotConnect)
{
    struct Case {
        const char* name;
        bool disclosureAccepted;
        bool egressUsable;
    };
    const Case cases[] = {{"disclosure not accepted", false, true}, {"selected exit not usable", true, false}};
    launch(AppTab::settings);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app->rootView()->selectTab(AppTab::settings);
        store->disclosureAccepted = c.disclosureAccepted;
        store->egressUsable = c.egressUsable;
        calls.clear();
        app->trayCommands().performPrimaryAction();
        test::drain();
        EXPECT_EQ(calls, (test::CallLog{"store.bootstrap", "store.requireDataUseDisclosure"}));
        EXPECT_EQ(app->rootView()->selectedTab(), AppTab::connect);
        EXPECT_FALSE(runtime->vpn().connectionCommandInFlight());
        EXPECT_EQ(runtime->vpn().state(), ConnectionState::disconnected());
    }
}

// Quick Connect from the tray's panel, the tray's menu and the window menu before the data-use consent opens the
// connect tab's disclosure sheet, as its power button does; accepting it there connects.
TEST_F(ShellWindowTest, QuickConnectBeforeTheConsentOpensTheDataUseSheet)
{
    test::FakeAccountService accounts(service);
    KorvelCredentialStore::keychain().deleteItem(PersistedCredentialBundle::storageKey);
    launch(AppTab::settings, true);
    KorvelVPNStore* application = runtime->store().applicationStore();
    ASSERT_NE(application, nullptr);
    ASSERT_TRUE(runEventLoopUntil([&] {
        return credentialsOf(*application).sessionToken && !application->isLoading.get() &&
               application->regionCatalogState.get() == RegionCatalogState::available;
    }));
    ASSERT_FALSE(application->hasAcceptedDataUseDisclosure.get());
    const std::pair<const char*, std::function<void()>> paths[] = {
        {"tray panel",
         [&] {
             app->panel()->popUp(QPoint(0, 0));
             app->panel()->view()->primaryButton()->click();
         }},
        {"tray menu",
         [&] {
             for (QAction* action : app->trayMenu()->actions())
                 if (action->text() == "Quick Connect")
                     action->trigger();
         }},
        {"window menu", [&] { app->windowCommands().trigger(WindowCommand::quickConnect); }},
    };
    const auto dashboard = [&] {
        return qobject_cast<ConnectionDashboardView*>(app->rootView()->page(AppTab::connect));
    };
    for (const auto& [name, quickConnect] : paths) {
        SCOPED_TRACE(name);
        app->rootView()->selectTab(AppTab::settings);
        app->mainWindow()->hide();
        test::drain();
        quickConnect();
        ASSERT_TRUE(runEventLoopUntil(
            [&] { return dashboard() && dashboard()->dataUseSheet() && dashboard()->dataUseSheet()->isVisible(); }));
        EXPECT_TRUE(app->mainWindow()->isVisible());
        EXPECT_EQ(app->rootView()->selectedTab(), AppTab::connect);
        EXPECT_EQ(runtime->vpn().state(), ConnectionState::disconnected());
        EXPECT_FALSE(runtime->vpn().connectionCommandInFlight());
        dashboard()->dataUseSheet()->reject();
        ASSERT_TRUE(runEventLoopUntil([&] { return !dashboard()->showingDataUseDisclosure(); }));
    }
    // After the consent the same Quick Connect connects without a sheet.
    app->windowCommands().trigger(WindowCommand::quickConnect);
    ASSERT_TRUE(runEventLoopUntil([&] { return dashboard() && dashboard()->dataUseSheet(); }));
    dashboard()->acceptDataUseDisclosure();
    EXPECT_TRUE(application->hasAcceptedDataUseDisclosure.get());
    EXPECT_TRUE(runEventLoopUntil([&] { return runtime->vpn().state() != ConnectionState::disconnected(); }));
}

// The start-up does not wait for the tunnel service's activation (its administrator prompt may stay open): the
// account is made and the regions listed meanwhile, and the window says the service is not set up yet and how;
// the activation's failure is then a sheet of the open window, and the line goes once a retry succeeds.
TEST_F(ShellWindowTest, TheStartUpMakesTheAccountAndListsTheRegionsWhileTheActivationWaits)
{
    test::FakeAccountService accounts(service);
    KorvelCredentialStore::keychain().deleteItem(PersistedCredentialBundle::storageKey);
    OneShot<void> activation;
    // Counted where the controller's activations find it after the test's end: a successful activation runs the
    // restore again, whose activation may come once the test is over.
    auto activations = std::make_shared<int>(0);
    // The first activation waits for the test; later ones (the sheet's retry) succeed.
    activateTunnelHost = [activation, activations]() -> Task<void> {
        if (++*activations > 1)
            co_return;
        auto waiting = activation.wait();
        co_await waiting;
    };
    launch(AppTab::connect, true);
    const auto lineShown = [&] { return app->serviceSetUpLine()->isVisible(); };
    EXPECT_TRUE(lineShown()) << "the window says nothing while the prompt is open";
    EXPECT_EQ(app->serviceSetUpLine()->text().toStdString(), std::string(AppCopy::current().tunnelServiceSetUpPending));
    KorvelVPNStore* application = runtime->store().applicationStore();
    ASSERT_NE(application, nullptr);
    ASSERT_TRUE(runEventLoopUntil([&] {
        return application->accountId.get() && !application->isLoading.get() &&
               application->regionCatalogState.get() == RegionCatalogState::available;
    })) << "the start-up waited for the activation";
    EXPECT_EQ(accounts.accountCount(), 1u);
    EXPECT_GT(application->regions.get().size(), 1u);
    EXPECT_FALSE(activation.isResolved());
    EXPECT_GE(*activations, 1);
    EXPECT_TRUE(app->mainWindow()->isVisible());
    EXPECT_EQ(app->activationFailureSheet(), nullptr);
    EXPECT_TRUE(lineShown());
    for (const auto& [language, name] :
         {std::pair{AppLanguage::japanese, "ja"}, std::pair{AppLanguage::simplifiedChinese, "zh-Hans"},
          std::pair{AppLanguage::english, "en"}}) {
        runtime->language().setSelection(language);
        test::drain();
        EXPECT_EQ(app->serviceSetUpLine()->text().toStdString(),
                  std::string(AppCopy::current().tunnelServiceSetUpPending));
        EXPECT_TRUE(std::filesystem::exists(testing::renderScreenshot(
            *app->mainWindow(), std::string("service-set-up-pending-") + name, QSize(560, 760), lineShown)));
    }

    activation.fail(
        std::make_exception_ptr(TunnelServiceActivationError(TunnelServiceActivationError::Case::notInstalled)));
    ASSERT_TRUE(runEventLoopUntil([&] { return app->activationFailureSheet() != nullptr; }));
    platform::Sheet* sheet = app->activationFailureSheet();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->parentWidget(), app->mainWindow());
    auto* view = qobject_cast<PremiumConfirmationSheetView*>(sheet->content());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->messageText()->toPlainText().toStdString(),
              std::string(AppCopy::current().tunnelServiceNotInstalled));
    EXPECT_EQ(view->confirmButton()->text().toStdString(), std::string(AppCopy::current().retryAction));
    // The window stays usable: the sheet is the window's, not the application's.
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(lineShown()) << "a failed activation leaves the service not set up";

    view->confirmButton()->click();
    EXPECT_TRUE(runEventLoopUntil([&] { return !lineShown(); })) << "the line stays after the service is set up";
}

// The first launch on a machine whose tunnel service is not set up: every profile load fails until an activation
// succeeds. Nothing was tried, so the window is ready to connect, also once the prompt failed; once the retry sets
// the service up, the launch's look at the installed tunnel runs again and takes up the profile it could not load.
TEST_F(ShellWindowTest, TheFirstLaunchIsReadyToConnectUntilTheServiceIsSetUpThenLooksAtTheInstalledTunnelAgain)
{
    test::FakeAccountService accounts(service);
    KorvelCredentialStore::keychain().deleteItem(PersistedCredentialBundle::storageKey);
    vpnProfiles = std::make_shared<platform::MemoryVPNPreferencesStore>();
    platform::VPNProfile installed;
    installed.protocolConfiguration =
        platform::TunnelProviderProtocol(SharedIdentifiers::tunnelExtensionBundleIdentifier, JsonValue::object());
    installed.isEnabled = true;
    vpnProfiles->save(SharedIdentifiers::applicationBundleIdentifier, installed);
    platform::MemoryVPNPreferencesStore::Faults hostMissing;
    hostMissing.load = std::make_exception_ptr(platform::VPNConnectionError(
        platform::VPNConnectionError::Case::serviceUnavailable, "the tunnel host cannot be reached"));
    vpnProfiles->setFaults(hostMissing);
    auto activations = std::make_shared<int>(0);
    activateTunnelHost = [this, activations]() -> Task<void> {
        if (++*activations == 1)
            throw TunnelServiceActivationError(TunnelServiceActivationError::Case::promptDismissed);
        vpnProfiles->setFaults({});
        co_return;
    };
    launch(AppTab::connect, true);
    KorvelVPNStore* application = runtime->store().applicationStore();
    ASSERT_NE(application, nullptr);
    ASSERT_TRUE(runEventLoopUntil([&] { return app->activationFailureSheet() != nullptr; }));
    ASSERT_TRUE(runEventLoopUntil([&] {
        return vpnProfiles->loadCount() > 0 && !app->rootView()->coordinator().isBootstrapRunning() &&
               application->regionCatalogState.get() == RegionCatalogState::available;
    }));
    test::drain();
    EXPECT_EQ(runtime->vpn().state(), ConnectionState::disconnected()) << "nothing was tried";
    EXPECT_FALSE(testAccess(runtime->vpn()).run().manager());
    EXPECT_TRUE(app->serviceSetUpLine()->isVisible());
    app->activationFailureSheet()->dismiss();
    test::drain();
    for (const auto& [language, name] :
         {std::pair{AppLanguage::japanese, "ja"}, std::pair{AppLanguage::simplifiedChinese, "zh-Hans"},
          std::pair{AppLanguage::english, "en"}}) {
        runtime->language().setSelection(language);
        test::drain();
        EXPECT_TRUE(std::filesystem::exists(testing::renderScreenshot(
            *app->mainWindow(), std::string("first-launch-service-not-set-up-") + name, QSize(560, 760))));
    }

    app->presentActivationFailure("");
    auto* view = qobject_cast<PremiumConfirmationSheetView*>(app->activationFailureSheet()->content());
    ASSERT_NE(view, nullptr);
    view->confirmButton()->click();
    EXPECT_TRUE(runEventLoopUntil([&] { return testAccess(runtime->vpn()).run().manager() != nullptr; }))
        << "the installed profile is looked at again once the service is set up";
    EXPECT_FALSE(app->serviceSetUpLine()->isVisible());
    EXPECT_EQ(runtime->vpn().state(), ConnectionState::disconnected());
}

// The package removed while the window is open: its unit goes from its folder, and the window says the service is
// not installed, in each language, until the unit is back.
TEST_F(ShellWindowTest, ATunnelServiceTakenOffTheMachineIsSaidInTheWindow)
{
    testing::TemporaryDirectory units{"korvel-shell-units"};
    const auto unit = units.path() / TunnelServiceActivation::unitName;
    const auto install = [&](const std::filesystem::path& file) { std::ofstream(file) << "[Unit]\n"; };
    install(unit);
    unitFolders = {units.path() / "absent", units.path()};
    launch(AppTab::connect);
    QLabel* line = app->serviceSetUpLine();
    EXPECT_FALSE(line->isVisible());
    // Another unit coming or going is no removal.
    install(units.path() / "other.service");
    std::filesystem::remove(units.path() / "other.service");
    test::drain();
    EXPECT_FALSE(line->isVisible());

    std::filesystem::remove(unit);
    ASSERT_TRUE(runEventLoopUntil([&] { return line->isVisible(); })) << "the window says nothing of the removal";
    for (const auto& [language, name] :
         {std::pair{AppLanguage::japanese, "ja"}, std::pair{AppLanguage::simplifiedChinese, "zh-Hans"},
          std::pair{AppLanguage::english, "en"}}) {
        runtime->language().setSelection(language);
        test::drain();
        EXPECT_EQ(line->text().toStdString(), std::string(AppCopy::current().tunnelServiceNotInstalled)) << name;
        EXPECT_TRUE(std::filesystem::exists(
            testing::renderScreenshot(*app->mainWindow(), std::string("service-removed-") + name, QSize(560, 760),
                                      [&] { return line->isVisible(); })));
    }

    install(unit);
    EXPECT_TRUE(runEventLoopUntil([&] { return !line->isVisible(); })) << "the line stays with the unit back";
}

// Only the person's retry of the account setup runs a start-up that may make a new account; the tray's Connect
// and Quick Connect run plain ones.
TEST_F(ShellWindowTest, OnlyTheSetupRetryAsksForANewAccount)
{
    launch(AppTab::connect);
    // The launch's start-up runs to its end first, or the retry below would only join it.
    RootView& root = *app->rootView();
    runUntilDone(root.coordinator().bootstrap(root.services().store, root.services().vpn));
    // Neither goes on to connect: the privacy notice is not accepted.
    store->disclosureAccepted = false;
    calls.clear();
    app->trayCommands().performPrimaryAction();
    app->windowCommands().trigger(WindowCommand::quickConnect);
    ASSERT_TRUE(runEventLoopUntil([&] { return std::count(calls.begin(), calls.end(), "store.bootstrap") == 2; }));
    test::drain();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "store.bootstrap for the setup retry"), 0);
    calls.clear();
    app->rootView()->retryBootstrap();
    ASSERT_TRUE(runEventLoopUntil(
        [&] { return std::find(calls.begin(), calls.end(), "store.bootstrap for the setup retry") != calls.end(); }));
    // The rest of the start-up (the launch's connect, the catalog) runs on; then the request is gone.
    EXPECT_TRUE(runEventLoopUntil([&] { return !store->accountSetupRequested; })) << "only for that start-up";
}

TEST_F(ShellWindowTest, SettingsOpensOnItsIndexAndPushesAPage)
{
    launch(AppTab::settings);
    auto* settings = app->rootView()->findChild<SettingsContent*>();
    ASSERT_NE(settings, nullptr);
    EXPECT_FALSE(settings->selectedDetail());
    std::vector<QString> identifiers;
    for (auto* row : settings->findChildren<CustomerSectionRow*>())
        identifiers.push_back(row->objectName());
    EXPECT_EQ(identifiers, (std::vector<QString>{"settings-section-account", "settings-section-referrals",
                                                 "settings-section-protection", "settings-section-language",
                                                 "settings-section-privacy", "settings-section-app"}));
    settings->findChild<CustomerSectionRow*>("settings-section-privacy")->click();
    test::drain();
    ASSERT_EQ(settings->selectedDetail(), SettingsDetailDestination::privacy);
    EXPECT_EQ(settings->currentPage()->objectName(), "settings-page-privacy");
    // A request for the tab already shown leaves its page open, and so does a language change.
    platform::NotificationCenter::defaultCenter().post(appTab::openTabNotification, QStringLiteral("settings"));
    runtime->language().setSelection(AppLanguage::japanese);
    test::drain();
    EXPECT_EQ(settings->selectedDetail(), SettingsDetailDestination::privacy);
    EXPECT_EQ(app->rootView()->findChild<SettingsContent*>(), settings);
    settings->findChild<CustomerDetailPage*>()->backButton()->click();
    test::drain();
    EXPECT_FALSE(settings->selectedDetail());
}

TEST_F(ShellWindowTest, AccountPageHoldsTheContinuityScreenOverTheStore)
{
    // A first start: the account is made here, so its kit waits on the page. The service's accounts outlive the
    // application, whose background work may still ask them after the test body.
    KorvelCredentialStore::keychain().deleteItem(PersistedCredentialBundle::storageKey);
    accountService = std::make_unique<test::FakeAccountService>(service);
    launch(AppTab::settings, true);
    auto* continuity = openAccountPage();
    ASSERT_NE(continuity, nullptr);
    EXPECT_EQ(continuity->model().state().supportCode, "");
    // The picture is of the page with the kit, once the start-up has made the account.
    const auto showsKit = [&] { return continuity->recoveryCard()->isVisible(); };
    ASSERT_TRUE(runEventLoopUntil(showsKit));
    EXPECT_TRUE(std::filesystem::exists(
        testing::renderScreenshot(*app->mainWindow(), "settings-account-continuity-en", QSize(760, 900), showsKit)));
    continuity->model().toggleRecoveryKeyReveal();
    // The window leaving the foreground hides what was shown.
    ScenePhase& phase = app->rootView()->services().scenePhase;
    phase.setMainWindow(true, true);
    EXPECT_FALSE(continuity->model().state().revealsRecoveryKey);

    // So does another window taking the focus while the scene stays active: the new account's kit first.
    phase.setMainWindow(true, false);
    ASSERT_TRUE(runEventLoopUntil([&] { return !continuity->recoveryCard()->isHidden(); }));
    continuity->revealButton(RecoveryField::recoveryKey)->click();
    continuity->model().toggleRecoveryKeyReveal();
    ASSERT_FALSE(continuity->model().state().revealedRecoveryFields.empty());
    phase.reportMainWindowDeactivated();
    EXPECT_TRUE(phase.isActive());
    EXPECT_TRUE(continuity->model().state().revealedRecoveryFields.empty());
    EXPECT_FALSE(continuity->model().state().revealsRecoveryKey);
    EXPECT_EQ(continuity->valueText(RecoveryField::recoveryKey)->toPlainText().toStdString(), korvel::continuity::mask);
}

// The real main window tells when another window takes the focus from it, without making the scene inactive.
TEST_F(ShellWindowTest, TheMainWindowTellsWhenAnotherWindowTakesTheFocus)
{
    ScenePhase phase;
    int deactivations = 0;
    QObject::connect(&phase, &ScenePhase::mainWindowDeactivated, [&] { ++deactivations; });
    auto window = std::make_unique<MainWindow>(phase);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(runEventLoopUntil([&] { return window->isActiveWindow(); }));
    EXPECT_EQ(deactivations, 0);
    auto other = std::make_unique<QWidget>();
    other->resize(200, 200);
    other->show();
    other->activateWindow();
    ASSERT_TRUE(runEventLoopUntil([&] { return !window->isActiveWindow(); }));
    test::drain();
    EXPECT_EQ(deactivations, 1);
    EXPECT_TRUE(phase.isActive());
    other.reset();
    window.reset();
    test::drain();
}

TEST_F(ShellWindowTest, TheAccountPageSignsInWithARecoveryKitAgainstTheService)
{
    test::FakeAccountService accounts(service);
    // This machine has no account yet.
    KorvelCredentialStore::keychain().deleteItem(PersistedCredentialBundle::storageKey);
    // The kit of an account made on another machine.
    auto elsewhere = std::make_shared<LiveAPIClient>(
        service.baseURL(), std::make_shared<platform::QtHTTPTransport>(service.transportOptions()));
    const auto kit = runUntilDone(elsewhere->createAnonymousAccount(AccountCreationBinding::make("en", std::nullopt)));

    launch(AppTab::settings, true);
    KorvelVPNStore* application = runtime->store().applicationStore();
    ASSERT_NE(application, nullptr);
    // Signed in here and the start-up's account work over: a sign-in while another operation holds the lease is
    // refused at once.
    ASSERT_TRUE(runEventLoopUntil([&] {
        return credentialsOf(*application).sessionToken && !application->isLoading.get() &&
               !CommercialOperationCoordinator::shared().activeLease();
    }));
    ASSERT_NE(application->accountId.get(), kit.accountId);
    auto* continuity = openAccountPage();
    ASSERT_NE(continuity, nullptr);

    // Typed with a space and a line break around them, as pasted from a note.
    continuity->model().setSupportCode(" " + kit.accountId);
    continuity->model().setRecoveryKey(kit.accountAccessToken + "\n");
    continuity->refresh();
    ASSERT_TRUE(continuity->signInButton()->isEnabled());
    continuity->signInButton()->click();
    ASSERT_TRUE(runEventLoopUntil(
        [&] { return !application->isAccountRestoreInFlight.get() && application->accountContinuityMessage.get(); }));
    test::drain();

    EXPECT_EQ(application->accountId.get(), kit.accountId);
    EXPECT_FALSE(application->requiresAccountSwitchResolution());
    EXPECT_EQ(accounts.liveSessionCount(kit.accountId), 1u);
    EXPECT_EQ(continuity->model().state().supportCode, "");
    EXPECT_EQ(continuity->model().state().recoveryKey, "");
    EXPECT_FALSE(continuity->model().state().continuityFailed);
    EXPECT_TRUE(continuity->statusRow()->isVisibleTo(continuity));
    EXPECT_EQ(application->accountContinuityMessage.get(), std::string(AppCopy::current().accountRestoreSucceeded));
    EXPECT_TRUE(std::filesystem::exists(
        testing::renderScreenshot(*app->mainWindow(), "settings-account-signed-in-en", QSize(760, 900), [&] {
            return continuity->statusRow()->isVisible() && application->accountId.get() == kit.accountId;
        })));
}

// A first start whose account creation fails at the service: the dashboard offers the retry of account setup,
// and its click makes the account through the application's store.
TEST_F(ShellWindowTest, RetryAccountSetupMakesTheAccountThroughTheStore)
{
    test::FakeAccountService accounts(service);
    KorvelCredentialStore::keychain().deleteItem(PersistedCredentialBundle::storageKey);
    service.enqueue("POST", "/v1/accounts", test::FakeAnswer::error(500, "internal", "Down."));
    launch(AppTab::connect, true);
    KorvelVPNStore* application = runtime->store().applicationStore();
    ASSERT_NE(application, nullptr);
    ASSERT_TRUE(runEventLoopUntil([&] { return startUpDeferred(); }));
    EXPECT_EQ(accounts.accountCount(), 0u);

    const auto retryButton = [&] { return visibleButton(AppCopy::current().setupRetryAction); };
    ASSERT_TRUE(runEventLoopUntil([&] { return retryButton() && retryButton()->isEnabled(); }));
    retryButton()->click();
    ASSERT_TRUE(runEventLoopUntil([&] {
        return credentialsOf(*application).sessionToken && !application->isLoading.get() &&
               !CommercialOperationCoordinator::shared().activeLease();
    }));
    test::drain();
    EXPECT_EQ(accounts.accountCount(), 1u);
    EXPECT_EQ(accounts.liveSessionCount(*application->accountId.get()), 1u);
    EXPECT_FALSE(application->isAccountSetupDeferred.get());
    EXPECT_FALSE(application->bootstrapErrorMessage.get());
    EXPECT_TRUE(runEventLoopUntil([&] { return retryButton() == nullptr; })) << "the retry goes with the failure";
    const auto created = service.requests("POST", "/v1/accounts");
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0].header("Idempotency-Key"), created[1].header("Idempotency-Key"));
}

// Pictures for people to look at (<build>/screenshots).
TEST_F(ShellWindowTest, ScreenshotsOfTheShellAndTheTrayPanel)
{
    // The screens at rest: a language change crossfades the status line, which a picture must not catch half-way.
    struct StillMotion {
        StillMotion() { platform::ReduceMotion::shared().setOverride(true); }
        ~StillMotion() { platform::ReduceMotion::shared().setOverride(std::nullopt); }
    } still;
    // The application store, so each tab shows its own screen. The loopback service makes no account: the
    // pictures show the start-up at rest, its setup waiting for the retry, not the line shown while it runs.
    launch(AppTab::connect, true);
    ASSERT_TRUE(runEventLoopUntil([&] { return startUpDeferred(); }));
    const auto showsDeferredSetup = [&] { return startUpDeferred(); };
    // The pictures made, by name: the software centres' entry names some of them.
    std::set<std::string> rendered;
    const auto render = [&](QWidget& widget, const std::string& name, QSize size = {},
                            const std::function<bool()>& shows = {}) {
        const auto path = testing::renderScreenshot(widget, name, size, shows);
        rendered.insert(path.stem().string());
        return path;
    };
    const std::pair<AppLanguage, const char*> languages[] = {
        {AppLanguage::simplifiedChinese, "zh-Hans"}, {AppLanguage::english, "en"}, {AppLanguage::japanese, "ja"}};
    for (const auto& [language, tag] : languages) {
        runtime->language().setSelection(language);
        test::drain();
        // The window's default and smallest sizes, its menu bar included.
        const int bar = app->mainWindow()->minimumHeight() - MainWindow::minimumContentHeight;
        for (AppTab tab : allCases<AppTab>()) {
            app->rootView()->selectTab(tab);
            test::drain();
            // The screen of the tab left goes now, as the running loop would do it, not in the picture.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            const int width = RootShell::minimumContentWidth;
            // The connect tab offers the retry, in this language and ready to press.
            const auto shows = [&, tab] {
                if (!startUpDeferred())
                    return false;
                if (tab != AppTab::connect)
                    return true;
                const PremiumButton* retry = visibleButton(AppCopy::current().setupRetryAction);
                return retry && retry->isEnabled();
            };
            for (const auto& [sizeTag, height] : {std::pair("default", MainWindow::defaultContentSize.height()),
                                                  std::pair("smallest", MainWindow::minimumContentHeight)})
                render(*app->mainWindow(),
                       std::string("shell-") + std::string(rawValue(tab)) + "-" + sizeTag + "-" + tag,
                       QSize(width, height + bar), shows);
        }
        auto* settings = shownSettings();
        ASSERT_NE(settings, nullptr);
        for (auto destination : {SettingsDetailDestination::account, SettingsDetailDestination::protection,
                                 SettingsDetailDestination::privacy}) {
            settings->setSelectedDetail(destination);
            test::drain();
            render(*app->mainWindow(), std::string("settings-") + std::string(rawValue(destination)) + "-" + tag,
                   QSize(760, 720), showsDeferredSetup);
        }
        // The panel as the tray shows it now, and with a connected tunnel's values.
        std::unique_ptr<TrayPanelView> ready(app->trayCommands().makeView());
        EXPECT_TRUE(
            std::filesystem::exists(render(*ready, std::string("tray-panel-ready-") + tag, {}, showsDeferredSetup)));
        auto presentation = app->trayCommands().presentation();
        presentation.statusText = std::string(AppCopy::current().protectedState);
        presentation.statusColor = statusTint(ConnectionState::connected(), false);
        presentation.primaryActionTitle = std::string(AppCopy::current().disconnectNow);
        presentation.pauseEnabled = true;
        TrayPanelView connected(AppCopy::current(), presentation, app->trayCommands().actions());
        render(connected, std::string("tray-panel-connected-") + tag);
    }
    // Each screenshot the software centres' entry lists is one of these pictures.
    std::ifstream file(KORVEL_METAINFO);
    const std::string metainfo((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::regex image(R"(<image[^>]*>https://[^<]*/screenshots/([^<]+)\.png</image>)");
    int listed = 0;
    for (auto it = std::sregex_iterator(metainfo.begin(), metainfo.end(), image); it != std::sregex_iterator();
         ++it, ++listed)
        EXPECT_TRUE(rendered.count((*it)[1].str())) << (*it)[1].str() << " is no picture of this test";
    EXPECT_GE(listed, 3);
}

} // namespace
} // namespace korvel
