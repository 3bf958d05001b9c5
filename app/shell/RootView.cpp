/*
 * Holds the tab selection and one page per visited tab, runs the bootstrap, and answers changes of
 * language, scene and network. After construction a change of tab goes through selectTab, which
 * tells the shell and then lets showTab find or build the page. followLanguage lets live screens
 * redraw in place and replaces placeholders. Longer work runs in coroutines that may resume when
 * the view is gone, so they hold the services by reference, copy the coordinator, and check a
 * QPointer before they touch the view again.
 */
#include "app/shell/RootView.h"

#include "app/copy/AppLanguageStore.h"
#include "app/shell/RootShell.h"
#include "app/shell/RootTabContent.h"
#include "app/shell/ScenePhase.h"
#include "app/style/PremiumPalette.h"
#include "app/views/common/AppSheet.h"
#include "app/views/dashboard/ConnectionDashboardView.h"
#include "app/views/locations/LocationsView.h"
#include "app/views/locations/RecentAndFavoriteRegions.h"
#include "app/views/settings/SettingsView.h"
#include "app/views/support/SupportCenterView.h"
#include "app/vpn/NetworkPathObserver.h"
#include "app/vpn/VPNController.h"
#include "platform/concurrency/Clocks.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/process/NotificationCenter.h"
#include "platform/ui/Sheet.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

namespace korvel {

RootView::RootView(Services services, AppTab initialTab, QWidget* parent)
    : QWidget(parent), services_(std::move(services)), selectedTab_(initialTab)
{
    setObjectName(QStringLiteral("root-view"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    shell_ = new RootShell(selectedTab_, this);
    layout->addWidget(shell_);
    // A click arrives here as a signal and goes back to the shell through setSelectedTab, so
    // clicks and requests from code take the same path.
    connect(shell_, &RootShell::selectedTabChanged, this, [this](AppTab tab) { selectTab(tab); });
    // Called directly because selectTab with the initial tab would see no change and show nothing.
    // It needs shell_ to exist.
    showTab();

    connect(&platform::NotificationCenter::defaultCenter(), &platform::NotificationCenter::posted, this,
            [this](const QString& name, const QVariant& object) {
                // The centre is shared by the process, so posts with other names are passed over,
                // as are objects that requestedTab cannot read.
                if (name != QLatin1String(appTab::openTabNotification))
                    return;
                if (const auto tab = requestedTab(object))
                    selectTab(*tab);
            });
    connect(&services_.language, &ObservableObject::didChange, this, [this](const QString&) {
        // The texts are read when drawn; the visible tab is drawn again in the new language. The settings keep
        // their open page.
        shell_->refresh();
        followLanguage();
        // The task captures the store and not the view, because the refresh may end after the view
        // is destroyed.
        TaskHandle::start([&store = services_.store](CancellationToken) -> Task<void> {
            auto refreshing = store.refreshClientExperience();
            co_await refreshing;
        });
    });
    connect(&services_.controller, &ObservableObject::didChange, this, [this](const QString& property) {
        // Recording needs both a connected state and an active region. Either may change last, so
        // both trigger it, and the method itself drops the call that comes too early.
        if (property == QLatin1String("activeRegion") || property == QLatin1String("state"))
            recordRecentConnectedRegion();
    });
    connect(&services_.scenePhase, &ScenePhase::activeChanged, this, [this](bool active) { onScenePhase(active); });
    // Read before connecting, so the first report is compared with the real starting status. A
    // path that is satisfied from the beginning is no change, and that case is left to the
    // bootstrap.
    lastPathStatus_ = int(services_.networkPath.pathStatus());
    connect(&services_.networkPath, &ObservableObject::didChange, this, [this](const QString& property) {
        if (property == QLatin1String("pathStatus"))
            onPathStatus();
    });
}

RootView::~RootView()
{
    // Cancels what the scope holds, such as the bootstrap from start(). Tasks begun with
    // TaskHandle::start are outside the scope, which is why they capture a QPointer or only
    // services.
    scope_.cancelAll();
}

void RootView::start()
{
    // Later calls do nothing, even after the bootstrap has ended; a rerun on request goes through
    // retryBootstrap.
    if (started_)
        return;
    started_ = true;
    scope_.spawn([this](CancellationToken token) -> Task<void> {
        auto running = runBootstrap(token);
        co_await running;
    });
}

void RootView::presentDataUseDisclosure()
{
    // Selecting the tab comes first because pages are built on demand, so the connect page may not
    // exist before this. If it is a placeholder, the cast gives null and only the tab changes.
    selectTab(AppTab::connect);
    if (auto* dashboard = qobject_cast<ConnectionDashboardView*>(page(AppTab::connect));
        dashboard && !services_.store.hasAcceptedDataUseDisclosure())
        dashboard->performPrimaryAction(false);
}

std::optional<AppTab> RootView::requestedTab(const QVariant& object)
{
    // The variant must hold a QString itself. One that could merely be converted, such as the
    // integer 2, gives nullopt.
    if (object.typeId() != QMetaType::QString)
        return std::nullopt;
    return fromRawValue<AppTab>(object.toString().toStdString());
}

void RootView::selectTab(AppTab tab)
{
    // The screen of the tab already shown keeps its state.
    const bool changed = tab != selectedTab_;
    // Set before showTab runs, since that method takes the tab to show from here.
    selectedTab_ = tab;
    shell_->setSelectedTab(tab);
    if (changed)
        showTab();
}

QWidget* RootView::page(AppTab tab) const
{
    const auto found = pages_.find(tab);
    // Null means either a tab not opened yet or a page that has been deleted since; the map holds
    // QPointers, so callers need not tell the two apart.
    return found == pages_.end() ? nullptr : found->second.data();
}

namespace {

// A page off screen stops the work it does only for the person looking at it.
void setOnScreen(QWidget* page, bool onScreen)
{
    // Other kinds of page, and null, fail the cast and are left alone.
    if (auto* locations = qobject_cast<LocationsView*>(page))
        locations->setVisibleOnScreen(onScreen);
}

} // namespace

void RootView::showTab()
{
    // operator[] adds an empty pointer on a first visit, so a new tab and a deleted page look
    // alike and both get a fresh page. A page still alive is reused with its state.
    QPointer<QWidget>& shown = pages_[selectedTab_];
    if (!shown)
        shown = makeTabContent(selectedTab_, *this);
    // The others are switched off before the chosen page is switched on. With connect and
    // locations visited and connect selected, locations gets false and connect then gets true.
    for (const auto& [tab, other] : pages_)
        if (other && tab != selectedTab_)
            setOnScreen(other, false);
    shell_->setContent(shown);
    setOnScreen(shown, true);
}

void RootView::followLanguage()
{
    // The loop moves on by ++it for a page that is kept and by erase's result for one that is
    // dropped. An entry whose page is already deleted fails each cast and is erased too.
    for (auto it = pages_.begin(); it != pages_.end();) {
        QWidget* shown = it->second;
        // The connect and locations screens hear of the language from their sources; the settings and the
        // support centre take the event. Either way they keep an open sheet, a pushed page and typed text.
        if (qobject_cast<SettingsView*>(shown) || qobject_cast<SupportCenterView*>(shown)) {
            QEvent change(QEvent::LanguageChange);
            QCoreApplication::sendEvent(shown, &change);
        }
        if (shown && (qobject_cast<ConnectionDashboardView*>(shown) || qobject_cast<LocationsView*>(shown) ||
                      qobject_cast<SettingsView*>(shown) || qobject_cast<SupportCenterView*>(shown))) {
            ++it;
            continue;
        }
        // A placeholder draws its texts once: it is made anew.
        if (shown) {
            shown->hide();
            // Deletion waits for the event loop, so code of the page that may still be on the call
            // stack can return first.
            shown->deleteLater();
        }
        it = pages_.erase(it);
    }
    if (referralSheet_)
        referralSheetFollowsLanguage(referralSheet_->content());
    // Every other open sheet takes the event and redraws its texts in place.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* sheet = qobject_cast<platform::Sheet*>(window);
        if (sheet && sheet != referralSheet_ && sheet->isVisible()) {
            QEvent change(QEvent::LanguageChange);
            QCoreApplication::sendEvent(sheet, &change);
        }
    }
    // Only the selected tab is rebuilt at once. If connect and support were both placeholders and
    // support is selected, support is made now and connect on its next visit.
    if (!page(selectedTab_))
        showTab();
}

Task<void> RootView::runBootstrap(CancellationToken token)
{
    // The coordinator's state and the services outlive the view; after each wait only they are touched.
    const QPointer<RootView> alive(this);
    auto coordinator = coordinator_;
    ShellStore& store = services_.store;
    ShellVPN& vpn = services_.vpn;
    auto booting = coordinator.bootstrap(store, vpn);
    co_await booting;
    // The token covers the destructor's cancelAll; the QPointer covers a run started without the
    // scope's token, as onPathStatus does.
    if (token.isCancelled() || !alive)
        co_return;
    auto recovering = recoverRegionCatalogIfNeeded(token);
    co_await recovering;
}

Task<void> RootView::recoverRegionCatalogIfNeeded(CancellationToken token)
{
    using namespace std::chrono_literals;
    ShellStore& store = services_.store;
    NetworkPathObserver& path = services_.networkPath;
    // Uses only the two local references and not the view, so it can be called after a sleep
    // during which the view went away.
    const auto shouldTry = [&] {
        return store.shouldRefreshRegionCatalog() && path.pathStatus() == KorvelNetworkPathStatus::satisfied;
    };
    // At most three refreshes, after pauses of 1, 3 and 8 seconds, 12 seconds of waiting in all.
    // The condition is tested before each pause to stop early, and again after it because the
    // catalogue or the path may have changed meanwhile.
    for (auto wait : {1s, 3s, 8s}) {
        if (!shouldTry())
            co_return;
        try {
            auto sleeping = Clocks::shared().sleep(wait, ClockKind::uptime, token);
            co_await sleeping;
        } catch (const CancellationError&) {
            co_return;
        }
        if (!shouldTry())
            co_return;
        auto refreshing = store.refreshRegionCatalog();
        co_await refreshing;
    }
}

void RootView::recordRecentConnectedRegion()
{
    VPNController& vpn = services_.controller;
    if (vpn.state() != ConnectionState::connected())
        return;
    const auto active = vpn.activeRegion();
    if (!active)
        return;
    // The active region is the fallback. An entry with the same id in the store's list is
    // preferred, and a region missing from the list is still recorded.
    VPNRegion region = *active;
    for (const auto& candidate : services_.store.connectRequest().regions)
        if (candidate.id == active->id) {
            region = candidate;
            break;
        }
    services_.store.selectRegion(region);
    // The namespace is needed: without it the name would resolve to this method, which takes no
    // arguments.
    korvel::recordRecentConnectedRegion(platform::UserDefaults::standard(), rawValue(region.id));
}

void RootView::retryBootstrap()
{
    TaskHandle::start([self = QPointer<RootView>(this)](CancellationToken token) -> Task<void> {
        if (!self)
            co_return;
        // All that is needed from the view is taken before the first wait; after that, self is
        // tested again before it is used.
        auto coordinator = self->coordinator_;
        ShellStore& store = self->services_.store;
        ShellVPN& vpn = self->services_.vpn;
        // The person's own retry: the one start-up that may make a new account after a set-aside.
        store.setAccountSetupRequested(true);
        std::exception_ptr failure;
        try {
            if (coordinator.isBootstrapRunning() && coordinator.localStatePrepared()) {
                // The run is past the store's start-up, in the restore that may wait for the activation's prompt:
                // the account setup is retried now, not after it.
                auto setup = store.bootstrap();
                co_await setup;
            } else {
                auto booting = coordinator.bootstrap(store, vpn);
                co_await booting;
            }
        } catch (...) {
            // The exception is held back so that the account setup request is cleared on success
            // and failure alike. It is thrown again afterwards, which skips the region recovery.
            failure = std::current_exception();
        }
        store.setAccountSetupRequested(false);
        if (failure)
            std::rethrow_exception(failure);
        if (!self)
            co_return;
        auto recovering = self->recoverRegionCatalogIfNeeded(token);
        co_await recovering;
    });
}

void RootView::retryRegionCatalog()
{
    TaskHandle::start([&store = services_.store](CancellationToken) -> Task<void> {
        auto refreshing = store.refreshRegionCatalog();
        co_await refreshing;
    });
}

void RootView::refreshInstalledTunnel()
{
    auto coordinator = coordinator_;
    // The task works on its own copy of the coordinator; mutable lets it call a non-const method
    // on that copy.
    TaskHandle::start(
        [coordinator, &store = services_.store, &shellVPN = services_.vpn](CancellationToken) mutable -> Task<void> {
            auto refreshing = coordinator.refreshAfterActivation(store, shellVPN);
            co_await refreshing;
        });
}

void RootView::onScenePhase(bool active)
{
    VPNController& vpn = services_.controller;
    // Comes before the early return because it has to run both ways: it suspends on leaving, and
    // on return lifts the suspension before the tunnel is refreshed.
    vpn.setDataPlaneAuthenticationSuspended(!active);
    // A proof already running is left to finish: a connect started from the tray panel proves its tunnel after
    // the panel closes. New proofs wait until the scene is active again.
    if (!active)
        return;
    refreshInstalledTunnel();
}

void RootView::onPathStatus()
{
    const auto status = services_.networkPath.pathStatus();
    const bool changed = int(status) != lastPathStatus_;
    // Stored before the return so that a loss of the path is remembered too. Satisfied, lost,
    // satisfied leads to one repair, while satisfied reported twice in a row leads to none.
    lastPathStatus_ = int(status);
    if (!changed || status != KorvelNetworkPathStatus::satisfied)
        return;
    TaskHandle::start([self = QPointer<RootView>(this), &vpn = services_.controller,
                       &store = services_.store](CancellationToken) -> Task<void> {
        auto repairing = vpn.repairProtectionPreferencesIfNeeded();
        co_await repairing;
        // Asked only after the repair has finished. The bootstrap ends with its own catalogue
        // recovery, so the plain refresh is the alternative and not a second step.
        if (store.requiresAccountSwitchResolution()) {
            if (!self)
                co_return;
            auto running = self->runBootstrap();
            co_await running;
        } else if (store.shouldRefreshRegionCatalog()) {
            auto refreshing = store.refreshRegionCatalog();
            co_await refreshing;
        }
    });
}

void RootView::openLink(const platform::URL& url)
{
    // Runs before the check for an open sheet, so a link that arrives while the sheet is showing
    // is still captured, but no second sheet opens.
    if (!services_.capturePendingReferral || !services_.capturePendingReferral(url))
        return;
    if (referralSheet_ && referralSheet_->isVisible())
        return;
    QWidget* content = services_.referralCentre ? services_.referralCentre() : referralPlaceholder();
    referralSheet_ = makeAppSheet(AppSheet::referral, this, content, QSize(560, 640), QSize(560, 640));
    referralSheet_->setAttribute(Qt::WA_DeleteOnClose);
    referralSheet_->show();
}

bool RootView::isReferralSheetShown() const
{
    // A dismissed sheet counts as closed even if it is still visible.
    return referralSheet_ && referralSheet_->isVisible() && !referralSheet_->isDismissed();
}

void RootView::closeReferralSheet()
{
    if (referralSheet_)
        referralSheet_->dismiss();
}

} // namespace korvel
