/*
 * Builds the settings screen one page at a time inside a stacked widget: an index of destinations,
 * or the detail page of the selected one. New inputs, a new selection or a flip of the trusted
 * Wi-Fi switch lead to rebuild(), which discards the old page and makes a fresh one from inputs_
 * and the current language. Two panels from caller-supplied factories, for the account and for
 * referrals, can move from the old page to the new one. Navigation clicks are deferred to the
 * event loop, so a control is not replaced while it handles its click.
 */
#include "app/views/SettingsContent.h"

#include "app/copy/AccountPrivacyCopy.h"
#include "app/copy/AppLanguage.h"
#include "app/style/PremiumButton.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumLabel.h"
#include "app/style/PremiumPalette.h"
#include "app/views/AccountPrivacyControlsView.h"
#include "app/views/AppLanguageSettingsPicker.h"
#include "app/views/ScrollColumn.h"
#include "app/views/TrustedWiFiEditor.h"
#include "app/vpn/ProtectionPreferencePersistenceTransaction.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Shapes.h"
#include "platform/ui/SymbolImage.h"
#include "platform/ui/Workspace.h"
#include "shared/api/APIClient.h"
#include "shared/models/ServicePlatform.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace korvel {
namespace {

using platform::FontWeight;
using platform::TextStyle;

// Muted text that fills the place of a panel when keptPanel() gets none from its factory.
QWidget* placeholder(const std::string& what, QWidget* parent)
{
    return premiumLabel(what, premiumFont(TextStyle::callout), PremiumPalette::inkMuted, parent);
}

} // namespace

// The stronger wording needs the caller's flag; without it the index falls back to the general
// text.
std::string SettingsContent::headerSubtitle(const AppCopy& copy, bool showLeakProtectionClaims)
{
    return std::string(showLeakProtectionClaims ? copy.protectionCenterVerifiedBody : copy.protectionCenterBody);
}

// The app destination leaves the switch and shares the final return, which also covers a value
// outside the named cases.
const char* SettingsContent::symbol(SettingsDetailDestination destination)
{
    switch (destination) {
    case SettingsDetailDestination::account:
        return "person.crop.circle";
    case SettingsDetailDestination::referrals:
        return "gift";
    case SettingsDetailDestination::protection:
        return "slider.horizontal.3";
    case SettingsDetailDestination::language:
        return "globe";
    case SettingsDetailDestination::privacy:
        return "hand.raised";
    case SettingsDetailDestination::app:
        break;
    }
    return "arrow.down.app";
}

// Directly downloaded builds lead with the account text; other builds get a line about version and
// updates, kept here in three languages rather than in AppCopy.
std::string SettingsContent::appPageLead(const AppCopy& copy, bool directDownloadBuild)
{
    if (directDownloadBuild)
        return std::string(copy.accountContinuityBody);
    switch (appLanguage::current()) {
    case AppLanguage::simplifiedChinese:
        return "查看本设备上的应用版本和可用更新。";
    case AppLanguage::japanese:
        return "このデバイスのアプリのバージョンと利用できるアップデートを確認できます。";
    case AppLanguage::english:
        break;
    }
    return "See the app version on this device and any available update.";
}

SettingsContent::SettingsContent(Inputs inputs, Panels panels, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)), panels_(std::move(panels))
{
    setObjectName(QStringLiteral("settings-content"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(this);
    layout->addWidget(stack_);
    // Needs stack_ in place and fills it right away; with no destination selected yet, the first
    // page is the index.
    rebuild();
}

// Replaces the inputs as a whole. Callbacks and values already handed to the old page's widgets do
// not change with inputs_, so the page has to be rebuilt to pick up the new ones.
void SettingsContent::setInputs(Inputs inputs)
{
    inputs_ = std::move(inputs);
    rebuild();
}

// An empty destination means the index. Selecting the destination that is already open still
// rebuilds its page.
void SettingsContent::setSelectedDetail(std::optional<SettingsDetailDestination> destination)
{
    selectedDetail_ = destination;
    rebuild();
}

// Each rebuild puts another widget here, so callers should ask again rather than hold on to the
// pointer.
QWidget* SettingsContent::currentPage() const
{
    return stack_->currentWidget();
}

// The first show opens the index, even if a detail was selected beforehand. Later shows leave the
// current page alone, so hiding and showing the screen does not lose the user's place.
void SettingsContent::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (didOpenRequestedSurface_)
        return;
    didOpenRequestedSurface_ = true;
    setSelectedDetail(std::nullopt);
}

// Order matters: the comparison needs the old builtDetail_ and builtLanguage_, the panels must
// leave the old page before it is deleted, and the new page is made last so that it can take them
// back.
void SettingsContent::rebuild()
{
    // The panels draw their texts once: a new language makes them anew.
    const std::string language(rawValue(appLanguage::current()));
    // The index never counts as the same page, because builtDetail_ is empty there. Going from the
    // account page to the index therefore drops its panel, while new inputs on an open account
    // page keep the panel and the state inside it.
    const bool samePage = builtDetail_ && builtDetail_ == selectedDetail_ && builtLanguage_ == language;
    for (QPointer<QWidget>* panel : {&continuityPanel_, &referralPanel_}) {
        if (!*panel)
            continue;
        if (samePage) {
            // Off the old page before it goes; the new page takes it back.
            (*panel)->hide();
            (*panel)->setParent(this);
        } else {
            (*panel)->deleteLater();
            *panel = nullptr;
        }
    }
    builtDetail_ = selectedDetail_;
    builtLanguage_ = language;
    while (stack_->count() > 0) {
        QWidget* old = stack_->widget(0);
        // removeWidget() takes the page out of the stack without deleting it, so the deletion is
        // requested separately. It is deferred because the call may come from a control on that
        // very page.
        stack_->removeWidget(old);
        old->deleteLater();
    }
    QWidget* page = selectedDetail_ ? makeDetail(*selectedDetail_) : makeIndex();
    stack_->addWidget(page);
    stack_->setCurrentWidget(page);
}

// Returns the panel carried over by rebuild() if there is one, and otherwise asks the factory. An
// empty factory or a null result gives the placeholder text, which is then kept like a real panel.
// kept is a QPointer, so it turns null by itself once the panel is deleted.
QWidget* SettingsContent::keptPanel(QPointer<QWidget>& kept, const std::function<QWidget*()>& factory,
                                    const std::string& placeholderText, QWidget* parent)
{
    if (!kept) {
        QWidget* made = factory ? factory() : nullptr;
        kept = made ? made : placeholder(placeholderText, parent);
    }
    // Undoes the hide() that rebuild() applies to a panel it carries over.
    kept->show();
    return kept;
}

QWidget* SettingsContent::makeIndex()
{
    const AppCopy& copy = AppCopy::current();
    auto* scroll = new ScrollColumn(800, QMargins(32, 26, 32, 26), 18, PremiumPalette::page);
    scroll->setObjectName(QStringLiteral("settings-index"));
    scroll->addWidget(new CustomerSectionHeader(std::string(copy.settingsTab),
                                                headerSubtitle(copy, inputs_.showLeakProtectionClaims)));
    auto* card = new CustomerRowsCard(scroll);
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    // The order of the enum's cases is the order of the rows.
    const auto destinations = allCases<SettingsDetailDestination>();
    for (std::size_t i = 0; i < destinations.size(); ++i) {
        const auto destination = destinations[i];
        rows->addWidget(new CustomerSectionRow(
            settingsDestination::title(destination, copy), settingsDestination::subtitle(destination),
            symbol(destination), "settings-section-" + std::string(rawValue(destination)),
            [this, destination] {
                // Leave the row's own click handling before the index it sits in is replaced.
                QTimer::singleShot(0, this, [this, destination] { setSelectedDetail(destination); });
            },
            card));
        // Dividers go between rows, not after the last one: six rows would get five.
        if (i + 1 < destinations.size())
            rows->addWidget(new CustomerRowDivider(62, card));
    }
    scroll->addWidget(card);
    scroll->column()->addStretch(1);
    return scroll;
}

QWidget* SettingsContent::makeDetail(SettingsDetailDestination destination)
{
    const AppCopy& copy = AppCopy::current();
    auto* page = new CustomerDetailPage(settingsDestination::title(destination, copy));
    page->setObjectName(QStringLiteral("settings-page-") + platform::qs(rawValue(destination)));
    // Back clears the selection, which brings up the index. The zero timer lets the page finish
    // emitting its signal first, and using this as context drops the call if the screen is
    // destroyed meanwhile.
    connect(page, &CustomerDetailPage::backRequested, this,
            [this] { QTimer::singleShot(0, this, [this] { setSelectedDetail(std::nullopt); }); });
    switch (destination) {
    case SettingsDetailDestination::account: {
        auto* continuity = new SettingsCard(std::nullopt, page);
        // The account panel may survive a rebuild, but the card around it and the privacy controls
        // below are made anew, so changed inputs reach those controls.
        continuity->addContent(keptPanel(continuityPanel_, panels_.accountContinuity,
                                         SettingsNavigationCopy::current().accountDetail, continuity));
        page->addContent(continuity);
        auto* privacy = new SettingsCard(std::nullopt, page);
        privacy->addContent(new AccountPrivacyControlsView({inputs_.privacyPolicyURL, inputs_.accountDeletionState,
                                                            inputs_.appStoreRefundAction, inputs_.canDeleteAccount,
                                                            inputs_.deleteAccountAction, inputs_.completeRefundAction},
                                                           privacy));
        page->addContent(privacy);
        break;
    }
    case SettingsDetailDestination::referrals:
        page->addContent(keptPanel(referralPanel_, panels_.referralCentre, referralSectionText("subtitle"), page));
        break;
    case SettingsDetailDestination::protection: {
        auto* card = new SettingsCard(std::string(copy.advancedControls), page);
        card->addContent(new SettingsToggleRow(std::string(copy.autoConnect), inputs_.autoConnect, card));
        if (inputs_.showLeakProtectionClaims) {
            // These rows receive a title and a fixed text but no binding, so they inform and
            // cannot be switched.
            for (auto title : {copy.killSwitch, copy.localNetworkShield, copy.dnsLeakProtection})
                card->addContent(
                    new SettingsLockedProtectionRow(std::string(title), std::string(copy.protectedByDefault), card));
        }
        if (inputs_.showRestrictedNetworkClaims) {
            auto* boost =
                new SettingsToggleRow(std::string(copy.restrictedNetworkBoost), inputs_.restrictedNetworkBoost, card);
            card->addContent(boost);
            if (!restrictedNetworkLaneAvailable) {
                // Someone who turned it on may still turn it off; it cannot be turned on here.
                boost->toggle()->setEnabled(boost->toggle()->isChecked());
                auto* reason = premiumLabel(std::string(copy.restrictedNetworkUnavailable),
                                            premiumFont(TextStyle::footnote), PremiumPalette::inkMuted, card);
                reason->setObjectName(QStringLiteral("restricted-network-unavailable"));
                // Ties the explanation to the switch for assistive technology, which would
                // otherwise meet it as an unrelated label.
                boost->toggle()->setAccessibleDescription(reason->text());
                card->addContent(reason);
            }
        }
        // Works on a copy of the binding, so inputs_ keeps the caller's own setter and a further
        // rebuild does not wrap a wrapper.
        Binding<bool> trusted = inputs_.trustedWiFi;
        // The editor card follows the switch at once.
        trusted.set = [this, set = inputs_.trustedWiFi.set](bool on) {
            if (set)
                set(on);
            // The caller's setter has run by now, so the rebuild reads the new value when it
            // decides on the editor card. The delay lets the switch finish its own signal before
            // its page is replaced.
            QTimer::singleShot(0, this, [this] { rebuild(); });
        };
        card->addContent(new SettingsToggleRow(std::string(copy.trustedWiFi), trusted, card));
        // The status row exists just while a message is set; a change reaches the screen through
        // setInputs().
        if (inputs_.protectionStatusMessage) {
            auto* status = new QWidget(card);
            auto* row = new QHBoxLayout(status);
            row->setContentsMargins(0, 0, 0, 0);
            auto* icon = new QLabel(status);
            icon->setPixmap(platform::SymbolImage::pixmap("arrow.triangle.2.circlepath.shield", 14,
                                                          PremiumPalette::inkMuted.qColor()));
            row->addWidget(icon);
            auto* message = premiumLabel(*inputs_.protectionStatusMessage, premiumFont(TextStyle::footnote),
                                         PremiumPalette::inkMuted, status);
            message->setObjectName(QStringLiteral("protection-status-message"));
            row->addWidget(message, 1);
            card->addContent(status);
        }
        page->addContent(card);
        // Read once while the page is built, which is why the switch above triggers a rebuild. A
        // binding without a getter counts as off.
        if (inputs_.trustedWiFi.get && inputs_.trustedWiFi.get()) {
            auto* editor = new SettingsCard(std::string(copy.trustedWiFi), page);
            editor->setObjectName(QStringLiteral("trusted-wifi-card"));
            editor->addContent(new TrustedWiFiEditor(copy, inputs_.trustedWiFiDraft, inputs_.trustedWiFiNames,
                                                     inputs_.addTrustedWiFiAction, inputs_.removeTrustedWiFiAction,
                                                     editor));
            page->addContent(editor);
        }
        break;
    }
    case SettingsDetailDestination::language: {
        auto* card = new SettingsCard(std::string(copy.appLanguageTitle), page);
        // Without a language store there is nothing to pick from, so the card shows the
        // explanation alone.
        if (panels_.languageStore)
            card->addContent(new AppLanguageSettingsPicker(*panels_.languageStore, copy, card));
        card->addContent(premiumLabel(std::string(copy.appLanguageBody), premiumFont(TextStyle::footnote),
                                      PremiumPalette::inkMuted, card));
        page->addContent(card);
        break;
    }
    case SettingsDetailDestination::privacy: {
        auto* card = new SettingsCard(std::string(copy.privacy), page);
        card->setObjectName(QStringLiteral("privacy-card"));
        // The two claim flags are independent. With both off, the card still holds the anonymous
        // ID row, the divider and the policy link.
        if (inputs_.showNoLogClaims) {
            card->addContent(new PrivacyPromiseRow(std::string(copy.noBrowsingLogs), "eye.slash", card));
            card->addContent(new PrivacyPromiseRow(std::string(copy.noDNSLogs), "lock.doc", card));
        }
        if (inputs_.showLeakProtectionClaims) {
            card->addContent(
                new PrivacyPromiseRow(std::string(copy.dnsShield), "shield.lefthalf.filled.badge.checkmark", card));
            card->addContent(new PrivacyPromiseRow(std::string(copy.localNetworkShield), "wifi.slash", card));
        }
        card->addContent(new PrivacyPromiseRow(std::string(copy.anonymousID), "number", card));
        card->addContent(new CustomerRowDivider(0, card));
        auto* link = new PremiumButton(PremiumButtonKind::secondary,
                                       platform::qs(AccountPrivacyCopy::current().privacyPolicy), card);
        link->setObjectName(QStringLiteral("privacy-policy-link"));
        // The address is copied into the handler when the page is built; a changed one arrives
        // with the new button that setInputs() brings.
        connect(link, &QAbstractButton::clicked, this,
                [url = inputs_.privacyPolicyURL] { platform::Workspace::open(url); });
        card->addContent(link);
        page->addContent(card);
        break;
    }
    case SettingsDetailDestination::app: {
        auto* card = new SettingsCard(std::string(copy.appCareTitle), page);
        card->addContent(premiumLabel(appPageLead(copy, isDirectDownloadDistribution(servicePlatform)),
                                      premiumFont(TextStyle::callout), PremiumPalette::inkMuted, card));
        // Unlike the account and referral panels, this one is not kept: each rebuild calls the
        // factory again with the current record and inputs, and without a factory the card ends
        // after its lead text.
        if (panels_.appLifecycleCare)
            card->addContent(
                panels_.appLifecycleCare(copy, inputs_.release, inputs_.accountId, inputs_.showNoLogClaims));
        page->addContent(card);
        break;
    }
    }
    return page;
}

} // namespace korvel
