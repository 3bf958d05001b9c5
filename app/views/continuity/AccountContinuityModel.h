#pragma once

#include "app/vpn/NetworkPathObserver.h"
#include "platform/concurrency/Task.h"
#include "shared/credentials/AccountRecoveryKit.h"

#include <QObject>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace korvel {

// The two values of a recovery kit.
enum class RecoveryField { supportCode, recoveryKey };
// The sign-in form's entry fields, for keyboard focus.
enum class LoginField { account, recoveryKey };

// What the account continuity screen reads of the store and the network, and the three store operations it
// starts. Each operation reports its outcome as a flag; the texts that explain it are the store's
// accountContinuityMessage. changed() tells of any change of what it reads. Main thread.
class AccountContinuityBackend : public QObject {
    Q_OBJECT
public:
    virtual std::optional<AccountRecoveryKit> pendingRecoveryKit() const = 0;
    virtual bool isAccountRestoreInFlight() const = 0;
    virtual bool requiresAccountSwitchResolution() const = 0;
    virtual std::optional<std::string> accountContinuityMessage() const = 0;
    virtual KorvelNetworkPathStatus pathStatus() const = 0;
    // The account this machine holds now; none while there is none.
    virtual std::optional<std::string> accountId() const = 0;

    // The texts as typed; the store trims and checks them.
    virtual Task<bool> restoreAccount(std::string supportCode, std::string recoveryKey) = 0;
    virtual Task<bool> confirmRecoveryKitSaved() = 0;
    // True when no switch is left to finish.
    virtual Task<bool> finishAccountSwitch() = 0;

signals:
    void changed();
};

// The screen's own state; it lives as long as the screen's model.
struct AccountContinuityState {
    std::string supportCode;
    std::string recoveryKey;
    bool revealsRecoveryKey = false;
    bool confirmedRecoveryKitSaved = false;
    bool isConfirmingRecoveryKit = false;
    std::optional<RecoveryField> copiedField;
    std::optional<std::string> copiedPrivateValue;
    // Every press of Copy, so a press while the row already says so is told too.
    int copies = 0;
    std::set<RecoveryField> revealedRecoveryFields;
    bool continuityFailed = false;
    bool restoreFailed = false;
    bool isRetryingAccountSwitch = false;
    std::optional<LoginField> focusedLoginField;
    // The store's message as it stood when an attempt of this screen started: an outcome of the attempt
    // before, not of the running one, so it is not shown until that attempt ends.
    std::optional<std::string> supersededMessage;
    int attemptsRunning = 0;
};

// Puts a recovery value on the clipboard marked as a secret ("x-kde-passwordManagerHint" = "secret"), so
// clipboard managers keep no history of it. The model takes it off after copyLifetime or when the window leaves
// the foreground, each only if the clipboard still holds it.
void copySecretToClipboard(const std::string& text);
// Clears the clipboard only while its text is still exactly `text`; text copied elsewhere since stays.
void clearPasteboardIfUnchanged(const std::string& text);

// The actions of the account continuity screen over its state. Tasks it starts hold the model, so they run to
// their end even when the screen goes away (a copied value still leaves the clipboard). Main thread.
class AccountContinuityModel : public QObject, public std::enable_shared_from_this<AccountContinuityModel> {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds copyLifetime{60};

    // Remembers the backend's path status and pending kit as they are now: only later changes run the handlers.
    static std::shared_ptr<AccountContinuityModel> make(std::shared_ptr<AccountContinuityBackend> backend);

    const AccountContinuityState& state() const { return state_; }
    AccountContinuityBackend& backend() const { return *backend_; }

    bool isNetworkUnavailable() const;
    // The sign-in button's rule: nothing in flight, neither entry blank, the network usable.
    bool canSubmitAccountRestore() const;

    // Entries and toggles.
    void setSupportCode(std::string text);
    void setRecoveryKey(std::string text);
    void setConfirmedRecoveryKitSaved(bool on);
    void setFocusedLoginField(std::optional<LoginField> field);
    // Return in the account ID field: the focus moves on; it never submits.
    void submitSupportCode();
    void toggleRecoveryKeyReveal();
    void toggleRevealedRecoveryField(RecoveryField field);

    void copyRecoveryValue(const std::string& text, RecoveryField field);
    void confirmRecoveryKit();
    void submitAccountRestore();
    void retryAccountSwitch();
    void concealRecoveryValues();

    // Called with every change the backend tells of; runs the handlers below when the value really changed.
    void backendChanged();
    void handlePathStatusChange(KorvelNetworkPathStatus status);
    void handlePendingRecoveryKitChange();
    // Another account (after a sign-in, a deletion or a reset): nothing typed for the one before stays.
    void handleAccountChange();
    void handleScenePhaseChange(bool active);

signals:
    void changed();

private:
    explicit AccountContinuityModel(std::shared_ptr<AccountContinuityBackend> backend);

    static Task<void> expireCopiedRecoveryValue(std::shared_ptr<AccountContinuityModel> self, std::string text,
                                                RecoveryField field);
    static Task<void> performRecoveryKitConfirmation(std::shared_ptr<AccountContinuityModel> self);
    static Task<void> performAccountRestore(std::shared_ptr<AccountContinuityModel> self);
    static Task<void> performAccountSwitchRetry(std::shared_ptr<AccountContinuityModel> self);

    void beginAttempt();
    void endAttempt();
    void notify() { emit changed(); }

    std::shared_ptr<AccountContinuityBackend> backend_;
    AccountContinuityState state_;
    KorvelNetworkPathStatus lastPathStatus_;
    std::optional<AccountRecoveryKit> lastKit_;
    std::optional<std::string> lastAccountId_;
};

} // namespace korvel
