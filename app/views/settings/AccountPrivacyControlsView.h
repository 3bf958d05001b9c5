#pragma once

#include "app/copy/AccountPrivacyCopy.h"
#include "platform/ui/Color.h"
#include "platform/url/URL.h"
#include "shared/credentials/AccountDeletionAppStoreRefundAction.h"
#include "shared/credentials/AccountDeletionState.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// What the privacy controls show for one set of inputs; the widget only draws it.
struct AccountPrivacyControlsPresentation {
    enum class StatusTone { secondary, success, attention, failure };

    struct DeleteButton {
        std::optional<std::string> symbol; // none while a deletion or cleanup runs
        std::optional<std::string> title;  // none while a deletion or cleanup runs
        bool showsProgress = false;
        bool isEnabled = false;
        bool operator==(const DeleteButton&) const = default;
    };
    struct StatusLine {
        std::string symbol;
        std::string text;
        StatusTone tone = StatusTone::secondary;
        bool operator==(const StatusLine&) const = default;
    };

    DeleteButton deleteButton;
    std::optional<StatusLine> statusLine;
    // The refund group: shown only for an action that passes isValid().
    bool showsRefundGroup = false;
    std::vector<std::string> refundReferenceLines;

    static AccountPrivacyControlsPresentation make(AccountDeletionState state,
                                                   const std::optional<AccountDeletionAppStoreRefundAction>& refund,
                                                   bool canDeleteAccount, const AccountPrivacyCopy& copy);
    static platform::Color color(StatusTone tone);
};

// The settings section for the account's privacy: the privacy policy, subscription management, the deletion
// button with its status line and, after a deletion, the refund request. It holds no state of its own.
class AccountPrivacyControlsView : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        platform::URL privacyPolicyURL;
        AccountDeletionState accountDeletionState = AccountDeletionState::idle;
        std::optional<AccountDeletionAppStoreRefundAction> appStoreRefundAction;
        bool canDeleteAccount = false;
        std::function<void()> deleteAccountAction;
        std::function<void()> completeRefundAction;
        // Apple's subscription management is offered only for a purchase made there.
        bool purchasedThroughAppStore = false;
    };

    // Colours of the section's notes and of success.
    static constexpr platform::Color noteColor = platform::Color::sRGB255(82, 106, 101);
    static constexpr platform::Color successColor = platform::Color::sRGB255(19, 110, 103);

    explicit AccountPrivacyControlsView(Inputs inputs, QWidget* parent = nullptr);

    const Inputs& inputs() const { return inputs_; }
    const AccountPrivacyControlsPresentation& presentation() const { return presentation_; }

    // The privacy policy for the interface language: <website root><zh|en|ja>/privacy.
    static platform::URL localizedPrivacyPolicyURL();
    // The same for a given language identifier ("zh-Hans", "en", "ja"; anything else gives "en").
    static platform::URL privacyPolicyURL(std::string_view languageIdentifier);
    // The platform's subscription management page.
    static platform::URL subscriptionManagementURL();

private:
    Inputs inputs_;
    AccountPrivacyControlsPresentation presentation_;
};

} // namespace korvel
