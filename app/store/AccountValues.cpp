#include "app/store/AccountValues.h"

#include "app/store/AccountCredentials.h"

namespace korvel {

AccountValues::AccountValues(ObservableObject& publisher, const AccountCredentials& credentials)
    : entitlement(&publisher, "entitlement"), serviceStatus(&publisher, "serviceStatus"),
      clientRelease(&publisher, "clientRelease"), clientExperience(&publisher, "clientExperience"),
      isLoading(&publisher, "isLoading", false), isAccountSetupDeferred(&publisher, "isAccountSetupDeferred", false),
      pendingRecoveryKit(&publisher, "pendingRecoveryKit"),
      isAccountRestoreInFlight(&publisher, "isAccountRestoreInFlight", false),
      deletionState(&publisher, "accountDeletionState", AccountDeletionState::idle), credentials_(credentials)
{
}

bool AccountValues::isAccountChanging() const
{
    if (credentials_.deletionJournal())
        return true;
    const AccountDeletionState deletion = deletionState.get();
    if (deletion == AccountDeletionState::deleting || deletion == AccountDeletionState::cleaning)
        return true;
    if (isAccountRestoreInFlight.get())
        return true;
    if (credentials_.switchJournal())
        return true;
    return credentials_.tunnelResetRequired();
}

bool AccountValues::mayRecoverCatalogueAlone() const
{
    auto deletion = deletionState.get();
    if (isLoading.get() || isAccountSetupDeferred.get() || isAccountRestoreInFlight.get() ||
        deletion == AccountDeletionState::deleting || deletion == AccountDeletionState::cleaning ||
        credentials_.requiresSwitchResolution() || credentials_.deletionJournal()) {
        return false;
    }
    const auto& account = credentials_.accountId.get();
    if (!account || account->empty() || !credentials_.hasCompleteDeviceSession())
        return false;
    return !(clientRelease.get() && clientRelease.get()->updateRequired);
}

bool AccountValues::mayRefreshCatalogue() const
{
    if (isLoading.get() || isAccountSetupDeferred.get())
        return false;
    const auto& account = credentials_.accountId.get();
    return account && !account->empty() && credentials_.hasCompleteDeviceSession();
}

void AccountValues::showCreatedAccount(Entitlement created, AccountRecoveryKit kit)
{
    entitlement = std::move(created);
    pendingRecoveryKit = std::move(kit);
}

} // namespace korvel
