#pragma once

#include "platform/keychain/Keychain.h"
#include "platform/testing/MemoryDefaults.h"
#include "platform/testing/MemoryKeychain.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/PersistedCredentialBundle.h"
#include "tests/testsupport/CrashingKeychain.h"

#include <memory>
#include <optional>

namespace korvel::credtest {

// The credential store as one process of the application reaches it, in memory: the process's keychain (and an
// empty store of earlier versions) installed as KeychainStores', and its preferences. A test can refuse writes
// through `keychain()`'s faults, or let the process crash after a number of keychain writes; `relaunch()` is the
// next process, which sees exactly what landed. Installs itself on construction, one per test process.
class FakeCredentialStore {
public:
    FakeCredentialStore()
    {
        platform::KeychainStores::setLegacy(legacy_);
        relaunch();
    }
    ~FakeCredentialStore() { platform::KeychainStores::reset(); }
    FakeCredentialStore(const FakeCredentialStore&) = delete;
    FakeCredentialStore& operator=(const FakeCredentialStore&) = delete;

    // The store the application's credentials live in (the default service).
    std::shared_ptr<const KorvelCredentialStore> credentialStore() const { return credentialStore_; }
    std::shared_ptr<platform::MemoryDefaults> defaults() const { return defaults_; }
    // What is stored, for faults and reads that bypass the process's crash.
    platform::MemoryKeychain& keychain() { return *keychain_; }

    // From now on the process lands `writes` more keychain writes and then none (each answers keychainIO).
    void crashAfterWrites(int writes)
    {
        plan_ = std::make_shared<CrashPlan>(writes);
        platform::KeychainStores::setDataProtection(std::make_shared<CrashingKeychain>(keychain_, plan_));
    }
    bool crashed() const { return plan_ && plan_->crashed(); }
    // A new process over what landed: no crash, no pending fault.
    void relaunch()
    {
        plan_.reset();
        keychain_->clearFaults();
        platform::KeychainStores::setDataProtection(keychain_);
    }

    // The bundle as stored (reads land after a crash too); none when no item or one that does not decode.
    std::optional<PersistedCredentialBundle> storedBundle() const
    {
        auto text = credentialStore_->string(PersistedCredentialBundle::storageKey);
        if (!text)
            return std::nullopt;
        return decodeCredentialBundle(*text);
    }

private:
    std::shared_ptr<platform::MemoryKeychain> keychain_ = std::make_shared<platform::MemoryKeychain>();
    std::shared_ptr<platform::MemoryKeychain> legacy_ = std::make_shared<platform::MemoryKeychain>();
    std::shared_ptr<platform::MemoryDefaults> defaults_ = std::make_shared<platform::MemoryDefaults>();
    std::shared_ptr<const KorvelCredentialStore> credentialStore_ = std::make_shared<KorvelCredentialStore>(
        KorvelCredentialStore::defaultService, platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    std::shared_ptr<CrashPlan> plan_;
};

} // namespace korvel::credtest
