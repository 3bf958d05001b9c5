#pragma once

#include "platform/observable/ObservableObject.h"

#include <memory>

namespace korvel {

class KorvelCredentialStore;
class Notices;
namespace platform {
class UserDefaults;
}

// What this computer keeps of the account outside its credentials: the data-use acceptance, the trusted network
// names and the account's preferences. Main thread only.
//
// Contracts:
// - The acceptance is read from the preferences at construction, unless the environment forces the disclosure for
//   this run ("1" exactly in forceDataUseDisclosureVariable); accepting stores it.
// - An erase removes the trusted network names and the account's preferences, withdraws the acceptance and
//   reads back that both are gone.
class LocalAccountData final {
public:
    template <class T> using ReadOnly = ReadOnlyPublished<T, LocalAccountData>;

    static constexpr const char* forceDataUseDisclosureVariable = "KORVEL_FORCE_DATA_USE_DISCLOSURE";

    // Publishes through `publisher`; the notices must outlive the room.
    LocalAccountData(ObservableObject& publisher, Notices& notices, std::shared_ptr<platform::UserDefaults> defaults,
                     std::shared_ptr<const KorvelCredentialStore> credentialStore);
    LocalAccountData(const LocalAccountData&) = delete;
    LocalAccountData& operator=(const LocalAccountData&) = delete;

    ReadOnly<bool> hasAcceptedDataUseDisclosure;

    void acceptDataUseDisclosure();
    // True when the data-use disclosure was accepted; otherwise says why in the message line.
    bool requireDataUseDisclosure();
    // Removes the trusted network names and the account's preferences (preferences::removeAccountPreferences)
    // and verifies it; true when clean.
    bool erase();

private:
    static bool isDataUseDisclosureForced();

    Notices& notices_;
    std::shared_ptr<platform::UserDefaults> defaults_;
    std::shared_ptr<const KorvelCredentialStore> credentialStore_;
};

} // namespace korvel
