/*
 * Connects the settings model to the content widget. inputs() bundles current values with
 * callbacks that write to the model, and shown() takes a comparable snapshot of what is on screen.
 * A model or language change queues a refresh on the event loop, which presents the deletion sheet
 * when the model asks for it and hands over new inputs if the snapshot differs.
 */
#include "app/views/settings/SettingsView.h"

#include "app/copy/AccountPrivacyCopy.h"
#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "app/views/settings/AccountPrivacyControlsView.h"
#include "app/views/sheets/PremiumConfirmationSheetView.h"
#include "platform/ui/Sheet.h"

#include <QEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace korvel {

SettingsView::SettingsView(std::shared_ptr<SettingsBackend> backend, SettingsContent::Panels panels, QWidget* parent)
    : QWidget(parent), model_(std::move(backend))
{
    setObjectName(QStringLiteral("tab-settings"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    content_ = new SettingsContent(inputs(), std::move(panels), this);
    // Taken together with the first inputs, so the first refresh compares against what was really
    // built.
    lastShown_ = shown();
    layout->addWidget(content_);
    model_.setOnChange([this] { scheduleRefresh(); });
}

SettingsView::~SettingsView()
{
    // The callback captures this view. It is cleared before the sheet goes, because a dismissal
    // can change the model's flag and would otherwise queue a refresh on a view being destroyed.
    model_.setOnChange({});
    if (sheet_)
        sheet_->dismiss();
}

SettingsContent::Inputs SettingsView::inputs()
{
    const SettingsScreenValues values = model_.backend().values();
    SettingsContent::Inputs in;
    in.release = values.release;
    in.accountId = values.accountId;
    // The bindings read the model when they are called, while plain fields such as the names are
    // copies taken now; those go stale until setInputs() is called again.
    in.autoConnect = {[this] { return model_.autoConnect(); }, [this](bool on) { model_.setAutoConnect(on); }};
    in.restrictedNetworkBoost = {[this] { return model_.restrictedNetworkBoost(); },
                                 [this](bool on) { model_.setRestrictedNetworkBoost(on); }};
    in.trustedWiFi = {[this] { return model_.trustedWiFi(); }, [this](bool on) { model_.setTrustedWiFi(on); }};
    in.trustedWiFiDraft = {[this] { return model_.trustedWiFiDraft(); },
                           [this](std::string draft) { model_.setTrustedWiFiDraft(std::move(draft)); }};
    in.trustedWiFiNames = model_.trustedWiFiNames();
    in.protectionStatusMessage = protectionStatusMessage(model_.protectionSettingsStatus(), AppCopy::current());
    in.showNoLogClaims = values.showNoLogClaims;
    in.showLeakProtectionClaims = values.showLeakProtectionClaims;
    in.showRestrictedNetworkClaims = values.showRestrictedNetworkClaims;
    in.privacyPolicyURL = values.privacyPolicyURL.value_or(AccountPrivacyControlsView::localizedPrivacyPolicyURL());
    in.accountDeletionState = values.accountDeletionState;
    in.appStoreRefundAction = values.refundAction;
    in.purchasedThroughAppStore = values.purchasedThroughAppStore;
    in.canDeleteAccount = model_.canDeleteAccount();
    in.recoveryKitPending = values.recoveryKitPending;
    in.deleteAccountAction = [this] { model_.requestAccountDeletion(); };
    in.completeRefundAction = [this] { model_.completeRefundAction(); };
    in.addTrustedWiFiAction = [this] { model_.addTrustedWiFiName(); };
    in.removeTrustedWiFiAction = [this](std::string name) { model_.removeTrustedWiFiName(name); };
    return in;
}

SettingsView::Shown SettingsView::shown()
{
    // The values are matched to Shown's fields by position, so the order here must follow the
    // declaration; swapped switches would still compile. The language is included so that a
    // language change alone makes the snapshot differ and the texts get rebuilt.
    return {model_.backend().values(),
            model_.trustedWiFiNames(),
            protectionStatusMessage(model_.protectionSettingsStatus(), AppCopy::current()),
            model_.trustedWiFiDraft(),
            model_.autoConnect(),
            model_.restrictedNetworkBoost(),
            model_.trustedWiFi(),
            model_.canDeleteAccount(),
            std::string(rawValue(appLanguage::current()))};
}

void SettingsView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    model_.reloadProtectionSettingsOnAppear();
}

void SettingsView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The model does not report a language change, so it needs its own way into the refresh.
    if (event->type() == QEvent::LanguageChange)
        scheduleRefresh();
}

void SettingsView::scheduleRefresh()
{
    if (refreshQueued_)
        return;
    // Three changes in one handler start one timer. The flag drops before refresh() runs, so a
    // change made during the refresh queues another pass instead of being lost.
    refreshQueued_ = true;
    // Never from inside a control's own handler: the refresh replaces the page that holds it.
    QTimer::singleShot(0, this, [this] {
        refreshQueued_ = false;
        refresh();
    });
}

void SettingsView::refresh()
{
    // Checked ahead of the snapshot, since the confirmation flag is not part of Shown and the
    // early return below would skip it. Testing sheet_ prevents a second sheet while one is up.
    if (model_.showingDeleteAccountConfirmation() && !sheet_) {
        sheet_ = PremiumConfirmationSheetView::present(
            AppSheet::accountDeletion, this, model_.deleteAccountConfirmationInputs(AccountPrivacyCopy::current()));
        // Without this the flag would stay set, and the next refresh after the sheet is gone would
        // present it again.
        connect(sheet_, &platform::Sheet::dismissed, this,
                [this] { model_.setShowingDeleteAccountConfirmation(false); });
    }
    Shown now = shown();
    if (lastShown_ == now)
        return;
    lastShown_ = std::move(now);
    content_->setInputs(inputs());
}

} // namespace korvel
