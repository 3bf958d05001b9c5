#pragma once

#include "app/views/settings/SettingsBackend.h"
#include "app/views/sheets/PremiumConfirmationSheetModel.h"
#include "platform/concurrency/TaskHandle.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvel {

struct AppCopy;
struct AccountPrivacyCopy;

// The settings screen's state and the work behind its controls: the editing gate, the delayed hand-over of
// changed protection preferences to the controller (one call per burst, a re-pass for changes made meanwhile,
// rollback when the controller refuses), the trusted names and the account-deletion tasks. The widget draws it
// and forwards events. Main thread.
class SettingsModel {
public:
    static constexpr Duration preferenceSyncDelay = std::chrono::milliseconds(250);

    explicit SettingsModel(std::shared_ptr<SettingsBackend> backend);
    ~SettingsModel();
    SettingsModel(const SettingsModel&) = delete;
    SettingsModel& operator=(const SettingsModel&) = delete;

    SettingsBackend& backend() const { return *backend_; }

    // The three stored switches. Setting one writes the preference and, when the value changed, schedules a sync
    // (only the restricted-network boost asks for a runtime reconnect).
    bool autoConnect() const;
    bool restrictedNetworkBoost() const;
    bool trustedWiFi() const;
    void setAutoConnect(bool on);
    void setRestrictedNetworkBoost(bool on);
    void setTrustedWiFi(bool on);

    const std::string& trustedWiFiNamesStorage() const { return trustedWiFiNamesStorage_; }
    std::vector<std::string> trustedWiFiNames() const;
    const std::string& trustedWiFiDraft() const { return trustedWiFiDraft_; }
    void setTrustedWiFiDraft(std::string draft) { trustedWiFiDraft_ = std::move(draft); }
    void addTrustedWiFiName();
    void removeTrustedWiFiName(const std::string& name);

    // True only while no account operation holds the tunnel or is under way.
    bool canEditProtectionSettings() const;
    // Whether a deletion may be started now.
    bool canDeleteAccount() const;
    ProtectionSettingsSnapshot currentProtectionSettings() const;
    const ProtectionSettingsSnapshot& lastAppliedProtectionSettings() const { return lastAppliedProtectionSettings_; }
    const ProtectionSettingsStatus& protectionSettingsStatus() const { return protectionSettingsStatus_; }
    std::uint64_t preferenceSyncGeneration() const { return preferenceSyncGeneration_; }
    bool pendingRuntimeReconnect() const { return pendingRuntimeReconnect_; }
    bool isRollingBackProtectionSettings() const { return isRollingBackProtectionSettings_; }
    bool hasPreferenceSyncTask() const { return preferenceSyncTask_.isValid(); }
    bool showingDeleteAccountConfirmation() const { return showingDeleteAccountConfirmation_; }
    void setShowingDeleteAccountConfirmation(bool showing);

    void scheduleProtectionPreferenceSync(bool reconnectRuntime);
    void restoreProtectionSettings(const ProtectionSettingsSnapshot& snapshot);
    // The screen is shown: the stored names again, and what the controller took is what is stored now.
    void reloadProtectionSettingsOnAppear();
    // The delete-account button: the retry of an unfinished deletion, else the confirmation sheet.
    void requestAccountDeletion();
    void completeRefundAction();
    Task<void> performAccountDeletionRetry();
    Task<void> performRefundActionCompletion();
    // What the deletion confirmation sheet shows; confirming deletes the account and fails when the store
    // reports the deletion failed.
    PremiumConfirmationSheetInputs deleteAccountConfirmationInputs(const AccountPrivacyCopy& copy);

    // Called after every change the screen shows.
    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

private:
    Task<void> runProtectionPreferenceSync(std::uint64_t serial, CancellationToken token);
    void handleBackendChange();
    void handleAccountLifecycleTunnelOwnerChange(std::optional<AccountLifecycleTunnelOwner> owner);
    void writePreference(const char* key, bool on, bool reconnectRuntime);
    void storeTrustedWiFiNames(const std::string& storage);
    void spawnDetached(std::function<Task<void>()> work);
    void changed();

    std::shared_ptr<SettingsBackend> backend_;
    std::string trustedWiFiNamesStorage_;
    std::string trustedWiFiDraft_;
    TaskHandle preferenceSyncTask_;
    // Tells the running sync task apart from one started after it was abandoned.
    std::uint64_t preferenceSyncTaskSerial_ = 0;
    std::uint64_t preferenceSyncGeneration_ = 0;
    bool pendingRuntimeReconnect_ = false;
    bool isRollingBackProtectionSettings_ = false;
    ProtectionSettingsSnapshot lastAppliedProtectionSettings_;
    ProtectionSettingsStatus protectionSettingsStatus_;
    bool showingDeleteAccountConfirmation_ = false;
    std::optional<AccountLifecycleTunnelOwner> lastSeenTunnelOwner_;
    std::function<void()> onChange_;
    QMetaObject::Connection backendConnection_;
    // Tasks check this after each suspension: the screen may have gone while they waited.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    TaskScope tasks_;
};

// The line the protection page shows for a status; none while idle.
std::optional<std::string> protectionStatusMessage(const ProtectionSettingsStatus& status, const AppCopy& copy);

} // namespace korvel
