/*
 * Holds the data-use acceptance as a published flag backed by the preferences, and wipes what is
 * kept locally of the account. Callers ask for the acceptance before going on and get the reason
 * shown when it is missing.
 */
#include "app/store/LocalAccountData.h"

#include "app/copy/AppCopy.h"
#include "app/store/Notices.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/credentials/CredentialItemList.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/PreferenceList.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace korvel {

// The flag is declared first and so initialised first, while `defaults` still holds the
// preferences; the pointer is moved into its member only afterwards.
LocalAccountData::LocalAccountData(ObservableObject& publisher, Notices& notices,
                                   std::shared_ptr<platform::UserDefaults> defaults,
                                   std::shared_ptr<const KorvelCredentialStore> credentialStore)
    : hasAcceptedDataUseDisclosure(&publisher, "hasAcceptedDataUseDisclosure",
                                   !isDataUseDisclosureForced() &&
                                       defaults->boolValue(preferences::dataUseDisclosureAccepted.key)),
      notices_(notices), defaults_(std::move(defaults)), credentialStore_(std::move(credentialStore))
{
}

bool LocalAccountData::isDataUseDisclosureForced()
{
    const char* value = std::getenv(forceDataUseDisclosureVariable);
    // Only the exact text counts: "true" or "01" does not force the disclosure.
    return value && std::strcmp(value, "1") == 0;
}

void LocalAccountData::acceptDataUseDisclosure()
{
    hasAcceptedDataUseDisclosure = true;
    defaults_->set(preferences::dataUseDisclosureAccepted.key, true);
    notices_.showMessage(std::string(AppCopy::current().dataUseAccepted));
}

bool LocalAccountData::requireDataUseDisclosure()
{
    if (hasAcceptedDataUseDisclosure.get())
        return true;
    notices_.showMessage(std::string(AppCopy::current().dataUseNeedsAcceptance));
    return false;
}

// A failing step does not stop the others, so as much as possible is removed. A deletion that
// threw makes the result false even if the read-back finds nothing, and a read that fails counts
// as not clean.
bool LocalAccountData::erase()
{
    bool removed = true;
    try {
        credentialStore_->deleteItem(credentialitems::trustedWiFiNames.name);
    } catch (...) {
        removed = false;
    }
    bool clean = preferences::removeAccountPreferences(*defaults_);
    hasAcceptedDataUseDisclosure = false;

    try {
        if (credentialStore_->readString(credentialitems::trustedWiFiNames.name))
            clean = false;
    } catch (...) {
        clean = false;
    }
    return removed && clean;
}

} // namespace korvel
