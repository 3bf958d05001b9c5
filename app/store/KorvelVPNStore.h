#pragma once

#include "app/store/AccountCreation.h"
#include "app/store/AccountCredentials.h"
#include "app/store/AccountDeletion.h"
#include "app/store/AccountState.h"
#include "app/store/AccountSwitch.h"
#include "app/store/AccountValues.h"
#include "app/store/DiagnosticsReports.h"
#include "app/store/ExitAddresses.h"
#include "app/store/LocalAccountData.h"
#include "app/store/Notices.h"
#include "app/store/RegionCatalogue.h"
#include "app/store/SupportTickets.h"
#include "platform/concurrency/OneShot.h"
#include "platform/concurrency/Task.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/observable/ObservableObject.h"
#include "platform/types/UUID.h"
#include "shared/api/AccountAccessContext.h"
#include "shared/credentials/AccountCommit.h"
#include "shared/credentials/AccountRecoveryKit.h"
#include "shared/models/AccountServiceStatus.h"
#include "shared/models/ClientRelease.h"
#include "shared/models/CustomerExperience.h"
#include "shared/models/Entitlement.h"
#include "shared/models/ServicePlatform.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

class APIClient;
class DedicatedIPCredentialLifecycle;
enum class AppLanguage;
enum class LocaleCode;
struct AccountCreationResponse;
namespace platform {
class UserDefaults;
}

// The application's one observable store: this computer's account credentials, the entitlement and service
// status, the region catalogue and the selected exit, the dedicated-IP and private-IP state, the disclosures
// and the texts the interface shows. Main thread only. Its operations never throw to their callers: what they
// learn ends in the published state. Long operations interleave at their awaits; results that arrive after
// the credentials changed (AccountStateRefreshBinding) or after the operation lost its lease are dropped.
//
// A façade over parts that own their state (SupportTickets, DiagnosticsReports, RegionCatalogue, ExitAddresses,
// AccountDeletion, AccountCreation, AccountSwitch). Contracts:
// - A part publishes under the store's property names through the store's publisher, whose changes the store
//   relays as its own; the store shows that state as read-only references, and screens reach the part's commands
//   through its accessor.
// - A part takes the rooms it reads and asks in its constructor (the credentials, the account's values, the other
//   parts it needs, the message lines through Notices) and its leases from the shared coordinator
//   (CommercialLeases); what it must have a room above it do (the account's runs, the exits' check of a new
//   catalogue) it is handed as function values. It never includes this header and is no friend of the store.
// - An account change makes every part forget the account's state; deletion and switch purge the part's journals.
// - The credentials (AccountCredentials) are the bundle's only writer: a change is built as the next generation,
//   refused when it breaks the bundle's rules or skips a generation, written and read back, and only then applied.
//   The store says what each part forgets around an application (CredentialApplication).
// - A refresh takes the refresh binding (the credential generation and the five credential strings) before its
//   first request and publishes nothing once it differs; an operation under a lease checks the binding, then the
//   lease, after each await.
class KorvelVPNStore : public ObservableObject {
    Q_OBJECT
    // The one account operation at a time, shared with the parts that run such operations.
    CommercialOperationCoordinator& coordinator_;
    // What the parts publish through; the store relays its changes as its own.
    ObservableObject publisher_;
    // The message line and the start-up's error line, written by the store and its parts.
    Notices notices_;
    // This computer's account credentials and their bundle.
    AccountCredentials credentials_;
    // The account's published values, below the parts that read them back.
    AccountValues accountValues_;
    // The data-use acceptance and the rest of what this computer keeps of the account.
    LocalAccountData localData_;
    // The parts, built before the published state that shows theirs.
    SupportTickets support_;
    DiagnosticsReports diagnostics_;
    ExitAddresses exits_;
    RegionCatalogue catalogue_;
    AccountSwitch accountSwitch_;
    AccountDeletion deletion_;
    AccountCreation creation_;
    // The runs that load the account's values: its start-up and its refreshes.
    AccountState accountState_;

public:
    static constexpr const char* forceDataUseDisclosureVariable = LocalAccountData::forceDataUseDisclosureVariable;
    // What the service knows this client and this device as.
    static constexpr const char* platformName = servicePlatform;
    static constexpr const char* deviceName = "Linux";

    // Built once at start-up by the runtime: the shared API client, the standard preferences and the shared
    // credential store; without a dedicated-IP lifecycle the store makes one over the API client and the
    // shared dedicated-IP credential store. Construction reads the two disclosure preferences and the
    // environment and touches nothing else.
    KorvelVPNStore(std::shared_ptr<APIClient> api, std::shared_ptr<platform::UserDefaults> defaults,
                   std::shared_ptr<const KorvelCredentialStore> credentialStore,
                   std::shared_ptr<DedicatedIPCredentialLifecycle> dedicatedIPCredentialLifecycle = nullptr);
    ~KorvelVPNStore() override;

    // ---- Published state ----
    // Everyone reads it; only its rooms write it (tests through KorvelVPNStoreTestAccess).
    // The credentials' (see AccountCredentials).
    const AccountCredentials::ReadOnly<std::optional<std::string>>& accountId = credentials_.accountId;
    const AccountCredentials::ReadOnly<std::optional<std::string>>& deviceId = credentials_.deviceId;
    // The account's values (see AccountValues).
    const AccountValues::ReadOnly<std::optional<Entitlement>>& entitlement = accountValues_.entitlement;
    const AccountValues::ReadOnly<std::optional<AccountServiceStatus>>& serviceStatus = accountValues_.serviceStatus;
    const AccountValues::ReadOnly<std::optional<ClientRelease>>& clientRelease = accountValues_.clientRelease;
    const AccountValues::ReadOnly<std::optional<CustomerExperience>>& clientExperience =
        accountValues_.clientExperience;
    // The catalogue part's (see RegionCatalogue).
    const RegionCatalogue::ReadOnly<std::vector<VPNRegion>>& regions = catalogue_.regions;
    const RegionCatalogue::ReadOnly<VPNRegion>& selectedRegion = catalogue_.selectedRegion;
    const RegionCatalogue::ReadOnly<RegionCatalogState>& regionCatalogState = catalogue_.state;
    const RegionCatalogue::ReadOnly<bool>& isRegionCatalogRefreshing = catalogue_.isRefreshing;
    // The exit addresses' (see ExitAddresses).
    const ExitAddresses::ReadOnly<std::optional<DedicatedIPStatus>>& dedicatedIPStatus = exits_.dedicatedIPStatus;
    const ExitAddresses::ReadOnly<std::optional<PrivateIPStatus>>& privateIPStatus = exits_.privateIPStatus;
    const ExitAddresses::ReadOnly<bool>& isPrivateIPLoading = exits_.isPrivateIPLoading;
    const ExitAddresses::ReadOnly<std::optional<PrivateIPOperationNotice>>& privateIPNotice = exits_.privateIPNotice;
    const ExitAddresses::ReadOnly<DedicatedIPEgressMode>& selectedEgressMode = exits_.selectedEgressMode;
    const ExitAddresses::ReadOnly<bool>& isDedicatedIPLoading = exits_.isDedicatedIPLoading;
    const ExitAddresses::ReadOnly<std::optional<DedicatedIPOperationNotice>>& dedicatedIPNotice =
        exits_.dedicatedIPNotice;
    const ExitAddresses::ReadOnly<bool>& hasAcceptedDedicatedIPPrivacyDisclosure =
        exits_.hasAcceptedDedicatedIPPrivacyDisclosure;
    const LocalAccountData::ReadOnly<bool>& hasAcceptedDataUseDisclosure = localData_.hasAcceptedDataUseDisclosure;
    const AccountValues::ReadOnly<bool>& isLoading = accountValues_.isLoading;
    // The notices' (see Notices).
    const Notices::ReadOnly<std::optional<std::string>>& message = notices_.message;
    const Notices::ReadOnly<std::optional<std::string>>& bootstrapErrorMessage = notices_.bootstrapErrorMessage;
    const AccountValues::ReadOnly<bool>& isAccountSetupDeferred = accountValues_.isAccountSetupDeferred;
    const DiagnosticsReports::ReadOnly<std::optional<std::string>>& diagnosticsMessage = diagnostics_.message;
    // The deletion part's (see AccountDeletion).
    const AccountValues::ReadOnly<AccountDeletionState>& accountDeletionState = accountValues_.deletionState;
    const AccountDeletion::ReadOnly<std::optional<AccountDeletionAppStoreRefundAction>>& accountDeletionRefundAction =
        deletion_.refundAction;
    // The sign-in's and the switch's (see AccountSwitch).
    const AccountValues::ReadOnly<bool>& isAccountRestoreInFlight = accountValues_.isAccountRestoreInFlight;
    const AccountSwitch::ReadOnly<bool>& isAccountSwitchFinishing = accountSwitch_.isAccountSwitchFinishing;
    const AccountSwitch::ReadOnly<std::optional<std::string>>& accountContinuityMessage =
        accountSwitch_.accountContinuityMessage;
    // The support part's (see SupportTickets).
    const SupportTickets::ReadOnly<bool>& isSupportTicketSubmitting = support_.isSubmitting;
    const SupportTickets::ReadOnly<std::optional<std::string>>& supportTicketMessage = support_.ticketMessage;
    const SupportTickets::ReadOnly<std::vector<CustomerSupportTicket>>& supportTickets = support_.tickets;
    const SupportTickets::ReadOnly<bool>& isSupportTicketsLoading = support_.isLoading;
    const SupportTickets::ReadOnly<bool>& isSupportReplySubmitting = support_.isReplySubmitting;
    const SupportTickets::ReadOnly<std::optional<std::string>>& supportThreadMessage = support_.threadMessage;

    // A new account's kit (its account ID and recovery key) until the person confirms it is saved; a change is
    // published as "pendingRecoveryKit". The bundle keeps the kit pending till then, and a restore shows it again.
    const std::optional<AccountRecoveryKit>& pendingRecoveryKit() const
    {
        return accountValues_.pendingRecoveryKit.get();
    }

    // ---- Computed state ----
    // The store holds a device ID and a session token (an empty text counts as present).
    bool hasDeviceSession() const;
    // True when no connect may start now.
    bool isConnectionActionBlocked() const;
    bool requiresAccountSwitchResolution() const;
    bool hasPendingAccountDeletion() const;
    std::optional<AccountAccessContext> accountAccessContext() const { return credentials_.accessContext(); }

    // ---- Disclosures ----
    void acceptDataUseDisclosure() { localData_.acceptDataUseDisclosure(); }
    // True when the data-use disclosure was accepted; otherwise says why in `message`.
    bool requireDataUseDisclosure() { return localData_.requireDataUseDisclosure(); }

    // ---- The recovery kit ----
    // Records that the user saved the pending recovery kit; false (with a message, kit kept) when refused.
    Task<bool> confirmRecoveryKitSaved() { return accountState_.confirmRecoveryKitSaved(); }

    // ---- Bootstrap ----
    // The start-up: restore, first decision, account establishment and the account's state under the
    // bootstrap lease. Never throws; a call while one runs joins it. It stops while a switch or a deletion is
    // unfinished; a rate limit defers the account; a rejected stored device session gets one recovery; every
    // failure ends in a deferral or the setup text, and every run with isLoading false. While credentials that could
    // not be read stand set aside, no start-up makes a new account in their place but the one the person asked for.
    Task<void> bootstrap() { return accountState_.bootstrap(); }
    // The person's "Retry account setup": the start-up, which may make a new account after a set-aside.
    Task<void> retryAccountSetup() { return accountState_.retryAccountSetup(); }
    // While true, start-ups run for the person's retry (for a caller that reaches bootstrap() by another way).
    void setAccountSetupRequested(bool requested) { accountState_.setAccountSetupRequested(requested); }

    // ---- Refreshes ----
    Task<void> refreshAccountState() { return accountState_.refreshAccountState(); }
    Task<void> refreshServiceStatus() { return accountState_.refreshServiceStatus(); }
    Task<void> refreshClientExperience() { return accountState_.refreshClientExperience(); }

    // ---- Parts ----
    // The account's support tickets: create, list, open, reply.
    SupportTickets& support() { return support_; }
    // The customer-requested connection report.
    DiagnosticsReports& diagnostics() { return diagnostics_; }
    // The region catalogue and the selected region: refresh, select, the refresh and recovery decisions.
    RegionCatalogue& catalogue() { return catalogue_; }
    // The dedicated and private exit addresses and the egress choice.
    ExitAddresses& exits() { return exits_; }
    const ExitAddresses& exits() const { return exits_; }
    // The account's deletion, its retry and the refund action it leaves.
    AccountDeletion& deletion() { return deletion_; }
    // The sign-in with the recovery kit and the finish of the switch it starts.
    AccountSwitch& accountSwitch() { return accountSwitch_; }

    // ---- The shared API client, for a screen that sends requests of its own (the referral centre) ----
    APIClient& api() const { return *api_; }

private:
    friend class KorvelVPNStoreTestAccess;
    // Hands the controller its session; no screen reads the credentials.
    friend class StoreSessionSource;

    std::shared_ptr<APIClient> api_;
};

} // namespace korvel
