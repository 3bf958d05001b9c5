/*
 * Builds the widgets that fill the window: one screen per tab, and the frame of the referral
 * sheet. makeTabContent chooses the live screen when the services have an application store and a
 * placeholder when they do not, except for the settings, which are built either way. Screens work
 * over the root view's services and ask it for other tabs or retries through lambdas that hold it
 * by reference, so it must outlive them. Factories that run later hold the store in a QPointer and
 * check it again before they make a widget. The referral sheet's parts are found again by object
 * name and by one dynamic property when the language changes.
 */
#include "app/shell/RootTabContent.h"

#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "app/copy/AppLanguageStore.h"
#include "app/referral/ReferralTexts.h"
#include "app/shell/ConnectionCanvas.h"
#include "app/shell/RootView.h"
#include "app/shell/ScenePhase.h"
#include "app/store/KorvelVPNStore.h"
#include "app/style/PremiumButton.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumLabel.h"
#include "app/style/PremiumPalette.h"
#include "app/views/common/ScrollColumn.h"
#include "app/views/continuity/AccountContinuityView.h"
#include "app/views/dashboard/ConnectionDashboardView.h"
#include "app/views/dashboard/ConnectionPrivacyNoticeView.h"
#include "app/views/dashboard/StoreDashboardBackend.h"
#include "app/views/locations/LocationsView.h"
#include "app/views/locations/StoreLocationsBackend.h"
#include "app/views/referral/ReferralCenterView.h"
#include "app/views/settings/AccountPrivacyControlsView.h"
#include "app/views/settings/AppLifecycleCareView.h"
#include "app/views/settings/SettingsContent.h"
#include "app/views/settings/SettingsView.h"
#include "app/views/support/StoreSupportCenterBackend.h"
#include "app/views/support/SupportCenterView.h"
#include "app/views/support/SupportTicketView.h"
#include "app/vpn/VPNController.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Sheet.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace korvel {
namespace {

using platform::FontWeight;
using platform::TextStyle;

// Revealed recovery values hide when the scene goes inactive and as soon as the window loses the focus.
void followScenePhase(AccountContinuityView* view, ScenePhase& phase)
{
    // The view is the context object of both connections, so they end with it and a phase change
    // cannot reach a deleted screen.
    QObject::connect(&phase, &ScenePhase::activeChanged, view, &AccountContinuityView::sceneActiveChanged);
    // This signal can only report false; a report of true has to come through activeChanged.
    QObject::connect(&phase, &ScenePhase::mainWindowDeactivated, view, [view] { view->sceneActiveChanged(false); });
}

// What a placeholder page says about itself, in the interface language.
std::string comingSoon()
{
    // Read anew at each call, so a page built after a language change gets the new text while one
    // already built keeps the old.
    return std::string(AppCopy::current().pageComingSoon);
}

// The connection tab until the dashboard lands: the privacy notice while the disclosure is not accepted, in the
// connection canvas.
QWidget* connectPlaceholder(RootView& root)
{
    // Reached only when there is no application store. The disclosure is tested once, while the
    // page is built, so a later acceptance does not take the notice off a page that already
    // exists.
    const AppCopy& copy = AppCopy::current();
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(18);
    layout->addWidget(premiumLabel(std::string(copy.connectTab),
                                   premiumFont(TextStyle::largeTitle, FontWeight::semibold), PremiumPalette::ink,
                                   column));
    layout->addWidget(premiumLabel(comingSoon(), premiumFont(TextStyle::callout), PremiumPalette::inkMuted, column));
    if (!root.services().store.hasAcceptedDataUseDisclosure()) {
        // The notice sits in a wrapper of its own to get side margins of 18, while the texts above
        // it stay flush with the column.
        auto* notice = new QWidget(column);
        auto* wrap = new QVBoxLayout(notice);
        wrap->setContentsMargins(18, 4, 18, 4);
        wrap->setSpacing(0);
        wrap->addWidget(
            new ConnectionPrivacyNoticeView(copy, root.services().store.settingsValues().showNoLogClaims, notice));
        layout->addWidget(notice);
    }
    auto* canvas = new ConnectionCanvas(column);
    // The same object name as the live dashboard's, so the connect tab is found by name in either
    // form.
    canvas->setObjectName(QStringLiteral("tab-connect"));
    return canvas;
}

} // namespace

// The texts are set once, so the page cannot follow a language change by itself;
// RootView::followLanguage drops it and has it built again.
QWidget* placeholderPage(const std::string& identifier, const std::string& title, const std::string& body)
{
    auto* page = new ScrollColumn(800, QMargins(32, 26, 32, 26), 12, PremiumPalette::page);
    page->setObjectName(platform::qs(identifier));
    auto* heading = premiumLabel(title, premiumFont(TextStyle::largeTitle, FontWeight::semibold), PremiumPalette::ink,
                                 page->columnWidget());
    platform::setAccessibilityHeader(heading);
    page->addWidget(heading);
    page->addWidget(
        premiumLabel(body, premiumFont(TextStyle::callout), PremiumPalette::inkMuted, page->columnWidget()));
    // The stretch takes the height left over and keeps the two texts at the top.
    page->column()->addStretch(1);
    return page;
}

// The result is already framed by referralSheetContent, so it goes into a sheet as it is and must
// not be wrapped a second time.
QWidget* referralPlaceholder()
{
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->addWidget(premiumLabel(comingSoon(), premiumFont(TextStyle::callout), PremiumPalette::inkMuted, content));
    return referralSheetContent(content);
}

namespace {
// Key under which referralSheetContent leaves the centre for referralSheetFollowsLanguage. Both
// have to use this constant: an unknown key reads back as an invalid variant, the cast gives null,
// and the centre would keep its old language without any error.
constexpr const char* referralCentreProperty = "korvelReferralCentre";
} // namespace

void referralSheetFollowsLanguage(QWidget* sheetContent)
{
    // Each part is looked up separately and skipped when it is not there, so null or content built
    // some other way does no harm; it just keeps its texts.
    if (!sheetContent)
        return;
    if (auto* heading = sheetContent->findChild<QLabel*>(QStringLiteral("referral-sheet-title")))
        heading->setText(platform::qs(referralText("personal")));
    if (auto* close = sheetContent->findChild<PremiumButton*>(QStringLiteral("referral-sheet-close")))
        close->setText(platform::qs(referralText("close")));
    // The referral centre redraws its own texts on the event (it lives as long as the sheet's frame).
    if (auto* centre = qvariant_cast<QObject*>(sheetContent->property(referralCentreProperty))) {
        // sendEvent delivers before it returns, so the event can live on the stack; a posted event
        // would have to come from the heap.
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(centre, &change);
    }
}

QWidget* referralSheetContent(QWidget* referralCentre)
{
    // The sheet opens on the personal invitations; "title" names the settings destination, not this sheet.
    const std::string title = referralText("personal");
    const std::string close = referralText("close");
    auto* frame = new QWidget;
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(20, 14, 20, 0);
    auto* heading =
        premiumLabel(title, premiumFont(TextStyle::headline, FontWeight::semibold), PremiumPalette::ink, frame);
    heading->setObjectName(QStringLiteral("referral-sheet-title"));
    platform::setAccessibilityHeader(heading);
    // Stretch 1 gives the heading the spare width, which keeps the button at the far end of the
    // bar.
    bar->addWidget(heading, 1);
    // The sheets' own button, with the application's focus ring.
    auto* closeButton = new PremiumButton(PremiumButtonKind::secondary, platform::qs(close), frame);
    closeButton->setObjectName(QStringLiteral("referral-sheet-close"));
    // The frame has no parent yet when it is built, so the sheet is searched for at the click: up
    // the parents to the first platform::Sheet, which is dismissed. With no sheet above, the click
    // does nothing. The frame is also the context object, so the captured pointer is not used
    // after the frame is gone.
    QObject::connect(closeButton, &QAbstractButton::clicked, frame, [frame] {
        for (QWidget* w = frame; w; w = w->parentWidget())
            if (auto* sheet = qobject_cast<platform::Sheet*>(w)) {
                sheet->dismiss();
                return;
            }
    });
    bar->addWidget(closeButton);
    layout->addLayout(bar);
    auto* scroll = new ScrollColumn(10000, QMargins(20, 20, 20, 20), 0, PremiumPalette::page, frame);
    scroll->addWidget(referralCentre);
    layout->addWidget(scroll, 1);
    // The centre's class and object name are the caller's business, so it is remembered by pointer
    // here and not searched for by name like the heading and the button.
    frame->setProperty(referralCentreProperty, QVariant::fromValue(static_cast<QObject*>(referralCentre)));
    return frame;
}

namespace {

// The settings screen's backend over the root's services: the store as the shell sees it (and the application
// store itself for the deletion), and the controller. Both outlive every screen.
class ShellSettingsBackend final : public SettingsBackend {
public:
    explicit ShellSettingsBackend(RootView& root)
        : store_(root.services().store), vpn_(root.services().vpn), controller_(root.services().controller),
          applicationStore_(root.services().store.applicationStore())
    {
        // Both sources raise the same changed, without telling which property moved; values() puts
        // the whole picture together anew at each call.
        connect(&store_.changes(), &ObservableObject::didChange, this, &SettingsBackend::changed);
        connect(&controller_, &ObservableObject::didChange, this, &SettingsBackend::changed);
    }

    SettingsScreenValues values() const override
    {
        // This assignment fills the whole struct, so the account and tunnel fields have to be set
        // after it or they would be overwritten.
        SettingsScreenValues out = store_.settingsValues();
        out.accountId = store_.accountId();
        out.hasPendingAccountDeletion = store_.hasPendingAccountDeletion();
        out.accountLifecycleTunnelOwner = vpn_.accountLifecycleTunnelOwner();
        out.connectionCommandInFlight = vpn_.connectionCommandInFlight();
        return out;
    }

    SettingsSyncInputs syncInputs() const override
    {
        // One request supplies both the selected region and the list, so the two come from the
        // same reading of the store.
        const auto in = store_.connectRequest();
        return {vpn_.activeRegion(), in.selectedRegion, in.regions};
    }

    // The region and the list are taken by value so that the coroutine's frame owns them, and are
    // then moved on to the controller.
    Task<ProtectionPreferenceApplyResult> applyProtectionSettings(bool reconnectRuntime, VPNRegion region,
                                                                  std::vector<VPNRegion> regions) override
    {
        auto applying = controller_.applyProtectionSettings(reconnectRuntime, std::move(region), std::move(regions));
        co_return co_await applying;
    }

    Task<void> deleteAccount() override
    {
        // Without an application store the task simply completes; the caller sees no error. The
        // two methods below do the same.
        if (!applicationStore_)
            co_return;
        // The deletion starts from the store, which is why the controller's tunnel cleanup is
        // handed in. A retry asks the controller for it again.
        auto deleting = applicationStore_->deletion().deleteAccount(controller_.accountTunnelCleanup());
        co_await deleting;
    }

    Task<void> retryAccountDeletion() override
    {
        if (!applicationStore_)
            co_return;
        auto retry = applicationStore_->deletion().retry(controller_.accountTunnelCleanup());
        co_await retry;
    }

    Task<void> reloadAccountDeletionRefundAction() override
    {
        if (!applicationStore_)
            co_return;
        auto completion = applicationStore_->deletion().completeRefundAction();
        co_await completion;
    }

private:
    ShellStore& store_;
    ShellVPN& vpn_;
    VPNController& controller_;
    // Not owned. Null when the shell's store has no application store behind it, and null again
    // once that store is destroyed, so test it before each use.
    QPointer<KorvelVPNStore> applicationStore_;
};

// Collects factories that the settings call when a page is wanted, perhaps long after this
// returns. The referral and continuity factories are set only if an application store exists now;
// otherwise they stay unset for the life of the screen.
SettingsContent::Panels settingsPanels(RootView& root)
{
    SettingsContent::Panels panels;
    panels.languageStore = &root.services().language;
    panels.appLifecycleCare = [](const AppCopy& copy, const std::optional<ClientRelease>& release,
                                 const std::optional<std::string>& accountId, bool showNoLogClaims) -> QWidget* {
        return new AppLifecycleCareView(copy, release, accountId, showNoLogClaims);
    };
    if (KorvelVPNStore* store = root.services().store.applicationStore()) {
        // The lambdas capture this and not the raw pointer: if the store is gone when a page is
        // opened, they give null and not a widget over a dead store.
        QPointer<KorvelVPNStore> storeRef(store);
        panels.referralCentre = [storeRef]() -> QWidget* {
            return storeRef ? new ReferralCenterView(*storeRef) : nullptr;
        };
        panels.accountContinuity = [storeRef, &root]() -> QWidget* {
            if (!storeRef)
                return nullptr;
            auto* view = new AccountContinuityView(*storeRef, root.services().controller);
            followScenePhase(view, root.services().scenePhase);
            return view;
        };
    }
    return panels;
}

} // namespace

QWidget* makeSettingsScreen(RootView& root)
{
    return new SettingsView(std::make_shared<ShellSettingsBackend>(root), settingsPanels(root));
}

namespace {

// The connect tab: the dashboard over the application store, with the locations screen as its region picker
// and the window's privacy notice under the hero.
QWidget* makeConnectScreen(RootView& root, KorvelVPNStore& store)
{
    VPNController& controller = root.services().controller;
    // The actions are matched by position: locations, support, bootstrap retry, catalogue retry.
    // Their order must stay that of the struct's fields.
    ConnectionDashboardHostActions host{[&root] { root.selectTab(AppTab::locations); },
                                        [&root] { root.selectTab(AppTab::support); },
                                        [&root] { root.retryBootstrap(); }, [&root] { root.retryRegionCatalog(); }};
    auto* view = new ConnectionDashboardView(
        std::make_shared<StoreDashboardBackend>(store, controller, &root.services().language), std::move(host),
        [](const AppCopy& copy, bool showNoLogClaims) -> QWidget* {
            return new ConnectionPrivacyNoticeView(copy, showNoLogClaims);
        });
    QPointer<KorvelVPNStore> storeRef(&store);
    // The picker gets a dismiss callback and an empty fourth argument, where the locations tab
    // passes a jump to the connect tab; the picker is already opened from there.
    view->setRegionPickerFactory([storeRef, &controller](std::function<void()> dismiss) -> QWidget* {
        if (!storeRef)
            return nullptr;
        return new LocationsView(std::make_shared<StoreLocationsBackend>(*storeRef, controller), true, true, {},
                                 std::move(dismiss));
    });
    view->setObjectName(QStringLiteral("tab-connect"));
    return view;
}

// The support tab: the support centre over the application store; its tickets page places the ticket screen and
// its purchases page the account continuity screen.
QWidget* makeSupportScreen(RootView& root, KorvelVPNStore& store)
{
    VPNController& controller = root.services().controller;
    QPointer<KorvelVPNStore> storeRef(&store);
    auto continuity = [storeRef, &root](QWidget* parent) -> QWidget* {
        if (!storeRef)
            return nullptr;
        auto* view = new AccountContinuityView(*storeRef, root.services().controller, parent);
        // Whoever creates this view has to connect it to the scene phase, as settingsPanels also
        // does; otherwise revealed recovery values would stay on show when the window loses the
        // focus.
        followScenePhase(view, root.services().scenePhase);
        return view;
    };
    auto tickets = [storeRef](QWidget* parent) -> QWidget* {
        return storeRef ? new SupportTicketView(*storeRef, parent) : nullptr;
    };
    return new SupportCenterView(
        std::make_shared<StoreSupportCenterBackend>(store, controller, std::move(tickets), std::move(continuity)));
}

} // namespace

// The returned widget has no parent; the caller places it. Whether it is live or a placeholder is
// settled by the store's presence at the time of the call, and RootView keeps the page, so a store
// that turns up later does not replace a placeholder already made.
QWidget* makeTabContent(AppTab tab, RootView& root)
{
    const AppCopy& copy = AppCopy::current();
    switch (tab) {
    case AppTab::connect:
        if (KorvelVPNStore* store = root.services().store.applicationStore())
            return makeConnectScreen(root, *store);
        return connectPlaceholder(root);
    case AppTab::locations:
        if (KorvelVPNStore* store = root.services().store.applicationStore()) {
            auto* view = new LocationsView(std::make_shared<StoreLocationsBackend>(*store, root.services().controller),
                                           true, false, [&root] { root.selectTab(AppTab::connect); });
            view->setObjectName(QStringLiteral("tab-locations"));
            return view;
        }
        return placeholderPage("tab-locations", std::string(copy.locationsTab), comingSoon());
    case AppTab::support:
        if (KorvelVPNStore* store = root.services().store.applicationStore())
            return makeSupportScreen(root, *store);
        return placeholderPage("tab-support", std::string(copy.supportTab), comingSoon());
    // Settings leave the switch for the final return, so each path gives a widget. With no default
    // label, compilers can warn when a new tab is not handled.
    case AppTab::settings:
        break;
    }
    return makeSettingsScreen(root);
}

} // namespace korvel
