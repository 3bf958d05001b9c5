#pragma once

#include "app/vpn/DedicatedIPCredentialLifecycle.h"
#include "platform/keychain/Keychain.h"
#include "shared/credentials/DedicatedIPCredentialStore.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "tests/testsupport/FakeDedicatedIPCredentialAPI.h"

#include <memory>

namespace korvel::test {

// The dedicated-IP credentials a store test hands to makeStore(): their items in the process's keychain under
// their own service, and the scripted credential service in `api`.
struct StoreDedicatedIPLifecycle {
    KorvelCredentialStore credentials{DedicatedIPCredentialStore::service,
                                      platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly};
    DedicatedIPCredentialStore items{credentials};
    std::shared_ptr<FakeDedicatedIPCredentialAPI> api = std::make_shared<FakeDedicatedIPCredentialAPI>();
    std::shared_ptr<DedicatedIPCredentialLifecycle> lifecycle =
        std::make_shared<DedicatedIPCredentialLifecycle>(api, items);
};

} // namespace korvel::test
