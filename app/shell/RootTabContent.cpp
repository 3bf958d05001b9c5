#include "app/shell/RootTabContent.h"

#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "app/copy/AppLanguageStore.h"
#include "app/shell/MacConnectionCanvas.h"
#include "app/shell/RootView.h"
#include "app/shell/ScenePhase.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumLabel.h"
#include "app/style/PremiumPalette.h"
#include "app/views/AccountPrivacyControlsView.h"
#include "app/store/KorvelVPNStore.h"
#include "app/views/ConnectionDashboardView.h"
#include "app/views/StoreDashboardBackend.h"
#include "app/views/SupportCenterView.h"
#include "app/views/support/StoreSupportCenterBackend.h"
#include "app/views/support/SupportTicketView.h"
#include "app/views/continuity/AccountContinuityView.h"
#include "app/views/locations/LocationsView.h"
#include "app/views/locations/StoreLocationsEnvironment.h"
#include "app/views/MacConnectionPrivacyNoticeView.h"
#include "app/views/MacSettingsContent.h"
#include "app/views/ScrollColumn.h"
#include "app/views/TrustedWiFiEditor.h"
#include "app/views/referral/ReferralCenterView.h"
#include "app/vpn/VPNController.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Sheet.h"
#include "shared/credentials/KorvelCredentialStore.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace korvel {
namespace {

using platform::FontWeight;
using platform::TextStyle;

// What a placeholder page says about itself, in the interface language.
std::string comingSoon()
{
    switch (appLanguage::current()) {
    case AppLanguage::simplifiedChinese:
        return "此页面即将推出。";
    case AppLanguage::japanese:
        return "このページは準備中です。";
    case AppLanguage::english:
        break;
    }
    return "This page is on its way.";
}

// The connection tab until the dashboard lands: the privacy notice while the disclosure is not accepted, in the
// connection canvas.
QWidget* connectPlaceholder(RootView& root)
{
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
        auto* notice = new QWidget(column);
        auto* wrap = new QVBoxLayout(notice);
        wrap->setContentsMargins(18, 4, 18, 4);
        wrap->setSpacing(0);
        wrap->addWidget(
            new MacConnectionPrivacyNoticeView(copy, root.services().store.settingsValues().showNoLogClaims, notice));
        layout->addWidget(notice);
    }
    auto* canvas = new MacConnectionCanvas(column);
    canvas->setObjectName(QStringLiteral("tab-connect"));
    return canvas;
}

bool boolPreference(const char* key, bool fallback)
{
    const auto value = platform::UserDefaults::standard().object(key);
    return value && value->isBool() ? std::get<bool>(value->value) : fallback;
}

} // namespace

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
    page->column()->addStretch(1);
    return page;
}

QWidget* referralPlaceholder()
{
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->addWidget(premiumLabel(comingSoon(), premiumFont(TextStyle::callout), PremiumPalette::inkMuted, content));
    return referralSheetContent(content);
}

QWidget* referralSheetContent(QWidget* referralCentre)
{
    const AppLanguage language = appLanguage::current();
    const char* title = language == AppLanguage::simplifiedChinese ? "邀请朋友"
                        : language == AppLanguage::japanese        ? "友だち紹介"
                                                                   : "Invite friends";
    const char* close = language == AppLanguage::simplifiedChinese ? "关闭"
                        : language == AppLanguage::japanese        ? "閉じる"
                                                                   : "Close";
    auto* frame = new QWidget;
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(20, 14, 20, 0);
    auto* heading =
        premiumLabel(title, premiumFont(TextStyle::headline, FontWeight::semibold), PremiumPalette::ink, frame);
    platform::setAccessibilityHeader(heading);
    bar->addWidget(heading, 1);
    auto* closeButton = new QPushButton(platform::qs(close), frame);
    closeButton->setObjectName(QStringLiteral("referral-sheet-close"));
    QObject::connect(closeButton, &QPushButton::clicked, frame, [frame] {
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
    return frame;
}

namespace {

// The settings tab: the settings content over the stored preferences, the store and the controller; a change
// rebuilds its inputs in place, so the open page stays open.
class SettingsScreen : public QWidget {
public:
    explicit SettingsScreen(RootView& root) : root_(root)
    {
        setObjectName(QStringLiteral("tab-settings"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        MacSettingsContent::Panels panels;
        panels.languageStore = &root.services().language;
        if (KorvelVPNStore* store = root.services().store.applicationStore()) {
            QPointer<KorvelVPNStore> storeRef(store);
            panels.referralCentre = [storeRef]() -> QWidget* {
                return storeRef ? new ReferralCenterView(*storeRef) : nullptr;
            };
            panels.accountContinuity = [storeRef, &root]() -> QWidget* {
                if (!storeRef)
                    return nullptr;
                auto* view = new AccountContinuityView(*storeRef, root.services().controller);
                QObject::connect(&root.services().scenePhase, &ScenePhase::activeChanged, view,
                                 &AccountContinuityView::sceneActiveChanged);
                return view;
            };
        }
        content_ = new MacSettingsContent(inputs(), std::move(panels), this);
        layout->addWidget(content_);
    }

protected:
    void changeEvent(QEvent* event) override
    {
        QWidget::changeEvent(event);
        if (event->type() == QEvent::LanguageChange)
            QTimer::singleShot(0, this, [this] { content_->setInputs(inputs()); });
    }

private:
    void changed()
    {
        // A change of a protection preference goes to the installed profile at once; the controller reports
        // any failure through its own state.
        VPNController& vpn = root_.services().controller;
        ShellStore& store = root_.services().store;
        TaskHandle::start([&vpn, &store](CancellationToken) -> Task<void> {
            const auto in = store.connectionInputs();
            auto applying = vpn.applyProtectionSettings(false, in.selectedRegion, in.regions, in.accountId, in.deviceId,
                                                        in.sessionToken);
            co_await applying;
        });
        QTimer::singleShot(0, this, [this] { content_->setInputs(inputs()); });
    }

    bool editingAllowed() const
    {
        const auto& services = root_.services();
        const auto state = services.store.settingsValues().accountDeletionState;
        return !services.controller.accountLifecycleTunnelOwner() && state != AccountDeletionState::deleting &&
               state != AccountDeletionState::cleaning && !services.store.hasPendingAccountDeletion();
    }

    Binding<bool> preference(const char* key, bool fallback)
    {
        return {[key, fallback] { return boolPreference(key, fallback); },
                [this, key](bool on) {
                    platform::UserDefaults::standard().set(key, on);
                    changed();
                }};
    }

    MacSettingsContent::Inputs inputs()
    {
        auto& services = root_.services();
        const SettingsStoreValues values = services.store.settingsValues();
        auto& defaults = platform::UserDefaults::standard();
        const KorvelCredentialStore& keychain = KorvelCredentialStore::keychain();
        MacSettingsContent::Inputs in;
        in.release = values.release;
        in.accountId = services.store.connectionInputs().accountId;
        in.autoConnect = preference(VPNController::autoConnectKey, true);
        in.restrictedNetworkBoost = preference(VPNController::restrictedNetworkBoostKey, true);
        in.trustedWiFi = preference(VPNController::trustedWiFiKey, false);
        in.trustedWiFiDraft = {[this] { return draft_; }, [this](std::string value) { draft_ = std::move(value); }};
        in.trustedWiFiNames = decodeTrustedWiFiNames(loadTrustedWiFiNamesStorage(defaults, keychain));
        in.showNoLogClaims = values.showNoLogClaims;
        in.showLeakProtectionClaims = values.showLeakProtectionClaims;
        in.showRestrictedNetworkClaims = values.showRestrictedNetworkClaims;
        in.privacyPolicyURL = values.privacyPolicyURL.value_or(AccountPrivacyControlsView::localizedPrivacyPolicyURL());
        in.accountDeletionState = values.accountDeletionState;
        in.appStoreRefundAction = values.refundAction;
        // The deletion flow belongs to the account screens; until it is wired here the button stays disabled
        // rather than doing nothing when pressed.
        in.canDeleteAccount = false;
        in.deleteAccountAction = [] {};
        in.completeRefundAction = [] {};
        in.addTrustedWiFiAction = [this] {
            if (!editingAllowed())
                return;
            const std::string name = normalizedTrustedWiFiName(draft_);
            if (!name.empty()) {
                auto& prefs = platform::UserDefaults::standard();
                const KorvelCredentialStore& store = KorvelCredentialStore::keychain();
                auto names = decodeTrustedWiFiNames(loadTrustedWiFiNamesStorage(prefs, store));
                names.push_back(name);
                if (editingAllowed())
                    saveTrustedWiFiNamesStorage(encodeTrustedWiFiNames(names), prefs, store);
                changed();
            }
            draft_.clear();
        };
        in.removeTrustedWiFiAction = [this](std::string name) {
            if (!editingAllowed())
                return;
            auto& prefs = platform::UserDefaults::standard();
            const KorvelCredentialStore& store = KorvelCredentialStore::keychain();
            saveTrustedWiFiNamesStorage(removingTrustedWiFiName(name, loadTrustedWiFiNamesStorage(prefs, store)), prefs,
                                        store);
            changed();
        };
        return in;
    }

    RootView& root_;
    MacSettingsContent* content_ = nullptr;
    std::string draft_;
};

} // namespace

QWidget* makeSettingsScreen(RootView& root)
{
    return new SettingsScreen(root);
}

namespace {

// The connect tab: the dashboard over the application store, with the locations screen as its region picker
// and the window's privacy notice under the hero.
QWidget* makeConnectScreen(RootView& root, KorvelVPNStore& store)
{
    VPNController& controller = root.services().controller;
    ConnectionDashboardHostActions host{[&root] { root.selectTab(AppTab::locations); },
                                        [&root] { root.selectTab(AppTab::support); },
                                        [&root] { root.retryBootstrap(); },
                                        [&root] { root.retryRegionCatalog(); }};
    auto* view = new ConnectionDashboardView(
        std::make_shared<StoreDashboardBackend>(store, controller, &root.services().language), std::move(host));
    QPointer<KorvelVPNStore> storeRef(&store);
    view->setRegionPickerFactory([storeRef, &controller](std::function<void()> dismiss) -> QWidget* {
        if (!storeRef)
            return nullptr;
        return new LocationsView(std::make_shared<StoreLocationsEnvironment>(*storeRef, controller), true, true, {},
                                 std::move(dismiss));
    });
    view->setPrivacyNoticeFactory([](const AppCopy& copy, bool showNoLogClaims) -> QWidget* {
        return new MacConnectionPrivacyNoticeView(copy, showNoLogClaims);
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
        QObject::connect(&root.services().scenePhase, &ScenePhase::activeChanged, view,
                         &AccountContinuityView::sceneActiveChanged);
        return view;
    };
    auto tickets = [storeRef](QWidget* parent) -> QWidget* {
        return storeRef ? new SupportTicketView(*storeRef, parent) : nullptr;
    };
    return new SupportCenterView(
        std::make_shared<StoreSupportCenterBackend>(store, controller, std::move(tickets), std::move(continuity)));
}

} // namespace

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
            auto* view = new LocationsView(std::make_shared<StoreLocationsEnvironment>(*store, root.services().controller),
                                           true, false, [&root] { root.selectTab(AppTab::connect); });
            view->setObjectName(QStringLiteral("tab-locations"));
            return view;
        }
        return placeholderPage("tab-locations", std::string(copy.locationsTab), comingSoon());
    case AppTab::support:
        if (KorvelVPNStore* store = root.services().store.applicationStore())
            return makeSupportScreen(root, *store);
        return placeholderPage("tab-support", std::string(copy.supportTab), comingSoon());
    case AppTab::settings:
        break;
    }
    return makeSettingsScreen(root);
}

} // namespace korvel
