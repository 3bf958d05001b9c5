#include "app/store/KorvelVPNStore.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/api/AccountCreationResponse.h"
#include "shared/credentials/CredentialItemList.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/PreferenceList.h"

namespace korvel {

// What the creation and the deletion ask of the account beyond its credentials (AccountCredentials) and its state
// (AccountState): the created account's adoption and the local data.

Task<void> KorvelVPNStore::adoptCreatedAccount(AccountCreationResponse response, CommercialOperationLease lease)
{
    return accountState_.adoptCreatedAccount(std::move(response), lease);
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

} // namespace korvel
