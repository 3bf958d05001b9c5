#pragma once

#include "app/copy/AppCopy.h"
#include "app/views/common/CustomerSectionNavigation.h"
#include "app/views/settings/SettingsRows.h"
#include "platform/url/URL.h"
#include "shared/credentials/AccountDeletionAppStoreRefundAction.h"
#include "shared/credentials/AccountDeletionState.h"
#include "shared/models/ClientRelease.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QStackedWidget;

namespace korvel {

class AppLanguageStore;
class TrustedWiFiEditor;

// The settings area of the main window: an index of six sections and the detail page of the one picked. It
// reads no store itself: every value, binding and action comes from the settings screen. Main thread.
class SettingsContent : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        std::optional<ClientRelease> release;
        std::optional<std::string> accountId;
        Binding<bool> autoConnect;
        Binding<bool> restrictedNetworkBoost;
        Binding<bool> trustedWiFi;
        Binding<std::string> trustedWiFiDraft;
        std::vector<std::string> trustedWiFiNames;
        std::optional<std::string> protectionStatusMessage;
        bool showNoLogClaims = false;
        bool showLeakProtectionClaims = false;
        bool showRestrictedNetworkClaims = false;
        platform::URL privacyPolicyURL;
        AccountDeletionState accountDeletionState = AccountDeletionState::idle;
        std::optional<AccountDeletionAppStoreRefundAction> appStoreRefundAction;
        bool purchasedThroughAppStore = false;
        bool canDeleteAccount = false;
        // The account row says that a recovery kit waits on its page.
        bool recoveryKitPending = false;
        std::function<void()> deleteAccountAction;
        std::function<void()> completeRefundAction;
        std::function<void()> addTrustedWiFiAction;
        std::function<void(std::string)> removeTrustedWiFiAction;
    };

    // The panels other screens own; each gives a new widget. Without one a short placeholder stands in.
    struct Panels {
        AppLanguageStore* languageStore = nullptr;
        std::function<QWidget*()> accountContinuity;
        std::function<QWidget*()> referralCentre;
        std::function<QWidget*(const AppCopy&, const std::optional<ClientRelease>&, const std::optional<std::string>&,
                               bool showNoLogClaims)>
            appLifecycleCare;
    };

    SettingsContent(Inputs inputs, Panels panels, QWidget* parent = nullptr);

    // New inputs: the index and the open page are drawn again; the open page stays open.
    void setInputs(Inputs inputs);

    const std::optional<SettingsDetailDestination>& selectedDetail() const { return selectedDetail_; }
    void setSelectedDetail(std::optional<SettingsDetailDestination> destination);
    bool didOpenRequestedSurface() const { return didOpenRequestedSurface_; }

    // The index's subtitle: the verified text while leak protection may be claimed.
    static std::string headerSubtitle(const AppCopy& copy, bool showLeakProtectionClaims);
    static const char* symbol(SettingsDetailDestination destination);
    // The lead text of the device-and-version page.
    static std::string appPageLead(const AppCopy& copy, bool directDownloadBuild);

    QWidget* currentPage() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeIndex();
    QWidget* makeDetail(SettingsDetailDestination destination);
    void rebuild();
    void buildProtectionPage(CustomerDetailPage* page);
    // Sets the protection page's values and shown parts from the inputs; its widgets (and so the focus and the
    // text being typed) stay.
    void updateProtectionPage();

    // A panel another screen owns, made once per visit of its page and moved into each rebuild of it, so new
    // inputs never reset what the user has typed or opened there.
    QWidget* keptPanel(QPointer<QWidget>& kept, const std::function<QWidget*()>& factory,
                       const std::string& placeholderText, QWidget* parent);

    Inputs inputs_;
    Panels panels_;
    std::optional<SettingsDetailDestination> selectedDetail_;
    // The page the stack shows now (none: the index), and the panels on it.
    std::optional<SettingsDetailDestination> builtDetail_;
    std::string builtLanguage_;
    QPointer<QWidget> continuityPanel_;
    QPointer<QWidget> referralPanel_;
    bool didOpenRequestedSurface_ = false;
    QStackedWidget* stack_ = nullptr;

    // The protection page's long-lived parts while it is the page shown.
    struct ProtectionPage {
        QPointer<QWidget> page;
        SettingsToggleRow* autoConnect = nullptr;
        std::vector<QWidget*> lockedRows;
        SettingsToggleRow* restrictedNetworkBoost = nullptr;
        // Why the boost cannot be turned on in this build; absent where an engine runs its lane.
        QLabel* restrictedNetworkUnavailable = nullptr;
        SettingsToggleRow* trustedWiFi = nullptr;
        QWidget* status = nullptr;
        QLabel* statusText = nullptr;
        QWidget* editorCard = nullptr;
        TrustedWiFiEditor* editor = nullptr;
    };
    ProtectionPage protection_;
};

} // namespace korvel
