#pragma once

#include "app/store/KorvelVPNStore.h"

#include <utility>

namespace korvel {

// The store's published state made writable, and its secrets (the tokens) reachable,
// for the tests that must arrange a state no command of the store reaches directly (a screen's state, a busy
// flag mid-operation, credentials of another machine). Everything else goes through the store's commands.
class KorvelVPNStoreTestAccess {
public:
    explicit KorvelVPNStoreTestAccess(KorvelVPNStore& store) : s_(store) {}

    auto& accountId() { return AccountCredentials::writable(s_.credentials_.accountId); }
    auto& accountAccessToken() { return s_.credentials_.accountAccessToken_; }
    auto& deviceId() { return AccountCredentials::writable(s_.credentials_.deviceId); }
    auto& sessionToken() { return s_.credentials_.sessionToken_; }
    auto& isAccountSetupDeferred() { return AccountValues::writable(s_.accountValues_.isAccountSetupDeferred); }
    auto& accountDeletionState() { return AccountValues::writable(s_.accountValues_.deletionState); }

    // The steps of the store's commands and the state they keep, each called as the store would.
    // The credentials' own steps: their commit and application, the created account's commit (AccountCommitStore).
    AccountCredentials& credentials() { return s_.credentials_; }
    // The account's values of a part test, which builds them without a store.
    template <class T> static Published<T>& writable(AccountValues::ReadOnly<T>& member)
    {
        return AccountValues::writable(member);
    }
    static bool& clientBootstrapMetadataResolved(AccountValues& values)
    {
        return values.clientBootstrapMetadataResolved_;
    }
    static PersistedCredentialSnapshot credentials(const KorvelVPNStore& store)
    {
        return store.credentials_.snapshot();
    }

private:
    KorvelVPNStore& s_;
};

inline KorvelVPNStoreTestAccess testAccess(KorvelVPNStore& store)
{
    return KorvelVPNStoreTestAccess(store);
}

// The credentials as the store would commit them, tokens included; outside the store only the controller's
// session source reads them.
inline PersistedCredentialSnapshot credentialsOf(const KorvelVPNStore& store)
{
    return KorvelVPNStoreTestAccess::credentials(store);
}

} // namespace korvel
