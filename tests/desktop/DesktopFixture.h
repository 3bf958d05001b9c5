#pragma once

#include "app/copy/AppLanguage.h"
#include "app/shell/AppRuntime.h"
#include "app/shell/KorvelVPNApplication.h"
#include "app/shell/RootView.h"
#include "app/store/KorvelVPNStore.h"
#include "app/views/common/AppSheet.h"
#include "app/views/dashboard/ConnectionDashboardView.h"
#include "app/vpn/VPNController.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/testing/FakePathMonitor.h"
#include "platform/ui/Sheet.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/PersistedCredentialBundle.h"
#include "shared/credentials/PreferenceList.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/testsupport/AppViewTestSupport.h"
#include "tests/testsupport/FakeAccountService.h"
#include "tests/testsupport/FakeService.h"
#include "tests/testsupport/ForeignBlockingVPNService.h"
#include "tests/testsupport/LoopbackApplicationParts.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>

#include <memory>
#include <string>
#include <vector>

namespace korvel {

// Every sheet shown while it is installed: one not made as a sheet of the application is one the sweeps cannot
// know of.
class UnnamedSheetWatch : public QObject {
public:
    UnnamedSheetWatch() { QApplication::instance()->installEventFilter(this); }

    std::vector<std::string> unnamed;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            if (auto* sheet = qobject_cast<platform::Sheet*>(watched); sheet && !appSheetOf(sheet))
                unnamed.push_back(sheet->windowTitle().toStdString() + " (" +
                                  sheet->content()->metaObject()->className() + ")");
        return false;
    }
};

// The application as the desktop tests run it: over the loopback service on the desktop's display, in English,
// without auto-connect and without the account of the test before. A suite that needs more of the desktop (a tray
// host, the accessibility bus) checks for it in its own SetUp, after this one.
class DesktopTest : public AppViewTest {
protected:
    void SetUp() override
    {
        AppViewTest::SetUp();
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "needs an X display (tests/desktop/on-a-desktop.sh)";
        useLanguage(AppLanguage::english);
        defaults->set(preferences::autoConnect.key, false);
        // The keychain folder is the process's: each test starts without the account of the one before.
        KorvelCredentialStore::keychain().deleteItem(PersistedCredentialBundle::storageKey);
        sheetWatch = std::make_unique<UnnamedSheetWatch>();
    }

    // The application made, not yet launched.
    void make(const KorvelVPNApplication::Options& options)
    {
        AppRuntime::Parts parts = test::loopbackApplicationParts(defaults, service, pathMonitor);
        // Nobody else's profile blocks unless a test says so.
        foreignService = test::ForeignBlockingVPNService::over(parts.vpnService);
        parts.vpnService = foreignService;
        parts.makeStore = AppRuntime::defaultStoreFactory();
        runtime = std::make_unique<AppRuntime>(std::move(parts));
        app = std::make_unique<KorvelVPNApplication>(*runtime, options);
    }

    // Once launched: the account made and the region catalogue loaded.
    void waitForTheAccount()
    {
        store = runtime->store().applicationStore();
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(runEventLoopUntil([&] {
            return store->hasDeviceSession() && !store->isLoading.get() &&
                   store->regionCatalogState.get() == RegionCatalogState::available;
        })) << "no account or catalogue";
        test::drain();
    }

    void TearDown() override
    {
        if (sheetWatch) {
            for (const std::string& sheet : sheetWatch->unnamed)
                ADD_FAILURE() << "a sheet not made as one of the application's: " << sheet;
            sheetWatch.reset();
        }
        app.reset();
        test::drain();
        if (runtime) {
            EXPECT_TRUE(runEventLoopUntil([] { return TaskHandle::unfinishedCount() == 0; }));
        }
        runtime.reset();
        foreignService.reset();
        service.stop(); // before the routes' owners go
        AppViewTest::TearDown();
    }

    ConnectionDashboardView* dashboard() const
    {
        return qobject_cast<ConnectionDashboardView*>(app->rootView()->page(AppTab::connect));
    }

    test::FakeService service;
    test::FakeAccountService accounts{service};
    std::shared_ptr<platform::FakePathMonitor> pathMonitor = std::make_shared<platform::FakePathMonitor>();
    std::unique_ptr<AppRuntime> runtime;
    std::shared_ptr<test::ForeignBlockingVPNService> foreignService;
    std::unique_ptr<KorvelVPNApplication> app;
    KorvelVPNStore* store = nullptr;
    std::unique_ptr<UnnamedSheetWatch> sheetWatch;
};

} // namespace korvel
