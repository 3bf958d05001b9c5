#include "app/store/KorvelVPNStore.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/api/AccountCreationResponse.h"
#include "shared/credentials/CredentialItemList.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/PreferenceList.h"

namespace korvel {

// What the creation and the deletion ask of the account beyond its credentials (AccountCredentials) and its state
// (AccountState): the other parts' steps and the local data.

Task<void> KorvelVPNStore::adoptCreatedAccount(AccountCreationResponse response, CommercialOperationLease lease)
{
    return accountState_.adoptCreatedAccount(std::move(response), lease);
}

// ---- What the deletion asks of the account ----

bool KorvelVPNStore::isAccountSwitchUnsettled() const
{
    return accountSwitch_.isUnsettled();
}

Task<void> KorvelVPNStore::settleOwnDeviceReservation()
{
    auto settling = accountSwitch_.settleOwnDeviceReservation();
    co_await settling;
}

bool KorvelVPNStore::isSupportWriting() const
{
    return support_.isWriting();
}

bool KorvelVPNStore::purgeSupportJournals()
{
    return support_.purgeJournals();
}

void KorvelVPNStore::showContinuityMessage(std::string text)
{
    accountSwitch_.showContinuityMessage(std::move(text));
}

// ---- Local data ----

bool KorvelVPNStore::eraseLocalAccountData()
{
    bool removed = true;
    try {
        credentialStore_->deleteItem(credentialitems::trustedWiFiNames.name);
    } catch (...) {
        removed = false;
    }
    bool clean = preferences::removeAccountPreferences(*defaults_);
    hasAcceptedDataUseDisclosure = false;
    exits_.forgetPrivacyDisclosure();

    try {
        if (credentialStore_->readString(credentialitems::trustedWiFiNames.name))
            clean = false;
    } catch (...) {
        clean = false;
    }
    return removed && clean;
}

Task<bool> KorvelVPNStore::removeDedicatedIPCredentials(std::string deletedAccountId)
{
    auto removal = exits_.removeAccountCredentials(std::move(deletedAccountId));
    co_return co_await removal;
}

} // namespace korvel
