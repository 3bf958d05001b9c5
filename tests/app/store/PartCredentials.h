#pragma once

#include "app/store/AccountCredentials.h"
#include "platform/observable/ObservableObject.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/types/Bytes.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/credentials/PersistedCredentialBundle.h"
#include "tests/testsupport/FakeCredentialStore.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::test {

// "account-1" signed in on "device-1" with its recovery kit confirmed, as the bundle's rules take it.
inline PersistedCredentialSnapshot signedInSnapshot()
{
    PersistedCredentialSnapshot made;
    made.accountId = "account-1";
    made.appStoreAccountToken = "5d0c6a3e-2f4b-4c1d-9e8f-7a6b5c4d3e2f";
    made.accountAccessToken = "access-1";
    made.deviceId = "device-1";
    made.sessionToken = "session-1";
    made.deviceFingerprint = "fingerprint-1";
    made.recoveryKitState = RecoveryKitPersistenceState::confirmed;
    return made;
}

// The same account without a device session (its access token kept).
inline PersistedCredentialSnapshot withoutDeviceSession(PersistedCredentialSnapshot snapshot)
{
    snapshot.deviceId.reset();
    snapshot.sessionToken.reset();
    return snapshot;
}

// This computer's real credentials for a part built without a store, over the process's credential store in
// memory (so one at a time in a process), with leases from a coordinator of their own. Built signed in with
// `snapshot` committed as the first generation, unless it is none.
struct PartCredentials {
    explicit PartCredentials(std::optional<PersistedCredentialSnapshot> snapshot = signedInSnapshot())
    {
        if (snapshot)
            commit(*snapshot);
    }
    PartCredentials(const PartCredentials&) = delete;
    PartCredentials& operator=(const PartCredentials&) = delete;

    // Commits `snapshot` as the next generation and applies it.
    void commit(const PersistedCredentialSnapshot& snapshot)
    {
        auto bundle = credentials.next(snapshot);
        if (!runUntilDone(credentials.commit(bundle, credentials.generation())))
            throw std::logic_error("the credentials refused the test's bundle");
        credentials.apply(bundle);
    }
    // Another generation of the same credentials, as a sign-in elsewhere leaves them: every refresh binding
    // taken before differs from the credentials' now. Nothing is written.
    void changeCredentials() { credentials.apply(credentials.next(credentials.snapshot())); }
    // No account at all (nothing written).
    void signOut() { credentials.apply(credentials.next(PersistedCredentialSnapshot{})); }

    // Notes the bundle's writes from now on.
    void watchWrites() { disk.keychain().clearCalls(); }
    // Each bundle that landed since watchWrites(), in order (a refused write never reaches the keychain).
    std::vector<PersistedCredentialBundle> writtenBundles()
    {
        using Op = platform::MemoryKeychain::Operation;
        std::vector<PersistedCredentialBundle> written;
        for (const auto& call : disk.keychain().calls()) {
            if (call.query.account != PersistedCredentialBundle::storageKey)
                continue;
            const std::optional<Bytes> data = call.operation == Op::add                      ? call.data
                                              : call.operation == Op::update && call.changes ? call.changes->data
                                                                                             : std::nullopt;
            if (!data)
                continue;
            const auto bundle = decodeCredentialBundle(stringFromBytes(*data));
            if (!bundle)
                throw std::logic_error("an undecodable bundle was written");
            // A first write tries an update before its add: one bundle, twice in the log.
            if (written.empty() || written.back() != *bundle)
                written.push_back(*bundle);
        }
        return written;
    }
    // The stored bundle is exactly what the credentials hold: their generation, snapshot and journals.
    bool storedMatchesApplied() const
    {
        const auto stored = disk.storedBundle();
        return stored && stored->generation == credentials.generation() && stored->snapshot == credentials.snapshot() &&
               stored->accountSwitchJournal == credentials.switchJournal() &&
               stored->accountDeletionJournal == credentials.deletionJournal() &&
               stored->pendingAccountCreation == credentials.pendingAccountCreation();
    }

    credtest::FakeCredentialStore disk;
    ObservableObject board;
    CommercialOperationCoordinator coordinator;
    AccountCredentials credentials{board, coordinator, disk.defaults(), disk.credentialStore()};
};

} // namespace korvel::test
