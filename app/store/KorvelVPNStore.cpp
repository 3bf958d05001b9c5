#include "app/store/KorvelVPNStore.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/PreferenceList.h"

#include "app/copy/AppCopy.h"
#include "app/store/ClientVersion.h"
#include "app/vpn/DedicatedIPCredentialLifecycle.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/api/APIClient.h"

#include <cstdlib>
#include <cstring>

namespace korvel {

namespace {

bool isPresent(const std::optional<std::string>& text)
{
    return text && !text->empty();
}

SupportRequestIdempotencyJournalStorage supportJournals(std::shared_ptr<const KorvelCredentialStore> store)
{
    return SupportRequestIdempotencyJournalStorage{
        [store](const std::string& key) { return store->readString(key); },
        [store](const std::string& value, const std::string& key) { store->writeString(value, key); },
        [store](const std::string& key) { store->deleteItem(key); },
    };
}

} // namespace

KorvelVPNStore::KorvelVPNStore(std::shared_ptr<APIClient> api, std::shared_ptr<platform::UserDefaults> defaults,
                               std::shared_ptr<const KorvelCredentialStore> credentialStore,
                               std::shared_ptr<DedicatedIPCredentialLifecycle> dedicatedIPCredentialLifecycle)
    : support_(*this, *this, api, supportJournals(credentialStore)), diagnostics_(*this, *this, api),
      catalogue_(*this, *this, api),
      exits_(*this, *this, *this, api, defaults,
             dedicatedIPCredentialLifecycle ? std::move(dedicatedIPCredentialLifecycle)
                                            : std::make_shared<DedicatedIPCredentialLifecycle>(api)),
      deletion_(*this, *this, api, AccountDeletionRefundActionStorage::credentialStore(*credentialStore)),
      creation_(*this, api, platformName, deviceName), accountSwitch_(*this, *this, api, platformName, deviceName),
      api_(std::move(api)), defaults_(std::move(defaults)), credentialStore_(std::move(credentialStore)),
      credentialBundlePersistence_(*credentialStore_), coordinator_(CommercialOperationCoordinator::shared())
{
    hasAcceptedDataUseDisclosure =
        isDataUseDisclosureForced() ? false : defaults_->boolValue(preferences::dataUseDisclosureAccepted.key);
}

KorvelVPNStore::~KorvelVPNStore() = default;

bool KorvelVPNStore::isAccountChanging() const
{
    if (accountDeletionJournal_)
        return true;
    const AccountDeletionState deletion = accountDeletionState.get();
    if (deletion == AccountDeletionState::deleting || deletion == AccountDeletionState::cleaning)
        return true;
    if (isAccountRestoreInFlight.get())
        return true;
    if (accountSwitchJournal_)
        return true;
    return accountSwitchTunnelResetRequired_;
}

void KorvelVPNStore::showMessage(std::string text)
{
    message = std::move(text);
}

DiagnosticsSnapshot KorvelVPNStore::diagnosticsSnapshot() const
{
    return DiagnosticsSnapshot{accountId.get(),
                               deviceId.get(),
                               selectedRegion.get(),
                               entitlement.get(),
                               "",
                               currentClientVersion().value_or("unknown"),
                               std::nullopt};
}

bool KorvelVPNStore::isDataUseDisclosureForced()
{
    const char* value = std::getenv(forceDataUseDisclosureVariable);
    return value && std::strcmp(value, "1") == 0;
}

// ---- Computed state ----

bool KorvelVPNStore::isConnectionActionBlocked() const
{
    if (isLoading.get() || isAccountRestoreInFlight.get())
        return true;
    auto deletion = accountDeletionState.get();
    if (deletion == AccountDeletionState::deleting || deletion == AccountDeletionState::cleaning)
        return true;
    if (requiresAccountSwitchResolution() || hasPendingAccountDeletion())
        return true;
    if (!isPresent(accountId.get()) || !isPresent(deviceId.get()) || !isPresent(sessionToken.get()))
        return true;
    if (!catalogue_.hasConnectableRegion())
        return true;
    const auto& release = clientRelease.get();
    if (release && release->updateRequired)
        return true;
    if (release && !release->runtimeConnectionReady())
        return true;
    return false;
}

bool KorvelVPNStore::mayRecoverCatalogueAlone() const
{
    auto deletion = accountDeletionState.get();
    if (isLoading.get() || isAccountSetupDeferred.get() || isAccountRestoreInFlight.get() ||
        deletion == AccountDeletionState::deleting || deletion == AccountDeletionState::cleaning ||
        requiresAccountSwitchResolution() || hasPendingAccountDeletion()) {
        return false;
    }
    if (!isPresent(accountId.get()) || !isPresent(deviceId.get()) || !isPresent(sessionToken.get()))
        return false;
    return !(clientRelease.get() && clientRelease.get()->updateRequired);
}

bool KorvelVPNStore::mayRefreshCatalogue() const
{
    if (isLoading.get() || isAccountSetupDeferred.get())
        return false;
    return isPresent(accountId.get()) && isPresent(deviceId.get()) && isPresent(sessionToken.get());
}

bool KorvelVPNStore::requiresAccountSwitchResolution() const
{
    return accountSwitchJournal_.has_value() || accountSwitchTunnelResetRequired_;
}

bool KorvelVPNStore::hasPendingAccountDeletion() const
{
    return accountDeletionJournal_.has_value();
}

std::optional<std::string> KorvelVPNStore::clientVersion() const
{
    return currentClientVersion();
}

bool KorvelVPNStore::hasDeviceSession() const
{
    return deviceId.get() && sessionToken.get();
}

std::optional<AccountAccessContext> KorvelVPNStore::accountAccessContext() const
{
    if (!accountId.get())
        return std::nullopt;
    return AccountAccessContext{*accountId.get(), deviceId.get(), sessionToken.get(), accountAccessToken.get()};
}

bool KorvelVPNStore::exitAllowsRegion(VPNRegionCode region) const
{
    return exits_.allowsRegion(region);
}

void KorvelVPNStore::applyEntitlement(const Entitlement& value)
{
    if (!accountId.get() || *accountId.get() != value.accountId)
        return;
    entitlement = value;
}

// ---- Disclosures ----

void KorvelVPNStore::acceptDataUseDisclosure()
{
    hasAcceptedDataUseDisclosure = true;
    defaults_->set(preferences::dataUseDisclosureAccepted.key, true);
    message = std::string(AppCopy::current().dataUseAccepted);
}

bool KorvelVPNStore::requireDataUseDisclosure()
{
    if (hasAcceptedDataUseDisclosure.get())
        return true;
    message = std::string(AppCopy::current().dataUseNeedsAcceptance);
    return false;
}

// ---- Binding and device session ----

std::optional<DeviceSessionContext> KorvelVPNStore::deviceSessionContext() const
{
    if (!accountId.get() || !deviceId.get() || !sessionToken.get())
        return std::nullopt;
    return DeviceSessionContext{*accountId.get(), *deviceId.get(), *sessionToken.get()};
}

AccountStateRefreshBinding KorvelVPNStore::accountStateRefreshBinding() const
{
    return AccountStateRefreshBinding{credentialGeneration_,    accountId.get(), appStoreAccountToken.get(),
                                      accountAccessToken.get(), deviceId.get(),  sessionToken.get()};
}

std::optional<CommercialAccountBinding> KorvelVPNStore::currentCommercialBinding() const
{
    return CommercialAccountBinding::make(accountId.get(), appStoreAccountToken.get());
}

} // namespace korvel
