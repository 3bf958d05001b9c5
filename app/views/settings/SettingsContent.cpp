/*
 * Draws the settings screen one page at a time: an index of sections, or the detail page of the
 * selected one. setInputs and setSelectedDetail store their value and call rebuild, which replaces
 * the page in the stack and places the keyboard focus. The continuity and referral panels come
 * from factories and are carried over when the same page is rebuilt. The protection page is
 * updated in place while it stays on show in the same language. Clicks that open or leave a page
 * are deferred through the event loop, so the page is not replaced during its own signal.
 */
#include "app/views/settings/SettingsContent.h"

#include "app/copy/AccountPrivacyCopy.h"
#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "app/referral/ReferralTexts.h"
#include "app/style/PremiumButton.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumLabel.h"
#include "app/style/PremiumPalette.h"
#include "app/views/common/ScrollColumn.h"
#include "app/views/settings/AccountPrivacyControlsView.h"
#include "app/views/settings/AppLanguageSettingsPicker.h"
#include "app/views/settings/TrustedWiFiEditor.h"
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

constexpr const char* placeholderProperty = "settingsPanelPlaceholder";

QWidget* placeholder(const std::string& what, QWidget* parent)
{
    return premiumLabel(what, premiumFont(TextStyle::callout), PremiumPalette::inkMuted, parent);
}

} // namespace

std::string SettingsContent::headerSubtitle(const AppCopy& copy, bool showLeakProtectionClaims)
{
    return std::string(showLeakProtectionClaims ? copy.protectionCenterVerifiedBody : copy.protectionCenterBody);
}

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
    // Leaves the switch for the return below, which also gives the function a result for a value
    // outside the listed cases.
    case SettingsDetailDestination::app:
        break;
    }
    return "arrow.down.app";
}

std::string SettingsContent::appPageLead(const AppCopy& copy, bool directDownloadBuild)
{
    if (directDownloadBuild)
        return std::string(copy.accountContinuityBody);
    return std::string(copy.appPageLead);
}

SettingsContent::SettingsContent(Inputs inputs, Panels panels, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)), panels_(std::move(panels))
{
    setObjectName(QStringLiteral("settings-content"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(this);
    // Only the page in it is something a reader should hear of.
    platform::setAccessibleKind(stack_, platform::AccessibleKind::container);
    layout->addWidget(stack_);
    // Needs stack_ to exist already. It builds the index, since no detail is selected yet.
    rebuild();
}

void SettingsContent::setInputs(Inputs inputs)
{
    // The inputs are replaced as a whole. Pages that copied values from the old ones are made anew
    // by rebuild, while the protection page reads the new ones in updateProtectionPage.
    inputs_ = std::move(inputs);
    rebuild();
}

void SettingsContent::setSelectedDetail(std::optional<SettingsDetailDestination> destination)
{
    // An empty value selects the index.
    selectedDetail_ = destination;
    rebuild();
}

QWidget* SettingsContent::currentPage() const
{
    return stack_->currentWidget();
}

void SettingsContent::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The first show goes to the index, even if a detail was selected before it. Later shows leave
    // the current page alone, so hiding and showing the window does not lose the person's place.
    if (didOpenRequestedSurface_)
        return;
    didOpenRequestedSurface_ = true;
    setSelectedDetail(std::nullopt);
}

// Works in a fixed order: note where the focus is, rescue the panels worth keeping, discard the
// old page, build the new one, then restore the focus. The notes must be taken first, because
// hiding a panel or removing a page moves the focus.
void SettingsContent::rebuild()
{
    const std::string language(rawValue(appLanguage::current()));
    // False for the index, where builtDetail_ is empty, so going from index to index is a full
    // build.
    const bool samePage = builtDetail_ && builtDetail_ == selectedDetail_;
    const bool newLanguage = builtLanguage_ != language;
    // The quick path: the switches and the editor stay the same widgets, so typed text and focus
    // are untouched. A new language takes the full path because the page's texts are set when it
    // is built. The test against the current widget makes sure the remembered page is the one on
    // show.
    if (samePage && !newLanguage && protection_.page && stack_->currentWidget() == protection_.page) {
        updateProtectionPage();
        return;
    }
    // The panels stay through a new language too (the language change event reaches them as children of the
    // settings and they redraw their texts), so typed text, ticks and the focus stay; a placeholder draws its
    // text once and is made anew.
    QPointer<QWidget> focused;
    // Back from a page that had the keyboard puts it on the row that opened the page.
    const QWidget* keyboard = window()->focusWidget();
    // Stays empty unless a detail page is being left for the index. If the focus lies outside the
    // stack, for example in other parts of the window, it is not taken from there.
    QString leavingRow;
    if (!selectedDetail_ && builtDetail_ && (!keyboard || stack_->isAncestorOf(keyboard)))
        leavingRow = QStringLiteral("settings-section-") + platform::qs(rawValue(*builtDetail_));
    // A page opened from the keyboard takes it on its back control.
    const bool pushing = selectedDetail_ && !builtDetail_ && keyboard && stack_->isAncestorOf(keyboard);
    // A control made anew (the language picker on its own page) takes the focus its old self had, by its name.
    QString focusedName;
    if (QWidget* within = window()->focusWidget(); samePage && within && stack_->isAncestorOf(within))
        focusedName = within->objectName();
    for (QPointer<QWidget>* panel : {&continuityPanel_, &referralPanel_}) {
        if (!*panel)
            continue;
        // A real panel is kept whenever the page is the same. A placeholder is kept only while the
        // language is the same too. Any change of page drops both panels, so opening a section
        // again calls its factory again.
        if (samePage && !(newLanguage && (*panel)->property(placeholderProperty).toBool())) {
            // Remembered before hide(), which would take the focus away from a control inside the
            // panel.
            if (QWidget* within = window()->focusWidget(); within && (*panel)->isAncestorOf(within))
                focused = within;
            // Off the old page before it goes; the new page takes it back.
            (*panel)->hide();
            (*panel)->setParent(this);
        } else {
            (*panel)->deleteLater();
            *panel = nullptr;
        }
    }
    // Recorded only now, since the tests above compare the old page and language with the new
    // ones.
    builtDetail_ = selectedDetail_;
    builtLanguage_ = language;
    // removeWidget takes a page out of the stack without deleting it, so each one needs its own
    // deleteLater. The delay lets a control on the old page finish the event that led here.
    while (stack_->count() > 0) {
        QWidget* old = stack_->widget(0);
        stack_->removeWidget(old);
        old->deleteLater();
    }
    QWidget* page = selectedDetail_ ? makeDetail(*selectedDetail_) : makeIndex();
    stack_->addWidget(page);
    stack_->setCurrentWidget(page);
    // At most one kind of move applies: opening a page needs an empty builtDetail_, going back
    // needs an empty selectedDetail_, and a rebuild of the same page needs both set and equal. The
    // assignments to focused therefore do not compete.
    if (auto* detail = qobject_cast<CustomerDetailPage*>(page); pushing && detail)
        focused = detail->backButton();
    // The row is found by the object name that makeIndex gives it, so both places must build the
    // name alike.
    if (!leavingRow.isEmpty())
        focused = page->findChild<QWidget*>(leavingRow);
    // A remembered control inside a kept panel comes first; the name lookup serves controls that
    // were made anew. Nothing is focused while the page is not visible.
    if (focused && focused->isVisible()) {
        focused->setFocus(Qt::OtherFocusReason);
    } else if (!focusedName.isEmpty()) {
        if (auto* again = page->findChild<QWidget*>(focusedName); again && again->isVisible())
            again->setFocus(Qt::OtherFocusReason);
    }
}

// Returns the panel held in kept, making it first when there is none. An absent factory, or one
// that returns null, leads to the placeholder text. As kept is a QPointer, a panel destroyed
// elsewhere reads as null and is made again.
QWidget* SettingsContent::keptPanel(QPointer<QWidget>& kept, const std::function<QWidget*()>& factory,
                                    const std::string& placeholderText, QWidget* parent)
{
    if (!kept) {
        QWidget* made = factory ? factory() : nullptr;
        kept = made ? made : placeholder(placeholderText, parent);
        kept->setProperty(placeholderProperty, !made);
    }
    // Under its page before it is shown: shown without a parent it would open as a window of its own and take
    // the focus from the main window.
    if (kept->parentWidget() != parent)
        kept->setParent(parent);
    // Needed for a kept panel as well, since rebuild hides it and a change of parent hides a
    // widget too.
    kept->show();
    return kept;
}

// The page is made without a parent; it gets one when rebuild adds it to the stack.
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
    const auto destinations = allCases<SettingsDetailDestination>();
    for (std::size_t i = 0; i < destinations.size(); ++i) {
        const auto destination = destinations[i];
        // While a recovery kit waits to be confirmed, the account row's subtitle says so in place
        // of its usual text.
        const bool kitWaits = destination == SettingsDetailDestination::account && inputs_.recoveryKitPending;
        rows->addWidget(new CustomerSectionRow(
            settingsDestination::title(destination, copy),
            kitWaits ? std::string(copy.newAccountRecoveryTitle) : settingsDestination::subtitle(destination),
            symbol(destination), "settings-section-" + std::string(rawValue(destination)),
            [this, destination] {
                // Leave the row's own click handling before the index it sits in is replaced.
                QTimer::singleShot(0, this, [this, destination] { setSelectedDetail(destination); });
            },
            card));
        // Dividers go between rows and not after the last: six rows have five dividers.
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
    // Going back is an empty selection, which makes rebuild show the index and put the focus on
    // this page's row when the keyboard was here.
    connect(page, &CustomerDetailPage::backRequested, this,
            [this] { QTimer::singleShot(0, this, [this] { setSelectedDetail(std::nullopt); }); });
    switch (destination) {
    case SettingsDetailDestination::account: {
        // Two cards: the first holds the kept panel, so its state lasts through a rebuild. The
        // second is made anew each time from the current inputs, which is enough as its controls
        // hold no state.
        auto* continuity = new SettingsCard(std::nullopt, page);
        continuity->addContent(keptPanel(continuityPanel_, panels_.accountContinuity,
                                         SettingsNavigationCopy::current().accountDetail, continuity));
        page->addContent(continuity);
        auto* privacy = new SettingsCard(std::nullopt, page);
        // The values are matched by position with AccountPrivacyControlsView::Inputs. The two
        // actions have the same type, so swapping them would still compile and put each on the
        // wrong button.
        privacy->addContent(new AccountPrivacyControlsView({inputs_.privacyPolicyURL, inputs_.accountDeletionState,
                                                            inputs_.appStoreRefundAction, inputs_.canDeleteAccount,
                                                            inputs_.deleteAccountAction, inputs_.completeRefundAction,
                                                            inputs_.purchasedThroughAppStore},
                                                           privacy));
        page->addContent(privacy);
        break;
    }
    case SettingsDetailDestination::referrals:
        page->addContent(keptPanel(referralPanel_, panels_.referralCentre, referralText("subtitle"), page));
        break;
    case SettingsDetailDestination::protection:
        buildProtectionPage(page);
        break;
    case SettingsDetailDestination::language: {
        auto* card = new SettingsCard(std::string(copy.appLanguageTitle), page);
        // Without a language store there is nothing to choose from, and the card shows just its
        // text.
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
        // The log rows and the leak protection rows each appear only under their own flag; the row
        // for the anonymous ID does not depend on either.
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
        // The address is copied when the page is built. A new one arrives through setInputs, which
        // builds the page and this handler again.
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
        // Unlike the kept panels, this one is made at each build, so it always shows the release
        // and account of the current inputs.
        if (panels_.appLifecycleCare)
            card->addContent(
                panels_.appLifecycleCare(copy, inputs_.release, inputs_.accountId, inputs_.showNoLogClaims));
        page->addContent(card);
        break;
    }
    }
    return page;
}

// Makes the page's widgets once and stores pointers to them in protection_; the values and the
// visibility are left to updateProtectionPage, which also serves later changes.
void SettingsContent::buildProtectionPage(CustomerDetailPage* page)
{
    const AppCopy& copy = AppCopy::current();
    // Clears the pointers to an earlier page. Without this the list of locked rows would keep old
    // entries and grow with each build.
    protection_ = {};
    protection_.page = page;
    // The switches write through the inputs of the moment and are set from them; they are never made anew.
    const auto through = [this](Binding<bool> Inputs::*binding) {
        // Holds a pointer to the member, not a copy of the binding, so after setInputs a switch
        // writes through the new inputs. The getter stays empty because updateProtectionPage sets
        // the switch, and a missing setter makes the write do nothing.
        return Binding<bool>{{}, [this, binding](bool on) {
                                 if ((inputs_.*binding).set)
                                     (inputs_.*binding).set(on);
                             }};
    };
    auto* card = new SettingsCard(std::string(copy.advancedControls), page);
    protection_.autoConnect = new SettingsToggleRow(std::string(copy.autoConnect), through(&Inputs::autoConnect), card);
    card->addContent(protection_.autoConnect);
    for (auto title : {copy.killSwitch, copy.localNetworkShield, copy.dnsLeakProtection}) {
        auto* row = new SettingsLockedProtectionRow(std::string(title), std::string(copy.protectedByDefault), card);
        protection_.lockedRows.push_back(row);
        card->addContent(row);
    }
    protection_.restrictedNetworkBoost =
        new SettingsToggleRow(std::string(copy.restrictedNetworkBoost), through(&Inputs::restrictedNetworkBoost), card);
    card->addContent(protection_.restrictedNetworkBoost);
    // When the lane is available the label pointer stays null, and updateProtectionPage takes that
    // as the sign to leave the switch enabled.
    if (!restrictedNetworkLaneAvailable) {
        protection_.restrictedNetworkUnavailable =
            premiumLabel(std::string(copy.restrictedNetworkUnavailable), premiumFont(TextStyle::footnote),
                         PremiumPalette::inkMuted, card);
        protection_.restrictedNetworkUnavailable->setObjectName(QStringLiteral("restricted-network-unavailable"));
        platform::setAccessibleDescription(protection_.restrictedNetworkBoost->toggle(),
                                           protection_.restrictedNetworkUnavailable->text());
        card->addContent(protection_.restrictedNetworkUnavailable);
    }
    Binding<bool> trusted = through(&Inputs::trustedWiFi);
    // The editor card follows the switch at once.
    trusted.set = [this, set = trusted.set](bool on) {
        set(on);
        // Runs after the value is written, so the rebuild reads the new state. It normally takes
        // the quick path and just shows or hides the editor card.
        QTimer::singleShot(0, this, [this] { rebuild(); });
    };
    protection_.trustedWiFi = new SettingsToggleRow(std::string(copy.trustedWiFi), trusted, card);
    card->addContent(protection_.trustedWiFi);

    auto* status = new QWidget(card);
    auto* row = new QHBoxLayout(status);
    row->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel(status);
    icon->setPixmap(
        platform::SymbolImage::pixmap("arrow.triangle.2.circlepath.shield", 14, PremiumPalette::inkMuted.qColor()));
    row->addWidget(icon);
    protection_.statusText = premiumLabel({}, premiumFont(TextStyle::footnote), PremiumPalette::inkMuted, status);
    protection_.statusText->setObjectName(QStringLiteral("protection-status-message"));
    row->addWidget(protection_.statusText, 1);
    protection_.status = status;
    card->addContent(status);
    page->addContent(card);

    // The card is built even when the switch is off and is then hidden, so turning the switch on
    // needs no new widgets and turning it off does not destroy the editor.
    auto* editorCard = new SettingsCard(std::string(copy.trustedWiFi), page);
    editorCard->setObjectName(QStringLiteral("trusted-wifi-card"));
    protection_.editor =
        new TrustedWiFiEditor(copy, inputs_.trustedWiFiDraft, inputs_.trustedWiFiNames, inputs_.addTrustedWiFiAction,
                              inputs_.removeTrustedWiFiAction, editorCard);
    editorCard->addContent(protection_.editor);
    protection_.editorCard = editorCard;
    page->addContent(editorCard);
    // Has to be last: it uses nearly every pointer set above without a null test.
    updateProtectionPage();
}

void SettingsContent::updateProtectionPage()
{
    // A binding without a getter counts as off; the same holds for the two switches below.
    protection_.autoConnect->setOn(inputs_.autoConnect.get && inputs_.autoConnect.get());
    for (QWidget* row : protection_.lockedRows)
        row->setVisible(inputs_.showLeakProtectionClaims);
    protection_.restrictedNetworkBoost->setVisible(inputs_.showRestrictedNetworkClaims);
    // Read once for both the position and the enabled state. With the lane unavailable and the
    // boost on, the switch can be used; once it is off, the next update disables it.
    const bool boost = inputs_.restrictedNetworkBoost.get && inputs_.restrictedNetworkBoost.get();
    protection_.restrictedNetworkBoost->setOn(boost);
    if (protection_.restrictedNetworkUnavailable) {
        // No engine here runs that lane: a boost the person turned on may still be turned off, never on.
        protection_.restrictedNetworkBoost->toggle()->setEnabled(boost);
        protection_.restrictedNetworkUnavailable->setVisible(inputs_.showRestrictedNetworkClaims);
    }
    const bool trusted = inputs_.trustedWiFi.get && inputs_.trustedWiFi.get();
    protection_.trustedWiFi->setOn(trusted);
    // The whole row is hidden without a message, so its icon does not stand alone.
    protection_.status->setVisible(inputs_.protectionStatusMessage.has_value());
    const QString message = platform::qs(inputs_.protectionStatusMessage.value_or(std::string()));
    if (protection_.statusText->text() != message)
        protection_.statusText->setText(message);
    protection_.editorCard->setVisible(trusted);
    // The editor is updated even while its card is hidden, so it has the current draft and names
    // when it appears. A draft without a getter counts as empty text.
    protection_.editor->update(inputs_.trustedWiFiDraft.get ? inputs_.trustedWiFiDraft.get() : std::string(),
                               inputs_.trustedWiFiNames);
}

} // namespace korvel
